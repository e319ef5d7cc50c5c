/*
 * Writes RGBA pictures as PNG and reads such files back, using zlib for raw DEFLATE and building
 * the zlib wrapper and the chunks by hand. encode streams the rows through deflateRows into the
 * output and falls back to storedDeflate when compression fails. decodeOwn takes the size from
 * dimensions, joins the IDAT chunks and passes them to inflateRaw, with the exact expected length
 * as the output limit. Both directions rely on a filter byte of 0 before each row.
 */
#include "exe-inspect/PNGCodec.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "exe-inspect/Bytes.h"

namespace exeinspect {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// `type` must point to at least four characters. The CRC covers type and data but not the length,
// so its span starts at typeAt.
void putChunk(std::vector<uint8_t>& out, const char* type, std::span<const uint8_t> data) {
    bytes::putBE32(out, static_cast<uint32_t>(data.size()));
    size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    bytes::putBE32(out, PNGCodec::crc32(std::span(out).subspan(typeAt, 4 + data.size())));
}

}  // namespace

uint32_t PNGCodec::crc32(std::span<const uint8_t> data) {
    return static_cast<uint32_t>(crc32_z(0, data.data(), data.size()));
}

// An Adler-32 sum starts at 1, not 0; encode gives its running sum the same start.
uint32_t PNGCodec::adler32(std::span<const uint8_t> data) {
    return static_cast<uint32_t>(adler32_z(1, data.data(), data.size()));
}

// Each block has a five-byte header: the final flag, the length and its complement, low byte
// first. The 16-bit length limits a block to 65535 bytes, so 70000 bytes become blocks of 65535
// and 4465. The loop tests at the end so that empty input still yields the final block a valid
// stream needs.
std::vector<uint8_t> PNGCodec::storedDeflate(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(65535, data.size() - pos);
        bool last = pos + n == data.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(n));
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(~n));
        out.push_back(static_cast<uint8_t>(~n >> 8));
        out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
        pos += n;
    } while (pos < data.size());
    return out;
}

