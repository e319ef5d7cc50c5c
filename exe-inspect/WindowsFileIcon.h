#pragma once
// Icons of any supported Windows file: PE programs, installer packages (their product icon) and
// bare icon files, told apart by their leading bytes.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "exe-inspect/ExeByteSource.h"
#include "exe-inspect/ExeIconExtractor.h"

namespace exeinspect {

namespace IcoDecoder {
constexpr int64_t maxImages = 128;
constexpr int64_t maxImageBytes = 0x400000;

std::optional<std::vector<ExeIconExtractor::RawEntry>> rawEntries(std::span<const uint8_t> data);
}  // namespace IcoDecoder

namespace WindowsFileIcon {
constexpr int64_t maxIcoFileBytes = 0x400000;
constexpr int64_t maxFileSize = int64_t{1} << 32;
// A package's product icon may itself be a package, once; deeper nesting yields no icon.
constexpr int maxNestedPackages = 1;

const std::set<std::string>& extensions();
std::optional<std::vector<ExeIconImage>> icons(const ExeByteSource& src);
std::optional<std::vector<ExeIconImage>> iconsOfFile(const std::string& path);
}  // namespace WindowsFileIcon

}  // namespace exeinspect
