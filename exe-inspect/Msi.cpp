#include "exe-inspect/Msi.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "exe-inspect/Bytes.h"
#include "exe-inspect/CompoundFile.h"
#include "platform/text/Text.h"

namespace exeinspect {

using bytes::le16;

std::span<const uint8_t> Msi::StringTable::raw(int64_t id) const {
    if (id < 1 || id >= count()) return {};
    auto [off, len] = spans[static_cast<size_t>(id)];
    return std::span(data).subspan(off, len);
}

namespace {

// A converter for a Windows code page, under the names ICU may know it by; null when none.
UConverter* openCodePage(uint32_t codepage) {
    for (const char* prefix : {"windows-", "cp", "ibm-"}) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open((prefix + std::to_string(codepage)).c_str(), &status);
        if (U_SUCCESS(status)) return converter;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> Msi::StringTable::string(int64_t id) const {
    if (id < 1 || id >= count()) return std::nullopt;
    auto bytes = raw(id);
    if (codepage == 65001 || bytes.empty()) return bytes::utf8Repaired(bytes);
    // The neutral code page is read as Windows-1252, as msitools and Western systems read it
    // (and as wixl writes it).
    UConverter* converter = openCodePage(codepage == 0 ? 1252 : codepage);
    if (!converter) return bytes::utf8Repaired(bytes);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text(reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                            converter, status);
    ucnv_close(converter);
    if (U_FAILURE(status)) return bytes::utf8Repaired(bytes);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<Msi::StringTable> Msi::stringTable(std::span<const uint8_t> pool,
                                                 std::span<const uint8_t> data) {
    if (pool.size() < 4 || pool.size() % 4 != 0) return std::nullopt;
    StringTable t;
    t.longRefs = (*le16(pool, 2) & 0x8000) != 0;
    t.codepage = *le16(pool, 0) | static_cast<uint32_t>(*le16(pool, 2) & 0x7FFF) << 16;
    t.data.assign(data.begin(), data.end());
    t.spans.emplace_back(0, 0);
    int64_t entries = static_cast<int64_t>(pool.size() / 4);
    int64_t offset = 0, dataLen = static_cast<int64_t>(data.size());
    for (int64_t i = 1; i < entries;) {
        int64_t len = *le16(pool, 4 * i), refs = *le16(pool, 4 * i + 2);
        int64_t step = 1;
        if (len == 0 && refs != 0) {
            if (i + 1 >= entries) return std::nullopt;
            len = *le16(pool, 4 * (i + 1)) + 65536 * int64_t{*le16(pool, 4 * (i + 1) + 2)};
            step = 2;
        }
        if (len > dataLen - offset) return std::nullopt;
        t.spans.emplace_back(static_cast<uint32_t>(offset), static_cast<uint32_t>(len));
        offset += len;
        i += step;
    }
    return t;
}

std::optional<std::string> Msi::property(const std::string& name, std::span<const uint8_t> table,
                                         const StringTable& strings) {
    int64_t w = strings.longRefs ? 3 : 2;
    int64_t len = static_cast<int64_t>(table.size());
    if (len < 2 * w || len % (2 * w) != 0) return std::nullopt;
    int64_t rows = len / (2 * w);
    auto cell = [&](int64_t at) {
        int64_t v = table[at] | (table[at + 1] << 8);
        if (w == 3) v |= int64_t{table[at + 2]} << 16;
        return v;
    };
    for (int64_t r = 0; r < rows; ++r) {
        int64_t key = cell(r * w);
        if (key == 0 || key >= strings.count() || strings.string(key) != name) continue;
        int64_t value = cell(rows * w + r * w);
        if (value > 0 && value < strings.count()) return strings.string(value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> Msi::productIconData(const CompoundFile& file) {
    auto readStream = [&](const std::string& name,
                          int64_t cap) -> std::optional<std::vector<uint8_t>> {
        auto e = file.entry(name);
        if (!e) return std::nullopt;
        return file.read(*e, cap);
    };
    auto viaProperty = [&]() -> std::optional<std::vector<uint8_t>> {
        auto pool = readStream("!_StringPool", maxPoolBytes);
        auto data = pool ? readStream("!_StringData", maxPoolBytes) : std::nullopt;
        auto strings = data ? stringTable(*pool, *data) : std::nullopt;
        auto table = strings ? readStream("!Property", maxPoolBytes) : std::nullopt;
        auto value = table ? property("ARPPRODUCTICON", *table, *strings) : std::nullopt;
        if (!value) return std::nullopt;
        return readStream("Icon." + *value, maxIconBytes);
    };
    if (auto icon = viaProperty()) return icon;

    std::vector<const CompoundFile::Entry*> candidates;
    for (const auto& e : file.entries())
        if (e.isStream && e.name.rfind("Icon.", 0) == 0) candidates.push_back(&e);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](auto* a, auto* b) { return a->name < b->name; });
    for (const auto* e : candidates)
        if (auto data = file.read(*e, maxIconBytes)) return data;
    return std::nullopt;
}

namespace {
char alphabet(uint32_t v) {
    if (v < 10) return static_cast<char>('0' + v);
    if (v < 36) return static_cast<char>('A' + v - 10);
    if (v < 62) return static_cast<char>('a' + v - 36);
    return v == 62 ? '.' : '_';
}
int alphabetValue(uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 10);
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 36);
    if (c == '.') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string Msi::decodeStreamName(const std::vector<uint16_t>& units) {
    std::string out;
    for (uint16_t u : units) {
        if (u == 0x4840) {
            out.push_back('!');
        } else if (u >= 0x4800 && u <= 0x483F) {
            out.push_back(alphabet(u - 0x4800));
        } else if (u >= 0x3800 && u <= 0x47FF) {
            out.push_back(alphabet((u - 0x3800) & 0x3F));
            out.push_back(alphabet((u - 0x3800) >> 6));
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // surrogates carry no name character
        } else {
            bytes::appendUTF8(out, u);
        }
    }
    return out;
}

std::vector<uint16_t> Msi::encodeStreamName(const std::string& name) {
    // Packing works on user-perceived characters: a letter carrying a combining mark is one
    // character outside the alphabet, written as its first scalar.
    std::vector<std::vector<uint32_t>> chars;
    for (const std::string& c : text::graphemes(name))
        chars.push_back(bytes::decodeUTF8({reinterpret_cast<const uint8_t*>(c.data()), c.size()}));
    auto value = [&](size_t i) {
        return i < chars.size() && chars[i].size() == 1 ? alphabetValue(chars[i][0]) : -1;
    };
    std::vector<uint16_t> out;
    size_t i = 0;
    if (!chars.empty() && chars[0] == std::vector<uint32_t>{'!'}) {
        out.push_back(0x4840);
        i = 1;
    }
    while (i < chars.size()) {
        int c = value(i);
        if (c >= 0) {
            int d = value(i + 1);
            if (d >= 0) {
                out.push_back(static_cast<uint16_t>(0x3800 + c + 64 * d));
                i += 2;
            } else {
                out.push_back(static_cast<uint16_t>(0x4800 + c));
                i += 1;
            }
            continue;
        }
        uint32_t first = chars[i].front();
        // A scalar beyond one UTF-16 unit has no packed form; it is written as its surrogate
        // pair, which decoding drops.
        if (first >= 0x10000) {
            out.push_back(static_cast<uint16_t>(0xD800 + ((first - 0x10000) >> 10)));
            out.push_back(static_cast<uint16_t>(0xDC00 + ((first - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<uint16_t>(first));
        }
        i += 1;
    }
    return out;
}

}  // namespace exeinspect
