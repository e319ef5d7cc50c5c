/*
 * Decodes a headerless-file bitmap of the icon kind, colour rows followed by a one-bit
 * transparency mask, into top-down RGBA. The header fields are checked first, then the offsets of
 * table, pixels and mask are derived from them and compared with the length, and only then are
 * pixels read. Transparency is settled last: from the image's own alpha if it has some, otherwise
 * from the mask, otherwise as fully opaque.
 */
#include "exe-inspect/DIBDecoder.h"

#include "exe-inspect/Bytes.h"

namespace exeinspect {

std::optional<RGBAImage> DIBDecoder::decode(std::span<const uint8_t> d) {
    int64_t len = static_cast<int64_t>(d.size());
    if (len < 4) return std::nullopt;
    int64_t headerSize = static_cast<int32_t>(*bytes::le32(d, 0));
    // At least 40 bytes of header make the fixed field reads below valid; a size with the top bit
    // set turns negative and is refused.
    if (headerSize < 40 || headerSize > 124 || len < headerSize) return std::nullopt;
    int64_t width = static_cast<int32_t>(*bytes::le32(d, 4));
    int64_t heightField = static_cast<int32_t>(*bytes::le32(d, 8));
    int64_t bitCount = *bytes::le16(d, 14);
    int64_t compression = static_cast<int32_t>(*bytes::le32(d, 16));
    int64_t coloursUsed = static_cast<int32_t>(*bytes::le32(d, 32));
    bool topDown = heightField < 0;
    if (topDown) heightField = -heightField;
    if (width < 1 || width > maxWidth || heightField < 2 || heightField > maxHeightField)
        return std::nullopt;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return std::nullopt;

    int64_t tableEntries = 0;
    int64_t pixelStart = headerSize;
    if (compression == 0) {
        if (bitCount <= 8) {
            int64_t full = int64_t{1} << bitCount;
            // A count of zero or less means a full table, and a larger one is cut to it: at 4
            // bits, both 0 and 300 give 16.
            tableEntries = coloursUsed < 1 ? full : std::min(coloursUsed, full);
        }
    } else if (compression == 3) {
        if (bitCount != 32) return std::nullopt;
        // The three colour masks stand behind a bare 40-byte header.
        if (headerSize == 40) pixelStart = 52;
    } else {
        return std::nullopt;
    }
    pixelStart += 4 * tableEntries;

    // The height field covers colour and mask rows together, so 64 means a 32-row image.
    int64_t height = heightField / 2;
    // Rows are padded to four bytes: 5 pixels at 24 bits are 15 bytes, stored as 16.
    int64_t stride = (bitCount * width + 31) / 32 * 4;
    int64_t maskStride = (width + 31) / 32 * 4;
    int64_t colourEnd = pixelStart + height * stride;
    int64_t maskEnd = colourEnd + height * maskStride;
    // Only the colour rows are required; a missing mask is dealt with below.
    if (len < colourEnd) return std::nullopt;

    RGBAImage img;
    img.width = width;
    img.height = height;
    img.pixels.assign(static_cast<size_t>(width * height * 4), 0);
    bool anyAlpha = false;
    for (int64_t y = 0; y < height; ++y) {
        int64_t stored = topDown ? y : height - 1 - y;
        int64_t row = pixelStart + stored * stride;
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* out = &img.pixels[static_cast<size_t>((y * width + x) * 4)];
            if (bitCount == 24) {
                const uint8_t* p = &d[row + 3 * x];
                out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = 255;
            } else if (bitCount == 32) {
                const uint8_t* p = &d[row + 4 * x];
                out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = p[3];
                if (p[3] != 0) anyAlpha = true;
            } else {
                int64_t bit = x * bitCount;
                uint8_t byte = d[row + bit / 8];
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0.
                int shift = 8 - static_cast<int>(bit % 8) - static_cast<int>(bitCount);
                int64_t index = (byte >> shift) & ((1 << bitCount) - 1);
                // A short table may have fewer entries than the index can name; clamping keeps the
                // read inside it.
                index = std::min(index, tableEntries - 1);
                const uint8_t* c = &d[headerSize + 4 * index];
                out[0] = c[2], out[1] = c[1], out[2] = c[0], out[3] = 255;
            }
        }
    }

    // One non-zero alpha byte is enough to keep the stored alpha and ignore the mask. If they are
    // all zero, the image would be invisible, so the mask decides.
    if (bitCount == 32 && anyAlpha) return img;
    if (len < maskEnd) {
        for (int64_t i = 0; i < width * height; ++i) img.pixels[static_cast<size_t>(i * 4 + 3)] = 255;
        return img;
    }
    for (int64_t y = 0; y < height; ++y) {
        int64_t stored = topDown ? y : height - 1 - y;
        int64_t row = colourEnd + stored * maskStride;
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* out = &img.pixels[static_cast<size_t>((y * width + x) * 4)];
            bool transparent = (d[row + x / 8] >> (7 - x % 8)) & 1;
            if (transparent) {
                out[0] = out[1] = out[2] = out[3] = 0;
            } else {
                // Needed for 32-bit pixels, whose alpha is still zero here.
                out[3] = 255;
            }
        }
    }
    return img;
}

}  // namespace exeinspect
