/*
 * Sums up timings and pixel counts per present and turns them into log lines. The doorbell feeds
 * record, which closes a window when a present ends at least one interval after the window began;
 * no timer is involved, so an idle display logs nothing and a window can run longer than its
 * interval. Input stamps wait under their own lock until a present takes them. The copy statistics
 * are separate and count presents instead of time.
 */
#include "vmm/display/vdisplay/VDisplayStats.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/Clock.h"

namespace davoz {

namespace {

// With a single conversion in fmt, b is passed but ignored, which printf permits.
std::string format(const char* fmt, double a, double b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

double msOf(uint64_t ns) { return static_cast<double>(ns) / 1e6; }


}  // namespace

bool VDisplayStats::parseEnabled(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Values below the minimum are raised to it: "0.05" and "-3" both give 0.1. Text that is not a
// number gives 1.0.
double VDisplayStats::parseInterval(const char* value) {
  if (!value || !*value || std::isspace(static_cast<unsigned char>(*value))) return 1.0;
  // Decimal only, read the same in every locale: strtod alone would also take hexadecimal,
  // "inf" and "nan", and a decimal comma under some locales.
  if (value[std::strspn(value, "0123456789+-.eE")] != '\0') return 1.0;
  static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  double v = ::strtod_l(value, &end, cLocale);
  // The character test lets through text such as "1e" or "1-2"; strtod stops early there, and the
  // leftover gives it away.
  if (*end != '\0' || std::isnan(v)) return 1.0;
  // Infinity is still reachable with digits alone: "1e999" overflows and becomes one day, "-1e999"
  // becomes 0.1.
  if (std::isinf(v)) return v > 0 ? 86400.0 : 0.1;  // no window of unbounded length
  return std::max(v, 0.1);
}

void VDisplayStats::noteInput(std::optional<uint64_t> at) {
  const uint64_t stamp = at ? *at : base::hostTicks();
  std::lock_guard guard(inputLock_);
  // With 5.0 s pending, a stamp at 5.4 s is ignored and one at 6.5 s replaces it. Testing the
  // order first keeps the unsigned difference from wrapping.
  if (pendingInput_ == 0 || (stamp > pendingInput_ && stamp - pendingInput_ > 1'000'000'000)) pendingInput_ = stamp;
}

// Taking also clears, so one input is counted against one present.
uint64_t VDisplayStats::takePendingInput() {
  std::lock_guard guard(inputLock_);
  return std::exchange(pendingInput_, 0);
}

VDisplayStats::VDisplayStats(double interval, std::shared_ptr<base::Logger> log, bool perFrame)
    : interval_(static_cast<uint64_t>(std::max(interval, 0.1) * 1e9)), perFrame_(perFrame),
      log_(std::move(log)) {}

void VDisplayStats::presentBegin(uint64_t now) {
  std::lock_guard guard(lock_);
  // A second begin before the doorbell overwrites the first, so the time runs from the latest one.
  beginAt_ = now;
}

void VDisplayStats::record(const std::vector<VDisplayPCI::Rect>& rects, const VDisplayPCI::Mode& mode,
                           bool full, uint64_t start, uint64_t end, uint64_t input) {
  std::string frameLine, windowLine;
  {
    std::lock_guard guard(lock_);
    // Latency ends where the present starts, not where its copy finishes. Stamps later than start
    // or more than a second old are left out.
    if (input && input <= start && start - input <= 1'000'000'000) {
      latNs_ += start - input;
      latMaxNs_ = std::max(latMaxNs_, start - input);
      ++lats_;
    }
    if (windowStart_ == 0) windowStart_ = start;
    int64_t px = 0;
    for (const auto& r : rects) px += int64_t(r.width) * r.height;
    ++frames_;
    rects_ += static_cast<int64_t>(rects.size());
    if (full) ++fulls_;
    pixels_ += px;
    screenPixels_ = int64_t(mode.width) * mode.height;
    hostNs_ += end - start;
    hostMaxNs_ = std::max(hostMaxNs_, end - start);
    // lastFrame_ is not cleared with the window, so a pause that spans two windows still shows up
    // in the second.
    if (lastFrame_ != 0) gapMaxNs_ = std::max(gapMaxNs_, start - lastFrame_);
    if (perFrame_) {
      char buf[160];
      std::snprintf(buf, sizeof buf, "t=%.3f dt=%.3f px=%lld host=%llu",
                    msOf(start), lastFrame_ ? msOf(start - lastFrame_) : 0.0,
                    static_cast<long long>(px), static_cast<unsigned long long>((end - start) / 1000));
      frameLine = buf;
    }
    lastFrame_ = start;
    // A begin at or after start belongs to a later present and stays pending.
    if (beginAt_ != 0 && beginAt_ < start) {
      bltNs_ += start - beginAt_;
      bltMaxNs_ = std::max(bltMaxNs_, start - beginAt_);
      ++blts_;
      beginAt_ = 0;
    }
    if (end - windowStart_ >= interval_) {
      double seconds = static_cast<double>(end - windowStart_) / 1e9;
      // Share of the screen drawn per frame: two frames totalling 2,073,600 pixels at 1920x1080
      // give 50%. Overlapping rectangles count twice, so it can pass 100, and the screen size is
      // that of the latest present.
      double share = screenPixels_ >= 1 && frames_ >= 1
                         ? double(pixels_) * 100 / (double(screenPixels_) * double(frames_))
                         : 0;
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "%.2fs fps=%.1f rects=%lld full=%lld dirty=%.1fMpx (%.0f%%/kare)",
                    seconds, double(frames_) / seconds, static_cast<long long>(rects_),
                    static_cast<long long>(fulls_), double(pixels_) / 1e6, share);
      windowLine = buf;
      windowLine += " host=" + format("%.2f/%.2fms", msOf(frames_ ? hostNs_ / frames_ : 0), msOf(hostMaxNs_));
      windowLine += " gapmax=" + format("%.2fms", msOf(gapMaxNs_));
      // Left out when no begin was paired in this window, which also avoids dividing by zero.
      if (blts_ > 0) windowLine += " blt=" + format("%.2f/%.2fms", msOf(bltNs_ / blts_), msOf(bltMaxNs_));
      if (lats_ > 0)
        windowLine += " lat=" + format("%.2f/%.2fms", msOf(latNs_ / lats_), msOf(latMaxNs_)) +
                      " n=" + std::to_string(lats_);
      windowStart_ = end;
      frames_ = rects_ = fulls_ = pixels_ = 0;
      hostNs_ = hostMaxNs_ = gapMaxNs_ = bltNs_ = bltMaxNs_ = latNs_ = latMaxNs_ = 0;
      blts_ = lats_ = 0;
    }
  }
  if (!frameLine.empty()) log_->info(base::LogTag::vdisplayFrame, frameLine);
  if (!windowLine.empty()) log_->info(base::LogTag::vdisplayStats, windowLine);
}

void VDisplayCopyStats::add(uint64_t copyNs) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(lock_);
    copyNs_ += copyNs;
    copyMaxNs_ = std::max(copyMaxNs_, copyNs);
    // The first 119 calls only add up; the 120th writes the mean and the longest time, then starts
    // again from zero.
    if (++copies_ < linesEvery) return;
    char text[128];
    std::snprintf(text, sizeof text, "n=%d kopya=%.2f/%.2fms (sunum iş parçacığı)",
                  static_cast<int>(copies_), static_cast<double>(copyNs_) / static_cast<double>(copies_) / 1e6,
                  static_cast<double>(copyMaxNs_) / 1e6);
    line = text;
    copies_ = 0;
    copyNs_ = 0;
    copyMaxNs_ = 0;
  }
  log_->info(base::LogTag::vdisplayCopy, line);
}

}  // namespace davoz
