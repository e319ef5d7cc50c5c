// Detection by content, package resolution, the conversion's file handling (exists, overwrite,
// same file, cancellation, progress, raw copies), the checked reads, the block buffer, CRC-32C
// and GUID bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include "base/Clock.h"
#include "core/creation/BlockBuffer.h"
#include "core/creation/DiskImport.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto {
namespace {

using namespace disktest;
using Kind = DiskImportError::Kind;

// A string literal becomes a view that ends before its first NUL, so the terminator is not copied
// and contents with zero bytes must be built another way, as the VDI cases below do.
std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Replaces the whole content and makes missing parent folders. writeAt opens without truncating,
// so the file is first created by an empty write, then cut to 0 bytes, then filled; without the
// cut, a shorter text would keep the tail of a longer one.
void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  writeAt(path, 0, {});
  fs::resize_file(path, 0);
  writeAt(path, 0, bytes);
}

// Sizes the buffer from the path before opening it. A missing file makes fs::file_size throw,
// which ends the test as a failure.
std::vector<uint8_t> readFile(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  return bytes;
}

// Runs the operation and hands back the DiskImportError it throws, so tests can compare kind and
// message together. An exception of another type passes through and fails the test in gtest.
template <typename F>
DiskImportError errorOf(F&& operation) {
  try {
    operation();
  } catch (const DiskImportError& error) {
    return error;
  }
  // The failure is recorded without stopping the test. The value returned below only gives the
  // caller something to compare; the test stays failed even where that value happens to match.
  ADD_FAILURE() << "no DiskImportError";
  return DiskImportError(Kind::io, "");
}

// Fills with spaces and puts the text at the offset. The copy is unchecked, so offset plus text
// must fit in length: withAt(1024, 512, "conectix") fills bytes 512 to 519, the start of the last
// 512-byte sector.
std::vector<uint8_t> withAt(size_t length, size_t offset, std::string_view text) {
  std::vector<uint8_t> bytes(length, 0x20);
  std::copy(text.begin(), text.end(), bytes.begin() + static_cast<long>(offset));
  return bytes;
}

TEST(DiskImageFormatTest, RawValuesRoundTripExactly) {
  for (DiskImageFormat format : kAllDiskImageFormats) {
    EXPECT_EQ(parseDiskImageFormat(toString(format)), format);
  }
  // Parsing is exact: upper case, the empty string and other tools' names or extensions for known
  // formats give nullopt rather than a nearest match.
  for (std::string_view text : {"", "QCOW2", "Raw", "hds", "vpc"}) {
    EXPECT_EQ(parseDiskImageFormat(text), std::nullopt) << text;
  }
  // Pins how many formats can be converted; a change to isConvertible or to the list of formats
  // has to be matched here.
  EXPECT_EQ(std::count_if(kAllDiskImageFormats.begin(), kAllDiskImageFormats.end(), isConvertible), 4);
}

TEST(DiskImportChecksumTest, CRC32CMatchesTheCastagnoliCheckValue) {
  EXPECT_EQ(DiskImport::crc32c(bytesOf("123456789")), 0xE3069283u);
  // With no input the all-ones start value meets the final inversion, and the result is 0.
  EXPECT_EQ(DiskImport::crc32c({}), 0u);
  // A checksum register that started at zero would stay zero over these bytes, so this input shows
  // that the start value is applied.
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_EQ(DiskImport::crc32c(zeros), 0x8A9136AAu);  // RFC 3720, B.4: 32 bytes of zeros
}

// The first three groups of the text are stored little-endian and the last two in written order:
// 2DC27766 becomes 66 77 c2 2d, F623 becomes 23 f6, but 9D64 stays 9d 64.
TEST(DiskImportChecksumTest, GUIDBytesUseTheMixedEndianLayout) {
  // The BAT region GUID as qemu-img writes it into a VHDX region table.
  const GUIDBytes expected = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                              0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
  EXPECT_EQ(DiskImport::guidBytes("2DC27766-F623-4200-9D64-115E9BFD4A08"), expected);
  EXPECT_EQ(DiskImport::guidBytes("2dc27766-f623-4200-9d64-115e9bfd4a08"), expected);
}

