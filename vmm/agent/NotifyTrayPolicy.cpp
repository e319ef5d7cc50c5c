/*
 * Holds the decisions behind mirrored toasts and tray icons. ToastGate::check passes a toast
 * through id, content and rate tests, and only a shown toast uses up the rate limits.
 * TrayMenuModel::apply replaces the rows with the latest update while carrying known icons
 * forward, and the row accessors read what it left. The integration setting is parsed once from
 * text and then combined with the current coherence state by enabled.
 */
#include "vmm/agent/NotifyTrayPolicy.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/Graphemes.h"

namespace davoz {

// ---- ToastGate ----

namespace {
// A present aumid wins even when it is empty.
std::string appKey(const GuestToast& t) { return t.aumid ? *t.aumid : t.app; }
}  // namespace

std::string ToastGate::key(const GuestToast& t) {
  // The separator keeps field boundaries apart: title "ab" with body "c" differs from title "a"
  // with body "bc".
  return appKey(t) + "\x1f" + t.title + "\x1f" + t.body;
}

ToastGate::Verdict ToastGate::check(const GuestToast& toast, double now) {
  if (seenSet_.count(toast.id)) return Verdict::duplicate;
  // Recorded before the other tests: a refused toast cannot come back under the same id.
  seenIDs_.push_back(toast.id);
  // The set answers lookups and the deque remembers arrival order; both must hold the same ids.
  // The 513th id pushes out the oldest, which would then pass as new.
  seenSet_.insert(toast.id);
  if (seenIDs_.size() > maxSeenIDs) {
    seenSet_.erase(seenIDs_.front());
    seenIDs_.pop_front();
  }
  // Expired keys go first, so mere presence in the map means a repeat. With a window of 5, a toast
  // shown at 10 blocks its twin at 14.9 but not at 15.
  for (auto it = recentKeys_.begin(); it != recentKeys_.end();)
    it = now - it->second >= dedupWindow_ ? recentKeys_.erase(it) : std::next(it);
  std::string k = key(toast);
  if (recentKeys_.count(k)) return Verdict::duplicate;
  // After this purge the size of shown_ is the number of toasts shown within the last window_
  // seconds.
  shown_.erase(std::remove_if(shown_.begin(), shown_.end(),
                              [&](const Shown& s) { return now - s.t >= window_; }),
               shown_.end());
  if (static_cast<int64_t>(shown_.size()) >= globalLimit_) return Verdict::rateLimited;
  std::string app = appKey(toast);
  int64_t sameApp = std::count_if(shown_.begin(), shown_.end(),
                                  [&](const Shown& s) { return s.app == app; });
  if (sameApp >= perAppLimit_) return Verdict::rateLimited;
  // Recorded only on show, so a refused repeat neither extends the dedup window nor counts toward
  // a limit.
  recentKeys_[k] = now;
  shown_.push_back({app, now});
  return Verdict::show;
}

// ---- TrayMenuModel ----

std::string TrayMenuModel::title(const std::string& tip) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(tip);
  auto isBreak = [](UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
  };
  // The first non-empty piece between line breaks.
  icu::UnicodeString line;
  int32_t i = 0, n = u.length();
  while (i < n) {
    int32_t start = i;
    while (i < n && !isBreak(u.char32At(i))) i = u.moveIndex32(i, 1);
    // An empty piece, as between the two characters of CR LF, is skipped. A piece of only spaces
    // ends the search and leads to the placeholder below.
    if (i > start) {
      line = u.tempSubStringBetween(start, i);
      break;
    }
    i = u.moveIndex32(i, 1);
  }
  auto isSpace = [](UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; };
  int32_t b = 0, e = line.length();
  while (b < e && isSpace(line.char32At(b))) b = line.moveIndex32(b, 1);
  while (e > b) {
    // e is exclusive, so the last code point is found by stepping back one; moveIndex32 keeps
    // surrogate pairs whole.
    int32_t prev = line.moveIndex32(e, -1);
    if (!isSpace(line.char32At(prev))) break;
    e = prev;
  }
  std::string out;
  line.tempSubStringBetween(b, e).toUTF8String(out);
  if (out.empty()) return "Adsız simge";
  // One place is kept for the ellipsis: 61 characters become 59 plus the ellipsis, while 60 stay
  // as they are.
  if (base::graphemeCount(out) > maxTitle) return base::graphemePrefix(out, maxTitle - 1) + "…";
  return out;
}

bool TrayMenuModel::apply(int64_t seq, const std::vector<GuestTrayItem>& items) {
  seq_ = seq;
  std::set<int64_t> ids;
  std::vector<Row> rows;
  for (const auto& item : items) {
    if (!ids.insert(item.id).second) continue;  // the first item of an id wins
    // Icons are remembered by id, so a later update that carries only a new tip keeps the image
    // sent earlier. An empty icon does not erase it.
    if (item.icon && !item.icon->empty()) icons_[item.id] = *item.icon;
    Row r{item.id, title(item.tip), std::nullopt, item.overflow};
    if (auto it = icons_.find(item.id); it != icons_.end()) r.icon = it->second;
    rows.push_back(std::move(r));
  }
  // Icons of vanished ids are dropped, which keeps the map no larger than the current rows; a
  // returning id must bring its icon again.
  for (auto it = icons_.begin(); it != icons_.end();)
    it = ids.count(it->first) ? std::next(it) : icons_.erase(it);
  // The comparison includes order, so the same rows in another order count as a change.
  if (rows == rows_) return false;
  rows_ = std::move(rows);
  return true;
}

std::optional<TrayMenuModel::Row> TrayMenuModel::row(int64_t id) const {
  for (const auto& r : rows_)
    if (r.id == id) return r;
  return std::nullopt;
}

std::vector<TrayMenuModel::Row> TrayMenuModel::visibleRows() const {
  std::vector<Row> out;
  std::copy_if(rows_.begin(), rows_.end(), std::back_inserter(out),
               [](const Row& r) { return !r.overflow; });
  return out;
}

std::vector<TrayMenuModel::Row> TrayMenuModel::overflowRows() const {
  std::vector<Row> out;
  std::copy_if(rows_.begin(), rows_.end(), std::back_inserter(out),
               [](const Row& r) { return r.overflow; });
  return out;
}

// ---- GuestIntegrationSetting ----

GuestIntegrationSetting guestIntegrationSetting(const std::optional<std::string>& env) {
  if (!env) return GuestIntegrationSetting::coherenceOnly;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(*env);
  // The root locale keeps lowercasing independent of the host's language.
  u.toLower(icu::Locale::getRoot());
  std::string v;
  u.toUTF8String(v);
  for (const char* s : {"1", "on", "true", "yes", "always"})
    if (v == s) return GuestIntegrationSetting::always;
  for (const char* s : {"0", "off", "false", "no", "never"})
    if (v == s) return GuestIntegrationSetting::never;
  return GuestIntegrationSetting::coherenceOnly;
}

bool enabled(GuestIntegrationSetting setting, bool coherence) {
  switch (setting) {
    case GuestIntegrationSetting::always: return true;
    case GuestIntegrationSetting::never: return false;
    case GuestIntegrationSetting::coherenceOnly: return coherence;
  }
  return coherence;
}

}  // namespace davoz
