/*
 * Opens a compound file by loading its allocation tables and directory into memory, and reads
 * stream contents only when asked. The steps of open depend on each other: the sector size must be
 * set before a sector is read, and the FAT must be complete before sectorChain can follow the
 * directory or the mini FAT. Reading a stream then takes one of two paths by its size: small ones
 * come from 64-byte pieces of the mini stream, the others straight from a sector chain. Broken
 * links and cycles met on these chains make the result absent rather than partial.
 */
#include "exe-inspect/CompoundFile.h"

#include <cstring>

#include "exe-inspect/Bytes.h"
#include "exe-inspect/Msi.h"

namespace exeinspect {

using bytes::le16;
using bytes::le32;

namespace {
constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Values from here up are reserved marks, kEndOfChain among them, and not sector numbers.
constexpr uint32_t kFirstMarker = 0xFFFFFFFA;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;

void appendWords(std::vector<uint32_t>& out, bytes::Span b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) out.push_back(*le32(b, static_cast<int64_t>(i)));
}
}  // namespace

bool CompoundFile::isCompoundFile(std::span<const uint8_t> head) {
    return head.size() >= 8 && std::memcmp(head.data(), kSignature, 8) == 0;
}

std::optional<std::vector<uint8_t>> CompoundFile::readSector(uint32_t sector) const {
    // The header takes the place of one sector, so sector 0 starts at sectorSize_: with 512-byte
    // sectors, sector 2 is at 1536. Widening first keeps sector + 1 from wrapping.
    auto data = src_.read((int64_t{sector} + 1) * sectorSize_, sectorSize_);
    if (static_cast<int64_t>(data.size()) < sectorSize_) return std::nullopt;
    return data;
}

std::optional<CompoundFile> CompoundFile::open(const ExeByteSource& src) {
    auto h = src.read(0, 512);
    // With 512 bytes present, the fixed header reads below can be dereferenced unchecked; the last
    // of the 109 slots ends at 0x4C + 436 = 512.
    if (h.size() < 512 || !isCompoundFile(h)) return std::nullopt;
    uint16_t byteOrder = *le16(h, 0x1C), shift = *le16(h, 0x1E), miniShift = *le16(h, 0x20);
    if (byteOrder != 0xFFFE || (shift != 9 && shift != 12) || miniShift != 6) return std::nullopt;
    CompoundFile cf(src);
    cf.sectorSize_ = int64_t{1} << shift;
    int64_t fatCount = *le32(h, 0x2C);
    uint32_t dirStart = *le32(h, 0x30);
    cf.miniCutoff_ = *le32(h, 0x38);
    uint32_t miniFATStart = *le32(h, 0x3C);
    int64_t miniFATCount = *le32(h, 0x40);
    uint32_t difatStart = *le32(h, 0x44);
    int64_t difatCount = *le32(h, 0x48);
    // Caps the tables before anything is allocated: 0x8000 sectors of 4096 bytes are 128 MiB.
    if (fatCount > maxFATSectors || miniFATCount > maxFATSectors || difatCount > maxFATSectors)
        return std::nullopt;

    std::vector<uint32_t> fatSectors;
    for (int i = 0; i < 109; ++i) {
        uint32_t s = *le32(h, 0x4C + 4 * i);
        if (s < kFirstMarker) fatSectors.push_back(s);
    }
    if (static_cast<int64_t>(fatSectors.size()) < fatCount && difatStart < kFirstMarker) {
        uint32_t next = difatStart;
        int64_t read = 0;
        // This walk keeps no visited list; the count of sectors read ends a looping chain after at
        // most difatCount + 1 of them.
        do {
            auto sector = cf.readSector(next);
            if (!sector) return std::nullopt;
            ++read;
            std::vector<uint32_t> words;
            appendWords(words, *sector);
            // The last word of a DIFAT sector links to the next one, so a 512-byte sector yields
            // up to 127 FAT sector numbers.
            for (size_t i = 0; i + 1 < words.size(); ++i)
                if (words[i] < kFirstMarker) fatSectors.push_back(words[i]);
            next = words.back();
        } while (static_cast<int64_t>(fatSectors.size()) < fatCount && next < kFirstMarker &&
                 read < difatCount + 1);
    }
    if (static_cast<int64_t>(fatSectors.size()) < fatCount) return std::nullopt;
    for (int64_t i = 0; i < fatCount; ++i) {
        auto sector = cf.readSector(fatSectors[i]);
        if (!sector) return std::nullopt;
        // Order matters: fat_[n] must be the successor of sector n, so the sectors are appended in
        // the order listed.
        appendWords(cf.fat_, *sector);
    }

    auto dir = cf.sectorChain(dirStart, maxEntries * 128);
    if (!dir) return std::nullopt;
    for (size_t at = 0; at + 128 <= dir->size(); at += 128) {
        bytes::Span rec(dir->data() + at, 128);
        uint16_t nameLen = *le16(rec, 0x40);
        uint8_t type = rec[0x42];
        if ((type != 1 && type != 2 && type != 5) || nameLen < 2 || nameLen > 64) continue;
        uint32_t start = *le32(rec, 0x74);
        int64_t size = *le32(rec, 0x78);
        // The root entry is not listed; its chain is the container that holds the mini sectors.
        if (type == 5) {
            cf.miniStreamStart_ = start;
            cf.miniStreamSize_ = size;
            continue;
        }
        std::vector<uint16_t> units;
        // nameLen counts bytes including the two-byte terminator: 10 gives 4 units.
        for (int i = 0; i < (nameLen - 2 + 1) / 2; ++i) units.push_back(*le16(rec, 2 * i));
        cf.entries_.push_back({Msi::decodeStreamName(units), type == 2, start, size});
    }

    if (miniFATCount > 0) {
        // A broken mini FAT does not fail the open. The table stays empty, so small non-empty
        // streams read as absent while large ones still work.
        if (auto mini = cf.sectorChain(miniFATStart, miniFATCount * cf.sectorSize_))
            appendWords(cf.miniFAT_, *mini);
    }
    return cf;
}

