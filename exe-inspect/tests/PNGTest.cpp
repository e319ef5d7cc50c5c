/*
 * Checks PNG encoding and decoding, pixel resampling and the building of ICNS icon families,
 * partly against independent results from zlib, pngcheck and Pillow. Many tests draw a seeded
 * picture with pattern(), encode it, take the bytes apart with chunks() or icnsElements(), and
 * compare the pieces with literals or with another decoder's output. For unusual PNG input they go
 * the other way and assemble a file with chunk(), which computes a valid CRC. The helpers share no
 * state; files for the outside tools go to paths from tempPath().
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "exe-inspect/Bytes.h"
#include "exe-inspect/ExeIconExtractor.h"
#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PNGCodec.h"
#include "exe-inspect/RGBAImage.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

// The same seed gives the same picture with every conforming library, because the C++ standard
// fixes the output of std::mt19937. About one byte in seven is fully random and the rest keep just
// their high four bits, so the data can be compressed without being uniform.
RGBAImage pattern(int64_t w, int64_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    RGBAImage img{w, h, Bytes(static_cast<size_t>(w * h * 4))};
    for (auto& b : img.pixels) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : (rng() & 0xF0));
    return img;
}

struct Chunk {
    std::string type;
    Bytes data;
    uint32_t crc;
};

// Walks the chunks after the 8-byte signature. Each takes 12 bytes besides its data: big-endian
// length, type and trailing CRC. The input has to be a complete PNG, since the length field
// decides how far each copy reads. The CRC is stored as found, not verified.
std::vector<Chunk> chunks(const Bytes& png) {
    std::vector<Chunk> out;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        uint32_t len = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        Chunk c{std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len), 0};
        size_t at = pos + 8 + len;
        c.crc = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        out.push_back(c);
        pos = at + 4;
    }
    return out;
}

Bytes chunk(const std::string& type, const Bytes& data) {
    Bytes out;
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(data.size() >> (8 * i)));
    // The CRC covers type and data but not the length, so those two are joined and hashed as one
    // buffer.
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    uint32_t crc = static_cast<uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

// Rebuilds a PNG from its IHDR and a zlib stream split into IDAT chunks of `piece` bytes, with a
// text chunk between the first two.
Bytes resplit(const Bytes& png, size_t piece) {
    auto cs = chunks(png);
    Bytes z = cs[1].data;
    Bytes out(png.begin(), png.begin() + 8);
    Bytes ihdr = chunk("IHDR", cs[0].data);
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    // piece must be above zero or the loop makes no progress. The cuts ignore the stream's
    // structure, so a decoder has to join the parts before inflating: with 7, the first part holds
    // two zlib header bytes and five bytes of deflate data.
    for (size_t at = 0; at < z.size(); at += piece) {
        Bytes part = chunk("IDAT", Bytes(z.begin() + at, z.begin() + std::min(z.size(), at + piece)));
        out.insert(out.end(), part.begin(), part.end());
        if (at == 0) {
            Bytes text = chunk("tEXt", Bytes{'a', 0, 'b'});
            out.insert(out.end(), text.begin(), text.end());
        }
    }
    Bytes end = chunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// The zlib-wrapped image data of a PNG, inflated by zlib itself (header and Adler-32 checked).
std::optional<Bytes> inflateWithZlib(const Bytes& z, size_t expected) {
    Bytes out(expected);
    // len goes in as the capacity and comes back as the real length. Data longer than expected
    // makes uncompress fail, giving nullopt, while shorter data succeeds and is trimmed.
    uLongf len = static_cast<uLongf>(expected);
    if (uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size())) != Z_OK) return std::nullopt;
    out.resize(len);
    return out;
}

struct IcnsElement {
    std::string type;
    Bytes data;
};
// An element's length includes its own 8-byte header, unlike a PNG chunk's, so pos advances by len
// alone. Each length must therefore be at least 8.
std::vector<IcnsElement> icnsElements(const Bytes& icns) {
    std::vector<IcnsElement> out;
    for (size_t pos = 8; pos + 8 <= icns.size();) {
        uint32_t len = (icns[pos + 4] << 24) | (icns[pos + 5] << 16) | (icns[pos + 6] << 8) | icns[pos + 7];
        out.push_back({std::string(icns.begin() + pos, icns.begin() + pos + 4),
                       Bytes(icns.begin() + pos + 8, icns.begin() + pos + len)});
        pos += len;
    }
    return out;
}

std::vector<std::string> types(const std::vector<IcnsElement>& els) {
    std::vector<std::string> out;
    for (auto& e : els) out.push_back(e.type);
    return out;
}

}  // namespace

// For one pixel the raw data is five bytes: filter type 0 and four channel values. The IHDR ends
// in depth 8, colour type 6 (RGBA) and three zeros for compression, filter and interlace. IEND has
// no data, so its CRC is a constant.
TEST(PNGCodec, OnePixelLayout) {
    Bytes png = PNGCodec::encode({1, 1, {10, 20, 30, 40}});
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10}));
    auto cs = chunks(png);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[0].type, "IHDR");
    EXPECT_EQ(cs[0].data, (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
    EXPECT_EQ(cs[1].type, "IDAT");
    EXPECT_EQ(Bytes(cs[1].data.begin(), cs[1].data.begin() + 2), (Bytes{0x78, 0x9C}));
    EXPECT_EQ(inflateWithZlib(cs[1].data, 5), (Bytes{0, 10, 20, 30, 40}));
    EXPECT_EQ(Bytes(png.end() - 12, png.end()), (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

TEST(PNGCodec, ChecksumsAgreeWithZlib) {
    EXPECT_EQ(PNGCodec::crc32(Bytes{'I', 'E', 'N', 'D'}), 0xAE426082u);
    EXPECT_EQ(PNGCodec::crc32(Bytes{}), 0u);
    EXPECT_EQ(PNGCodec::adler32(Bytes{}), 1u);
    std::mt19937 rng(5);
    // 5552 is the longest run for which Adler-32 can postpone its modulo without overflowing
    // 32-bit sums, so 5552 and 5553 lie on either side of that boundary.
    for (size_t n : {1u, 17u, 5552u, 5553u, 100000u}) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        if (n == 100000u) std::fill(b.begin(), b.end(), 0xFF);  // sums near the modulus
        EXPECT_EQ(PNGCodec::crc32(b), ::crc32(0, b.data(), static_cast<uInt>(n))) << n;
        EXPECT_EQ(PNGCodec::adler32(b), ::adler32(1, b.data(), static_cast<uInt>(n))) << n;
    }
}

TEST(PNGCodec, EncodedFilesPassPngcheckAndDecodeInPillow) {
    // Outside tools check each file besides the library's own decoder, so a mistake made alike in
    // encoder and decoder would still show.
    for (auto [w, h] : {std::pair{1, 1}, {37, 5}, {256, 256}, {3, 300}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        RGBAImage img = pattern(w, h, static_cast<uint32_t>(w * 1000 + h));
        Bytes png = PNGCodec::encode(img);
        std::string path = tempPath("encoded-" + std::to_string(w) + "x" + std::to_string(h) + ".png");
        writeFile(path, png);
        auto check = run("pngcheck -q '" + path + "' 2>&1");
        EXPECT_TRUE(check) << path;
        auto pillow = decodeWithPillow(png, "pillow-" + std::to_string(w) + ".png");
        ASSERT_TRUE(pillow);
        EXPECT_EQ(*pillow, img);
        EXPECT_EQ(PNGCodec::decodeOwn(png), img);
        EXPECT_EQ(PNGCodec::dimensions(png), (PNGCodec::Size{w, h}));
        // Split IDAT with another chunk between the parts still reads back.
        EXPECT_EQ(PNGCodec::decodeOwn(resplit(png, 7)), img);
    }
}

// A stored deflate block has a 5-byte header: the final flag, then the length and its bitwise
// complement, both little-endian. The 16-bit length allows at most 65535 bytes, so one byte more
// needs a second block. Empty input still yields one final block of length zero.
TEST(PNGCodec, StoredBlockFallback) {
    EXPECT_EQ(PNGCodec::storedDeflate(Bytes{}), (Bytes{1, 0, 0, 0xFF, 0xFF}));
    Bytes a(65535, 3), b(65536, 4);
    Bytes sa = PNGCodec::storedDeflate(a), sb = PNGCodec::storedDeflate(b);
    EXPECT_EQ(sa.size(), 65535u + 5);
    EXPECT_EQ(Bytes(sa.begin(), sa.begin() + 5), (Bytes{1, 0xFF, 0xFF, 0, 0}));
    EXPECT_EQ(sb.size(), 65536u + 10);
    EXPECT_EQ(Bytes(sb.begin(), sb.begin() + 5), (Bytes{0, 0xFF, 0xFF, 0, 0}));
    // The second header begins after 5 + 65535 bytes, at 65540. Its length of 1 is stored as 1, 0
    // and the complement as 0xFE, 0xFF.
    EXPECT_EQ(Bytes(sb.begin() + 65540, sb.begin() + 65545), (Bytes{1, 1, 0, 0xFE, 0xFF}));
    for (const Bytes* data : {&a, &b}) {
        auto stored = PNGCodec::storedDeflate(*data);
        EXPECT_EQ(PNGCodec::inflateRaw(stored, 1 << 20), *data);
    }
    // A PNG whose image data is stored blocks reads back like any other.
    RGBAImage img = pattern(200, 100, 9);
    Bytes png = PNGCodec::encode(img);
    auto cs = chunks(png);
    // A row is one filter byte plus 200 * 4 channel bytes, 801 in all.
    Bytes raw = *inflateWithZlib(cs[1].data, 100 * 801);
    Bytes z = {0x78, 0x9C};
    Bytes stored = PNGCodec::storedDeflate(raw);
    z.insert(z.end(), stored.begin(), stored.end());
    // The zlib trailer is the Adler-32 of the uncompressed bytes, big-endian. It must be appended
    // before z is copied into a chunk below.
    bytes::putBE32(z, PNGCodec::adler32(raw));
    Bytes rebuilt(png.begin(), png.begin() + 33);
    for (const Bytes& c : {chunk("IDAT", z), chunk("IEND", {})}) rebuilt.insert(rebuilt.end(), c.begin(), c.end());
    EXPECT_EQ(inflateWithZlib(z, raw.size()), raw);
    EXPECT_EQ(PNGCodec::decodeOwn(rebuilt), img);
}

TEST(PNGCodec, DecodeOwnRefusesOtherPNGs) {
    RGBAImage img = pattern(4, 3, 1);
    Bytes png = PNGCodec::encode(img);
    auto cs = chunks(png);
    Bytes raw = *inflateWithZlib(cs[1].data, 3 * 17);
    // Recompresses altered rows under the unchanged signature and IHDR (8 + 25 = 33 bytes). The
    // Adler-32 and chunk CRCs are computed afresh, so a refusal comes from the rows themselves and
    // not from a bad checksum.
    auto withRaw = [&](Bytes r) {
        Bytes z(static_cast<size_t>(compressBound(static_cast<uLong>(r.size()))));
        uLongf len = static_cast<uLongf>(z.size());
        compress(z.data(), &len, r.data(), static_cast<uLong>(r.size()));
        z.resize(len);
        Bytes out(png.begin(), png.begin() + 33);
        for (const Bytes& c : {chunk("IDAT", z), chunk("IEND", {})}) out.insert(out.end(), c.begin(), c.end());
        return out;
    };
    ASSERT_EQ(PNGCodec::decodeOwn(withRaw(raw)), img);  // the rebuild itself is sound
    Bytes filtered = raw;
    filtered[17] = 1;  // second row uses Sub
    Bytes extra = raw;
    extra.push_back(0);
    Bytes cut = png;
    // Removes the 12-byte IEND, then the IDAT's CRC and its last four data bytes, so the chunk's
    // length field promises more than the file holds.
    cut.resize(png.size() - 12 - 8);  // IDAT data short, IEND gone
    Bytes zeroHeight = png;
    put32(zeroHeight, 20, 0);
    Bytes notIHDR = png;
    notIHDR[12] = 'X';
    std::string greyPath = tempPath("grey.png"), palPath = tempPath("pal.png"), deepPath = tempPath("deep.png");
    ASSERT_TRUE(run("/usr/bin/python3 -c \"from PIL import Image; "
                    "Image.new('L',(4,3),7).save('" + greyPath + "', compress_level=0); "
                    "Image.new('P',(4,3),1).save('" + palPath + "'); "
                    "Image.new('I;16',(4,3),300).save('" + deepPath + "')\""));
    // Width and height occupy offsets 16 to 23, so the 23-byte case stops one byte before the
    // height is complete.
    struct Case {
        const char* name;
        Bytes data;
    } cases[] = {
        {"row filter Sub", withRaw(filtered)}, {"too much data", withRaw(extra)},
        {"IDAT cut short", cut},               {"zero height", zeroHeight},
        {"first chunk not IHDR", notIHDR},     {"23 bytes", Bytes(png.begin(), png.begin() + 23)},
        {"grey", readFile(greyPath)},          {"palette", readFile(palPath)},
        {"16-bit", readFile(deepPath)},
    };
    for (auto& c : cases) EXPECT_FALSE(PNGCodec::decodeOwn(c.data)) << c.name;
    // dimensions() is less strict than decodeOwn(): it accepts the grey picture, but not a zero
    // height or a different first chunk.
    EXPECT_FALSE(PNGCodec::dimensions(zeroHeight));
    EXPECT_FALSE(PNGCodec::dimensions(notIHDR));
    EXPECT_TRUE(PNGCodec::dimensions(readFile(greyPath)));
    // A header claiming a picture far beyond any icon is refused before inflating.
    Bytes giant = png;
    put32(giant, 16, 0);
    giant[16] = 0x00, giant[17] = 0x10, giant[18] = 0, giant[19] = 0;  // 1,048,576 wide
    EXPECT_FALSE(PNGCodec::decodeOwn(giant));
}

TEST(RGBAImage, Resampling) {
    RGBAImage img = pattern(16, 16, 3);
    EXPECT_EQ(img.resized(0, 10), RGBAImage{});
    EXPECT_EQ(img.resized(16, 16), img);
    EXPECT_EQ(img.scaledNearest(1), img);
    RGBAImage big = img.scaledNearest(8);
    ASSERT_EQ(big.width, 128);
    for (int64_t y = 0; y < 128; ++y)
        for (int64_t x = 0; x < 128; ++x) ASSERT_EQ(big.pixel(x, y), img.pixel(x / 8, y / 8));

    RGBAImage clear{3, 3, Bytes(36, 0)};
    for (size_t i = 0; i < 36; i += 4) clear.pixels[i] = 200;  // red but fully transparent
    // Colour is weighted by alpha, so the red of invisible pixels must not reach the result, not
    // even in its colour channels.
    EXPECT_EQ(clear.resized(7, 5).pixels, Bytes(7 * 5 * 4, 0));

    // Mixing with a transparent neighbour keeps the colour and halves the alpha.
    RGBAImage half{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
    // Alpha averages to 127.5 and rounds to 128. Red weighted by alpha is (255 * 255 + 0 * 0) /
    // 255 = 255, where a plain average would darken it to about 128.
    EXPECT_EQ(half.resized(1, 1).pixels, (Bytes{255, 0, 0, 128}));
    RGBAImage flat{5, 5, {}};
    for (int i = 0; i < 25; ++i) flat.pixels.insert(flat.pixels.end(), {9, 99, 199, 255});
    RGBAImage flatSmall = flat.resized(3, 2);
    for (size_t i = 0; i < flatSmall.pixels.size(); i += 4)
        EXPECT_EQ(Bytes(flatSmall.pixels.begin() + i, flatSmall.pixels.begin() + i + 4), (Bytes{9, 99, 199, 255}));
}

TEST(ICNSWriter, Layout) {
    // The bare header holds the magic and a big-endian total length that counts the header itself.
    // Entries with empty data are left out, and so are sizes such as 48 and 24 that have no slot.
    Bytes empty = {'i', 'c', 'n', 's', 0, 0, 0, 8};
    EXPECT_EQ(ICNSWriter::icns({}), empty);
    EXPECT_EQ(ICNSWriter::icns({{32, {}}, {48, {1, 2}}, {24, {3}}}), empty);

    Bytes p(100, 7);
    Bytes one = ICNSWriter::icns({{32, p}});
    // A 32-pixel picture serves two types, 16 points at double scale and 32 at single scale, so it
    // is stored twice: 8 + 2 * 108 = 224.
    EXPECT_EQ(one.size(), 8 + 2 * (100 + 8u));
    EXPECT_EQ(Bytes(one.begin() + 4, one.begin() + 8), (Bytes{0, 0, 0, 224}));
    auto els = icnsElements(one);
    EXPECT_EQ(types(els), (std::vector<std::string>{"ic11", "icp5"}));
    EXPECT_EQ(els[0].data, p);
    EXPECT_EQ(els[1].data, p);
    EXPECT_EQ(types(icnsElements(ICNSWriter::icns({{1024, p}}))), std::vector<std::string>{"ic10"});
    EXPECT_EQ(types(icnsElements(ICNSWriter::icns({{128, p}}))), std::vector<std::string>{"ic07"});
    // When a size is given twice, the later entry wins.
    auto twice = icnsElements(ICNSWriter::icns({{16, Bytes{1}}, {16, Bytes{2}}}));
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].type, "icp4");
    EXPECT_EQ(twice[0].data, Bytes{2});
    // Elements come out by rising size, whatever the input order.
    EXPECT_EQ(types(icnsElements(ICNSWriter::icns({{512, p}, {64, p}, {16, p}}))),
              (std::vector<std::string>{"icp4", "ic12", "icp6", "ic14", "ic09"}));
}

TEST(ICNS, FamiliesFromIcons) {
    auto dibIcon = [](int64_t size, int64_t bits, uint32_t seed) {
        return ExeIconImage{size, size, bits, PNGCodec::encode(pattern(size, size, seed)), false};
    };
    // A missing family becomes an empty map. Looking up an absent type with [] yields empty bytes,
    // so a comparison fails normally instead of throwing.
    auto slots = [](const std::optional<Bytes>& icns) {
        std::map<std::string, Bytes> out;
        if (icns)
            for (auto& e : icnsElements(*icns)) out[e.type] = e.data;
        return out;
    };
    // A 48-pixel DIB icon fills slot 64 (bilinear) and slot 128 (that doubled).
    ExeIconImage i48 = dibIcon(48, 32, 1);
    auto s = slots(ExeIconExtractor::icns({i48}));
    // The expected 128 picture is built from this 64-pixel one and not from the 48-pixel source,
    // because resizing directly would give different pixels.
    RGBAImage want64 = PNGCodec::decodeOwn(i48.png)->resized(64, 64);
    EXPECT_EQ(PNGCodec::decodeOwn(s["ic12"]), want64);
    EXPECT_EQ(PNGCodec::decodeOwn(s["ic07"]), want64.scaledNearest(2));
    EXPECT_EQ(s.size(), 3u);  // ic12, icp6, ic07

    ExeIconImage i16 = dibIcon(16, 4, 2);
    s = slots(ExeIconExtractor::icns({i16}));
    EXPECT_EQ(s["icp4"], i16.png);
    EXPECT_EQ(PNGCodec::decodeOwn(s["ic07"]), PNGCodec::decodeOwn(i16.png)->scaledNearest(8));

    // An exact PNG resource that the own reader cannot read stays alone.
    Bytes foreign = PNGCodec::encode(pattern(32, 32, 3));
    // Offset 25 follows the signature, chunk length and type, both dimensions and the bit depth (8
    // + 8 + 8 + 1). The bytes can be copied unchanged into both 32-pixel types, but no 128 slot
    // can be derived from pixels that cannot be read.
    foreign[25] = 2;  // colour type RGB: not ours
    s = slots(ExeIconExtractor::icns({{32, 32, 32, foreign, true}}));
    EXPECT_EQ(s, (std::map<std::string, Bytes>{{"ic11", foreign}, {"icp5", foreign}}));

    // An exact 64 at 4 bits beats a resized 48 at 32 bits, in either order.
    ExeIconImage i64 = dibIcon(64, 4, 4);
    // An exact size counts before colour depth.
    EXPECT_EQ(slots(ExeIconExtractor::icns({i64, i48}))["ic12"], i64.png);
    EXPECT_EQ(slots(ExeIconExtractor::icns({i48, i64}))["ic12"], i64.png);

    // Skipped: PNG resources of odd sizes, anything above 512 but 512 itself, non-square icons.
    EXPECT_FALSE(ExeIconExtractor::icns({{20, 20, 32, PNGCodec::encode(pattern(20, 20, 5)), true},
                                         {600, 600, 32, {1}, false},
                                         {16, 32, 32, {1}, false}}));
    EXPECT_FALSE(ExeIconExtractor::icns({}));
}

TEST(ICNS, ProgramIconFamilyOpensInPillow) {
    auto icons = ExeIconExtractor::iconsOfFile(fixture("app64.exe"));
    ASSERT_TRUE(icons);
    auto icns = ExeIconExtractor::icns(*icons);
    ASSERT_TRUE(icns);
    std::string path = tempPath("app64.icns");
    writeFile(path, *icns);
    // Pillow lists a size as width, height and scale, so width times scale gives pixels, and the
    // set merges types of equal pixel size, such as 16 at scale 2 and 32 at scale 1.
    auto sizes = run("/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + path +
                     "'); print(sorted(set(s[0]*s[2] for s in im.info['sizes'])))\"");
    ASSERT_TRUE(sizes);
    // 16 and 32 exact, 48 resized into 64, 256 exact; no 128 slot since 256 is filled.
    EXPECT_EQ(*sizes, "[16, 32, 64, 256]\n");
    EXPECT_EQ(types(icnsElements(*icns)),
              (std::vector<std::string>{"icp4", "ic11", "icp5", "ic12", "icp6", "ic13", "ic08"}));
}
