/*
 * Follows UEFI variables from a chosen file, package or disk to a new variable store on disk.
 * EFIVarsImport::locate finds the source, plan picks between copying, rebuilding and refusing,
 * convert produces the bytes, and importVars runs the whole path and returns a report. The fixture
 * gives the tests a scratch directory in which they lay out small imitations of UTM, Parallels,
 * Hyper-V and raw-disk folders. Stores are built by hand from records, apart from one test that
 * packages a real firmware store with a Python helper. Message texts are compared exactly in most
 * places, so a change of wording in the importer has to be made here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "core/creation/UEFIVariableImport.h"
#include "core/creation/tests/UEFITestSupport.h"

namespace kelto {
namespace {
namespace fs = std::filesystem;
using namespace uefitest;
using Outcome = EFIVarsImportReport::Outcome;

// Every fresh outcome starts its message with this text, which says that the NVRAM was not carried
// over and a new one will be used; the reason follows it.
const std::string kFreshPrefix = "NVRAM taşınmadı, yeni NVRAM kullanılacak: ";
// The one warning a fresh report carries: boot entries and Secure Boot state do not come from the
// source, and the firmware starts the disk through its fallback path. A raw string, so the
// backslashes of that path stand as they are.
const std::string kFreshWarning =
    R"(Önyükleme girdileri ve Secure Boot durumu kaynaktan gelmez; firmware diski \EFI\BOOT\BOOTAA64.EFI üzerinden açar (Windows bunu ESP'ye koyar).)";
// Common beginning of the Hyper-V reasons. The endings differ by whether a .vmgs file was found,
// so the tests append them.
const std::string kHyperV = "Hyper-V NVRAM'i VM konuk durumu dosyasında (.vmgs, kapalı biçim)";

// The helpers take paths relative to the scratch directory. An absolute path would replace dir_ in
// the join and write outside it.
class UEFIVariableImport : public ::testing::Test {
 protected:

  // Creates the parent folders and replaces earlier content, so a test can call it twice for one
  // path. The stream is a temporary and closes at the end of its statement, so the content is on
  // disk before the path is returned.
  fs::path touch(const fs::path& rel, const std::string& content = "x") {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path folder(const fs::path& rel) {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  // Binary counterpart of touch, for stores whose zero bytes and exact length matter.
  fs::path write(const fs::path& rel, const std::vector<uint8_t>& bytes) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // A UTM package's config.plist holding the given dictionary body.
  void plist(const fs::path& package, const std::string& body) {
    touch(package / "config.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
              "</dict>\n</plist>\n");
  }

  // Must stay declared before dir_, whose initializer reads it: members are initialized in
  // declaration order.
  base::testing::ScratchDir scratch_{"uefi-import"};
  fs::path dir_ = scratch_.path();
};

// A store in the system's geometry holding the given records; `volumeOnly` keeps just the
// firmware volume (786432 bytes), as other products store it.
std::vector<uint8_t> tavrinStore(const std::vector<Rec>& recs, bool volumeOnly = true) {
  // The first record lands at offset 100, after the 72-byte volume header and the 28-byte store
  // header. Cutting at 0xC0000 drops only what lies behind the firmware volume, so the result
  // still qualifies for a plain copy.
  auto b = withRecords(EFIVarStore::blank(EFIVarsLayout::tavrin), recs);
  if (volumeOnly) b.resize(0xC0000);
  return b;
}

TEST_F(UEFIVariableImport, LocateFindsVariableFilesAroundTheChosenPath) {
  // Laid-out folders of every origin.
  touch("loose/NVRAM.DAT");
  // Mixed-case extensions here and in NVRAM.DAT check that letter case is ignored. The folder
  // named dir.fd checks that the name alone is not enough: a directory is no variable file.
  touch("loose/vars.Fd");
  folder("loose/dir.fd");
  touch("pkgs/plain.utm/Data/efi_vars.fd");
  // These two disks fix how far the search climbs to find the package. From a/b the package is the
  // third folder up and is found; from a/b/c/d it is the fifth and is not.
  touch("pkgs/plain.utm/a/b/disk.img");
  touch("pkgs/plain.utm/a/b/c/d/disk.img");
  plist("pkgs/plain.utm", "<key>Backend</key><string>QEMU</string>\n"
                          "<key>QEMU</key><dict><key>RNGDevice</key><true/></dict>\n");
  touch("pkgs/apple.utm/Data/efi_vars.fd");
  plist("pkgs/apple.utm", "<key>Backend</key><string>APPLE</string>\n");
  touch("pkgs/x86.utm/Data/efi_vars.fd");
  plist("pkgs/x86.utm", "<key>System</key><dict><key>Architecture</key><string>x86_64</string></dict>\n");
  touch("pkgs/bios.utm/Data/efi_vars.fd");
  plist("pkgs/bios.utm", "<key>QEMU</key><dict><key>UEFIBoot</key><false/></dict>\n");
  touch("pkgs/arm.utm/Data/efi_vars.fd");
  // Two lenient readings in one package: the architecture is accepted in mixed case, and a Backend
  // that is an integer instead of a string does not cause a refusal.
  plist("pkgs/arm.utm", "<key>System</key><dict><key>Architecture</key><string>AArch64</string></dict>\n"
                        "<key>Backend</key><integer>1</integer>\n");
  touch("pkgs/broken.utm/Data/efi_vars.fd");
  // Cut off before its closing tags, so it does not parse. The Apple backend it names then has no
  // effect and the package's variables are still found.
  touch("pkgs/broken.utm/config.plist", "<plist><dict><key>Backend</key><string>apple</string>");
  folder("pkgs/empty.utm");
  touch("pkgs/win.pvm/NVRAM.dat");
  touch("pkgs/win.pvm/harddisk.hdd/harddisk.hdd.0.hds");
  folder("pkgs/bare.pvm");
  touch("hv/disk.vhdx");
  // A guest state file beside the disk, with an upper-case extension. It changes only the reason
  // text; hv2 has none, and its reason says so.
  touch("hv/guest.VMGS");
  touch("hv2/disk.vhd");
  touch("hv3/state.vmgs");
  touch("raw/win.raw");
  // Both candidate names lie beside win.raw, and the one built from the disk's own name has to
  // win. In raw2 only efi_vars.fd exists, and it is taken as the fallback.
  touch("raw/win-vars.fd");
  touch("raw/efi_vars.fd");
  touch("raw2/linux.img");
  touch("raw2/efi_vars.fd");
  touch("raw3/lonely.raw");

  // Three results are told apart: no value when the origin is not recognized, a location with a
  // path when there is something to import, and a location with an empty path and a reason when
  // the origin is known but its variables cannot be used.
  struct Case {
    fs::path chosen;
    std::optional<EFIVarsLocation> want;
  };
  auto at = [&](const fs::path& rel) { return std::optional<fs::path>(dir_ / rel); };
  const std::string utmApple =
      "UTM Apple Sanallaştırma arka ucu: NVRAM Apple biçiminde (VZEFIVariableStore), taşınmaz";
  // The path with "./x/.." goes through a folder x that was never created, so the chosen path has
  // to be normalized without needing each part to exist. It also ends in a slash, which must not
  // hide the .utm extension.
  const Case cases[] = {
      {dir_ / "loose/NVRAM.DAT", EFIVarsLocation{"dosya", at("loose/NVRAM.DAT"), {}}},
      {dir_ / "loose/vars.Fd", EFIVarsLocation{"dosya", at("loose/vars.Fd"), {}}},
      {dir_ / "loose/dir.fd", std::nullopt},
      {dir_ / "pkgs/plain.utm", EFIVarsLocation{"UTM", at("pkgs/plain.utm/Data/efi_vars.fd"), {}}},
      {dir_ / "pkgs/./x/../plain.utm/", EFIVarsLocation{"UTM", at("pkgs/plain.utm/Data/efi_vars.fd"), {}}},
      {dir_ / "pkgs/plain.utm/a/b/disk.img",
       EFIVarsLocation{"UTM", at("pkgs/plain.utm/Data/efi_vars.fd"), {}}},
      {dir_ / "pkgs/plain.utm/a/b/c/d/disk.img", std::nullopt},
      {dir_ / "pkgs/apple.utm", EFIVarsLocation{"UTM", {}, utmApple}},
      {dir_ / "pkgs/x86.utm",
       EFIVarsLocation{"UTM", {}, "UTM VM'i x86_64 mimarisinde; NVRAM'i ARM64 firmware'ına taşınmaz"}},
      {dir_ / "pkgs/bios.utm",
       EFIVarsLocation{"UTM", {}, "UTM VM'inde UEFI kapalı (BIOS önyükleme); NVRAM yok"}},
      {dir_ / "pkgs/arm.utm", EFIVarsLocation{"UTM", at("pkgs/arm.utm/Data/efi_vars.fd"), {}}},
      {dir_ / "pkgs/broken.utm", EFIVarsLocation{"UTM", at("pkgs/broken.utm/Data/efi_vars.fd"), {}}},
      {dir_ / "pkgs/empty.utm", EFIVarsLocation{"UTM", {}, "UTM paketinde Data/efi_vars.fd yok"}},
      {dir_ / "pkgs/win.pvm", EFIVarsLocation{"Parallels", at("pkgs/win.pvm/NVRAM.dat"), {}}},
      {dir_ / "pkgs/win.pvm/harddisk.hdd/harddisk.hdd.0.hds",
       EFIVarsLocation{"Parallels", at("pkgs/win.pvm/NVRAM.dat"), {}}},
      {dir_ / "pkgs/bare.pvm", EFIVarsLocation{"Parallels", {}, "Parallels paketinde NVRAM.dat yok"}},
      {dir_ / "hv3/state.vmgs", EFIVarsLocation{"Hyper-V", {}, kHyperV + "; taşınmaz"}},
      {dir_ / "hv/disk.vhdx", EFIVarsLocation{"Hyper-V", {}, kHyperV + "; taşınmaz"}},
      {dir_ / "hv2/disk.vhd",
       EFIVarsLocation{"Hyper-V", {}, kHyperV + "; .vmgs da bulunamadı; taşınmaz"}},
      {dir_ / "raw/win.raw", EFIVarsLocation{"diskin yanındaki dosya", at("raw/win-vars.fd"), {}}},
      {dir_ / "raw2/linux.img", EFIVarsLocation{"diskin yanındaki dosya", at("raw2/efi_vars.fd"), {}}},
      {dir_ / "raw3/lonely.raw", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.string());
    EXPECT_EQ(EFIVarsImport::locate(c.chosen), c.want);
  }
}

TEST_F(UEFIVariableImport, PlanKeepsSixteenKiBFreeAfterARebuild) {
  const auto& layout = EFIVarsLayout::tavrin;
  // Room for variables in our store: 262072 - 28 bytes. One record leaving exactly 16 KiB free.
  const size_t fitting = 262044 - 16384;
  // A record is a 60-byte header, 4 bytes of name ("X" and its NUL in UTF-16) and the data, hence
  // the 64 taken off. For 245660 bytes the data is 245596 long.
  auto make = [&](size_t recordSize) {
    return EFIVarStore::parse(tavrinStore({rec(u"X", std::vector<uint8_t>(recordSize - 64, 1))}));
  };
  auto fits = make(fitting);
  ASSERT_EQ(fits.liveBytes(), static_cast<int64_t>(fitting));
  EXPECT_TRUE(fits.hasFTWHeader);
  // Wrong size for a copy (one byte past the file size), so the room decides.
  EXPECT_EQ(EFIVarsImport::plan(fits, layout.fileSize + 1, layout), EFIVarsPlan::rebuild());
  // Four bytes more, the next aligned size, leave 16380 bytes free and tip the plan over. The
  // message rounds down to whole KiB: 245664 bytes read as 239 and the 262044 bytes of room as
  // 255.
  EXPECT_EQ(EFIVarsImport::plan(make(fitting + 4), layout.fileSize + 1, layout),
            EFIVarsPlan::incompatible(
                "değişkenler sığmıyor (239 KiB; depomuz 255 KiB, 16 KiB boş pay gerekir)"));

  // Each row starts from the same small store that fits easily and changes one thing at most, so a
  // rebuild can be traced to that one condition.
  struct Case {
    const char* what;
    int64_t size;
    std::function<void(EFIVarStoreInfo&)> change;
    EFIVarsPlan want;
  };
  // A copy needs the geometry to match and the source to hold at least the whole volume. Our block
  // map has 3 blocks of 256 KiB, which make 0xC0000 bytes; the 256 in the flash row would cover
  // the whole 64 MiB.
  const Case cases[] = {
      {"our geometry, volume only", 0xC0000, [](auto&) {}, EFIVarsPlan::copy()},
      {"our geometry, whole file", layout.fileSize, [](auto&) {}, EFIVarsPlan::copy()},
      {"shorter than the volume", 0xC0000 - 1, [](auto&) {}, EFIVarsPlan::rebuild()},
      {"no FTW header", 0xC0000, [](auto& i) { i.hasFTWHeader = false; }, EFIVarsPlan::rebuild()},
      {"block map of the whole flash", 0xC0000, [](auto& i) { i.numBlocks = 256; }, EFIVarsPlan::rebuild()},
      {"other block size", 0xC0000, [](auto& i) { i.blockSize = 0x1000; }, EFIVarsPlan::rebuild()},
      {"other header length", 0xC0000, [](auto& i) { i.headerLength = 80; }, EFIVarsPlan::rebuild()},
      {"other store size", 0xC0000, [](auto& i) { i.storeSize = 0x20000; }, EFIVarsPlan::rebuild()},
  };
  auto small = EFIVarStore::parse(tavrinStore({rec(u"V", {1})}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, since change() edits the parsed info in place and would otherwise
    // leak into the next row.
    auto info = small;
    c.change(info);
    EXPECT_EQ(EFIVarsImport::plan(info, c.size, layout), c.want);
  }
}

TEST_F(UEFIVariableImport, ConvertCopiesRebuildsOrRefuses) {
  const auto& layout = EFIVarsLayout::tavrin;
  // State 0x3F marks a live record. 0x3C has the two lowest bits cleared, which marks B as
  // deleted. B shows the difference between the two ways: a copy keeps it, a rebuild drops it.
  auto source = tavrinStore({rec(u"A", {1, 2}), rec(u"B", {3}, 0x3C)});
  auto copied = EFIVarsImport::convert(source, layout);
  EXPECT_EQ(copied.plan, EFIVarsPlan::copy());
  ASSERT_TRUE(copied.bytes);
  ASSERT_EQ(copied.bytes->size(), 64u * 1024 * 1024);
  EXPECT_TRUE(std::equal(source.begin(), source.end(), copied.bytes->begin()));
  // The source ends at the volume's 786432 bytes; the rest of the 64 MiB file is filled with
  // zeros.
  EXPECT_TRUE(std::all_of(copied.bytes->begin() + 0xC0000, copied.bytes->end(),
                          [](uint8_t x) { return x == 0; }));
  EXPECT_EQ(copied.info->variables.size(), 2u);  // copied as it is, dead record included

  auto noFTW = source;
  // The variable store takes the first 72 + 262072 = 0x40000 bytes, so this flips a bit in the
  // first byte behind it. The FTW header is no longer recognized, a copy is ruled out, and the
  // variables themselves stay intact.
  noFTW[0x40000] ^= 1;
  auto rebuilt = EFIVarsImport::convert(noFTW, layout);
  EXPECT_EQ(rebuilt.plan, EFIVarsPlan::rebuild());
  ASSERT_TRUE(rebuilt.bytes);
  auto back = EFIVarStore::parse(*rebuilt.bytes);
  ASSERT_EQ(back.variables.size(), 1u);
  EXPECT_EQ(back.variables[0].name, "A");
  EXPECT_TRUE(back.hasFTWHeader);

  // Long enough to hold a header but without its signature. A store that cannot be parsed gives a
  // plan with the reason and neither bytes nor info.
  auto zeros = std::vector<uint8_t>(4096, 0);
  auto refused = EFIVarsImport::convert(zeros, layout);
  EXPECT_FALSE(refused.bytes);
  EXPECT_FALSE(refused.info);
  EXPECT_EQ(refused.plan, EFIVarsPlan::incompatible("edk2 NVRAM değil (FV başlığı _FVH yok)"));
}

TEST_F(UEFIVariableImport, UTMPackageMadeByPython) {
  // The package holds a store the real firmware wrote; its block map covers the whole flash, so
  // it is rebuilt into our geometry.
  const fs::path package = dir_ / "Linux.utm";
  const std::string helper = std::string(KELTO_TEST_DIR) + "/uefi_make_utm.py";
  // The helper prints the number of variables it counted, and the shell sends that to count.txt.
  // This gives the test a count that does not come from the C++ parser it is checking.
  const std::string cmd = "python3 '" + helper + "' '" + package.string() +
                          "' --store /usr/share/AAVMF/AAVMF_VARS.ms.fd --disk Data/disk-0.qcow2 > '" +
                          (dir_ / "count.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  int64_t pythonCount = 0;
  std::ifstream(dir_ / "count.txt") >> pythonCount;
  ASSERT_GT(pythonCount, 0);

  const fs::path dest = dir_ / "New.vm" / "vars.fd";
  // importVars does not create the destination's folder; a missing one makes the write fail, as
  // FreshReports checks.
  fs::create_directories(dest.parent_path());
  // The disk inside the package finds the package's variables.
  auto report = EFIVarsImport::importVars(package / "Data" / "disk-0.qcow2", dest,
                                          EFIVarsLayout::tavrin, false);
  EXPECT_EQ(report.outcome, Outcome::rebuilt);
  EXPECT_TRUE(report.carried());
  EXPECT_EQ(report.origin, "UTM");
  EXPECT_EQ(report.source, package / "Data" / "efi_vars.fd");
  EXPECT_EQ(report.variableCount, pythonCount);
  EXPECT_EQ(report.message, "UTM NVRAM'i bizim düzene çevrildi: " + std::to_string(pythonCount) +
                                " değişken");
  // Carrying the keys over does not turn Secure Boot on, and the report has to say so. The key
  // names are listed in the order PK, KEK, db, dbx.
  EXPECT_EQ(report.warnings,
            std::vector<std::string>{
                "Secure Boot anahtarları (PK, KEK, db, dbx) taşındı, ancak firmware'ımızda "
                "kimlikli değişken desteği yok; Secure Boot uygulanmaz (Windows 'kapalı' görür)."});
  ASSERT_EQ(report.bootEntries.size(), 3u);
  EXPECT_EQ(report.bootEntries[2].description, "EFI Internal Shell");

  auto written = readFile(dest.string());
  ASSERT_EQ(written.size(), 64u * 1024 * 1024);
  auto info = EFIVarStore::parse(written);
  EXPECT_EQ(info.numBlocks, 3);
  EXPECT_EQ(static_cast<int64_t>(info.variables.size()), pythonCount);
  // The store is written under a ".part" name first and then moved into place, so none may remain
  // after success.
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  // Refusals by the package's configuration, read from plistlib's output.
  struct Case {
    std::string args;
    std::string reason;
  };
  const Case refusals[] = {
      {"--backend Apple",
       "UTM Apple Sanallaştırma arka ucu: NVRAM Apple biçiminde (VZEFIVariableStore), taşınmaz"},
      {"--arch x86_64", "UTM VM'i x86_64 mimarisinde; NVRAM'i ARM64 firmware'ına taşınmaz"},
      {"--uefi-boot false", "UTM VM'inde UEFI kapalı (BIOS önyükleme); NVRAM yok"},
  };
  int n = 0;
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args);
    // The counter gives each run its own package folder, so no configuration from an earlier row
    // is left in it.
    const fs::path pkg = dir_ / ("Refused" + std::to_string(n++) + ".utm");
    // The configuration refuses the package before its store is looked at.
    std::string make = "python3 '" + helper + "' '" + pkg.string() + "' --store '" +
                       touch("tiny.fd", "tiny").string() + "' " + c.args + " > /dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    auto r = EFIVarsImport::importVars(pkg, dir_ / "other-vars.fd", EFIVarsLayout::tavrin, false);
    EXPECT_EQ(r.outcome, Outcome::fresh);
    EXPECT_EQ(r.origin, "UTM");
    // No source is reported because the refusal comes from locating the package, before a variable
    // file has been picked.
    EXPECT_EQ(r.source, std::nullopt);
    EXPECT_EQ(r.message, kFreshPrefix + c.reason);
  }
  // Holds for all three runs together: they share this destination with overwriting off, and a
  // file left by one would change the reason given by the next.
  EXPECT_FALSE(fs::exists(dir_ / "other-vars.fd"));
}

TEST_F(UEFIVariableImport, CarriedReportNamesPartitionBootOptionsAndKeys) {
  // Boot0001 points at a partition (hard-drive node first); Boot0002 at a device.
  std::vector<uint8_t> hd = {4, 1, 42, 0};
  hd.resize(42, 0x11);
  std::vector<uint8_t> end = {0x7F, 0xFF, 4, 0};
  // Lays out a load option: 4 bytes of attributes with the active bit set, 2 bytes of device path
  // length, the NUL-terminated description, then the path. The length counts the first node and
  // the end node, 42 + 4 = 46 for the partition entry, and not the description.
  auto option = [&](const std::u16string& desc, const std::vector<uint8_t>& first) {
    std::vector<uint8_t> o = {1, 0, 0, 0, 0, 0};
    auto d = utf16(desc);
    o.insert(o.end(), d.begin(), d.end());
    put16(o, 4, static_cast<uint16_t>(first.size() + end.size()));
    o.insert(o.end(), first.begin(), first.end());
    o.insert(o.end(), end.begin(), end.end());
    return o;
  };
  // Stored out of order on purpose: the report has to list Boot0001 before Boot0002 and PK before
  // db. There is no BootOrder variable here. The deleted record "Gone" is copied with the rest but
  // not counted, which leaves 4 variables.
  auto store = tavrinStore({
      rec(u"db", {1}, 0x3F, kSecurityDb),
      rec(u"Boot0002", option(u"UEFI Misc Device", {2, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
      rec(u"Boot0001", option(u"Windows Boot Manager", hd)),
      rec(u"PK", {1}),
      rec(u"Gone", {1}, 0x3C),
  });
  auto src = write("Win.pvm/NVRAM.dat", store);
  const fs::path dest = dir_ / "vars.fd";
  auto r = EFIVarsImport::importVars(dir_ / "Win.pvm", dest, EFIVarsLayout::tavrin, false);
  EXPECT_EQ(r.outcome, Outcome::copied);
  EXPECT_EQ(r.origin, "Parallels");
  EXPECT_EQ(r.source, src);
  EXPECT_EQ(r.variableCount, 4);
  // Of the two boot options only the one that begins with a partition node is named in the
  // message; the device entry appears in bootEntries alone.
  EXPECT_EQ(r.message,
            "Parallels NVRAM'i kopyalandı: 4 değişken; önyükleme: Windows Boot Manager");
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{
                "Secure Boot anahtarları (PK, db) taşındı, ancak firmware'ımızda kimlikli "
                "değişken desteği yok; Secure Boot uygulanmaz (Windows 'kapalı' görür)."});
  ASSERT_EQ(r.bootEntries.size(), 2u);
  EXPECT_EQ(r.bootEntries[0].number, 1);
  EXPECT_TRUE(r.bootEntries[0].shortForm);
  EXPECT_FALSE(r.bootEntries[1].shortForm);
  auto written = readFile(dest.string());
  ASSERT_EQ(written.size(), 64u * 1024 * 1024);
  EXPECT_TRUE(std::equal(store.begin(), store.end(), written.begin()));

  // Without an origin the message names the source generically.
  auto anon = EFIVarsImport::importVars(src, std::nullopt, dir_ / "anon.fd", EFIVarsLayout::tavrin, false);
  EXPECT_EQ(anon.origin, std::nullopt);
  EXPECT_EQ(anon.message.rfind("Kaynak NVRAM'i kopyalandı: 4 değişken", 0), 0u) << anon.message;
}

TEST_F(UEFIVariableImport, FreshReports) {
  auto good = write("src/good.fd", tavrinStore({rec(u"A", {1})}));
  auto existing = touch("dest/existing.fd", "old");
  auto big = dir_ / "src/big.fd";
  auto tooBig = dir_ / "src/toobig.fd";
  {
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, 134217728);  // sparse: reads as zero bytes
    std::ofstream(tooBig, std::ios::binary).close();
    // One byte past twice the 64 MiB file size, the largest source that is read. The file above it
    // sits exactly on the limit, gets read, and is then refused for its content.
    fs::resize_file(tooBig, 134217729);
  }
  auto empty = touch("src/empty.fd", "");
  auto oldFormat = tavrinStore({});
  auto g = guid("ddcf3616-3275-4164-98b6-fe85707ffe7d");
  // Offset 72 is where the store header begins with its format GUID. The volume header's checksum
  // covers only the 72 bytes before it, so it still holds and the format is what gets refused.
  std::copy(g.begin(), g.end(), oldFormat.begin() + 72);
  auto old = write("src/old.fd", oldFormat);
  // A store whose one variable leaves less than 16 KiB free, without an FTW header so that it
  // cannot be copied as it is.
  auto fullStore = tavrinStore({rec(u"X", std::vector<uint8_t>(250000, 1))});
  fullStore[0x40000] ^= 1;
  auto full = write("src/full.fd", fullStore);
  touch("hv/disk.vhdx");
  touch("raw/win.raw");

  // The lambdas capture the test's locals by reference, so they may only be run inside this test
  // body.
  struct Case {
    const char* what;
    std::function<EFIVarsImportReport()> run;
    std::optional<std::string> origin;
    std::optional<fs::path> source;
    std::string reason;
  };
  const auto& L = EFIVarsLayout::tavrin;
  const fs::path out = dir_ / "dest/out.fd";
  // The rows follow the import from its first step to its last. In the row with the existing
  // destination the source is missing as well, and the reason must name the destination, which
  // proves that it is checked first.
  const Case cases[] = {
      {"nothing found", [&] { return EFIVarsImport::importVars(dir_ / "raw/win.raw", out, L, false); },
       std::nullopt, std::nullopt, "Kaynakta UEFI NVRAM bulunamadı"},
      {"known but unusable", [&] { return EFIVarsImport::importVars(dir_ / "hv/disk.vhdx", out, L, false); },
       "Hyper-V", std::nullopt, kHyperV + "; .vmgs da bulunamadı; taşınmaz"},
      {"destination exists, source never opened",
       [&] { return EFIVarsImport::importVars(dir_ / "src/missing.fd", "dosya", existing, L, false); },
       "dosya", dir_ / "src/missing.fd", "Hedef NVRAM zaten var, dokunulmadı: " + existing.string()},
      {"missing source", [&] { return EFIVarsImport::importVars(dir_ / "src/missing.fd", "dosya", out, L, false); },
       "dosya", dir_ / "src/missing.fd", "NVRAM okunamadı ya da boyutu beklenmedik: " + (dir_ / "src/missing.fd").string()},
      {"empty source", [&] { return EFIVarsImport::importVars(empty, "dosya", out, L, false); },
       "dosya", empty, "NVRAM okunamadı ya da boyutu beklenmedik: " + empty.string()},
      {"folder as source", [&] { return EFIVarsImport::importVars(dir_ / "src", "dosya", out, L, false); },
       "dosya", dir_ / "src", "NVRAM okunamadı ya da boyutu beklenmedik: " + (dir_ / "src").string()},
      {"one byte over twice the file size",
       [&] { return EFIVarsImport::importVars(tooBig, "dosya", out, L, false); },
       "dosya", tooBig, "NVRAM okunamadı ya da boyutu beklenmedik: " + tooBig.string()},
      {"twice the file size is read, then refused as a store",
       [&] { return EFIVarsImport::importVars(big, "dosya", out, L, false); },
       "dosya", big, "dosya NVRAM'i uyumsuz: edk2 NVRAM değil (FV başlığı _FVH yok)"},
      {"old store format", [&] { return EFIVarsImport::importVars(old, std::nullopt, out, L, false); },
       std::nullopt, old,
       "Kaynak NVRAM'i uyumsuz: kimlik doğrulamasız (eski biçim) değişken deposu; bizim firmware kimlikli biçimi bekler"},
      {"variables do not fit", [&] { return EFIVarsImport::importVars(full, "UTM", out, L, false); },
       "UTM", full, "UTM NVRAM'i uyumsuz: değişkenler sığmıyor (244 KiB; depomuz 255 KiB, 16 KiB boş pay gerekir)"},
      {"destination folder missing",
       [&] { return EFIVarsImport::importVars(good, "dosya", dir_ / "nowhere/vars.fd", L, false); },
       "dosya", good, "NVRAM yazılamadı: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    EXPECT_EQ(r.outcome, Outcome::fresh);
    EXPECT_FALSE(r.carried());
    EXPECT_EQ(r.origin, c.origin);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.message, kFreshPrefix + c.reason);
    EXPECT_EQ(r.warnings, std::vector<std::string>{kFreshWarning});
    EXPECT_EQ(r.variableCount, 0);
    EXPECT_TRUE(r.bootEntries.empty());
    // Checked after each row because the rows share this path with overwriting off. A file left
    // behind would make later rows report an existing destination instead of their own reason.
    EXPECT_FALSE(fs::exists(out));
  }
  // The refused run must leave the file already there unchanged, byte for byte.
  EXPECT_EQ(readFile(existing.string()), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

TEST_F(UEFIVariableImport, ReplacingTheDestination) {
  auto good = write("src/good.fd", tavrinStore({rec(u"A", {1})}));
  const auto& L = EFIVarsLayout::tavrin;

  // Overwrite on: an existing store is replaced, and a stale working file is cleared first.
  auto dest = touch("vm/vars.fd", "old");
  touch("vm/vars.fd.part", "stale");
  auto r = EFIVarsImport::importVars(good, "dosya", dest, L, true);
  EXPECT_EQ(r.outcome, Outcome::copied);
  EXPECT_EQ(r.message, "dosya NVRAM'i kopyalandı: 1 değişken");
  // No Secure Boot keys were among the variables, so there is nothing to warn about.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(fs::file_size(dest), 64u * 1024 * 1024);
  EXPECT_EQ(EFIVarStore::parse(readFile(dest.string())).variables.size(), 1u);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));

  // A move that fails leaves the destination as it was and no working file behind.
  auto blocked = folder("vm/blocked.fd");
  touch("vm/blocked.fd/keep");
  auto failed = EFIVarsImport::importVars(good, "dosya", blocked, L, true);
  EXPECT_EQ(failed.outcome, Outcome::fresh);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_EQ(failed.message.rfind(kFreshPrefix + "NVRAM yazılamadı: ", 0), 0u) << failed.message;
  EXPECT_TRUE(fs::exists(blocked / "keep"));
  EXPECT_FALSE(fs::exists(blocked.string() + ".part"));
}

TEST(UEFIVariableImportReport, OutcomeText) {
  // Each outcome has to survive the trip to text and back. Parsing is exact: a different letter
  // case or an empty text gives no value instead of a default outcome.
  for (auto o : {Outcome::copied, Outcome::rebuilt, Outcome::fresh})
    EXPECT_EQ(EFIVarsImportReport::parseOutcome(EFIVarsImportReport::toString(o)), o);
  EXPECT_EQ(EFIVarsImportReport::toString(Outcome::fresh), "fresh");
  EXPECT_EQ(EFIVarsImportReport::toString(Outcome::rebuilt), "rebuilt");
  EXPECT_EQ(EFIVarsImportReport::parseOutcome("fresh"), Outcome::fresh);
  EXPECT_EQ(EFIVarsImportReport::parseOutcome("Fresh"), std::nullopt);
  EXPECT_EQ(EFIVarsImportReport::parseOutcome(""), std::nullopt);
}

}  // namespace
}  // namespace kelto