std::optional<std::vector<uint8_t>> PNGCodec::inflateRaw(std::span<const uint8_t> data,
                                                        int64_t limit) {
    // Negative window bits select raw DEFLATE, without a zlib header or trailer; callers strip
    // both first.
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    std::vector<uint8_t> out;
    std::array<uint8_t, 65536> chunk;
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        size_t got = chunk.size() - zs.avail_out;
        // Checked before the copy, so `out` never grows past `limit`; output of exactly `limit`
        // bytes is accepted.
        if (static_cast<int64_t>(out.size() + got) > limit) {
            rc = Z_DATA_ERROR;
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
        if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
            rc = Z_BUF_ERROR;  // input ended before the final block
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

namespace {

// Deflates the filtered rows (a 0 filter byte, then the row's pixels) straight from the picture
// onto the end of `out`, and their Adler-32 into `adler`; false when the compressor fails.
bool deflateRows(const RGBAImage& image, size_t rowBytes, std::vector<uint8_t>& out, uint32_t& adler) {
    z_stream zs{};
    if (deflateInit2(&zs, PNGCodec::compressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    const size_t rawBytes = static_cast<size_t>(image.height) * (rowBytes + 1);
    const size_t start = out.size();
    // A first guess of half the worst case plus 64 bytes; grow doubles the buffer when the rows
    // compress badly.
    out.resize(start + deflateBound(&zs, static_cast<uLong>(rawBytes)) / 2 + 64);
    zs.next_out = out.data() + start;
    zs.avail_out = static_cast<uInt>(out.size() - start);
    // The resize may move the buffer, so the write position is saved as an index and the zlib
    // pointers are set again.
    const auto grow = [&] {
        size_t used = static_cast<size_t>(zs.next_out - out.data());
        out.resize(out.size() * 2);
        zs.next_out = out.data() + used;
        zs.avail_out = static_cast<uInt>(out.size() - used);
    };
    // The Adler-32 is taken over the uncompressed bytes, as the zlib format requires, and has to
    // be summed here because a raw stream carries none.
    const auto feed = [&](const uint8_t* data, size_t n) {
        adler = static_cast<uint32_t>(adler32_z(adler, data, n));
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(n);
        while (zs.avail_in > 0) {
            if (zs.avail_out == 0) grow();
            if (deflate(&zs, Z_NO_FLUSH) != Z_OK) return false;
        }
        return true;
    };
    static const uint8_t kNoFilter = 0;
    bool ok = true;
    for (int64_t y = 0; ok && y < image.height; ++y) {
        ok = feed(&kNoFilter, 1) && feed(image.pixels.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
    }
    int rc = Z_OK;
    // Z_FINISH is repeated until the stream ends. Z_BUF_ERROR is no failure here: it means the
    // output is full, and grow makes room for the next try.
    while (ok && (rc = deflate(&zs, Z_FINISH)) != Z_STREAM_END) {
        if (rc != Z_OK && rc != Z_BUF_ERROR) ok = false;
        else if (zs.avail_out == 0) grow();
    }
    size_t end = static_cast<size_t>(zs.next_out - out.data());
    deflateEnd(&zs);
    // On failure everything written here is cut off again, so the caller can append another stream
    // at the same place. `adler` is not restored.
    out.resize(ok ? end : start);
    return ok;
}

}  // namespace

std::vector<uint8_t> PNGCodec::encode(const RGBAImage& image) {
    size_t rowBytes = static_cast<size_t>(image.width * 4);
    std::vector<uint8_t> out(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr;
    bytes::putBE32(ihdr, static_cast<uint32_t>(image.width));
    bytes::putBE32(ihdr, static_cast<uint32_t>(image.height));
    // Bit depth 8, colour type 6 (RGBA), then the standard compression and filter methods and no
    // interlacing.
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    putChunk(out, "IHDR", ihdr);

    // The IDAT chunk is written in place: length, type, zlib header, DEFLATE data, Adler-32.
    size_t idat = out.size();
    // The four length bytes are placeholders, filled in once the compressed size is known.
    out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x78, 0x9C});
    uint32_t adler = 1;
    if (!deflateRows(image, rowBytes, out, adler)) {
        std::vector<uint8_t> raw;
        raw.reserve(static_cast<size_t>(image.height) * (rowBytes + 1));
        for (int64_t y = 0; y < image.height; ++y) {
            raw.push_back(0);
            auto row = image.pixels.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y) * rowBytes);
            raw.insert(raw.end(), row, row + static_cast<ptrdiff_t>(rowBytes));
        }
        auto stored = storedDeflate(raw);
        out.insert(out.end(), stored.begin(), stored.end());
        // Recomputed from the start, because deflateRows may have summed some rows before it
        // failed.
        adler = adler32(raw);
    }
    bytes::putBE32(out, adler);
    // The chunk length leaves out the length and type fields. For a 1 x 1 picture in stored form
    // it is 2 + (5 + 5) + 4 = 16. The CRC then has to follow this patching and spans zlen + 4
    // bytes to include the type.
    uint32_t zlen = static_cast<uint32_t>(out.size() - idat - 8);
    for (int i = 0; i < 4; ++i) out[idat + i] = static_cast<uint8_t>(zlen >> (24 - 8 * i));
    bytes::putBE32(out, crc32(std::span(out).subspan(idat + 4, zlen + 4)));
    putChunk(out, "IEND", {});
    return out;
}

std::optional<PNGCodec::Size> PNGCodec::dimensions(std::span<const uint8_t> d) {
    if (d.size() < 24 || std::memcmp(d.data(), kSignature, 8) != 0 ||
        std::memcmp(d.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    // Signature, chunk length and chunk type take 8 + 4 + 4 = 16 bytes, so the width is at 16 and
    // the height at 20.
    uint32_t w = *bytes::be32(d, 16), h = *bytes::be32(d, 20);
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
}

std::optional<RGBAImage> PNGCodec::decodeOwn(std::span<const uint8_t> d) {
    auto size = dimensions(d);
    if (!size || d.size() < 34 || d[24] != 8 || d[25] != 6) return std::nullopt;
    // Each side is tested before the product, which keeps the 64-bit multiplication from
    // overflowing.
    if (size->width > maxDecodePixels || size->height > maxDecodePixels ||
        size->width * size->height > maxDecodePixels)
        return std::nullopt;
    int64_t len = static_cast<int64_t>(d.size());
    std::vector<uint8_t> stream;
    // The first chunk after IHDR: 8 signature bytes plus 4 + 4 + 13 + 4 for IHDR itself.
    int64_t pos = 33;
    while (len - pos >= 8) {
        int64_t chunkLen = *bytes::be32(d, pos);
        int64_t next = pos + 12 + chunkLen;
        if (next > len) break;
        if (std::memcmp(d.data() + pos + 4, "IDAT", 4) == 0)
            stream.insert(stream.end(), d.begin() + pos + 8, d.begin() + pos + 8 + chunkLen);
        pos = next;
    }
    if (stream.size() <= 6) return std::nullopt;
    int64_t rowBytes = size->width * 4 + 1;
    int64_t expected = size->height * rowBytes;
    // Steps over the two-byte zlib header and the four-byte Adler-32. A 16 x 16 picture must
    // inflate to exactly 16 * 65 = 1040 bytes; more hits the limit and less fails the size test.
    auto raw = inflateRaw(std::span(stream).subspan(2, stream.size() - 6), expected);
    if (!raw || static_cast<int64_t>(raw->size()) != expected) return std::nullopt;
    RGBAImage img;
    img.width = size->width;
    img.height = size->height;
    img.pixels.reserve(static_cast<size_t>(size->width * size->height * 4));
    for (int64_t y = 0; y < size->height; ++y) {
        auto row = raw->begin() + y * rowBytes;
        if (*row != 0) return std::nullopt;
        img.pixels.insert(img.pixels.end(), row + 1, row + rowBytes);
    }
    return img;
}

}  // namespace exeinspect
