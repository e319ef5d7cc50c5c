#include "exe-inspect/ICNSWriter.h"

#include <map>

#include "exe-inspect/Bytes.h"

namespace exeinspect {

namespace {
struct Slot {
    const char* type;
    int64_t size;
};
// PNG-carrying element types; the double-resolution slot of the half size shares the PNG.
constexpr Slot kSlots[] = {{"icp4", 16}, {"ic11", 32},  {"icp5", 32}, {"ic12", 64},
                           {"icp6", 64}, {"ic07", 128}, {"ic13", 256}, {"ic08", 256},
                           {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
}  // namespace

std::vector<uint8_t> ICNSWriter::icns(const std::vector<SizedPNG>& pngs) {
    std::map<int64_t, const std::vector<uint8_t>*> bySize;
    for (const auto& p : pngs)
        if (!p.png.empty()) bySize[p.size] = &p.png;
    std::vector<uint8_t> out = {'i', 'c', 'n', 's', 0, 0, 0, 0};
    for (const Slot& slot : kSlots) {
        auto it = bySize.find(slot.size);
        if (it == bySize.end()) continue;
        out.insert(out.end(), slot.type, slot.type + 4);
        bytes::putBE32(out, static_cast<uint32_t>(it->second->size() + 8));
        out.insert(out.end(), it->second->begin(), it->second->end());
    }
    uint32_t total = static_cast<uint32_t>(out.size());
    out[4] = static_cast<uint8_t>(total >> 24);
    out[5] = static_cast<uint8_t>(total >> 16);
    out[6] = static_cast<uint8_t>(total >> 8);
    out[7] = static_cast<uint8_t>(total);
    return out;
}

}  // namespace exeinspect
