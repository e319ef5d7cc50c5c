#pragma once
// The host 3D layer's switches, read once from the runner's settings and handed to the layer's
// factory. What the board adds (whether it has a 64-bit PCI window) is applied by
// GPU3DConfig::from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace davoz {

struct GPU3DSettings {
  bool enabled = false;  // "HV_GPU3D" is exactly "1"
  // "HV_GPU3D_BAR64": "1" asks for the 64-bit BAR, "0" refuses it; anything else leaves the
  // choice to the window's size.
  std::optional<bool> bar64;
  // "HV_GPU3D_HOSTVIS_MB" (else "HV_GPU3D_HOSTMEM_MB") as an unsigned decimal; nothing when
  // absent or unusable, which keeps the default size.
  std::optional<uint64_t> hostVisibleMiB;
  std::string renderer = "loopback";        // "HV_GPU3D_RENDERER", lower-cased
  std::optional<std::string> virglLibrary;  // "HV_GPU3D_VIRGL_LIB" as it stands
  std::optional<int32_t> virglFlags;        // "HV_GPU3D_VIRGL_FLAGS" when it parses
  double statsInterval = 0;                 // "HV_GPU3D_STATS" seconds; 0 (off) unless positive
  bool logRejects = false;                  // "HV_GPU3D_LOG_REJECTS" is exactly "1"
  bool operator==(const GPU3DSettings&) const = default;

  // An unsigned decimal after trimming white space: an optional "+", or "-" before zeros only.
  static std::optional<uint64_t> parseUnsigned(const std::string& text);
  // C-locale seconds; 0 unless the whole text parses and is positive.
  static double parseInterval(const std::string& text);
};

}  // namespace davoz
