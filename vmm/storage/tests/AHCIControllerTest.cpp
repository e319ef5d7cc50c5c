// The AHCI DVD controller on the PCI bus: identity, the ABAR registers, command slots and their
// failures, data movement into scattered PRD buffers, interrupts, HBA reset and suspend state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/AHCIATAPI.h"
#include "vmm/storage/tests/AHCIRig.h"

namespace davoz {
namespace {

using namespace ahci;
using ahcitest::Image;
using ahcitest::Machine;
using ahcitest::patternBytes;
using testsupport::AHCIDriver;
using Bytes = std::vector<uint8_t>;

// Drives the emulated AHCI DVD controller at two levels and pins down what a guest can observe.
// Register semantics go through Bare, which calls the BAR handlers directly; commands, interrupts
// and reset mostly go through Machine and its AHCIDriver, where a test starts the port, prepares a
// slot in guest RAM, issues it and collects task file, byte count, FIS and buffers. Guest buffers
// start out filled with a marker byte, so untouched memory can be told from written memory. The
// suspend tests share AHCITraits, which builds devices over one image and brings them into one
// known state.
constexpr uint32_t kOK = 0x50;
// A task file value holds the status in its low byte and the error in the next one: 0x451 is
// status 0x51 with error 0x04, the ATA abort bit.
constexpr uint32_t kAborted = 0x451;
// Error status with an empty error byte: the slot itself could not be used, so no ATA command ever
// ran that could have aborted.
constexpr uint32_t kMalformed = 0x51;

// A controller driven directly through its BAR handlers, for register semantics.
struct Bare {
  explicit Bare(bool trace = false) : controller(DiskImage::openISO(image.path), memory, {.trace = trace}) {}
  // Members are initialised in declaration order, and the controller's initialiser uses both
  // image.path and memory, so these two have to stay above it.
  Image image{10 * 2048};
  testsupport::FakeGuestRAM memory{ahcitest::kRAM, 1 << 16};
  AHCIController controller;
  uint64_t get(uint64_t offset, int size = 4) { return controller.barRead(kABARIndex, offset, size); }
  void set(uint64_t offset, uint64_t value, int size = 4) {
    controller.barWrite(kABARIndex, offset, size, value);
  }
};

// Config dwords are little-endian, so the device ID sits in the upper half of offset 0x00. At
// 0x08, 0x01060100 splits into class 01, subclass 06, interface 01 and revision 00, the class code
// by which generic AHCI drivers find a controller. Pin 1 at 0x3D means INTA.
TEST(AHCIController, PCIIdentity) {
  Image image(4096);
  Machine m(image.path);
  auto& fw = m.firmware;
  EXPECT_EQ(fw.cfgRead(ahcitest::kSlot, 0x00), 0x29228086u);
  EXPECT_EQ(fw.cfgRead(ahcitest::kSlot, 0x08), 0x01060100u);
  EXPECT_EQ(fw.cfgRead(ahcitest::kSlot, 0x2C), 0x11001AF4u);
  EXPECT_EQ(fw.cfgRead(ahcitest::kSlot, 0x3D, 1), 1u);
  EXPECT_EQ(fw.cfgRead(ahcitest::kSlot, 0x06, 2) & 0x10, 0u) << "no capability list";
  auto info = fw.setUp(ahcitest::kSlot);
  // AHCI keeps its registers behind BAR 5, the ABAR; the lower five must size as zero so that
  // firmware assigns them no address space.
  for (int bar = 0; bar < 5; ++bar) EXPECT_EQ(info.bars[bar].size, 0u) << bar;
  EXPECT_EQ(info.bars[5].size, 0x1000u);
}

// The reset values a driver probes first. CAP bits 12:8 hold the slot count minus one, so 0x1F
// offers 32 slots, and PI 1 says only port 0 exists. The last four offsets name no register and
// have to read as zero.
TEST(AHCIController, RegistersAfterConstruction) {
  Bare b;
  struct Case {
    uint64_t offset;
    uint32_t value;
  } cases[] = {
      {CAP, 0x80041F00}, {GHC, 0x80000000}, {IS, 0},         {PI, 1},         {VS, 0x00010000},
      {P0CLB, 0},        {P0CLBU, 0},       {P0FB, 0},       {P0FBU, 0},      {P0IS, 0},
      {P0IE, 0},         {P0CMD, 0x6},      {P0TFD, 0x50},   {P0SIG, 0xEB140101},
      {P0SSTS, 0x113},   {P0SCTL, 0},       {P0SERR, 0},     {P0SACT, 0},     {P0CI, 0},
      {0x11C, 0},        {0x180, 0},        {0xA0, 0},       {0xFFC, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(b.get(c.offset), c.value) << std::hex << c.offset;
  EXPECT_EQ(b.controller.sectors(), 10u);
}

// Writes one value to a new controller and reads the same register back. CR and FR mirror ST and
// FRE instead of being stored: writing ST (0x1) over the idle 0x6 reads 0x8007, because CR
// (0x8000) follows at once.
TEST(AHCIController, RegisterWrites) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t value;
    uint32_t readBack;
  } cases[] = {
      {"CLB keeps 1 KiB alignment", P0CLB, 0x12345FFF, 0x12345C00},
      {"CLBU whole", P0CLBU, 0xABCD0123, 0xABCD0123},
      {"FB keeps 256-byte alignment", P0FB, 0x123456FF, 0x12345600},
      {"FBU whole", P0FBU, 0x9, 0x9},
      {"IE whole", P0IE, 0xFDC000FF, 0xFDC000FF},
      {"SCTL whole", P0SCTL, 0x301, 0x301},
      {"CMD ST shows CR", P0CMD, PxCMD_ST, 0x8007},
      {"CMD FRE shows FR", P0CMD, PxCMD_FRE, 0x4016},
      {"CMD stores only its writable bits", P0CMD, 0xFFFFFFFF, 0xF000C0FF},
      {"CMD CR and FR cannot be written", P0CMD, PxCMD_CR | PxCMD_FR, 0x6},
      {"GHC keeps only IE", GHC, 0xFFFFFFFE, 0x80000002},
      {"GHC AE cannot be cleared", GHC, 0, 0x80000000},
      {"CAP read-only", CAP, 0, 0x80041F00},
      {"PI read-only", PI, 0, 1},
      {"VS read-only", VS, 0, 0x00010000},
      {"TFD read-only", P0TFD, 0, 0x50},
      {"SIG read-only", P0SIG, 0, 0xEB140101},
      {"SSTS read-only", P0SSTS, 0, 0x113},
      {"SACT read-only", P0SACT, 0xFFFFFFFF, 0},
      {"IS clears only", IS, 0xFFFFFFFF, 0},
      {"P0IS clears only", P0IS, 0xFFFFFFFF, 0},
      {"SERR clears only", P0SERR, 0xFFFFFFFF, 0},
      {"unknown offset", 0x200, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    // A new controller for each row keeps a stored value, such as a set ST bit, from colouring the
    // rows after it.
    Bare b;
    b.set(c.offset, c.value);
    EXPECT_EQ(b.get(c.offset), c.readBack) << c.name;
  }
}

TEST(AHCIController, UnknownOffsetsChangeNothing) {
  // These are the registers on which a write may have an effect. Read-only ones such as CAP and
  // P0SIG are left out on purpose, so the loop writes to them too. A register that becomes
  // writable has to be added here.
  const std::set<uint64_t> known{GHC, IS, P0CLB, P0CLBU, P0FB, P0FBU, P0IS, P0IE, P0CMD, P0SCTL, P0SERR, P0CI};
  auto c = std::make_shared<Bare>();
  // Nonzero values in the state beforehand let the comparison also catch a stray write that clears
  // something.
  c->set(P0SCTL, 0x301);
  c->set(P0IE, 0x5);
  StateWriter before;
  // Comparing the saved records checks all of the suspended state at once, without reading back
  // each register.
  c->controller.snapshotSave(before);
  for (uint64_t offset = 0; offset < kABARSize; offset += 4) {
    if (known.count(offset)) continue;
    c->set(offset, 0xFFFFFFFF);
    // The byte write takes the partial-access path, which has to ignore unknown offsets just as
    // the dword path does.
    c->set(offset, 0xFF, 1);
  }
  StateWriter after;
  c->controller.snapshotSave(after);
  EXPECT_EQ(after.data, before.data);
}

// Narrow reads pick little-endian byte lanes: P0SIG is 0xEB140101, so the half-word at +2 is
// 0xEB14 and the byte at +1 is 0x01. A quad access spans two neighbouring registers, low dword
// first, which lets a driver set P0CLB and P0CLBU in one write.
TEST(AHCIController, SubDwordAndQuadAccesses) {
  Bare b;
  EXPECT_EQ(b.get(P0SIG + 1, 1), 0x01u);
  EXPECT_EQ(b.get(P0SIG + 2, 2), 0xEB14u);
  EXPECT_EQ(b.get(P0SIG + 3, 1), 0xEBu);
  EXPECT_EQ(b.get(CAP + 1, 2), 0x041Fu);
  b.set(P0CLB, 0x0000'1000'4000'0400, 8);
  EXPECT_EQ(b.get(P0CLB), 0x40000400u);
  EXPECT_EQ(b.get(P0CLBU), 0x1000u);
  EXPECT_EQ(b.get(P0CLB, 8), 0x0000'1000'4000'0400u);
  b.set(P0CLB + 2, 0x12, 1);  // one byte lane, the others kept
  EXPECT_EQ(b.get(P0CLB), 0x40120400u);
  // Two bytes written at +1 land in bits 8 to 23 of a register that was 0, giving 0x00ABCD00.
  b.set(P0SCTL + 1, 0xABCD, 2);
  EXPECT_EQ(b.get(P0SCTL), 0x00ABCD00u);
  // Only the ABAR exists.
  EXPECT_EQ(b.controller.barRead(0, P0SIG, 4), 0u);
  // Writing 0 to the same offset of another BAR would wipe P0SCTL if the handler ignored the BAR
  // index.
  b.controller.barWrite(0, P0SCTL, 4, 0);
  EXPECT_EQ(b.get(P0SCTL), 0x00ABCD00u);
}

TEST(AHCIController, ConstructionFailsForAMissingImage) {
  testsupport::FakeGuestRAM memory(ahcitest::kRAM, 4096);
  try {
    AHCIController c(DiskImage::openISO("/nonexistent/dvd.iso"), memory);
    // Reached only when nothing was thrown; without it a constructor that accepts the missing file
    // would let the test pass.
    ADD_FAILURE() << "constructed";
  } catch (const HVError& e) {
    EXPECT_EQ(e.kind(), HVError::Kind::guest);
    EXPECT_EQ(e.description(), "ISO açılamadı: /nonexistent/dvd.iso");
  }
}

// The size is rounded down to whole sectors: 3 * 2048 + 1000 bytes give 3 sectors. LBA 2 is the
// last one that reads, and LBA 3 aborts although the file still has 1000 bytes there.
TEST(AHCIController, PartialLastSectorIsNotPartOfTheMedium) {
  Image image(3 * 2048 + 1000);
  Machine m(image.path);
  EXPECT_EQ(m.controller->sectors(), 3u);
  auto& d = m.ahci();
  d.start();
  EXPECT_EQ(d.packet(AHCIDriver::read10(2, 1), {2048}).data(), patternBytes(2 * 2048, 2048));
  EXPECT_EQ(d.packet(AHCIDriver::read10(3, 1), {2048}).tfd, kAborted);
}

TEST(AHCIController, CommandsWaitForTheStartBit) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  // Writes P0CMD without ST, which stops command processing but leaves FIS reception on.
  d.setReg(P0CMD, PxCMD_FRE);
  auto p = d.prepare(0, kATAPacket, std::array<uint8_t, 12>{0x25}, {8});
  d.issue(1);
  EXPECT_EQ(d.reg(P0CI), 1u) << "pending while ST is clear";
  // The dword at header + 4 is the byte count the controller writes back. It still holds the
  // filler 0xDEADBEEF, which shows that the slot was not even started.
  EXPECT_EQ(d.ram().read(p.header + 4, 4), 0xDEADBEEFu) << "not processed";
  d.setReg(P0CMD, PxCMD_FRE | PxCMD_ST);
  EXPECT_EQ(d.reg(P0CI), 1u) << "setting ST alone starts nothing";
  // Writing 0 to P0CI adds no slot, yet the write makes the controller run what is already pending
  // now that ST is set.
  d.issue(0);
  EXPECT_EQ(d.reg(P0CI), 0u);
  auto done = d.collect(p);
  EXPECT_EQ(done.tfd, kOK);
  // READ CAPACITY answers in big-endian with the last LBA, not the count: 4096 bytes are 2
  // sectors, so it is 1, followed by the block size 0x800.
  EXPECT_EQ(done.data(), (Bytes{0, 0, 0, 1, 0, 0, 8, 0}));
}

// Slots 0, 7 and 31 go out in one P0CI write and all finish within it. Each has its own table and
// buffers, so the three answers must not mix; slot 31 also exercises the top bit of the mask.
TEST(AHCIController, SeveralSlotsInOneIssue) {
  Image image(5 * 2048);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  auto a = d.prepare(0, kATAPacket, AHCIDriver::read10(1, 1), {2048});
  auto b = d.prepare(7, kATAPacket, std::array<uint8_t, 12>{0x25}, {8});
  auto c = d.prepare(31, kATAPacket, AHCIDriver::read10(4, 1), {1024, 1024});
  d.issue(1u | 1u << 7 | 1u << 31);
  EXPECT_EQ(d.reg(P0CI), 0u);
  EXPECT_EQ(d.collect(a).data(), patternBytes(2048, 2048));
  EXPECT_EQ(d.collect(b).data(), (Bytes{0, 0, 0, 4, 0, 0, 8, 0}));
  EXPECT_EQ(d.collect(c).data(), patternBytes(4 * 2048, 2048));
}

// Every command here completes with a register FIS, refused or not, so DHRS is set in both cases
// and a failure adds TFES on top.
TEST(AHCIController, ATACommands) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  struct Case {
    const char* name;
    uint8_t command;
    uint32_t tfd;
    uint32_t prdbc;
  } cases[] = {
      {"IDENTIFY PACKET DEVICE", kATAIdentifyPacketDevice, kOK, 512},
      {"IDENTIFY DEVICE is refused by a packet device", kATAIdentifyDevice, kAborted, 0},
      {"NOP", 0x00, kOK, 0},
      {"FLUSH CACHE", 0xE7, kOK, 0},
      {"SET FEATURES", 0xEF, kOK, 0},
      {"READ DMA EXT", 0x25, kAborted, 0},
      {"WRITE DMA", 0xCA, kAborted, 0},
  };
  for (const auto& c : cases) {
    // The 1024-byte buffer is larger than the 512 bytes IDENTIFY returns, which leaves room to see
    // a write past the data.
    auto done = d.ata(c.command, {1024});
    EXPECT_EQ(done.tfd, c.tfd) << c.name;
    EXPECT_EQ(done.prdbc, c.prdbc) << c.name;
    bool ok = c.tfd == kOK;
    EXPECT_EQ(done.portIS, ok ? PxIS_DHRS : (PxIS_DHRS | PxIS_TFES)) << c.name;
    Bytes fis(20, 0);
    // Byte 0 is the FIS type, Device to Host; 0x40 in byte 1 is the interrupt bit. Bytes 2 and 3
    // repeat status and error, so a refused command gives 0x51 and 0x04, the same pair P0TFD shows
    // as 0x451.
    fis[0] = 0x34;
    fis[1] = 0x40;
    fis[2] = ok ? 0x50 : 0x51;
    fis[3] = ok ? 0 : 0x04;
    EXPECT_EQ(done.d2h, fis) << c.name;
    if (c.command == kATAIdentifyPacketDevice) {
      auto id = identifyPacketDevice();
      EXPECT_EQ(done.data(), Bytes(id.begin(), id.end()));
      EXPECT_EQ(done.buffers[0][512], AHCIDriver::kMarker) << "nothing past the data";
    } else {
      EXPECT_EQ(done.buffers[0], Bytes(1024, AHCIDriver::kMarker)) << c.name;
    }
  }
}

TEST(AHCIController, ShortAnswersAreNotPaddedToTheAllocationLength) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  auto done = d.packet({0x12, 0, 0, 0, 36}, {512});
  EXPECT_EQ(done.tfd, kOK);
  EXPECT_EQ(done.prdbc, 36u);
  const std::string ids = "KELTO   Virtual DVD-ROM 1.0 ";
  // INQUIRY pads its names with spaces to set widths: 8 bytes of vendor, 16 of product and 4 of
  // revision fill bytes 8 to 35.
  EXPECT_EQ(Bytes(done.buffers[0].begin() + 8, done.buffers[0].begin() + 36), Bytes(ids.begin(), ids.end()));
  EXPECT_EQ(Bytes(done.buffers[0].begin() + 36, done.buffers[0].end()), Bytes(512 - 36, AHCIDriver::kMarker));
  // An answer longer than the PRDs is cut to them.
  done = d.packet({0x12, 0, 0, 0, 36}, {10, 6});
  // 10 + 6 bytes of PRD space take the first 16 of the 36 answer bytes. A short buffer cuts the
  // transfer but does not fail the command, and PRDBC tells the guest how much arrived.
  EXPECT_EQ(done.prdbc, 16u);
  EXPECT_EQ(done.data(), (Bytes{0x05, 0x80, 0x05, 0x32, 0x1F, 0, 0, 0, 'K', 'E', 'L', 'T', 'O', ' ', ' ', ' '}));
  // No PRDs at all.
  done = d.packet({0x12}, {});
  EXPECT_EQ(done.tfd, kOK);
  EXPECT_EQ(done.prdbc, 0u);
}

// Data fills the PRDs in order, whatever their sizes. With {100, 2048, 3000, 6} and 4096 bytes to
// move, the third PRD receives only 1948 bytes and the fourth none. PRDs smaller than the request
// are no error: 512 + 700 gives a count of 1212. A sector count of 0 succeeds and moves nothing.
TEST(AHCIController, ReadsScatterAcrossPRDs) {
  Image image(16 * 2048);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
    uint64_t offset;
    std::vector<uint32_t> prds;
    uint32_t prdbc;
  } cases[] = {
      {"odd PRD sizes", AHCIDriver::read10(2, 2), 2 * 2048, {100, 2048, 3000, 6}, 4096},
      {"one PRD per sector", AHCIDriver::read12(5, 3), 5 * 2048, {2048, 2048, 2048}, 6144},
      {"PRDs smaller than the request", AHCIDriver::read12(0, 16), 0, {512, 700}, 1212},
      {"single 4 MiB PRD", AHCIDriver::read10(15, 1), 15 * 2048, {4 << 20}, 2048},
      {"count 0", AHCIDriver::read10(3, 0), 0, {2048}, 0},
  };
  for (const auto& c : cases) {
    auto done = d.packet(c.cdb, c.prds);
    EXPECT_EQ(done.tfd, kOK) << c.name;
    EXPECT_EQ(done.prdbc, c.prdbc) << c.name;
    EXPECT_EQ(done.data(), patternBytes(c.offset, c.prdbc)) << c.name;
    // Bytes past the transfer stay as the guest left them.
    Bytes all;
    // Joining the buffers in PRD order makes one check cover both the unused end of a partly
    // filled PRD and the PRDs after it.
    for (const auto& b : done.buffers) all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(Bytes(all.begin() + c.prdbc, all.end()), Bytes(all.size() - c.prdbc, AHCIDriver::kMarker))
        << c.name;
  }
}

// A medium whose host reads fail (a folder given as the image: it opens and has a size, but
// every read says EISDIR) fails the command for the guest and is named once on standard error.
TEST(AHCIController, AHostReadErrorIsLoggedOnceWithTheImageAndErrno) {
  base::testing::ScratchDir dir;
  const std::string folder = dir / "medium";
  std::filesystem::create_directory(folder);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // With at least one whole sector, LBA 0 is within the medium, so the command fails in the host
  // read and not in the range check.
  ASSERT_GE(st.st_size, 2048) << "this file system gives folders no size; the medium would be empty";
  Machine m(folder);
  auto& d = m.ahci();
  d.start();
  ::testing::internal::CaptureStderr();
  // Three failing reads against one expected log line: a guest that keeps retrying must not flood
  // standard error.
  for (int i = 0; i < 3; ++i) EXPECT_NE(d.packet(AHCIDriver::read10(0, 1), {2048}).tfd, kOK);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ahci: " + folder + ": okuma başarısız: " + std::strerror(EISDIR) + " (errno 21)\n");
}

// Reading straight into the PRDs: a guest asking for the whole of a large image with one small
// buffer gets that buffer filled at once, without the host reading or holding the rest.
TEST(AHCIController, HugeReadIntoSmallBufferMovesOnlyWhatFits) {
  // 64 GiB is 2^25 sectors, more than the 16-bit count of READ(10) can ask for, hence READ(12). In
  // bytes it is 2^36, which would wrap to 0 in 32-bit arithmetic. The file is sparse, so the data
  // reads as zeros.
  auto image = Image::sparse(uint64_t{64} << 30);
  Machine m(image->path);
  auto& d = m.ahci();
  d.start();
  auto done = d.packet(AHCIDriver::read12(0, static_cast<uint32_t>(m.controller->sectors())), {4096});
  EXPECT_EQ(done.tfd, kOK);
  EXPECT_EQ(done.prdbc, 4096u);
  EXPECT_EQ(done.data(), Bytes(4096, 0));
}

// A range that is only partly on the medium fails as a whole: sector 7 exists, but read10(7, 2)
// moves nothing. The overflow row guards the range check, since 0xFFFFFFFF + 2 wraps to 1 in 32
// bits and would look valid on this 8-sector image.
TEST(AHCIController, FailedReadsAbort) {
  Image image(8 * 2048);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
  } cases[] = {
      {"last sector plus one", AHCIDriver::read10(7, 2)},
      {"past the end", AHCIDriver::read10(8, 1)},
      {"LBA overflow", AHCIDriver::read12(0xFFFFFFFF, 2)},
      {"unknown packet", {0xE5}},
  };
  for (const auto& c : cases) {
    auto done = d.packet(c.cdb, {4096});
    EXPECT_EQ(done.tfd, kAborted) << c.name;
    EXPECT_EQ(done.prdbc, 0u) << c.name;
    EXPECT_EQ(done.portIS, PxIS_DHRS | PxIS_TFES) << c.name;
    EXPECT_EQ(done.buffers[0], Bytes(4096, AHCIDriver::kMarker)) << c.name;
  }
  // No sense data is kept after a failure.
  auto sense = d.packet({0x03, 0, 0, 0, 18}, {18}).data();
  // 0x70 marks current errors in fixed format. A sense key of 0 means the guest learns of a
  // failure only from the task file.
  EXPECT_EQ(sense[0], 0x70);
  EXPECT_EQ(sense[2], 0) << "sense key NO SENSE";
  // The drive answers normally afterwards.
  EXPECT_EQ(d.packet(AHCIDriver::read10(7, 1), {2048}).data(), patternBytes(7 * 2048, 2048));
}