// One whole file content and the format it must be detected as; the name serves only to tell the
// cases apart in a failure message.
struct DetectionCase {
  std::string name;
  std::vector<uint8_t> bytes;
  DiskImageFormat expected;
};

TEST(DiskImportDetectionTest, OnlyTheBytesDecide) {
  std::vector<uint8_t> vdi68(68, 0);
  // The four magic bytes sit at offsets 64 to 67, so 68 bytes is the shortest file that can hold
  // them. Dropping the last byte gives vdi67, which must fall back to raw without a read error.
  vdi68[64] = 0x7F, vdi68[65] = 0x10, vdi68[66] = 0xDA, vdi68[67] = 0xBE;
  std::vector<uint8_t> vdi67(vdi68.begin(), vdi68.end() - 1);
  // Carries two signatures at once, "conectix" at 0 and the VDI magic at 64, and so fixes the
  // order of the checks: VDI has to be tested before VHD.
  std::vector<uint8_t> conectixVdi = vdi68;
  std::copy_n("conectix", 8, conectixVdi.begin());
  // A cut signature gives raw, never an error. The VHD footer counts only in the last 512 bytes of
  // a file whose length is a multiple of 512: at 512 of 1024 it is found, at 513 of 1025 it is
  // not, although 1025 - 512 = 513.
  const DetectionCase cases[] = {
      {"empty", {}, DiskImageFormat::raw},
      {"qcow2 magic alone", {0x51, 0x46, 0x49, 0xFB}, DiskImageFormat::qcow2},
      {"qcow2 magic cut", {0x51, 0x46, 0x49}, DiskImageFormat::raw},
      {"vhdx", bytesOf("vhdxfile and more"), DiskImageFormat::vhdx},
      {"parallels classic", bytesOf("WithoutFreeSpace"), DiskImageFormat::parallels},
      {"parallels extended", bytesOf("WithouFreSpacExt"), DiskImageFormat::parallels},
      {"parallels cut", bytesOf("WithoutFreeSpac"), DiskImageFormat::raw},
      {"vmdk sparse", bytesOf("KDMV"), DiskImageFormat::vmdk},
      {"vmdk descriptor", bytesOf("# Disk DescriptorFile\n"), DiskImageFormat::vmdk},
      {"vdi magic at 64", vdi68, DiskImageFormat::vdi},
      {"vdi magic cut", vdi67, DiskImageFormat::raw},
      {"vdi before vhd", conectixVdi, DiskImageFormat::vdi},
      {"vhd header", bytesOf("conectix"), DiskImageFormat::vhd},
      {"vhd footer", withAt(1024, 512, "conectix"), DiskImageFormat::vhd},
      {"footer length not sector multiple", withAt(1025, 513, "conectix"), DiskImageFormat::raw},
      {"footer in short file", withAt(511, 3, "conectix"), DiskImageFormat::raw},
      {"plain data", withAt(4096, 0, "hello"), DiskImageFormat::raw},
  };
  ScratchFolder dir;
  for (const auto& c : cases) {
    // The name says vhdx; the content decides.
    fs::path file = dir / "disk.vhdx";
    // All cases reuse one path, so this relies on writeFile dropping the previous content: the
    // 511-byte case follows one of 1025 bytes.
    writeFile(file, c.bytes);
    EXPECT_EQ(DiskImport::detectFormat(file), c.expected) << c.name;
  }
}

TEST(DiskImportDetectionTest, MissingFileIsAnIOError) {
  ScratchFolder dir;
  auto error = errorOf([&] { DiskImport::detectFormat(dir / "none"); });
  EXPECT_EQ(error.kind(), Kind::io);
  EXPECT_EQ(error.message(), "Açılamadı: " + (dir / "none").string() + " (" + std::strerror(ENOENT) + ")");
}

