/*
 * Keeps the introduction's stored state, moves through its pages, and decides when it may open by
 * itself. The scheduler works on its own copy of the stored state: update() and closed() change it
 * in memory, and it reaches user defaults only when the caller passes it to save(). Callers feed
 * update() the current conditions repeatedly, with times from one clock.
 */
#include "vmm/seamless/CoherenceIntro.h"

#include <algorithm>
#include <cmath>

#include "platform/defaults/UserDefaults.h"

namespace davoz {

namespace CoherenceIntro {

Stored Stored::load(const UserDefaults& from) {
  return Stored(from.boolForKey(dismissedKey), from.integerForKey(shownCountKey));
}

void Stored::save(UserDefaults& to) const {
  to.set(dismissed, dismissedKey);
  to.set(shownCount, shownCountKey);
}

std::optional<Page> pageFromRaw(int64_t raw) {
  // The bounds must follow the enumerators of Page, because the cast below checks nothing.
  if (raw < 0 || raw > 3) return std::nullopt;
  return Page(raw);
}

bool reset(UserDefaults& in) {
  // Has to be read before the removals, which would make both lookups come up empty.
  bool had = in.objectForKey(dismissedKey).has_value() || in.objectForKey(shownCountKey).has_value();
  in.removeObjectForKey(dismissedKey);
  in.removeObjectForKey(shownCountKey);
  return had;
}

Stored stored(const Stored& afterClosing, bool dontShowAgain) {
  return Stored(dontShowAgain, afterClosing.shownCount);
}

}  // namespace CoherenceIntro

CoherenceIntroPager::CoherenceIntroPager(std::vector<CoherenceIntro::Page> pages, int64_t index)
    : pages_(std::move(pages)) {
  if (pages_.empty()) pages_.push_back(CoherenceIntro::Page::windows);  // never left without a page
  go(index);
}

std::string CoherenceIntroPager::primaryTitle() const { return isLast() ? "Bitti" : "Devam"; }

std::string CoherenceIntroPager::positionText() const {
  // The index starts at 0, so index 0 of four pages reads "Sayfa 1 / 4".
  return "Sayfa " + std::to_string(index_ + 1) + " / " + std::to_string(pages_.size());
}

bool CoherenceIntroPager::next() {
  if (isLast()) return false;
  ++index_;
  return true;
}

bool CoherenceIntroPager::back() {
  if (isFirst()) return false;
  --index_;
  return true;
}

void CoherenceIntroPager::go(int64_t to) {
  // Relies on pages_ not being empty: clamp is undefined when its upper bound, here -1, is below
  // its lower one.
  index_ = std::clamp<int64_t>(to, 0, int64_t(pages_.size()) - 1);
}

CoherenceIntroScheduler::CoherenceIntroScheduler(CoherenceIntro::Stored stored, double settle)
    : settle_(std::isnan(settle) || settle < 0 ? 0 : settle), stored_(stored) {}

bool CoherenceIntroScheduler::waiting() const {
  return !shownThisSession_ && !stored_.dismissed && stored_.shownCount < CoherenceIntro::maxAutoShows;
}

bool CoherenceIntroScheduler::update(const Conditions& conditions, double now) {
  if (!waiting() || !conditions.quiet()) {
    quietSince_.reset();
    return false;
  }
  bool due;
  if (!quietSince_) {
    quietSince_ = now;
    due = settle_ == 0;
  } else {
    due = now - *quietSince_ >= settle_;
  }
  if (!due) return false;
  shownThisSession_ = true;
  quietSince_.reset();
  // Counted when shown rather than when closed, so the limit holds even if the run ends with the
  // window open.
  stored_.shownCount += 1;
  return true;
}

std::optional<double> CoherenceIntroScheduler::remaining(double now) const {
  if (!waiting() || !quietSince_) return std::nullopt;
  return std::max(0.0, settle_ - (now - *quietSince_));
}

// Stops the automatic showing for this session without using up one of the counted shows.
void CoherenceIntroScheduler::shownManually() {
  shownThisSession_ = true;
  quietSince_.reset();
}

// Overwrites the flag both ways, so closing with false clears an earlier dismissal.
void CoherenceIntroScheduler::closed(bool dontShowAgain) { stored_.dismissed = dontShowAgain; }

void CoherenceIntroScheduler::reset(const CoherenceIntro::Stored& to) {
  stored_ = to;
  shownThisSession_ = false;
  quietSince_.reset();
}

}  // namespace davoz
