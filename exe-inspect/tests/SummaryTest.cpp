/*
 * Checks how Windows programs and installer packages are turned into a summary with Turkish
 * labels, and how that summary becomes an HTML preview page. ExeSummaryReader builds an ExeSummary
 * from a file, a buffer or a byte source; title(), rows() and bestIcon() then derive what is
 * shown, and ExePreviewHTML renders it. Some tests read fixture files, while others fill an
 * ExeSummary directly or assemble a small PE or compound file in memory, so that one rule can be
 * tested at a time. Expected rows are compared in order, so moving, adding or dropping a row
 * breaks them.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "exe-inspect/ExePreviewHTML.h"
#include "exe-inspect/ExeSummary.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;
using Row = ExeSummary::Row;

namespace {

// Takes the size from the fixture itself, so a rebuilt fixture of another length needs no edit
// here. The formatting is checked separately against literal text in the FormatSize test.
std::string sizeText(const std::string& name) {
    return ExeSummary::formatSize(static_cast<int64_t>(readFile(fixture(name)).size()));
}

// The fixed size of 1234 bytes is what gives the "1,2 KB" rows below, and the default name
// prog.exe is what original file names are compared with.
ExeSummary peSummary(PEInfo info, std::optional<ExeVersionInfo> version = std::nullopt,
                     std::string name = "prog.exe") {
    return ExeSummary{name, 1234, ExeSummary::Kind::pe(std::move(info)), std::move(version), {}, {}};
}

PEInfo info(uint16_t machine, uint16_t subsystem, bool dll = false, bool managed = false) {
    return {PEInfo::Machine::fromCode(machine), PEInfo::Subsystem::fromCode(subsystem), dll, managed, {}};
}

// Leaves the fixed version numbers untouched, so the version rows in these cases come from the
// strings alone.
ExeVersionInfo strings(std::map<std::string, std::string> s) {
    ExeVersionInfo v;
    v.strings = std::move(s);
    return v;
}

}  // namespace

TEST(ExeSummary, ToolchainBuiltFiles) {
    struct Case {
        const char* file;
        std::string title;
        // A row without a value is left out, not shown empty: tool32.exe and lib64.dll have no
        // description, company or versions, and their title falls back to the file name.
        std::vector<Row> rows;
        size_t icons;
    } cases[] = {
        {"app64.exe", "Çizgi Şövalyesi",
         {{"Açıklama", "Örnek çizim aracı"}, {"Şirket", "Kuzey Yazılım A.Ş."},
          {"Ürün sürümü", "5.6.0.7"}, {"Dosya sürümü", "1.2.3.4"}, {"Tür", "Windows uygulaması"},
          {"Mimari", "x64 (64 bit)"}, {"Windows on ARM", "Öykünmeyle (emülasyon) çalışır"},
          {"Özgün ad", "CIZGI.EXE"}, {"Telif hakkı", "© 2024 Kuzey <&> 'Ltd'"},
          {"Boyut", sizeText("app64.exe")}},
         4},
        {"arm64.exe", "Çizgi Şövalyesi",
         {{"Açıklama", "Örnek çizim aracı"}, {"Şirket", "Kuzey Yazılım A.Ş."},
          {"Ürün sürümü", "5.6.0.7"}, {"Dosya sürümü", "1.2.3.4"},
          {"Tür", "Windows konsol uygulaması"}, {"Mimari", "ARM64"}, {"Windows on ARM", "Yerel çalışır"},
          {"Özgün ad", "CIZGI.EXE"}, {"Telif hakkı", "© 2024 Kuzey <&> 'Ltd'"},
          {"Boyut", sizeText("arm64.exe")}},
         4},
        {"tool32.exe", "tool32.exe",
         {{"Tür", "Windows konsol uygulaması"}, {"Mimari", "x86 (32 bit)"},
          {"Windows on ARM", "Öykünmeyle (emülasyon) çalışır"}, {"Boyut", sizeText("tool32.exe")}},
         0},
        {"lib64.dll", "lib64.dll",
         {{"Tür", "Windows DLL"}, {"Mimari", "x64 (64 bit)"},
          {"Windows on ARM", "Öykünmeyle (emülasyon) çalışır"}, {"Boyut", sizeText("lib64.dll")}},
         0},
        {"product.msi", "Cizgi Sovalyesi Setup",
         {{"Şirket", "Kuzey & Ortaklari"}, {"Ürün sürümü", "5.6.7"}, {"Tür", "Windows Installer paketi"},
          {"Boyut", sizeText("product.msi")}},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto s = ExeSummaryReader::summaryOfFile(fixture(c.file));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->fileName, c.file);
        EXPECT_EQ(s->title(), c.title);
        EXPECT_EQ(s->rows(), c.rows);
        EXPECT_EQ(s->icons.size(), c.icons);
        // Reading from memory must give an equal summary, icons included, so both entry points
        // have to follow the same rules.
        EXPECT_EQ(ExeSummaryReader::summaryOfData(readFile(fixture(c.file)), c.file), s);
    }
    auto msi = ExeSummaryReader::summaryOfFile(fixture("product.msi"));
    // An installer package carries its texts as properties and not as a version resource:
    // ProductName becomes the title, Manufacturer the company row and ProductVersion the product
    // version row.
    EXPECT_EQ(msi->msiProperties, (std::map<std::string, std::string>{
                                      {"ProductName", "Cizgi Sovalyesi Setup"},
                                      {"Manufacturer", "Kuzey & Ortaklari"},
                                      {"ProductVersion", "5.6.7"}}));
    EXPECT_FALSE(msi->version);
}

TEST(ExeSummary, FilesThatAreNotSummarised) {
    PEBuilder dos;
    Bytes dosProgram = dos.build();
    dosProgram[0x40] = 0;  // MZ without a PE header
    Bytes brokenPackage = readFile(fixture("product.msi"));
    // Offset 0x20 of a compound file header holds the mini sector shift, which the format fixes at
    // 6. With 7 the signature still matches but the header is invalid, so recognising the
    // signature is not enough to get a summary.
    brokenPackage[0x20] = 7;
    for (const Bytes& b : {Bytes{}, Bytes{'M'}, Bytes{'h', 'e', 'l', 'l', 'o', '\n'},
                           Bytes{'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0}, dosProgram, brokenPackage})
        EXPECT_FALSE(ExeSummaryReader::summaryOfData(b, "x")) << b.size();
    EXPECT_FALSE(ExeSummaryReader::summaryOfFile(fixture("does-not-exist.exe")));
    EXPECT_FALSE(ExeSummaryReader::summaryOfFile(fixture("extracted")));
}

TEST(ExeSummary, PackageWithoutStringDataKeepsTheFileName) {
    // The property table refers to its texts by number, 1 for "ProductName" and 2 for "Never
    // shown". The pool describes the strings, but their characters are in data, which is not added
    // to the streams. The numbers therefore cannot be resolved, and the file is still recognised
    // as a package, with no properties.
    auto [pool, data] = stringPool({"ProductName", "Never shown"});
    CFBBuilder b;
    b.cutoff = 0;
    b.streams = {{"!_StringPool", pool}, {"!Property", propertyTable({{1, 2}})}};
    auto s = ExeSummaryReader::summaryOfData(b.build().file, "setup.msi");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->msiProperties.empty());
    EXPECT_EQ(s->title(), "setup.msi");
    EXPECT_EQ(s->kind, ExeSummary::Kind::msi());
    EXPECT_TRUE(s->icons.empty());
}

// The cases pair PE machine and subsystem codes. The DLL flag outranks the subsystem, as the first
// case has GUI subsystem 2 but is described as a DLL, and managed code changes both the kind and
// the ARM note. A machine code without a name is shown as four hex digits and gets no note, since
// nothing can be said about how it runs.
TEST(ExeSummary, KindArchitectureAndARMNote) {
    struct Case {
        PEInfo info;
        std::string kind;
        std::optional<std::string> arch, note;
    } cases[] = {
        {info(0x8664, 2, true, true), "Windows DLL (.NET)", "x64 (64 bit)", "Yerel ya da öykünmeyle (.NET)"},
        {info(0x014C, 3, false, true), "Windows konsol uygulaması (.NET)", "x86 (32 bit)",
         "Yerel ya da öykünmeyle (.NET)"},
        {info(0xAA64, 1), "Windows yerel ikili (sürücü)", "ARM64", "Yerel çalışır"},
        {info(0x01C4, 10), "EFI ikilisi", "ARM (32 bit)", "Desteklenmiyor (ARM32, Windows 11 24H2+)"},
        {info(0x01C0, 12), "EFI ikilisi", "bilinmiyor (0x01C0)", std::nullopt},
        {info(0xA641, 5), "Windows ikilisi", "bilinmiyor (0xA641)", std::nullopt},
    };
    for (const auto& c : cases) {
        ExeSummary s = peSummary(c.info);
        EXPECT_EQ(s.kindDescription(), c.kind);
        EXPECT_EQ(s.architecture(), c.arch);
        EXPECT_EQ(s.armNote(), c.note);
        bool hasARMRow = false;
        for (const auto& r : s.rows()) hasARMRow |= r.label == "Windows on ARM";
        // The row must appear exactly when there is a note, so an unknown machine leaves no empty
        // row behind.
        EXPECT_EQ(hasARMRow, c.note.has_value()) << c.kind;
    }
    ExeSummary msi{"a.msi", 1, ExeSummary::Kind::msi(), std::nullopt, {}, {}};
    EXPECT_EQ(msi.kindDescription(), "Windows Installer paketi");
    EXPECT_FALSE(msi.architecture());
    ExeSummary unknown{"a.bin", 1, ExeSummary::Kind::unknown(), std::nullopt, {}, {}};
    EXPECT_EQ(unknown.kindDescription(), "Windows dosyası");
}

TEST(ExeSummary, VersionRows) {
    auto labels = [](const ExeSummary& s) {
        std::vector<std::string> out;
        for (const auto& r : s.rows()) out.push_back(r.label + "=" + r.value);
        return out;
    };
    PEInfo x64 = info(0x8664, 2);
    std::vector<std::string> tail = {"Tür=Windows uygulaması", "Mimari=x64 (64 bit)",
                                     "Windows on ARM=Öykünmeyle (emülasyon) çalışır", "Boyut=1,2 KB"};
    // Puts the case's own rows before the ones that this program shows in every case. It suits
    // rows that belong at the top only.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        ExeVersionInfo version;
        std::string title;
        std::vector<std::string> rows;
    } cases[] = {
        {"description equals product name",
         strings({{"ProductName", "Same"}, {"FileDescription", "Same"}}), "Same", with({})},
        {"description is the title", strings({{"FileDescription", "Desc"}}), "Desc", with({})},
        {"equal normalised versions",
         strings({{"ProductName", "P"}, {"FileVersion", "1, 2, 3, 4"}, {"ProductVersion", "1.2.3.4"}}), "P",
         with({"Ürün sürümü=1.2.3.4"})},
        {"file version without product version", strings({{"FileVersion", "3.1"}, {"ProductName", "P"}}), "P",
         with({"Dosya sürümü=3.1"})},
        {"original name differs in case only", strings({{"ProductName", "P"}, {"OriginalFilename", "PROG.EXE"}}),
         "P", with({})},
        {"original name differs",
         strings({{"ProductName", "P"}, {"OriginalFilename", "other.exe"}, {"LegalCopyright", "(c) X"}}), "P",
         with({})},
    };
    cases[5].rows = {"Tür=Windows uygulaması", "Mimari=x64 (64 bit)",
                     "Windows on ARM=Öykünmeyle (emülasyon) çalışır", "Özgün ad=other.exe",
                     "Telif hakkı=(c) X", "Boyut=1,2 KB"};
    for (const auto& c : cases) {
        ExeSummary s = peSummary(x64, c.version);
        EXPECT_EQ(s.title(), c.title) << c.name;
        EXPECT_EQ(labels(s), c.rows) << c.name;
    }
    // Letter case is folded beyond ASCII: a Turkish name written in capitals is the same name.
    EXPECT_EQ(labels(peSummary(x64, strings({{"ProductName", "P"}, {"OriginalFilename", "ÇALIŞ.EXE"}}),
                               "çaliş.exe")),
              with({}));
    // Without version strings the numeric fields of the version resource are used. They differ, so
    // both rows appear, product version first.
    ExeVersionInfo fixedOnly;
    fixedOnly.fixedFileVersion = "1.0.0.0";
    fixedOnly.fixedProductVersion = "2.0.0.0";
    EXPECT_EQ(labels(peSummary(x64, fixedOnly)),
              with({"Ürün sürümü=2.0.0.0", "Dosya sürümü=1.0.0.0"}));
}

// Units are decimal, with a comma and one digit below 100 and whole numbers from there on. The
// unit is chosen after rounding to one digit: 999950 bytes round to 1000,0 KB and become 1,0 MB,
// while 999949 round to 999,9, stay in KB and are then printed whole as 1000. A half rounds up, so
// 100,5 gives 101, and TB is the largest unit, however big the number.
TEST(ExeSummary, FormatSize) {
    struct Case {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bayt"},           {999, "999 bayt"},       {1000, "1,0 KB"},   {1536, "1,5 KB"},
        {123456, "123 KB"},      {999949, "1000 KB"},     {999950, "1,0 MB"}, {5000000000, "5,0 GB"},
        {99949, "99,9 KB"},      {100500, "101 KB"},      {2000000000000000, "2000 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExeSummary::formatSize(c.bytes), c.text) << c.bytes;
}

TEST(ExeSummary, BestIcon) {
    ExeSummary s = peSummary(info(0x8664, 2));
    // The single PNG byte serves as an identifier for each icon. The choice is the smallest icon
    // at least as large as requested, or the largest one if none is, so 20 leads to a 32-pixel
    // icon and 300 to the 256-pixel one. Among equal sizes the higher colour depth wins, and among
    // full equals the later entry, which is why 32 gives 6 and not 1.
    s.icons = {{32, 32, 32, {1}, false}, {16, 16, 32, {2}, false}, {256, 256, 32, {3}, true},
               {16, 16, 4, {4}, false},  {32, 32, 8, {5}, false},  {32, 32, 32, {6}, false}};
    struct Case {
        int64_t pixels;
        uint8_t png;
    } cases[] = {{20, 6}, {16, 2}, {300, 3}, {1, 2}, {32, 6}, {33, 3}};
    for (const auto& c : cases) EXPECT_EQ(s.bestIcon(c.pixels)->png, Bytes{c.png}) << c.pixels;
    s.icons.clear();
    EXPECT_FALSE(s.bestIcon(16));
}

TEST(ExePreviewHTML, PageMatchesByteForByte) {
    auto s = ExeSummaryReader::summaryOfFile(fixture("app64.exe"));
    ASSERT_TRUE(s);
    const std::string head =
        "<!doctype html>\n"
        "<html lang=\"tr\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<style>\n"
        ":root { color-scheme: light dark; --fg: #1d1d1f; --mute: #6e6e73; --line: #d2d2d7; --bg: #ffffff; }\n"
        "@media (prefers-color-scheme: dark) { :root { --fg: #f5f5f7; --mute: #a1a1a6; --line: #3a3a3c; --bg: #1e1e1e; } }\n"
        "body { margin: 0; padding: 28px 32px; font: 13px -apple-system, system-ui, sans-serif; color: var(--fg); background: var(--bg); }\n"
        "header { display: flex; gap: 20px; align-items: center; margin-bottom: 20px; }\n"
        ".icon { width: 96px; height: 96px; flex: none; image-rendering: auto; }\n"
        ".icon.none { border-radius: 18px; background: var(--line); }\n"
        "h1 { font-size: 20px; font-weight: 600; margin: 0 0 4px; word-break: break-word; }\n"
        ".sub { color: var(--mute); margin-top: 2px; word-break: break-all; }\n"
        "table { border-collapse: collapse; width: 100%; }\n"
        "th, td { text-align: left; vertical-align: top; padding: 6px 0; border-top: 1px solid var(--line); }\n"
        "th { color: var(--mute); font-weight: 400; width: 140px; padding-right: 16px; white-space: nowrap; }\n"
        "td { word-break: break-word; }\n"
        "</style></head>\n"
        "<body>\n"
        "<header>";
    // Guards the expected text itself: an accidental edit of this literal is reported here, before
    // the long page comparison. A deliberate style change has to update the number too.
    ASSERT_EQ(head.size(), 1139u);
    std::string want =
        head +
        "<img class=\"icon\" src=\"cid:icon.png\" alt=\"\"><div><h1>Çizgi Şövalyesi</h1>"
        "<div class=\"sub\">Kuzey Yazılım A.Ş.</div><div class=\"sub\">app64.exe</div></div></header>\n"
        "<table>\n"
        "<tr><th>Açıklama</th><td>Örnek çizim aracı</td></tr>\n"
        "<tr><th>Şirket</th><td>Kuzey Yazılım A.Ş.</td></tr>\n"
        "<tr><th>Ürün sürümü</th><td>5.6.0.7</td></tr>\n"
        "<tr><th>Dosya sürümü</th><td>1.2.3.4</td></tr>\n"
        "<tr><th>Tür</th><td>Windows uygulaması</td></tr>\n"
        "<tr><th>Mimari</th><td>x64 (64 bit)</td></tr>\n"
        "<tr><th>Windows on ARM</th><td>Öykünmeyle (emülasyon) çalışır</td></tr>\n"
        "<tr><th>Özgün ad</th><td>CIZGI.EXE</td></tr>\n"
        "<tr><th>Telif hakkı</th><td>© 2024 Kuzey &lt;&amp;&gt; &#39;Ltd&#39;</td></tr>\n"
        "<tr><th>Boyut</th><td>" + sizeText("app64.exe") + "</td></tr>\n"
        "</table>\n"
        "</body></html>";
    EXPECT_EQ(ExePreviewHTML::render(*s, "cid:icon.png"), want);
    EXPECT_EQ(ExePreviewHTML::head(), head);
}

TEST(ExePreviewHTML, EscapesEverySummaryText) {
    // The ampersand must not be escaped again after the other characters, or "&lt;" would turn
    // into "&amp;lt;". Letters beyond ASCII pass unchanged.
    EXPECT_EQ(ExePreviewHTML::escape("a&b<c>\"d'e é"), "a&amp;b&lt;c&gt;&quot;d&#39;e é");
    ExeSummary s = peSummary(info(0x8664, 2), std::nullopt, "a&b<c>.exe");
    // Without an icon address the page has a placeholder div and no img element at all.
    std::string page = ExePreviewHTML::render(s, std::nullopt);
    // Title equals the file name: no sub-line, and the h1 closes the header.
    EXPECT_NE(page.find("<div class=\"icon none\"></div><div><h1>a&amp;b&lt;c&gt;.exe</h1></div></header>\n"),
              std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);

    s.version = strings({{"ProductName", "<b>Bold</b>"}, {"CompanyName", "\"Q\" & Co"}});
    // The address goes into a quoted attribute, so a quote in it must be escaped or it would end
    // the attribute early.
    page = ExePreviewHTML::render(s, "x\"onerror=\"y");
    EXPECT_NE(page.find("<img class=\"icon\" src=\"x&quot;onerror=&quot;y\" alt=\"\">"), std::string::npos);
    EXPECT_NE(page.find("<h1>&lt;b&gt;Bold&lt;/b&gt;</h1><div class=\"sub\">&quot;Q&quot; &amp; Co</div>"
                        "<div class=\"sub\">a&amp;b&lt;c&gt;.exe</div></div></header>"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><th>Şirket</th><td>&quot;Q&quot; &amp; Co</td></tr>\n<tr><th>Tür</th>"),
              std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);

    ExeSummary empty{"e.exe", 0, ExeSummary::Kind::unknown(), std::nullopt, {}, {}};
    EXPECT_TRUE(page.ends_with("</td></tr>\n</table>\n</body></html>"));
    // Even an unknown, empty file keeps the kind and size rows, so the table is never without
    // content.
    std::string emptyPage = ExePreviewHTML::render(empty, std::nullopt);
    EXPECT_TRUE(emptyPage.ends_with("<table>\n<tr><th>Tür</th><td>Windows dosyası</td></tr>\n"
                                    "<tr><th>Boyut</th><td>0 bayt</td></tr>\n</table>\n</body></html>"));
}

TEST(ExeSummary, LargeProgramIsReadInSmallRanges) {
    VersionNode root = VersionNode::binary(u"VS_VERSION_INFO", fixedFileInfo(0x10002, 0x30004, 0x10002, 0x30004));
    root.children = {VersionNode::block(
        u"StringFileInfo", {VersionNode::block(u"040904B0", {VersionNode::text(u"ProductName", u"Big")})})};
    PEBuilder pe;
    pe.sections.push_back({0x1000, 0, Bytes(12 * 1024 * 1024, 0x90)});
    // The resource section directly follows the 12 MiB filler in memory, at 0x1000 + 0xC00000 =
    // 0xC01000. The same address goes to the tree, the directory entry and the section, and the
    // three must agree because resource data entries hold addresses relative to the image, not to
    // the section.
    uint32_t rsrcVA = 0x1000 + 12 * 1024 * 1024;
    // The levels are type 16 (version information), name 1 and language 0x409. Directory entry 2
    // is the PE slot for resources.
    Bytes rsrc = ResourceTree{{{16, {{1, {{0x409, root.build()}}}}}}}.build(rsrcVA);
    pe.dirs[2] = {rsrcVA, static_cast<uint32_t>(rsrc.size())};
    pe.sections.push_back({rsrcVA, 0, rsrc});
    auto inner = ExeByteSource::fromData(pe.build());
    int64_t bytesRead = 0;
    // Counts the bytes actually returned, not those requested, so a read that is cut short at the
    // end adds just what it delivered. The callback refers to inner, which must outlive this
    // source.
    ExeByteSource counting(inner.size, [&](int64_t off, int64_t n) {
        auto b = inner.read(off, n);
        bytesRead += static_cast<int64_t>(b.size());
        return b;
    });
    auto s = ExeSummaryReader::summary(counting, "big.exe");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title(), "Big");
    // The filler alone is twelve times this limit, so reading the whole file or that section would
    // fail the test.
    EXPECT_LT(bytesRead, 1024 * 1024);
}

TEST(ExeSummary, FilesAbove4GiBAreNotOpened) {
    std::string path = tempPath("huge.exe");
    // The limit is inclusive: exactly 4 GiB is accepted and one byte more is refused, by all three
    // readers alike.
    for (int64_t extra : {0, 1}) {
        PEBuilder pe;
        writeFile(path, pe.build());
        // Extends the small program to the wanted length without writing the added bytes, which
        // read as zeros; many file systems store such a gap without using disk space. The 64-bit
        // literal is needed because shifting a 32-bit int by 32 is undefined.
        ASSERT_EQ(::truncate(path.c_str(), (int64_t{1} << 32) + extra), 0);
        bool small = extra == 0;
        EXPECT_EQ(ExeIconExtractor::iconsOfFile(path).has_value(), small);
        EXPECT_EQ(WindowsFileIcon::iconsOfFile(path).has_value(), small);
        EXPECT_EQ(ExeSummaryReader::summaryOfFile(path).has_value(), small);
    }
    std::remove(path.c_str());
}
