#pragma once
// The three small files in a VM bundle that the 3D launch guard rests on: the guest's driver
// report ("gpu3d-guest.json", written by the runner), the guard's step-down records
// ("gpu3d-guard.json", written here) and a pending desktop-compositor failure ("gpu3d-dwm.json",
// written by the runner). Plain values; a file that is missing or malformed counts as absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/VMBundle.h"
#include "vmm/gpu3d/GPU3DReports.h"

namespace kelto {

struct GPU3DDriverReport {
  std::map<std::string, std::string> packages;  // lower-case package name -> details

  GPU3DDriverReport() = default;
  explicit GPU3DDriverReport(std::map<std::string, std::string> packages) : packages(std::move(packages)) {}
  // "name=details;name=details"; never fails, pieces without a name are skipped.
  static GPU3DDriverReport parse(std::string_view text);

  std::optional<std::string> stock() const;           // "sorvando"
  std::optional<std::string> display() const;         // "sorvanblob"
  std::optional<std::string> render() const;          // "sorvan3d"
  std::optional<std::string> quellinProfile() const;  // "quellin"
  bool isReady() const;
  bool supportsCombined() const;
  // Keys in byte order, "key=details" joined by ";".
  std::string signature() const;

  bool operator==(const GPU3DDriverReport&) const = default;
};

struct GPU3DGuestState {
  std::string gpu;
  double reportedAt = 0;

  GPU3DDriverReport report() const { return GPU3DDriverReport::parse(gpu); }
  static std::optional<GPU3DGuestState> decode(std::string_view json);
  bool operator==(const GPU3DGuestState&) const = default;
};

struct GPU3DGuardState {
  std::optional<std::string> blockedGpu;
  std::optional<double> crashLoopAt;
  std::optional<std::string> splitOnlyGpu;
  std::optional<double> splitAt;
  std::optional<std::string> splitCause;
  std::optional<std::string> blockedCause;

  // A key of the wrong JSON type makes the whole state absent, as does text that is not an object.
  static std::optional<GPU3DGuardState> decode(std::string_view json);
  // Compact, absent fields left out.
  std::string encode() const;
  bool operator==(const GPU3DGuardState&) const = default;
};

struct GPU3DDesktopFailure {
  std::string layout;
  std::optional<int64_t> starts;
  std::optional<double> at;

  static std::optional<GPU3DDesktopFailure> decode(std::string_view json);
  bool operator==(const GPU3DDesktopFailure&) const = default;
};

// The bundle's side of the files. The runner writes the guest and compositor files under the
// names its report types carry, so they are taken from there.
namespace GPU3DFiles {
inline constexpr const char* guestFileName = davoz::GPU3DGuestReport::fileName;
inline constexpr const char* guardFileName = "gpu3d-guard.json";
inline constexpr const char* desktopFailureFileName = davoz::GPU3DDesktopWatch::fileName;

std::string guestURL(const VMBundle& bundle);
std::string guardURL(const VMBundle& bundle);
std::string desktopFailureURL(const VMBundle& bundle);
std::optional<GPU3DGuestState> guestState(const VMBundle& bundle);
std::optional<GPU3DGuardState> guardState(const VMBundle& bundle);
// Atomic; a failure leaves the old file (or its absence).
void writeGuardState(const VMBundle& bundle, const GPU3DGuardState& state);
// Removes the guard and the failure file; the guest report stays.
void resetGPU3DGuard(const VMBundle& bundle);
// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
}  // namespace GPU3DFiles

}  // namespace kelto
