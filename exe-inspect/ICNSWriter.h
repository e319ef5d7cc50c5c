#pragma once
// Packs PNG images into an icon family (.icns) file.
#include <cstdint>
#include <vector>

namespace exeinspect {

namespace ICNSWriter {

struct SizedPNG {
    int64_t size = 0;  // pixel size
    std::vector<uint8_t> png;
};

// Slots whose pixel size was given get the PNG (the last given for that size), in the fixed
// slot order; other sizes and empty PNGs are left out.
std::vector<uint8_t> icns(const std::vector<SizedPNG>& pngs);

}  // namespace ICNSWriter

}  // namespace exeinspect
