/*
 * Tests the path from raw bytes to finished icons for programs, icon files and installer packages.
 * Raw directory entries are read first, by an icon-file route or a program route, and both feed
 * the same step: it keeps stored PNGs as they are and decodes bitmaps to encode them as PNG.
 * Expected pixels come from images already extracted into the fixtures, while limits and refusals
 * are tried on byte buffers built here. An absent result means the input was not accepted as its
 * format; a present but empty one means it was accepted and gave no usable icon. Callers can tell
 * the two apart, so a change must not merge them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exe-inspect/DIBDecoder.h"
#include "exe-inspect/ExeIconExtractor.h"
#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PNGCodec.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "exe-inspect/PEResources.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

// Equal where it can be seen: same alpha everywhere, same colour where alpha is not zero.
::testing::AssertionResult sameVisiblePixels(const RGBAImage& a, const RGBAImage& b) {
    // The sizes have to match before the loops start, because b is indexed with the bounds of a.
    if (a.width != b.width || a.height != b.height)
        return ::testing::AssertionFailure() << a.width << "x" << a.height << " vs " << b.width
                                             << "x" << b.height;
    for (int64_t y = 0; y < a.height; ++y)
        for (int64_t x = 0; x < a.width; ++x) {
            auto p = a.pixel(x, y), q = b.pixel(x, y);
            // Alpha is compared first. A fully transparent pixel may differ in colour, so 9 9 9 0
            // equals 0 0 0 0, while 9 9 9 1 against 8 9 9 1 is a mismatch.
            if (p[3] != q[3] || (p[3] != 0 && (p[0] != q[0] || p[1] != q[1] || p[2] != q[2])))
                return ::testing::AssertionFailure()
                       << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " "
                       << int(p[2]) << " " << int(p[3]) << " vs " << int(q[0]) << " " << int(q[1])
                       << " " << int(q[2]) << " " << int(q[3]);
        }
    return ::testing::AssertionSuccess();
}

// icotool's own reading of the n-th image of an icon file.
RGBAImage icotoolPixels(const std::string& ico, int index) {
    for (const auto& e : std::filesystem::directory_iterator(fixture("extracted"))) {
        std::string name = e.path().filename().string();
        // The underscore after the index keeps image 1 from matching a file of image 10 or 12.
        if (name.rfind(ico + "_" + std::to_string(index) + "_", 0) == 0 &&
            e.path().extension() == ".rgba")
            return *readRGBA(e.path().string());
    }
    // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void. The
    // empty image handed back then also fails the size comparison against a decoded icon.
    ADD_FAILURE() << "no extracted image " << ico << " " << index;
    return {};
}

// An icon bitmap with settable header fields. Tests fill it by position, so reordering the fields
// would silently change their meaning. The height counts colour rows and mask rows together, as
// icon bitmaps do: the default of 2 by 4 describes an image of 2 by 2 pixels.
struct DIB {
    int32_t headerSize = 40, width = 2, height = 4;
    uint16_t bitCount = 32;
    int32_t compression = 0, coloursUsed = 0;
    Bytes palette, colour, mask;

    // Lays out header, palette, colour rows and mask rows in that order, without padding or
    // checking them, so callers can build broken bitmaps too. Rows must arrive already filled up
    // to a multiple of 4 bytes. Header fields not written here stay zero, and headerSize has to be
    // at least 36 for the colour count at offset 32 to lie inside the header.
    Bytes build() const {
        Bytes b(static_cast<size_t>(headerSize), 0);
        put32(b, 0, static_cast<uint32_t>(headerSize));
        put32(b, 4, static_cast<uint32_t>(width));
        // The cast keeps the bits of a negative height, which marks a bitmap whose rows run from
        // the top down.
        put32(b, 8, static_cast<uint32_t>(height));
        put16(b, 12, 1);
        put16(b, 14, bitCount);
        put32(b, 16, static_cast<uint32_t>(compression));
        put32(b, 32, static_cast<uint32_t>(coloursUsed));
        b.insert(b.end(), palette.begin(), palette.end());
        b.insert(b.end(), colour.begin(), colour.end());
        b.insert(b.end(), mask.begin(), mask.end());
        return b;
    }
};

// Gives neighbouring pixels different colours and mostly partial alpha, so swapped channels or
// rows would show. Pixel 2,1 becomes 14 5 3 9; larger images wrap around at 256.
RGBAImage gradient(int64_t w, int64_t h) {
    RGBAImage img{w, h, {}};
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
                                                 static_cast<uint8_t>(x ^ y), static_cast<uint8_t>((x + y) * 3)});
    return img;
}

}  // namespace

TEST(Icons, IcoFilesDecodeToIcotoolsPixels) {
    for (const char* ico : {"app", "pal"}) {
        SCOPED_TRACE(ico);
        Bytes data = readFile(fixture(std::string(ico) + ".ico"));
        auto raw = IcoDecoder::rawEntries(data);
        ASSERT_TRUE(raw);
        // The comparison counts as 1 when true, so app must have 4 entries and pal 3.
        ASSERT_EQ(raw->size(), 4u - (ico == std::string("pal")));
        auto images = ExeIconExtractor::images(*raw);
        ASSERT_EQ(images.size(), raw->size());
        for (size_t i = 0; i < images.size(); ++i) {
            SCOPED_TRACE(i);
            // Ids are 1-based positions in the directory, which is also how the extracted
            // reference images are numbered.
            EXPECT_EQ((*raw)[i].id, static_cast<int64_t>(i + 1));
            RGBAImage want = icotoolPixels(ico, static_cast<int>(i + 1));
            // A stored PNG may come from any encoder and is read with Pillow; a bitmap was encoded
            // by this library, so its own decoder can read it back.
            auto mine = images[i].wasPNG ? decodeWithPillow(images[i].png, "ico-entry.png")
                                         : PNGCodec::decodeOwn(images[i].png);
            ASSERT_TRUE(mine);
            EXPECT_TRUE(sameVisiblePixels(*mine, want));
            EXPECT_EQ(images[i].width, want.width);
            // A stored PNG is reported with 32 bits whatever its directory entry says, while a
            // bitmap keeps the depth of its entry.
            EXPECT_EQ(images[i].bitCount, images[i].wasPNG ? 32 : (*raw)[i].bitCount);
        }
    }
    // The stored PNG entry passes through byte for byte.
    auto icons = WindowsFileIcon::iconsOfFile(fixture("app.ico"));
    ASSERT_TRUE(icons);
    ASSERT_EQ(icons->size(), 4u);
    EXPECT_TRUE(icons->back().wasPNG);
    EXPECT_EQ(icons->back().png, readFile(fixture("g256.png")));
}

TEST(Icons, ProgramIconsEqualTheIconFileTheyWereBuiltFrom) {
    auto fromIco = WindowsFileIcon::iconsOfFile(fixture("app.ico"));
    for (const char* name : {"app64.exe", "arm64.exe", "lib32.dll"}) {
        SCOPED_TRACE(name);
        auto icons = ExeIconExtractor::iconsOfFile(fixture(name));
        ASSERT_TRUE(icons);
        // Compares size, depth, PNG bytes and the stored-PNG flag of every icon, and their order,
        // so the program route must lead to the same result as the icon-file route.
        EXPECT_EQ(*icons, *fromIco);
        auto raw = ExeIconExtractor::rawEntries(ExeByteSource::fromData(readFile(fixture(name))));
        ASSERT_TRUE(raw);
        std::vector<int64_t> widths;
        for (auto& r : *raw) widths.push_back(r.width);
        EXPECT_EQ(widths, (std::vector<int64_t>{16, 32, 48, 256}));
    }
    // A program without icons gives an empty list, which an absent optional does not equal. The
    // two lines after it expect absence, for a file that is no program and for one that does not
    // exist.
    EXPECT_EQ(ExeIconExtractor::iconsOfFile(fixture("tool32.exe")), std::vector<ExeIconImage>{});
    EXPECT_FALSE(ExeIconExtractor::iconsOfFile(fixture("app.ico")));
    EXPECT_FALSE(ExeIconExtractor::iconsOfFile(fixture("no-such.exe")));
}

TEST(Icons, IconWalkLimits) {
    Bytes dib = DIB{40, 1, 2, 32, 0, 0, {}, {1, 2, 3, 4}, {}}.build();
    // Builds an icon group as programs store it: a 6-byte header and 14 bytes per entry, with the
    // icon's id at offset 12. Ids run from 1, and padTo appends zero bytes without changing the
    // declared count.
    auto group = [](int count, size_t padTo = 0) {
        Bytes g(6, 0);
        put16(g, 2, 1);
        put16(g, 4, static_cast<uint16_t>(count));
        for (int i = 0; i < count; ++i) {
            Bytes e(14, 0);
            e[0] = static_cast<uint8_t>(i == 0 ? 0 : 1);  // width 0 reads as 256
            e[1] = 1;
            put16(e, 6, 32);
            put16(e, 12, static_cast<uint16_t>(i + 1));
            g.insert(g.end(), e.begin(), e.end());
        }
        if (g.size() < padTo) g.resize(padTo, 0);
        return g;
    };
    auto pe = [&](Bytes g, int icons) {
        ResourceTree::Name iconNames{0, {}};
        std::vector<ResourceTree::Name> names;
        for (int i = 0; i < icons; ++i) names.push_back({static_cast<uint32_t>(i + 1), {{0x409, dib}}});
        // Resource type 14 holds the icon groups and type 3 the single icons, which the group
        // refers to by id. Icons 1 to the given number are added, so a group may name more than
        // exist.
        return peWithResources(ResourceTree{{{14, {{1, {{0x409, g}}}}}, {3, names}}});
    };
    struct Case {
        const char* name;
        Bytes file;
        size_t want;
    } cases[] = {
        {"40 entries give 32 icons", pe(group(40), 40), 32},
        {"group of 1478 bytes", pe(group(2, 1478), 2), 2},
        {"group of 1479 bytes", pe(group(2, 1479), 2), 0},
        {"entry cut off by the group's end", pe([&] { Bytes g = group(3); g.resize(6 + 14 * 2 + 10); return g; }(), 3), 2},
        {"missing icon id skipped", pe(group(3), 2), 2},
    };
    for (auto& c : cases) {
        auto raw = ExeIconExtractor::rawEntries(ExeByteSource::fromData(c.file));
        ASSERT_TRUE(raw) << c.name;
        EXPECT_EQ(raw->size(), c.want) << c.name;
        if (!raw->empty()) {
            EXPECT_EQ(raw->front().width, 256) << c.name;
        }
    }
    // The DIB decides the icon's real size.
    auto icons = ExeIconExtractor::iconsOfData(pe(group(1), 1));
    // The group entry claims a width of 256, but the bitmap behind it is 1 pixel wide, and that
    // value wins.
    ASSERT_EQ(icons->size(), 1u);
    EXPECT_EQ(icons->front().width, 1);

    // A PE header offset of 65,536 or more is not followed.
    PEBuilder far;
    far.lfanew = 0x10000;
    EXPECT_FALSE(ExeIconExtractor::rawEntries(ExeByteSource::fromData(far.build())));
    // This offset is below the limit, so the header is found and the program merely has no icons.
    far.lfanew = 0xFFF8;
    EXPECT_EQ(ExeIconExtractor::rawEntries(ExeByteSource::fromData(far.build())),
              std::vector<ExeIconExtractor::RawEntry>{});
}

TEST(Icons, IconWalkRefusalsAndRepeatedIds) {
    Bytes dib = DIB{40, 1, 2, 32, 0, 0, {}, {1, 2, 3, 4}, {}}.build();
    Bytes g(6 + 14, 0);
    put16(g, 2, 1);
    put16(g, 4, 1);
    g[6] = 1, g[7] = 1;
    put16(g, 6 + 6, 32);
    put16(g, 6 + 12, 1);
    // The group stays the same, naming icon 1 once, so the cases differ just in what is stored
    // under that id.
    auto tree = [&](std::vector<ResourceTree::Name> icons) {
        return ResourceTree{{{14, {{1, {{0x409, g}}}}}, {3, std::move(icons)}}};
    };
    // Keeps "not a program" (no value) apart from "a program without usable icons" (0).
    auto count = [](const Bytes& file) -> std::optional<size_t> {
        auto raw = ExeIconExtractor::rawEntries(ExeByteSource::fromData(file));
        if (!raw) return std::nullopt;
        return raw->size();
    };
    EXPECT_EQ(count(peWithResources(tree({{1, {{0x409, dib}}}}))), 1u);
    // Only the first RT_ICON entry with the id is tried, even when its data cannot be read.
    EXPECT_EQ(count(peWithResources(tree({{1, {{0x409, dib, 0x7FFFFFF0u}}}, {1, {{0x409, dib}}}}))), 0u);
    // With the readable bitmap first, the 3-byte duplicate behind it has no effect.
    EXPECT_EQ(count(peWithResources(tree({{1, {{0x409, dib}}}, {1, {{0x409, Bytes(3, 0)}}}}))), 1u);

    const Bytes good = peWithResources(tree({{1, {{0x409, dib}}}}));
    // Offset of the PE signature in the built file. The optional header starts 24 bytes later,
    // after 4 signature bytes and the 20-byte file header.
    const size_t pe = 0x40;
    Bytes twoDirs = good;
    // In the 64-bit layout the directory count is at offset 108 of the optional header, just
    // before the directories at 112. Resources are directory 2, so a count of 2 hides them, yet
    // the file is still a program.
    put32(twoDirs, pe + 24 + 112 - 4, 2);
    EXPECT_EQ(count(twoDirs), 0u);
    // Unlike the general resource walk, an unreadable directory count means "not a PE".
    Bytes cut(good.begin(), good.begin() + pe + 120);
    // The cut leaves 96 bytes of the optional header, so the count at offset 108 is gone.
    EXPECT_EQ(count(cut), std::nullopt);
    EXPECT_EQ(PEResources::leaves(ExeByteSource::fromData(cut), 3, 100, 4), std::vector<PEResources::Leaf>{});
    Bytes magic = good;
    // Neither 0x10B (32-bit) nor 0x20B (64-bit), so the layout of the header is unknown.
    put16(magic, pe + 24, 0x107);
    EXPECT_EQ(count(magic), std::nullopt);
    Bytes pe32Sig = good;
    pe32Sig[pe + 2] = 1;
    EXPECT_EQ(count(pe32Sig), std::nullopt);
}

TEST(Icons, PNGResourcesAreMeasuredAndOversizedOnesDropped) {
    RGBAImage small = gradient(20, 20);
    Bytes png = PNGCodec::encode(small);
    Bytes huge = png;
    // A PNG stores its width big-endian at bytes 16 to 19, after the signature and the first
    // chunk's length and type, so it is set byte by byte: 00 00 08 00 is 2048.
    put32(huge, 16, 0);
    huge[16] = 0, huge[17] = 0, huge[18] = 0x08, huge[19] = 0;  // width 2048
    auto images = ExeIconExtractor::images({{32, 32, 8, 1, png}, {32, 32, 8, 2, huge}});
    ASSERT_EQ(images.size(), 1u);
    // The entry claimed 32 by 32 at 8 bits. Size comes from the PNG itself, depth becomes 32, and
    // the bytes pass through unchanged.
    EXPECT_EQ(images[0], (ExeIconImage{20, 20, 32, png, true}));
}

TEST(Icons, LargestPrefersAreaThenDepthThenFirst) {
    // The one-byte contents tell otherwise equal images apart: b and c tie in area and depth, so b
    // shows that the first one wins.
    ExeIconImage a{32, 32, 8, {1}, false}, b{32, 32, 32, {2}, false}, c{32, 32, 32, {3}, false},
        d{16, 16, 32, {4}, false};
    EXPECT_EQ(ExeIconExtractor::largest({a, b, c, d}), b);
    EXPECT_EQ(ExeIconExtractor::largest({d, a}), a);
    EXPECT_FALSE(ExeIconExtractor::largest({}));
}

TEST(DIBDecoder, TransparencyRules) {
    // 2 x 2 icon, 32 bits, rows bottom-up; mask rows 4 bytes each.
    Bytes colour = {10, 20, 30, 0, 11, 21, 31, 0, 12, 22, 32, 0, 13, 23, 33, 0};
    Bytes mask = {0x40, 0, 0, 0, 0x80, 0, 0, 0};  // bottom row: right pixel; top row: left pixel
    DIB zeroAlpha{40, 2, 4, 32, 0, 0, {}, colour, mask};
    auto img = DIBDecoder::decode(zeroAlpha.build());
    ASSERT_TRUE(img);
    // All stored alphas are 0, so they are ignored and the mask decides: masked pixels become 0 0
    // 0 0 and the others opaque. The output is top-down RGBA, so the last stored pixel, 13 23 33,
    // comes out as 33 23 13 at the top right.
    EXPECT_EQ(img->pixels, (Bytes{0, 0, 0, 0, 33, 23, 13, 255, 30, 20, 10, 255, 0, 0, 0, 0}));

    // Without a mask there is nothing to mark a pixel transparent, so all four become opaque.
    zeroAlpha.mask.clear();
    EXPECT_EQ(DIBDecoder::decode(zeroAlpha.build())->pixels,
              (Bytes{32, 22, 12, 255, 33, 23, 13, 255, 30, 20, 10, 255, 31, 21, 11, 255}));

    DIB oneAlpha = {40, 2, 4, 32, 0, 0, {}, colour, mask};
    // Byte 7 is the alpha of the bottom right pixel. One alpha other than zero is enough for the
    // stored alphas to be used throughout: that pixel stays at 9 although the mask covers it, and
    // the others keep alpha 0 with their colours.
    oneAlpha.colour[7] = 9;
    EXPECT_EQ(DIBDecoder::decode(oneAlpha.build())->pixels,
              (Bytes{32, 22, 12, 0, 33, 23, 13, 0, 30, 20, 10, 0, 31, 21, 11, 9}));

    // Both colour and mask rows are read from the top here, so the first mask row, 0x40, clears
    // the top right pixel. Each 24-bit row has 6 bytes of pixels and 2 of padding.
    DIB topDown{40, 2, -4, 24, 0, 0, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}, mask};
    EXPECT_EQ(DIBDecoder::decode(topDown.build())->pixels,
              (Bytes{3, 2, 1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 12, 11, 10, 255}));
}

TEST(DIBDecoder, HeaderChecks) {
    auto withSize = [](int32_t headerSize, int32_t width, int32_t height, uint16_t bits,
                       int32_t compression = 0) {
        DIB d;
        d.headerSize = headerSize, d.width = width, d.height = height, d.bitCount = bits;
        d.compression = compression;
        // Rounds a row up to whole 32-bit units: 32 pixels of 32 bits give 1055 / 32 = 32 units,
        // or 128 bytes. A full colour bitmap keeps refused cases from failing merely because
        // pixels are missing.
        int64_t stride = (d.bitCount * d.width + 31) / 32 * 4;
        d.colour.assign(static_cast<size_t>(stride * (std::abs(d.height) / 2)), 0x55);
        return d;
    };
    struct Case {
        const char* name;
        DIB dib;
        std::optional<std::pair<int64_t, int64_t>> size;
    } cases[] = {
        {"height 64", withSize(40, 32, 64, 32), std::pair{32, 32}},
        {"height 65", withSize(40, 32, 65, 32), std::pair{32, 32}},
        {"height 1", withSize(40, 32, 1, 32), std::nullopt},
        {"height -64", withSize(40, 32, -64, 32), std::pair{32, 32}},
        {"width 1025", withSize(40, 1025, 4, 32), std::nullopt},
        {"width 1024", withSize(40, 1024, 4, 32), std::pair{1024, 2}},
        {"16 bits", withSize(40, 4, 8, 16), std::nullopt},
        {"run-length", withSize(40, 4, 8, 8, 1), std::nullopt},
        {"bit fields 24", withSize(40, 4, 8, 24, 3), std::nullopt},
        {"header 39", withSize(39, 4, 8, 32), std::nullopt},
        {"header 125", withSize(125, 4, 8, 32), std::nullopt},
    };
    for (auto& c : cases) {
        auto img = DIBDecoder::decode(c.dib.build());
        if (!c.size) {
            EXPECT_FALSE(img) << c.name;
            continue;
        }
        ASSERT_TRUE(img) << c.name;
        EXPECT_EQ(std::pair(img->width, img->height), *c.size) << c.name;
    }
    EXPECT_FALSE(DIBDecoder::decode(Bytes(39, 0)));
    // The header declares 40 bytes but the buffer ends after 39, so the declared size cannot be
    // relied on alone.
    Bytes only39 = DIB{}.build();
    only39.resize(39);
    EXPECT_FALSE(DIBDecoder::decode(only39));
    EXPECT_FALSE(DIBDecoder::decode(PNGCodec::encode(gradient(2, 2))));
    // Colour bitmap one byte short.
    Bytes cut = withSize(40, 4, 8, 32).build();
    // The full bitmap is 40 + 4 rows of 16 = 104 bytes. A missing mask is tolerated, but 103 bytes
    // leave the colour rows incomplete.
    cut.pop_back();
    EXPECT_FALSE(DIBDecoder::decode(cut));
}

TEST(DIBDecoder, PalettesAndBitFields) {
    // 8 bits with 16 colours: index 200 shows entry 15.
    Bytes palette;
    for (int i = 0; i < 16; ++i) palette.insert(palette.end(), {static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0});
    DIB eight{40, 2, 2, 8, 0, 16, palette, {3, 200, 0, 0}, {}};
    // Palette entries are stored blue first. Entry 3 is 3 0 252, giving 252 0 3, and index 200 is
    // limited to the last entry, 15, instead of reading into the pixels.
    EXPECT_EQ(DIBDecoder::decode(eight.build())->pixels, (Bytes{252, 0, 3, 255, 240, 0, 15, 255}));
    // Colours used 0: a 256-entry table stands before the pixels.
    DIB full{40, 1, 2, 8, 0, 0, Bytes(1024, 0), {255, 0, 0, 0}, {}};
    // Entry 255 starts at byte 255 * 4 = 1020, its blue value.
    full.palette[1020] = 77;
    EXPECT_EQ(DIBDecoder::decode(full.build())->pixels, (Bytes{0, 0, 77, 255}));
    // 4 bits: high nibble is the left pixel. 1 bit, 33 wide: 8-byte rows for colour and mask.
    DIB four{40, 2, 2, 4, 0, 2, {1, 1, 1, 0, 2, 2, 2, 0}, {0x10, 0, 0, 0}, {}};
    EXPECT_EQ(DIBDecoder::decode(four.build())->pixels, (Bytes{2, 2, 2, 255, 1, 1, 1, 255}));
    Bytes row(8, 0);
    row[4] = 0x80;  // pixel 32 uses colour 1
    Bytes maskRow(8, 0);
    maskRow[0] = 0x80;  // pixel 0 transparent
    DIB mono{40, 33, 2, 1, 0, 0, {0, 0, 0, 0, 255, 255, 255, 0}, row, maskRow};
    auto m = DIBDecoder::decode(mono.build());
    ASSERT_TRUE(m);
    // Pixels 31 and 32 lie on both sides of the first 4 bytes, so a row length that is too short
    // would show up here.
    EXPECT_EQ(m->pixel(0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(m->pixel(31, 0), (std::array<uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(m->pixel(32, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    // Bit fields: a 40-byte header is followed by 12 bytes of masks; a 108-byte one holds them.
    DIB fields40{40, 1, 2, 32, 3, 0, Bytes(12, 0xEE), {1, 2, 3, 4}, {}};
    // The masks are filled with 0xEE, yet the pixel decodes in the usual blue, green, red, alpha
    // order: the 12 bytes are skipped and their values play no part.
    EXPECT_EQ(DIBDecoder::decode(fields40.build())->pixels, (Bytes{3, 2, 1, 4}));
    DIB fields108{108, 1, 2, 32, 3, 0, {}, {1, 2, 3, 4}, {}};
    EXPECT_EQ(DIBDecoder::decode(fields108.build())->pixels, (Bytes{3, 2, 1, 4}));
}

TEST(IcoDecoder, DirectoryChecks) {
    // Builds a directory of 16-byte entries from (size, offset) pairs and fills the rest with
    // 0xAB. The count is given separately, so it can disagree with the entries written.
    auto ico = [](uint16_t type, uint16_t count, std::vector<std::pair<uint32_t, uint32_t>> entries,
                  size_t total) {
        Bytes b(6, 0);
        put16(b, 2, type);
        put16(b, 4, count);
        for (auto [size, offset] : entries) {
            Bytes e(16, 0);
            put16(e, 6, 32);
            put32(e, 8, size);
            put32(e, 12, offset);
            b.insert(b.end(), e.begin(), e.end());
        }
        b.resize(std::max(b.size(), total), 0xAB);
        return b;
    };
    size_t len = 6 + 16 * 5 + 100;
    // The file has 186 bytes and its directory ends at 86. The entries fail in turn for an empty
    // size, a size above 4 MiB, an offset inside the header, and an end at 172 + 15 = 187. The
    // last ends exactly at 186 and is kept.
    auto raw = IcoDecoder::rawEntries(ico(1, 5, {{0, 86}, {0x400001, 86}, {10, 5}, {15, 172}, {14, 172}}, len));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 1u);
    // Skipped entries still count, so the survivor keeps its directory position as id.
    EXPECT_EQ(raw->front().id, 5);
    EXPECT_EQ(raw->front().width, 256);
    EXPECT_EQ(raw->front().data, Bytes(14, 0xAB));

    EXPECT_FALSE(IcoDecoder::rawEntries(ico(1, 0, {}, 100)));
    EXPECT_FALSE(IcoDecoder::rawEntries(ico(1, 129, {}, 6 + 16 * 129)));
    EXPECT_FALSE(IcoDecoder::rawEntries(ico(2, 1, {{1, 6}}, 30)));  // a cursor
    EXPECT_FALSE(IcoDecoder::rawEntries(ico(1, 2, {{1, 6}}, 6 + 16 * 2 - 1)));
    // 128 is the largest accepted count. The entries consist of fill bytes, whose sizes and
    // offsets lie far outside the file, so the directory is valid but yields nothing.
    auto exact = IcoDecoder::rawEntries(ico(1, 128, {}, 6 + 16 * 128));
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->empty());
}

// An icon file whose directory entries all name the given (offset, size) pairs of its images.
Bytes icoPointingAt(const std::vector<Bytes>& images, const std::vector<size_t>& entryImage) {
    Bytes b(6, 0);
    put16(b, 2, 1);
    put16(b, 4, static_cast<uint16_t>(entryImage.size()));
    // Images start right after the directory. Each is stored once, and entries that repeat an
    // index share its offset, which lets a small file ask for far more work than its size
    // suggests.
    size_t at = 6 + 16 * entryImage.size();
    std::vector<size_t> offsets;
    for (const auto& image : images) {
        offsets.push_back(at);
        at += image.size();
    }
    for (size_t k : entryImage) {
        Bytes e(16, 0);
        put16(e, 6, 32);
        put32(e, 8, static_cast<uint32_t>(images[k].size()));
        put32(e, 12, static_cast<uint32_t>(offsets[k]));
        b.insert(b.end(), e.begin(), e.end());
    }
    for (const auto& image : images) b.insert(b.end(), image.begin(), image.end());
    return b;
}

TEST(Icons, WorkAcrossEntriesIsBounded) {
    // 128 entries naming one 1024x992 bitmap of 4 MiB: copies stop at the byte budget, and the
    // bitmap is decoded once for the two that fit.
    DIB big{40, 1024, 2 * 992, 32, 0, 0, {}, Bytes(1024 * 992 * 4, 0x40), Bytes(128 * 992, 0)};
    auto sameBitmap = icoPointingAt({big.build()}, std::vector<size_t>(128, 0));
    // A row takes 4096 colour and 128 mask bytes, so 992 rows with the headers and directory make
    // 4,192,302 bytes. One more row would pass 4 MiB and the file would be refused before the byte
    // budget mattered.
    ASSERT_LE(sameBitmap.size(), size_t(WindowsFileIcon::maxIcoFileBytes));
    auto icons = WindowsFileIcon::icons(ExeByteSource::fromData(sameBitmap));
    ASSERT_TRUE(icons);
    ASSERT_EQ(icons->size(), 2u);
    EXPECT_EQ(icons->front().width, 1024);
    EXPECT_EQ(icons->front().height, 992);
    EXPECT_EQ(icons->front(), icons->back());

    // Small 1-bit bitmaps of a million pixels each: decoding stops at the pixel budget.
    std::vector<Bytes> wide;
    for (uint8_t k = 0; k < 8; ++k) {
        // Each bitmap is about 256 KiB but has 1024 * 1024 pixels, so all eight fit in a small
        // file. The fill byte k makes them differ, so no decoded result can be shared between
        // them.
        DIB d{40, 1024, 2048, 1, 0, 0, Bytes(8, 0xFF), Bytes(128 * 1024, k), Bytes(128 * 1024, 0)};
        wide.push_back(d.build());
    }
    auto manyBitmaps = icoPointingAt(wide, {0, 1, 2, 3, 4, 5, 6, 7});
    icons = WindowsFileIcon::icons(ExeByteSource::fromData(manyBitmaps));
    ASSERT_TRUE(icons);
    // Derived from the limit, so it follows a change of it as long as the quotient does not exceed
    // the 8 bitmaps supplied.
    EXPECT_EQ(icons->size(), size_t(ExeIconExtractor::maxTotalPixels / (1024 * 1024)));

    // Within the budgets an image named twice still comes out twice, with each entry's depth.
    DIB small;
    small.colour = Bytes(2 * 2 * 4, 0x80);
    small.mask = Bytes(2 * 4, 0);
    auto twice = IcoDecoder::rawEntries(icoPointingAt({small.build()}, {0, 0}));
    ASSERT_TRUE(twice);
    ASSERT_EQ(twice->size(), 2u);
    (*twice)[1].bitCount = 8;
    auto images = ExeIconExtractor::images(*twice);
    ASSERT_EQ(images.size(), 2u);
    // The picture is the same for both entries, but the depth is taken from each entry, so a
    // shared decoding result must not carry the first entry's depth along.
    EXPECT_EQ(images[0].png, images[1].png);
    EXPECT_EQ(images[0].bitCount, 32);
    EXPECT_EQ(images[1].bitCount, 8);
}

TEST(WindowsFileIcon, DispatchByLeadingBytes) {
    Bytes icoFile = readFile(fixture("pal.ico"));
    Bytes cursor = icoFile;
    cursor[2] = 2;
    Bytes oddIco = icoFile;
    // Makes the 16-bit type 0x0101, so a test of its low byte alone would wrongly take this for an
    // icon file.
    oddIco[3] = 1;
    Bytes bigIco = icoFile;
    // Appends zeros to an otherwise valid icon file until it is one byte above 4 MiB, so size is
    // the one reason to refuse it.
    bigIco.resize(0x400001);
    Bytes badCompound = readFile(fixture("product.msi"));
    badCompound[0x1E] = 10;  // sector shift
    struct Case {
        const char* name;
        Bytes data;
        std::optional<size_t> icons;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"one byte", {'M'}, std::nullopt},
        {"just MZ", {'M', 'Z'}, std::nullopt},
        {"three bytes", {0, 0, 1}, std::nullopt},
        {"ico", icoFile, 3},
        {"cursor", cursor, std::nullopt},
        {"00 00 01 01", oddIco, std::nullopt},
        {"ico above 4 MiB", bigIco, std::nullopt},
        {"bad compound file", badCompound, std::nullopt},
        {"text", {'h', 'e', 'l', 'l', 'o', '!', '!', '!'}, std::nullopt},
    };
    for (auto& c : cases) {
        auto icons = WindowsFileIcon::icons(ExeByteSource::fromData(c.data));
        // Presence is compared before the count, because an absent result and an empty list are
        // different answers.
        EXPECT_EQ(icons.has_value(), c.icons.has_value()) << c.name;
        if (icons && c.icons) {
            EXPECT_EQ(icons->size(), *c.icons) << c.name;
        }
    }
    EXPECT_FALSE(WindowsFileIcon::iconsOfFile(fixture("missing.ico")));
    // This path is a directory, which exists but cannot be read as a file.
    EXPECT_FALSE(WindowsFileIcon::iconsOfFile(fixture("extracted")));
    EXPECT_EQ(WindowsFileIcon::extensions(), (std::set<std::string>{"exe", "msi"}));
}

TEST(WindowsFileIcon, PackagesGiveTheirProductIconOneNestedLevelDeep) {
    auto ico = WindowsFileIcon::iconsOfFile(fixture("app.ico"));
    auto exe = WindowsFileIcon::iconsOfFile(fixture("app64.exe"));
    // Without this check two absent results would compare equal, and the package tests could pass
    // without any icon.
    ASSERT_TRUE(ico && exe);
    EXPECT_EQ(WindowsFileIcon::iconsOfFile(fixture("product.msi")), ico);
    EXPECT_EQ(WindowsFileIcon::iconsOfFile(fixture("exeicon.msi")), exe);
    EXPECT_EQ(WindowsFileIcon::iconsOfFile(fixture("nested.msi")), ico);
    // One nesting level more than the package before gives an empty list, not an absent one: the
    // outer package was still recognised.
    EXPECT_EQ(WindowsFileIcon::iconsOfFile(fixture("nested2.msi")), std::vector<ExeIconImage>{});
}
