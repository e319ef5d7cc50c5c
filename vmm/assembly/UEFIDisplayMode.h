#pragma once
// Which display devices a UEFI machine gets: only the firmware framebuffer, a virtio GPU, both
// (the framebuffer until the guest's driver takes the screen), or the framebuffer with the
// paravirtual display.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace davoz {

enum class UEFIDisplayMode { ramfb, virtio, both, vdisplay };

namespace UEFIDisplayModes {
using Env = std::map<std::string, std::string>;

// Exact, case-sensitive raw values.
std::optional<UEFIDisplayMode> fromRawValue(std::string_view raw);
const char* rawValue(UEFIDisplayMode mode);
// "HV_GPU"; ramfb when absent or unknown.
UEFIDisplayMode from(const Env& env);

struct Size {
  int width = 1920;
  int height = 1200;
  bool operator==(const Size&) const = default;
};
// "HV_GPU_SIZE" as "<width>x<height>", each 1...16384; 1920x1200 otherwise.
Size size(const Env& env);
}  // namespace UEFIDisplayModes

// The UEFI board's display choice, read once from the runner's settings.
struct UEFIDisplaySettings {
  UEFIDisplayMode mode = UEFIDisplayMode::ramfb;  // "HV_GPU"
  UEFIDisplayModes::Size size;                    // "HV_GPU_SIZE": the GPU's and the display's
  uint32_t gpuClassCode = 0x030000;  // "HV_GPU_CLASS" "0380": 0x038000 (other display controller)
  // "HV_GPU_REQUIRE_EDID" not "0": in mode both the GPU takes only drivers that read its EDID
  // (or use MSI-X).
  bool requireEDID = true;
  bool operator==(const UEFIDisplaySettings&) const = default;

  static UEFIDisplaySettings fromEnvironment(const UEFIDisplayModes::Env& env);
};

}  // namespace davoz
