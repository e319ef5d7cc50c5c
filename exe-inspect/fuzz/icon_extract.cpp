// The PE icon walk, icon conversion and icon family assembly.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/ExeIconExtractor.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto icons = ExeIconExtractor::iconsOfData(std::span<const uint8_t>(data, size));
    if (icons && !icons->empty()) {
        (void)ExeIconExtractor::largest(*icons);
        (void)ExeIconExtractor::icns(*icons);
    }
    return 0;
}
