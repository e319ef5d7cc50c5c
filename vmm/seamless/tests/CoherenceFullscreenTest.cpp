/*
 * Covers three pieces of seamless mode that work on guest window lists. The fullscreen tracker
 * picks a candidate from each list and reports enter or exit only after the state has held for a
 * settle time, driven by update() with a new list or tick() with just a time. The attention set
 * collects flashing windows and turns their number into a badge until they are focused or gone.
 * The dock helpers derive application names and sort windows into groups.
 */
#include "vmm/seamless/CoherenceFullscreen.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Tracker = CoherenceFullscreenTracker;
using Action = Tracker::Action;

GuestWindowInfo win(int64_t id, const std::string& title = "", std::optional<std::string> process = std::nullopt) {
  GuestWindowInfo w;
  w.id = id;
  w.title = title;
  w.process = process;
  return w;
}

// Builds a list that qualifies for fullscreen: one flagged window, in the foreground, covering a
// 1920 x 1080 desktop. The inset pulls in only the left edge; the right edge stays at 1920.
GuestWindowList fullList(int64_t id, int64_t inset = 0) {
  GuestWindowList l;
  l.screenW = 1920, l.screenH = 1080;
  l.foreground = id;
  auto w = win(id);
  w.fullscreen = true;
  w.x = inset, w.y = 0, w.width = 1920 - inset, w.height = 1080;
  l.windows = {w};
  return l;
}

TEST(CoherenceFullscreenTracker, Candidate) {
  // A gap of 2 pixels at the edge is tolerated, 3 is not. Each later case breaks one condition of
  // a fresh list: minimized, not in the foreground, or not flagged fullscreen.
  EXPECT_EQ(Tracker::candidate(fullList(5, 2), {}), 5);
  EXPECT_EQ(Tracker::candidate(fullList(5, 3), {}), std::nullopt);
  auto l = fullList(5);
  l.windows[0].state = GuestWindowState::minimized;
  EXPECT_EQ(Tracker::candidate(l, {}), std::nullopt);
  l = fullList(5);
  l.foreground = 6;
  EXPECT_EQ(Tracker::candidate(l, {}), std::nullopt);
  l = fullList(5);
  l.windows[0].fullscreen = false;
  EXPECT_EQ(Tracker::candidate(l, {}), std::nullopt);
  l = fullList(5);
  l.windows[0].x = 1000, l.windows[0].width = 920;  // covers only the second screen
  // With a screen list it is enough to fill one screen. Without it the window is measured against
  // the whole desktop, which it covers only from x 1000.
  EXPECT_EQ(Tracker::candidate(l, {{0, 0, 1000, 1080}, {1000, 0, 920, 1080}}), 5);
  EXPECT_EQ(Tracker::candidate(l, {}), std::nullopt);
  // An unknown desktop size rules out a candidate even if the window matches a listed screen.
  l.screenW = 0;
  EXPECT_EQ(Tracker::candidate(l, {{1000, 0, 920, 1080}}), std::nullopt);
}

// The settle time is 0.4 seconds and its end counts, so a window first seen at 10.0 enters at
// 10.4.
TEST(CoherenceFullscreenTracker, SettleTable) {
  Tracker t(0.4);
  EXPECT_EQ(t.update(fullList(5), true, 10.0, {}), std::nullopt);
  EXPECT_EQ(t.update(fullList(5), true, 10.3, {}), std::nullopt);
  EXPECT_EQ(t.update(fullList(5), true, 10.4, {}), Action::enter(5));
  EXPECT_EQ(t.activeID(), 5);
  EXPECT_FALSE(t.hasPending());

  // tick() completes a pending change when no further window list arrives.
  Tracker ticked(0.4);
  ticked.update(fullList(5), true, 10.0, {});
  EXPECT_EQ(ticked.tick(10.3), std::nullopt);
  EXPECT_EQ(ticked.tick(10.5), Action::enter(5));

  // Another candidate restarts the clock. Window 6 appears at 10.2, so 10.5 is only 0.3 seconds in
  // and 10.6 is the first time that qualifies.
  Tracker changed(0.4);
  changed.update(fullList(5), true, 10.0, {});
  changed.update(fullList(6), true, 10.2, {});
  EXPECT_EQ(changed.update(fullList(6), true, 10.5, {}), std::nullopt);
  EXPECT_EQ(changed.update(fullList(6), true, 10.6, {}), Action::enter(6));
  // Back to nothing: exit after settling; the active one again drops the pending change.
  GuestWindowList none;
  EXPECT_EQ(changed.update(none, true, 11, {}), std::nullopt);
  EXPECT_EQ(changed.update(fullList(6), true, 11.1, {}), std::nullopt);
  EXPECT_FALSE(changed.hasPending());
  changed.update(none, true, 12, {});
  EXPECT_EQ(changed.tick(12.4), Action::exit());
  EXPECT_EQ(changed.activeID(), std::nullopt);

  Tracker disabled(0.4);
  disabled.update(fullList(5), true, 0, {});
  disabled.update(fullList(5), true, 1, {});
  // Turning the feature off leaves fullscreen at once, without settling. The exit is reported a
  // single time, so the reset() that follows has nothing to return.
  EXPECT_EQ(disabled.update(fullList(5), false, 1.01, {}), Action::exit());
  EXPECT_EQ(disabled.reset(), std::nullopt);
  Tracker zero(0);
  EXPECT_EQ(zero.update(fullList(5), true, 0, {}), Action::enter(5));
  EXPECT_EQ(zero.reset(), Action::exit());
}

