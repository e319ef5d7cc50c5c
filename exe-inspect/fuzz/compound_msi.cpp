// Compound files and the installer database: every stream, the string table, properties and the
// product icon with its dispatch.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/CompoundFile.h"
#include "exe-inspect/Msi.h"
#include "exe-inspect/WindowsFileIcon.h"

using namespace exeinspect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto src = ExeByteSource::fromData(std::span<const uint8_t>(data, size));
    auto file = CompoundFile::open(src);
    if (!file) return 0;
    // Each read is capped at 1 MiB. The result is dropped, since only the walk along the sector
    // chains matters here.
    for (const auto& e : file->entries()) (void)file->read(e, 1 << 20);
    auto pool = file->entry("!_StringPool"), strings = file->entry("!_StringData"),
         props = file->entry("!Property");
    if (pool && strings && props) {
        // The pool is needed to cut the string data into strings and the property rows hold only
        // string numbers, so the lookup runs once all three streams have been read. The same cap
        // bounds each of them.
        auto p = file->read(*pool, Msi::maxPoolBytes), s = file->read(*strings, Msi::maxPoolBytes),
             t = file->read(*props, Msi::maxPoolBytes);
        if (p && s && t)
            if (auto table = Msi::stringTable(*p, *s)) (void)Msi::property("ProductName", *t, *table);
    }
    (void)WindowsFileIcon::icons(src);
    return 0;
}
