/*
 * Checks the marker that records a file's icon state, the search for candidate files and the drawn
 * document icon. A marker joins a version, a fingerprint of the file and a state, and is kept in
 * an extended attribute; the tests take the fingerprint, the text and the attribute one after the
 * other. The scan tests build a small folder tree with links, hidden names and packages. The icon
 * tests sample single pixels and then walk the finished icon file chunk by chunk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/FNV1a.h"
#include "exe-inspect/ExeIconTag.h"
#include "exe-inspect/ICNSWriter.h"
#include "exe-inspect/PNGCodec.h"
#include "exe-inspect/WindowsDocIcon.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the build tree for one test.
std::string freshDir(const std::string& name) {
    // Whatever an earlier run left is deleted first, so old files, links and attributes cannot
    // affect the test.
    std::string dir = tempPath("tag-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void touch(const std::string& path, const std::string& text = "x") {
    writeFile(path, Bytes(text.begin(), text.end()));
}

uint64_t reference(const std::string& text, const Bytes& header) {
    // FNV-1a written out once more, to pin the constants stored markers depend on.
    uint64_t h = 0x14650fb0739d0383ULL;
    // The unsigned type matters: a signed char above 0x7F would be sign-extended and change the
    // upper bits. The product wraps modulo 2^64, as the hash requires.
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    for (uint8_t c : header) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

}  // namespace

TEST(FNV1a, SystemVariant) {
    EXPECT_EQ(base::FNV1a::hash(""), 0x14650fb0739d0383ULL);
    EXPECT_EQ(base::FNV1a::hash("a"), (0x14650fb0739d0383ULL ^ 'a') * 0x100000001b3ULL);
    // The hex text has no leading zeros, and zero itself is a single digit.
    EXPECT_EQ(base::FNV1a::hex(0xabcULL), "abc");
    EXPECT_EQ(base::FNV1a::hex(0), "0");
}

TEST(ExeIconTag, Fingerprints) {
    EXPECT_EQ(ExeIconTag::fingerprint(0, 0, {}), base::FNV1a::hex(reference("0:0", {})));
    Bytes header(5000);
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i * 31);
    std::string fp = ExeIconTag::fingerprint(5, 0.25, header);
    // The hashed text is the size, a colon and the modification time in whole milliseconds, so 5
    // and 0.25 s give "5:250". The first 4,096 header bytes follow.
    EXPECT_EQ(fp, base::FNV1a::hex(reference("5:250", Bytes(header.begin(), header.begin() + 4096))));
    Bytes later = header;
    later[4096] ^= 1;  // past the first 4 KiB
    EXPECT_EQ(ExeIconTag::fingerprint(5, 0.25, later), fp);
    EXPECT_NE(ExeIconTag::fingerprint(5, 0.251, header), fp);
    EXPECT_EQ(ExeIconTag::fingerprint(5, 0.2504, header), fp);  // same millisecond
    EXPECT_NE(ExeIconTag::fingerprint(5, 0.2505, header), fp);  // half rounds away from zero
    // -0.0015 s is -1.5 ms, which rounds to -2 and not to -1.
    EXPECT_EQ(ExeIconTag::fingerprint(-1, -0.0015, {}), base::FNV1a::hex(reference("-1:-2", {})));

    std::string dir = freshDir("fp");
    std::string file = dir + "/a.exe";
    writeFile(file, header);
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_EQ(ExeIconTag::fingerprintOfPath(file),
              ExeIconTag::fingerprint(5000, 1700000000.123456789, header));
    // One million nanoseconds is one millisecond, the smallest step that is sure to change the
    // rounded time.
    times[1].tv_nsec += 1000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(ExeIconTag::fingerprintOfPath(file), ExeIconTag::fingerprint(5000, 1700000000.123456789, header));
    EXPECT_FALSE(ExeIconTag::fingerprintOfPath(dir + "/missing.exe"));
}

TEST(ExeIconTag, MarkerTexts) {
    using S = ExeIconTag::State;
    EXPECT_EQ(ExeIconTag::value("abc", S::set), "v1:abc:set");
    EXPECT_EQ(ExeIconTag::value("abc", S::none), "v1:abc:none");
    // The two functions judge separately. matches() wants version v1, the fingerprint and exactly
    // three fields, but accepts an unknown state. state() goes by the last field alone, so
    // "junk:none" still has a state.
    struct Case {
        std::optional<std::string> marker;
        bool matchesAbc;
        std::optional<S> state;
    } cases[] = {
        {"v1:abc:set", true, S::set},   {"v1:abd:set", false, S::set},
        {"v1::set", false, S::set},     {"v2:abc:set", false, S::set},
        {"v1:abc:set:x", false, std::nullopt}, {"junk:none", false, S::none},
        {":::", false, std::nullopt},   {std::nullopt, false, std::nullopt},
        {"v1:abc:other", true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExeIconTag::matches(c.marker, "abc"), c.matchesAbc) << c.marker.value_or("<none>");
        EXPECT_EQ(ExeIconTag::state(c.marker), c.state) << c.marker.value_or("<none>");
    }
    EXPECT_EQ(ExeIconTag::parseState("set"), S::set);
    EXPECT_FALSE(ExeIconTag::parseState("Set"));
}

TEST(ExeIconTag, ExtendedAttribute) {
    std::string dir = freshDir("xattr");
    std::string file = dir + "/a.exe", link = dir + "/link.exe";
    touch(file);
    fs::create_symlink(file, link);
    std::string v = ExeIconTag::value("1f", ExeIconTag::State::set);
    // The first write doubles as a probe: ENOTSUP skips the test, while another error lets it go
    // on and fail at the read below.
    if (!ExeIconTag::write(file, v) && errno == ENOTSUP)
        GTEST_SKIP() << "the file system of the build folder refuses user extended attributes";
    EXPECT_EQ(ExeIconTag::read(file), v);
    char raw[64];
    // Reads the attribute without the class under test, which pins the name and the exact bytes
    // stored on disk.
    ssize_t n = ::getxattr(file.c_str(), "user.com.kelto.exeicon", raw, sizeof raw);
    // getxattr returns -1 on failure. Raised to 0, that gives an empty string and a plain mismatch
    // instead of a huge length.
    EXPECT_EQ(std::string(raw, static_cast<size_t>(std::max<ssize_t>(n, 0))), v);
    // The link itself carries no marker; reading through it does not reach the file's.
    EXPECT_FALSE(ExeIconTag::read(link));
    EXPECT_FALSE(ExeIconTag::write(link, v));

    std::string big(300, 'a');
    // Set directly, so that read() meets values it has to refuse.
    ASSERT_EQ(::setxattr(file.c_str(), "user.com.kelto.exeicon", big.data(), big.size(), 0), 0);
    EXPECT_FALSE(ExeIconTag::read(file));  // longer than 256 bytes
    ASSERT_EQ(::setxattr(file.c_str(), "user.com.kelto.exeicon", "\xC3(", 2, 0), 0);
    EXPECT_FALSE(ExeIconTag::read(file));  // not UTF-8
    EXPECT_TRUE(ExeIconTag::remove(file));
    EXPECT_FALSE(ExeIconTag::read(file));
    // The attribute is already gone, and removing nothing counts as failure.
    EXPECT_FALSE(ExeIconTag::remove(file));
    EXPECT_FALSE(ExeIconTag::write(dir + "/missing.exe", v));
}

TEST(ExeIconScan, CandidateNames) {
    struct Case {
        const char* path;
        bool want;
    } cases[] = {{"/a/Setup.EXE", true}, {"/a/.hidden.exe", false}, {"/a/setup.msi.txt", false},
                 {"x.msi", true},        {"/a/exe", false},          {"/a.exe/b", false},
                 {"/a/b.Msi", true},     {"/a/b.exe/", true}};
    // The last path component decides: its ending is compared without regard to case, a leading
    // dot rules it out and a trailing slash is ignored.
    for (const auto& c : cases) EXPECT_EQ(ExeIconScan::isCandidate(c.path), c.want) << c.path;
}

TEST(ExeIconScan, Folders) {
    std::string dir = freshDir("scan");
    for (const char* f : {"b.exe", "A.msi", "c.txt", ".d.exe", "a.exe", "sub/e.exe", "sub/deep/f.msi",
                          "Tools.app/g.exe", "Lib.Framework/h.exe", ".hidden/i.exe",
                          "Kit.framewor\u212A/j.exe" /* Kelvin sign: lower-cases to k */}) {
        fs::create_directories(fs::path(dir + "/" + f).parent_path());
        touch(dir + "/" + f);
    }
    fs::create_symlink(dir + "/a.exe", dir + "/link.exe");
    fs::create_symlink(dir + "/sub", dir + "/linkdir");
    auto rel = [&](std::vector<std::string> names) {
        for (auto& n : names) n = dir + "/" + n;
        return names;
    };
    // Depth counts the folder levels below a named one, so depth 1 reaches sub but not sub/deep,
    // and it has no effect when recursive is false. A folder's finds are sorted with capitals
    // before small letters, while the given paths keep their order: in "reached twice" a.exe comes
    // before A.msi and is not repeated. Links, hidden folders and packages met during the walk are
    // skipped, but a link or package named directly is taken.
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        bool recursive;
        int depth, limit;
        std::vector<std::string> want;
    } cases[] = {
        {"flat", {dir}, false, 4, 100, rel({"A.msi", "a.exe", "b.exe"})},
        {"depth 0", {dir}, true, 0, 100, rel({"A.msi", "a.exe", "b.exe"})},
        {"depth 1", {dir}, true, 1, 100, rel({"A.msi", "a.exe", "b.exe", "sub/e.exe"})},
        {"depth 4", {dir}, true, 4, 100, rel({"A.msi", "a.exe", "b.exe", "sub/deep/f.msi", "sub/e.exe"})},
        {"limit 1", {dir}, true, 4, 1, rel({"A.msi"})},
        {"package named directly", {dir + "/Tools.app"}, false, 0, 100, rel({"Tools.app/g.exe"})},
        {"link named directly", {dir + "/link.exe", dir + "/link.exe"}, false, 0, 100, rel({"link.exe"})},
        {"reached twice", {dir + "/a.exe", dir, dir + "/missing.exe", dir + "/c.txt"}, false, 0, 100,
         rel({"a.exe", "A.msi", "b.exe"})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExeIconScan::candidates(c.paths, c.recursive, c.depth, c.limit), c.want) << c.name;
}

