/*
 * Judges how dark a boot frame is, decides when and why the splash ends, and chooses whether a
 * start shows one at all. isMostlyBlack produces the kind of flag that feed and displaySurface
 * take, while shouldSample limits how often a frame is worth measuring. The decider is a one-way
 * latch: every ending goes through finish, and once a reason is set the other event methods do
 * nothing. Deadlines have no timer of their own, so they take effect only when feed, tick,
 * displaySurface or checkTimeout is called with a later time.
 */
#include "vmm/runner/BootSplash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace davoz {

double BootFrame::nearBlackFraction(std::span<const uint8_t> pixels, int64_t width,
                                    int64_t height, std::optional<int64_t> bytesPerRow,
                                    int64_t samplesX, int64_t samplesY, uint8_t threshold) {
  // Bad geometry reads as black because a black frame resets the streak in feed, so a malformed
  // frame cannot end the splash as a picture would.
  if (width <= 0 || height <= 0 || samplesX <= 0 || samplesY <= 0) return 1.0;
  // Wider than any real frame; keeps the size arithmetic below far from overflow.
  constexpr int64_t kMaxSide = int64_t{1} << 24;
  if (width > kMaxSide || height > kMaxSide) return 1.0;
  int64_t rowBytes = bytesPerRow.value_or(width * 4);
  if (rowBytes < width * 4 || rowBytes > (int64_t{1} << 32)) return 1.0;
  // The last row needs only its pixels, not its padding: 100 x 10 pixels with 512-byte rows need
  // 400 + 512 * 9 = 5008 bytes, not 5120.
  uint64_t needed = uint64_t(width) * 4 + uint64_t(rowBytes) * uint64_t(height - 1);
  if (pixels.size() < needed) return 1.0;
  // A frame smaller than the grid is sampled at most once per pixel, which also keeps the divisor
  // at the end equal to the points visited.
  int64_t sx = std::min(samplesX, width);
  int64_t sy = std::min(samplesY, height);
  int64_t black = 0;
  for (int64_t j = 0; j < sy; ++j) {
    // Takes the middle of each grid cell: with height 400 and 40 samples the rows are 5, 15, ...
    // 395. Since 2 * j + 1 stays below 2 * sy, the index never reaches height.
    int64_t row = height * (2 * j + 1) / (2 * sy);
    for (int64_t i = 0; i < sx; ++i) {
      int64_t col = width * (2 * i + 1) / (2 * sx);
      const uint8_t* p = pixels.data() + col * 4 + row * rowBytes;
      if (p[0] <= threshold && p[1] <= threshold && p[2] <= threshold) ++black;
    }
  }
  return double(black) / double(sx * sy);
}

bool BootFrame::isMostlyBlack(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                              std::optional<int64_t> bytesPerRow, double limit) {
  // On frames of at least 64 x 40 this tests 2560 points, so a limit of 0.85 is met from 2176 dark
  // ones.
  return nearBlackFraction(pixels, width, height, bytesPerRow, 64, 40, defaultThreshold) >= limit;
}

std::string BootSplashDecider::toString(Reason r) {
  switch (r) {
    case Reason::frames: return "frames";
    case Reason::display: return "display";
    case Reason::agent: return "agent";
    case Reason::user: return "user";
    case Reason::timeout: return "timeout";
    case Reason::console: return "console";
  }
  return "";
}

std::optional<BootSplashDecider::Reason> BootSplashDecider::parseReason(const std::string& text) {
  for (Reason r : {Reason::frames, Reason::display, Reason::agent, Reason::user, Reason::timeout,
                   Reason::console})
    if (toString(r) == text) return r;
  return std::nullopt;
}

BootSplashDecider::BootSplashDecider(double start, double interval, double timeout,
                                     int64_t needed, double agentGrace,
                                     std::optional<double> consoleHold, double displayBlackGrace)
    : interval(interval),
      timeout(timeout),
      needed(needed),
      agentGrace(agentGrace),
      consoleHold(consoleHold),
      displayBlackGrace(displayBlackGrace),
      start_(start) {}

