/*
 * Walks the resource tree of a PE source down to the data of one type. It locates the directory,
 * finds the type in the root, then reads the language entries under each name and copies the data
 * they point to. Entries that cannot be read are skipped, so one damaged resource does not end the
 * walk.
 */
#include "exe-inspect/PEResources.h"

#include "exe-inspect/PEResourceTree.h"

namespace exeinspect {

std::optional<std::vector<PEResources::Leaf>> PEResources::leaves(const ExeByteSource& src,
                                                                   uint32_t type, int64_t cap,
                                                                   int64_t limit) {
    auto res = pe::locateResources(src, {64, true, 0, false});
    if (res.status == pe::ResourceBase::Status::notPE) return std::nullopt;
    std::vector<Leaf> out;
    if (res.status == pe::ResourceBase::Status::noResources) return out;

    auto root = pe::readDirectory(src, res.base, 0, maxEntriesPerDirectory);
    const pe::DirEntry* typeEntry = nullptr;
    for (const auto& e : root) {
        if (!e.named && e.id == type && e.subdirectory) {
            typeEntry = &e;
            break;
        }
    }
    if (!typeEntry) return out;
    auto names = pe::readDirectory(src, res.base, typeEntry->offset, maxEntriesPerDirectory);
    for (const auto& nameEntry : names) {
        if (!nameEntry.subdirectory) continue;
        auto langs = pe::readDirectory(src, res.base, nameEntry.offset, maxEntriesPerDirectory);
        if (langs.empty()) continue;
        // This matters for a limit of zero or less; a positive limit is already caught by the
        // check after each push.
        if (static_cast<int64_t>(out.size()) >= limit) return out;
        for (const auto& langEntry : langs) {
            if (langEntry.subdirectory) continue;
            // Directory and data-entry offsets are relative to the resource base, but the data
            // itself is given by an RVA and needs the section table.
            auto dataEntry = src.read(res.base + langEntry.offset, 16);
            if (dataEntry.size() < 8) continue;
            uint32_t rva = *bytes::le32(dataEntry, 0), size = *bytes::le32(dataEntry, 4);
            if (size == 0 || size > cap) continue;
            auto at = pe::mapRVA(res.sections, rva);
            if (!at) continue;
            auto data = src.read(*at, size);
            // A short read drops the leaf, so a returned leaf holds its full announced size.
            if (data.size() != size) continue;
            Leaf leaf;
            if (!nameEntry.named) leaf.id = nameEntry.id;
            if (!langEntry.named) leaf.lang = langEntry.id;
            leaf.data = std::move(data);
            out.push_back(std::move(leaf));
            if (static_cast<int64_t>(out.size()) >= limit) return out;
        }
    }
    return out;
}

}  // namespace exeinspect