// Returns whole sectors, so the result can run past cap: cap 1000 with 512-byte sectors gives up
// to 1024 bytes. A chain that ends early gives fewer bytes without failing, so callers that need
// an exact size must check it. Starting at kEndOfChain gives an empty result, not an absent one.
std::optional<std::vector<uint8_t>> CompoundFile::sectorChain(uint32_t start, int64_t cap) const {
    std::vector<uint8_t> out;
    if (start == kEndOfChain || cap < 1) return out;
    if (start >= fat_.size()) return std::nullopt;
    std::vector<bool> visited(fat_.size());
    uint32_t current = start;
    for (;;) {
        if (visited[current]) return std::nullopt;  // a cycle
        visited[current] = true;
        auto sector = readSector(current);
        if (!sector) return std::nullopt;
        out.insert(out.end(), sector->begin(), sector->end());
        uint32_t next = fat_[current];
        if (next == kEndOfChain || static_cast<int64_t>(out.size()) >= cap) return out;
        // Together with the check on start, this keeps current a valid index into both visited and
        // fat_.
        if (next >= fat_.size()) return std::nullopt;
        current = next;
    }
}

std::optional<CompoundFile::Entry> CompoundFile::entry(const std::string& name) const {
    for (const auto& e : entries_)
        if (e.isStream && e.name == name) return e;
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> CompoundFile::read(const Entry& entry, int64_t cap) const {
    if (!entry.isStream || entry.size > cap) return std::nullopt;
    if (entry.size == 0) return std::vector<uint8_t>{};
    if (entry.size < miniCutoff_) {
        auto container = sectorChain(miniStreamStart_, miniStreamSize_);
        if (!container) return std::nullopt;
        if (entry.start == kEndOfChain || entry.start >= miniFAT_.size()) return std::nullopt;
        std::vector<uint8_t> out;
        std::vector<bool> visited(miniFAT_.size());
        uint32_t m = entry.start;
        for (;;) {
            if (visited[m]) return std::nullopt;
            visited[m] = true;
            int64_t from = int64_t{m} * 64;
            if (static_cast<int64_t>(container->size()) < from + 64) return std::nullopt;
            out.insert(out.end(), container->begin() + from, container->begin() + from + 64);
            // Tested before the next link is looked at, so the last link is not examined. A
            // 100-byte stream gathers two pieces, 128 bytes, and is trimmed to 100.
            if (static_cast<int64_t>(out.size()) >= entry.size) {
                out.resize(static_cast<size_t>(entry.size));
                return out;
            }
            uint32_t next = miniFAT_[m];
            if (next == kEndOfChain || next >= miniFAT_.size()) return std::nullopt;
            m = next;
        }
    }
    auto data = sectorChain(entry.start, entry.size);
    if (!data || static_cast<int64_t>(data->size()) < entry.size) return std::nullopt;
    data->resize(static_cast<size_t>(entry.size));
    return data;
}

}  // namespace exeinspect