// A named pipe where the disk should be: refused at once rather than read as an empty raw disk
// (or, without a writer, waited on forever). The test holds a writer so that a reader that does
// open it does not block.
TEST(DiskImportDetectionTest, APipeInPlaceOfTheDiskIsRefused) {
  ScratchFolder dir;
  fs::create_directories(dir / "Linux.utm/Data");
  const fs::path pipe = dir / "Linux.utm/Data/disk.qcow2";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR returns at once, while O_WRONLY would wait for a reader.
  int writer = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const DiskImportError refused(Kind::io, "Açılamadı: " + pipe.string() + " (" + std::strerror(EINVAL) + ")");
  EXPECT_EQ(errorOf([&] { DiskImport::detectFormat(pipe); }), refused);
  // Inspecting the package names the pipe inside it, not the package: resolution still picks the
  // pipe by name, and the refusal comes when it is opened.
  EXPECT_EQ(errorOf([&] { DiskImport::inspect(dir / "Linux.utm"); }), refused);
  ::close(writer);
}

class DiskImportResolutionTest : public ::testing::Test {
 protected:
  ScratchFolder dir;
  // Creates or replaces a file of the given size. Calling it again with the same name is how a
  // test changes a size. The filler byte 1 matches no signature, so the content is detected as
  // raw.
  fs::path file(const std::string& relative, size_t size = 0) {
    fs::path path = dir / relative;
    writeFile(path, std::vector<uint8_t>(size, 1));
    return path;
  }
  fs::path folder(const std::string& relative) {
    fs::create_directories(dir / relative);
    return dir / relative;
  }
};

TEST_F(DiskImportResolutionTest, PlainFilesAndMissingPaths) {
  // Only the final extension makes a package; ".utm" in the middle of a name leaves the path as it
  // was given.
  EXPECT_EQ(DiskImport::resolveSource(file("disk.utm.qcow2")), dir / "disk.utm.qcow2");
  auto error = errorOf([&] { DiskImport::resolveSource(dir / "missing.utm"); });
  EXPECT_EQ(error, DiskImportError(Kind::io, "Bulunamadı: " + (dir / "missing.utm").string()));
}

TEST_F(DiskImportResolutionTest, UtmPicksTheLargestDiskFirstByName) {
  // Both disks have 10 bytes, so the name breaks the tie and a.qcow2 wins. The two larger files
  // must not count: z.iso has the wrong extension and config.plist lies outside Data.
  file("Linux.utm/Data/b.img", 10);
  file("Linux.utm/Data/a.qcow2", 10);
  file("Linux.utm/Data/z.iso", 100);
  file("Linux.utm/config.plist", 100);
  EXPECT_EQ(DiskImport::resolveSource(dir / "Linux.utm"), dir / "Linux.utm/Data/a.qcow2");
  // One byte more is enough: size is compared before the name.
  file("Linux.utm/Data/b.img", 11);
  EXPECT_EQ(DiskImport::resolveSource(dir / "Linux.utm"), dir / "Linux.utm/Data/b.img");
  // Upper case sorts first; raw files count although the message names only qcow2 and img.
  file("Linux.utm/Data/C.RAW", 11);
  // The trailing slash leaves the path with an empty last component, whose extension is empty too,
  // so the package type has to be found in spite of it. C.RAW ties with b.img at 11 bytes and also
  // shows that extensions match in any case.
  EXPECT_EQ(DiskImport::resolveSource(dir / "Linux.utm/"), dir / "Linux.utm/Data/C.RAW");
}

TEST_F(DiskImportResolutionTest, UtmSortsNamesInComposedForm) {
  // "e" + U+0301 precedes "f" byte for byte, but its composed form U+00E9 follows it.
  file("Mixed.utm/Data/e\xcc\x81.qcow2", 10);
  // The sizes are equal on purpose, so that the name order alone decides.
  file("Mixed.utm/Data/f.qcow2", 10);
  EXPECT_EQ(DiskImport::resolveSource(dir / "Mixed.utm"), dir / "Mixed.utm/Data/f.qcow2");
}

