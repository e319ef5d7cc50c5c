#pragma once
// The EDID the display devices publish: a 256-byte monitor description (base block plus one
// CTA-861 extension) whose preferred timing is the size the host window wants, reduced to the
// mode-area cap, followed by a fixed list of larger modes. Pure functions; shared by the
// virtio-gpu devices, the paravirtual display and the machine assembly's ACPI tables.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace davoz::EDID {

using Size = std::pair<int, int>;  // width, height

inline constexpr int edidMaxModePixels = 8'294'400;         // 3840 × 2160
inline constexpr int largeWindowMaxModePixels = 9'216'000;  // 3840 × 2400
inline constexpr uint64_t largeModeMinWindowBytes = 0x4000'0000;
inline const std::vector<Size> edidLargeModes{{3840, 2400}};
inline const std::vector<Size> edidExtraModes{
    {3840, 2160}, {3200, 2000}, {2880, 1800}, {2560, 1600}, {2560, 1440}};

// The mode-area cap for a 3D host-visible window of that size (none without 3D).
int maxModePixels(std::optional<uint64_t> hostVisibleBytes);

// The size of the EDID's preferred timing for a requested size: unchanged when it fits the cap
// and both sides are at most 4095, else scaled down (width to a multiple of 8, height of 2).
Size preferredSize(int width, int height, int maxPixels);

// A native panel size as "<width>x<height>" ("2000x1000", any letter case) within
// 640...4095 × 480...4095; nothing otherwise.
std::optional<Size> parseNativeSize(const std::string& text);
// The native panel size a device uses: the requested one while it fits the cap.
std::optional<Size> nativeSize(std::optional<Size> requested, int maxPixels);

// The 18-byte reduced-blanking 60 Hz detailed timing descriptor of a mode below 4096 × 4096;
// the image size is that of `imageOf` (the panel's) when given, else of the mode.
std::vector<uint8_t> detailedTiming(int width, int height, double ppi,
                                    std::optional<Size> imageOf = std::nullopt);

// The 256 bytes. ppi above 0 (the caller defaults it to 96).
std::vector<uint8_t> make(int width, int height, double ppi, std::optional<Size> native,
                          int maxPixels);

}  // namespace davoz::EDID
