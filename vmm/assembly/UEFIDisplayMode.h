#pragma once
// Which display devices a UEFI machine gets: only the firmware framebuffer, a virtio GPU, both
// (the framebuffer until the guest's driver takes the screen), or the framebuffer with the
// paravirtual display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davoz {

enum class UEFIDisplayMode { ramfb, virtio, both, vdisplay };

namespace UEFIDisplayModes {
// Exact, case-sensitive raw values.
std::optional<UEFIDisplayMode> fromRawValue(std::string_view raw);
const char* rawValue(UEFIDisplayMode mode);

struct Size {
  int width = 1920;
  int height = 1200;
  bool operator==(const Size&) const = default;
};
// "<width>x<height>" (either letter case), each 1...16384; 1920x1200 otherwise.
Size parseSize(const std::string& text);
}  // namespace UEFIDisplayModes

// The UEFI board's display choice, which the runner reads once from its settings.
struct UEFIDisplaySettings {
  UEFIDisplayMode mode = UEFIDisplayMode::ramfb;  // "HV_GPU"; ramfb when absent or unknown
  UEFIDisplayModes::Size size;                    // "HV_GPU_SIZE": the GPU's and the display's
  uint32_t gpuClassCode = 0x030000;  // "HV_GPU_CLASS" "0380": 0x038000 (other display controller)
  // "HV_GPU_REQUIRE_EDID" not "0": in mode both the GPU takes only drivers that read its EDID
  // (or use MSI-X).
  bool requireEDID = true;
  bool operator==(const UEFIDisplaySettings&) const = default;
};

}  // namespace davoz
