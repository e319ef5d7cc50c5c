// The virtio block device: registers, requests against real ext4 images checked with the
// e2fsprogs tools, limits and bad requests, discard as hole punching, batching, and suspend state.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "vmm/machine/tests/LineLog.h"
#include "base/testing/ScratchDir.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/BlockIOWorker.h"
#include "vmm/virtio/tests/SavedMMIORecords.h"
#include "vmm/virtio/tests/VirtioBlockRig.h"
#include "base/testing/ReadFile.h"

namespace davoz {
namespace {

using namespace virtiommio;
using testing::BlkBuffer;
using testing::BlkRig;
using Used = testsupport::VirtQueueDriver::Used;

constexpr uint8_t OK = VirtioBlk::OK, IOERR = VirtioBlk::IOERR, UNSUPP = VirtioBlk::UNSUPP;
constexpr uint8_t kNoStatus = BlkRig::kNoStatus;

// Exit status and standard output of a shell command.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) { return base::testing::readBytes(path); }

uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// An image of `sectors` sectors whose sector i is filled with the byte i % 251 + 1.
std::string sectorImage(const base::testing::ScratchDir& dir, uint64_t sectors,
                        const std::string& name = "disk.img") {
  std::vector<uint8_t> bytes(sectors * 512);
  for (uint64_t s = 0; s < sectors; ++s) {
    std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(s * 512), 512, static_cast<uint8_t>(s % 251 + 1));
  }
  writeFile(dir / name, bytes);
  return dir / name;
}

// What sectorImage holds from `sector` on.
std::vector<uint8_t> filled(uint64_t sector, size_t sectors = 1) {
  std::vector<uint8_t> v;
  for (uint64_t s = sector; s < sector + sectors; ++s) v.insert(v.end(), 512, static_cast<uint8_t>(s % 251 + 1));
  return v;
}

// --- registers ---

TEST(VirtioBlk, RegisterFileOfAWritableAndAReadOnlyDisk) {
  base::testing::ScratchDir dir;
  auto image = sectorImage(dir, 64);
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    BlkRig rig(image, readOnly);
    const uint64_t granule = rig.device->punchGranule();
    const uint64_t alignment = readOnly ? 0 : granule >= 512 ? granule / 512 : 1;
    struct Case {
      uint64_t offset;
      int size;
      uint64_t value;
    } cases[] = {
        {MagicValue, 1, 0x74726976},
        {Version, 4, 2},
        {DeviceID, 4, 2},
        {VendorID, 4, 0x56484F4D},
        {QueueNumMax, 4, 256},
        {SHMLenLow, 4, 0xFFFF'FFFF},
        {SHMLenHigh, 4, 0xFFFF'FFFF},
        {0x0B8, 4, 0},
        {ConfigGeneration, 4, 0},
        {Config + 0, 8, 64},  // capacity
        {Config + 8, 8, 0},
        {Config + 36, 4, readOnly ? 0u : 0x400000u},
        {Config + 40, 4, readOnly ? 0u : 32u},
        {Config + 44, 4, alignment},
        {Config + 42, 4, (alignment & 0xFFFF) << 16},
        {Config + 46, 4, alignment >> 16},  // only the last two bytes exist
        {Config + 48, 4, 0},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(rig.reg(c.offset, c.size), c.value) << "offset 0x" << std::hex << c.offset;
    }
    // Word 0: RO (bit 5) for a read-only image, DISCARD (bit 13) for a writable one.
    const uint64_t features[] = {readOnly ? 0x20u : 0x2000u, 1, 0, 0};
    for (uint32_t sel = 0; sel < 4; ++sel) {
      rig.set(DeviceFeaturesSel, sel);
      EXPECT_EQ(rig.reg(DeviceFeatures), features[sel]) << "feature word " << sel;
    }
    EXPECT_EQ(rig.device->capacitySectors(), 64u);
    rig.set(Config, 0xFFFF'FFFF);  // read-only configuration
    EXPECT_EQ(rig.reg(Config), 64u);
  }
}

TEST(VirtioBlk, QueueSizeIsClampedAndOnlyQueueZeroTakesSizeAndReady) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  struct Case {
    uint32_t written, kept;
  } cases[] = {{0, 256}, {1, 1}, {100, 100}, {255, 255}, {256, 256}, {1000, 256}};
  for (const auto& c : cases) {
    rig.set(QueueNum, c.written);
    StateWriter w;
    rig.window->snapshotSave(w);
    // qNum sits after capacity, four selectors/status words, the feature words and
    // interruptStatus.
    StateReader r(w.data, "t");
    r.u64();
    for (int i = 0; i < 4; ++i) r.u32();
    r.u32s();
    r.u32();
    EXPECT_EQ(r.u32(), c.kept) << "QueueNum " << c.written;
  }
  rig.set(QueueSel, 1);
  rig.set(QueueReady, 1);
  EXPECT_EQ(rig.reg(QueueReady), 0u) << "QueueReady with QueueSel 1 is ignored";
  rig.set(QueueSel, 0);
  rig.set(QueueReady, 1);
  rig.set(QueueSel, 5);
  EXPECT_EQ(rig.reg(QueueReady), 1u) << "the QueueReady read ignores QueueSel";
}

TEST(VirtioBlk, RingAddressesReachTheQueueWhateverQueueSelHolds) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  rig.set(Status, 1 | 2 | 8);
  rig.queue = std::make_unique<testsupport::VirtQueueDriver>(rig.ram, 16);
  rig.set(QueueSel, 0);
  rig.set(QueueNum, 16);
  rig.set(QueueSel, 7);
  for (auto [low, address] : {std::pair{QueueDescLow, rig.queue->desc()},
                              std::pair{QueueDriverLow, rig.queue->avail()},
                              std::pair{QueueDeviceLow, rig.queue->used()}}) {
    rig.set(low, static_cast<uint32_t>(address));
    rig.set(low + 4, static_cast<uint32_t>(address >> 32));
  }
  rig.set(QueueSel, 0);
  rig.set(QueueReady, 1);
  rig.set(Status, 1 | 2 | 4 | 8);
  EXPECT_EQ(rig.readSectors(3, 1), filled(3));
}

TEST(VirtioBlk, DisablingTheQueueKeepsItsPositionAndEnablingStartsItOver) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  rig.setUpQueue();
  rig.readSectors(0, 1);
  rig.readSectors(1, 1);
  auto lastAvail = [&] {
    StateWriter w;
    rig.window->snapshotSave(w);
    // The position is the payload's last field.
    return static_cast<uint16_t>(w.data[w.data.size() - 2] | w.data[w.data.size() - 1] << 8);
  };
  ASSERT_EQ(lastAvail(), 2);
  rig.set(QueueReady, 0);
  EXPECT_EQ(rig.reg(QueueReady), 0u);
  EXPECT_EQ(lastAvail(), 2) << "QueueReady 0 leaves the position";
  rig.set(QueueReady, 1);
  EXPECT_EQ(lastAvail(), 0) << "QueueReady 1 starts the ring over";
}