// Only PRDs that receive data have to lie in RAM. Two sectors need the first two entries, so a bad
// second one aborts with a count of 0 although the first was usable; one sector never reaches
// entry 2. The address near 2^64 checks that address plus length does not wrap into a valid range.
TEST(AHCIController, UnmappedPRDBufferAbortsOnlyWhereDataGoes) {
  Image image(8 * 2048);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
    uint64_t badAddress;
    int badIndex;
    uint32_t tfd;
    uint32_t prdbc;
  } cases[] = {
      {"read into a buffer below RAM", AHCIDriver::read10(0, 2), 0x1000, 1, kAborted, 0},
      {"read into a buffer running off RAM", AHCIDriver::read10(0, 2), ahcitest::kRAM + ahcitest::kRAMSize - 100, 1,
       kAborted, 0},
      {"answer into a buffer at the top of the address space", {0x12}, ~uint64_t{0} - 10, 0, kAborted, 0},
      {"an unmapped buffer after the data is never touched", AHCIDriver::read10(0, 1), 0x1000, 2, kOK, 2048},
  };
  for (const auto& c : cases) {
    auto p = d.prepare(0, kATAPacket, c.cdb, {2048, 2048, 2048});
    // A PRD entry is 16 bytes long and starts with its 64-bit buffer address, so this redirects
    // one buffer of an otherwise valid command.
    d.ram().write(p.table + kPRDTOffset + 16 * c.badIndex, 8, c.badAddress);
    d.issue(1);
    auto done = d.collect(p);
    EXPECT_EQ(done.tfd, c.tfd) << c.name;
    EXPECT_EQ(done.prdbc, c.prdbc) << c.name;
  }
}

