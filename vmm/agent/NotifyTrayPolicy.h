#pragma once
// What the runner does with mirrored toasts and tray icons: the toast gate (duplicates and rate
// limits), the tray menu model, and the user's integration setting. Plain values; the owner
// keeps each on one thread. Time is monotonic seconds passed in as `now`.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vmm/agent/NotifyTrayMessages.h"

namespace davoz {

class ToastGate {
 public:
  enum class Verdict { show, duplicate, rateLimited };
  static constexpr size_t maxSeenIDs = 512;

  ToastGate(double dedupWindow, double window, int64_t perAppLimit, int64_t globalLimit)
      : dedupWindow_(dedupWindow), window_(window), perAppLimit_(perAppLimit),
        globalLimit_(globalLimit) {}
  Verdict check(const GuestToast& toast, double now);
  // Application key, U+001F, title, U+001F, body.
  static std::string key(const GuestToast& toast);

 private:
  double dedupWindow_, window_;
  int64_t perAppLimit_, globalLimit_;
  std::deque<int64_t> seenIDs_;
  std::set<int64_t> seenSet_;
  std::map<std::string, double> recentKeys_;
  struct Shown {
    std::string app;
    double t;
  };
  std::deque<Shown> shown_;
};

class TrayMenuModel {
 public:
  struct Row {
    int64_t id = 0;
    std::string title;
    std::optional<std::string> icon;
    bool overflow = false;
    bool operator==(const Row&) const = default;
  };
  static constexpr size_t maxTitle = 60;

  // Applies one "tray-items" update; true when the rows changed.
  bool apply(int64_t seq, const std::vector<GuestTrayItem>& items);
  void reset() { *this = TrayMenuModel(); }
  std::optional<Row> row(int64_t id) const;
  std::vector<Row> visibleRows() const;
  std::vector<Row> overflowRows() const;
  const std::vector<Row>& rows() const { return rows_; }
  int64_t seq() const { return seq_; }
  // The first non-empty line of a tooltip, trimmed and shortened to fit a menu.
  static std::string title(const std::string& tip);

 private:
  std::vector<Row> rows_;
  int64_t seq_ = -1;
  std::map<int64_t, std::string> icons_;
};

enum class GuestIntegrationSetting { always, never, coherenceOnly };
// From an environment value ("1", "0", "coherence", ...); never fails.
GuestIntegrationSetting guestIntegrationSetting(const std::optional<std::string>& env);
bool enabled(GuestIntegrationSetting setting, bool coherence);

}  // namespace davoz
