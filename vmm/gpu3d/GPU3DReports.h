#pragma once
// The guest's 3D driver report and compositor report, the watch that turns compositor reports
// into crash-loop and recovery events, and the two files in the VM bundle that carry them to the
// next start. Value logic only: the caller passes the time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace davoz {

// The text of both reports: "key=value" entries separated by ";", keys lower-cased.
std::vector<std::pair<std::string, std::optional<std::string>>> parseGPU3DReportEntries(
    const std::string& text);

struct GPU3DDwmReport {
  int64_t starts = 0;  // compositor starts since the guest booted
  bool up = false;
  std::optional<int64_t> pid;
  bool operator==(const GPU3DDwmReport&) const = default;

  // Nothing unless "starts" is a non-negative integer and "up" is present.
  static std::optional<GPU3DDwmReport> parse(const std::string& text);
};

struct GPU3DDesktopWatch {
  struct Event {
    enum Kind { failed, none, recovered };
    Kind kind = none;
    int64_t starts = 0;  // for failed
    bool operator==(const Event&) const = default;
  };

  static constexpr double window = 120, stableFor = 120;
  static constexpr int limit = 3;
  static constexpr const char* fileName = "gpu3d-dwm.json";

  bool failed = false;
  bool recoveredOnce = false;
  std::vector<double> startTimes;
  int64_t lastTotal = 0;
  std::optional<double> stableSince;

  Event received(const GPU3DDwmReport& report, double now);
  Event tick(double now);

  // Atomically writes {"at", "layout", "starts"} (sorted keys); throws on failure.
  static void writeFailure(const std::string& layout, int64_t starts, const std::string& bundlePath,
                           double now);
  // Throws when the file cannot be removed, also when it does not exist.
  static void removeFailure(const std::string& bundlePath);
};

struct GPU3DGuestReport {
  static constexpr const char* fileName = "gpu3d-guest.json";

  std::map<std::string, std::string> packages;  // lower-case name -> details

  GPU3DGuestReport() = default;
  explicit GPU3DGuestReport(std::map<std::string, std::string> p) : packages(std::move(p)) {}
  static GPU3DGuestReport parse(const std::string& text);

  std::optional<std::string> stock() const { return lookup("sorvando"); }
  std::optional<std::string> display() const { return lookup("sorvanblob"); }
  std::optional<std::string> render() const { return lookup("sorvan3d"); }
  // The blob display and 3D drivers are there and the stock driver is gone.
  bool isReady() const;
  std::string signature() const;

  // Atomically writes {"gpu": raw, "reported": now} (sorted keys); throws on failure.
  static void write(const std::string& raw, const std::string& bundlePath, double now);

 private:
  std::optional<std::string> lookup(const std::string& name) const;
};

}  // namespace davoz
