#pragma once
// Shared helpers of the inspection tests: fixture paths, running outside tools, and builders for
// small hand-made PE, resource, version and compound files that show one fault each.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exe-inspect/Msi.h"
#include "exe-inspect/RGBAImage.h"

namespace exeinspect::testing {

using Bytes = std::vector<uint8_t>;

inline std::string fixture(const std::string& name) {
    return std::string(KELTO_BINARY_DIR) + "/fixtures/" + name;
}
inline std::string fixtureSource(const std::string& name) {
    return std::string(KELTO_TEST_DIR) + "/fixtures/" + name;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; its standard output, or absent when it exits with an error.
inline std::optional<std::string> run(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return std::nullopt;
    return out;
}

inline std::string tempPath(const std::string& name) {
    return std::string(KELTO_BINARY_DIR) + "/" + name;
}


inline std::optional<RGBAImage> readRGBA(const std::string& path) {
    Bytes b = readFile(path);
    if (b.size() < 8) return std::nullopt;
    RGBAImage img;
    img.width = (int64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    img.height = (int64_t{b[4]} << 24) | (b[5] << 16) | (b[6] << 8) | b[7];
    img.pixels.assign(b.begin() + 8, b.end());
    return img;
}

inline std::optional<RGBAImage> decodeWithPillow(const Bytes& png, const std::string& name) {
    std::string path = tempPath(name);
    writeFile(path, png);
    if (!run("/usr/bin/python3 " + fixtureSource("pngpixels.py") + " '" + path + "' '" + path +
             ".rgba'"))
        return std::nullopt;
    return readRGBA(path + ".rgba");
}

inline void put16(Bytes& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void append16(Bytes& b, uint16_t v) { put16(b, b.size(), v); }
inline void append32(Bytes& b, uint32_t v) { put32(b, b.size(), v); }

// A PE file laid out as: DOS header, PE header at `lfanew`, section table, section data at
// 0x400-aligned file offsets.
struct PEBuilder {
    struct Section {
        uint32_t va = 0;
        uint32_t vsize = 0;  // 0: the raw size
        Bytes raw;
    };
    uint16_t machine = 0x8664;
    uint16_t subsystem = 2;
    uint16_t characteristics = 0x22;
    uint16_t magic = 0x20B;
    uint32_t lfanew = 0x40;
    uint32_t dirCount = 16;
    std::array<std::pair<uint32_t, uint32_t>, 16> dirs{};
    std::vector<Section> sections;

    Bytes build() const {
        Bytes b(64, 0);
        b[0] = 'M', b[1] = 'Z';
        put32(b, 0x3C, lfanew);
        size_t pe = lfanew;
        uint16_t optSize = magic == 0x10B ? 224 : 240;
        size_t opt = pe + 24, dirsAt = opt + (magic == 0x10B ? 96 : 112);
        size_t table = opt + optSize;
        size_t headerEnd = table + 40 * sections.size();
        b.resize(std::max(b.size(), headerEnd), 0);
        b[pe] = 'P', b[pe + 1] = 'E';
        put16(b, pe + 4, machine);
        put16(b, pe + 6, static_cast<uint16_t>(sections.size()));
        put16(b, pe + 20, optSize);
        put16(b, pe + 22, characteristics);
        put16(b, opt, magic);
        put16(b, opt + 68, subsystem);
        put32(b, dirsAt - 4, dirCount);
        for (size_t i = 0; i < 16; ++i) {
            put32(b, dirsAt + 8 * i, dirs[i].first);
            put32(b, dirsAt + 8 * i + 4, dirs[i].second);
        }
        size_t raw = (headerEnd + 0x3FF) & ~size_t{0x3FF};
        for (size_t i = 0; i < sections.size(); ++i) {
            const Section& s = sections[i];
            size_t h = table + 40 * i;
            put32(b, h + 8, s.vsize ? s.vsize : static_cast<uint32_t>(s.raw.size()));
            put32(b, h + 12, s.va);
            put32(b, h + 16, static_cast<uint32_t>(s.raw.size()));
            put32(b, h + 20, static_cast<uint32_t>(raw));
            b.resize(std::max(b.size(), raw + s.raw.size()), 0);
            std::copy(s.raw.begin(), s.raw.end(), b.begin() + raw);
            raw = (raw + s.raw.size() + 0x3FF) & ~size_t{0x3FF};
        }
        return b;
    }
};

// An import section at `va`: regular descriptors, then delay-load descriptors, then the names.
// Returns the section and the RVAs of both tables.
struct ImportSection {
    PEBuilder::Section section;
    uint32_t importRVA = 0, delayRVA = 0;
};
inline ImportSection importSection(uint32_t va, const std::vector<std::string>& regular,
                                   const std::vector<std::string>& delayed) {
    ImportSection out;
    Bytes& s = out.section.raw;
    size_t descs = 0, delays = 20 * (regular.size() + 1);
    size_t names = delays + 32 * (delayed.size() + 1);
    s.assign(names, 0);
    auto addName = [&](const std::string& n) {
        uint32_t rva = static_cast<uint32_t>(va + s.size());
        s.insert(s.end(), n.begin(), n.end());
        s.push_back(0);
        return rva;
    };
    for (size_t i = 0; i < regular.size(); ++i) {
        put32(s, descs + 20 * i, 0x1000);  // OriginalFirstThunk: any non-zero value
        put32(s, descs + 20 * i + 12, addName(regular[i]));
    }
    for (size_t i = 0; i < delayed.size(); ++i) put32(s, delays + 32 * i + 4, addName(delayed[i]));
    out.section.va = va;
    out.importRVA = va;
    out.delayRVA = static_cast<uint32_t>(va + delays);
    return out;
}

// A resource tree: type -> name -> language -> data. A name or type id with the top bit set is
// written as a named entry.
struct ResourceTree {
    struct Lang {
        uint32_t id;
        Bytes data;
        uint32_t sizeOverride = 0;  // written in place of the real size when non-zero
    };
    struct Name {
        uint32_t id;
        std::vector<Lang> langs;
    };
    struct Type {
        uint32_t id;
        std::vector<Name> names;
    };
    std::vector<Type> types;

    // The section bytes for virtual address `va`.
    Bytes build(uint32_t va) const {
        Bytes b;
        auto dirHeader = [&](size_t count) {
            size_t at = b.size();
            b.resize(at + 16 + 8 * count, 0);
            put16(b, at + 14, static_cast<uint16_t>(count));
            return at;
        };
        size_t root = dirHeader(types.size());
        std::vector<std::pair<size_t, const Lang*>> dataEntries;
        for (size_t t = 0; t < types.size(); ++t) {
            size_t typeDir = dirHeader(types[t].names.size());
            put32(b, root + 16 + 8 * t, types[t].id);
            put32(b, root + 16 + 8 * t + 4, 0x80000000u | static_cast<uint32_t>(typeDir));
            for (size_t n = 0; n < types[t].names.size(); ++n) {
                const Name& name = types[t].names[n];
                size_t nameDir = dirHeader(name.langs.size());
                put32(b, typeDir + 16 + 8 * n, name.id);
                put32(b, typeDir + 16 + 8 * n + 4, 0x80000000u | static_cast<uint32_t>(nameDir));
                for (size_t l = 0; l < name.langs.size(); ++l) {
                    size_t entry = b.size();
                    b.resize(entry + 16, 0);
                    put32(b, nameDir + 16 + 8 * l, name.langs[l].id);
                    put32(b, nameDir + 16 + 8 * l + 4, static_cast<uint32_t>(entry));
                    dataEntries.emplace_back(entry, &name.langs[l]);
                }
            }
        }
        for (auto& [entry, lang] : dataEntries) {
            while (b.size() % 4) b.push_back(0);
            put32(b, entry, static_cast<uint32_t>(va + b.size()));
            put32(b, entry + 4,
                  lang->sizeOverride ? lang->sizeOverride : static_cast<uint32_t>(lang->data.size()));
            b.insert(b.end(), lang->data.begin(), lang->data.end());
        }
        return b;
    }
};

// A PE32+ file whose only section (at 0x1000) holds the given resources.
inline Bytes peWithResources(const ResourceTree& tree) {
    PEBuilder pe;
    Bytes rsrc = tree.build(0x1000);
    pe.dirs[2] = {0x1000, static_cast<uint32_t>(rsrc.size())};
    pe.sections.push_back({0x1000, 0, rsrc});
    return pe.build();
}

// One node of a version resource, with its children.
struct VersionNode {
    std::u16string key;
    uint16_t type = 1;
    Bytes value;            // raw value bytes
    uint16_t valueLength;   // as written in wValueLength
    std::vector<VersionNode> children;

    static VersionNode text(const std::u16string& key, const std::u16string& value) {
        VersionNode n{key, 1, {}, 0, {}};
        for (char16_t c : value) append16(n.value, c);
        append16(n.value, 0);
        n.valueLength = static_cast<uint16_t>(value.size() + 1);
        return n;
    }
    static VersionNode block(const std::u16string& key, std::vector<VersionNode> children) {
        return {key, 1, {}, 0, std::move(children)};
    }
    static VersionNode binary(const std::u16string& key, Bytes value) {
        uint16_t len = static_cast<uint16_t>(value.size());
        return {key, 0, std::move(value), len, {}};
    }

    Bytes build() const {
        Bytes b(6, 0);
        put16(b, 2, valueLength);
        put16(b, 4, type);
        for (char16_t c : key) append16(b, c);
        append16(b, 0);
        while (b.size() % 4) b.push_back(0);
        b.insert(b.end(), value.begin(), value.end());
        for (const auto& c : children) {
            while (b.size() % 4) b.push_back(0);
            Bytes cb = c.build();
            b.insert(b.end(), cb.begin(), cb.end());
        }
        put16(b, 0, static_cast<uint16_t>(b.size()));
        return b;
    }
};

inline Bytes fixedFileInfo(uint32_t fileMS, uint32_t fileLS, uint32_t productMS,
                           uint32_t productLS, uint32_t signature = 0xFEEF04BD) {
    Bytes b(52, 0);
    put32(b, 0, signature);
    put32(b, 8, fileMS);
    put32(b, 12, fileLS);
    put32(b, 16, productMS);
    put32(b, 20, productLS);
    return b;
}


// A compound file with every stream in FAT sectors: FAT sectors first, then the directory, then
// each stream's sectors. The layout is returned so that tests can damage it on purpose.
struct CFBBuilder {
    struct Stream {
        std::string name;
        Bytes data;
        uint8_t type = 2;
        int nameLength = -1;  // written in place of the real name length when not -1
    };
    int shift = 9;
    uint32_t cutoff = 4096;
    bool root = true;
    std::vector<Stream> streams;

    struct Layout {
        Bytes file;
        int64_t sectorSize = 512;
        uint32_t dirStart = 0;
        std::vector<uint32_t> streamStart;
        void setFAT(uint32_t index, uint32_t value) {
            put32(file, static_cast<size_t>(sectorSize + 4 * index), value);  // FAT begins at sector 0
        }
        size_t sectorOffset(uint32_t sector) const { return static_cast<size_t>((sector + 1) * sectorSize); }
    };

    Layout build() const {
        Layout out;
        int64_t S = int64_t{1} << shift;
        out.sectorSize = S;
        size_t entries = streams.size() + (root ? 1 : 0);
        uint32_t dirSectors = static_cast<uint32_t>((entries * 128 + S - 1) / S);
        std::vector<uint32_t> counts;
        uint32_t data = 0;
        for (const auto& st : streams) {
            counts.push_back(static_cast<uint32_t>((st.data.size() + S - 1) / S));
            data += counts.back();
        }
        uint32_t fatSectors = 1;
        while ((fatSectors + dirSectors + data) > fatSectors * (S / 4)) ++fatSectors;
        uint32_t total = fatSectors + dirSectors + data;
        std::vector<uint32_t> fat(static_cast<size_t>(fatSectors * (S / 4)), 0xFFFFFFFF);
        for (uint32_t i = 0; i < fatSectors; ++i) fat[i] = 0xFFFFFFFD;
        auto chain = [&](uint32_t start, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) fat[start + i] = i + 1 < n ? start + i + 1 : 0xFFFFFFFE;
        };
        out.dirStart = fatSectors;
        chain(fatSectors, dirSectors);
        uint32_t next = fatSectors + dirSectors;
        for (uint32_t c : counts) {
            out.streamStart.push_back(c ? next : 0xFFFFFFFE);
            chain(next, c);
            next += c;
        }
        Bytes& f = out.file;
        f.assign(static_cast<size_t>((total + 1) * S), 0);
        const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        std::copy(sig, sig + 8, f.begin());
        put16(f, 0x18, 0x3E);
        put16(f, 0x1A, shift == 12 ? 4 : 3);
        put16(f, 0x1C, 0xFFFE);
        put16(f, 0x1E, static_cast<uint16_t>(shift));
        put16(f, 0x20, 6);
        put32(f, 0x2C, fatSectors);
        put32(f, 0x30, out.dirStart);
        put32(f, 0x38, cutoff);
        put32(f, 0x3C, 0xFFFFFFFE);
        put32(f, 0x44, 0xFFFFFFFE);
        for (int i = 0; i < 109; ++i) put32(f, 0x4C + 4 * i, i < static_cast<int>(fatSectors) ? i : 0xFFFFFFFF);
        for (size_t i = 0; i < fat.size(); ++i) put32(f, static_cast<size_t>(S + 4 * i), fat[i]);
        size_t dir = out.sectorOffset(out.dirStart);
        auto writeEntry = [&](size_t at, const std::vector<uint16_t>& name, int nameLength, uint8_t type,
                              uint32_t start, uint32_t size) {
            for (size_t i = 0; i < name.size() && i < 31; ++i) put16(f, at + 2 * i, name[i]);
            put16(f, at + 0x40, static_cast<uint16_t>(nameLength));
            f[at + 0x42] = type;
            put32(f, at + 0x74, start);
            put32(f, at + 0x78, size);
        };
        size_t at = dir;
        if (root) {
            std::u16string r = u"Root Entry";
            writeEntry(at, std::vector<uint16_t>(r.begin(), r.end()), 22, 5, 0xFFFFFFFE, 0);
            at += 128;
        }
        for (size_t i = 0; i < streams.size(); ++i, at += 128) {
            auto name = Msi::encodeStreamName(streams[i].name);
            int len = streams[i].nameLength >= 0 ? streams[i].nameLength
                                                 : static_cast<int>(2 * name.size() + 2);
            writeEntry(at, name, len, streams[i].type, out.streamStart[i],
                       static_cast<uint32_t>(streams[i].data.size()));
            if (counts[i])
                std::copy(streams[i].data.begin(), streams[i].data.end(),
                          f.begin() + static_cast<ptrdiff_t>(out.sectorOffset(out.streamStart[i])));
        }
        return out;
    }
};

// The string pool and data of an installer database holding `strings` (ids from 1).
inline std::pair<Bytes, Bytes> stringPool(const std::vector<std::string>& strings, bool longRefs = false) {
    Bytes pool, data;
    append16(pool, 1252);
    append16(pool, longRefs ? 0x8000 : 0);
    for (const auto& s : strings) {
        append16(pool, static_cast<uint16_t>(s.size()));
        append16(pool, 1);
        data.insert(data.end(), s.begin(), s.end());
    }
    return {pool, data};
}

// A Property table of (key id, value id) rows, column after column.
inline Bytes propertyTable(const std::vector<std::pair<uint32_t, uint32_t>>& rows, int width = 2) {
    Bytes b;
    auto cell = [&](uint32_t v) {
        for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (auto& r : rows) cell(r.first);
    for (auto& r : rows) cell(r.second);
    return b;
}

}  // namespace exeinspect::testing
