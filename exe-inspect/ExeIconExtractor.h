#pragma once
// Icons of Windows PE files: the icon-group walk over the resource tree, conversion of icon
// resources (PNG passed through, DIB decoded and re-encoded) and icon family assembly.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exe-inspect/ExeByteSource.h"

namespace exeinspect {

struct ExeIconImage {
    int64_t width = 0;
    int64_t height = 0;
    int64_t bitCount = 0;
    std::vector<uint8_t> png;
    bool wasPNG = false;  // `png` holds the resource's own PNG bytes unchanged
    bool operator==(const ExeIconImage&) const = default;
};

namespace ExeIconExtractor {

struct RawEntry {
    int64_t width = 0;   // 0 in the directory is read as 256
    int64_t height = 0;
    int64_t bitCount = 0;
    int64_t id = 0;
    std::vector<uint8_t> data;  // a DIB or a complete PNG file
    bool operator==(const RawEntry&) const = default;
};

constexpr int64_t maxFileSize = int64_t{1} << 32;
constexpr int64_t maxIconBytes = 4 * 1024 * 1024;
constexpr int64_t maxDimension = 1024;
constexpr int64_t maxDirEntries = 4096;
constexpr int64_t maxGroupEntries = 32;
constexpr int64_t maxGroupBytes = 1478;
// Work one call may do across all entries of an icon: raw bytes copied out of the file, and
// pixels of bitmaps decoded. Entries past either budget are skipped as unusable; a real icon
// stays far below both, a directory whose entries all point into one large bitmap does not.
constexpr int64_t maxTotalIconBytes = 8 * 1024 * 1024;
constexpr int64_t maxTotalPixels = 4 * 1024 * 1024;

std::optional<std::vector<ExeIconImage>> iconsOfFile(const std::string& path);
std::optional<std::vector<ExeIconImage>> icons(const ExeByteSource& src);
std::optional<std::vector<ExeIconImage>> iconsOfData(std::span<const uint8_t> data);
// The icon resources of the first icon group, undecoded.
std::optional<std::vector<RawEntry>> rawEntries(const ExeByteSource& src);
// Entries with the same bytes are decoded once.
std::vector<ExeIconImage> images(const std::vector<RawEntry>& entries);
std::optional<ExeIconImage> largest(const std::vector<ExeIconImage>& icons);
std::optional<std::vector<uint8_t>> icns(const std::vector<ExeIconImage>& icons);

}  // namespace ExeIconExtractor

}  // namespace exeinspect
