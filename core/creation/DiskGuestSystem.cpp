/*
 * Looks for signs of an operating system on a raw disk through a read callback, so the scan itself
 * does not depend on where the bytes come from. Without a boot signature the whole disk is tried
 * as one volume; otherwise detect scans the four MBR entries, and a protective entry leads on to
 * the GPT. Findings from partition types and file systems gather in one Evidence, which is judged
 * at the end. A read that fails counts as a sign not found, not as an error.
 */
#include "core/creation/DiskGuestSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/creation/GUID.h"

namespace kelto {

namespace {

constexpr uint32_t kMaxGPTEntries = 256;  // what partitioning tools make; more is not looked at
constexpr uint32_t kMaxGPTEntrySize = 4096;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Collects findings without ranking them until result: a partition typed 0x07 that holds ext4 sets
// both flags, and the answer is Linux.
struct Evidence {
  bool linux = false;
  bool windows = false;
  void add(std::optional<VMGuestOS> os) {
    if (os == VMGuestOS::linux) linux = true;
    if (os == VMGuestOS::windows) windows = true;
  }
  std::optional<VMGuestOS> result() const {
    if (linux) return VMGuestOS::linux;
    if (windows) return VMGuestOS::windows;
    return std::nullopt;
  }
};

// The magic may be at most 16 bytes, the size of the local buffer; a longer one never matches.
bool has(const DiskGuestSystem::ReadAt& read, uint64_t offset, std::string_view magic) {
  std::array<uint8_t, 16> buffer{};
  if (magic.size() > buffer.size()) return false;
  if (!read(offset, std::span<uint8_t>(buffer.data(), magic.size()))) return false;
  return std::memcmp(buffer.data(), magic.data(), magic.size()) == 0;
}

// The file system that starts at `start`, by its superblock or boot sector.
std::optional<VMGuestOS> fileSystemAt(const DiskGuestSystem::ReadAt& read, uint64_t start) {
  std::array<uint8_t, 2> ext{};
  // The ext magic sits 56 bytes into a superblock that starts at 1024, hence 1080. Comparing
  // before adding keeps a huge start taken from the disk from wrapping round to a low offset.
  if (start <= UINT64_MAX - 1080 && read(start + 1080, ext) && le16(ext.data()) == 0xEF53) return VMGuestOS::linux;
  if (has(read, start, "XFSB")) return VMGuestOS::linux;
  if (start <= UINT64_MAX - 0x10040 && has(read, start + 0x10040, "_BHRfS_M")) return VMGuestOS::linux;
  if (start <= UINT64_MAX - 3 && has(read, start + 3, "NTFS    ")) return VMGuestOS::windows;
  return std::nullopt;
}

std::optional<VMGuestOS> gptType(const GUIDBytes& type) {
  static const std::array<GUIDBytes, 8> linuxTypes = {
      DiskImport::guidBytes("0FC63DAF-8483-4772-8E79-3D69D8477DE4"),  // Linux file system
      DiskImport::guidBytes("B921B045-1DF0-41C3-AF44-4C6F280D3FAE"),  // root, arm64
      DiskImport::guidBytes("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709"),  // root, x86-64
      DiskImport::guidBytes("69DAD710-2CE4-4E3C-B16C-21A1D49ABED3"),  // root, arm
      DiskImport::guidBytes("44479540-F297-41B2-9AF7-D131D5F0458A"),  // root, x86
      DiskImport::guidBytes("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"),  // swap
      DiskImport::guidBytes("E6D6D379-F507-44C2-A23C-238F2A3DF928"),  // LVM
      DiskImport::guidBytes("933AC7E1-2EB4-4F13-B844-0E14E2AEF915"),  // /home
  };
  static const std::array<GUIDBytes, 3> windowsTypes = {
      DiskImport::guidBytes("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"),  // Microsoft basic data
      DiskImport::guidBytes("E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),  // Microsoft reserved
      DiskImport::guidBytes("DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"),  // Windows recovery
  };
  if (std::find(linuxTypes.begin(), linuxTypes.end(), type) != linuxTypes.end()) return VMGuestOS::linux;
  if (std::find(windowsTypes.begin(), windowsTypes.end(), type) != windowsTypes.end()) return VMGuestOS::windows;
  return std::nullopt;
}

// The GPT whose header is at `sector` bytes (sector size 512 or 4096); false without one.
bool readGPT(const DiskGuestSystem::ReadAt& read, uint64_t sector, Evidence& evidence) {
  std::array<uint8_t, 92> header{};
  if (!read(sector, header) || std::memcmp(header.data(), "EFI PART", 8) != 0) return false;
  const uint64_t entriesLBA = le64(header.data() + 72);
  const uint32_t count = std::min(le32(header.data() + 80), kMaxGPTEntries);
  const uint32_t entrySize = le32(header.data() + 84);
  // The lower bound keeps the type (bytes 0 to 15) and the first LBA (bytes 32 to 39) inside the
  // entry; the upper one limits the allocation. The result is still true: a header was found, so
  // the caller does not look for another at 4096.
  if (entrySize < 128 || entrySize > kMaxGPTEntrySize || entrySize % 8 != 0) return true;
  if (entriesLBA == 0 || entriesLBA > UINT64_MAX / sector) return true;
  std::vector<uint8_t> entry(entrySize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = entriesLBA * sector;
    const uint64_t step = uint64_t(i) * entrySize;
    if (at > UINT64_MAX - step) break;
    if (!read(at + step, entry)) break;
    GUIDBytes type;
    std::copy_n(entry.begin(), type.size(), type.begin());
    if (std::all_of(type.begin(), type.end(), [](uint8_t b) { return b == 0; })) continue;  // unused slot
    // The type alone can mislead, so the partition's own contents are looked at as well; a first
    // LBA of 0 would point back at the MBR.
    evidence.add(gptType(type));
    const uint64_t firstLBA = le64(entry.data() + 32);
    if (firstLBA != 0 && firstLBA <= UINT64_MAX / sector) evidence.add(fileSystemAt(read, firstLBA * sector));
  }
  return true;
}

}  // namespace

std::optional<VMGuestOS> DiskGuestSystem::detect(const ReadAt& read) {
  if (!read) return std::nullopt;
  std::array<uint8_t, 512> mbr{};
  if (!read(0, mbr)) return std::nullopt;
  // A volume without a partition table: its boot sector or superblock is at the start. An NTFS
  // boot sector carries the partition table's signature too.
  if (std::memcmp(mbr.data() + 3, "NTFS    ", 8) == 0) return VMGuestOS::windows;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return fileSystemAt(read, 0);

  Evidence evidence;
  bool protective = false;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = mbr.data() + 446 + 16 * i;
    const uint8_t type = p[4];
    if (type == 0xEE) protective = true;
    if (type == 0x83 || type == 0x82 || type == 0x8E) evidence.add(VMGuestOS::linux);  // Linux, swap, LVM
    if (type == 0x07 || type == 0x27) evidence.add(VMGuestOS::windows);               // NTFS, Windows RE
    // A 32-bit sector number times 512 stays below 2^41, so the product cannot overflow: sector
    // 2048 gives byte 1048576.
    const uint64_t startLBA = le32(p + 8);
    if (type != 0 && type != 0xEE && startLBA != 0) evidence.add(fileSystemAt(read, startLBA * 512));
  }
  // The sector size is not known here, so the header is sought at 512 first and then at 4096.
  if (protective && !readGPT(read, 512, evidence)) readGPT(read, 4096, evidence);
  return evidence.result();
}

std::optional<VMGuestOS> DiskGuestSystem::detectFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // st_size is the limit for the reads below, so anything but a regular file is turned down.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const uint64_t size = uint64_t(st.st_size);
  auto result = detect([fd, size](uint64_t offset, std::span<uint8_t> into) {
    // Written without adding offset and length, which could wrap: in a file of 1000 bytes, 16
    // bytes at 990 fail because 16 > 10.
    if (offset > size || into.size() > size - offset) return false;
    size_t done = 0;
    // pread may return less than asked, so the loop goes on from done; a file that ends early
    // gives 0 and fails the read.
    while (done < into.size()) {
      const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, off_t(offset + done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  });
  ::close(fd);
  return result;
}

}  // namespace kelto