TEST(VirtioBlk, ResetClearsQueueAndInterruptButKeepsSelectors) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  rig.setUpQueue();
  rig.set(DriverFeaturesSel, 1);
  rig.set(DriverFeatures, 1);
  rig.readSectors(0, 1);
  rig.set(DeviceFeaturesSel, 1);
  ASSERT_EQ(rig.reg(InterruptStatus), 1u);
  rig.irq.clear();
  rig.set(Status, 0);
  EXPECT_EQ(rig.irq, std::vector<bool>{false});
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
  EXPECT_EQ(rig.reg(QueueReady), 0u);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u) << "DeviceFeaturesSel survives the reset";
  // Everything but the selectors is back to a fresh device's state (on an image of the same
  // size: the first device holds its own).
  BlkRig fresh(sectorImage(dir, 8, "fresh.img"));
  fresh.set(DeviceFeaturesSel, 1);
  fresh.set(DriverFeaturesSel, 1);
  StateWriter a, b;
  rig.window->snapshotSave(a);
  fresh.window->snapshotSave(b);
  EXPECT_EQ(a.data, b.data);
}

TEST(VirtioBlk, AcknowledgingKeepsTheLineHighWhileBitsRemain) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  rig.setUpQueue();
  rig.readSectors(1, 1);
  rig.irq.clear();
  rig.set(InterruptACK, 2);  // only the configuration bit, which is not pending
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  EXPECT_EQ(rig.reg(InterruptStatus), 1u);
  rig.set(InterruptACK, 1);
  EXPECT_EQ(rig.irq, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.reg(InterruptStatus), 0u);
}

TEST(VirtioBlk, OpenFailureNamesThePathAndTheSystemError) {
  testsupport::FakeGuestRAM memory(BlkRig::kRAM, 4096);
  try {
    VirtioBlk device(BlkRig::open("/nonexistent/disk.img"));
    FAIL() << "a missing image was opened";
  } catch (const HVError& e) {
    EXPECT_EQ(e.kind(), HVError::Kind::guest);
    EXPECT_EQ(e.description(), "disk açılamadı: /nonexistent/disk.img (No such file or directory)");
  }
}

// What would be a disk of no size is refused before it is opened (a FIFO opened read-only would
// block the open), with the reason.
TEST(VirtioBlk, AFIFOOrAnEmptyFileIsRefusedWithTheReason) {
  base::testing::ScratchDir dir;
  const std::string fifo = dir / "fifo", empty = dir / "empty";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream{empty};
  testsupport::FakeGuestRAM memory(BlkRig::kRAM, 4096);
  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    for (const auto& [path, reason] : {std::pair{fifo, std::string("normal dosya ya da blok aygıtı değil")},
                                       std::pair{empty, std::string("bir bloktan küçük: 0 bayt, blok 512 bayt")}}) {
      try {
        VirtioBlk disk(BlkRig::open(path, readOnly, false));
        ADD_FAILURE() << "accepted " << path;
      } catch (const HVError& e) {
        EXPECT_EQ(e.description(), "disk açılamadı: " + path + " (" + reason + ")");
      }
    }
  }
}

// The Linux board's disk is locked like the UEFI board's: a second machine is refused the image
// with the text the runner prints, readers share it.
TEST(VirtioBlk, AnImageAnotherMachineUsesIsRefused) {
  base::testing::ScratchDir dir;
  const std::string image = sectorImage(dir, 8);
  testsupport::FakeGuestRAM memory(BlkRig::kRAM, 4096);
  auto refusalOf = [&](bool readOnly) -> std::string {
    try {
      VirtioBlk second(BlkRig::open(image, readOnly, false));
    } catch (const HVError& e) {
      return e.description();
    }
    return "";
  };
  {
    VirtioBlk running(BlkRig::open(image));
    EXPECT_EQ(refusalOf(false), "disk imajı başka bir VM tarafından kullanılıyor: " + image);
    EXPECT_EQ(refusalOf(true), "disk imajı başka bir VM tarafından kullanılıyor: " + image);
  }
  VirtioBlk reading(BlkRig::open(image, true, false));
  EXPECT_EQ(refusalOf(true), "");
  EXPECT_EQ(refusalOf(false), "disk imajı başka bir VM tarafından kullanılıyor: " + image);
}

// --- real file systems ---

struct Ext4 {
  base::testing::ScratchDir dir;
  std::vector<uint8_t> file = pattern(300'000, 42);
  std::string image = dir / "ext4.img";

  Ext4() {
    std::filesystem::create_directories(dir / "root/docs");
    writeFile(dir / "root/docs/data.bin", file);
    auto [status, out] = run("mkfs.ext4 -q -F -b 4096 -d " + (dir / "root") + " " + image + " 8M");
    EXPECT_EQ(status, 0) << "mkfs.ext4 failed";
  }
};

TEST(VirtioBlk, ReadsTheExt4SuperblockThroughTheQueue) {
  Ext4 fs;
  BlkRig rig(fs.image, true);
  rig.setUpQueue();
  // The superblock starts at byte 1024: sectors 2 and 3; its magic sits at offset 0x38.
  auto sb = rig.readSectors(2, 2);
  ASSERT_EQ(sb.size(), 1024u);
  EXPECT_EQ(sb[0x38] | sb[0x39] << 8, 0xEF53);
  const auto bytes = readFile(fs.image);
  EXPECT_EQ(sb, std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 2048));
}

