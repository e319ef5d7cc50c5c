/*
 * Gathers what a Windows program or installer package says about itself and words it as labelled
 * rows in Turkish. ExeSummaryReader recognises the format by the first bytes and fills an
 * ExeSummary, with version information for PE files or a few database properties for installer
 * packages. The accessors try the version information first and then the properties, so the same
 * rows serve both formats. Missing details shorten the summary; a file that cannot be read as
 * either format gives none.
 */
#include "exe-inspect/ExeSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "exe-inspect/CompoundFile.h"
#include "exe-inspect/Msi.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "platform/text/Text.h"

namespace exeinspect {

namespace {

std::optional<std::string> lookup(const std::map<std::string, std::string>& m,
                                  const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::string trimSpacesAndTabs(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

}  // namespace

// Takes the first name present: product name, file description, installer ProductName, and at last
// the file name.
std::string ExeSummary::title() const {
    if (version) {
        if (auto v = version->productName()) return *v;
        if (auto v = version->fileDescription()) return *v;
    }
    if (auto v = lookup(msiProperties, "ProductName")) return *v;
    return fileName;
}

std::optional<std::string> ExeSummary::company() const {
    if (version)
        if (auto v = version->companyName()) return v;
    return lookup(msiProperties, "Manufacturer");
}

std::string ExeSummary::kindDescription() const {
    switch (kind.kind) {
    case Kind::Case::msi: return "Windows Installer paketi";
    case Kind::Case::unknown: return "Windows dosyası";
    case Kind::Case::pe: break;
    }
    const PEInfo& info = kind.info;
    std::string text;
    using S = PEInfo::Subsystem::Kind;
    // The DLL flag decides before the subsystem, so a DLL marked as console is still described as
    // a DLL.
    if (info.isDLL) {
        text = "Windows DLL";
    } else {
        switch (info.subsystem.kind) {
        case S::gui: text = "Windows uygulaması"; break;
        case S::console: text = "Windows konsol uygulaması"; break;
        case S::native: text = "Windows yerel ikili (sürücü)"; break;
        case S::other: {
            uint16_t c = info.subsystem.code;
            // The PE format gives codes 10, 11 and 12 to EFI applications, boot drivers and
            // runtime drivers.
            text = (c == 10 || c == 11 || c == 12) ? "EFI ikilisi" : "Windows ikilisi";
            break;
        }
        }
    }
    if (info.isManaged) text += " (.NET)";
    return text;
}

std::optional<std::string> ExeSummary::architecture() const {
    if (kind.kind != Kind::Case::pe) return std::nullopt;
    using M = PEInfo::Machine::Kind;
    switch (kind.info.machine.kind) {
    case M::x86: return "x86 (32 bit)";
    case M::x64: return "x64 (64 bit)";
    case M::arm64: return "ARM64";
    case M::arm: return "ARM (32 bit)";
    case M::other: break;
    }
    char buf[32];
    // Four digits with leading zeros, so code 0x200 shows as 0x0200.
    std::snprintf(buf, sizeof buf, "bilinmiyor (0x%04X)", kind.info.machine.code);
    return std::string(buf);
}

// Says how the program would run on Windows on ARM. An unknown machine gives no note, and rows
// then leaves that line out.
std::optional<std::string> ExeSummary::armNote() const {
    if (kind.kind != Kind::Case::pe) return std::nullopt;
    using M = PEInfo::Machine::Kind;
    switch (kind.info.machine.kind) {
    case M::x86:
    case M::x64:
        return kind.info.isManaged ? "Yerel ya da öykünmeyle (.NET)"
                                   : "Öykünmeyle (emülasyon) çalışır";
    case M::arm64: return "Yerel çalışır";
    case M::arm: return "Desteklenmiyor (ARM32, Windows 11 24H2+)";
    case M::other: break;
    }
    return std::nullopt;
}

std::vector<ExeSummary::Row> ExeSummary::rows() const {
    std::vector<Row> out;
    // Absent and empty values add no row, so callers can pass whatever they have without testing
    // it.
    auto add = [&](const char* label, const std::optional<std::string>& value) {
        if (value && !value->empty()) out.emplace_back(label, *value);
    };
    std::string t = title();
    std::optional<std::string> description = version ? version->fileDescription() : std::nullopt;
    // Without a product name the title is the description itself, and this row would repeat it.
    add("Açıklama", description && *description != t ? description : std::nullopt);
    add("Şirket", company());

    std::optional<std::string> versionProduct, versionFile;
    if (version) {
        versionProduct = version->productVersion();
        versionFile = version->fileVersion();
    }
    add("Ürün sürümü", versionProduct ? versionProduct : lookup(msiProperties, "ProductVersion"));
    // The file version is left out only when a product version is present and equal: 2.0 and 2.0.1
    // give two rows, 2.0 twice gives one.
    if (version && !(versionProduct && versionFile == versionProduct))
        add("Dosya sürümü", versionFile);
    add("Tür", kindDescription());
    add("Mimari", architecture());
    add("Windows on ARM", armNote());
    std::optional<std::string> original = version ? version->originalFilename() : std::nullopt;
    // Case is ignored, so Setup.exe stored in a file now named setup.EXE adds no row.
    bool sameName = original && text::lowercased(*original) == text::lowercased(fileName);
    add("Özgün ad", sameName ? std::nullopt : original);
    add("Telif hakkı", version ? version->legalCopyright() : std::nullopt);
    add("Boyut", formatSize(fileSize));
    return out;
}

// Picks the narrowest icon at least as wide as asked and, among icons of that width, the one with
// the highest bit count. With widths 16, 32, 32 and 48, a request for 24 gives the deeper 32. A
// request for 64 finds none wide enough and gives the 48.
std::optional<ExeIconImage> ExeSummary::bestIcon(int64_t pixels) const {
    if (icons.empty()) return std::nullopt;
    std::vector<ExeIconImage> sorted = icons;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.width != b.width ? a.width < b.width : a.bitCount < b.bitCount;
    });
    auto first = std::find_if(sorted.begin(), sorted.end(),
                              [&](const auto& i) { return i.width >= pixels; });
    if (first == sorted.end()) return sorted.back();
    int64_t target = first->width;
    // Bit counts ascend within a width, so the first hit from the back is the deepest.
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
        if (it->width == target) return *it;
    return sorted.back();
}

std::string ExeSummary::formatSize(int64_t bytes) { return text::byteCount(bytes); }

const std::vector<std::string>& ExeSummaryReader::msiProperties() {
    static const std::vector<std::string> names = {"ProductName", "Manufacturer", "ProductVersion"};
    return names;
}

std::optional<ExeSummary> ExeSummaryReader::summary(const ExeByteSource& src,
                                                    const std::string& fileName) {
    auto head = src.read(0, 8);
    // Two bytes are enough to recognise a PE file; the compound file test below asks for all
    // eight.
    if (head.size() < 2) return std::nullopt;
    ExeSummary s;
    s.fileName = fileName;
    s.fileSize = src.size;
    // These are the letters MZ, which open a PE file. Once they match, the result is settled here:
    // a failed inspection ends the call without trying the other format.
    if (head[0] == 0x4D && head[1] == 0x5A) {
        auto info = PEInspector::inspect(src.read(0, headerBytes));
        if (!info) return std::nullopt;
        s.kind = ExeSummary::Kind::pe(std::move(*info));
        s.version = ExeVersionInfoParser::versionInfo(src);
        // Icons are optional; failing to find any leaves an empty list and keeps the summary.
        s.icons = ExeIconExtractor::icons(src).value_or(std::vector<ExeIconImage>{});
        return s;
    }
    if (head.size() == 8 && CompoundFile::isCompoundFile(head)) {
        auto file = CompoundFile::open(src);
        if (!file) return std::nullopt;
        s.kind = ExeSummary::Kind::msi();
        // The lambda runs on the spot so that a missing stream or unreadable table ends only the
        // property step. The summary still gets its kind and icons.
        [&] {
            auto read = [&](const char* name) -> std::optional<std::vector<uint8_t>> {
                auto e = file->entry(name);
                if (!e) return std::nullopt;
                return file->read(*e, maxStreamBytes);
            };
            auto pool = read("!_StringPool");
            if (!pool) return;
            auto data = read("!_StringData");
            if (!data) return;
            auto strings = Msi::stringTable(*pool, *data);
            if (!strings) return;
            auto table = read("!Property");
            if (!table) return;
            for (const auto& name : msiProperties()) {
                auto value = Msi::property(name, *table, *strings);
                if (!value) continue;
                std::string trimmed = trimSpacesAndTabs(*value);
                // Blank values are not stored, so title can fall back to the file name instead of
                // showing an empty heading.
                if (!trimmed.empty()) s.msiProperties[name] = trimmed;
            }
        }();
        s.icons = WindowsFileIcon::icons(src).value_or(std::vector<ExeIconImage>{});
        return s;
    }
    return std::nullopt;
}

std::optional<ExeSummary> ExeSummaryReader::summaryOfData(std::span<const uint8_t> data,
                                                          const std::string& fileName) {
    return summary(ExeByteSource::fromData(data), fileName);
}

std::optional<ExeSummary> ExeSummaryReader::summaryOfFile(const std::string& path) {
    OpenFile file(path);
    auto size = file.size();
    // A failed open also ends here, as it has no size.
    if (!size || *size > maxFileSize) return std::nullopt;
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Reads go through the descriptor that file owns, so file must stay in scope until summary
    // returns. For /tmp/a.exe the name passed is a.exe.
    return summary(ExeByteSource::fromHandle(file.fd(), *size), name);
}

}  // namespace exeinspect
