#pragma once
// The guest's full-screen window (acted on only once a change has lasted `settle`), the set of
// guest windows flashing for attention, and the Dock menu's groups of guest windows.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

class CoherenceFullscreenTracker {
 public:
  struct Action {
    enum class Kind { enter, exit };
    Kind kind = Kind::exit;
    int64_t id = 0;  // for enter
    static Action enter(int64_t id) { return {Kind::enter, id}; }
    static Action exit() { return {Kind::exit, 0}; }
    bool operator==(const Action& o) const {
      return kind == o.kind && (kind == Kind::exit || id == o.id);
    }
  };

  explicit CoherenceFullscreenTracker(double settle) : settle(settle) {}

  double settle;
  // Read-only state for inspection; the runner acts on the returned actions instead.
  std::optional<int64_t> activeID() const { return activeID_; }
  bool hasPending() const { return pending_.has_value(); }

  static std::optional<int64_t> candidate(const GuestWindowList& list,
                                          const std::vector<CoherencePixelRect>& screens);
  std::optional<Action> update(const GuestWindowList& list, bool enabled, double now,
                               const std::vector<CoherencePixelRect>& screens);
  std::optional<Action> tick(double now);
  std::optional<Action> reset();

 private:
  struct Pending {
    std::optional<int64_t> id;
    double since = 0;
  };
  std::optional<Action> apply(double now);

  std::optional<int64_t> activeID_;
  std::optional<Pending> pending_;
};

class CoherenceAttention {
 public:
  const std::set<int64_t>& flashing() const { return flashing_; }
  // True exactly when the window newly started flashing.
  bool flash(int64_t id, bool on, bool suppressed);
  void applied(const GuestWindowList& list);
  void focused(int64_t id) { flashing_.erase(id); }
  void clear() { flashing_.clear(); }
  std::optional<std::string> badge() const;
  bool operator==(const CoherenceAttention&) const = default;

 private:
  std::set<int64_t> flashing_;
};

struct CoherenceDockGroup {
  std::string name;
  std::optional<std::string> process;
  std::vector<GuestWindowInfo> windows;
  bool canOpenNew = false;
  bool operator==(const CoherenceDockGroup&) const = default;
};

namespace CoherenceDock {
std::vector<CoherenceDockGroup> groups(const std::vector<GuestWindowInfo>& windows, bool grouped);
std::string appName(const std::optional<std::string>& process, const std::string& fallbackTitle);
bool supportsNewWindow(const std::optional<std::string>& process);
}  // namespace CoherenceDock

}  // namespace davoz
