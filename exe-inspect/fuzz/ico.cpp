// Icon files: the directory and the conversion of each entry.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/WindowsFileIcon.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto raw = IcoDecoder::rawEntries(std::span<const uint8_t>(data, size)))
        (void)ExeIconExtractor::images(*raw);
    return 0;
}
