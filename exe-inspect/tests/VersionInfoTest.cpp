#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "exe-inspect/ExeVersionInfo.h"
#include "exe-inspect/PEResources.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// The string tables written in the resource script, block key -> (name -> value).
std::map<std::string, std::map<std::string, std::string>> scriptTables() {
    std::istringstream in(std::string(
        reinterpret_cast<const char*>(readFile(fixtureSource("app.rc")).data()),
        readFile(fixtureSource("app.rc")).size()));
    std::map<std::string, std::map<std::string, std::string>> out;
    std::string line, block;
    std::regex blockRe(R"re(BLOCK "([0-9A-Fa-f]{8})")re"), valueRe(R"re(VALUE "(\w+)", "(.*)")re");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, blockRe)) block = m[1];
        else if (!block.empty() && std::regex_search(line, m, valueRe)) out[block][m[1]] = trim(m[2]);
    }
    return out;
}

VersionNode table(const std::u16string& key,
                  std::vector<std::pair<std::u16string, std::u16string>> strings) {
    std::vector<VersionNode> kids;
    for (auto& [k, v] : strings) kids.push_back(VersionNode::text(k, v));
    return VersionNode::block(key, kids);
}

Bytes translations(std::vector<std::pair<uint16_t, uint16_t>> pairs) {
    Bytes b;
    for (auto [lang, cp] : pairs) {
        append16(b, lang);
        append16(b, cp);
    }
    return b;
}

Bytes resource(std::vector<VersionNode> tables, Bytes translation = {},
               Bytes fixed = fixedFileInfo(0x10002, 0x30004, 0x50006, 0x70008)) {
    std::vector<VersionNode> kids = {VersionNode::block(u"StringFileInfo", std::move(tables))};
    if (!translation.empty())
        kids.push_back(VersionNode::block(u"VarFileInfo",
                                          {VersionNode::binary(u"Translation", translation)}));
    VersionNode root = VersionNode::binary(u"VS_VERSION_INFO", std::move(fixed));
    root.children = std::move(kids);
    return root.build();
}

}  // namespace

TEST(VersionInfo, MatchesTheResourceScriptInEveryToolchainBuild) {
    auto tables = scriptTables();
    ASSERT_EQ(tables.size(), 2u);
    const auto& turkish = tables.at("041F04E6");
    const auto& english = tables.at("040904B0");
    // The Turkish table is listed first under Translation; English fills in what it lacks.
    std::map<std::string, std::string> want = turkish;
    for (const auto& [k, v] : english) want.emplace(k, v);

    for (const char* name : {"app64.exe", "lib32.dll", "arm64.exe"}) {
        SCOPED_TRACE(name);
        auto src = ExeByteSource::fromData(readFile(fixture(name)));
        auto info = ExeVersionInfoParser::versionInfo(src);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->strings, want);
        EXPECT_EQ(info->language, "041F04E6");
        EXPECT_EQ(info->translations, (std::vector<std::string>{"041F04E6", "040904B0"}));
        EXPECT_EQ(info->fixedFileVersion, "1.2.3.4");     // FILEVERSION 1,2,3,4
        EXPECT_EQ(info->fixedProductVersion, "5.6.0.7");  // PRODUCTVERSION 5,6,0,7
        EXPECT_EQ(info->fileVersion(), "1.2.3.4");
        EXPECT_EQ(info->productVersion(), "5.6.0.7");
        EXPECT_EQ(info->productName(), turkish.at("ProductName"));
        EXPECT_EQ(info->string("InternalName"), english.at("InternalName"));
    }
    // A program without a version resource.
    EXPECT_FALSE(ExeVersionInfoParser::versionInfo(
        ExeByteSource::fromData(readFile(fixture("tool32.exe")))));
}

