// Icon bitmaps, and re-encoding what decodes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/DIBDecoder.h"
#include "exe-inspect/PNGCodec.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto img = DIBDecoder::decode(std::span<const uint8_t>(data, size))) {
        auto png = PNGCodec::encode(*img);
        // Both sides compare as optionals, so a PNG that fails to decode traps just like one whose
        // size or pixels differ.
        if (PNGCodec::decodeOwn(png) != img) __builtin_trap();
    }
    return 0;
}