// Puts the command table of a one-PRD command so that it ends exactly at the end of RAM.
void moveTableToEndOfRAM(testsupport::GuestRAM& ram, const AHCIDriver::Prepared& p) {
  // Despite its name, this is the table's new start address: the fixed part plus one 16-byte PRD
  // entry then ends on the last byte of RAM.
  uint64_t end = ahcitest::kRAM + ahcitest::kRAMSize - (kPRDTOffset + 16);
  ram.writeBytes(end, ram.readBytes(p.table, kPRDTOffset + 16));
  // The command header keeps the table's 64-bit address at offset 8, so the slot has to be pointed
  // at the copy.
  ram.write(p.header + 8, 8, end);
}

// A slot whose structures cannot be read or make no sense raises TFES alone. No FIS is sent, so
// DHRS stays clear, and the byte count is not written. The P0CI bit is still cleared, so a driver
// waiting on it does not hang.
TEST(AHCIController, MalformedSlotsFailWithoutAbort) {
  Image image(4096);
  struct Case {
    const char* name;
    std::function<void(testsupport::GuestRAM&, const AHCIDriver::Prepared&)> damage;
  } cases[] = {
      {"FIS type is not Register H2D", [](auto& ram, auto& p) { ram.write(p.table, 1, 0x34); }},
      {"command bit clear", [](auto& ram, auto& p) { ram.write(p.table + 1, 1, 0x00); }},
      {"command table outside RAM", [](auto& ram, auto& p) { ram.write(p.header + 8, 8, 0x2000); }},
      {"PRD table runs off the end of RAM",
       [](auto& ram, auto& p) {
         moveTableToEndOfRAM(ram, p);
         // Header offset 2 holds the number of PRD entries. With 2 the table needs 16 bytes more
         // than the moved copy has before RAM ends.
         ram.write(p.header + 2, 2, 2);
       }},
      {"command table at the top of the address space",
       [](auto& ram, auto& p) { ram.write(p.header + 8, 8, ~uint64_t{0} - 0x40); }},
  };
  for (const auto& c : cases) {
    Machine m(image.path);
    auto& d = m.ahci();
    d.start();
    // The marker in the FIS area makes a received FIS visible, even one that happens to consist of
    // zeros.
    d.ram().writeBytes(d.fisArea(), Bytes(256, AHCIDriver::kMarker));
    auto p = d.prepare(0, kATAPacket, std::array<uint8_t, 12>{0x25}, {8});
    c.damage(d.ram(), p);
    d.issue(1);
    EXPECT_EQ(d.reg(P0CI), 0u) << c.name;
    auto done = d.collect(p);
    EXPECT_EQ(done.tfd, kMalformed) << c.name;
    EXPECT_EQ(done.portIS, PxIS_TFES) << c.name;
    EXPECT_EQ(done.prdbc, 0xDEADBEEFu) << c.name << ": no byte count";
    EXPECT_EQ(done.d2h, Bytes(20, AHCIDriver::kMarker)) << c.name << ": no FIS";
    EXPECT_EQ(done.buffers[0], Bytes(8, AHCIDriver::kMarker)) << c.name;
  }
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  // The table ending exactly at the end of RAM is fine.
  auto p = d.prepare(0, kATAPacket, std::array<uint8_t, 12>{0x25}, {8});
  moveTableToEndOfRAM(d.ram(), p);
  d.issue(1);
  EXPECT_EQ(d.collect(p).data(), (Bytes{0, 0, 0, 1, 0, 0, 8, 0}));
  // A command list outside RAM.
  d.setReg(P0CLB, 0x400);
  d.setReg(P0CLBU, 0);
  d.issue(1);
  EXPECT_EQ(d.reg(P0TFD), kMalformed);
  EXPECT_EQ(d.reg(P0IS), PxIS_TFES);
}

