#pragma once
// Locating the resource directory of a PE file through a byte source, and reading one directory
// level. Shared by the general resource walk and the icon walk, which differ only in a few limits.
#include <cstdint>
#include <optional>
#include <vector>

#include "exe-inspect/ExeByteSource.h"
#include "exe-inspect/PESections.h"

namespace exeinspect::pe {

struct ResourceBase {
    enum class Status { notPE, noResources, found };
    Status status = Status::notPE;
    int64_t base = 0;  // file offset of the resource directory
    std::vector<Section> sections;
};

struct HeaderRules {
    int64_t dosRead;             // bytes read at offset 0 for the DOS header
    bool lfanewAtLeast64;        // e_lfanew must be at least 64 and inside the source
    int64_t lfanewLimit;         // e_lfanew must be below this (0: no limit)
    bool missingDirCountIsNotPE; // an unreadable NumberOfRvaAndSizes means "not a PE"
};

ResourceBase locateResources(const ExeByteSource& src, const HeaderRules& rules);

struct DirEntry {
    uint32_t id = 0;  // 0 for a named entry
    bool named = false;
    bool subdirectory = false;
    uint32_t offset = 0;  // relative to the resource base
};

// Reads the directory at relative offset `r`, at most `maxEntries` entries; `budget`, when given,
// is charged with the number of entries announced (after cutting to the budget).
std::vector<DirEntry> readDirectory(const ExeByteSource& src, int64_t base, uint32_t r,
                                    int64_t maxEntries, int64_t* budget = nullptr);

}  // namespace exeinspect::pe