TEST(VersionInfo, TablePreferenceOrder) {
    struct Case {
        const char* name;
        std::vector<VersionNode> tables;
        Bytes translation;
        std::string language;
        std::string product;
    } cases[] = {
        {"translation picks Turkish",
         {table(u"040904B0", {{u"ProductName", u"English"}}),
          table(u"041F04E6", {{u"ProductName", u"Türkçe"}})},
         translations({{0x041F, 0x04E6}}), "041F04E6", "Türkçe"},
        {"English without translation",
         {table(u"040704B0", {{u"ProductName", u"Deutsch"}}),
          table(u"040904B0", {{u"ProductName", u"English"}})},
         {}, "040904B0", "English"},
        {"first table otherwise",
         {table(u"040704B0", {{u"ProductName", u"Deutsch"}}),
          table(u"040C04B0", {{u"ProductName", u"Français"}})},
         {}, "040704B0", "Deutsch"},
        {"keys compared upper-cased",
         {table(u"040704B0", {{u"ProductName", u"Deutsch"}}),
          table(u"040904b0", {{u"ProductName", u"English"}})},
         translations({{0x0409, 0x04B0}}), "040904B0", "English"},
        {"keys upper-cased beyond ASCII",
         {table(u"0409ßı", {{u"ProductName", u"Odd"}})}, {}, "0409SSI", "Odd"},
    };
    for (auto& c : cases) {
        auto info = ExeVersionInfoParser::parse(resource(c.tables, c.translation));
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(info->language, c.language) << c.name;
        EXPECT_EQ(info->productName(), c.product) << c.name;
    }
}

TEST(VersionInfo, StringValuesAreTrimmedAndBlankOnesDropped) {
    auto info = ExeVersionInfoParser::parse(resource(
        {table(u"040904B0",
               {{u"CompanyName", u"  Acme \r\n"}, {u"Comments", u"   "}, {u"", u"no key"}})}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->strings, (std::map<std::string, std::string>{{"CompanyName", "Acme"}}));

    // Wrong fixed signature and only blank strings: nothing to show.
    EXPECT_FALSE(ExeVersionInfoParser::parse(resource(
        {table(u"040904B0", {{u"Comments", u" "}})}, {}, fixedFileInfo(1, 2, 3, 4, 0xFEEF04BC))));
    // Only a fixed block.
    auto fixedOnly = ExeVersionInfoParser::parse(resource({}));
    ASSERT_TRUE(fixedOnly);
    EXPECT_EQ(fixedOnly->fixedFileVersion, "1.2.3.4");
    EXPECT_EQ(fixedOnly->fixedProductVersion, "5.6.7.8");
    EXPECT_TRUE(fixedOnly->strings.empty());
    EXPECT_FALSE(fixedOnly->language);
    // Not a version resource at all.
    VersionNode other = VersionNode::binary(u"VS_VERSION_INFX", fixedFileInfo(1, 2, 3, 4));
    EXPECT_FALSE(ExeVersionInfoParser::parse(other.build()));
}

TEST(VersionInfo, ValueWithoutTerminatorIsCutAtItsNode) {
    VersionNode s = VersionNode::text(u"ProductName", u"Abc");
    s.value.resize(s.value.size() - 2);  // drop the terminating zero
    VersionNode second = VersionNode::text(u"CompanyName", u"Zed");
    Bytes b = resource({VersionNode::block(u"040904B0", {s, second})});
    auto info = ExeVersionInfoParser::parse(b);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->productName(), "Abc");
    EXPECT_EQ(info->companyName(), "Zed");
}

