#pragma once
// Raw data of the resources of one type in a PE file, walked through the three-level tree
// (type, name, language) with bounded reads.
#include <cstdint>
#include <optional>
#include <vector>

#include "exe-inspect/ExeByteSource.h"

namespace exeinspect {

namespace PEResources {

constexpr uint32_t rtIcon = 3;
constexpr uint32_t rtGroupIcon = 14;
constexpr uint32_t rtVersion = 16;
constexpr uint32_t rtManifest = 24;

constexpr int64_t maxSections = 96;
constexpr int64_t maxEntriesPerDirectory = 512;

struct Leaf {
    std::optional<uint32_t> id;    // absent when the name-level entry is named by a string
    std::optional<uint32_t> lang;  // absent when the language-level entry is named
    std::vector<uint8_t> data;
    bool operator==(const Leaf&) const = default;
};

// Absent when the source is not a PE file the walk can read; empty when it has no readable
// resource of the type. At most `limit` leaves, each at most `cap` bytes.
std::optional<std::vector<Leaf>> leaves(const ExeByteSource& src, uint32_t type, int64_t cap,
                                        int64_t limit);

}  // namespace PEResources

}  // namespace exeinspect