TEST(VirtioBlk, CopiesAnExt4ImageThatTheCheckerAccepts) {
  Ext4 fs;
  const auto source = readFile(fs.image);
  const std::string copy = fs.dir / "copy.img";
  { std::ofstream(copy, std::ios::binary); }
  ASSERT_EQ(::truncate(copy.c_str(), static_cast<off_t>(source.size())), 0);
  BlkRig rig(copy, false, 40 << 20);
  rig.setUpQueue(64);
  // Writes of 64 KiB split over three data buffers of uneven size, as a scatter list would be.
  const size_t chunk = 64 * 1024;
  for (size_t at = 0; at < source.size(); at += chunk) {
    auto part = [&](size_t from, size_t n) {
      return std::vector<uint8_t>(source.begin() + static_cast<ptrdiff_t>(at + from),
                                  source.begin() + static_cast<ptrdiff_t>(at + from + n));
    };
    auto r = rig.request(VirtioBlk::OUT, at / 512,
                         {BlkBuffer::out(part(0, 512)), BlkBuffer::out(part(512, 40960)),
                          BlkBuffer::out(part(41472, chunk - 41472))});
    ASSERT_EQ(r.status, OK) << "write at " << at;
    ASSERT_EQ(r.usedLength, 1u);
  }
  auto flush = rig.request(VirtioBlk::FLUSH, 0, {});
  EXPECT_EQ(flush.status, OK);
  EXPECT_EQ(flush.usedLength, 1u);
  EXPECT_EQ(run("e2fsck -fn " + copy).first, 0);
  auto [status, out] = run("debugfs -R 'cat /docs/data.bin' " + copy);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::vector<uint8_t>(out.begin(), out.end()) == fs.file)
      << "debugfs read " << out.size() << " bytes";
  // Reading the copy back through the device gives the source again.
  auto back = rig.readSectors(0, 128);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), source.begin()));
}

// --- request limits and bad requests ---

TEST(VirtioBlk, ReadAndWriteLimits) {
  base::testing::ScratchDir dir;
  const uint64_t n = 16;  // capacity in sectors
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t sector;
    std::vector<BlkBuffer> data;
    uint8_t status;
    uint32_t usedLength;
  } cases[] = {
      {"last sector", VirtioBlk::IN, n - 1, {BlkBuffer::in(512)}, OK, 513},
      {"at the capacity", VirtioBlk::IN, n, {BlkBuffer::in(512)}, IOERR, 1},
      {"at the capacity without data", VirtioBlk::IN, n, {}, OK, 1},
      {"past the capacity without data", VirtioBlk::IN, n + 1, {}, IOERR, 1},
      {"crossing the end", VirtioBlk::IN, n - 1, {BlkBuffer::in(1024)}, IOERR, 1},
      {"huge sector", VirtioBlk::IN, ~0ull, {BlkBuffer::in(512)}, IOERR, 1},
      {"1000 bytes", VirtioBlk::IN, 0, {BlkBuffer::in(1000)}, IOERR, 1},
      {"two buffers adding to a sector", VirtioBlk::IN, 3, {BlkBuffer::in(100), BlkBuffer::in(412)}, OK, 513},
      {"read into a readable buffer", VirtioBlk::IN, 0, {BlkBuffer::out(filled(0))}, IOERR, 1},
      {"read turning readable", VirtioBlk::IN, 0, {BlkBuffer::in(512), BlkBuffer::out(filled(0))}, IOERR, 513},
      {"write from a writable buffer", VirtioBlk::OUT, 0, {BlkBuffer::in(512)}, IOERR, 1},
      {"write turning writable", VirtioBlk::OUT, 5, {BlkBuffer::out(std::vector<uint8_t>(512, 0xEE)), BlkBuffer::in(512)}, IOERR, 1},
      {"write of the last sector", VirtioBlk::OUT, n - 1, {BlkBuffer::out(std::vector<uint8_t>(512, 0xDD))}, OK, 1},
      {"unknown type (write zeroes)", 13, 0, {BlkBuffer::out(std::vector<uint8_t>(16, 0))}, UNSUPP, 1},
      {"flush ignores sector and data", VirtioBlk::FLUSH, ~0ull, {BlkBuffer::in(7)}, OK, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = sectorImage(dir, n);
    BlkRig rig(image);
    rig.setUpQueue();
    auto r = rig.request(c.type, c.sector, c.data);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.usedLength, c.usedLength);
    if (c.type == VirtioBlk::IN && c.status == OK && !c.data.empty()) {
      std::vector<uint8_t> got;
      for (auto& d : r.data) got.insert(got.end(), d.begin(), d.end());
      EXPECT_EQ(got, filled(c.sector));
    }
    if (c.type == VirtioBlk::IN && c.usedLength == 513 && c.status == IOERR) {
      EXPECT_EQ(r.data[0], filled(0)) << "bytes read before the failure arrive";
    }
  }
  // A write that fails part-way leaves the sectors before the failing buffer written, and a
  // successful write lands where it should.
  auto image = sectorImage(dir, n, "w.img");
  BlkRig rig(image);
  rig.setUpQueue();
  rig.request(VirtioBlk::OUT, 5, {BlkBuffer::out(std::vector<uint8_t>(512, 0xEE)), BlkBuffer::in(512)});
  rig.request(VirtioBlk::OUT, n - 1, {BlkBuffer::out(std::vector<uint8_t>(512, 0xDD))});
  auto bytes = readFile(image);
  EXPECT_EQ(bytes[5 * 512], 0xEE);
  EXPECT_EQ(bytes[6 * 512], filled(6)[0]);
  EXPECT_EQ(bytes[(n - 1) * 512 + 511], 0xDD);
  EXPECT_EQ(bytes.size(), n * 512);
}

