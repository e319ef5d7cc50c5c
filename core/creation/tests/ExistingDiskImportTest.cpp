// Decisions on a disk picked for a new VM: classification of real images made by qemu-img, the
// decision table, the free-space checks with the 1 GiB reserve and the size texts.
#include <gtest/gtest.h>

#include "core/creation/ExistingDiskImport.h"
#include "core/creation/tests/DiskImageTestSupport.h"
#include "core/library/VMStore.h"

namespace kelto {

// GoogleTest finds this overload by argument-dependent lookup, which does not look into the
// unnamed namespace below, so it has to stay directly in kelto. A failed comparison then shows
// each compared part, with kind as the number of its enumerator.
void PrintTo(const ExistingDiskDecision& d, std::ostream* os) {
  *os << static_cast<int>(d.kind) << " " << toString(d.format) << " " << d.virtualSize << " " << d.sourceBytes << " \""
      << d.message << "\"";
}
// Also serves the std::optional<ValidationIssue> comparisons below, because GoogleTest's printer
// for optionals hands the contained value on to this overload.
inline void PrintTo(const ValidationIssue& i, std::ostream* os) { *os << (i.isError() ? "error " : "warning ") << i.message; }

namespace {

using disktest::mustRun;
using disktest::quote;
using disktest::ScratchFolder;
using disktest::writeAt;
using Decision = ExistingDiskDecision;
namespace fs = std::filesystem;
using disktest::GiB;

// The refusal for bytes that read as raw under an extension that promises neither a raw disk nor a
// known container, such as "" or "iso". The table and the on-disk cases share it, so both hold
// classify() and decision() to one wording.
const std::string kChoose = "Bir .raw disk görüntüsü ya da qcow2 / VHDX / Parallels / UTM diski seçin.";

// Drives decision() with plain values, so no file is needed. A recognised container format
// outranks the extension: a vmdk named .raw is still refused as vmdk, and a vhdx without extension
// is still converted. The extension settles the outcome in the raw rows.
TEST(ExistingDiskImport, DecisionTable) {
  struct Case {
    DiskImageFormat format;
    // Given without the dot and in any letter case: "IMG" is accepted as a raw disk, and "VHDX"
    // comes back as .vhdx in the message.
    std::string ext;
    // In bytes. Zero refuses a qcow2 or Parallels image, where 1 is already enough to convert; in
    // the raw rows it has no influence.
    uint64_t virtualSize;
    Decision expected;
  };
  const Case cases[] = {
      {DiskImageFormat::qcow2, "qcow2", 40 * GiB, Decision::convert(DiskImageFormat::qcow2, 40 * GiB, 7)},
      {DiskImageFormat::vhdx, "", 1, Decision::convert(DiskImageFormat::vhdx, 1, 7)},
      {DiskImageFormat::parallels, "hds", 0,
       Decision::refuse("Parallels (.hds) diskinin sanal boyutu 0 görünüyor; görüntü bozuk olabilir.")},
      {DiskImageFormat::qcow2, "qcow2", 0,
       Decision::refuse("qcow2 (QEMU/UTM) diskinin sanal boyutu 0 görünüyor; görüntü bozuk olabilir.")},
      {DiskImageFormat::vdi, "vdi", 5, Decision::refuse(ExistingDiskImport::unsupportedMessage(DiskImageFormat::vdi))},
      {DiskImageFormat::vmdk, "raw", 5, Decision::refuse(ExistingDiskImport::unsupportedMessage(DiskImageFormat::vmdk))},
      {DiskImageFormat::raw, "IMG", 0, Decision::useInPlace()},
      {DiskImageFormat::raw, "raw", 0, Decision::useInPlace()},
      {DiskImageFormat::raw, "VHDX", 0,
       Decision::refuse("Disk görüntüsü tanınamadı (.vhdx uzantılı ama başlığı geçersiz ya da bozuk).")},
      {DiskImageFormat::raw, "hdd", 0,
       Decision::refuse("Disk görüntüsü tanınamadı (.hdd uzantılı ama başlığı geçersiz ya da bozuk).")},
      {DiskImageFormat::raw, "", 0, Decision::refuse(kChoose)},
      {DiskImageFormat::raw, "iso", 0, Decision::refuse(kChoose)},
  };
  // The source size is fixed at 7 and returns as the last argument of each expected convert(), so
  // a lost or swapped size shows up as a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(ExistingDiskImport::decision(c.format, c.ext, c.virtualSize, 7), c.expected)
        << toString(c.format) << " ." << c.ext;
  // The table compares unsupportedMessage() with itself and would accept any wording, so the text
  // is spelled out once here.
  EXPECT_EQ(ExistingDiskImport::unsupportedMessage(DiskImageFormat::vdi),
            "VDI (VirtualBox) biçimi henüz desteklenmiyor. `qemu-img convert -O raw KAYNAK hedef.raw` ile "
            "çevirebilirsiniz.");
}

TEST(ExistingDiskImport, ClassifiesRealImagesByTheirBytes) {
  ScratchFolder dir;
  mustRun("qemu-img create -q -f qcow2 " + quote(dir / "Win.qcow2") + " 3G");
  // Writing 2 MiB at offset 1 MiB forces the qcow2 to allocate data clusters. A newly created
  // image holds only metadata and would fail the lower bound on sourceBytes further down.
  mustRun("qemu-io -f qcow2 -c 'write -P 0x11 1M 2M' " + quote(dir / "Win.qcow2") + " >/dev/null");
  mustRun("qemu-img create -q -f vhdx " + quote(dir / "bad.vhdx") + " 4M");
  // VHDX keeps two copies of its header, at 64 KiB and 128 KiB, and one intact copy is enough to
  // open the image. Both are damaged so that no fallback is left.
  disktest::patchImage(dir / "bad.vhdx", {"hex@65536+200=ff", "hex@131072+200=ff"});
  mustRun("qemu-img create -q -f qcow2 " + quote(dir / "zero.qcow2") + " 4M");
  // Bytes 24 to 31 of a qcow2 header hold the virtual size as a big-endian number. Zeroing them
  // leaves an image that is still recognised as qcow2 but has no size.
  disktest::patchImage(dir / "zero.qcow2", {"u64be@24=0"});
  mustRun("qemu-img create -q -f vdi " + quote(dir / "old.vdi") + " 4M");
  // These bytes carry no container signature, so the three files differ by name alone and must end
  // in three different decisions: used in place, refused as a broken .vhdx, and refused with
  // kChoose.
  std::vector<uint8_t> plain(4096, 0x5a);
  for (const char* name : {"DISK.IMG", "fake.vhdx", "noext"}) writeAt(dir / name, 0, plain);
  // Lengths 0, 511 and 512 bracket the minimum of one sector: 511 bytes are refused and 512 are
  // accepted.
  writeAt(dir / "empty.raw", 0, {});
  writeAt(dir / "short.img", 0, std::vector<uint8_t>(511, 1));
  writeAt(dir / "sector.img", 0, std::vector<uint8_t>(512, 1));

  Decision qcow = ExistingDiskImport::classify(dir / "Win.qcow2");
  ASSERT_TRUE(qcow.needsConversion()) << qcow.message;
  EXPECT_EQ(qcow.format, DiskImageFormat::qcow2);
  EXPECT_EQ(qcow.virtualSize, 3 * GiB);
  // The allocation of the file: more than the 2 MiB written, far less than the virtual size.
  EXPECT_GT(qcow.sourceBytes, 2u << 20);
  EXPECT_LT(qcow.sourceBytes, 64u << 20);

  // Names are relative to the scratch folder, and the messages repeat just the file name, not the
  // whole path. missing.raw is deliberately not created above.
  const std::pair<std::string, Decision> cases[] = {
      {"DISK.IMG", Decision::useInPlace()},
      {"bad.vhdx", Decision::refuse("VHDX başlığı bulunamadı ya da sağlaması bozuk.")},
      {"fake.vhdx", Decision::refuse("Disk görüntüsü tanınamadı (.vhdx uzantılı ama başlığı geçersiz ya da bozuk).")},
      {"noext", Decision::refuse(kChoose)},
      {"zero.qcow2", Decision::refuse("qcow2 (QEMU/UTM) diskinin sanal boyutu 0 görünüyor; görüntü bozuk olabilir.")},
      {"old.vdi", Decision::refuse(ExistingDiskImport::unsupportedMessage(DiskImageFormat::vdi))},
      {"missing.raw", Decision::refuse("Dosya bulunamadı: missing.raw")},
      // Nothing to start from: refused before a VM is made over it.
      {"empty.raw", Decision::refuse("Disk boş ya da bir sektörden (512 bayt) küçük: empty.raw")},
      {"short.img", Decision::refuse("Disk boş ya da bir sektörden (512 bayt) küçük: short.img")},
      {"sector.img", Decision::useInPlace()},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ExistingDiskImport::classify(dir / name), expected) << name;
}

TEST(ExistingDiskImport, PackageDecidesByTheDiskInside) {
  // A UTM package whose data folder holds a raw image is used in place, inside the package.
  ScratchFolder dir;
  fs::create_directories(dir / "Linux.utm/Data");
  writeAt(dir / "Linux.utm/Data/disk-0.img", 0, std::vector<uint8_t>(4096, 1));
  // classify() receives the package folder itself and has to find the image under Data to reach
  // this answer.
  EXPECT_EQ(ExistingDiskImport::classify(dir / "Linux.utm"), Decision::useInPlace());
}

// With 12 GiB allocated and 40 GiB virtual, the 1 GiB reserve gives two limits: below 12 + 1 = 13
// GiB free is an error, from there up to 40 + 1 = 41 GiB is a warning, and from 41 GiB on there is
// no issue.
TEST(ExistingDiskImport, SpaceChecksKeepTheReserve) {
  const std::string noRoom = "Yeterli boş alan yok: çevirme için en az 13 GB gerekir, bu birimde ";
  struct Case {
    int64_t free;
    std::optional<ValidationIssue> expected;
  };
  // The comparison has to use bytes, not the displayed figure: 12.5 GiB is too little although it
  // is shown as 13 GB. A negative amount is shown as 0.0 GB.
  const Case cases[] = {
      {static_cast<int64_t>(12.5 * GiB),
       ValidationIssue::error(noRoom + "13 GB boş. Yer açın ya da diski başka bir yere taşıyıp yeniden deneyin.")},
      {-5, ValidationIssue::error(noRoom + "0.0 GB boş. Yer açın ya da diski başka bir yere taşıyıp yeniden deneyin.")},
      {static_cast<int64_t>(13 * GiB),  // exactly source + reserve: enough
       ValidationIssue::warning("Ham disk en çok 40 GB olabilir; bu birimde 13 GB boş. Disk doluysa çevirme yarıda "
                                "kalabilir.")},
      {static_cast<int64_t>(20 * GiB),
       ValidationIssue::warning("Ham disk en çok 40 GB olabilir; bu birimde 20 GB boş. Disk doluysa çevirme yarıda "
                                "kalabilir.")},
      {static_cast<int64_t>(41 * GiB), std::nullopt},  // exactly virtual + reserve: no warning
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExistingDiskImport::spaceIssue(40 * GiB, 12 * GiB, c.free), c.expected) << c.free;
  // Free space that could not be measured raises no issue, so it does not block the import.
  EXPECT_EQ(ExistingDiskImport::spaceIssue(40 * GiB, 12 * GiB, std::nullopt), std::nullopt);
}

TEST(ExistingDiskImport, IssueForEachDecision) {
  Decision convert = Decision::convert(DiskImageFormat::qcow2, 40 * GiB, 12 * GiB);
  EXPECT_EQ(ExistingDiskImport::issue(convert, static_cast<int64_t>(41 * GiB)),
            ValidationIssue::warning("qcow2 (QEMU/UTM) diski yeni VM paketinin içine ham diske (40 GB sanal) "
                                     "çevrilecek; özgün dosyaya dokunulmaz."));
  // Unknown free space gives the same notice as ample space: the conversion is still announced,
  // without a word on room.
  EXPECT_EQ(ExistingDiskImport::issue(convert, std::nullopt), ExistingDiskImport::issue(convert, static_cast<int64_t>(41 * GiB)));
  // 1 GiB is under the 13 GiB this conversion needs, so the space error takes the place of the
  // conversion notice.
  EXPECT_TRUE(ExistingDiskImport::issue(convert, static_cast<int64_t>(GiB))->isError());
  EXPECT_EQ(ExistingDiskImport::issue(Decision::refuse("neden"), std::nullopt), ValidationIssue::error("neden"));
  // A disk used in place is not converted, so even zero free bytes raise nothing.
  EXPECT_EQ(ExistingDiskImport::issue(Decision::useInPlace(), int64_t{0}), std::nullopt);
}

TEST(ExistingDiskImport, SizeTexts) {
  // The unrounded value picks the form: below 10 one decimal, otherwise none. So 9.96 becomes
  // "10.0 GB" while exactly 10 becomes "10 GB". Halves go up, 10.5 to 11, where rounding to even
  // would give 10.
  const std::pair<uint64_t, std::string> cases[] = {
      {10 * GiB, "10 GB"},
      {static_cast<uint64_t>(9.5 * GiB), "9.5 GB"},
      {0, "0.0 GB"},
      {static_cast<uint64_t>(9.96 * GiB), "10.0 GB"},
      {static_cast<uint64_t>(10.5 * GiB), "11 GB"},
      {64 * GiB, "64 GB"},
      {GiB / 3, "0.3 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ExistingDiskImport::sizeText(bytes), text) << bytes;
}

TEST(ExistingDiskImport, FreeBytesOfAMissingFolderMeasuresItsAncestor) {
  ScratchFolder dir;
  // None of the three last path components exists, so freeBytes() has to climb to the scratch
  // folder to get an answer.
  auto missing = ExistingDiskImport::freeBytes(dir / "not/yet/there.vm");
  auto existing = VMStore::freeDiskSpace(dir.path().string());
  ASSERT_TRUE(missing && existing);
  // Both measure the same volume; allow for other writers between the two calls.
  EXPECT_NEAR(static_cast<double>(*missing), static_cast<double>(*existing), 64.0 * 1048576);
}

}  // namespace
}  // namespace kelto
