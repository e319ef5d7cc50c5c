/*
 * Checks the compound file reader and the installer database layer on top of it in two ways.
 * Fixture packages are compared with what the msiinfo tool lists, extracts and exports, which
 * needs that tool at run time. Synthetic files come from CFBBuilder, whose layout also tells where
 * each stream and the directory start, so a test can damage one header field or FAT link and see
 * whether opening or only reading fails. The database tests feed hand-made string pools and
 * property tables to the parser, mostly without a container around them.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "exe-inspect/CompoundFile.h"
#include "exe-inspect/Msi.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

std::optional<CompoundFile> openBytes(const Bytes& b) {
    return CompoundFile::open(ExeByteSource::fromData(b));
}

// Splits at LF only and drops it, so a CR stays at the end of its line. A final newline adds no
// empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

}  // namespace

TEST(CompoundFile, PackagesMatchMsiinfo) {
    for (const char* name : {"product.msi", "exeicon.msi", "nested.msi"}) {
        SCOPED_TRACE(name);
        auto file = CompoundFile::open(ExeByteSource::fromData(readFile(fixture(name))));
        ASSERT_TRUE(file);
        std::set<std::string> mine, theirs;
        // Names starting with '!' are database tables. They are left out of this comparison and
        // looked up by name at the end of the loop.
        for (const auto& e : file->entries())
            if (e.isStream && e.name[0] != '!') mine.insert(e.name);
        auto listed = run("msiinfo streams '" + fixture(name) + "'");
        ASSERT_TRUE(listed);
        for (const auto& l : lines(*listed)) theirs.insert(l);
        EXPECT_EQ(mine, theirs);
        // Every stream reads whole and equals what msiinfo extracts (mini and regular streams).
        for (const auto& s : theirs) {
            SCOPED_TRACE(s);
            // The cap is 16 MiB. A stream above it would come back as nothing and fail the
            // assertion, not be compared in part.
            auto got = file->read(*file->entry(s), 1 << 24);
            ASSERT_TRUE(got);
            std::string out = tempPath("extracted.bin");
            // The output goes to a file and not through the captured text, so binary streams are
            // compared byte for byte.
            ASSERT_TRUE(run("msiinfo extract '" + fixture(name) + "' '" + s + "' > '" + out + "'"));
            EXPECT_EQ(*got, readFile(out));
        }
        for (const char* table : {"!_StringPool", "!_StringData", "!Property", "!_Tables"})
            EXPECT_TRUE(file->entry(table)) << table;
    }
}

TEST(Msi, PropertiesMatchMsiinfoExport) {
    // Strings stored in the database's code page: ASCII in product.msi, Windows-1252 bytes under
    // the neutral code page 0 as wixl writes them, and the others as named, each with a "Note"
    // in letters of its own code page.
    const std::pair<const char*, const char*> packages[] = {
        {"product.msi", "Cizgi Sovalyesi Setup"},
        {"codepage0.msi", "Café_Müller"},
        {"codepage1252.msi", "Café_Müller"},
        {"codepage1254.msi", "Café_Müller"},
        {"codepage65001.msi", "Café_Müller"},
    };
    for (const auto& [name, productName] : packages) {
        SCOPED_TRACE(name);
        auto file = CompoundFile::open(ExeByteSource::fromData(readFile(fixture(name))));
        ASSERT_TRUE(file);
        auto pool = file->read(*file->entry("!_StringPool"), Msi::maxPoolBytes);
        auto data = file->read(*file->entry("!_StringData"), Msi::maxPoolBytes);
        auto table = file->read(*file->entry("!Property"), Msi::maxPoolBytes);
        ASSERT_TRUE(pool && data && table);
        auto strings = Msi::stringTable(*pool, *data);
        ASSERT_TRUE(strings);
        auto exported = run("msiinfo export '" + fixture(name) + "' Property");
        ASSERT_TRUE(exported);
        auto rows = lines(*exported);
        ASSERT_GT(rows.size(), 5u);
        // The first three exported lines hold the column names, the column types and the table
        // name with its key, so the properties start at index 3.
        for (size_t i = 3; i < rows.size(); ++i) {
            std::string row = rows[i];
            // The export ends its rows with CR LF and lines() removes only the LF. A CR left here
            // would become part of the expected value.
            if (!row.empty() && row.back() == '\r') row.pop_back();
            size_t tab = row.find('\t');
            ASSERT_NE(tab, std::string::npos) << row;
            // The row is cut at its first tab, so a further tab would stay in the value. A
            // property that is not found compares unequal to any text, even an empty one.
            EXPECT_EQ(Msi::property(row.substr(0, tab), *table, *strings), row.substr(tab + 1));
        }
        EXPECT_EQ(Msi::property("ProductName", *table, *strings), productName);
        EXPECT_FALSE(Msi::property("NoSuchProperty", *table, *strings));
    }
    auto file = CompoundFile::open(ExeByteSource::fromData(readFile(fixture("product.msi"))));
    ASSERT_TRUE(file);
    auto icon = Msi::productIconData(*file);
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, readFile(fixture("app.ico")));
}

TEST(Msi, StringsAreDecodedWithTheDatabaseCodePage) {
    const std::string turkish = "\xDE\xF0\xFD\xDD";  // Ş ğ ı İ in 1254, Þ ð ý Ý in 1252
    struct Case {
        uint32_t codepage;
        std::string stored, shown;
    };
    // Two literals are split after a hex escape because the following b would otherwise be read as
    // another hex digit.
    const Case cases[] = {
        {1254, turkish, "Şğıİ"},
        {1252, turkish, "ÞðýÝ"},
        {1251, "\xCC\xE8\xF0", "Мир"},
        {65001, "Şğ", "Şğ"},
        {0, turkish, "ÞðýÝ"},                   // neutral: read as Windows-1252, like msiinfo
        {12345, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},  // no converter: UTF-8, repaired
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codepage);
        auto [pool, data] = stringPool({c.stored});
        // The code page lies in the first four bytes of the pool as two 16-bit halves, low half
        // first: 65001 is stored as 0xFDE9 and 0. The top bit of the high half is the flag for
        // long references, which stays clear here.
        put16(pool, 0, static_cast<uint16_t>(c.codepage));
        put16(pool, 2, static_cast<uint16_t>(c.codepage >> 16));
        auto strings = Msi::stringTable(pool, data);
        ASSERT_TRUE(strings);
        EXPECT_EQ(strings->codepage, c.codepage);
        // String numbers start at 1, so the only stored string is number 1.
        EXPECT_EQ(strings->string(1), c.shown);
    }
}

TEST(Msi, StreamNames) {
    // 0x4840 stands for the leading '!'. 0x3F3F less 0x3800 is 0x73F, which holds two 6-bit
    // indexes, low one first: 63 is '_' and 28 is 'S'. 0x4800 is a single character with index 0,
    // '0'.
    EXPECT_EQ(Msi::decodeStreamName({0x4840, 0x3F3F, 0x4800}), "!_S0");
    // Units outside the packed ranges decode as themselves, but the lone surrogate 0xD800 has no
    // character and is dropped.
    EXPECT_EQ(Msi::decodeStreamName({0x0005, 'A', 'b', 0xD800, 'c'}), "\x05" "Abc");
    auto pool = Msi::encodeStreamName("!_StringPool");
    EXPECT_EQ(pool.front(), 0x4840);
    for (std::string name : {"!_StringPool", "Icon.app.ico", "Binary.x", "abc", "!Property", "A", "_._"}) {
        auto units = Msi::encodeStreamName(name);
        EXPECT_EQ(Msi::decodeStreamName(units), name);
        // Two alphabet characters share one unit and the '!' takes one of its own. "!_StringPool"
        // has 11 characters after the '!', so it needs 1 + 6 = 7 units.
        size_t body = name.size() - (name[0] == '!');
        EXPECT_EQ(units.size(), (name[0] == '!') + (body + 1) / 2) << name;
        // An odd character at the end has no partner and gets a unit from 0x4800 to 0x483F. The
        // mask removes its 6-bit index.
        if (body % 2) {
            EXPECT_EQ(units.back() & 0xFFC0, 0x4800) << name;
        }
    }
    // Characters outside the alphabet are written as themselves.
    EXPECT_EQ(Msi::decodeStreamName(Msi::encodeStreamName("a-b")), "a-b");
    // A letter with a combining mark, and a CR LF pair, are single characters outside the
    // alphabet: each is written as one unit, its first scalar.
    EXPECT_EQ(Msi::encodeStreamName("a\u0301b"), (std::vector<uint16_t>{'a', 0x4800 + 37}));
    // Digits have indexes 0 to 9, capitals 10 to 35 and small letters 36 to 61, so x is 36 + 23 =
    // 59. The line break between x and y keeps them from being packed as a pair.
    EXPECT_EQ(Msi::encodeStreamName("x\r\ny"), (std::vector<uint16_t>{0x4800 + 59, '\r', 0x4800 + 60}));
    // With the combining mark the '!' is no longer the table prefix, so it is written as itself
    // and not as 0x4840.
    EXPECT_EQ(Msi::encodeStreamName("!\u0301A"), (std::vector<uint16_t>{'!', 0x4800 + 10}));
}

TEST(Msi, StringTableLayouts) {
    // Four bytes are a header without records. The count is still 1 because it includes the
    // reserved number 0.
    EXPECT_EQ(Msi::stringTable(Bytes{0, 0, 0, 0}, {})->count(), 1);
    // After the header come records of four bytes, so a pool of six bytes ends inside a record.
    EXPECT_FALSE(Msi::stringTable(Bytes(6, 0), {}));
    EXPECT_FALSE(Msi::stringTable(Bytes{}, {}));

    // Long string: (0, 1) then (0x0000, 0x0001) is one string of 65,536 bytes. Code page 65001.
    Bytes pool = {0xE9, 0xFD, 0, 0x80, 0, 0, 1, 0, 0, 0, 1, 0, 2, 0, 1, 0};
    // The first 65,536 bytes belong to string 1 and the last two to string 2.
    Bytes data(65536 + 2, 'x');
    data[65536] = 0xC3, data[65537] = 0x28;  // invalid UTF-8
    auto t = Msi::stringTable(pool, data);
    ASSERT_TRUE(t);
    // The flag comes from the top bit of the header's second half, the 0x80 byte of the pool.
    EXPECT_TRUE(t->longRefs);
    // The long string uses two records but only one number, so the count is number 0 plus two
    // strings.
    EXPECT_EQ(t->count(), 3);
    EXPECT_EQ(t->string(1)->size(), 65536u);
    // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The lead byte becomes U+FFFD and
    // 0x28 survives as '('.
    EXPECT_EQ(t->string(2), "\xEF\xBF\xBD(");
    EXPECT_FALSE(t->string(0));
    EXPECT_FALSE(t->string(3));
    // Data shorter than the last string, or a long-string marker with nothing after it.
    EXPECT_FALSE(Msi::stringTable(pool, Bytes(65537, 'x')));
    EXPECT_FALSE(Msi::stringTable(Bytes{0, 0, 0, 0, 0, 0, 1, 0}, Bytes(10, 'x')));
    // An unused identifier keeps its place.
    auto gaps = Msi::stringTable(Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}, Bytes{'z'});
    // Length 0 with reference count 0 is an unused slot, whereas length 0 with a count above 0
    // announces a long string.
    ASSERT_TRUE(gaps);
    EXPECT_EQ(gaps->string(1), "");
    EXPECT_EQ(gaps->string(2), "z");
}

TEST(Msi, PropertyLookups) {
    auto [pool, data] = stringPool({"Name", "first", "second", "Other"});
    auto strings = *Msi::stringTable(pool, data);
    // Each pair is a name number and a value number. "Name" is 1 and occurs twice, and the lookup
    // returns the first row's value, string 2.
    Bytes table = propertyTable({{4, 3}, {1, 2}, {1, 3}});
    EXPECT_EQ(Msi::property("Name", table, strings), "first");
    EXPECT_EQ(Msi::property("Other", table, strings), "second");
    EXPECT_FALSE(Msi::property("Name", Bytes{}, strings));
    // A row takes two references of two bytes each, and six bytes are not a whole number of such
    // rows.
    EXPECT_FALSE(Msi::property("Name", Bytes(6, 1), strings));
    EXPECT_FALSE(Msi::property("Name", propertyTable({{1, 9}}), strings));  // value id out of range

    auto [longPool, longData] = stringPool({"Name", "wide"}, true);
    auto wide = *Msi::stringTable(longPool, longData);
    // With long references each number takes three bytes and a row six. The first row has "wide"
    // as its name, so the lookup must go on to the second.
    EXPECT_EQ(Msi::property("Name", propertyTable({{2, 2}, {1, 2}}, 3), wide), "wide");
    EXPECT_FALSE(Msi::property("Name", Bytes(8, 1), wide));  // not a multiple of 6
}

TEST(Msi, ProductIconFallsBackToIconStreamsInNameOrder) {
    auto [pool, data] = stringPool({"ARPPRODUCTICON", "missing.ico"});
    CFBBuilder b;
    // With a cutoff of 0 no stream is small enough for the mini stream, so even the 10-byte ones
    // lie in regular sectors.
    b.cutoff = 0;
    b.streams = {{"!_StringPool", pool},
                 {"!_StringData", data},
                 {"!Property", propertyTable({{1, 2}})},
                 {"Icon.b", Bytes(700, 'b')},
                 {"Icon.a", Bytes(10, 'a')}};
    auto file = openBytes(b.build().file);
    ASSERT_TRUE(file);
    // The property names an icon that has no stream. Icon.a wins although Icon.b was added first,
    // so the choice follows the names and not the directory order.
    EXPECT_EQ(Msi::productIconData(*file), Bytes(10, 'a'));

    b.streams[4].data = Bytes(Msi::maxIconBytes + 1, 'a');  // too large: the next one is taken
    EXPECT_EQ(Msi::productIconData(*openBytes(b.build().file)), Bytes(700, 'b'));

    // Only the three tables remain, so there is no stream left to fall back to.
    b.streams.resize(3);
    EXPECT_FALSE(Msi::productIconData(*openBytes(b.build().file)));
}

TEST(CompoundFile, HeaderChecks) {
    CFBBuilder b;
    b.streams = {{"one", Bytes(600, 1)}};
    Bytes good = b.build().file;
    ASSERT_TRUE(openBytes(good));
    EXPECT_FALSE(CompoundFile::isCompoundFile(Bytes(good.begin(), good.begin() + 7)));
    EXPECT_TRUE(CompoundFile::isCompoundFile(Bytes(good.begin(), good.begin() + 8)));
    // The header takes 512 bytes, so a file one byte shorter is refused even with a valid
    // signature.
    EXPECT_FALSE(openBytes(Bytes(good.begin(), good.begin() + 511)));
    // Flips each bit of the 8-byte signature in turn. Bit 13, for instance, is bit 5 of byte 1.
    for (size_t bit = 0; bit < 64; ++bit) {
        Bytes bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(openBytes(bad)) << bit;
    }
    struct Patch {
        const char* name;
        size_t at;
        uint32_t value;
        int width;
    } patches[] = {
        {"sector shift 10", 0x1E, 10, 2},  {"mini sector shift 7", 0x20, 7, 2},
        {"byte order", 0x1C, 0xFEFF, 2},   {"FAT count 0x8001", 0x2C, 0x8001, 4},
        {"mini FAT count 0x8001", 0x40, 0x8001, 4}, {"DIFAT count 0x8001", 0x48, 0x8001, 4},
        {"FAT count beyond the listed sectors", 0x2C, 2, 4},
    };
    for (const auto& p : patches) {
        Bytes bad = good;
        if (p.width == 2) put16(bad, p.at, static_cast<uint16_t>(p.value));
        else put32(bad, p.at, p.value);
        EXPECT_FALSE(openBytes(bad)) << p.name;
    }
    // Unused header DIFAT slots and any DIFAT fields are ignored when the header lists every FAT sector.
    Bytes difat = good;
    put32(difat, 0x44, 12345);
    // The count 0x8001 was refused above though this file needs no DIFAT sector, so the range
    // check applies even where the field goes unused.
    put32(difat, 0x48, 3);
    EXPECT_TRUE(openBytes(difat));

    CFBBuilder big;
    // A shift of 12 gives sectors of 4,096 bytes, and the 5,000-byte stream spans two of them.
    big.shift = 12;
    big.streams = {{"one", Bytes(5000, 9)}};
    auto f4096 = openBytes(big.build().file);
    ASSERT_TRUE(f4096);
    EXPECT_EQ(f4096->sectorSize(), 4096);
    EXPECT_EQ(f4096->read(*f4096->entry("one"), 10000), Bytes(5000, 9));
}

TEST(CompoundFile, EmptyFATAndSelfPointingDIFAT) {
    CFBBuilder b;
    auto layout = b.build();
    Bytes noFAT = layout.file;
    put32(noFAT, 0x2C, 0);
    EXPECT_FALSE(openBytes(noFAT));  // the directory chain cannot be followed
    // 0xFFFFFFFE marks the end of a chain. As the directory's start it means an empty directory,
    // which needs no FAT.
    put32(noFAT, 0x30, 0xFFFFFFFE);
    auto empty = openBytes(noFAT);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries().empty());

    // The FAT count needs a DIFAT sector, which points back at itself.
    Bytes loop = layout.file;
    put32(loop, 0x2C, 3);
    put32(loop, 0x44, 1);  // sector 1 (the directory) read as a DIFAT sector
    put32(loop, 0x48, 1);
    // The last four bytes of a 512-byte DIFAT sector hold the number of the next one, hence offset
    // 508.
    put32(loop, layout.sectorOffset(1) + 508, 1);
    EXPECT_FALSE(openBytes(loop));
}

TEST(CompoundFile, DirectoryRecords) {
    CFBBuilder b;
    b.cutoff = 0;
    // The optional third value is the record type and the fourth the name length in bytes,
    // including the two-byte terminator. Types 0, 3 and 4 are skipped, as are lengths 0, 1 and 66.
    // Length 2 is just the terminator and gives an empty name.
    b.streams = {{"keep", Bytes(3, 1)},       {"unused", Bytes(3, 2), 0},
                 {"three", Bytes(3, 3), 3},   {"four", Bytes(3, 4), 4},
                 {"len0", Bytes(3, 5), 2, 0}, {"len1", Bytes(3, 6), 2, 1},
                 {"len66", Bytes(3, 7), 2, 66}, {"", Bytes(3, 8), 2, 2},
                 {"dir", {}, 1},              {"keep", Bytes(3, 9)}};
    auto file = openBytes(b.build().file);
    ASSERT_TRUE(file);
    std::vector<std::string> names;
    for (const auto& e : file->entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"keep", "", "dir", "keep"}));
    // Two streams are called "keep" and the lookup returns the first.
    EXPECT_EQ(file->read(*file->entry("keep"), 100), Bytes(3, 1));
    EXPECT_FALSE(file->entry("dir"));  // storages never match
    EXPECT_FALSE(file->read(file->entries()[2], 100));
}

TEST(CompoundFile, StreamReads) {
    CFBBuilder b;
    b.cutoff = 100;
    b.streams = {{"exact", Bytes(100, 1)}, {"below", Bytes(99, 2)}, {"long", Bytes(1500, 3)},
                 {"empty", {}}};
    auto layout = b.build();
    auto file = openBytes(layout.file);
    ASSERT_TRUE(file);
    // At the cutoff the FAT is used; below it the mini stream, which this file does not have.
    EXPECT_EQ(file->read(*file->entry("exact"), 100), Bytes(100, 1));
    EXPECT_FALSE(file->read(*file->entry("below"), 100));
    EXPECT_FALSE(file->read(*file->entry("exact"), 99));  // above the cap: nothing, never a truncated stream
    auto empty = *file->entry("empty");
    // A stream of size 0 has no sectors, so its start is not followed, and it passes even a cap of
    // 0.
    empty.start = 0xDEAD;
    EXPECT_EQ(file->read(empty, 0), Bytes{});

    uint32_t longStart = layout.streamStart[2];
    CFBBuilder::Layout l2 = layout;
    // 1,500 bytes need three sectors of 512. Cut after the second, the chain yields only 1,024,
    // and the read gives nothing rather than a short stream.
    l2.setFAT(longStart + 1, 0xFFFFFFFE);  // ends one sector early
    EXPECT_FALSE(openBytes(l2.file)->read(*file->entry("long"), 5000));
    CFBBuilder::Layout l3 = layout;
    l3.setFAT(longStart + 1, longStart);  // loops back
    auto looped = openBytes(l3.file);
    ASSERT_TRUE(looped);  // only the read fails
    EXPECT_FALSE(looped->read(*file->entry("long"), 5000));
    EXPECT_EQ(looped->read(*file->entry("exact"), 5000), Bytes(100, 1));
    CFBBuilder::Layout l4 = layout;
    l4.setFAT(layout.streamStart[0], longStart);  // a chain longer than the size needs
    EXPECT_EQ(openBytes(l4.file)->read(*file->entry("exact"), 5000), Bytes(100, 1));

    CFBBuilder::Layout dirLoop = layout;
    // Unlike a loop in a stream's chain, one in the directory's chain makes opening fail, since
    // the entries are read at that point.
    dirLoop.setFAT(layout.dirStart, layout.dirStart);
    EXPECT_FALSE(openBytes(dirLoop.file));
}
