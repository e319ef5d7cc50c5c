/*
 * Checks how boot entries, the boot order and the Secure Boot key names are read out of a UEFI
 * variable store. The helpers build device path nodes and load options byte by byte, so a case can
 * contain lengths that a well-formed writer would not produce. The first test hands such bytes
 * straight to EFIBootEntry::decode(). The others pass a list of records through storeOf(), which
 * writes them into a blank store and parses the result, so they also cover which copy of a
 * variable counts. The order of the records in a list matters, because several cases depend on
 * which copy comes first.
 */
#include <gtest/gtest.h>

#include "core/creation/UEFIBootOptions.h"
#include "core/creation/UEFIVariableStore.h"
#include "core/creation/tests/UEFITestSupport.h"

namespace kelto {
namespace {
using namespace uefitest;

// Device path nodes, written by hand.
std::vector<uint8_t> node(uint8_t type, uint8_t subType, std::vector<uint8_t> body) {
  // The header is type, subtype and a two-byte length. The length covers the header as well, so it
  // is filled in after the body is added: a two-byte body gives 6.
  std::vector<uint8_t> n = {type, subType, 0, 0};
  n.insert(n.end(), body.begin(), body.end());
  put16(n, 2, static_cast<uint16_t>(n.size()));
  return n;
}
// With 38 bytes of body the node is 42 bytes long, a number that the cut-off case further down
// relies on.
std::vector<uint8_t> hardDrive() { return node(4, 1, std::vector<uint8_t>(38, 0x11)); }
std::vector<uint8_t> filePathNode(const std::u16string& p) { return node(4, 4, utf16(p)); }
std::vector<uint8_t> pciNode() { return node(1, 1, {0, 1}); }
std::vector<uint8_t> endNode() { return node(0x7F, 0xFF, {}); }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// EFI_LOAD_OPTION with the given path list; `listLength` overrides FilePathListLength.
std::vector<uint8_t> loadOption(uint32_t attributes, const std::u16string& description,
                                const std::vector<uint8_t>& paths, int listLength = -1,
                                const std::vector<uint8_t>& optional = {}) {
  // The fixed head has 6 bytes: four of attributes, then two for the length of the path list. The
  // description, the paths and the optional data follow in that order.
  std::vector<uint8_t> o(6, 0);
  put32(o, 0, attributes);
  // Any value from 0 upwards replaces the true length, so a case can claim a list shorter or
  // longer than the bytes that are there.
  put16(o, 4, static_cast<uint16_t>(listLength >= 0 ? listLength : static_cast<int>(paths.size())));
  auto d = utf16(description);
  o.insert(o.end(), d.begin(), d.end());
  o.insert(o.end(), paths.begin(), paths.end());
  o.insert(o.end(), optional.begin(), optional.end());
  return o;
}

TEST(UEFIBootOptions, LoadOptionDecoding) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::optional<EFIBootEntry> want;  // number 7 throughout
  };
  auto entry = [](std::string desc, std::optional<std::string> path, bool shortForm, bool active) {
    return EFIBootEntry{7, std::move(desc), std::move(path), shortForm, active};
  };
  // A description with no NUL that fills the data: "ABC" is 6 bytes after the 6-byte head, plus
  // a trailing odd byte that cannot be a code unit.
  std::vector<uint8_t> noNul = {1, 0, 0, 0, 0, 0, 'A', 0, 'B', 0, 'C', 0, 0x44};
  // Bit 0 of the attributes alone makes an entry active: 1 and 9 do, 0 does not. An entry is short
  // form when its first node is a hard drive node. In the "length 2" case that node is shorter
  // than its own 4-byte header, so it does not count. The cut list ends at 42 + 6 = 48 bytes: the
  // hard drive node fits, the file path node does not, and the entry stays short form without a
  // path. Seven bytes leave one after the head, less than a single UTF-16 unit, so there is no
  // entry.
  const Case cases[] = {
      {"7 bytes", {1, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"hard drive, file path, end",
       loadOption(1, u"Windows Boot Manager",
                  cat({hardDrive(), filePathNode(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), endNode()}),
                  -1, {'W', 'I', 'N', 'D'}),
       entry("Windows Boot Manager", "\\EFI\\Microsoft\\Boot\\bootmgfw.efi", true, true)},
      {"two file paths joined",
       loadOption(0, u"two", cat({hardDrive(), filePathNode(u"\\EFI"), filePathNode(u"\\x.efi"), endNode()})),
       entry("two", "\\EFI\\x.efi", true, false)},
      {"file path first is not short form",
       loadOption(9, u"fp", cat({filePathNode(u"\\a.efi"), endNode()})),
       entry("fp", "\\a.efi", false, true)},
      {"device first", loadOption(1, u"pci", cat({pciNode(), endNode()})),
       entry("pci", std::nullopt, false, true)},
      {"first node of length 2 ends the walk",
       loadOption(1, u"bad", {4, 1, 2, 0, 4, 4, 8, 0, 'a', 0, 0, 0}), entry("bad", std::nullopt, false, true)},
      {"nodes after the end node are not read",
       loadOption(1, u"e", cat({endNode(), filePathNode(u"\\late.efi")})), entry("e", std::nullopt, false, true)},
      {"node past the list end stops the walk",
       loadOption(1, u"cut", cat({hardDrive(), filePathNode(u"\\p.efi")}), 42 + 6),
       entry("cut", std::nullopt, true, true)},
      {"list length beyond the data is cut to the data",
       loadOption(1, u"long", cat({hardDrive(), filePathNode(u"\\q.efi")}), 0xFFFF),
       entry("long", "\\q.efi", true, true)},
      {"description without NUL fills the data", noNul, entry("ABC", std::nullopt, false, true)},
      {"unpaired surrogate in the description",
       loadOption(1, u"a\xDC00", {}), entry("a\xEF\xBF\xBD", std::nullopt, false, true)},
      {"file path with a NUL inside",
       loadOption(1, u"n", cat({node(4, 4, utf16(std::u16string(u"\\a\0b", 4))), endNode()})),
       entry("n", "\\a", false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EFIBootEntry::decode(7, c.data), c.want);
  }
}

EFIVarStoreInfo storeOf(const std::vector<Rec>& recs) {
  // The sizes belong together: 3 blocks of 0x1000 bytes make up the file size of 0x3000. A change
  // to one needs the others adjusted.
  auto b = EFIVarStore::blank(EFIVarsLayout{.fileSize = 0x3000, .blockSize = 0x1000, .numBlocks = 3,
                                            .headerLength = 72, .storeRegion = 0x1000,
                                            .ftwWorkingSize = 0x1000});
  return EFIVarStore::parse(withRecords(b, recs), 0x1000);
}

TEST(UEFIBootOptions, BootEntriesPickLiveGlobalBootVariablesInNumberOrder) {
  auto opt = [](const std::u16string& d) { return loadOption(1, d, cat({pciNode(), endNode()})); };
  // The number is four hexadecimal digits in either case, so 000A is 10 and 000b is 11. The prefix
  // must be exactly "Boot", and a name of nine characters does not match, which also keeps
  // BootOrder out. Boot000A is written first but listed after Boot0003, because the result is
  // sorted by number and not by position in the store.
  auto info = storeOf({
      rec(u"Boot000A", opt(u"upper")),
      rec(u"Boot0003", opt(u"three")),
      rec(u"Boot0001", {1, 0, 0, 0, 0, 0, 0}),           // 7 bytes: no entry
      rec(u"BootXYZW", opt(u"not hex")),
      rec(u"Boot0002", opt(u"other vendor"), 0x3F, kOther),
      rec(u"Boot0004", opt(u"deleted"), 0x3C),
      rec(u"Boot00000", opt(u"nine characters")),
      rec(u"BootOrder", {3, 0, 10, 0, 9}),
      rec(u"Boot000b", opt(u"lower")),
      rec(u"boot0005", opt(u"lower-case prefix")),
  });
  std::vector<std::pair<uint16_t, std::string>> got;
  for (const auto& e : info.bootEntries()) got.emplace_back(e.number, e.description);
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{
                     {3, "three"}, {10, "upper"}, {11, "lower"}}));
  // The five bytes are read as little-endian pairs, 3 and 10, and the odd last byte is dropped.
  // Boot000b stays out of the order although it is a valid entry.
  EXPECT_EQ(info.bootOrder(), (std::vector<uint16_t>{3, 10}));
}