TEST_F(DiskImportResolutionTest, UtmWithoutDisk) {
  // One package has a Data folder without a disk, the other has no Data folder at all. Both must
  // give the same message instead of a filesystem error, and the upper-case extension still counts
  // as a package.
  file("Empty.UTM/Data/notes.txt", 3);
  folder("NoData.utm");
  for (const char* name : {"Empty.UTM", "NoData.utm"}) {
    EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / name); }),
              DiskImportError(Kind::unsupported, "UTM paketinde disk yok (Data/*.qcow2|img)."));
  }
}

TEST_F(DiskImportResolutionTest, ParallelsPackages) {
  // Resolution takes two steps here, from the .pvm to its only .hdd folder and from there to the
  // .hds file. The descriptor names a single image, so the disk counts as having no snapshots.
  file("One.pvm/harddisk.hdd/harddisk.hdd.0.{5fbaabe3}.hds", 64);
  file("One.pvm/harddisk.hdd/DiskDescriptor.xml", 0);
  writeFile(dir / "One.pvm/harddisk.hdd/DiskDescriptor.xml",
            bytesOf("<Parallels_disk_image><StorageData><Storage><Image>x</Image></Storage>"
                    "</StorageData></Parallels_disk_image>"));
  file("One.pvm/config.pvs", 10);
  EXPECT_EQ(DiskImport::resolveSource(dir / "One.pvm"),
            dir / "One.pvm/harddisk.hdd/harddisk.hdd.0.{5fbaabe3}.hds");

  // Both folders are empty, yet the error is about the choice between them, so the number of disks
  // is checked before looking inside one. The names are listed in sorted order, not in the order
  // of creation.
  folder("Two.pvm/zeta.hdd");
  folder("Two.pvm/Alpha.HDD");
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "Two.pvm"); }),
            DiskImportError(Kind::unsupported,
                            "Parallels paketinde birden çok disk var; birini seçin: Alpha.HDD, zeta.hdd"));

  file("None.pvm/config.pvs", 10);
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "None.pvm"); }),
            DiskImportError(Kind::unsupported, "Parallels paketinde .hdd yok."));
}

TEST_F(DiskImportResolutionTest, HddFoldersWithSnapshotsAreRefused) {
  // The tail of the message after the image count; the tests put the number in front, as in "(2"
  // or "(3".
  const std::string snapshots =
      " görüntü). Önce Parallels'ta anlık görüntüleri silin ya da diski birleştirin.";
  folder("Empty.hdd");
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "Empty.hdd"); }),
            DiskImportError(Kind::unsupported, "Parallels .hdd içinde .hds yok."));

  file("Described.hdd/a.hds", 64);
  // The descriptor wins over the files: it names two images while the folder holds one .hds, and
  // the count reported is 2. The bytes ff fe are not valid UTF-8, so the count must not depend on
  // decoding the text.
  writeFile(dir / "Described.hdd/DiskDescriptor.xml",
            bytesOf("<Image>\xff\xfe</Image><Image>b</Image>"));
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "Described.hdd"); }),
            DiskImportError(Kind::unsupported, "Bu Parallels diskinde anlık görüntüler var (2" + snapshots));

  // Without a descriptor the files are counted.
  file("Files.hdd/a.hds", 64);
  file("Files.hdd/b.hds", 64);
  file("Files.hdd/c.hds", 64);
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "Files.hdd"); }),
            DiskImportError(Kind::unsupported, "Bu Parallels diskinde anlık görüntüler var (3" + snapshots));

  file("Single.hdd/only.hds", 64);
  EXPECT_EQ(DiskImport::resolveSource(dir / "Single.hdd"), dir / "Single.hdd/only.hds");
}

