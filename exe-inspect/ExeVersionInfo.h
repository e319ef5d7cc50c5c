#pragma once
// Version information (VS_VERSIONINFO) of a Windows executable: fixed versions, the string tables
// merged in order of preference, and the translations listed by the file.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exe-inspect/ExeByteSource.h"

namespace exeinspect {

struct ExeVersionInfo {
    std::optional<std::string> fixedFileVersion;
    std::optional<std::string> fixedProductVersion;
    std::optional<std::string> language;  // primary string table key, upper-cased
    std::map<std::string, std::string> strings;
    std::vector<std::string> translations;  // "%04X%04X" of language and code page

    std::optional<std::string> string(const std::string& key) const;
    std::optional<std::string> productName() const { return string("ProductName"); }
    std::optional<std::string> fileDescription() const { return string("FileDescription"); }
    std::optional<std::string> companyName() const { return string("CompanyName"); }
    std::optional<std::string> legalCopyright() const { return string("LegalCopyright"); }
    std::optional<std::string> originalFilename() const { return string("OriginalFilename"); }
    std::optional<std::string> fileVersion() const;
    std::optional<std::string> productVersion() const;

    bool operator==(const ExeVersionInfo&) const = default;
};

namespace ExeVersionInfoParser {

constexpr int64_t maxResourceBytes = 0x40000;
constexpr int maxChildren = 512;
constexpr int maxTables = 32;
constexpr int maxValueUnits = 4096;
constexpr int maxKeyUnits = 128;
constexpr int maxTranslations = 32;

std::optional<ExeVersionInfo> versionInfo(const ExeByteSource& src);
std::optional<ExeVersionInfo> parse(std::span<const uint8_t> data);

// A string of digits, commas and spaces that holds a comma becomes dot-separated
// ("1, 0, 0, 7" -> "1.0.0.7"); anything else is returned unchanged; empty gives absent.
std::optional<std::string> normalizedVersion(const std::optional<std::string>& text);

}  // namespace ExeVersionInfoParser

}  // namespace exeinspect