TEST(VirtioBlk, AnImageThatShrankUnderTheDeviceAnswersIoErrWithTheBytesRead) {
  base::testing::ScratchDir dir;
  auto image = sectorImage(dir, 16);
  BlkRig rig(image);
  rig.setUpQueue();
  // Someone else cuts the file in the middle of sector 8; the device still believes 16 sectors.
  ASSERT_EQ(::truncate(image.c_str(), 8 * 512 + 100), 0);
  auto r = rig.request(VirtioBlk::IN, 7, {BlkBuffer::in(512), BlkBuffer::in(1024)});
  EXPECT_EQ(r.status, IOERR);
  EXPECT_EQ(r.usedLength, 1u + 512 + 100);
  EXPECT_EQ(r.data[0], filled(7));
  EXPECT_EQ(std::vector<uint8_t>(r.data[1].begin(), r.data[1].begin() + 100), std::vector<uint8_t>(100, filled(8)[0]));
  // The device keeps serving what is still there.
  EXPECT_EQ(rig.readSectors(2, 1), filled(2));
}

TEST(VirtioBlk, WritesToAReadOnlyImageFailAndChangeNothing) {
  base::testing::ScratchDir dir;
  auto image = sectorImage(dir, 8);
  ::chmod(image.c_str(), 0444);
  auto before = readFile(image);
  BlkRig rig(image, true);
  rig.setUpQueue();
  auto r = rig.request(VirtioBlk::OUT, 0, {BlkBuffer::out(std::vector<uint8_t>(512, 0))});
  EXPECT_EQ(r.status, IOERR);
  EXPECT_EQ(r.usedLength, 1u);
  auto d = rig.request(VirtioBlk::DISCARD, 0, {BlkBuffer::out(testing::blkSegment(0, 8))});
  EXPECT_EQ(d.status, UNSUPP);
  EXPECT_EQ(d.usedLength, 1u);
  EXPECT_EQ(readFile(image), before);
  EXPECT_EQ(rig.readSectors(7, 1), filled(7)) << "reads still work";
}

TEST(VirtioBlk, GetIdCopiesAsMuchOfTheIdentityAsFits) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  rig.setUpQueue();
  std::vector<uint8_t> id(20, 0);
  std::string name = "davoz-blk";
  std::copy(name.begin(), name.end(), id.begin());
  struct Case {
    std::vector<BlkBuffer> data;
    uint32_t usedLength;
    std::vector<uint8_t> written;
  } cases[] = {
      {{BlkBuffer::in(10)}, 11, std::vector<uint8_t>(id.begin(), id.begin() + 10)},
      {{BlkBuffer::in(20)}, 21, id},
      {{BlkBuffer::in(64)}, 21, [&] { auto v = id; v.resize(64, 0); return v; }()},
      {{BlkBuffer::out(std::vector<uint8_t>(20, 0x55))}, 1, std::vector<uint8_t>(20, 0x55)},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    auto r = rig.request(VirtioBlk::GET_ID, 0, c.data);
    EXPECT_EQ(r.status, OK);
    EXPECT_EQ(r.usedLength, c.usedLength);
    if (!c.data.empty()) {
      EXPECT_EQ(r.data[0], c.written);
    }
  }
}