TEST(AHCIController, ReceivedFISOnlyWithFRE) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  d.ram().writeBytes(d.fisArea(), Bytes(256, AHCIDriver::kMarker));
  // Sets ST and drops FRE. The command still completes and raises DHRS; only the copy of the FIS
  // into guest memory is left out.
  d.setReg(P0CMD, PxCMD_ST);
  auto done = d.packet({0x00}, {});
  EXPECT_EQ(done.tfd, kOK);
  EXPECT_EQ(done.portIS, PxIS_DHRS);
  EXPECT_EQ(d.ram().readBytes(d.fisArea(), 256), Bytes(256, AHCIDriver::kMarker));
}

// Follows the interrupt from P0IS through the P0IE mask to the port's bit in IS, and from there
// through GHC.IE to the line. The line is a level worked out again on register writes, so enabling
// an interrupt late still reports an event that is already pending.
TEST(AHCIController, InterruptLine) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start(false);
  // Completion without any enable: status only.
  auto p = d.prepare(0, kATAPacket, std::array<uint8_t, 12>{0x00}, {});
  d.issue(1);
  EXPECT_EQ(d.reg(P0IS), PxIS_DHRS);
  EXPECT_EQ(d.reg(IS), 0u);
  EXPECT_TRUE(m.lines.empty());
  d.setReg(P0IE, PxIS_DHRS);
  EXPECT_TRUE(m.lines.empty()) << "GHC.IE still clear";
  d.setReg(GHC, GHC_IE);
  EXPECT_EQ(m.lines, (std::vector<bool>{true}));
  EXPECT_EQ(d.reg(IS), 1u);
  // IS cannot be cleared while the port still asks.
  d.setReg(IS, 1);
  EXPECT_EQ(d.reg(IS), 1u);
  d.setReg(P0IS, PxIS_DHRS);
  EXPECT_EQ(m.lines, (std::vector<bool>{true, false}));
  EXPECT_EQ(d.reg(IS), 0u) << "cleared with the last port bit";
  // A failure raises the line through TFES as well; masking TFES leaves DHRS.
  d.setReg(P0IE, PxIS_TFES);
  // IDENTIFY DEVICE is refused by a packet device, an easy way to get DHRS and TFES from one
  // command.
  d.prepare(0, kATAIdentifyDevice, {}, {});
  d.issue(1);
  EXPECT_EQ(m.lines, (std::vector<bool>{true, false, true}));
  d.setReg(P0IS, PxIS_TFES);
  EXPECT_EQ(m.lines, (std::vector<bool>{true, false, true, false}));
  // DHRS is still pending but masked by P0IE. That is enough to lower the line, while IS keeps its
  // bit as long as P0IS is not empty.
  EXPECT_EQ(d.reg(P0IS), PxIS_DHRS);
  EXPECT_EQ(d.reg(IS), 1u) << "IS keeps its bit until written";
  d.setReg(IS, 1);
  EXPECT_EQ(d.reg(IS), 0u);
  (void)p;
}