bool BootSplashDecider::endChecks(double now) {
  // The order decides the reported reason when several deadlines have passed: the overall timeout
  // wins over the agent, and the agent over a black display.
  if (now - start_ >= timeout) return finish(Reason::timeout);
  if (agentDeadline_ && now >= *agentDeadline_) return finish(Reason::agent);
  if (displayBlackSince_ && now - *displayBlackSince_ >= displayBlackGrace)
    return finish(Reason::display);
  return false;
}

bool BootSplashDecider::shouldSample(double now) {
  if (done()) return false;
  // lastSample_ starts at minus infinity, so the first call is granted. The interval then runs
  // from the last granted sample; refused calls do not postpone the next one.
  if (now - lastSample_ >= interval) {
    lastSample_ = now;
    return true;
  }
  return false;
}

bool BootSplashDecider::feed(bool mostlyBlack, double now, bool console) {
  if (done()) return false;
  // Only consecutive non-black frames count. With needed at 2, the sequence bright, black, bright,
  // bright ends at the fourth frame.
  streak_ = mostlyBlack ? 0 : streak_ + 1;
  if (streak_ >= needed) return finish(Reason::frames);
  if (consoleHold) {
    // The console must stay up without a break for the whole hold: one frame without it clears the
    // start time, and the next console frame begins anew.
    if (console) {
      if (!consoleSince_) consoleSince_ = now;
      if (now - *consoleSince_ >= *consoleHold) return finish(Reason::console);
    } else {
      consoleSince_.reset();
    }
  }
  return endChecks(now);
}

bool BootSplashDecider::tick(double now) {
  if (done()) return false;
  return endChecks(now);
}

// Looks at the overall limit only; unlike tick, it leaves an expired agent or black-display
// deadline unreported.
bool BootSplashDecider::checkTimeout(double now) {
  if (done()) return false;
  if (now - start_ >= timeout) return finish(Reason::timeout);
  return false;
}

void BootSplashDecider::agentConnected(double now) {
  // The first connection fixes the deadline, so a reconnecting agent cannot keep pushing it back.
  // Connecting at 10 s with a grace of 2 lets a check from 12 s on end the splash.
  if (done() || agentDeadline_) return;
  agentDeadline_ = now + agentGrace;
}

bool BootSplashDecider::displaySurface(bool mostlyBlack, double now) {
  if (done()) return false;
  // One non-black surface is enough here, with no streak. A black one starts a grace period that
  // later black surfaces do not restart.
  if (!mostlyBlack) return finish(Reason::display);
  if (!displayBlackSince_) displayBlackSince_ = now;
  return endChecks(now);
}

bool BootSplashDecider::finish(Reason r) {
  // The first reason sticks, and true is returned for that one transition only, so a caller can
  // tear the splash down on true without doing it twice.
  if (done()) return false;
  reason_ = r;
  return true;
}

bool BootSplashPolicy::enabled(const Setting& setting,
                               const std::function<bool(const std::string&)>& diskPartitioned) {
  if (setting.forced) return *setting.forced;
  if (setting.installDisk) return diskPartitioned(*setting.installDisk);
  return true;
}

bool BootSplashPolicy::diskPartitioned(const std::string& path) {
  // Without O_NONBLOCK a named pipe at the disk's path would hold the runner's start in open().
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  std::vector<uint8_t> buf(1024);
  size_t got = 0;
  bool failed = false;
  // A read may deliver less than asked for, so reading goes on until the buffer is full or the
  // file ends; an interrupted call is repeated.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // 520 bytes are the 512-byte first sector plus the 8-byte GPT signature, the least that
  // isPartitioned can judge.
  if (failed || got < 520) return true;
  return isPartitioned(std::span<const uint8_t>(buf.data(), got));
}

bool BootSplashPolicy::isPartitioned(std::span<const uint8_t> header) {
  header = header.first(std::min<size_t>(header.size(), 1024));
  if (header.size() < 520) return false;
  if (std::memcmp(header.data() + 512, "EFI PART", 8) == 0) return true;
  return header[510] == 0x55 && header[511] == 0xAA;
}

}  // namespace davoz
