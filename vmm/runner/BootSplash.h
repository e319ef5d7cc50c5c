#pragma once
// The decisions around the boot splash: whether to show one for this start, whether a boot frame
// is mostly black, and when (and why) the splash ends. Pure values; the caller passes `now`.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace davoz {

namespace BootFrame {

inline constexpr uint8_t defaultThreshold = 24;
inline constexpr double defaultMostlyBlack = 0.85;

// Fraction (0...1) of a sparse grid of 4-byte pixels whose first three bytes are all at most
// `threshold`. Geometry that does not fit the buffer counts as an entirely black frame.
double nearBlackFraction(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                         std::optional<int64_t> bytesPerRow, int64_t samplesX, int64_t samplesY,
                         uint8_t threshold);
bool isMostlyBlack(std::span<const uint8_t> pixels, int64_t width, int64_t height,
                   std::optional<int64_t> bytesPerRow, double limit);

}  // namespace BootFrame

class BootSplashDecider {
 public:
  enum class Reason { frames, display, agent, user, timeout, console };
  static std::string toString(Reason r);
  // The reason whose raw value is `text` (for tests).
  static std::optional<Reason> parseReason(const std::string& text);

  BootSplashDecider(double start, double interval = 0.5, double timeout = 90, int64_t needed = 2,
                    double agentGrace = 2, std::optional<double> consoleHold = std::nullopt,
                    double displayBlackGrace = 10);

  double interval;
  double timeout;
  int64_t needed;
  double agentGrace;
  std::optional<double> consoleHold;
  double displayBlackGrace;

  const std::optional<Reason>& reason() const { return reason_; }
  bool done() const { return reason_.has_value(); }

  bool shouldSample(double now);
  // One sampled boot frame; true when the splash ends now.
  bool feed(bool mostlyBlack, double now, bool console);
  bool tick(double now);
  bool checkTimeout(double now);
  void agentConnected(double now);
  // A frame of the guest's own display surface.
  bool displaySurface(bool mostlyBlack, double now);
  // Ends the splash for the given reason unless something already did.
  bool finish(Reason r);

 private:
  bool endChecks(double now);

  std::optional<Reason> reason_;
  double lastSample_ = -INFINITY;
  int64_t streak_ = 0;
  std::optional<double> agentDeadline_;
  double start_;
  std::optional<double> consoleSince_;
  std::optional<double> displayBlackSince_;
};

namespace BootSplashPolicy {

// The splash settings: HV_SPLASH "1" or "0" decides; else HV_BOOT_SPLASH "0" turns it off; else a
// start from an installer (HV_ISO and HV_DISK both set and not empty) shows it only over a disk
// that is already partitioned; any other start shows it.
struct Setting {
  std::optional<bool> forced;             // HV_SPLASH, or HV_BOOT_SPLASH "0"
  std::optional<std::string> installDisk;  // HV_DISK of an installer start
  bool operator==(const Setting&) const = default;
};

// Whether this start shows the splash; `diskPartitioned` is asked only about an installer's disk.
bool enabled(const Setting& setting, const std::function<bool(const std::string&)>& diskPartitioned);
// An unreadable or short disk counts as partitioned (the splash is shown).
bool diskPartitioned(const std::string& path);
// A GPT header at LBA 1 of a 512-byte-sector disk, or an MBR boot signature.
bool isPartitioned(std::span<const uint8_t> header);

}  // namespace BootSplashPolicy

}  // namespace davoz