TEST(VirtioBlk, MalformedChainsComeBackEmptyWithoutStatus) {
  base::testing::ScratchDir dir;
  auto image = sectorImage(dir, 8);
  BlkRig rig(image);
  auto& q = rig.setUpQueue();
  auto header = testing::blkHeader(VirtioBlk::IN, 0);
  const uint64_t hdr = rig.ram.allocBytes(header);
  const uint64_t shortHdr = rig.ram.allocBytes(std::span(header).first(8));
  const uint64_t data = rig.ram.alloc(512);
  const uint64_t status = rig.ram.alloc(1);
  const uint64_t outside = 0x1000;  // not guest RAM
  constexpr uint16_t N = VirtQueue::NEXT, W = VirtQueue::WRITE, I = VirtQueue::INDIRECT;
  struct Desc {
    uint64_t address;
    uint32_t length;
    uint16_t flags;
  };
  struct Case {
    const char* name;
    std::vector<Desc> chain;
  } cases[] = {
      {"header only", {{hdr, 16, 0}}},
      {"status only", {{status, 1, W}}},
      {"writable header", {{hdr, 16, N | W}, {status, 1, W}}},
      {"short header", {{shortHdr, 8, N}, {status, 1, W}}},
      {"header outside RAM", {{outside, 16, N}, {status, 1, W}}},
      {"readable status", {{hdr, 16, N}, {data, 512, N | W}, {status, 1, 0}}},
      {"empty status", {{hdr, 16, N}, {data, 512, N | W}, {status, 0, W}}},
      {"status outside RAM", {{hdr, 16, N}, {data, 512, N | W}, {outside, 1, W}}},
      {"indirect descriptor", {{hdr, 16, N}, {data, 512, N | W | I}, {status, 1, W}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ram.write(status, 1, kNoStatus);
    std::vector<uint8_t> marker(512, 0x77);
    rig.ram.writeBytes(data, marker);
    // Descriptors 10.. are outside what the chain builder hands out for these few requests.
    for (size_t i = 0; i < c.chain.size(); ++i) {
      q.writeDescriptor(static_cast<uint16_t>(10 + i), c.chain[i].address, c.chain[i].length,
                        c.chain[i].flags, static_cast<uint16_t>(11 + i));
    }
    q.makeAvailable(10);
    rig.set(QueueNotify, 0);
    auto used = q.takeUsed();
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, (Used{10, 0}));
    EXPECT_EQ(rig.ram.read(status, 1), kNoStatus);
    EXPECT_EQ(rig.ram.readBytes(data, 512), marker);
  }
  // The device keeps serving after all of them.
  EXPECT_EQ(rig.readSectors(3, 1), filled(3));
}

// A head or next index past the queue's table names no descriptor, even where the bytes past
// the table are guest RAM holding a well-formed one: the request comes back empty and nothing
// the stray entry points at is read or written.
TEST(VirtioBlk, LinksPastTheQueueTableAreNotFollowed) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  auto& q = rig.setUpQueue(16);
  const uint64_t hdr = rig.ram.allocBytes(testing::blkHeader(VirtioBlk::IN, 3));
  const uint64_t data = rig.ram.alloc(512);
  const uint64_t status = rig.ram.alloc(1);
  // Room for three descriptors past the table, on the table's 16-byte grid.
  const uint64_t room = rig.ram.alloc(64, 16);
  const uint64_t first = (room - q.desc() + 15) / 16;
  ASSERT_GE(first, q.size());
  ASSERT_LT(first + 2, 0x10000u);
  const auto beyond = static_cast<uint16_t>(first);
  auto stray = [&](uint16_t index, uint64_t address, uint32_t length, uint16_t flags, uint16_t next) {
    const uint64_t at = q.desc() + 16 * uint64_t{index};
    rig.ram.write(at, 8, address);
    rig.ram.write(at + 8, 4, length);
    rig.ram.write(at + 12, 2, flags);
    rig.ram.write(at + 14, 2, next);
  };
  constexpr uint16_t N = VirtQueue::NEXT, W = VirtQueue::WRITE;
  // A whole read request of sector 3 past the table, reached as a head or through a next index.
  stray(beyond, hdr, 16, N, static_cast<uint16_t>(beyond + 1));
  stray(static_cast<uint16_t>(beyond + 1), data, 512, N | W, static_cast<uint16_t>(beyond + 2));
  stray(static_cast<uint16_t>(beyond + 2), status, 1, W, 0);
  struct Case {
    const char* name;
    uint16_t head;
  } cases[] = {{"head past the table", beyond}, {"next past the table", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.ram.write(status, 1, kNoStatus);
    std::vector<uint8_t> marker(512, 0x77);
    rig.ram.writeBytes(data, marker);
    // Descriptor 10 is a header whose next leaves the table into the stray request.
    q.writeDescriptor(10, hdr, 16, N, static_cast<uint16_t>(beyond + 1));
    q.makeAvailable(c.head);
    rig.set(QueueNotify, 0);
    auto used = q.takeUsed();
    ASSERT_TRUE(used.has_value());
    EXPECT_EQ(*used, (Used{c.head, 0}));
    EXPECT_EQ(rig.ram.read(status, 1), kNoStatus);
    EXPECT_EQ(rig.ram.readBytes(data, 512), marker);
  }
  EXPECT_EQ(rig.readSectors(3, 1), filled(3));
}

TEST(VirtioBlk, ChainsLongerThanTheQueueAreCutAndServed) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  auto& q = rig.setUpQueue(4);
  const uint64_t hdr = rig.ram.allocBytes(testing::blkHeader(VirtioBlk::GET_ID, 0));
  const uint64_t id = rig.ram.alloc(20);
  const uint64_t status = rig.ram.alloc(1);
  rig.ram.write(status, 1, kNoStatus);
  // header -> id buffer -> status -> back to the id buffer: a loop the device must not follow
  // forever. The four descriptors collected end with the id buffer, whose first byte then holds
  // the status.
  q.writeDescriptor(0, hdr, 16, VirtQueue::NEXT, 1);
  q.writeDescriptor(1, id, 20, VirtQueue::NEXT | VirtQueue::WRITE, 2);
  q.writeDescriptor(2, status, 1, VirtQueue::NEXT | VirtQueue::WRITE, 1);
  q.makeAvailable(0);
  rig.set(QueueNotify, 0);
  auto used = q.takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->id, 0u);
  // Data descriptors: the id buffer (20 bytes of identity) and the status buffer.
  EXPECT_EQ(used->length, 21u);
  EXPECT_EQ(rig.ram.read(id, 1), OK);
  EXPECT_EQ(rig.ram.readBytes(id + 1, 8), (std::vector<uint8_t>{'a', 'v', 'o', 'z', '-', 'b', 'l', 'k'}));
}

TEST(VirtioBlk, TwoRequestsOnOneNotificationShareOneInterrupt) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  auto& q = rig.setUpQueue();
  auto a = rig.post(VirtioBlk::IN, 1, {BlkBuffer::in(512)});
  auto b = rig.post(VirtioBlk::IN, 2, {BlkBuffer::in(1024)});
  rig.irq.clear();
  rig.set(QueueNotify, 0);
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  EXPECT_EQ(rig.ram.read(q.used() + 2, 2), 2u);
  auto ua = q.takeUsed(), ub = q.takeUsed();
  ASSERT_TRUE(ua && ub);
  auto ra = rig.collect(a, *ua), rb = rig.collect(b, *ub);
  EXPECT_EQ(ra.usedLength, 513u);
  EXPECT_EQ(rb.usedLength, 1025u);
  EXPECT_EQ(ra.data[0], filled(1));
  EXPECT_EQ(rb.data[0], filled(2, 2));
  // Nothing new: no interrupt, no used element.
  rig.set(QueueNotify, 0);
  rig.set(QueueNotify, 1);
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  EXPECT_FALSE(q.takeUsed().has_value());
}