TEST(WindowsDocIcon, Drawing) {
    RGBAImage img = WindowsDocIcon::render(16);
    ASSERT_EQ(img.width, 16);
    using P = std::array<uint8_t, 4>;
    const P clear{0, 0, 0, 0}, border{150, 150, 155, 255}, paper{250, 250, 252, 255},
        flap{215, 218, 224, 255}, upper{0, 120, 212, 255}, lower{0, 99, 177, 255};
    // The points lie on both sides of the edges. At (8, 7) and (6, 9) the paper shows through the
    // gaps between the coloured panes, and (10, 1) is clear where the corner is folded.
    struct Case {
        int x, y;
        P want;
    } cases[] = {
        {3, 1, border},  {9, 1, border},  {10, 1, clear}, {12, 1, clear},  {2, 5, clear},
        {13, 5, clear},  {3, 14, border}, {3, 15, clear}, {10, 2, border}, {10, 3, flap},
        {5, 6, upper},   {7, 8, upper},   {9, 6, upper},  {11, 8, upper},  {5, 10, lower},
        {11, 12, lower}, {8, 7, paper},   {6, 9, paper},  {4, 7, paper},   {12, 10, border},
        {0, 0, clear},
    };
    for (const auto& c : cases) EXPECT_EQ(img.pixel(c.x, c.y), c.want) << c.x << "," << c.y;

    // The border is one pixel up to 64 and n / 64 from 128 on.
    for (auto [n, width] : {std::pair{32, 1}, {128, 2}, {512, 8}}) {
        RGBAImage big = WindowsDocIcon::render(n);
        // Measures the left border on the middle row: skip the clear pixels, then count those in
        // the border colour. For 512 the result must be 512 / 64 = 8.
        int64_t row = n / 2, first = 0;
        while (big.pixel(first, row)[3] == 0) ++first;
        int64_t w = 0;
        while (big.pixel(first + w, row) == border) ++w;
        EXPECT_EQ(w, width) << n;
        // Each pixel is either fully clear or fully opaque, so no edge is smoothed.
        for (size_t i = 3; i < big.pixels.size(); i += 4) ASSERT_TRUE(big.pixels[i] == 0 || big.pixels[i] == 255);
        // The top row and the left column stay clear at each size tested.
        for (int64_t k = 0; k < n; ++k) {
            EXPECT_EQ(big.pixel(k, 0)[3], 0);
            EXPECT_EQ(big.pixel(0, k)[3], 0);
        }
    }
    EXPECT_EQ(WindowsDocIcon::render(0), RGBAImage{});
    EXPECT_EQ(WindowsDocIcon::fileName, "WindowsDocument");
}

