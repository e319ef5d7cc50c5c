/*
 * Picks an icon reader by a file's leading bytes and returns the images it finds. Programs go to
 * ExeIconExtractor, and icon files pass through rawEntries first. Packages hand over their product
 * icon data, which goes through the same choice again one level deeper. An absent result means the
 * input was not recognised or could not be opened, while an empty list means it yielded no icon.
 */
#include "exe-inspect/WindowsFileIcon.h"

#include "exe-inspect/Bytes.h"
#include "exe-inspect/CompoundFile.h"
#include "exe-inspect/Msi.h"

namespace exeinspect {

using bytes::le16;
using bytes::le32;

std::optional<std::vector<ExeIconExtractor::RawEntry>> IcoDecoder::rawEntries(
    std::span<const uint8_t> d) {
    int64_t len = static_cast<int64_t>(d.size());
    if (len <= 5 || *le16(d, 0) != 0 || *le16(d, 2) != 1) return std::nullopt;
    int64_t n = *le16(d, 4);
    // The whole directory must fit in the data, so the entry reads below stay in range.
    if (n < 1 || n > maxImages || 6 + 16 * n > len) return std::nullopt;
    std::vector<ExeIconExtractor::RawEntry> out;
    int64_t copied = 0;
    for (int64_t k = 0; k < n; ++k) {
        int64_t at = 6 + 16 * k;
        int64_t size = *le32(d, at + 8), offset = *le32(d, at + 12);
        if (size < 1 || size > maxImageBytes || offset < 6 || offset + size > len) continue;
        // Entries may point at the same bytes, so the sum of the copies is limited apart from the
        // file's size.
        if (size > ExeIconExtractor::maxTotalIconBytes - copied) continue;
        copied += size;
        // A stored 0 stands for 256, which does not fit in a byte. The position k + 1 counts
        // skipped entries too, so the third entry stays 3 when the second is dropped.
        int64_t w = d[at], h = d[at + 1];
        out.push_back({w == 0 ? 256 : w, h == 0 ? 256 : h, *le16(d, at + 6), k + 1,
                       std::vector<uint8_t>(d.begin() + offset, d.begin() + offset + size)});
    }
    return out;
}

const std::set<std::string>& WindowsFileIcon::extensions() {
    static const std::set<std::string> exts = {"exe", "msi"};
    return exts;
}

namespace {

std::optional<std::vector<ExeIconImage>> iconsAtDepth(const ExeByteSource& src, int depth) {
    auto head = src.read(0, 8);
    if (head.size() < 2) return std::nullopt;
    if (head[0] == 0x4D && head[1] == 0x5A) return ExeIconExtractor::icons(src);
    if (CompoundFile::isCompoundFile(head)) {
        auto file = CompoundFile::open(src);
        if (!file) return std::nullopt;
        // The outer package has depth 0 and a package inside it depth 1, which is still read; one
        // at depth 2 gives an empty list.
        if (depth > WindowsFileIcon::maxNestedPackages) return std::vector<ExeIconImage>{};
        auto data = Msi::productIconData(*file);
        if (!data) return std::vector<ExeIconImage>{};
        auto inner = iconsAtDepth(ExeByteSource::fromData(*data), depth + 1);
        // Unreadable inner data becomes an empty list, because the package itself was recognised.
        return inner ? *inner : std::vector<ExeIconImage>{};
    }
    if (head.size() < 4) return std::nullopt;
    if (head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0) {
        // The size is tested before the whole file is read into memory.
        if (src.size > WindowsFileIcon::maxIcoFileBytes) return std::nullopt;
        auto whole = src.read(0, src.size);
        auto raw = IcoDecoder::rawEntries(whole);
        if (!raw) return std::nullopt;
        return ExeIconExtractor::images(*raw);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<ExeIconImage>> WindowsFileIcon::icons(const ExeByteSource& src) {
    return iconsAtDepth(src, 0);
}

std::optional<std::vector<ExeIconImage>> WindowsFileIcon::iconsOfFile(const std::string& path) {
    OpenFile file(path);
    auto size = file.size();
    if (!size || *size > maxFileSize) return std::nullopt;
    return icons(ExeByteSource::fromHandle(file.fd(), *size));
}

}  // namespace exeinspect