// The ring's pages are the guest's: a request may even read disk data over them. The device's own
// positions decide where it writes and how far it walks.
TEST(VirtioBlk, RingIndicesTheGuestOverwroteDoNotSteerTheDevice) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  auto& q = rig.setUpQueue(8);
  EXPECT_EQ(rig.readSectors(1, 1), filled(1));
  // A used index scribbled over: the next element still goes to slot 1 and the index becomes 2.
  rig.ram.write(q.used() + 2, 2, 1000);
  rig.ram.write(q.used() + 4 + 8 * 1, 4, 0xDEAD);
  auto chain = rig.post(VirtioBlk::IN, 2, {BlkBuffer::in(512)});
  rig.set(QueueNotify, 0);
  EXPECT_EQ(rig.ram.read(q.used() + 2, 2), 2u);
  EXPECT_EQ(rig.ram.read(q.used() + 4 + 8 * 1, 4), chain.head);
  EXPECT_EQ(rig.ram.read(q.used() + 4 + 8 * 1 + 4, 4), 513u);

  // An available index further ahead than the ring holds was never offered: nothing is served.
  rig.irq.clear();
  rig.ram.write(q.avail() + 2, 2, 2 + 9);
  rig.set(QueueNotify, 0);
  EXPECT_TRUE(rig.irq.empty());
  EXPECT_EQ(rig.ram.read(q.used() + 2, 2), 2u);
  // Once the index is sane again the device goes on from where it was.
  rig.ram.write(q.avail() + 2, 2, 2);
  rig.ram.write(q.used() + 2, 2, 2);
  q.takeUsed();
  q.takeUsed();
  EXPECT_EQ(rig.readSectors(3, 1), filled(3));
}

// No flush is offered, so the guest takes a completed write as on the disk: the host file is
// synced once per batch that wrote, before the used index shows the writes complete.
TEST(VirtioBlk, WritesCompleteOnlyAfterOneHostSyncPerBatch) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  int syncs = 0;
  int usedWhenSynced = -1;
  int failWith = 0;
  auto& q = rig.setUpQueue();
  rig.device->syncData = [&](int) {
    ++syncs;
    usedWhenSynced = static_cast<int>(rig.ram.read(q.used() + 2, 2));
    if (failWith == 0) return 0;
    errno = failWith;
    return -1;
  };
  auto a = rig.post(VirtioBlk::OUT, 1, {BlkBuffer::out(filled(5))});
  auto b = rig.post(VirtioBlk::OUT, 2, {BlkBuffer::out(filled(6))});
  rig.set(QueueNotify, 0);
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(usedWhenSynced, 0) << "the writes were shown complete before the sync";
  auto ua = q.takeUsed(), ub = q.takeUsed();
  ASSERT_TRUE(ua && ub);
  EXPECT_EQ(rig.collect(a, *ua).status, VirtioBlk::OK);
  EXPECT_EQ(rig.collect(b, *ub).status, VirtioBlk::OK);

  // Reads need no sync.
  EXPECT_EQ(rig.readSectors(1, 1), filled(5));
  EXPECT_EQ(syncs, 1);

  // A sync that fails fails every write of its batch.
  failWith = EIO;
  ::testing::internal::CaptureStderr();
  auto c = rig.post(VirtioBlk::OUT, 3, {BlkBuffer::out(filled(7))});
  auto d = rig.post(VirtioBlk::IN, 4, {BlkBuffer::in(512)});
  rig.set(QueueNotify, 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(syncs, 2);
  auto uc = q.takeUsed(), ud = q.takeUsed();
  ASSERT_TRUE(uc && ud);
  EXPECT_EQ(rig.collect(c, *uc).status, VirtioBlk::IOERR);
  EXPECT_EQ(rig.collect(d, *ud).status, VirtioBlk::OK);
  EXPECT_EQ(err, "virtio-blk: " + (dir / "disk.img") + ": fdatasync başarısız: " + std::strerror(EIO) + " (errno 5)\n");
}

// A host disk that refuses a write (here the process's file-size limit) fails the request for the
// guest and is named once on standard error, however often the guest retries.
TEST(VirtioBlk, AHostWriteErrorIsLoggedOnceWithTheImageAndErrno) {
  base::testing::ScratchDir dir;
  const std::string image = sectorImage(dir, 8);
  const std::string expected = "^virtio-blk: " + image + ": yazma başarısız: " + std::strerror(EFBIG) + " \\(errno 27\\)\n$";
  auto writeThreeTimesOverTheLimit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    BlkRig rig(image);
    rig.setUpQueue();
    int bad = 0;
    for (int i = 0; i < 3; ++i)
      if (rig.request(VirtioBlk::OUT, 4, {BlkBuffer::out(filled(1))}).status != VirtioBlk::IOERR) ++bad;
    std::fflush(stderr);
    std::_Exit(bad);
  };
  EXPECT_EXIT(writeThreeTimesOverTheLimit(), ::testing::ExitedWithCode(0), expected);
}

TEST(VirtioBlk, NotificationsBeforeTheQueueIsReadyAreIgnored) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 8));
  auto& q = rig.setUpQueue();
  rig.set(QueueReady, 0);
  auto chain = rig.post(VirtioBlk::IN, 4, {BlkBuffer::in(512)});
  rig.set(QueueNotify, 0);
  EXPECT_FALSE(q.takeUsed().has_value());
  rig.set(QueueReady, 1);
  rig.set(QueueNotify, 0);
  auto used = q.takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(rig.collect(chain, *used).data[0], filled(4));
}

// --- discard ---

class VirtioBlkDiscard : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sized in host file-system blocks so the cases hold whatever that block size is.
    int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    granule = BlockDiscard::granule(dirfd);
    ::close(dirfd);
    ASSERT_GE(granule, 512u);
    ASSERT_EQ(granule % 512, 0u);
    kSectors = 32 * granule / 512;
    image = dir / "sparse.img";
    writeFile(image, pattern(kSectors * 512, 9));
    rig = std::make_unique<BlkRig>(image);
    rig->setUpQueue();
    ASSERT_EQ(rig->device->punchGranule(), granule);
  }
  testing::BlkResult discard(std::vector<std::vector<uint8_t>> descriptors) {
    std::vector<BlkBuffer> data;
    for (auto& d : descriptors) data.push_back(BlkBuffer::out(std::move(d)));
    return rig->request(VirtioBlk::DISCARD, 0, data);
  }
  base::testing::ScratchDir dir;
  uint64_t kSectors = 0;
  std::string image;
  std::unique_ptr<BlkRig> rig;
  uint64_t granule = 0;
};