// flash() returns true only when the window is newly marked. A repeat returns false, and so does a
// call with the last argument true, which also takes the window off the set.
TEST(CoherenceAttention, FlashBadgeApplied) {
  CoherenceAttention a;
  EXPECT_TRUE(a.flash(7, true, false));
  EXPECT_FALSE(a.flash(7, true, false));
  EXPECT_FALSE(a.flash(7, true, true));
  EXPECT_TRUE(a.flashing().empty());
  a.flash(7, true, false);
  a.flash(8, true, false);
  a.flash(9, true, false);
  EXPECT_EQ(a.badge(), "3");
  GuestWindowList l;
  l.windows = {win(7), win(8)};
  l.foreground = 8;
  // Window 9 is gone from the list and 8 is in the foreground, so just 7 keeps flashing.
  a.applied(l);
  EXPECT_EQ(a.flashing(), std::set<int64_t>{7});
  EXPECT_EQ(a.badge(), "1");
  a.applied(GuestWindowList{});
  // With nothing flashing there is no badge at all, not a "0".
  EXPECT_EQ(a.badge(), std::nullopt);
  a.flash(1, true, false);
  a.focused(1);
  EXPECT_TRUE(a.flashing().empty());
}

TEST(CoherenceDock, AppNameAndNewWindow) {
  // The extension is dropped in either case and the name is capitalised by character, not by byte,
  // as the two-byte letter in the last row shows. The title steps in when no name is left.
  // "Windows" appears only without a process: ".exe" with an empty title stays empty.
  const std::tuple<std::optional<std::string>, std::string, std::string> names[] = {
      {"WINWORD.EXE", "x", "Winword"}, {"notepad.exe", "x", "Notepad"}, {std::nullopt, "", "Windows"},
      {std::nullopt, "Title", "Title"}, {".exe", "", ""}, {".EXE", "T", "T"}, {"", "T", "T"},
      {"\xC3\xA7izim.exe", "", "\xC3\x87izim"},
  };
  for (const auto& [process, title, expected] : names)
    EXPECT_EQ(CoherenceDock::appName(process, title), expected);
  // An .exe ending is required but not sufficient, since Consent.exe is refused.
  EXPECT_FALSE(CoherenceDock::supportsNewWindow("Consent.exe"));
  EXPECT_TRUE(CoherenceDock::supportsNewWindow("notepad.exe"));
  EXPECT_FALSE(CoherenceDock::supportsNewWindow("notepad"));
  EXPECT_FALSE(CoherenceDock::supportsNewWindow(std::nullopt));
}

TEST(CoherenceDock, Groups) {
  auto popup = win(9, "Menu", "x.exe");
  popup.kind = GuestWindowKind::popup;
  std::vector<GuestWindowInfo> list{win(1, "doc10", "Notepad.EXE"), win(2, "doc9", "notepad.exe"),
                                    win(3, "", "calc.exe"),         popup,
                                    win(4, "Zeta", std::nullopt),   win(5, "alpha", "calc.exe"),
                                    win(6, "doc9", "notepad.exe")};
  // Grouping ignores the case of the process name, so windows 1, 2 and 6 end up together, and the
  // popup is left out. Groups are sorted by name; a window without a process gets its own, named
  // after its title.
  auto groups = CoherenceDock::groups(list, true);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "Calc");
  EXPECT_EQ(groups[1].name, "Notepad");
  EXPECT_EQ(groups[1].process, "notepad.exe");  // the first sorted window's, as reported
  ASSERT_EQ(groups[1].windows.size(), 3u);
  EXPECT_EQ(groups[1].windows[0].id, 2);  // doc9 before doc10; equal titles by id
  EXPECT_EQ(groups[1].windows[1].id, 6);
  EXPECT_EQ(groups[1].windows[2].id, 1);
  EXPECT_TRUE(groups[1].canOpenNew);
  EXPECT_EQ(groups[2].name, "Zeta");
  EXPECT_EQ(groups[2].process, std::nullopt);
  EXPECT_FALSE(groups[2].canOpenNew);

  auto all = CoherenceDock::groups(list, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "");
  // Seven windows go in and five come out: the popup and the untitled window 3 are skipped.
  // Ungrouped mode returns one nameless group, or none at all if nothing is left to list.
  EXPECT_EQ(all[0].windows.size(), 5u);
  EXPECT_EQ(all[0].windows[0].title, "alpha");
  EXPECT_TRUE(CoherenceDock::groups({popup, win(3, "", "a.exe")}, false).empty());
}

}  // namespace
}  // namespace davoz
