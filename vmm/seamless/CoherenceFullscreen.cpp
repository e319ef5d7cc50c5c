/*
 * Turns successive guest window lists into three things: debounced enter and exit actions for a
 * full-screen window, a set of windows asking for attention, and sorted window groups with display
 * names. In the tracker, update() compares candidate() with the active id and arms a pending
 * change, which apply() commits once it has lasted long enough. tick() reaches the same apply()
 * without a new list, so the caller has to supply times from one clock to both. The attention set
 * and the grouping functions share no state with the tracker.
 */
#include "vmm/seamless/CoherenceFullscreen.h"

#include <algorithm>
#include <map>

#include "platform/text/Text.h"
#include "vmm/seamless/CoherenceText.h"

namespace davoz {

// Only the foreground window can qualify, and it must cover the whole guest desktop or one of the
// given screens, with 2 pixels of slack on each edge. On a 1920x1080 desktop a window at (2, 2)
// sized 1916x1076 still passes, since its right edge 1918 reaches 1920 - 2.
std::optional<int64_t> CoherenceFullscreenTracker::candidate(
    const GuestWindowList& list, const std::vector<CoherencePixelRect>& screens) {
  if (!list.foreground || list.screenW <= 0 || list.screenH <= 0) return std::nullopt;
  const GuestWindowInfo* w = nullptr;
  for (const auto& info : list.windows)
    if (info.id == *list.foreground) {
      w = &info;
      break;
    }
  if (!w || !w->fullscreen || w->state == GuestWindowState::minimized) return std::nullopt;
  std::vector<CoherencePixelRect> tested{CoherencePixelRect(0, 0, list.screenW, list.screenH)};
  tested.insert(tested.end(), screens.begin(), screens.end());
  for (const auto& r : tested)
    if (w->x <= r.x + 2 && w->y <= r.y + 2 && w->x + w->width >= r.maxX() - 2 &&
        w->y + w->height >= r.maxY() - 2)
      return w->id;
  return std::nullopt;
}

std::optional<CoherenceFullscreenTracker::Action> CoherenceFullscreenTracker::apply(double now) {
  if (!pending_ || now - pending_->since < settle) return std::nullopt;
  auto target = pending_->id;
  pending_.reset();
  bool wasActive = activeID_.has_value();
  activeID_ = target;
  if (target) return Action::enter(*target);
  if (wasActive) return Action::exit();
  return std::nullopt;
}

std::optional<CoherenceFullscreenTracker::Action> CoherenceFullscreenTracker::update(
    const GuestWindowList& list, bool enabled, double now,
    const std::vector<CoherencePixelRect>& screens) {
  // Switching off skips the settle time: the exit, if one is due, is returned at once.
  if (!enabled) return reset();
  auto target = candidate(list, screens);
  // A return to the active state drops the pending change, so a short flicker produces no action.
  if (target == activeID_) {
    pending_.reset();
    return std::nullopt;
  }
  // The start time is kept while the target stays the same; restarting it on each list would let
  // frequent updates postpone the change forever.
  if (!pending_ || pending_->id != target) pending_ = Pending{target, now};
  return apply(now);
}

// Lets a change settle when no further window list arrives to drive update().
std::optional<CoherenceFullscreenTracker::Action> CoherenceFullscreenTracker::tick(double now) {
  return apply(now);
}

// A pending enter that was never committed is dropped silently, so an exit is only returned after
// an earlier enter.
std::optional<CoherenceFullscreenTracker::Action> CoherenceFullscreenTracker::reset() {
  pending_.reset();
  if (!activeID_) return std::nullopt;
  activeID_.reset();
  return Action::exit();
}

bool CoherenceAttention::flash(int64_t id, bool on, bool suppressed) {
  // A suppressed flash takes the path of an ended one, so it also removes an id that was already
  // flashing.
  if (on && !suppressed) return flashing_.insert(id).second;
  flashing_.erase(id);
  return false;
}

// Drops ids whose window is gone from the list or has become the foreground window, so the badge
// does not count them.
void CoherenceAttention::applied(const GuestWindowList& list) {
  std::set<int64_t> present;
  for (const auto& w : list.windows) present.insert(w.id);
  std::erase_if(flashing_, [&](int64_t id) {
    return !present.count(id) || (list.foreground && *list.foreground == id);
  });
}

// Counts windows rather than flash events, and gives nullopt instead of "0" when none is flashing.
std::optional<std::string> CoherenceAttention::badge() const {
  if (flashing_.empty()) return std::nullopt;
  return std::to_string(flashing_.size());
}

namespace CoherenceDock {

namespace {

// Entries must be lower case, because supportsNewWindow() compares them with a lowercased name.
const char* const kNoNewWindow[] = {
    "applicationframehost.exe", "dllhost.exe",         "rundll32.exe",       "svchost.exe",
    "shellexperiencehost.exe",  "startmenuexperiencehost.exe", "systemsettings.exe",
    "textinputhost.exe",        "searchhost.exe",      "lockapp.exe",        "consent.exe"};

void sortWindows(std::vector<GuestWindowInfo>& windows) {
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) {
    int c = ::text::standardCompare(a.title, b.title);
    if (c != 0) return c < 0;
    // Falling back to the id keeps windows with equal titles in a fixed order, whatever order the
    // guest lists them in.
    return a.id < b.id;
  });
}

// The list must not be empty, as front() is read. The group takes its name and process from the
// window that sorts first.
CoherenceDockGroup makeGroup(std::vector<GuestWindowInfo> windows) {
  sortWindows(windows);
  CoherenceDockGroup g;
  const auto& first = windows.front();
  g.name = appName(first.process, first.title);
  g.process = first.process;
  g.canOpenNew = supportsNewWindow(first.process);
  // Has to come after the reads above, since first refers into this vector.
  g.windows = std::move(windows);
  return g;
}

// The first character upper-cased and the rest lower-cased, over Unicode code points.
std::string capitalised(const std::string& s) {
  std::string lower = CoherenceText::lowercased(s);
  // Find the end of the first code point of the lowered text.
  size_t n = 1;
  while (n < lower.size() && (uint8_t(lower[n]) & 0xC0) == 0x80) ++n;
  return CoherenceText::uppercased(lower.substr(0, n)) + lower.substr(n);
}

}  // namespace