TEST(AHCIController, ByteWriteToStatusClearsOnlyItsLane) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start(false);
  d.prepare(0, kATAIdentifyDevice, {}, {});
  d.issue(1);
  ASSERT_EQ(d.reg(P0IS), PxIS_DHRS | PxIS_TFES);
  // P0IS is cleared by writing ones. If a byte write were merged with the register's current
  // value, the other lanes would write their own set bits back and TFES would be lost too.
  d.setReg(P0IS, 0x01, 1);
  EXPECT_EQ(d.reg(P0IS), PxIS_TFES);
  // TFES is bit 30, which is bit 6 (0x40) of the byte at offset 3.
  d.setReg(P0IS + 3, 0x40, 1);
  EXPECT_EQ(d.reg(P0IS), 0u);
}

TEST(AHCIController, HBAResetClearsThePortAndLowersTheLine) {
  Image image(4096);
  Machine m(image.path);
  auto& d = m.ahci();
  d.start();
  // Set before the reset because P0SCTL has to survive it, unlike P0CLB, P0IE and the other
  // registers the driver programmed.
  d.setReg(P0SCTL, 0x300);
  d.prepare(0, kATAIdentifyDevice, {}, {});
  d.issue(1);
  ASSERT_TRUE(m.lineHigh());
  ASSERT_EQ(d.reg(P0TFD), kAborted);
  // IE is written together with HR, yet GHC reads 0x80000000 afterwards: the reset wins over the
  // enable bit, and HR has already cleared itself.
  d.setReg(GHC, GHC_HR | GHC_IE);
  EXPECT_FALSE(m.lineHigh());
  struct Case {
    uint64_t offset;
    uint32_t value;
  } cases[] = {{GHC, 0x80000000}, {IS, 0},     {P0CLB, 0},   {P0CLBU, 0},      {P0FB, 0},     {P0FBU, 0},
               {P0IS, 0},         {P0IE, 0},   {P0CMD, 0x6}, {P0TFD, 0x50},    {P0SERR, 0},   {P0CI, 0},
               {P0SCTL, 0x300},   {P0SIG, 0xEB140101}};
  for (const auto& c : cases) EXPECT_EQ(d.reg(c.offset), c.value) << std::hex << c.offset;
  // The port works again once set up anew.
  d.start();
  EXPECT_EQ(d.packet({0x25}, {8}).data(), (Bytes{0, 0, 0, 1, 0, 0, 8, 0}));
}

