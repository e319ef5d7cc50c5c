#pragma once
// A display summary of a Windows program, DLL or installer package: name, size, kind, version
// information, installer properties and icons, with the texts a viewer shows derived from them.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exe-inspect/ExeByteSource.h"
#include "exe-inspect/ExeIconExtractor.h"
#include "exe-inspect/ExeVersionInfo.h"
#include "exe-inspect/PEInspector.h"

namespace exeinspect {

struct ExeSummary {
    struct Kind {
        enum class Case { pe, msi, unknown };
        Case kind = Case::unknown;
        PEInfo info;  // meaningful for `pe` only

        static Kind pe(PEInfo info) { return {Case::pe, std::move(info)}; }
        static Kind msi() { return {Case::msi, {}}; }
        static Kind unknown() { return {Case::unknown, {}}; }
        bool operator==(const Kind&) const = default;
    };
    struct Row {
        std::string label;
        std::string value;
        Row(std::string label, std::string value) : label(std::move(label)), value(std::move(value)) {}
        bool operator==(const Row&) const = default;
    };

    std::string fileName;
    int64_t fileSize = 0;
    Kind kind;
    std::optional<ExeVersionInfo> version;
    std::map<std::string, std::string> msiProperties;
    std::vector<ExeIconImage> icons;

    std::string title() const;
    std::optional<std::string> company() const;
    std::string kindDescription() const;
    std::optional<std::string> architecture() const;
    std::optional<std::string> armNote() const;
    std::vector<Row> rows() const;
    std::optional<ExeIconImage> bestIcon(int64_t pixels) const;
    static std::string formatSize(int64_t bytes);

    bool operator==(const ExeSummary&) const = default;
};

namespace ExeSummaryReader {
constexpr int64_t headerBytes = 65536;
constexpr int64_t maxFileSize = int64_t{1} << 32;
constexpr int64_t maxStreamBytes = 0x1000000;
const std::vector<std::string>& msiProperties();

std::optional<ExeSummary> summaryOfFile(const std::string& path);
std::optional<ExeSummary> summary(const ExeByteSource& src, const std::string& fileName);
std::optional<ExeSummary> summaryOfData(std::span<const uint8_t> data, const std::string& fileName);
}  // namespace ExeSummaryReader

}  // namespace exeinspect
