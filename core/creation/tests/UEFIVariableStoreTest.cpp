/*
 * Exercises the reader and writer of UEFI variable stores on blank stores, hand-made records and
 * the store files that Debian ships. Most tests start from a blank volume, put records or damage
 * into a private copy, parse it, and check either the decoded fields or the error that was thrown.
 * The rebuild tests go one step further: they parse a store, write its live variables into a new
 * one and parse or compare the result. Offsets recur throughout: the volume header takes bytes 0
 * to 71, the store header 72 to 99, records start at 100, and the FTW working block starts at
 * 0x40000.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/creation/UEFIVariableStore.h"
#include "core/creation/tests/UEFITestSupport.h"

namespace kelto {
namespace {
using namespace uefitest;
using C = EFIVarStoreError::Case;

std::vector<uint8_t> tavrinBlank() { return EFIVarStore::blank(EFIVarsLayout::tavrin); }
// The firmware volume of a blank store, without the zero bytes that pad the file to 64 MiB: the
// parser reads only the volume, and the cases stay cheap to copy.
std::vector<uint8_t> tavrinVolume() {
  // Built once on first use and returned by value, so a test can damage its copy without affecting
  // the next one.
  static const std::vector<uint8_t> volume = [] {
    auto b = tavrinBlank();
    // 0xC0000 is the volume length, three blocks of 0x40000. One byte less is already refused as
    // truncated, as the header checks below show.
    b.resize(0xC0000);
    return b;
  }();
  return volume;
}

// Turns a refusal into a value that can be compared, with nullopt for a store that parses. Another
// exception type is not caught here, so it fails the test instead of passing for a refusal.
std::optional<EFIVarStoreError> parseError(const std::vector<uint8_t>& b) {
  try {
    EFIVarStore::parse(b);
  } catch (const EFIVarStoreError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(UEFIVariableStore, BlankParsesBackWithItsGeometry) {
  auto b = tavrinBlank();
  ASSERT_EQ(b.size(), 64u * 1024 * 1024);
  auto info = EFIVarStore::parse(b);
  EXPECT_EQ(info.fvLength, 786432);
  EXPECT_EQ(info.headerLength, 72);
  EXPECT_EQ(info.blockSize, 262144);
  EXPECT_EQ(info.numBlocks, 3);
  // The store fills the first block after the volume header: 262144 - 72 = 262072.
  EXPECT_EQ(info.storeSize, 262072);
  EXPECT_TRUE(info.variables.empty());
  // With no records the used part ends where the first would start: 72 bytes of volume header plus
  // 28 of store header.
  EXPECT_EQ(info.usedEnd, 100);
  EXPECT_TRUE(info.tailClean);
  EXPECT_TRUE(info.hasFTWHeader);

  // The header checksum is chosen so that its 36 little-endian words add up to 0 modulo 65536; the
  // cast drops the carry.
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = static_cast<uint16_t>(sum + get16(b, i));
  EXPECT_EQ(sum, 0);

  // The FTW Crc is taken over the header with its Crc field and state byte still erased.
  std::vector<uint8_t> ftw(b.begin() + 0x40000, b.begin() + 0x40000 + 32);
  EXPECT_EQ(ftw[20], 0xFE);
  uint32_t stored = get32(ftw, 16);
  // Bytes 16 to 19 hold the Crc and byte 20 the state. The fill runs on to byte 23, so the whole
  // second half of this 8-byte group counts as erased. The stored value has to be read before this
  // line.
  std::fill(ftw.begin() + 16, ftw.begin() + 24, 0xFF);
  EXPECT_EQ(stored, slowCRC32(ftw.data(), 32));
  EXPECT_EQ(EFIVarStore::crc32(ftw), stored);

  // Everything past the volume is zero, the erased areas 0xFF.
  EXPECT_TRUE(std::all_of(b.begin() + 0xC0000, b.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::all_of(b.begin() + 0x40020, b.begin() + 0xC0000, [](uint8_t x) { return x == 0xFF; }));
}

TEST(UEFIVariableStore, BlankHeadersMatchTheFirmwaresOwnStore) {
  // Debian's firmware-written store has the same geometry except for its block map, which
  // describes the whole flash.
  auto real = readFile(debianStore("AAVMF_VARS.ms.fd"));
  ASSERT_EQ(real.size(), 64u * 1024 * 1024);
  auto ours = tavrinBlank();
  // FTW working block header, CRC included.
  EXPECT_TRUE(std::equal(ours.begin() + 0x40000, ours.begin() + 0x40020, real.begin() + 0x40000));
  // Variable store header and the volume header up to its attributes, which differ.
  EXPECT_TRUE(std::equal(ours.begin() + 72, ours.begin() + 100, real.begin() + 72));
  // The first 44 bytes end with the _FVH signature at 40. The attributes at 44 differ, and so does
  // the block map at 56, so the checksum at 50 cannot match either and is left out of the
  // comparison.
  EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 44, real.begin()));
  EXPECT_EQ(get16(ours, 48), get16(real, 48));
  EXPECT_EQ(ours[55], real[55]);
  // 256 blocks of 0x40000 bytes make 64 MiB, against the 3 blocks of our own map.
  EXPECT_EQ(get32(real, 56), 256u);
}

TEST(UEFIVariableStore, DebianStoresParseOrAreRefused) {
  EXPECT_EQ(parseError(readFile(debianStore("AAVMF_VARS.fd"))), EFIVarStoreError(C::notFV));

  struct Case {
    std::string file;
    std::vector<std::string> keys;
  };
  // Both files go through the same checks; the expected key list is compared in order, so the
  // order of secureBootKeys() matters too.
  for (const Case& c : {Case{"AAVMF_VARS.ms.fd", {"PK", "KEK", "db", "dbx"}},
                        Case{"AAVMF_VARS.snakeoil.fd", {"PK", "KEK", "db", "dbx"}}}) {
    SCOPED_TRACE(c.file);
    auto bytes = readFile(debianStore(c.file));
    auto info = EFIVarStore::parse(bytes);
    // The map is reported as read: the whole 64 MiB flash.
    EXPECT_EQ(info.fvLength, 0xC0000);
    EXPECT_EQ(info.blockSize, 0x40000);
    EXPECT_EQ(info.numBlocks, 256);
    EXPECT_TRUE(info.hasFTWHeader);
    EXPECT_TRUE(info.tailClean);

    std::set<std::string> liveNames;
    for (const auto& v : info.live()) {
      // A state byte starts erased and loses bits as the record ages: 0x3F is added, 0x3E is added
      // with deletion begun. Clearing bit 1 as well gives 0x3C, which is deleted.
      EXPECT_TRUE(v.state == 0x3F || v.state == 0x3E);
      liveNames.insert(v.name + "/" + v.vendorString());
    }
    // The set drops repeats, so equal sizes prove that no name and vendor pair is live twice.
    EXPECT_EQ(liveNames.size(), info.live().size()) << "a variable is live twice";
    EXPECT_TRUE(liveNames.count("PK/" + kGlobal));
    EXPECT_TRUE(liveNames.count("db/" + kSecurityDb));
    // The firmware left only deleted copies of BootOrder (states 0x3C and 0x3D).
    EXPECT_FALSE(liveNames.count("BootOrder/" + kGlobal));
    EXPECT_TRUE(info.bootOrder().empty());
    EXPECT_EQ(info.secureBootKeys(), c.keys);

    auto entries = info.bootEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].description, "UiApp");
    EXPECT_EQ(entries[1].description, "UEFI Misc Device");
    EXPECT_EQ(entries[2].description, "EFI Internal Shell");
    for (const auto& e : entries) {
      EXPECT_FALSE(e.shortForm);
      EXPECT_FALSE(e.filePath.has_value());  // firmware-volume and PCI paths, no file-path node
      EXPECT_TRUE(e.active);
    }

    // The scan stopped at the first erased StartId.
    EXPECT_EQ(get16(bytes, info.usedEnd), 0xFFFF);
  }
}

TEST(UEFIVariableStore, RebuildOfRealStoreKeepsEveryLiveVariable) {
  for (const std::string file : {"AAVMF_VARS.ms.fd", "AAVMF_VARS.snakeoil.fd"}) {
    SCOPED_TRACE(file);
    auto info = EFIVarStore::parse(readFile(debianStore(file)));
    auto rebuilt = EFIVarStore::rebuild(info, EFIVarsLayout::tavrin);
    ASSERT_TRUE(rebuilt);
    auto back = EFIVarStore::parse(*rebuilt);
    EXPECT_EQ(back.numBlocks, 3);
    EXPECT_TRUE(back.hasFTWHeader);
    EXPECT_TRUE(back.tailClean);
    auto live = info.live();
    // This compares all parsed records, not just the live ones, so a dead record copied by the
    // rebuild would show up here.
    ASSERT_EQ(back.variables.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      auto want = live[i];
      // A rebuild writes live records as freshly added, even those that were at 0x3E. The state is
      // held twice, as a field and as byte 2 of the raw record after the 2-byte StartId, so both
      // are set before comparing.
      want.state = 0x3F;
      want.record[2] = 0x3F;
      EXPECT_EQ(back.variables[i], want) << want.name;
    }
    // The rebuilt records lie back to back from offset 100, and liveBytes() includes the padding
    // after them.
    EXPECT_EQ(back.usedEnd, 100 + info.liveBytes());
  }
}

// Mutations of a valid blank store, each refused with one error.
TEST(UEFIVariableStore, HeaderChecksRefuseInOrder) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;
    EFIVarStoreError want;
  };
  // Fields touched here: file system GUID at 16, FvLength at 32 (8 bytes), signature at 40, header
  // length at 48, first map entry at 56 (count) and 60 (block length), store GUID at 72, store
  // size at 88, Format at 92, State at 93. A case that edits the volume header usually calls
  // fixChecksum so that the checksum does not hide the check it aims at. The 267-byte case leaves
  // it stale: 240 + 28 = 268 is one byte too many, and badBlockMap shows that lengths are checked
  // before the checksum. In the 2^63 case the huge map covers the volume, so the length itself is
  // refused.
  const Case cases[] = {
      {"255 bytes", [](auto& b) { b.resize(255); }, EFIVarStoreError(C::notFV)},
      {"no _FVH", [](auto& b) { b[40] = '-'; }, EFIVarStoreError(C::notFV)},
      {"not an NV volume", [](auto& b) { b[16] ^= 1; }, EFIVarStoreError(C::wrongFileSystem)},
      {"header length not multiple of 8",
       [](auto& b) { put16(b, 48, 76); fixChecksum(b, 76); }, EFIVarStoreError(C::badBlockMap)},
      {"header length below 72", [](auto& b) { put16(b, 48, 64); fixChecksum(b, 64); },
       EFIVarStoreError(C::badBlockMap)},
      {"header length not below FvLength",
       [](auto& b) { put32(b, 32, 72); put32(b, 36, 0); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"file shorter than header + store header", [](auto& b) { put16(b, 48, 240); b.resize(267); },
       EFIVarStoreError(C::badBlockMap)},
      {"checksum", [](auto& b) { b[44] ^= 1; }, EFIVarStoreError(C::badChecksum)},
      {"second map entry", [](auto& b) { put32(b, 64, 1); put32(b, 68, 1); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"map smaller than volume", [](auto& b) { put32(b, 56, 2); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"zero-length map entry", [](auto& b) { put32(b, 60, 0); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"no map entry", [](auto& b) { put32(b, 56, 0); put32(b, 60, 0); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"FvLength beyond 2^63",
       [](auto& b) { put32(b, 36, 0x80000000); put32(b, 56, 0xFFFFFFFF); put32(b, 60, 0xFFFFFFFF); fixChecksum(b); },
       EFIVarStoreError(C::badBlockMap)},
      {"file shorter than volume", [](auto& b) { b.resize(0xC0000 - 1); },
       EFIVarStoreError(C::truncated)},
      {"old store format",
       [](auto& b) { auto g = guid("ddcf3616-3275-4164-98b6-fe85707ffe7d"); std::copy(g.begin(), g.end(), b.begin() + 72); },
       EFIVarStoreError(C::notAuthenticated)},
      {"unknown store", [](auto& b) { b[72] ^= 1; }, EFIVarStoreError(C::unknownStore)},
      {"not formatted", [](auto& b) { b[92] = 0xFF; }, EFIVarStoreError(C::unhealthy)},
      {"not healthy", [](auto& b) { b[93] = 0xFF; }, EFIVarStoreError(C::unhealthy)},
      {"store size 28", [](auto& b) { put32(b, 88, 28); }, EFIVarStoreError(C::truncated)},
      {"store beyond volume", [](auto& b) { put32(b, 88, 0xC0000 - 72 + 1); },
       EFIVarStoreError(C::truncated)},
  };
  auto base = tavrinVolume();
  // The undamaged volume has to parse, otherwise a case could get its error from the base and not
  // from its own change.
  ASSERT_FALSE(parseError(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = base;
    c.mutate(b);
    auto err = parseError(b);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.want) << err->description();
  }
}

TEST(UEFIVariableStore, ErrorTexts) {
  EXPECT_EQ(EFIVarStoreError::corrupt(100).description(), "değişken kaydı bozuk (ofset 0x64)");
  // Offsets print as upper-case hex without padding; 100 above becomes 0x64.
  EXPECT_EQ(EFIVarStoreError::corrupt(0xABCDEF).description(), "değişken kaydı bozuk (ofset 0xABCDEF)");
  EXPECT_EQ(EFIVarStoreError(C::notFV).description(), "edk2 NVRAM değil (FV başlığı _FVH yok)");
  EXPECT_STREQ(EFIVarStoreError(C::truncated).what(), "dosya FV/depo boyundan kısa");
  EXPECT_EQ(EFIVarStoreError(C::unhealthy).description(),
            "değişken deposu başlığı sağlam değil (Format/State)");
  EXPECT_EQ(EFIVarStoreError(C::notAuthenticated).description(),
            "kimlik doğrulamasız (eski biçim) değişken deposu; bizim firmware kimlikli biçimi bekler");
  // The offset takes part in equality for a corrupt record but not for notFV, where 5 and 6
  // compare equal. Tests can therefore compare whole errors and still pin the position of a bad
  // record.
  EXPECT_NE(EFIVarStoreError::corrupt(100), EFIVarStoreError::corrupt(104));
  EXPECT_EQ(EFIVarStoreError(C::notFV, 5), EFIVarStoreError(C::notFV, 6));
}

TEST(UEFIVariableStore, RecordScanRefusesBadRecords) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> mutate;  // applied to the second record at 0xA0
    int64_t offset;
  };
  auto base = withRecords(tavrinVolume(), {rec(u"A", {1, 2, 3, 4}), rec(u"B", {5})});
  // The first record has a 60-byte header, 4 bytes of name (A and its NUL in UTF-16) and 4 of
  // data. That ends at 168, already a multiple of 4, so no padding follows and the second starts
  // there.
  const size_t second = 100 + 60 + 4 + 4;  // 0xA8
  ASSERT_EQ(get16(base, second), 0x55AA);
  // NameSize lies at 36 in a record and DataSize at 40. A name of 65536 bytes would still fit in
  // the store, so it is the limit on names that refuses it, while 0x40000 bytes of data is under
  // the data limit and fails by running past the store end. The error gives the start of the
  // record, not of the bad field.
  const Case cases[] = {
      {"StartId", [](auto& b) { put16(b, 0xA8, 0x1234); }, 0xA8},
      {"odd NameSize", [](auto& b) { put32(b, 0xA8 + 36, 3); }, 0xA8},
      {"NameSize 0", [](auto& b) { put32(b, 0xA8 + 36, 0); }, 0xA8},
      {"NameSize 65536", [](auto& b) { put32(b, 0xA8 + 36, 65536); }, 0xA8},
      {"DataSize 1 MiB", [](auto& b) { put32(b, 0xA8 + 40, 0x100000); }, 0xA8},
      {"data past store end", [](auto& b) { put32(b, 0xA8 + 40, 0x40000); }, 0xA8},
      {"NameSize 3 on the first record", [](auto& b) { put32(b, 100 + 36, 3); }, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = base;
    c.mutate(b);
    auto err = parseError(b);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, EFIVarStoreError::corrupt(c.offset)) << err->description();
  }
}

TEST(UEFIVariableStore, LargestDataSizeIsAcceptedWhenItFits) {
  // The usual store region of 0x40000 cannot hold a record this large, so this layout has one of
  // 0x180000 in two 1 MiB blocks. The FTW block follows the region, which is why parse is told
  // where to look.
  const EFIVarsLayout big{.fileSize = 0x200000, .blockSize = 0x100000, .numBlocks = 2,
                          .headerLength = 72, .storeRegion = 0x180000, .ftwWorkingSize = 0x40000};
  auto b = withRecords(EFIVarStore::blank(big), {rec(u"Big", std::vector<uint8_t>(1048575, 0xAB))});
  auto info = EFIVarStore::parse(b, big.storeRegion);
  ASSERT_EQ(info.variables.size(), 1u);
  EXPECT_EQ(info.variables[0].data.size(), 1048575u);
  // 60 bytes of header and 8 of name put the end at 1048743, rounded up to 1048744. One byte more
  // of data, 0x100000, is the size refused in the test above.
  EXPECT_EQ(info.usedEnd, static_cast<int64_t>((100 + 60 + 8 + 1048575 + 3) & ~3));
  EXPECT_TRUE(info.hasFTWHeader);
}

TEST(UEFIVariableStore, HeaderCrossingStoreEndStopsTheScan) {
  auto b = tavrinVolume();
  // A StartId 20 bytes before the store end: too little room for a record header.
  const size_t at = 0x40000 - 20;
  put16(b, at, 0x55AA);
  // The scan starts at 100, finds an erased StartId and ends there. The two bytes near the store
  // end are therefore not read as a record, but they make the tail count as not clean.
  auto info = EFIVarStore::parse(b);
  EXPECT_TRUE(info.variables.empty());
  EXPECT_EQ(info.usedEnd, 100);
  EXPECT_FALSE(info.tailClean);
}

TEST(UEFIVariableStore, RecordFieldsAndNames) {
  // The name has no terminating NUL, so NameSize alone must end it. The last value is the
  // attributes, after the data.
  Rec noNul{utf16(u"AB", false), kOther, 0x3F, {9, 8}, 0x27};
  // A lone surrogate has no UTF-8 form and becomes U+FFFD (EF BF BD), whereas the pair on the next
  // line joins into one 4-byte character.
  Rec lone = rec(u"x\xD800y", {1});
  Rec pair = rec(u"\xD83D\xDE00", {});
  // The explicit length 5 keeps the text behind the inner NUL, which a plain literal would lose;
  // the parser must cut the name there.
  Rec earlyNul{utf16(std::u16string(u"ab\0cd", 5)), kGlobal, 0x3F, {}};
  auto b = withRecords(tavrinVolume(), {noNul, lone, pair, earlyNul});
  auto info = EFIVarStore::parse(b);
  ASSERT_EQ(info.variables.size(), 4u);
  const auto& v = info.variables[0];
  EXPECT_EQ(v.name, "AB");
  EXPECT_EQ(v.vendorString(), kOther);
  EXPECT_EQ(v.vendor, guid(kOther));
  EXPECT_EQ(v.attributes, 0x27u);
  EXPECT_EQ(v.state, 0x3F);
  EXPECT_EQ(v.data, (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(v.record, recordBytes(noNul));
  EXPECT_EQ(info.variables[1].name, "x\xEF\xBF\xBDy");
  EXPECT_EQ(info.variables[2].name, "\xF0\x9F\x98\x80");
  EXPECT_EQ(info.variables[3].name, "ab");
  EXPECT_EQ(EFIVariable{}.vendorString(), "");
}

TEST(UEFIVariableStore, LiveVariables) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::vector<uint8_t> liveStates;  // states of the live variables, in file order
  };
  // A copy in deletion (0x3E) is the fallback for a write that was interrupted: it counts until an
  // added copy of the same name and vendor exists.
  const Case cases[] = {
      {"in deletion then added: the added copy only",
       {rec(u"V", {1}, 0x3E), rec(u"V", {2}, 0x3F)}, {0x3F}},
      {"in deletion alone is live", {rec(u"V", {1}, 0x3E)}, {0x3E}},
      {"deleted is dead", {rec(u"V", {1}, 0x3C)}, {}},
      {"header-only and 0x7F are dead", {rec(u"V", {1}, 0x7F), rec(u"W", {1}, 0xFF)}, {}},
      {"same name, other vendor: both live",
       {rec(u"V", {1}, 0x3E), rec(u"V", {2}, 0x3F, kOther)}, {0x3E, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto info = EFIVarStore::parse(withRecords(tavrinVolume(), c.recs));
    // Dead records are still listed in variables; only live() filters them.
    ASSERT_EQ(info.variables.size(), c.recs.size());
    std::vector<uint8_t> states;
    int64_t bytes = 0;
    for (const auto& v : info.live()) {
      states.push_back(v.state);
      // Each live record counts with its padding, the last one too: 60 + 4 + 1 = 65 bytes count as
      // 68.
      bytes += (static_cast<int64_t>(v.record.size()) + 3) & ~3;
    }
    EXPECT_EQ(states, c.liveStates);
    EXPECT_EQ(info.liveBytes(), bytes);
  }
}

TEST(UEFIVariableStore, OtherGeometryIsReported) {
  // Three blocks of 4 KiB: the store takes the first, the FTW working block starts at 0x1000, and
  // that offset is handed to parse.
  const EFIVarsLayout small{.fileSize = 0x3000, .blockSize = 0x1000, .numBlocks = 3,
                            .headerLength = 72, .storeRegion = 0x1000, .ftwWorkingSize = 0x1000};
  auto b = withRecords(EFIVarStore::blank(small), {rec(u"V", {1, 2})});
  ASSERT_EQ(b.size(), 0x3000u);
  auto info = EFIVarStore::parse(b, 0x1000);
  EXPECT_EQ(info.fvLength, 0x3000);
  EXPECT_EQ(info.blockSize, 0x1000);
  EXPECT_EQ(info.numBlocks, 3);
  EXPECT_EQ(info.storeSize, 0x1000 - 72);
  EXPECT_EQ(info.variables.size(), 1u);
  EXPECT_TRUE(info.hasFTWHeader);
  // Looked for at the system's offset, beyond this small volume, the FTW header is missing.
  EXPECT_FALSE(EFIVarStore::parse(b).hasFTWHeader);
}

TEST(UEFIVariableStore, RebuildFitsExactlyUpToTheStoreRegion) {
  const auto& layout = EFIVarsLayout::tavrin;
  // One record that ends exactly at storeRegion: 60 header + 4 name + data.
  const size_t room = 0x40000 - 100;
  // room is 262044, so the data is 261980 bytes and the record ends exactly at 0x40000, with no
  // padding and no erased StartId behind it.
  auto exact = rec(u"X", std::vector<uint8_t>(room - 64, 0x5C), 0x3E);
  auto info = EFIVarStore::parse(withRecords(tavrinVolume(), {exact}));
  auto rebuilt = EFIVarStore::rebuild(info, layout);
  ASSERT_TRUE(rebuilt);
  auto back = EFIVarStore::parse(*rebuilt);
  ASSERT_EQ(back.variables.size(), 1u);
  EXPECT_EQ(back.variables[0].state, 0x3F);
  EXPECT_EQ(back.usedEnd, 0x40000);

  // One byte more does not fit: the parsed info is widened by hand.
  auto over = info;
  // Only the raw record grows and not its data, so the refusal shows that rebuild measures the
  // record bytes.
  over.variables[0].record.push_back(0);
  EXPECT_FALSE(EFIVarStore::rebuild(over, layout));

  // Without live variables a rebuild is the blank store.
  auto dead = EFIVarStore::parse(withRecords(tavrinVolume(), {rec(u"D", {1}, 0x3C)}));
  EXPECT_EQ(EFIVarStore::rebuild(dead, layout), tavrinBlank());
}

TEST(UEFIVariableStore, RebuildKeepsRecordBytesAndErasedPadding) {
  auto a = rec(u"Odd", {1, 2, 3}, 0x3E);  // 60 + 8 + 3 = 71 bytes: one byte of padding
  auto b = rec(u"Next", {4}, 0x3F, kOther);
  // The deleted record comes first, so dropping it has to move the others: Odd lands at 100 and
  // Next at 100 + 72 = 172.
  auto info = EFIVarStore::parse(withRecords(tavrinVolume(), {rec(u"Gone", {0}, 0x3C), a, b}));
  auto out = *EFIVarStore::rebuild(info, EFIVarsLayout::tavrin);
  auto ra = recordBytes(a);
  ra[2] = 0x3F;
  EXPECT_TRUE(std::equal(ra.begin(), ra.end(), out.begin() + 100));
  // Padding stays 0xFF as on erased flash, not zero.
  EXPECT_EQ(out[100 + 71], 0xFF);
  auto rb = recordBytes(b);
  EXPECT_TRUE(std::equal(rb.begin(), rb.end(), out.begin() + 172));
  // Next is 60 + 10 + 1 = 71 bytes, padded to 72, so the erased StartId that ends the scan is at
  // 244.
  EXPECT_EQ(get16(out, 172 + ((rb.size() + 3) & ~size_t{3})), 0xFFFF);
}

}  // namespace
}  // namespace kelto