// Reads are traced with their size and writes with their value, all in hex. Slot 0 gets no command
// line in the first part because its header cannot be read from RAM.
TEST(AHCIController, TraceLines) {
  Image image(4096);
  Bare b(/*trace=*/true);
  testing::internal::CaptureStderr();
  b.get(P0SIG, 2);
  b.set(P0SCTL, 0x3A0);
  b.set(P0CI, 1);  // ST clear: nothing runs
  b.set(P0CMD, PxCMD_ST);
  b.set(P0CI, 0);  // slot 0 runs; CLB 0 is not RAM
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "ahci R 124 sz=2\n"
            "ahci W 12c = 3a0\n"
            "ahci W 138 = 1\n"
            "ahci W 118 = 1\n"
            "ahci W 138 = 0\n");
  // A well-formed command traces its slot, commands and PRD count.
  Machine m(image.path, /*trace=*/true);
  testing::internal::CaptureStderr();
  m.ahci().start();
  auto p = m.ahci().prepare(3, kATAPacket, std::array<uint8_t, 12>{0x43}, {12, 8});
  auto q = m.ahci().prepare(4, kATAIdentifyPacketDevice, {}, {512});
  // 0x18 selects slots 3 and 4, which run in ascending order. The second is no packet command, so
  // its acmd shows as a dash.
  m.ahci().issue(0x18);
  log = testing::internal::GetCapturedStderr();
  // Searches for the two lines instead of comparing the whole log, because the register accesses
  // of start and issue are traced as well.
  EXPECT_NE(log.find("ahci cmd slot=3 ata=a0 acmd=43 prd=2\nahci cmd slot=4 ata=a1 acmd=- prd=1\n"),
            std::string::npos)
      << log;
  (void)p, (void)q;
}