// A descriptor that is no plain file of descriptor size is not read: the files are counted.
TEST_F(DiskImportResolutionTest, HddDescriptorsThatAreNoSmallFilesAreNotRead) {
  // 32 MiB, mostly a hole, that names two images at its start.
  file("Giant.hdd/only.hds", 64);
  writeFile(dir / "Giant.hdd/DiskDescriptor.xml", bytesOf("<Image>a</Image><Image>b</Image>"));
  // Growing the file adds only a hole. If the descriptor were read, its two images would make the
  // folder count as a snapshot disk and be refused; success means the single .hds was counted
  // instead.
  fs::resize_file(dir / "Giant.hdd/DiskDescriptor.xml", 32 << 20);
  // An ASSERT, so that a failure ends the test before the pipe below, where reading a descriptor
  // could block.
  ASSERT_EQ(DiskImport::resolveSource(dir / "Giant.hdd"), dir / "Giant.hdd/only.hds");

  // A named pipe without a writer: reading it would wait for ever.
  file("Piped.hdd/only.hds", 64);
  ASSERT_EQ(::mkfifo((dir / "Piped.hdd/DiskDescriptor.xml").c_str(), 0600), 0);
  EXPECT_EQ(DiskImport::resolveSource(dir / "Piped.hdd"), dir / "Piped.hdd/only.hds");
}

TEST_F(DiskImportResolutionTest, OtherFoldersAreNotDisks) {
  folder("Windows.vm");
  // The message carries only the folder's name, unlike the io errors, which give the full path.
  EXPECT_EQ(errorOf([&] { DiskImport::resolveSource(dir / "Windows.vm"); }),
            DiskImportError(Kind::unsupported, "Klasör bir disk görüntüsü değil: Windows.vm"));
}

TEST_F(DiskImportResolutionTest, InspectingAPackageReportsTheDiskInside) {
  fs::path disk = folder("Linux.utm/Data") / "disk.qcow2";
  mustRun("qemu-img create -q -f qcow2 -o cluster_size=4096 " + quote(disk) + " 5M");
  DiskImageInfo info = DiskImport::inspect(dir / "Linux.utm");
  // The result holds the path of the disk inside the package, and for qcow2 the block size is the
  // cluster size, here 4096.
  EXPECT_EQ(info, (DiskImageInfo{disk, DiskImageFormat::qcow2, 5 * 1024 * 1024, 4096}));
  fs::path raw = file("plain.img", 3000);
  // For a raw file the virtual size is the exact file length, 3000 and not rounded up, and the
  // block size is reported as 1 MiB even though the file is smaller.
  EXPECT_EQ(DiskImport::inspect(raw), (DiskImageInfo{raw, DiskImageFormat::raw, 3000, 1048576}));
}

// A qcow2 disk of several 64 KiB clusters with data in some of them.
class DiskImportConversionTest : public ::testing::Test {
 protected:
  // 1 MiB in 64 KiB clusters makes 16 blocks. Block 0 is full of data, block 8 (512k / 64k) has 4
  // KiB of it, and the others are unallocated. qemu-img writes expected.raw, so results are
  // compared with an independent converter.
  void SetUp() override {
    source = dir / "source.qcow2";
    mustRun("qemu-img create -q -f qcow2 " + quote(source) + " 1M");
    mustRun("qemu-io -f qcow2 -c 'write -P 0x61 0 64k' -c 'write -P 0x62 512k 4k' " + quote(source));
    mustRun("qemu-img convert -O raw " + quote(source) + " " + quote(dir / "expected.raw"));
  }
  ScratchFolder dir;
  fs::path source;
};

TEST_F(DiskImportConversionTest, ExistingDestinationNeedsOverwrite) {
  const fs::path destination = dir / "disk.raw";
  writeFile(destination, bytesOf("keep me"));
  EXPECT_EQ(errorOf([&] { DiskImport::convert(source, destination, false); }),
            DiskImportError(Kind::exists, "Hedef zaten var: " + destination.string()));
  EXPECT_EQ(readFile(destination), bytesOf("keep me"));

  // A working file left by an earlier run must neither stop the conversion nor survive it.
  writeFile(dir / "disk.raw.part", bytesOf("leftover"));
  DiskImport::convert(source, destination, true);
  // An empty optional means equal files; a difference at offset 0 still counts as true here,
  // because the test is on having a value.
  EXPECT_FALSE(firstDifference(destination, dir / "expected.raw"));
  EXPECT_FALSE(fs::exists(dir / "disk.raw.part"));
}

