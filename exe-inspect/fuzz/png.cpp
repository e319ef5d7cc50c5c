// The PNG reader for our own files, and resampling what it reads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/PNGCodec.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    (void)PNGCodec::dimensions(in);
    if (auto img = PNGCodec::decodeOwn(in)) {
        if (img->width <= 256 && img->height <= 256) (void)img->resized(48, 48);
    }
    return 0;
}