TEST(AHCIController, TraceIsOffByDefault) {
  Bare b;
  testing::internal::CaptureStderr();
  b.get(P0SIG);
  b.set(P0SCTL, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Suspend state.

struct AHCITraits {
  using Device = AHCIController;
  // One image for all devices of the suite: a record stores the sector count, and restoring is
  // refused if the target's count differs.
  static const std::string& imagePath() {
    static Image image(4 * 2048);
    return image.path;
  }
  // A function-local static keeps the RAM alive for as long as any device made here may refer to
  // it.
  static testsupport::FakeGuestRAM& memory() {
    static testsupport::FakeGuestRAM ram(ahcitest::kRAM, 1 << 16);
    return ram;
  }
  static std::shared_ptr<AHCIController> make(IRQLine intx = {}) {
    return std::make_shared<AHCIController>(DiskImage::openISO(imagePath()), memory(), AHCIController::Config{},
                                            std::move(intx));
  }
  // Order matters: P0CI comes last, because a slot only runs with ST set, and the failure only
  // raises the line if P0IE and GHC.IE are already enabled.
  static void exercise(AHCIController& c) {
    auto set = [&](uint64_t o, uint32_t v) { c.barWrite(kABARIndex, o, 4, v); };
    set(P0CLB, 0x40001000);
    set(P0CLBU, 0x1);
    set(P0FB, 0x40002000);
    set(P0FBU, 0x2);
    set(P0IE, PxIS_TFES);
    set(P0SCTL, 0x300);
    set(P0CMD, PxCMD_ST | PxCMD_FRE);
    set(GHC, GHC_IE);
    set(P0CI, 0x5);  // slot 0 fails (command list outside RAM) and raises the line
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(AHCI, SnapshotConformance, AHCITraits);

// Pins the record byte for byte, since a changed order or width would make saved states
// unreadable. The sizes add up as 8 + 4 + 4 + 8 + 8 + 8 * 4 + 1 = 65.
TEST(AHCIController, SnapshotLayout) {
  auto c = AHCITraits::make();
  AHCITraits::exercise(*c);
  StateWriter w;
  c->snapshotSave(w);
  StateWriter expected;
  expected.u64(4);
  // Only the bits a guest can set are stored: AE is missing here, and CR, FR and the constant 0x6
  // are missing from the command register below.
  expected.u32(GHC_IE);
  expected.u32(1);
  expected.u64(0x1'4000'1000);
  expected.u64(0x2'4000'2000);
  for (uint32_t v : {PxIS_TFES, PxIS_TFES, PxCMD_ST | PxCMD_FRE, 0x51u, 0x300u, 0u, 0u, 0u}) expected.u32(v);
  expected.boolean(true);
  EXPECT_EQ(w.data, expected.data);
  EXPECT_EQ(w.data.size(), 65u);
}

TEST(AHCIController, RestoreAndResume) {
  auto source = AHCITraits::make();
  AHCITraits::exercise(*source);
  StateWriter w;
  source->snapshotSave(w);

  std::vector<bool> lines;
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool l) { lines.push_back(l); };
  auto target = AHCITraits::make(line->line());
  restoreSnapshotSection(*target, "dev:0@0:ahci", 1, w.data);
  EXPECT_TRUE(lines.empty()) << "restore itself signals nothing";
  EXPECT_EQ(target->barRead(kABARIndex, P0CLB, 8), 0x1'4000'1000u);
  EXPECT_EQ(target->barRead(kABARIndex, P0TFD, 4), 0x51u);
  // Restoring only fills in the registers; the raised line is passed on here, once, and from then
  // on it follows register writes as usual.
  target->snapshotResumed();
  EXPECT_EQ(lines, (std::vector<bool>{true}));
  target->barWrite(kABARIndex, P0IS, 4, PxIS_TFES);
  EXPECT_EQ(lines, (std::vector<bool>{true, false}));

  // A device whose line was low says nothing on resume.
  auto quiet = AHCITraits::make(line->line());
  quiet->snapshotResumed();
  EXPECT_EQ(lines.size(), 2u);
}

TEST(AHCIController, RestoreRefusesAnotherImageAndBadFlags) {
  auto source = AHCITraits::make();
  AHCITraits::exercise(*source);
  StateWriter w;
  source->snapshotSave(w);

  Image other(5 * 2048);
  testsupport::FakeGuestRAM memory(ahcitest::kRAM, 4096);
  AHCIController target(DiskImage::openISO(other.path), memory);
  // A recognisable value that the record does not contain (it has 0x300), so even a partial
  // restore would show.
  target.barWrite(kABARIndex, P0SCTL, 4, 0x123);
  auto err = errorOf([&] { restoreSnapshotSection(target, "dev:0@0:ahci", 1, w.data); });
  EXPECT_EQ(err, SuspendError::mismatch("AHCI CD görüntüsü değişmiş: kayıtta 4, şimdi 5 sektör"));
  EXPECT_EQ(err.description(),
            "askı durumu bu yapılandırmayla uyuşmuyor: AHCI CD görüntüsü değişmiş: kayıtta 4, şimdi 5 sektör");
  EXPECT_EQ(target.barRead(kABARIndex, P0SCTL, 4), 0x123u) << "unchanged";

  auto bad = w.data;
  // The last byte of the record is the line flag, where only 0 and 1 are valid. Being last, it is
  // reached after all the other fields were read, so this catches a restore that stores fields as
  // it goes.
  bad.back() = 2;
  auto fresh = AHCITraits::make();
  fresh->barWrite(kABARIndex, P0SCTL, 4, 0x123);
  err = errorOf([&] { restoreSnapshotSection(*fresh, "dev:0@0:ahci", 1, bad); });
  EXPECT_EQ(err, SuspendError::corrupt("dev:0@0:ahci: geçersiz mantıksal değer 2"));
  EXPECT_EQ(fresh->barRead(kABARIndex, P0SCTL, 4), 0x123u) << "nothing stored before the whole record was read";
}

}  // namespace
}  // namespace davoz
