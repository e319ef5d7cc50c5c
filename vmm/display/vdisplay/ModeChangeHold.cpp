/*
 * Keeps a deadline that modeChanged arms and that a delivery, a timeout or headOff clears. While
 * it is armed, present asks VDisplayModeHold about each frame and counts those kept back; with
 * none armed, frames pass straight through. The owner runs the timer and reports it through
 * expire.
 */
#include "vmm/display/vdisplay/ModeChangeHold.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "vmm/display/vdisplay/VDisplayModeHold.h"

namespace davoz {

double ModeChangeHold::duration(const std::map<std::string, std::string>& environment,
                                const std::string& key) {
  auto it = environment.find(key);
  if (it == environment.end()) return 1.0;
  const std::string& s = it->second;
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  bool negative = false;
  if (b < e && (s[b] == '+' || s[b] == '-')) negative = s[b++] == '-';
  // A lone sign counts as no number and gives 1.0, whereas "-20" is a number and clamps to 0,
  // which turns holding off.
  if (b == e) return 1.0;
  int64_t ms = 0;
  for (size_t i = b; i < e; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 1.0;
    ms = std::min<int64_t>(ms * 10 + (s[i] - '0'), 1'000'000);  // saturate: clamped below
  }
  if (negative) ms = -ms;
  return static_cast<double>(std::clamp<int64_t>(ms, 0, 5000)) / 1000.0;
}

void ModeChangeHold::modeChanged(uint64_t now) {
  ++generation_;
  // Before the first delivery there is no earlier picture to keep, so nothing is armed.
  if (everDelivered_ && duration_ > 0) {
    deadline_ = now + static_cast<uint64_t>(std::llround(duration_ * 1e9));
    holding_ = false;
    start_ = now;
    count_ = 0;
  } else {
    deadline_.reset();
  }
}

ModeChangeHold::Ended ModeChangeHold::endedAt(uint64_t now, bool timedOut) const {
  return Ended{count_, static_cast<int>((now - start_) / 1'000'000), timedOut};
}

ModeChangeHold::Action ModeChangeHold::present(bool blank, uint64_t now) {
  if (!deadline_) {
    everDelivered_ = true;
    return Action::deliver(std::nullopt);
  }
  const VDisplayModeHold decision = VDisplayModeHold::decide(blank, now, *deadline_);
  if (decision.kind == VDisplayModeHold::Kind::hold) {
    ++heldTotal_;
    ++count_;
    bool first = !holding_;
    holding_ = true;
    // Only the first frame kept back returns the time left, so the owner starts one timer per
    // hold.
    return Action::hold(first ? std::optional<uint64_t>(*deadline_ - now) : std::nullopt);
  }
  deadline_.reset();
  holding_ = false;
  everDelivered_ = true;
  if (count_ >= 1) return Action::deliver(endedAt(now, decision.timedOut));
  return Action::deliver(std::nullopt);
}

std::optional<ModeChangeHold::Ended> ModeChangeHold::expire(int generation, uint64_t now) {
  // The generation check rejects a timer started before a later mode change or headOff.
  if (!holding_ || generation != generation_ || !deadline_) return std::nullopt;
  deadline_.reset();
  holding_ = false;
  everDelivered_ = true;
  return endedAt(now, true);
}

void ModeChangeHold::headOff() {
  ++generation_;
  deadline_.reset();
  holding_ = false;
}

bool ModeChangeHold::looksBlank(const uint8_t* base, int rowBytes, int width, int height) {
  if (width < 1 || height < 1) return true;
  int rows = std::min(height, 64), cols = std::min(width, 64);
  for (int i = 0; i < rows; ++i) {
    // Spreads the samples evenly from first to last row: for height 1080, i = 1 gives row 17 and i
    // = 63 gives row 1079.
    int64_t y = rows == 1 ? 0 : int64_t(height - 1) * i / (rows - 1);
    for (int j = 0; j < cols; ++j) {
      int64_t x = cols == 1 ? 0 : int64_t(width - 1) * j / (cols - 1);
      const uint8_t* p = base + y * rowBytes + x * 4;
      if (p[0] | p[1] | p[2]) return false;
    }
  }
  return true;
}

}  // namespace davoz
