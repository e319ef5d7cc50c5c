// The assistant's field checks, rule by rule, and the suggested resources.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/creation/InstallerImage.h"
#include "core/creation/NewVMValidation.h"
#include "base/testing/ScratchDir.h"

namespace kelto {

// GoogleTest finds this printer by argument-dependent lookup in the namespace of ValidationIssue.
// It has to stay in kelto, because such a lookup does not reach into the unnamed namespace below,
// and failures would then print raw bytes.
inline void PrintTo(const ValidationIssue& i, std::ostream* os) { *os << (i.isError() ? "error " : "warning ") << i.message; }

namespace {

using Issue = std::optional<ValidationIssue>;
// E and W build the expected issue for the tables below. An empty Issue means the value is
// accepted without any remark.
Issue E(std::string m) { return ValidationIssue::error(std::move(m)); }
Issue W(std::string m) { return ValidationIssue::warning(std::move(m)); }

// Errors outrank the trimming warning: "Ofis " has a trailing blank, but the trimmed name is
// taken, so the clash is what gets reported. The comparison is exact, which is why "ofis" passes
// beside "Ofis". Blanks and tabs alone count as empty, and the Unicode line separator U+2028
// counts as a line break just as \n does.
TEST(NewVMValidation, Names) {
  const std::set<std::string> existing = {"Ofis", "İş"};
  std::string g64;
  // The result is 64 characters in 128 bytes. It passes, and one more letter makes 65 and fails,
  // so the limit is tested on both sides.
  for (int i = 0; i < 64; ++i) g64 += "ğ";  // two bytes each: counted as characters, not bytes
  const std::pair<std::string, Issue> cases[] = {
      {"A:B", E("Ad ':' içeremez.")},
      {".gizli", E("Ad '/' içeremez ve '.' ile başlayamaz.")},
      {"a/b", E("Ad '/' içeremez ve '.' ile başlayamaz.")},
      {g64 + "x", E("Ad en fazla 64 karakter olabilir.")},
      {g64, std::nullopt},
      {"   \t", E("Ad boş olamaz.")},
      {"Satır\nsonu", E("Ad satır sonu içeremez.")},
      {"Büro\u2028", E("Ad satır sonu içeremez.")},
      {"Yeni ", W("Baştaki/sondaki boşluklar kaldırılacak.")},
      {"Ofis ", E("Bu adda bir sanal makine zaten var.")},
      {"ofis", std::nullopt},
      {"İş", E("Bu adda bir sanal makine zaten var.")},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(NewVMValidation::name(name, existing), expected) << name;
}

// The bounds are 1 and 4096 GB, both included. Below 64 GB there is a warning for a Windows source
// and nothing for others. 53687091200 bytes are exactly 50 GiB: a 100 GB disk draws the warning,
// while a 50 GB disk just fits and does not. An unknown free space skips that rule, whereas a
// known 0 still triggers it.
TEST(NewVMValidation, DiskSizes) {
  struct Case {
    int64_t gb;
    bool windows;
    std::optional<int64_t> free;
    Issue expected;
  };
  const Case cases[] = {
      {0, false, std::nullopt, E("Disk boyutu en az 1 GB olmalı.")},
      {4096, false, std::nullopt, std::nullopt},
      {4097, false, std::nullopt, E("Disk boyutu en çok 4096 GB olabilir.")},
      {63, true, std::nullopt, W("Windows 11 kurulumu en az 64 GB ister.")},
      {64, true, std::nullopt, std::nullopt},
      {63, false, std::nullopt, std::nullopt},
      {100, true, 53687091200, W("Seyrek disk dolarsa bu birimdeki 50 GB boş alan yetmeyebilir.")},
      {50, false, 53687091200, std::nullopt},
      // 10.75 GiB and 9.5 GiB free: the whole GiB below, never rounded up or shown with a fraction.
      {20, false, 11542724608, W("Seyrek disk dolarsa bu birimdeki 10 GB boş alan yetmeyebilir.")},
      {20, false, 10200547328, W("Seyrek disk dolarsa bu birimdeki 9 GB boş alan yetmeyebilir.")},
      {2, false, 0, W("Seyrek disk dolarsa bu birimdeki 0 GB boş alan yetmeyebilir.")},
  };
  for (const auto& c : cases) EXPECT_EQ(NewVMValidation::diskGB(c.gb, c.windows, c.free), c.expected) << c.gb;
}

// The limit is the smaller of the host's cores and 8, and at least 1. On 10 cores 8 is fine and 9
// is refused. On 8 cores the same 8 would take the whole machine, so it is allowed with a warning.
// With 0 reported cores the limit becomes 1, and using it gives no warning. Unlike
// HostResources::clamp(), these checks report a value out of range instead of changing it.
TEST(NewVMValidation, Processors) {
  struct Case {
    int64_t n;
    HostResources host;
    Issue expected;
  };
  const Case cases[] = {
      {8, {10, 16384}, std::nullopt},
      {9, {10, 16384}, E("Bu Mac için en çok 8 çekirdek verilebilir.")},
      {8, {8, 16384}, W("Tüm çekirdekleri vermek Mac'i yavaşlatabilir.")},
      {5, {4, 16384}, E("Bu Mac için en çok 4 çekirdek verilebilir.")},
      {0, {4, 16384}, E("En az 1 çekirdek gerekir.")},
      {1, {0, 16384}, std::nullopt},
      {2, {0, 16384}, E("Bu Mac için en çok 1 çekirdek verilebilir.")},
  };
  for (const auto& c : cases) EXPECT_EQ(NewVMValidation::cpus(c.n, c.host), c.expected) << c.n;
}

// The ceiling is half the host's memory, but never below 2048 MB. A 16384 MB host therefore allows
// 8192 and refuses 9216. On a 3072 MB host the ceiling is 2048, so 3072 is an error even though it
// also lies under the 4 GB recommendation: the error comes before the warning.
TEST(NewVMValidation, Memory) {
  struct Case {
    int64_t mb;
    int64_t host;
    Issue expected;
  };
  const Case cases[] = {
      {8192, 16384, std::nullopt},
      {9216, 16384, E("Bu Mac için en çok 8 GB verilebilir.")},
      {3072, 16384, W("Windows 11 için en az 4 GB önerilir.")},
      {2048, 3072, W("Windows 11 için en az 4 GB önerilir.")},
      {3072, 3072, E("Bu Mac için en çok 2 GB verilebilir.")},
      {2047, 16384, E("Bellek en az 2 GB olmalı.")},
  };
  // The core count is fixed at 8, since just the memory half of the host matters here.
  for (const auto& c : cases) EXPECT_EQ(NewVMValidation::memoryMB(c.mb, {8, c.host}), c.expected) << c.mb;
}

TEST(NewVMValidation, Sources) {
  base::testing::ScratchDir dir("kelto-newvm");
  // Each file holds one byte, so an installer can be recognised by its name alone. That is enough
  // for wIn11.iso, in any letter case, but not for Ubuntu.img. The same byte makes tiny.raw
  // smaller than a 512-byte sector.
  for (const char* name : {"Ubuntu.img", "setup.dmg", "wIn11.iso", "tiny.raw"}) std::ofstream(dir / name) << "x";
  // Large enough to pass the sector minimum. Its zeros carry no image header, and a .raw file
  // needs none.
  std::ofstream(dir / "disk.raw") << std::string(4096, '\0');
  // setup.dmg exists but is refused under both kinds of source, each with its own message, because
  // of its extension. The message for a missing file shows the file name and not the folder.
  const std::pair<std::optional<NewVMSource>, Issue> cases[] = {
      {std::nullopt, E("Bir kaynak seçin.")},
      {NewVMSource::blank(), std::nullopt},
      {NewVMSource::iso(dir / "missing.iso"), E("Dosya bulunamadı: missing.iso")},
      {NewVMSource::iso(dir / "Ubuntu.img"),
       W("İşletim sistemi tanınamadı; bu bir Windows kurulum görüntüsü olmayabilir.")},
      {NewVMSource::iso(dir / "setup.dmg"), E("Bir .iso ya da .img görüntüsü seçin.")},
      {NewVMSource::iso(dir / "wIn11.iso"), std::nullopt},
      {NewVMSource::existingDisk(dir / "disk.raw"), std::nullopt},
      {NewVMSource::existingDisk(dir / "tiny.raw"), E("Disk boş ya da bir sektörden (512 bayt) küçük: tiny.raw")},
      {NewVMSource::existingDisk(dir / "setup.dmg"),
       E("Bir .raw disk görüntüsü ya da qcow2 / VHDX / Parallels / UTM diski seçin.")},
  };
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(NewVMValidation::source(source), expected) << (source ? source->path : "none");

  // A disk that is converted into the new bundle is a warning, not a refusal.
  ASSERT_EQ(std::system(("qemu-img create -q -f qcow2 '" + (dir / "Win.qcow2") + "' 1G").c_str()), 0);
  // Just the start of the message is compared, because the text inside the parentheses is not
  // fixed by this test. The assertion that follows guards the dereferences after it.
  auto converted = NewVMValidation::source(NewVMSource::existingDisk(dir / "Win.qcow2"));
  ASSERT_TRUE(converted);
  EXPECT_FALSE(converted->isError());
  EXPECT_EQ(converted->message.rfind("qcow2 (QEMU/UTM) diski yeni VM paketinin içine ham diske (", 0), 0u)
      << converted->message;
}

// Installer images as their makers lay them out, built with xorriso: a Debian arm64 DVD (its
// .disk/info, install.a64, the GRUB folder and the EFI loader under its own volume label) is a
// Linux installer the check knows whatever its file is called; a Windows one without "win" in
// its name, or a file that is no image, keeps the warning.
TEST(NewVMValidation, ALinuxInstallerIsKnownByItsVolumeLabel) {
  // The shell's "command -v" fails when the tool is not found, and the test is then skipped
  // instead of failing on machines without xorriso.
  if (std::system("command -v xorriso >/dev/null") != 0) GTEST_SKIP() << "xorriso is not installed";
  base::testing::ScratchDir dir("kelto-iso");
  const std::string tree = dir / "debian";
  const std::string efi =
      "/usr/lib/debian-installer/images/12/arm64/text/debian-installer/arm64/bootnetaa64.efi";
  // Copies the installed EFI loader when there is one and otherwise writes the two letters "MZ",
  // so the test does not depend on the Debian installer package. The other boot files may be
  // empty, since their presence is all that the layout needs.
  const std::string layout =
      "mkdir -p '" + tree + "/.disk' '" + tree + "/install.a64' '" + tree + "/boot/grub' '" + tree +
      "/EFI/boot' && printf 'Debian GNU/Linux 12.8.0 \"Bookworm\" - Official arm64 DVD Binary-1' > '" + tree +
      "/.disk/info' && : > '" + tree + "/install.a64/vmlinuz' && : > '" + tree + "/boot/grub/grub.cfg' && " +
      "{ cp '" + efi + "' '" + tree + "/EFI/boot/bootaa64.efi' 2>/dev/null || printf 'MZ' > '" + tree +
      "/EFI/boot/bootaa64.efi'; }";
  ASSERT_EQ(std::system(layout.c_str()), 0);
  // Every image is built from the same folder tree, and just the file name and the volume label
  // differ. setup.iso therefore holds the Debian files too and still gets the warning, which shows
  // that the label decides and not the contents.
  auto image = [&](const std::string& file, const std::string& label) {
    const std::string line = "xorriso -as mkisofs -quiet -r -J -V '" + label + "' -o '" + (dir / file) + "' '" +
                             tree + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  };
  ASSERT_TRUE(image("debian-12.8.0-arm64-DVD-1.iso", "Debian 12.8.0 arm64 1"));
  ASSERT_TRUE(image("kurulum.iso", "Ubuntu 24.04.1 LTS arm64"));
  ASSERT_TRUE(image("setup.iso", "CCCOMA_A64FRE_EN-US_DV9"));
  std::ofstream(dir / "Ubuntu.img") << "x";
  const Issue unknown = W("İşletim sistemi tanınamadı; bu bir Windows kurulum görüntüsü olmayabilir.");
  const std::pair<std::string, Issue> cases[] = {
      {"debian-12.8.0-arm64-DVD-1.iso", std::nullopt},
      {"kurulum.iso", std::nullopt},
      {"setup.iso", unknown},
      {"Ubuntu.img", unknown},
  };
  for (const auto& [file, expected] : cases)
    EXPECT_EQ(NewVMValidation::source(NewVMSource::iso(dir / file)), expected) << file;
  EXPECT_EQ(InstallerImage::volumeLabel(dir / "debian-12.8.0-arm64-DVD-1.iso"), "Debian 12.8.0 arm64 1");
  // Cut short before its descriptors: no label.
  std::filesystem::resize_file(dir / "setup.iso", 20000);
  // ISO 9660 places its first volume descriptor at sector 16, which is byte 16 × 2048 = 32768, so
  // a file of 20000 bytes ends before it. The cut has to follow the table above, which needs
  // setup.iso whole.
  EXPECT_EQ(InstallerImage::volumeLabel(dir / "setup.iso"), std::nullopt);
}

// The suggestion is 4 processors, 8192 MB and 128 GB, reduced where the host cannot give that
// much: 2 cores and 3072 MB bring it down to 2 and 2048. A larger host does not raise it, as the
// last line shows.
TEST(NewVMValidation, Recommended) {
  EXPECT_EQ(NewVMValidation::recommended({8, 16384}), (VMResources{4, 8192, 128}));
  EXPECT_EQ(NewVMValidation::recommended({2, 3072}), (VMResources{2, 2048, 128}));
  EXPECT_EQ(NewVMValidation::recommended({16, 65536}), (VMResources{4, 8192, 128}));
}

}  // namespace
}  // namespace kelto
