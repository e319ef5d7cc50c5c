// The resource tree walk and version information, both through a PE file and as a bare resource.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/ExeVersionInfo.h"
#include "exe-inspect/PEResources.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    auto src = ExeByteSource::fromData(in);
    for (uint32_t type : {PEResources::rtIcon, PEResources::rtGroupIcon, PEResources::rtManifest})
        (void)PEResources::leaves(src, type, 1 << 20, 8);
    if (auto v = ExeVersionInfoParser::versionInfo(src)) (void)v->productVersion();
    if (auto v = ExeVersionInfoParser::parse(in)) (void)v->fileVersion();
    return 0;
}