TEST_F(VirtioBlkDiscard, PunchesWholeGranulesOnly) {
  const uint64_t g = granule / 512;  // sectors per granule
  const auto before = readFile(image);
  const uint64_t allocated = allocatedBytes(image);
  // Sectors 1 ... g-1 lie inside the first granule: nothing punched.
  auto r = discard({testing::blkSegment(1, static_cast<uint32_t>(g - 1))});
  EXPECT_EQ(r.status, OK);
  EXPECT_EQ(r.usedLength, 1u);
  EXPECT_EQ(rig->device->discardedBytes(), 0u);
  EXPECT_EQ(readFile(image), before);
  // Sectors 0 ... 2g-1 are two whole granules; a second segment covers half of the next one and
  // the one after it, and one segment of 0 sectors does nothing.
  r = discard({testing::blkSegment(0, static_cast<uint32_t>(2 * g)),
               testing::blkSegment(3 * g - g / 2, static_cast<uint32_t>(g + g / 2)),
               testing::blkSegment(8 * g, 0, 1)});
  EXPECT_EQ(r.status, OK);
  EXPECT_EQ(rig->device->discardedBytes(), 3 * granule);
  auto after = readFile(image);
  ASSERT_EQ(after.size(), before.size()) << "punching keeps the size";
  for (uint64_t at = 0; at < after.size(); at += 512) {
    const bool punched = at < 2 * granule || (at >= 3 * granule && at < 4 * granule);
    std::vector<uint8_t> got(after.begin() + static_cast<ptrdiff_t>(at), after.begin() + static_cast<ptrdiff_t>(at + 512));
    std::vector<uint8_t> want = punched ? std::vector<uint8_t>(512, 0)
                                        : std::vector<uint8_t>(before.begin() + static_cast<ptrdiff_t>(at), before.begin() + static_cast<ptrdiff_t>(at + 512));
    ASSERT_EQ(got, want) << "sector " << at / 512;
  }
  EXPECT_LE(allocatedBytes(image) + 3 * granule, allocated) << "the host released the blocks";
  EXPECT_EQ(rig->reg(Config + 44), g);
}

TEST_F(VirtioBlkDiscard, BadSegmentsFailBeforeAnythingIsPunched) {
  const uint32_t g = static_cast<uint32_t>(granule / 512);
  auto seg = [](uint64_t s, uint32_t n, uint32_t f = 0) { return testing::blkSegment(s, n, f); };
  auto many = [&](int n) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) {
      auto s = seg(static_cast<uint64_t>(i) * g, g);
      v.insert(v.end(), s.begin(), s.end());
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> descriptors;
    uint8_t status;
  } cases[] = {
      {"flags 2", {seg(0, g), seg(g, g, 2)}, UNSUPP},
      {"too many sectors", {seg(0, g), seg(0, 0x400001)}, IOERR},
      {"past the end", {seg(0, g), seg(kSectors - 1, 2)}, IOERR},
      {"overflowing range", {seg(0, g), seg(~0ull, 2)}, IOERR},
      {"out of range with bad flags", {seg(kSectors, 1, 4)}, UNSUPP},
      {"33 segments", {many(33)}, IOERR},
      {"32 + 1 segments", {many(32), seg(0, g)}, IOERR},
      {"segment not a multiple of 16", {std::vector<uint8_t>(20, 0)}, IOERR},
      {"no segment", {std::vector<uint8_t>{}}, IOERR},
      {"no data descriptor", {}, IOERR},
  };
  const auto before = readFile(image);
  for (const auto& c : cases) {
    auto r = discard(c.descriptors);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.usedLength, 1u) << c.name;
  }
  auto writable = rig->request(VirtioBlk::DISCARD, 0, {BlkBuffer::in(16)});
  EXPECT_EQ(writable.status, IOERR) << "device-writable segment buffer";
  EXPECT_EQ(rig->device->discardedBytes(), 0u);
  EXPECT_EQ(readFile(image), before);
  // 32 segments are allowed.
  EXPECT_EQ(discard({many(32)}).status, OK);
  EXPECT_EQ(rig->device->discardedBytes(), 32 * granule);
}

// --- suspend state ---

