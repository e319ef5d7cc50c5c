#include "exe-inspect/PEInspector.h"

#include <unistd.h>

#include <algorithm>

#include "exe-inspect/ExeByteSource.h"
#include "exe-inspect/PESections.h"

namespace exeinspect {

using bytes::le16;
using bytes::le32;

PEInfo::Machine PEInfo::Machine::fromCode(uint16_t code) {
    switch (code) {
    case 0x014C: return {Kind::x86, 0};
    case 0x8664: return {Kind::x64, 0};
    case 0xAA64: return {Kind::arm64, 0};
    case 0x01C4: return {Kind::arm, 0};
    default: return {Kind::other, code};
    }
}

PEInfo::Subsystem PEInfo::Subsystem::fromCode(uint16_t code) {
    switch (code) {
    case 2: return {Kind::gui, 0};
    case 3: return {Kind::console, 0};
    case 1: return {Kind::native, 0};
    default: return {Kind::other, code};
    }
}

namespace {

// Appends the DLL name at `rva` when it maps, ends inside the buffer and is ASCII.
void readName(bytes::Span b, const std::vector<pe::Section>& sections, uint32_t rva,
              std::vector<std::string>& out) {
    auto s = pe::mapRVA(sections, rva);
    int64_t n = static_cast<int64_t>(b.size());
    if (!s || *s >= n) return;
    if (b[*s] == 0) return;
    int64_t len = 0;
    while (len < PEInspector::maxNameBytes) {
        if (*s + len >= n) return;  // runs into the end before its terminator
        if (b[*s + len] == 0) break;
        ++len;
    }
    if (*s + len >= n) return;  // the byte ending the name must be present
    std::string name;
    for (int64_t i = 0; i < len; ++i) {
        uint8_t c = b[*s + i];
        if (c > 0x7F) return;
        name.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    out.push_back(std::move(name));
}

}  // namespace

std::optional<PEInfo> PEInspector::inspect(std::span<const uint8_t> b) {
    int64_t n = static_cast<int64_t>(b.size());
    if (n < 64 || b[0] != 0x4D || b[1] != 0x5A) return std::nullopt;
    auto peOff = le32(b, 0x3C);
    if (!peOff) return std::nullopt;
    int64_t pe = *peOff;
    if (!bytes::inside(n, pe, 4) || b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 ||
        b[pe + 3] != 0)
        return std::nullopt;
    auto machine = le16(b, pe + 4), sectionCount = le16(b, pe + 6), optSize = le16(b, pe + 20),
         characteristics = le16(b, pe + 22);
    int64_t opt = pe + 24;
    auto magic = le16(b, opt);
    if (!machine || !sectionCount || !optSize || !characteristics || !magic) return std::nullopt;
    if (*magic != 0x10B && *magic != 0x20B) return std::nullopt;
    auto subsystem = le16(b, opt + 68);
    if (!subsystem) return std::nullopt;

    int64_t dirs = opt + (*magic == 0x10B ? 96 : 112);
    uint32_t count = le32(b, dirs - 4).value_or(0);

    PEInfo info;
    info.machine = PEInfo::Machine::fromCode(*machine);
    info.subsystem = PEInfo::Subsystem::fromCode(*subsystem);
    info.isDLL = (*characteristics & 0x2000) != 0;

    int64_t table = opt + *optSize;
    std::vector<pe::Section> sections;
    if (table < n) sections = pe::parseSections(b.subspan(table), *sectionCount);

    if (count >= 2) {
        auto rva = le32(b, dirs + 8);
        std::optional<int64_t> d;
        if (rva && *rva != 0) d = pe::mapRVA(sections, *rva);
        if (d && *d + 16 <= n) {
            for (int i = 0; i < maxDescriptors; ++i) {
                int64_t at = *d + int64_t{20} * i;
                if (!bytes::inside(n, at, 20)) break;
                uint32_t oft = *le32(b, at), name = *le32(b, at + 12), ft = *le32(b, at + 16);
                if (oft == 0 && name == 0 && ft == 0) break;
                readName(b, sections, name, info.imports);
            }
        }
    }
    if (count >= 14) {
        auto rva = le32(b, dirs + 104);
        std::optional<int64_t> d;
        if (rva && *rva != 0) d = pe::mapRVA(sections, *rva);
        if (d) {
            for (int i = 0; i < maxDescriptors; ++i) {
                auto name = le32(b, *d + int64_t{32} * i + 4);
                if (!name || *name == 0) break;
                readName(b, sections, *name, info.imports);
            }
        }
    }
    if (count >= 15) {
        auto clr = le32(b, dirs + 112);
        info.isManaged = clr && *clr != 0;
    }
    return info;
}

std::optional<PEInfo> PEInspector::inspectFile(const std::string& path) {
    OpenFile file(path);
    if (!file.isOpen()) return std::nullopt;
    auto size = file.size();
    if (!size || *size <= 0 || ::lseek(file.fd(), 0, SEEK_SET) != 0) return std::nullopt;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min(*size, maxFileRead)));
    ssize_t got = ::read(file.fd(), buf.data(), buf.size());
    if (got <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(got));
    return inspect(buf);
}

}  // namespace exeinspect
