#pragma once
// Decides, frame by frame, whether a blank frame after a guest mode change is shown or kept back
// so the window keeps the last good picture until the guest draws again or a time limit passes.
// A plain value: no clock, no threads; every operation takes `now` (monotonic ns). Its owner keeps
// it under the owner's lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace davoz {

class ModeChangeHold {
 public:
  struct Ended {
    int held = 0;
    int ms = 0;
    bool timedOut = false;
    bool operator==(const Ended&) const = default;
  };
  struct Action {
    enum class Kind { hold, deliver } kind = Kind::deliver;
    std::optional<uint64_t> delay;  // hold: first frame kept back in this hold
    std::optional<Ended> ended;     // deliver: this delivery ends a hold that kept frames
    bool operator==(const Action&) const = default;
    static Action hold(std::optional<uint64_t> delay) { return {Kind::hold, delay, std::nullopt}; }
    static Action deliver(std::optional<Ended> ended) { return {Kind::deliver, std::nullopt, ended}; }
  };

  explicit ModeChangeHold(double duration = 0) : duration_(duration) {}

  // Milliseconds under `key`, clamped to 0...5000, in seconds; 1.0 when absent or not a number.
  static double duration(const std::map<std::string, std::string>& environment,
                         const std::string& key);

  void modeChanged(uint64_t now);
  Action present(bool blank, uint64_t now);
  std::optional<Ended> expire(int generation, uint64_t now);
  void headOff();

  // Samples at most 64 × 64 pixels; blank when none has a colour byte set (alpha ignored).
  static bool looksBlank(const uint8_t* base, int rowBytes, int width, int height);

  double durationSeconds() const { return duration_; }
  void setDuration(double seconds) { duration_ = seconds; }
  bool everDelivered() const { return everDelivered_; }
  std::optional<uint64_t> deadline() const { return deadline_; }
  bool holding() const { return holding_; }
  int generation() const { return generation_; }
  int heldTotal() const { return heldTotal_; }
  bool isArmed() const { return deadline_.has_value(); }

 private:
  Ended endedAt(uint64_t now, bool timedOut) const;

  double duration_;
  bool everDelivered_ = false;
  std::optional<uint64_t> deadline_;
  bool holding_ = false;
  int generation_ = 0;
  int heldTotal_ = 0;
  uint64_t start_ = 0;
  int count_ = 0;
};

}  // namespace davoz