TEST_F(DiskImportConversionTest, SourceAsDestinationIsRefused) {
  fs::create_symlink(source, dir / "link.raw");
  fs::create_hard_link(source, dir / "hard.raw");
  // Comparing path text would catch only the first of these; the symlink and the hard link need a
  // comparison of file identity. Overwrite is true so that the check for an existing destination
  // does not answer first.
  for (const fs::path& destination : {source, dir / "link.raw", dir / "hard.raw"}) {
    EXPECT_EQ(errorOf([&] { DiskImport::convert(source, destination, true); }),
              DiskImportError(Kind::io, "Kaynak ve hedef aynı dosya."))
        << destination;
  }
  // The source still has its header, so the refusal came before anything was truncated or written.
  EXPECT_EQ(DiskImport::detectFormat(source), DiskImageFormat::qcow2);
}

TEST_F(DiskImportConversionTest, CancellingOnTheFirstReportLeavesNothing) {
  const fs::path destination = dir / "disk.raw";
  writeFile(destination, bytesOf("old"));
  std::vector<uint64_t> reports;
  auto error = errorOf([&] {
    DiskImport::convert(source, destination, true, [&](uint64_t done, uint64_t) {
      reports.push_back(done);
      return false;
    });
  });
  EXPECT_EQ(error, DiskImportError(Kind::cancelled, "İptal edildi."));
  // One report after the first 64 KiB block and none after the callback returned false.
  EXPECT_EQ(reports, std::vector<uint64_t>{65536});
  // The old destination survives because output goes to the .part file and takes the destination's
  // name only when complete.
  EXPECT_EQ(readFile(destination), bytesOf("old"));
  EXPECT_FALSE(fs::exists(dir / "disk.raw.part"));
}

TEST_F(DiskImportConversionTest, ProgressIsReportedAtMostEveryFifthOfASecond) {
  const uint64_t total = 1024 * 1024;
  // A clock that never moves: only the first and the last block are reported.
  base::TestClock still;
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  auto record = [&](uint64_t done, uint64_t all) {
    reports.emplace_back(done, all);
    return true;
  };
  DiskImport::convert(source, dir / "a.raw", false, record, still);
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{65536, total}, {total, total}}));

  // The clock moves only in the callback: 0.2 s exactly is not enough for another report before
  // the last block; anything more reports every block.
  for (uint64_t step : {200'000'000ull, 200'000'001ull}) {
    // Each step gets a fresh clock and its own file name; the destination must not exist, as
    // overwrite is false.
    base::TestClock clock;
    reports.clear();
    DiskImport::convert(source, dir / ("b" + std::to_string(step) + ".raw"), false,
                        [&](uint64_t done, uint64_t all) {
                          // Time moves only when a report is made. With 200,000,001 ns the next
                          // block is already late enough, and so on for all 16. With exactly
                          // 200,000,000 ns block 2 is not reported, the clock then stands still,
                          // and only the last block follows.
                          clock.advance(step);
                          return record(done, all);
                        },
                        clock);
    // 16 is 1 MiB / 64 KiB: blocks without data count as progress too, although only two of them
    // hold any.
    size_t expected = step > 200'000'000 ? 16 : 2;
    EXPECT_EQ(reports.size(), expected) << step;
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
  }
}

TEST_F(DiskImportConversionTest, StoredZerosTakeNoSpace) {
  const fs::path zeros = dir / "zeros.qcow2";
  mustRun("qemu-img create -q -f qcow2 " + quote(zeros) + " 4M");
  mustRun("qemu-io -f qcow2 -c 'write -P 0 0 4M' " + quote(zeros));
  // st_blocks counts units of 512 bytes, so 4 MiB of stored data is 8192 of them. Without this
  // check the test could pass on a source that never held the zeros.
  ASSERT_GT(allocatedBlocks(zeros), 8000u);  // the zeros are really stored
  DiskImport::convert(zeros, dir / "zeros.raw", false);
  EXPECT_EQ(fs::file_size(dir / "zeros.raw"), 4u << 20);
  // The file has its full length but no data blocks: blocks that are all zeros are left as holes,
  // even when the source stores them.
  EXPECT_EQ(allocatedBlocks(dir / "zeros.raw"), 0u);
}