TEST(WindowsDocIcon, IconFile) {
    Bytes icns = WindowsDocIcon::icns();
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    std::vector<std::string> types;
    // An 8-byte file header comes first, then chunks made of a four-letter type, a length and the
    // data.
    for (size_t pos = 8; pos + 8 <= icns.size();) {
        types.emplace_back(icns.begin() + pos, icns.begin() + pos + 4);
        // The length is big-endian and includes the chunk's own 8-byte header. The data therefore
        // ends at pos + len, which is also where the next chunk starts.
        uint32_t len = (icns[pos + 4] << 24) | (icns[pos + 5] << 16) | (icns[pos + 6] << 8) | icns[pos + 7];
        if (types.back() == "ic09") {
            Bytes png(icns.begin() + pos + 8, icns.begin() + pos + len);
            EXPECT_EQ(PNGCodec::decodeOwn(png), WindowsDocIcon::render(512));
        }
        pos += len;
    }
    // The order follows the pixel size: 16, 32, 32, 64, 64, 128, 256, 256, 512, 512. Where a size
    // occurs twice, the double-resolution type of the next smaller icon comes first.
    EXPECT_EQ(types, (std::vector<std::string>{"icp4", "ic11", "icp5", "ic12", "icp6", "ic07", "ic13",
                                               "ic08", "ic14", "ic09"}));
}
