/*
 * Takes the icons of a PE file's first icon group, turns them into PNG images, and picks the
 * largest or packs them into an icon family. rawEntries walks the resource tree and copies the
 * icon bytes, images converts them, and icons chains the two for the data and file entry points.
 * An absent result from these means the input could not be read as a PE file, while a PE file
 * without usable icons gives an empty list. largest and icns work on the finished images and need
 * no source.
 */
#include "exe-inspect/ExeIconExtractor.h"

#include <array>
#include <cstdlib>
#include <map>
#include <span>

#include "exe-inspect/DIBDecoder.h"
#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PEResourceTree.h"
#include "exe-inspect/PNGCodec.h"

namespace exeinspect {

namespace X = ExeIconExtractor;
using bytes::le16;
using bytes::le32;

namespace {

// Orders views by the bytes they point at, so a map can find equal content in different entries.
// The map holds no copy of the bytes, so the viewed vectors must outlive it.
struct SpanLess {
    bool operator()(std::span<const uint8_t> a, std::span<const uint8_t> b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

// Reads directories and data entries for one resource tree. It keeps references to the source and
// the located base, so both must outlive it. All directory reads share the one budget, so the
// entry limit covers the whole walk and not each directory.
struct Walk {
    const ExeByteSource& src;
    const pe::ResourceBase& res;
    int64_t budget = X::maxDirEntries;

    std::vector<pe::DirEntry> directory(uint32_t r) {
        return pe::readDirectory(src, res.base, r, INT64_MAX, &budget);
    }

    // Follows first entries down to a data entry (at most two subdirectory levels) and reads it.
    std::optional<std::vector<uint8_t>> data(pe::DirEntry entry, int64_t limit) {
        for (int level = 0; entry.subdirectory; ++level) {
            // Levels 0 and 1 may each descend once; a third subdirectory in a row ends the search,
            // so a tree that points back at itself cannot loop here.
            if (level == 2) return std::nullopt;
            auto sub = directory(entry.offset);
            if (sub.empty()) return std::nullopt;
            entry = sub.front();
        }
        auto de = src.read(res.base + entry.offset, 16);
        auto rva = le32(de, 0), size = le32(de, 4);
        // The declared size is checked before the read, so it cannot ask for more than the limit.
        // A limit of 0, left when the byte budget is spent, rejects any size.
        if (!rva || !size || *size == 0 || *size > limit) return std::nullopt;
        auto at = pe::mapRVA(res.sections, *rva);
        if (!at) return std::nullopt;
        auto bytes = src.read(*at, *size);
        // A resource cut off by the end of the file is dropped, not returned short.
        if (bytes.size() != *size) return std::nullopt;
        return bytes;
    }
};

}  // namespace

std::optional<std::vector<X::RawEntry>> X::rawEntries(const ExeByteSource& src) {
    auto res = pe::locateResources(src, {4096, false, 65536, true});
    if (res.status == pe::ResourceBase::Status::notPE) return std::nullopt;
    std::vector<RawEntry> out;
    if (res.status == pe::ResourceBase::Status::noResources) return out;

    Walk walk{src, res};
    auto root = walk.directory(0);
    std::optional<pe::DirEntry> groupType, iconType;
    for (const auto& e : root) {
        // In the PE format, type 14 is an icon group and type 3 a single icon. Both are numeric
        // ids at the root, and the first of each is used.
        if (e.named || !e.subdirectory) continue;
        if (e.id == 14 && !groupType) groupType = e;
        if (e.id == 3 && !iconType) iconType = e;
    }
    if (!groupType || !iconType) return out;
    auto groups = walk.directory(groupType->offset);
    if (groups.empty()) return out;
    auto group = walk.data(groups.front(), maxGroupBytes);
    if (!group) return out;
    const auto& g = *group;
    // The group starts with a 6-byte header whose second word is 1 for icons, followed by 14-byte
    // entries, so 20 bytes is the least that holds one icon.
    if (g.size() < 6 || le16(g, 2) != 1) return out;
    int64_t count = *le16(g, 4);
    if (count == 0 || g.size() < 20) return out;

    auto icons = walk.directory(iconType->offset);
    int64_t copied = 0;
    for (int64_t k = 0; k < std::min(count, maxGroupEntries); ++k) {
        int64_t at = 6 + 14 * k;
        // The count is only a claim: entry k = 2 starts at 34 and needs 48 bytes, and the loop
        // ends at the first entry that does not fit.
        if (!bytes::inside(static_cast<int64_t>(g.size()), at, 14)) break;
        int64_t w = g[at], h = g[at + 1];
        int64_t bits = *le16(g, at + 6), id = *le16(g, at + 12);
        const pe::DirEntry* match = nullptr;
        for (const auto& e : icons) {
            if (!e.named && e.id == static_cast<uint32_t>(id)) {
                match = &e;
                break;
            }
        }
        if (!match) continue;
        // After 6 MiB copied, the next icon may take 2 MiB instead of 4. An icon over the limit is
        // skipped, and a later, smaller one can still fit.
        auto data = walk.data(*match, std::min(maxIconBytes, maxTotalIconBytes - copied));
        if (!data) continue;
        copied += static_cast<int64_t>(data->size());
        out.push_back({w == 0 ? 256 : w, h == 0 ? 256 : h, bits, id, std::move(*data)});
    }
    return out;
}

// Converts entries in order and leaves out unusable ones, so positions in the result need not
// match those in the input. A PNG is passed through with a bit count of 32, whatever its directory
// entry said.
std::vector<ExeIconImage> X::images(const std::vector<RawEntry>& entries) {
    std::vector<ExeIconImage> out;
    // Bitmaps already decoded, by their bytes: the index of the image made from them in `out`,
    // or none when they were unusable.
    std::map<std::span<const uint8_t>, std::optional<size_t>, SpanLess> decoded;
    int64_t pixels = 0;
    for (const auto& e : entries) {
        if (auto size = PNGCodec::dimensions(e.data)) {
            if (size->width > maxDimension || size->height > maxDimension) continue;
            out.push_back({size->width, size->height, 32, e.data, true});
            continue;
        }
        if (auto it = decoded.find(e.data); it != decoded.end()) {
            if (!it->second) continue;
            // Equal bytes may be listed with different bit counts, so the copied image takes the
            // count of its own entry.
            ExeIconImage again = out[*it->second];
            again.bitCount = e.bitCount;
            out.push_back(std::move(again));
            continue;
        }
        // Charged from the header before decoding; the decoder checks the header itself.
        auto width = bytes::le32(e.data, 4), heightField = bytes::le32(e.data, 8);
        if (width && heightField) {
            // Widening to 64 bits before abs keeps the most negative 32-bit value from
            // overflowing. The height field covers bitmap and mask, so 32 by 64 is charged as 32 *
            // 32 = 1024 pixels.
            int64_t area = std::abs(int64_t{static_cast<int32_t>(*width)}) *
                           (std::abs(int64_t{static_cast<int32_t>(*heightField)}) / 2);
            if (area > maxTotalPixels - pixels) continue;
            pixels += area;
        }
        auto img = DIBDecoder::decode(e.data);
        if (!img) {
            decoded.emplace(e.data, std::nullopt);
            continue;
        }
        // The index is taken before push_back, so it names the image about to be added; a pointer
        // would not survive the vector growing.
        decoded.emplace(e.data, out.size());
        out.push_back({img->width, img->height, e.bitCount, PNGCodec::encode(*img), false});
    }
    return out;
}

std::optional<std::vector<ExeIconImage>> X::icons(const ExeByteSource& src) {
    auto raw = rawEntries(src);
    if (!raw) return std::nullopt;
    return images(*raw);
}

std::optional<std::vector<ExeIconImage>> X::iconsOfData(std::span<const uint8_t> data) {
    return icons(ExeByteSource::fromData(data));
}

// A file that failed to open has no size and ends here. The OpenFile must live until icons
// returns, because the source borrows its descriptor.
std::optional<std::vector<ExeIconImage>> X::iconsOfFile(const std::string& path) {
    OpenFile file(path);
    auto size = file.size();
    if (!size || *size > maxFileSize) return std::nullopt;
    return icons(ExeByteSource::fromHandle(file.fd(), *size));
}

std::optional<ExeIconImage> X::largest(const std::vector<ExeIconImage>& icons) {
    if (icons.empty()) return std::nullopt;
    const ExeIconImage* best = &icons.front();
    for (const auto& icon : icons) {
        int64_t area = icon.width * icon.height, bestArea = best->width * best->height;
        // Bit count decides between equal areas; on a full tie the earlier icon stays.
        if (area > bestArea || (area == bestArea && icon.bitCount > best->bitCount)) best = &icon;
    }
    return *best;
}

// Fills size slots with square images, then hands them over in ascending size. An image whose
// width is a slot beats a scaled one at any bit count; between two of the same sort, the higher
// bit count wins and a tie keeps the first.
std::optional<std::vector<uint8_t>> X::icns(const std::vector<ExeIconImage>& icons) {
    static constexpr std::array<int64_t, 6> kSlots = {16, 32, 64, 128, 256, 512};
    struct Filled {
        int64_t bitCount;
        bool exact;
        std::vector<uint8_t> png;
    };
    std::map<int64_t, Filled> slots;
    for (const auto& icon : icons) {
        if (icon.width < 1 || icon.width != icon.height) continue;
        bool isSlot = std::find(kSlots.begin(), kSlots.end(), icon.width) != kSlots.end();
        if (isSlot) {
            auto it = slots.find(icon.width);
            if (it != slots.end() && it->second.exact && it->second.bitCount >= icon.bitCount)
                continue;
            slots[icon.width] = {icon.bitCount, true, icon.png};
            continue;
        }
        // Only converted bitmaps are scaled to a slot. The 512 limit also guarantees that the
        // search below finds one: 48 goes to 64, 300 to 512.
        if (icon.wasPNG || icon.width > 512) continue;
        int64_t slot = *std::find_if(kSlots.begin(), kSlots.end(),
                                     [&](int64_t s) { return s >= icon.width; });
        auto it = slots.find(slot);
        if (it != slots.end() && (it->second.exact || it->second.bitCount >= icon.bitCount))
            continue;
        auto img = PNGCodec::decodeOwn(icon.png);
        if (!img) continue;
        slots[slot] = {icon.bitCount, false, PNGCodec::encode(img->resized(slot, slot))};
    }
    if (slots.empty()) return std::nullopt;
    int64_t m = slots.rbegin()->first;
    // A family whose largest image is under 128 gets an enlarged 128 as well: a 32 pixel image is
    // repeated 4 times each way. The smaller slots stay.
    if (m < 128) {
        if (auto img = PNGCodec::decodeOwn(slots[m].png)) {
            RGBAImage big = 128 % m == 0 ? img->scaledNearest(128 / m) : img->resized(128, 128);
            slots[128] = {slots[m].bitCount, false, PNGCodec::encode(big)};
        }
    }
    std::vector<ICNSWriter::SizedPNG> pngs;
    for (auto& [size, filled] : slots) pngs.push_back({size, filled.png});
    return ICNSWriter::icns(pngs);
}

}  // namespace exeinspect
