// PE header inspection and the summary reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "exe-inspect/ExeSummary.h"
#include "exe-inspect/PEInspector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (auto info = exeinspect::PEInspector::inspect(in)) (void)info->importsSet();
    if (auto s = exeinspect::ExeSummaryReader::summaryOfData(in, "fuzz.exe")) {
        (void)s->rows();
        (void)s->bestIcon(48);
    }
    return 0;
}