struct BlkTraits {
  using Device = VirtioMMIOWindow;
  static testsupport::FakeGuestRAM& memory() {
    static testsupport::FakeGuestRAM m(BlkRig::kRAM, 1 << 20);
    return m;
  }
  static std::shared_ptr<VirtioMMIOWindow> make() {
    // An image of its own each: two devices are alive at once, and each locks its image. The
    // image only has to exist while it is opened.
    base::testing::ScratchDir own;
    return VirtioMMIOWindow::make(memory(), BlkRig::kBase, 2,
                                  std::make_shared<VirtioBlk>(BlkRig::open(sectorImage(own, 32))), {},
                                  virtioBlockOnMMIO);
  }
  static void exercise(VirtioMMIOWindow& d) {
    d.write(Status, 4, 0xF);
    d.write(DeviceFeaturesSel, 4, 1);
    d.write(DriverFeaturesSel, 4, 1);
    d.write(DriverFeatures, 4, 1);
    d.write(QueueSel, 4, 0);
    d.write(QueueNum, 4, 8);
    d.write(QueueDescLow, 4, 0x4000'1000);
    d.write(QueueDriverLow, 4, 0x4000'2000);
    d.write(QueueDeviceLow, 4, 0x4000'3000);
    d.write(QueueDeviceHigh, 4, 0x1);
    d.write(QueueReady, 4, 1);
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(VirtioBlk, SnapshotConformance, BlkTraits);

TEST(VirtioBlk, RestoredDeviceContinuesTheRingWhereTheSavedOneStopped) {
  base::testing::ScratchDir dir;
  auto image = sectorImage(dir, 16);
  BlkRig rig(image);
  auto& q = rig.setUpQueue(8);
  for (int i = 0; i < 5; ++i) rig.readSectors(static_cast<uint64_t>(i), 1);
  rig.readSectors(0, 1);  // leaves interruptStatus set
  StateWriter w;
  rig.window->snapshotQuiesce();
  rig.window->snapshotSave(w);

  // A new device on the same RAM and image takes over, once the old one has let the image go.
  rig.window.reset();
  rig.device.reset();
  std::vector<bool> lines;
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool level) { lines.push_back(level); };
  auto restored = VirtioMMIOWindow::make(rig.memory, BlkRig::kBase, 2, std::make_shared<VirtioBlk>(BlkRig::open(image)),
                                         line->line(2), virtioBlockOnMMIO);
  restoreSnapshotSection(*restored, "dev:0@b010000:virtio-blk", 1, w.data);
  EXPECT_TRUE(lines.empty()) << "restore itself leaves the line alone";
  restored->snapshotResumed();
  EXPECT_EQ(lines, std::vector<bool>{true});
  rig.window = std::move(restored);
  rig.device = std::static_pointer_cast<VirtioBlk>(rig.window->device());
  line->onLevel = [&](bool level) { rig.irq.push_back(level); };
  auto chain = rig.post(VirtioBlk::IN, 9, {BlkBuffer::in(512)});
  rig.set(QueueNotify, 0);
  auto used = q.takeUsed();
  ASSERT_TRUE(used.has_value()) << "the used ring continues at index 7";
  EXPECT_EQ(rig.collect(chain, *used).data[0], filled(9));
  EXPECT_EQ(rig.ram.read(q.used() + 2, 2), 7u);
}

TEST(VirtioBlk, RestoreRefusesAnotherDiskSizeAndABadQueue) {
  base::testing::ScratchDir dir;
  BlkRig small(sectorImage(dir, 16, "small.img"));
  BlkRig large(sectorImage(dir, 20, "large.img"));
  StateWriter w;
  small.window->snapshotSave(w);
  const std::string tag = "dev:0@b010000:virtio-blk";
  try {
    restoreSnapshotSection(*large.window, tag, 1, w.data);
    FAIL() << "a payload of another disk size was accepted";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::mismatch("virtio-blk disk boyutu: kayıtta 16, şimdi 20 sektör"));
  }
  // Offsets in the payload: capacity 0, four words 8, feature words 24 (count) and 32, 36,
  // interruptStatus 40, qNum 44, qReady 48.
  struct Case {
    size_t at;
    uint32_t value;
    SuspendError error;
  } cases[] = {
      {44, 257, SuspendError::corrupt("virtio-blk kuyruk 257/0")},
      {48, 2, SuspendError::corrupt("virtio-blk kuyruk 0/2")},
  };
  for (const auto& c : cases) {
    auto payload = w.data;
    for (int i = 0; i < 4; ++i) payload[c.at + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (8 * i));
    try {
      restoreSnapshotSection(*small.window, tag, 1, payload);
      ADD_FAILURE() << "accepted a queue field of " << c.value;
    } catch (const SuspendError& e) {
      EXPECT_EQ(e, c.error);
    }
  }
  // Three feature words instead of two.
  auto payload = w.data;
  payload[24] = 3;
  payload.insert(payload.begin() + 40, 4, 0);
  try {
    restoreSnapshotSection(*small.window, tag, 1, payload);
    ADD_FAILURE() << "accepted three feature words";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::mismatch("virtio-blk özellik sözcükleri: kayıtta 3, şimdi 2"));
  }
  // A refused restore changed nothing.
  StateWriter again;
  small.window->snapshotSave(again);
  EXPECT_EQ(again.data, w.data);
}


// The drive savedBlockRecord was saved from, on a 64-sector image.
void driveSavedBlock(BlkRig& rig) {
  rig.setUpQueue(16);
  rig.readSectors(3, 1);
  rig.readSectors(4, 2);
  rig.set(DriverFeaturesSel, 0);
  rig.set(DriverFeatures, 0x2000);
  rig.set(DriverFeaturesSel, 1);
  rig.set(DriverFeatures, 1);
  rig.set(DeviceFeaturesSel, 1);
  rig.set(QueueSel, 5);
}

TEST(VirtioBlk, TheRecordKeepsItsBytesAndKind) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 64));
  driveSavedBlock(rig);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-blk");
  StateWriter w;
  rig.window->snapshotSave(w);
  EXPECT_EQ(w.data, testing::savedBlockRecord);
}

TEST(VirtioBlk, ASavedRecordRestoresAndTheRingContinues) {
  base::testing::ScratchDir dir;
  BlkRig rig(sectorImage(dir, 64));
  // The saved drive again, for the rings in RAM; then a reset and other selectors, so that only
  // the record brings the registers and the queue back.
  driveSavedBlock(rig);
  auto& q = *rig.queue;
  rig.set(Status, 0);
  rig.set(DeviceFeaturesSel, 0);
  rig.set(DriverFeaturesSel, 0);
  rig.set(QueueSel, 0);
  rig.irq.clear();
  restoreSnapshotSection(*rig.window, "dev:0@b010000:virtio-blk", 1, testing::savedBlockRecord);
  EXPECT_TRUE(rig.irq.empty());
  EXPECT_EQ(rig.reg(Status), 0xFu);
  EXPECT_EQ(rig.reg(InterruptStatus), 1u);
  EXPECT_EQ(rig.reg(DeviceFeatures), 1u) << "DeviceFeaturesSel 1";
  EXPECT_EQ(rig.reg(QueueNumMax), 0u) << "QueueSel 5 names no queue";
  EXPECT_EQ(rig.reg(QueueReady), 1u);
  StateWriter again;
  rig.window->snapshotSave(again);
  EXPECT_EQ(again.data, testing::savedBlockRecord) << "driver features, queue size, rings and position";
  rig.window->snapshotResumed();
  EXPECT_EQ(rig.irq, std::vector<bool>{true});
  EXPECT_EQ(rig.readSectors(9, 1), filled(9));
  EXPECT_EQ(rig.ram.read(q.used() + 2, 2), 3u) << "the used ring continues after the two saved requests";
}

}  // namespace
}  // namespace davoz
