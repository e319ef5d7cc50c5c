#pragma once
// The pieces of the Windows Installer database an inspection needs: stream name packing, the
// shared string table, Property lookups and the product icon.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace exeinspect {

class CompoundFile;

namespace Msi {

constexpr int64_t maxPoolBytes = 0x1000000;
constexpr int64_t maxIconBytes = 0x400000;

// Strings indexed by identifier; identifier 0 is the null string.
struct StringTable {
    std::vector<uint8_t> data;                       // the string data stream
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset and length of each string
    bool longRefs = false;                           // 3-byte string references in tables
    uint32_t codepage = 0;                           // the database's, from the pool header

    int64_t count() const { return static_cast<int64_t>(spans.size()); }
    std::span<const uint8_t> raw(int64_t id) const;
    // The string as UTF-8, decoded from the database's code page (Windows-1252 for the neutral
    // code page 0); as UTF-8 itself (invalid sequences replaced) for 65001 or a code page no
    // converter knows. Absent for 0 or out of range.
    std::optional<std::string> string(int64_t id) const;
};

std::optional<StringTable> stringTable(std::span<const uint8_t> pool, std::span<const uint8_t> data);
std::optional<std::string> property(const std::string& name, std::span<const uint8_t> table,
                                    const StringTable& strings);
std::optional<std::vector<uint8_t>> productIconData(const CompoundFile& file);

std::string decodeStreamName(const std::vector<uint16_t>& units);
std::vector<uint16_t> encodeStreamName(const std::string& name);

}  // namespace Msi

}  // namespace exeinspect
