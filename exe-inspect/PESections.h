#pragma once
// Section records and the RVA-to-file-offset rule shared by the header inspector, the resource
// walk and the icon walk.
#include <cstdint>
#include <optional>
#include <vector>

#include "exe-inspect/Bytes.h"

namespace exeinspect::pe {

struct Section {
    uint32_t virtualAddress = 0;
    uint32_t span = 0;  // the larger of VirtualSize and SizeOfRawData
    uint32_t rawOffset = 0;
    uint32_t rawSize = 0;
};

// Parses 40-byte section headers from `table` while each one's bytes 8..23 are present.
inline std::vector<Section> parseSections(bytes::Span table, int64_t count) {
    std::vector<Section> out;
    for (int64_t i = 0; i < count; ++i) {
        int64_t h = i * 40;
        auto vsize = bytes::le32(table, h + 8), va = bytes::le32(table, h + 12),
             rsize = bytes::le32(table, h + 16), roff = bytes::le32(table, h + 20);
        if (!vsize || !va || !rsize || !roff) break;
        out.push_back({*va, std::max(*vsize, *rsize), *roff, *rsize});
    }
    return out;
}

// The first section containing the RVA decides; an RVA past its raw data does not map.
inline std::optional<int64_t> mapRVA(const std::vector<Section>& sections, uint32_t rva) {
    for (const Section& s : sections) {
        uint64_t start = s.virtualAddress, end = start + s.span;
        if (start <= rva && rva < end) {
            uint32_t delta = rva - s.virtualAddress;
            if (delta >= s.rawSize) return std::nullopt;
            return static_cast<int64_t>(s.rawOffset) + delta;
        }
    }
    return std::nullopt;
}

}  // namespace exeinspect::pe