TEST_F(DiskImportConversionTest, RawSourcesAreCopiedWithTheirHoles) {
  const fs::path raw = dir / "expected.raw";
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  DiskImageInfo info = DiskImport::convert(raw, dir / "copy.raw", false, [&](uint64_t d, uint64_t t) {
    reports.emplace_back(d, t);
    return false;  // ignored: the copy is already complete
  });
  EXPECT_EQ(info, (DiskImageInfo{raw, DiskImageFormat::raw, 1u << 20, 1048576}));
  // A raw copy makes a single report, at the end, with done equal to total.
  EXPECT_EQ(reports, (std::vector<std::pair<uint64_t, uint64_t>>{{1u << 20, 1u << 20}}));
  EXPECT_FALSE(firstDifference(raw, dir / "copy.raw"));
  EXPECT_LE(allocatedBlocks(dir / "copy.raw"), allocatedBlocks(raw));

  writeFile(dir / "empty.img", {});
  info = DiskImport::convert(dir / "empty.img", dir / "empty.raw", false);
  EXPECT_EQ(info.virtualSize, 0u);
  EXPECT_EQ(fs::file_size(dir / "empty.raw"), 0u);
}

TEST_F(DiskImportConversionTest, EmptyForeignDiskGivesAnEmptyFileWithoutReports) {
  const fs::path empty = dir / "empty.qcow2";
  mustRun("qemu-img create -q -f qcow2 " + quote(empty) + " 0");
  int reports = 0;
  DiskImageInfo info = DiskImport::convert(empty, dir / "empty.raw", false, [&](uint64_t, uint64_t) {
    ++reports;
    return true;
  });
  EXPECT_EQ(info.virtualSize, 0u);
  EXPECT_EQ(fs::file_size(dir / "empty.raw"), 0u);
  // With no blocks there is no last block either, so a caller cannot count on a final report to
  // learn that the conversion is done.
  EXPECT_EQ(reports, 0);
}

TEST_F(DiskImportConversionTest, UnwritableDestinationFolder) {
  const fs::path destination = dir / "missing-folder" / "disk.raw";
  const std::string part = destination.string() + ".part";
  // The error names the .part file, because that is what gets created first; the missing folder is
  // not made.
  EXPECT_EQ(errorOf([&] { DiskImport::convert(source, destination, false); }),
            DiskImportError(Kind::io, "Oluşturulamadı: " + part + " (" + std::strerror(ENOENT) + ")"));
  // A raw source is copied rather than written block by block; its failure has its own words.
  EXPECT_EQ(errorOf([&] { DiskImport::convert(dir / "expected.raw", destination, false); }),
            DiskImportError(Kind::io, std::string("Kopyalanamadı: ") + std::strerror(ENOENT)));
}

// The finished image cannot take the destination's place (a folder stands there): the folder
// stays as it was and no working file is left.
TEST_F(DiskImportConversionTest, DestinationThatCannotBeReplacedStaysAsItWas) {
  const fs::path destination = dir / "disk.raw";
  // writeFile creates the parents, which turns disk.raw itself into a folder with one file in it.
  writeFile(destination / "inside", bytesOf("kept"));
  for (const fs::path& from : {source, dir / "expected.raw"}) {
    // Overwrite lets the existing folder past the first check, so the failure comes only at the
    // end, when a file cannot be renamed over a directory (EISDIR).
    EXPECT_EQ(errorOf([&] { DiskImport::convert(from, destination, true); }),
              DiskImportError(Kind::io, std::string("Hedef yazılamadı: ") + std::strerror(EISDIR)))
        << from;
    EXPECT_EQ(readFile(destination / "inside"), bytesOf("kept"));
    // symlink_status does not follow links, so even a dangling link under the working name would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(destination.string() + ".part"))));
  }
}

