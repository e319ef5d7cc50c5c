/*
 * Turns raw file bytes into integers, code points and UTF-8 strings for the parsers. The
 * fixed-width reads ask inside() first and give an empty optional when the field does not fit,
 * just as add and mul do when a 64-bit result overflows, so a caller must test the result or have
 * proved the range beforehand. Text decoding does not fail: malformed input turns into U+FFFD and
 * decoding goes on. UTF-8 repair decodes to code points and encodes them again, and the validity
 * check is built on that round trip.
 */
#pragma once
// Bounds-checked little- and big-endian field reads and text decoding shared by the parsers.
// Every read states the buffer it reads from; nothing here trusts an offset or a length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace exeinspect::bytes {

using Span = std::span<const uint8_t>;

// True when [offset, offset + count) lies inside a buffer of `size` bytes.
inline bool inside(int64_t size, int64_t offset, int64_t count) {
    if (offset < 0 || count < 0 || size < 0) return false;
    if (offset > size) return false;
    // Subtracting avoids the overflow that offset + count could hit. With size 10 and offset 8,
    // count 2 passes and 3 fails; offset 10 passes only with count 0.
    return count <= size - offset;
}

inline std::optional<int64_t> add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<int64_t> mul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<uint16_t> le16(Span b, int64_t p) {
    if (!inside(static_cast<int64_t>(b.size()), p, 2)) return std::nullopt;
    return static_cast<uint16_t>(b[p] | (b[p + 1] << 8));
}

inline std::optional<uint32_t> le32(Span b, int64_t p) {
    if (!inside(static_cast<int64_t>(b.size()), p, 4)) return std::nullopt;
    // Each byte is widened to unsigned before the shift, since a byte promoted to int could be
    // shifted into the sign bit by 24.
    return static_cast<uint32_t>(b[p]) | (static_cast<uint32_t>(b[p + 1]) << 8) |
           (static_cast<uint32_t>(b[p + 2]) << 16) | (static_cast<uint32_t>(b[p + 3]) << 24);
}

inline std::optional<uint32_t> be32(Span b, int64_t p) {
    if (!inside(static_cast<int64_t>(b.size()), p, 4)) return std::nullopt;
    return (static_cast<uint32_t>(b[p]) << 24) | (static_cast<uint32_t>(b[p + 1]) << 16) |
           (static_cast<uint32_t>(b[p + 2]) << 8) | static_cast<uint32_t>(b[p + 3]);
}

inline void putBE32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Does not check cp itself: callers must replace surrogates and values above 0x10FFFF first, as
// both decoders here do. U+20AC takes the three-byte branch and gives E2 82 AC.
inline void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// UTF-16 code units to UTF-8; unpaired surrogates become U+FFFD.
inline std::string utf16ToUTF8(const std::vector<uint16_t>& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra ++i then skips the low half, which would otherwise be read again as unpaired.
            appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendUTF8(out, 0xFFFD);
        } else {
            appendUTF8(out, u);
        }
    }
    return out;
}

// Decodes UTF-8 into code points; each invalid sequence becomes U+FFFD.
inline std::vector<uint32_t> decodeUTF8(Span b) {
    std::vector<uint32_t> out;
    size_t i = 0;
    while (i < b.size()) {
        uint8_t c = b[i];
        int need = 0;
        uint32_t cp = 0, min = 0;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // min is the smallest code point that needs this length, used below to refuse overlong
            // forms. C0 and C1 are not accepted as lead bytes because they could only start such
            // forms.
            need = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        size_t j = 1;
        bool ok = true;
        for (; j <= static_cast<size_t>(need); ++j) {
            if (i + j >= b.size() || (b[i + j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (b[i + j] & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // After a break, j counts the lead and the good continuation bytes, so the offending
            // byte is looked at again: E2 82 41 gives one U+FFFD, then 'A'. A complete but
            // forbidden sequence such as ED A0 80 is skipped whole.
            i += ok ? j : std::max<size_t>(j, 1);
            continue;
        }
        out.push_back(cp);
        i += need + 1;
    }
    return out;
}

inline std::string utf8Repaired(Span b) {
    std::string out;
    for (uint32_t cp : decodeUTF8(b)) appendUTF8(out, cp);
    return out;
}

inline bool isValidUTF8(Span b) {
    std::string r = utf8Repaired(b);
    // Equal size is not enough: E0 80 80 is repaired to the three bytes EF BF BD. A U+FFFD
    // properly encoded in the input survives the round trip and counts as valid.
    return r.size() == b.size() && (b.empty() || std::memcmp(r.data(), b.data(), b.size()) == 0);
}

}  // namespace exeinspect::bytes
