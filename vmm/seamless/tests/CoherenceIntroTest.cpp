/*
 * Checks the rules that decide when an introduction appears, how its pages are walked, and what is
 * remembered about it. An in-memory defaults store stands behind the load, save and reset checks,
 * so nothing persists between tests. The scheduler tests pass the clock in as plain numbers, which
 * makes each call to update depend on the times given before it on the same object.
 */
#include "vmm/seamless/CoherenceIntro.h"

#include <gtest/gtest.h>

#include "platform/defaults/UserDefaults.h"

namespace davoz {
namespace {

using namespace CoherenceIntro;
using Sched = CoherenceIntroScheduler;

UserDefaults memoryDefaults() {
  return UserDefaults(std::make_shared<defaults::MemoryStore>(), CoherenceIntro::suite);
}

TEST(CoherenceIntro, StoredLoadSaveReset) {
  auto d = memoryDefaults();
  EXPECT_EQ(Stored::load(d), Stored(false, 0));
  EXPECT_FALSE(reset(d));
  EXPECT_FALSE(d.objectForKey(dismissedKey));
  // A negative count in the store loads as 0, the same result as an empty store.
  d.set(-4, shownCountKey);
  EXPECT_EQ(Stored::load(d), Stored(false, 0));
  Stored(true, 2).save(d);
  EXPECT_EQ(Stored::load(d), Stored(true, 2));
  EXPECT_EQ(d.objectForKey(shownCountKey), UserDefaults::Value(2));
  EXPECT_TRUE(reset(d));
  EXPECT_FALSE(d.objectForKey(dismissedKey));
  EXPECT_FALSE(d.objectForKey(shownCountKey));
  EXPECT_EQ(stored(Stored(true, 2), false), Stored(false, 2));
  EXPECT_EQ(Stored(false, -1).shownCount, 0);
  // Three showings use up the allowance: the scheduler below still shows at a count of 2 and
  // refuses at 3.
  EXPECT_FALSE(Stored(false, 3).eligible());
  EXPECT_EQ(pageFromRaw(2), Page::windowMode);
  EXPECT_EQ(pageFromRaw(4), std::nullopt);
}

TEST(CoherenceIntroPager, TextsAndMoves) {
  std::vector<Page> pages{Page::windows, Page::integration, Page::windowMode, Page::startup};
  struct Row {
    int64_t index;
    const char* title;
    const char* position;
  };
  const Row rows[] = {{0, "Devam", "Sayfa 1 / 4"}, {1, "Devam", "Sayfa 2 / 4"}, {3, "Bitti", "Sayfa 4 / 4"},
                      {9, "Bitti", "Sayfa 4 / 4"}, {-2, "Devam", "Sayfa 1 / 4"}};
  // Indexes outside the list are clamped to its ends: 9 reads as page 4 of 4 and -2 as page 1.
  for (const auto& r : rows) {
    CoherenceIntroPager p(pages, r.index);
    EXPECT_EQ(p.primaryTitle(), r.title);
    EXPECT_EQ(p.positionText(), r.position);
  }
  CoherenceIntroPager p(pages, 9);
  EXPECT_TRUE(p.isLast());
  EXPECT_FALSE(p.next());
  EXPECT_TRUE(p.back());
  EXPECT_EQ(p.page(), Page::windowMode);
  p.go(0);
  EXPECT_FALSE(p.back());
  EXPECT_TRUE(p.next());
  EXPECT_EQ(p.index(), 1);
}

const Sched::Conditions quiet{true, true, false, false};

TEST(CoherenceIntroScheduler, SettleAndRestart) {
  Sched zero(Stored(), 0);
  EXPECT_TRUE(zero.update(quiet, 1));
  EXPECT_EQ(zero.stored().shownCount, 1);
  EXPECT_FALSE(zero.update(quiet, 2));  // once per run

  // The 1.5 wait starts at 10, so 1.0 is left at 10.5. The interruption at 11 discards that
  // progress, and the wait begins again at 11.5, which makes it due at 13.0.
  Sched s(Stored(), 1.5);
  EXPECT_FALSE(s.update(quiet, 10));
  EXPECT_EQ(s.remaining(10.5), 1.0);
  EXPECT_FALSE(s.update(Sched::Conditions{true, true, true, false}, 11));  // full screen restarts
  EXPECT_FALSE(s.update(quiet, 11.5));
  EXPECT_FALSE(s.update(quiet, 12.9));
  EXPECT_TRUE(s.update(quiet, 13.0));
  EXPECT_EQ(s.remaining(14), std::nullopt);
  EXPECT_EQ(Sched(Stored(), -3).settle(), 0);
}

TEST(CoherenceIntroScheduler, LimitsDismissalAndManualShow) {
  Sched two(Stored(false, 2), 0);
  EXPECT_TRUE(two.update(quiet, 0));
  Sched three(Stored(false, 3), 0);
  EXPECT_FALSE(three.update(quiet, 0));
  EXPECT_EQ(three.remaining(0), std::nullopt);
  Sched dismissed(Stored(true, 0), 0);
  EXPECT_FALSE(dismissed.waiting());
  Sched manual(Stored(), 0);
  // A manual showing uses up this run without raising the count; reset arms the scheduler again.
  manual.shownManually();
  EXPECT_FALSE(manual.update(quiet, 0));
  EXPECT_EQ(manual.stored().shownCount, 0);
  manual.closed(true);
  EXPECT_TRUE(manual.stored().dismissed);
  manual.reset(Stored());
  EXPECT_TRUE(manual.waiting());
  EXPECT_TRUE(manual.update(quiet, 1));
}

}  // namespace
}  // namespace davoz