TEST(VersionInfo, TranslationsAreCappedAt32) {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (uint16_t i = 0; i < 40; ++i) pairs.emplace_back(0x0400 + i, 0x04B0);
    auto info = ExeVersionInfoParser::parse(
        resource({table(u"040904B0", {{u"ProductName", u"x"}})}, translations(pairs)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->translations.size(), 32u);
    EXPECT_EQ(info->translations.front(), "040004B0");
}

TEST(VersionInfo, NormalisedVersions) {
    struct Case {
        std::optional<std::string> in, want;
    } cases[] = {
        {"1, 0, 0, 7", "1.0.0.7"}, {"2, 5, 0, 1", "2.5.0.1"}, {"2, 5 beta", "2, 5 beta"},
        {"1.2.3", "1.2.3"},        {"", std::nullopt},        {std::nullopt, std::nullopt},
        {"3,,4", "3.4"},           {"٣, ٤", "٣.٤"},
        // Any character with a numeric value counts, not only decimal digits.
        {"Ⅳ, 2", "Ⅳ.2"},         {"四, 1", "四.1"},        {"𝟙, 2", "𝟙.2"},
        // Characters as people read them: a marked digit is a digit, a marked comma is not a comma.
        {"1\u0301, 2", "1\u0301.2"}, {"1,\u0301 2", "1,\u0301 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExeVersionInfoParser::normalizedVersion(c.in), c.want) << c.in.value_or("<none>");

    ExeVersionInfo v;
    v.fixedProductVersion = "9.9.9.9";
    EXPECT_EQ(v.productVersion(), "9.9.9.9");
    v.strings["ProductVersion"] = "1, 2";
    EXPECT_EQ(v.productVersion(), "1.2");
}

TEST(VersionInfo, FirstParsableResourceWins) {
    Bytes good = resource({table(u"040904B0", {{u"ProductName", u"Second"}})});
    ResourceTree tree{{{16, {{1, {{0x409, Bytes(64, 0xEE)}}}, {2, {{0x409, good}}}}}}};
    auto info = ExeVersionInfoParser::versionInfo(ExeByteSource::fromData(peWithResources(tree)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->productName(), "Second");
}

TEST(PEResources, LeavesInDirectoryOrderWithinCapAndLimit) {
    std::vector<ResourceTree::Lang> six;
    for (uint32_t i = 0; i < 6; ++i) six.push_back({0x400 + i, Bytes(10 + i, static_cast<uint8_t>(i))});
    ResourceTree tree{{
        {0x80000010u, {{1, {{0x409, Bytes{1}}}}}},  // named type: never matched
        {16, {{0x80000000u | 40, {{0x409, Bytes(8, 1)}}}, {7, six}}},
        {16, {{9, {{0x409, Bytes(8, 2)}}}}},         // second entry of the same type: ignored
    }};
    auto src = ExeByteSource::fromData(peWithResources(tree));
    auto leaves = PEResources::leaves(src, 16, 1 << 20, 4);
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->size(), 4u);
    EXPECT_EQ((*leaves)[0].id, std::nullopt);  // named second-level entry
    EXPECT_EQ((*leaves)[0].data, Bytes(8, 1));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ((*leaves)[i].id, 7u);
        EXPECT_EQ((*leaves)[i].lang, 0x400u + (i - 1));
        EXPECT_EQ((*leaves)[i].data, six[i - 1].data);
    }
    // Size exactly the cap is accepted, one more is skipped.
    auto capped = PEResources::leaves(src, 16, 12, 100);
    ASSERT_TRUE(capped);
    std::vector<size_t> sizes;
    for (auto& l : *capped) sizes.push_back(l.data.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 10, 11, 12}));
    EXPECT_EQ(PEResources::leaves(src, 24, 100, 4), std::vector<PEResources::Leaf>{});
}

TEST(PEResources, AbsentForNonPEEmptyForPEWithoutResources) {
    PEBuilder plain;
    Bytes b = plain.build();
    EXPECT_EQ(PEResources::leaves(ExeByteSource::fromData(b), 16, 100, 4),
              std::vector<PEResources::Leaf>{});
    EXPECT_FALSE(PEResources::leaves(ExeByteSource::fromData(Bytes(b.begin(), b.begin() + 63)), 16, 100, 4));
    Bytes lowLfanew = b;
    put32(lowLfanew, 0x3C, 32);
    EXPECT_FALSE(PEResources::leaves(ExeByteSource::fromData(lowLfanew), 16, 100, 4));
    plain.dirCount = 2;
    EXPECT_EQ(PEResources::leaves(ExeByteSource::fromData(plain.build()), 16, 100, 4),
              std::vector<PEResources::Leaf>{});
}

TEST(PEResources, HostileTreesAreBounded) {
    ResourceTree tree{{{16, {{1, {{0x409, Bytes(8, 1)}, {0x40A, Bytes(8, 2), 0x7FFFFFF0u}}}}}}};
    Bytes b = peWithResources(tree);
    // A data entry whose size runs past the file is skipped, its sibling stays.
    auto leaves = PEResources::leaves(ExeByteSource::fromData(b), 16, INT64_MAX, 10);
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->size(), 1u);

    // A root that claims 70,000 entries is read as at most 512.
    size_t rsrc = 0x400;
    put16(b, rsrc + 12, 35000);
    put16(b, rsrc + 14, 35000);
    int reads = 0;
    int64_t largest = 0;
    auto inner = ExeByteSource::fromData(b);
    ExeByteSource counting(inner.size, [&](int64_t off, int64_t n) {
        ++reads;
        largest = std::max(largest, n);
        return inner.read(off, n);
    });
    EXPECT_TRUE(PEResources::leaves(counting, 16, 100, 4));
    EXPECT_LE(largest, 512 * 8);

    // A version resource in the 100th section is beyond the 96 sections mapped.
    PEBuilder pe;
    for (uint32_t i = 0; i < 100; ++i) pe.sections.push_back({0x1000 * (i + 1), 0x1000, Bytes(16, 0)});
    pe.sections[99].raw = ResourceTree{{{16, {{1, {{0x409, Bytes(8, 1)}}}}}}}.build(0x1000 * 100);
    pe.dirs[2] = {0x1000 * 100, 0x100};
    EXPECT_EQ(PEResources::leaves(ExeByteSource::fromData(pe.build()), 16, 100, 4),
              std::vector<PEResources::Leaf>{});
    pe.sections.resize(96);
    pe.sections[95].raw = ResourceTree{{{16, {{1, {{0x409, Bytes(8, 1)}}}}}}}.build(0x1000 * 96);
    pe.dirs[2] = {0x1000 * 96, 0x100};
    EXPECT_EQ(PEResources::leaves(ExeByteSource::fromData(pe.build()), 16, 100, 4)->size(), 1u);
}

