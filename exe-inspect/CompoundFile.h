#pragma once
// Read-only OLE compound file (structured storage) reader: header, FAT with its DIFAT, directory,
// mini FAT, and whole-stream reads on demand through the byte source.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exe-inspect/ExeByteSource.h"

namespace exeinspect {

class CompoundFile {
public:
    struct Entry {
        std::string name;  // decoded with Msi::decodeStreamName
        bool isStream = false;
        uint32_t start = 0;
        int64_t size = 0;
        bool operator==(const Entry&) const = default;
    };

    static constexpr int64_t maxFATSectors = 0x8000;
    static constexpr int64_t maxEntries = 0x10000;

    static bool isCompoundFile(std::span<const uint8_t> head);
    static std::optional<CompoundFile> open(const ExeByteSource& src);

    const std::vector<Entry>& entries() const { return entries_; }
    std::optional<Entry> entry(const std::string& name) const;
    // The whole stream, exactly `entry.size` bytes, or absent; never truncated.
    std::optional<std::vector<uint8_t>> read(const Entry& entry, int64_t cap) const;

    int64_t sectorSize() const { return sectorSize_; }
    int64_t miniSectorSize() const { return 64; }
    int64_t miniCutoff() const { return miniCutoff_; }

private:
    explicit CompoundFile(ExeByteSource src) : src_(std::move(src)) {}
    std::optional<std::vector<uint8_t>> sectorChain(uint32_t start, int64_t cap) const;
    std::optional<std::vector<uint8_t>> readSector(uint32_t sector) const;

    ExeByteSource src_;
    int64_t sectorSize_ = 512;
    int64_t miniCutoff_ = 4096;
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> miniFAT_;
    uint32_t miniStreamStart_ = 0;
    int64_t miniStreamSize_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace exeinspect