// A destination that cannot be sized (here: over the process's file-size limit, as a 20 TiB
// image on ext4 would be) fails with io and leaves no working file, for both the sparse writer
// and the raw copy. Runs in a child so the limit stays there.
TEST_F(DiskImportConversionTest, FailedSizingLeavesNoWorkingFile) {
  for (const fs::path& from : {source, dir / "expected.raw"}) {
    // Both turns use the same destination without overwrite, so a file left by the first would
    // make the second fail with another kind of error.
    const fs::path destination = dir / "limited.raw";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);  // get EFBIG instead of being killed
      // The 64 KiB limit is below the 1 MiB image size, so setting the output's length fails.
      struct rlimit limit {64 * 1024, 64 * 1024};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
      // The exit code carries the result to the parent: 0 for the expected io error, 10 if the
      // limit could not be set, 11 for no error, 12 for another kind, 13 for another exception.
      // Bits 32 and 64 are added for files left behind, so 43 means no error and a working file.
      // Leaving through _exit skips destructors, so the child does not remove the parent's scratch
      // folder.
      int code = 0;
      try {
        DiskImport::convert(from, destination, false);
        code = 11;
      } catch (const DiskImportError& error) {
        if (error.kind() != Kind::io) code = 12;
      } catch (...) {
        code = 13;
      }
      if (fs::exists(fs::symlink_status(fs::path(destination.string() + ".part")))) code |= 32;
      if (fs::exists(fs::symlink_status(destination))) code |= 64;
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status)) << from;
    EXPECT_EQ(WEXITSTATUS(status), 0) << from << " (32: working file left, 64: destination made)";
  }
}

TEST(DiskImportSourceFileTest, ReadsAreCheckedAgainstTheFileLength) {
  ScratchFolder dir;
  writeFile(dir / "f", withAt(100, 0, "abc"));
  auto file = SourceFile::open(dir / "f");
  // The 0xEE filler makes stray writes visible: index 8 must still hold it further down, after the
  // refused reads and the padded one.
  std::vector<uint8_t> buffer(200, 0xEE);
  // 90 + 11 = 101 is one byte past the end of the 100-byte file.
  EXPECT_EQ(errorOf([&] { file->read(90, buffer, 11); }),
            DiskImportError(Kind::corrupt, "Görüntü kesik ya da bozuk: 90+11 dosya sonunu aşıyor (100)."));
  // Offset plus length wraps around to 1 here, so a check on the plain sum would let this read
  // through.
  EXPECT_EQ(errorOf([&] { file->read(UINT64_MAX, buffer, 2); }).kind(), Kind::corrupt);
  // The range lies within the file, but 5 bytes do not fit in a buffer of 4; that is refused as
  // corrupt as well.
  EXPECT_EQ(errorOf([&] { file->read(0, std::span(buffer).first(4), 5); }).kind(), Kind::corrupt);

  // Bytes 98 and 99 come from the file, the other six of the 8 are set to zero, and nothing after
  // them is touched.
  file->readPadded(98, buffer, 8, "test");
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 9),
            (std::vector<uint8_t>{0x20, 0x20, 0, 0, 0, 0, 0, 0, 0xEE}));
  // Padding applies only to a range that starts inside the file. A start at 100, exactly the file
  // length, is an error, and the caller's label opens the message.
  EXPECT_EQ(errorOf([&] { file->readPadded(100, buffer, 8, "qcow2 kümesi (blok 7)"); }),
            DiskImportError(Kind::corrupt, "qcow2 kümesi (blok 7) dosya dışında (100 ≥ 100)."));
  file->close();
}

// The block buffer is used without clearing: a block the reader leaves untouched must read as
// zeros, whatever the size, including sizes that are not a whole number of (huge) pages.
TEST(DiskImportBlockBufferTest, StartsZeroedOverItsWholeSize) {
  for (size_t size : {size_t{1}, size_t{512}, size_t{65536}, size_t{2} << 20, (size_t{32} << 20) + 512}) {
    BlockBuffer buffer(size);
    ASSERT_EQ(buffer.span().size(), size);
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size, [](uint8_t b) { return b == 0; }))
        << size;
    buffer.data()[size - 1] = 0x5A;  // the last byte is mapped and writable
  }
  // A size of zero must still construct, and it gives an empty span.
  EXPECT_TRUE(BlockBuffer(0).span().empty());
}

}  // namespace
}  // namespace kelto
