#include "exe-inspect/ExeVersionInfo.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "exe-inspect/Bytes.h"
#include "exe-inspect/PEResources.h"
#include "platform/text/Text.h"

namespace exeinspect {

using bytes::le16;
using bytes::le32;
namespace P = ExeVersionInfoParser;

std::optional<std::string> ExeVersionInfo::string(const std::string& key) const {
    auto it = strings.find(key);
    if (it == strings.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ExeVersionInfo::fileVersion() const {
    auto v = P::normalizedVersion(string("FileVersion"));
    return v ? v : fixedFileVersion;
}

std::optional<std::string> ExeVersionInfo::productVersion() const {
    auto v = P::normalizedVersion(string("ProductVersion"));
    return v ? v : fixedProductVersion;
}

namespace {

int64_t aligned(int64_t v) { return (v + 3) & ~int64_t{3}; }

bool isWhite(uint32_t u) {
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F ||
           u == 0x205F || u == 0x3000;
}

struct Node {
    std::string key;
    uint16_t type = 0;
    int64_t valueOff = 0, valueBytes = 0, childOff = 0, end = 0;
};

std::optional<Node> readNode(bytes::Span d, int64_t p, int64_t e) {
    int64_t len = static_cast<int64_t>(d.size());
    if (p < 0 || p + 6 > e) return std::nullopt;
    auto wLength = le16(d, p);
    if (!wLength || *wLength < 6) return std::nullopt;
    auto wValueLength = le16(d, p + 2), wType = le16(d, p + 4);
    if (!wValueLength || !wType) return std::nullopt;
    Node n;
    n.type = *wType;
    n.end = std::min<int64_t>(p + *wLength, e);
    if (p + 8 > n.end || p + 8 > len) return std::nullopt;
    std::vector<uint16_t> key;
    int64_t pos = p + 6;
    for (;;) {
        if (static_cast<int>(key.size()) >= P::maxKeyUnits) return std::nullopt;
        if (pos + 2 > n.end || pos + 2 > len) return std::nullopt;
        uint16_t u = *le16(d, pos);
        if (u == 0) break;
        key.push_back(u);
        pos += 2;
    }
    n.key = bytes::utf16ToUTF8(key);
    n.valueOff = aligned(pos + 2);
    n.valueBytes = n.type == 1 ? int64_t{*wValueLength} * 2 : *wValueLength;
    n.childOff = aligned(n.valueOff + n.valueBytes);
    return n;
}

std::vector<Node> children(bytes::Span d, const Node& parent) {
    std::vector<Node> out;
    int64_t pos = parent.childOff;
    while (pos < parent.end && static_cast<int>(out.size()) < P::maxChildren) {
        auto child = readNode(d, pos, parent.end);
        if (!child) break;
        pos = aligned(child->end);
        out.push_back(std::move(*child));
    }
    return out;
}

std::string versionText(uint32_t ms, uint32_t ls) {
    return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
           std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

}  // namespace

std::optional<ExeVersionInfo> P::parse(std::span<const uint8_t> d) {
    int64_t len = static_cast<int64_t>(d.size());
    auto root = readNode(d, 0, len);
    if (!root || root->key != "VS_VERSION_INFO") return std::nullopt;
    ExeVersionInfo info;

    if (root->valueBytes >= 52 && le32(d, root->valueOff) == 0xFEEF04BDu) {
        auto fms = le32(d, root->valueOff + 8), fls = le32(d, root->valueOff + 12),
             pms = le32(d, root->valueOff + 16), pls = le32(d, root->valueOff + 20);
        if (fms && fls && pms && pls) {
            info.fixedFileVersion = versionText(*fms, *fls);
            info.fixedProductVersion = versionText(*pms, *pls);
        }
    }

    std::vector<std::pair<std::string, std::map<std::string, std::string>>> tables;
    for (const Node& child : children(d, *root)) {
        if (child.key == "StringFileInfo") {
            auto tableNodes = children(d, child);
            if (static_cast<int>(tableNodes.size()) > maxTables) tableNodes.resize(maxTables);
            for (const Node& table : tableNodes) {
                std::map<std::string, std::string> dict;
                for (const Node& str : children(d, table)) {
                    if (str.key.empty()) continue;
                    std::vector<uint16_t> units;
                    for (int64_t pos = str.valueOff;
                         static_cast<int>(units.size()) < maxValueUnits && pos + 2 <= str.end &&
                         pos + 2 <= len;
                         pos += 2) {
                        uint16_t u = *le16(d, pos);
                        if (u == 0) break;
                        units.push_back(u);
                    }
                    size_t a = 0, b = units.size();
                    while (a < b && isWhite(units[a])) ++a;
                    while (b > a && isWhite(units[b - 1])) --b;
                    if (a == b) continue;
                    dict[str.key] = bytes::utf16ToUTF8({units.begin() + a, units.begin() + b});
                }
                tables.emplace_back(text::uppercased(table.key), std::move(dict));
            }
        } else if (child.key == "VarFileInfo") {
            for (const Node& var : children(d, child)) {
                if (var.key != "Translation") continue;
                int64_t limit = std::min(var.end, var.valueOff + var.valueBytes);
                for (int64_t pos = var.valueOff; pos + 4 <= limit && pos + 4 <= len &&
                                                 static_cast<int>(info.translations.size()) <
                                                     maxTranslations;
                     pos += 4) {
                    char buf[9];
                    std::snprintf(buf, sizeof buf, "%04X%04X", *le16(d, pos), *le16(d, pos + 2));
                    info.translations.push_back(buf);
                }
            }
        }
    }

    std::vector<size_t> order;
    for (const auto& t : info.translations) {
        for (size_t i = 0; i < tables.size(); ++i) {
            if (tables[i].first == t) {
                order.push_back(i);
                break;
            }
        }
    }
    for (size_t i = 0; i < tables.size(); ++i)
        if (tables[i].first.rfind("0409", 0) == 0) order.push_back(i);
    for (size_t i = 0; i < tables.size(); ++i) order.push_back(i);

    if (!tables.empty()) info.language = tables[order.front()].first;
    for (size_t i : order)
        for (const auto& [k, v] : tables[i].second) info.strings.emplace(k, v);

    if (!info.fixedFileVersion && info.strings.empty()) return std::nullopt;
    return info;
}

std::optional<ExeVersionInfo> P::versionInfo(const ExeByteSource& src) {
    auto leaves = PEResources::leaves(src, PEResources::rtVersion, maxResourceBytes, 4);
    if (!leaves) return std::nullopt;
    for (const auto& leaf : *leaves)
        if (auto info = parse(leaf.data)) return info;
    return std::nullopt;
}

namespace {
// Any character with a numeric value: digits of every script, Roman numerals, ideographs.
bool isNumeric(uint32_t cp) {
    return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
}  // namespace

std::optional<std::string> P::normalizedVersion(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const std::string& s = *text;
    if (s.find(',') == std::string::npos) return s;
    // Judged character by character: a character is numeric when its first scalar is, so a digit
    // carrying a combining mark still counts, and a comma carrying one is not a separator.
    std::vector<std::string> chars = text::graphemes(s);
    bool anyComma = false;
    for (const std::string& c : chars) {
        if (c == ",") {
            anyComma = true;
            continue;
        }
        if (c == " ") continue;
        auto cps = bytes::decodeUTF8({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
        if (cps.empty() || !isNumeric(cps.front())) return s;
    }
    if (!anyComma) return s;
    std::vector<std::string> pieces(1);
    for (const std::string& c : chars) {
        if (c == ",")
            pieces.emplace_back();
        else
            pieces.back() += c;
    }
    std::string out;
    bool first = true;
    for (const std::string& piece : pieces) {
        if (piece.empty()) continue;
        size_t a = piece.find_first_not_of(' '), b = piece.find_last_not_of(' ');
        if (!first) out += ".";
        if (a != std::string::npos) out += piece.substr(a, b - a + 1);
        first = false;
    }
    return out;
}

}  // namespace exeinspect