TEST(UEFIBootOptions, BootOrderIsTheFirstLiveCopy) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::vector<uint16_t> want;
  };
  // A copy under another vendor is passed over even when it comes first. A copy marked as in
  // deletion loses to its fully added twin, although it stands earlier. The bytes 0x34, 0x12 read
  // as 0x1234, which shows the byte order.
  const Case cases[] = {
      {"none", {}, {}},
      {"two live copies: the first",
       {rec(u"BootOrder", {2, 0, 3, 0}, 0x3F, kOther), rec(u"BootOrder", {1, 0}),
        rec(u"BootOrder", {5, 0})},
       {1}},
      {"copy in deletion with an added twin",
       {rec(u"BootOrder", {1, 0}, 0x3E), rec(u"BootOrder", {2, 0})}, {2}},
      {"deleted copy skipped", {rec(u"BootOrder", {1, 0}, 0x3C), rec(u"BootOrder", {0x34, 0x12})},
       {0x1234}},
      {"other vendor only", {rec(u"BootOrder", {1, 0}, 0x3F, kOther)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(storeOf(c.recs).bootOrder(), c.want);
  }
}

// PK and KEK count under the global vendor, and db, dbx and dbt under the security database
// vendor; the right name under the wrong vendor is ignored. The result follows the order PK, KEK,
// db, dbx, dbt, however the records lie in the store. KEK is present twice, once in deletion, and
// is listed once.
TEST(UEFIBootOptions, SecureBootKeysInFixedOrderUnderTheirVendors) {
  struct Case {
    const char* what;
    std::vector<Rec> recs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"db before PK in the file", {rec(u"db", {1}, 0x3F, kSecurityDb), rec(u"PK", {1})}, {"PK", "db"}},
      {"db under the global vendor does not count", {rec(u"db", {1})}, {}},
      {"PK under the database vendor does not count", {rec(u"PK", {1}, 0x3F, kSecurityDb)}, {}},
      {"all five, one twice",
       {rec(u"dbt", {1}, 0x3F, kSecurityDb), rec(u"dbx", {1}, 0x3F, kSecurityDb),
        rec(u"KEK", {1}), rec(u"KEK", {2}, 0x3E, kGlobal), rec(u"db", {1}, 0x3F, kSecurityDb),
        rec(u"PK", {1})},
       {"PK", "KEK", "db", "dbx", "dbt"}},
      {"deleted PK", {rec(u"PK", {1}, 0x3C)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(storeOf(c.recs).secureBootKeys(), c.want);
  }
}

}  // namespace
}  // namespace kelto
