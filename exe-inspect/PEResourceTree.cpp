/*
 * Finds the resource directory of a PE image and reads single directory levels, through bounded
 * reads on a byte source. locateResources follows the headers to a file offset and returns it with
 * the section list, which a walk needs again to map the RVAs of resource data. readDirectory takes
 * that offset as `base` plus a level's own offset relative to it, so it is called once for each
 * directory visited.
 */
#include "exe-inspect/PEResourceTree.h"

#include <algorithm>

namespace exeinspect::pe {

using bytes::le16;
using bytes::le32;

ResourceBase locateResources(const ExeByteSource& src, const HeaderRules& rules) {
    ResourceBase out;
    auto dos = src.read(0, rules.dosRead);
    if (static_cast<int64_t>(dos.size()) < 64 || dos[0] != 0x4D || dos[1] != 0x5A) return out;
    if (rules.dosRead == 64 && dos.size() != 64) return out;
    int64_t pe = *le32(dos, 0x3C);
    if (rules.lfanewAtLeast64 && (pe < 64 || pe >= src.size)) return out;
    if (rules.lfanewLimit > 0 && pe >= rules.lfanewLimit) return out;

    auto hdr = src.read(pe, 264);
    if (hdr.size() < 26 || hdr[0] != 'P' || hdr[1] != 'E' || hdr[2] != 0 || hdr[3] != 0) return out;
    uint16_t sectionCount = *le16(hdr, 6), optSize = *le16(hdr, 20), magic = *le16(hdr, 24);
    int64_t dirs;
    if (magic == 0x10B)
        dirs = 120;
    else if (magic == 0x20B)
        dirs = 136;
    else
        return out;

    // The directory count sits just before the directories, which start at 24 + 96 = 120 for PE32
    // and 24 + 112 = 136 for PE32+. Resources are entry 2, so the count must be at least 3 and the
    // RVA lies 16 bytes in.
    auto dirCount = le32(hdr, dirs - 4);
    if (!dirCount && rules.missingDirCountIsNotPE) return out;
    out.status = ResourceBase::Status::noResources;
    if (!dirCount || *dirCount < 3) return out;
    auto rva = le32(hdr, dirs + 16);
    if (!rva || *rva == 0) return out;

    int64_t n = std::min<int64_t>(sectionCount, 96);
    auto table = src.read(pe + 24 + optSize, n * 40);
    out.sections = parseSections(table, n);
    auto base = mapRVA(out.sections, *rva);
    if (!base) return out;
    out.base = *base;
    out.status = ResourceBase::Status::found;
    return out;
}

std::vector<DirEntry> readDirectory(const ExeByteSource& src, int64_t base, uint32_t r,
                                    int64_t maxEntries, int64_t* budget) {
    std::vector<DirEntry> out;
    auto head = src.read(base + r, 16);
    if (head.size() < 16) return out;
    int64_t n = int64_t{*le16(head, 12)} + *le16(head, 14);
    n = std::min(n, maxEntries);
    // With 3 named and 5 numbered entries, a limit of 6 and a budget of 4, n ends as 4 and the
    // budget as 0.
    if (budget) {
        n = std::min(n, std::max<int64_t>(*budget, 0));
        *budget -= n;
    }
    if (n <= 0) return out;
    auto raw = src.read(base + r + 16, n * 8);
    for (int64_t i = 0; i + 8 <= static_cast<int64_t>(raw.size()) && i < n * 8; i += 8) {
        uint32_t name = *le32(raw, i), off = *le32(raw, i + 4);
        DirEntry e;
        e.named = (name & 0x80000000u) != 0;
        e.id = e.named ? 0 : name;
        e.subdirectory = (off & 0x80000000u) != 0;
        e.offset = off & 0x7FFFFFFFu;
        out.push_back(e);
    }
    return out;
}

}  // namespace exeinspect::pe