TEST(PEResources, HeaderChecksAndEntriesOfTheWrongKind) {
    Bytes a(8, 0xA1), b(8, 0xB2);
    ResourceTree tree{{{16, {{1, {{0x409, a}}}, {2, {{0x409, b}}}}}}};
    const Bytes good = peWithResources(tree);
    const size_t pe = 0x40, rsrc = 0x400;  // the builder's header and first raw offset
    auto datas = [](const std::optional<std::vector<PEResources::Leaf>>& leaves) {
        std::vector<Bytes> out;
        for (const auto& l : *leaves) out.push_back(l.data);
        return out;
    };
    ASSERT_EQ(datas(PEResources::leaves(ExeByteSource::fromData(good), 16, 100, 4)), (std::vector<Bytes>{a, b}));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        std::optional<std::vector<Bytes>> want;  // absent: not a PE this walk reads
    } cases[] = {
        {"optional-header magic 0x10C", [&](Bytes& f) { put16(f, pe + 24, 0x10C); }, std::nullopt},
        {"PE signature broken", [&](Bytes& f) { f[pe + 1] = 'F'; }, std::nullopt},
        {"e_lfanew at the end of the file", [&](Bytes& f) { put32(f, 0x3C, static_cast<uint32_t>(f.size())); },
         std::nullopt},
        {"25 header bytes", [&](Bytes& f) { f.resize(pe + 25); }, std::nullopt},
        {"not MZ", [&](Bytes& f) { f[1] = 'X'; }, std::nullopt},
        {"resource RVA in a section's virtual tail",
         [&](Bytes& f) {
             // The file goes on with a copy of the tree right after the section's raw data, where
             // the virtual tail starts: bytes are there, but they are not the section's.
             uint32_t rawSize = static_cast<uint32_t>(f.size() - rsrc);
             Bytes copy(f.begin() + rsrc, f.end());
             f.insert(f.end(), copy.begin(), copy.end());
             put32(f, pe + 24 + 240 + 8, 0x10000);              // VirtualSize far above the raw size
             put32(f, pe + 24 + 112 + 16, 0x1000 + rawSize);    // resource directory RVA
         },
         std::vector<Bytes>{}},
        {"type entry without subdirectory", [&](Bytes& f) { f[rsrc + 16 + 7] &= 0x7F; }, std::vector<Bytes>{}},
        {"data entry at the name level", [&](Bytes& f) { f[rsrc + 44 + 3] &= 0x7F; }, std::vector<Bytes>{b}},
        {"subdirectory at the language level", [&](Bytes& f) { f[rsrc + 76 + 3] |= 0x80; }, std::vector<Bytes>{b}},
    };
    for (const auto& c : cases) {
        Bytes f = good;
        c.damage(f);
        auto leaves = PEResources::leaves(ExeByteSource::fromData(f), 16, 100, 4);
        ASSERT_EQ(leaves.has_value(), c.want.has_value()) << c.name;
        if (leaves) EXPECT_EQ(datas(leaves), *c.want) << c.name;
    }

    // A PE32 file finds its directories at 120 of the header.
    PEBuilder pe32;
    pe32.magic = 0x10B;
    Bytes section = tree.build(0x1000);
    pe32.dirs[2] = {0x1000, static_cast<uint32_t>(section.size())};
    pe32.sections.push_back({0x1000, 0, section});
    EXPECT_EQ(datas(PEResources::leaves(ExeByteSource::fromData(pe32.build()), 16, 100, 4)),
              (std::vector<Bytes>{a, b}));
}