// Windows that are not of the app kind or have no title are left out. Ungrouped mode puts the rest
// in one nameless group that cannot open new windows.
std::vector<CoherenceDockGroup> groups(const std::vector<GuestWindowInfo>& windows, bool grouped) {
  std::vector<GuestWindowInfo> considered;
  for (const auto& w : windows)
    if (w.kind == GuestWindowKind::app && !w.title.empty()) considered.push_back(w);
  std::vector<CoherenceDockGroup> out;
  if (considered.empty()) return out;
  if (!grouped) {
    sortWindows(considered);
    out.push_back(CoherenceDockGroup{"", std::nullopt, std::move(considered), false});
    return out;
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<GuestWindowInfo>> byKey;
  for (const auto& w : considered) {
    // Lowercasing merges spellings such as Notepad.exe and NOTEPAD.EXE. The prefix keeps a
    // processless window titled "notepad.exe" out of that process's group.
    std::string key = w.process ? CoherenceText::lowercased(*w.process) : "title:" + w.title;
    // The map iterates by key, so first-seen order is kept separately; the stable sort below falls
    // back on it for full ties.
    if (!byKey.count(key)) order.push_back(key);
    byKey[key].push_back(w);
  }
  for (const auto& key : order) out.push_back(makeGroup(std::move(byKey[key])));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    int c = ::text::standardCompare(a.name, b.name);
    if (c != 0) return c < 0;
    return a.process.value_or("") < b.process.value_or("");
  });
  return out;
}

// "NOTEPAD.EXE" loses its suffix in any letter case and becomes "Notepad". A process named just
// ".exe" leaves nothing and gives the fallback title.
std::string appName(const std::optional<std::string>& process, const std::string& fallbackTitle) {
  if (process && !process->empty()) {
    std::string p = *process;
    if (p.size() >= 4 && CoherenceText::lowercased(p.substr(p.size() - 4)) == ".exe")
      p.resize(p.size() - 4);
    if (p.empty()) return fallbackTitle;
    return capitalised(p);
  }
  return fallbackTitle.empty() ? "Windows" : fallbackTitle;
}

// Without a process, or with a name not ending in .exe, the answer is false; other names pass
// unless listed in kNoNewWindow.
bool supportsNewWindow(const std::optional<std::string>& process) {
  if (!process) return false;
  std::string lower = CoherenceText::lowercased(*process);
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".exe") != 0) return false;
  for (const char* name : kNoNewWindow)
    if (lower == name) return false;
  return true;
}

}  // namespace CoherenceDock

}  // namespace davoz
