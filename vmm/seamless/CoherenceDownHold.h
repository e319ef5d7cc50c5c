#pragma once
// Holds back the input that follows a press on a guest window that is not yet in the guest's
// foreground, until the guest reports it in front, acknowledges the request, or a cap passes.
// Generic over the owner's event type; events come back unchanged and in order.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace davoz {

template <class Event>
class CoherenceDownHold {
 public:
  enum class Release { foreground, ack, cap, cancel };
  struct Released {
    std::vector<Event> events;
    double waitMs = 0;
    Release reason = Release::cancel;
  };

  static bool shouldHold(bool enabled, double capMs, int64_t target,
                         std::optional<int64_t> foreground, bool hiddenAtPoint) {
    return enabled && capMs > 0 && (!foreground || *foreground != target || hiddenAtPoint);
  }

  std::optional<int64_t> id() const { return id_; }
  double startedAt() const { return startedAt_; }
  double deadline() const { return deadline_; }
  bool holding() const { return id_.has_value(); }
  size_t queued() const { return queue_.size(); }

  // Starts a new hold; returns what a previous hold still held.
  std::vector<Event> begin(int64_t id, double now, double capMs) {
    std::vector<Event> previous = std::move(queue_);
    queue_.clear();
    id_ = id;
    startedAt_ = now;
    deadline_ = now + capMs / 1000;
    return previous;
  }

  bool offer(Event event) {
    if (!holding()) return false;
    queue_.push_back(std::move(event));
    return true;
  }

  std::optional<Released> foreground(std::optional<int64_t> window, double now) {
    if (!holding() || !window || *window != *id_) return std::nullopt;
    return release(Release::foreground, now);
  }
  std::optional<Released> ack(int64_t window, double now) {
    if (!holding() || window != *id_) return std::nullopt;
    return release(Release::ack, now);
  }
  std::optional<Released> expire(double now) {
    if (!holding() || now < deadline_) return std::nullopt;
    return release(Release::cap, now);
  }
  std::optional<Released> cancel(double now) {
    if (!holding()) return std::nullopt;
    return release(Release::cancel, now);
  }

 private:
  Released release(Release reason, double now) {
    Released out{std::move(queue_), (now - startedAt_) * 1000, reason};
    queue_.clear();
    id_.reset();
    return out;
  }

  std::optional<int64_t> id_;
  double startedAt_ = 0;
  double deadline_ = 0;
  std::vector<Event> queue_;
};

}  // namespace davoz
