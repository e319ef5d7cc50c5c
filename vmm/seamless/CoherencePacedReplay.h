#pragma once
// Replays held input with the spacing in which it arrived: the first event at once, every later
// one after the delay it had behind the first; events offered meanwhile queue behind them. Ends
// once the queue is empty and a terminal event went out or the drain limit passed.
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace davoz {

template <class Event>
class CoherencePacedReplay {
 public:
  CoherencePacedReplay(double maxDrain, std::function<bool(const Event&)> isTerminal)
      : maxDrain(maxDrain), isTerminal_(std::move(isTerminal)) {}

  double maxDrain;

  std::optional<double> lag() const { return lag_; }
  double releasedAt() const { return releasedAt_; }
  bool active() const { return lag_.has_value(); }
  size_t pending() const { return queue_.size(); }
  std::optional<double> nextDue() const {
    if (!active() || queue_.empty()) return std::nullopt;
    return queue_.front().second + *lag_;
  }

  std::vector<Event> start(std::vector<std::pair<Event, double>> events, double now) {
    std::vector<Event> out = flush();
    if (events.empty()) return out;
    lag_ = std::max(0.0, now - events.front().second);
    releasedAt_ = now;
    terminalSeen_ = false;
    queue_ = std::move(events);
    for (auto& e : due(now)) out.push_back(std::move(e));
    return out;
  }

  bool offer(Event event, double at) {
    if (!active()) return false;
    queue_.emplace_back(std::move(event), at);
    return true;
  }

  std::vector<Event> due(double now) {
    std::vector<Event> out;
    if (!active()) return out;
    size_t n = 0;
    while (n < queue_.size() && queue_[n].second + *lag_ <= now + 1e-9) {
      if (isTerminal_(queue_[n].first)) terminalSeen_ = true;
      out.push_back(std::move(queue_[n].first));
      ++n;
    }
    queue_.erase(queue_.begin(), queue_.begin() + long(n));
    if (queue_.empty() && (terminalSeen_ || now - releasedAt_ >= maxDrain)) lag_.reset();
    return out;
  }

  std::vector<Event> flush() {
    std::vector<Event> out;
    for (auto& e : queue_) out.push_back(std::move(e.first));
    queue_.clear();
    lag_.reset();
    return out;
  }

 private:
  std::optional<double> lag_;
  double releasedAt_ = 0;
  std::vector<std::pair<Event, double>> queue_;
  bool terminalSeen_ = false;
  std::function<bool(const Event&)> isTerminal_;
};

}  // namespace davoz
