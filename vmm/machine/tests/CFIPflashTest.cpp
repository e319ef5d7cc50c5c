/*
 * Drives the emulated flash with sequences of bus writes and checks what reads return, which bytes
 * of the array change and which mode is left behind. The device is a state machine: a write may be
 * a command, a count, data or a confirm depending on the writes before it, so the order within a
 * script matters. Further tests carry that state through snapshots, let a guest program operate
 * the device, save the image to a file and follow the direct mapping of the array.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/machine/CFIPflash.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/tests/GuestProgram.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;
using Mode = CFIPflash::Mode;
// Two blocks, 524288 bytes, are the least with which a test can show that erasing one block leaves
// the other alone.
constexpr uint64_t kSmall = 2 * CFIPflash::blockSize;

// Neighbouring bytes differ and the sequence repeats only after 256 bytes, so a wrong offset or
// byte order shows. It starts 0x03, 0x0A, which makes the first 16-bit read 0x0A03.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

struct Access {
  bool write;
  uint64_t offset;
  int size;
  uint64_t value;  // written, or expected from a read
};

// Runs a script of accesses; every read must give its value.
void run(CFIPflash& f, std::initializer_list<Access> script) {
  // Counts writes as well as reads, so the number in a message is the position in the script.
  int step = 0;
  for (const auto& a : script) {
    if (a.write) {
      f.write(a.offset, a.size, a.value);
    } else {
      EXPECT_EQ(f.read(a.offset, a.size), a.value)
          << "step " << step << " read 0x" << std::hex << a.offset << " size " << a.size;
    }
    ++step;
  }
}
Access W(uint64_t off, int size, uint64_t v) { return {true, off, size, v}; }
Access R(uint64_t off, int size, uint64_t v) { return {false, off, size, v}; }

TEST(CFIPflashTest, ArrayIdentifierAndQueryReads) {
  CFIPflash big(0x0400'0000, CFIPflash::defaultSize, pattern(16), false);
  // A 16-bit read finds its query entry at offset / 2, so 0x4E is entry 0x27, the size as a power
  // of two: 2^26 is 64 MiB. Entries fit the low byte, hence the 0 at odd offset 0x21.
  run(big, {R(0, 2, 0x0A03), R(0, 8, 0x342D'261F'1811'0A03ULL),
            W(0, 2, 0x0098), R(0x20, 2, 0x51), R(0x22, 2, 0x52), R(0x24, 2, 0x59),
            R(0x4E, 2, 26), R(0x5A, 2, 0xFF), R(0x5C, 2, 0), R(0x21, 1, 0), R(0x20, 1, 0x51),
            W(0, 2, 0x00FF), R(0, 2, 0x0A03)});
  // 64 MiB: 256 blocks, count-1 = 0x00FF.

  CFIPflash f(0, kSmall, std::nullopt, false);
  struct Case {
    uint64_t index;
    uint64_t answer;
  };
  // These answers follow the device size: entry 0x27 is 19 because 2^19 = 524288, and entry 0x2D
  // is 1, the two blocks less one. Entries without data, such as 0x0F and 0x36, answer 0.
  const Case table[] = {{0x10, 0x51}, {0x11, 0x52}, {0x12, 0x59}, {0x13, 0x01}, {0x14, 0},
                        {0x15, 0x31}, {0x1B, 0x45}, {0x1C, 0x55}, {0x1F, 0x07}, {0x20, 0x07},
                        {0x21, 0x0A}, {0x22, 0},    {0x23, 0x04}, {0x24, 0x04}, {0x25, 0x04},
                        {0x27, 19},   {0x28, 0x01}, {0x2A, 0x0B}, {0x2C, 0x01}, {0x2D, 0x01},
                        {0x2E, 0x00}, {0x2F, 0x00}, {0x30, 0x04}, {0x31, 0x50}, {0x32, 0x52},
                        {0x33, 0x49}, {0x34, 0x31}, {0x35, 0x31}, {0x36, 0},    {0x0F, 0}};
  // 32-bit bank: the doubled command, answers doubled and indexed by offset / 4.
  f.write(0, 4, 0x0098'0098);
  // Both widths are read after the one command. The factor copies the answer into both halves, so
  // 0x51 is expected as 0x00510051.
  for (const auto& c : table) {
    EXPECT_EQ(f.read(c.index * 4, 4), c.answer * 0x0001'0001) << std::hex << c.index;
    EXPECT_EQ(f.read(c.index * 2, 2), c.answer) << std::hex << c.index;
  }
  // The entry is chosen once, from the start offset. Split into two 32-bit reads, the upper half
  // would give entry 0x11, which is 0x52.
  EXPECT_EQ(f.read(0x10 * 4, 8), 0x0051'0051'0051'0051ULL);
  // Identifier mode.
  run(f, {W(0, 4, 0x0090'0090), R(0, 4, 0x0089'0089), R(4, 4, 0x0018'0018), R(8, 4, 0),
          R(2, 2, 0x18), R(1, 1, 0)});
}

TEST(CFIPflashTest, StatusRegisterAndErrorBits) {
  CFIPflash rw(0, kSmall, std::nullopt, false);
  // In status mode the address does not matter, only the width does: a 4-byte read at 0x1234 gives
  // the status in both halves.
  run(rw, {W(0, 2, 0x70), R(0, 2, 0x80), R(0x1234, 4, 0x0080'0080), R(1, 1, 0)});
  CFIPflash ro(0, kSmall, pattern(64), true);
  // A read-only device reports a refused program as 0x92 (0x80 + 0x10 + 0x02) and a refused erase
  // as 0xA2 (0x80 + 0x20 + 0x02). Writing 0x50 between attempts clears the error bits, so each
  // status shows its own failure. The buffered program is refused at its setup write, before any
  // count or data.
  run(ro, {W(0, 2, 0x40), W(0x10, 2, 0x0000), R(0, 2, 0x92),
           W(0, 2, 0x50), R(0, 2, 0x80), R(0x10, 2, 0x80),  // still readStatus after clearing
           W(0, 2, 0x20), W(0, 2, 0xD0), R(0, 2, 0xA2),
           W(0, 2, 0x50), W(0, 2, 0xE8), R(0, 2, 0x92), W(0, 2, 0xFF)});
  // The 64 image bytes are intact and the rest of the device is padded with 0xFF, the erased
  // value.
  EXPECT_EQ(ro.contents(), [] {
    Bytes b(kSmall, 0xFF);
    Bytes p = pattern(64);
    std::copy(p.begin(), p.end(), b.begin());
    return b;
  }());
}

TEST(CFIPflashTest, ProgrammingClearsExactlyTheAddressedBits) {
  struct Case {
    const char* name;
    std::vector<Access> script;
    // Lists just the bytes that leave the erased state; all others are expected to stay 0xFF.
    std::vector<std::pair<uint64_t, uint8_t>> changed;  // offset, new byte
    Mode modeAfter;
  };
  // Data lands at the address of the data write, not of the setup: the byte-wide case sets up at
  // 0x100 and changes 0x103. A buffered program takes the word count less one, so a count of 1 is
  // followed by two words and then the confirm. In the 32-bit bank those are two 4-byte writes, or
  // one 8-byte write handled as two lanes, low lane first. With a plain program the low lane
  // completes the data, and the high lane, 0x90, is then taken as a command that ends in readID.
  const Case cases[] = {
      {"word program", {W(0x100, 2, 0x40), W(0x100, 2, 0x1234)}, {{0x100, 0x34}, {0x101, 0x12}},
       Mode::readStatus},
      {"odd address programs its aligned word",
       {W(0x100, 2, 0x10), W(0x101, 2, 0x1234)}, {{0x100, 0x34}, {0x101, 0x12}}, Mode::readStatus},
      {"byte-wide program", {W(0x100, 1, 0x40), W(0x103, 1, 0x5A)}, {{0x103, 0x5A}},
       Mode::readStatus},
      {"32-bit program", {W(0x100, 4, 0x0040'0040), W(0x100, 4, 0x1234'5678)},
       {{0x100, 0x78}, {0x101, 0x56}, {0x102, 0x34}, {0x103, 0x12}}, Mode::readStatus},
      {"8-byte write after setup: the second lane is a command",
       {W(0x100, 4, 0x0040'0040), W(0x100, 8, 0x0000'0090'1234'5678)},
       {{0x100, 0x78}, {0x101, 0x56}, {0x102, 0x34}, {0x103, 0x12}}, Mode::readID},
      {"buffered program, 32-bit",
       {W(0x200, 4, 0x00E8'00E8), W(0x200, 4, 0x0001'0001), W(0x200, 4, 0x1122'3344),
        W(0x204, 4, 0x5566'7788), W(0x200, 4, 0x00D0'00D0)},
       {{0x200, 0x44}, {0x201, 0x33}, {0x202, 0x22}, {0x203, 0x11},
        {0x204, 0x88}, {0x205, 0x77}, {0x206, 0x66}, {0x207, 0x55}},
       Mode::readStatus},
      {"buffered program, 8-byte data write",
       {W(0x200, 4, 0x00E8'00E8), W(0x200, 4, 0x0001'0001), W(0x200, 8, 0x5566'7788'1122'3344),
        W(0x200, 4, 0x00D0'00D0)},
       {{0x200, 0x44}, {0x201, 0x33}, {0x202, 0x22}, {0x203, 0x11},
        {0x204, 0x88}, {0x205, 0x77}, {0x206, 0x66}, {0x207, 0x55}},
       Mode::readStatus},
      {"buffered program, 16-bit with a wrong confirm keeps the words",
       {W(0x300, 2, 0xE8), W(0x300, 2, 1), W(0x300, 2, 0xAABB), W(0x302, 2, 0xCCDD),
        W(0x300, 2, 0x00)},
       {{0x300, 0xBB}, {0x301, 0xAA}, {0x302, 0xDD}, {0x303, 0xCC}}, Mode::readStatus},
      {"buffered program, too many words", {W(0x300, 2, 0xE8), W(0x300, 2, 1024), W(0x300, 2, 0)},
       {}, Mode::readStatus},
      {"lock setup and confirm change nothing", {W(0, 2, 0x60), W(0, 2, 0x01)}, {},
       Mode::readStatus},
      {"unknown command", {W(0, 2, 0x77)}, {}, Mode::readArray},
      {"3-byte and out-of-range writes are ignored",
       {W(0x100, 2, 0x40), W(0x100, 3, 0x1234), W(kSmall - 2, 4, 0), W(kSmall, 1, 0)}, {},
       Mode::programWord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFIPflash f(0, kSmall, std::nullopt, false);
    // Written out because run() takes an initializer list, which a vector cannot be passed as.
    for (const auto& a : c.script) f.write(a.offset, a.size, a.value);
    Bytes expected(kSmall, 0xFF);
    for (auto [off, b] : c.changed) expected[off] = b;
    // Comparing the whole array also catches a stray write far from the addressed bytes.
    EXPECT_EQ(f.contents(), expected);
    EXPECT_EQ(f.mode(), c.modeAfter);
  }
  // Programming only clears bits, and the error bits of a bad buffer count.
  CFIPflash f(0, kSmall, std::nullopt, false);
  // Writing 0xFFFF over 0x1234 leaves it as it was, and 0xF0F0 leaves 0x1234 & 0xF0F0 = 0x1030.
  // The count 0x0400 is over the limit and sets both error bits: 0x80 + 0x20 + 0x10 = 0xB0.
  run(f, {W(0x100, 2, 0x40), W(0x100, 2, 0x1234), W(0x100, 2, 0x40), W(0x100, 2, 0xFFFF),
          W(0x100, 2, 0xFF), R(0x100, 2, 0x1234), W(0x100, 2, 0x40), W(0x100, 2, 0xF0F0),
          W(0x100, 2, 0xFF), R(0x100, 2, 0x1030), W(0, 4, 0x00E8'00E8), W(0, 4, 0x0400'0400),
          R(0, 4, 0x00B0'00B0)});
}

TEST(CFIPflashTest, BlockEraseFollowsTheConfirmAddress) {
  // All zeros, since an erase to 0xFF would not show on a blank device.
  Bytes image(kSmall, 0x00);
  CFIPflash f(0, kSmall, image, false);
  // A wrong confirm byte erases nothing.
  run(f, {W(0x40010, 2, 0x20), W(0x40010, 2, 0x00), R(0, 2, 0xB0), W(0, 2, 0x50)});
  EXPECT_EQ(f.contents(), image);
  // Setup in block 0, confirm in block 1: block 1 goes.
  run(f, {W(0x10, 2, 0x20), W(0x4ABCE, 2, 0xD0), R(0, 2, 0x80), W(0, 2, 0xFF)});
  Bytes expected = image;
  // The confirm address 0x4ABCE need not be aligned: it lies in 0x40000 to 0x7FFFF, and that whole
  // block is erased.
  std::fill(expected.begin() + CFIPflash::blockSize, expected.end(), 0xFF);
  EXPECT_EQ(f.contents(), expected);
  // The first read straddles the two blocks: two zero bytes, then two erased ones in the upper
  // half. A 3-byte read and one that runs past the end give 0, although the bytes there are 0xFF.
  run(f, {R(CFIPflash::blockSize - 2, 4, 0xFFFF'0000), R(kSmall - 3, 3, 0), R(kSmall - 4, 8, 0)});
}

TEST(CFIPflashTest, ContentsAssignmentKeepsTheSize) {
  CFIPflash f(0, kSmall, std::nullopt, false);
  // A short image is filled up with 0xFF, and a longer one loses its tail, here five bytes.
  f.setContents(Bytes{1, 2, 3});
  Bytes expected(kSmall, 0xFF);
  expected[0] = 1, expected[1] = 2, expected[2] = 3;
  EXPECT_EQ(f.contents(), expected);
  Bytes longer = pattern(kSmall + 5);
  f.setContents(longer);
  EXPECT_EQ(f.contents(), Bytes(longer.begin(), longer.begin() + kSmall));
}

TEST(CFIPflashTest, SnapshotSavesOnlyPiecesThatAreNotErased) {
  CFIPflash f(0, kSmall, std::nullopt, false);
  StateWriter empty;
  f.snapshotSave(empty);
  // An erased device saves just its fixed part of 31 bytes, ending in a chunk count of zero.
  EXPECT_EQ(empty.data.size(), 1 + 2 + 8 + 8 + 8 + 4u);  // no chunks
  // Offset 5000 lies in the second 4096-byte piece, so one chunk with offset 4096 is expected.
  run(f, {W(5000, 1, 0x40), W(5000, 1, 0x12)});
  StateWriter one;
  f.snapshotSave(one);
  // The chunk adds its offset, eight bytes that bytes() reads ahead of the data, and the full
  // piece, even though a single byte differs from 0xFF.
  ASSERT_EQ(one.data.size(), 31 + 8 + 8 + 4096u);
  StateReader r(one.data, "x");
  EXPECT_EQ(r.u8(), 1);  // readStatus
  // The reader moves forward through the payload, so fields that are not checked must still be
  // read, in the order they were written.
  r.u16(), r.u64(), r.i64();
  EXPECT_EQ(r.i64(), static_cast<int64_t>(kSmall));
  EXPECT_EQ(r.u32(), 1u);
  EXPECT_EQ(r.i64(), 4096);
  Bytes chunk = r.bytes();
  Bytes expectedChunk(4096, 0xFF);
  expectedChunk[5000 - 4096] = 0x12;
  EXPECT_EQ(chunk, expectedChunk);

  // Starts out erased, so the 0x12 can only have come from the payload.
  CFIPflash g(0, kSmall, std::nullopt, false);
  StateReader rg(one.data, "x");
  g.snapshotRestore(rg, 1);
  EXPECT_EQ(g.contents(), f.contents());
  EXPECT_EQ(g.mode(), Mode::readStatus);
}

TEST(CFIPflashTest, RestoreRefusesOtherSizesAndBadPayloads) {
  CFIPflash source(0, kSmall, pattern(10), false);
  StateWriter good;
  source.snapshotSave(good);

  // Damages one field in a copy of a valid payload, so that each refusal has a single cause.
  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes p = good.data;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<ptrdiff_t>(at));
    return p;
  };
  // Offsets 19 and 31 follow the layout checked in the previous test; a change to the saved format
  // moves both.
  constexpr size_t kLength = 1 + 2 + 8 + 8, kFirstChunk = kLength + 8 + 4;
  struct Case {
    const char* name;
    Bytes payload;
    uint64_t deviceSize;
    std::string error;
  };
  // Patched values are little-endian. 0x01, 0xF0, 0x07 is 520193, and a 4096-byte chunk from there
  // would end at 524289, one byte past the device. The chunk's real offset is 0, so replacing its
  // low three bytes is enough.
  const Case cases[] = {
      {"other size", good.data, 3 * CFIPflash::blockSize,
       "askı durumu bu yapılandırmayla uyuşmuyor: pflash boyutu: kayıtta 524288, şimdi 786432"},
      {"huge saved size", patched(kLength, {0, 0, 0, 0, 0, 0, 0, 0x40}), kSmall,
       "askı durumu bu yapılandırmayla uyuşmuyor: pflash boyutu: kayıtta 4611686018427387904, "
       "şimdi 524288"},
      {"mode 10", patched(0, {10}), kSmall, "askı durumu bozuk: pflash kipi 10"},
      {"negative chunk", patched(kFirstChunk, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       kSmall, "askı durumu bozuk: pflash blok -1"},
      {"chunk past the end", patched(kFirstChunk, {0x01, 0xF0, 0x07}), kSmall,
       "askı durumu bozuk: pflash blok 520193"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Differs from the saved image, so even a partly applied restore would show.
    CFIPflash f(0, c.deviceSize, Bytes{9, 9}, false);
    Bytes before = f.contents();
    StateReader r(c.payload, "x");
    try {
      f.snapshotRestore(r, 1);
      ADD_FAILURE() << "accepted";
    } catch (const SuspendError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A refused restore must leave the device as it was, so a payload has to be checked before it
    // is applied.
    EXPECT_EQ(f.contents(), before);
    EXPECT_EQ(f.mode(), Mode::readArray);
  }
}

// Gives the shared snapshot suite a way to build this device and to bring it into a state worth
// saving.
struct PflashTraits {
  using Device = CFIPflash;
  static std::shared_ptr<CFIPflash> make() {
    // 9000 bytes reach into a third 4096-byte piece, so the snapshot has several chunks and one
    // that is partly erased.
    return std::make_shared<CFIPflash>(0x0400'0000, kSmall, pattern(9000), false);
  }
  static void exercise(CFIPflash& f) {
    // Erases the second block, then stops in the middle of a buffered program: the count 3
    // announces four words, and just one follows with no confirm. The snapshot therefore has to
    // carry an unfinished command as well as the array.
    f.write(0x50000, 2, 0x20);
    f.write(0x50000, 2, 0xD0);
    f.write(0x200, 2, 0xE8);
    f.write(0x200, 2, 3);
    f.write(0x200, 2, 0x0F0F);
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(Pflash, SnapshotConformance, PflashTraits);

Bytes readFile(const std::string& path) {
  // Opening at the end makes tellg() the file size. A file that cannot be opened gives an empty
  // vector, which callers notice by its size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  Bytes bytes(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The published variable store of the arm64 virt board driven by a guest program: the firmware
// volume header reads back, the query answers, a buffered program and a block erase change
// exactly their bytes, and save writes them back keeping the file's mode. (The plain
// AAVMF_VARS.fd of the package is an all-zero template; the enrolled variant carries the
// formatted store.)
TEST(CFIPflashTest, GuestProgramsThePublishedVariableStore) {
  using namespace testing;
  Bytes original = readFile("/usr/share/AAVMF/AAVMF_VARS.ms.fd");
  ASSERT_EQ(original.size(), CFIPflash::defaultSize);
  auto flash = std::make_shared<CFIPflash>(0x0400'0000, CFIPflash::defaultSize, original, false);
  EXPECT_EQ(flash->read(0x28, 4), 0x4856'465Fu);  // "_FVH"

  auto m = HVMachine::create(kRAM, 16, false, 1);
  m->attach(flash);
  m->load(guestProgram("pflash_program"), kRAM);
  // The program leaves its results in guest RAM, so they mean something only if it ended with the
  // expected hvc.
  ASSERT_EQ(m->run(kRAM, 0, 100000, false), HVMachine::Stop::hvc(0));
  EXPECT_EQ(guestU64(*m, kResults + 0x00), 0x0051'0051u);  // Q
  EXPECT_EQ(guestU64(*m, kResults + 0x08), 0x0052'0052u);  // R
  EXPECT_EQ(guestU64(*m, kResults + 0x10), 0x0059'0059u);  // Y
  EXPECT_EQ(guestU64(*m, kResults + 0x18), 0x4856'465Fu);
  EXPECT_EQ(guestU64(*m, kResults + 0x20), 0x0080'0080u);
  EXPECT_EQ(guestU64(*m, kResults + 0x28), 0x0080'0080u);

  Bytes expected = original;
  const uint8_t words[] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
  // Programming can only clear bits, so the new bytes are ANDed into the old ones. Read low byte
  // first, they form the value 0x9ABCDEF012345678. The offset 0x3FF00 lies 256 bytes below the
  // second block and so outside the erase.
  for (int i = 0; i < 8; ++i) expected[0x3FF00 + i] &= words[i];
  std::fill(expected.begin() + 0x40000, expected.begin() + 0x80000, 0xFF);
  ASSERT_NE(Bytes(original.begin() + 0x40000, original.begin() + 0x80000),
            Bytes(0x40000, 0xFF));  // the erase did change something
  EXPECT_EQ(guestU64(*m, kResults + 0x30), 0x9ABC'DEF0'1234'5678u);
  EXPECT_TRUE(flash->contents() == expected);

  // The process id keeps test runs that happen at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("pflash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "vars.fd").string();
  {
    // The stream's own scope closes and flushes the file before save() writes to it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  ::chmod(path.c_str(), 0600);
  flash->save(path);
  EXPECT_TRUE(readFile(path) == expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A failing save reports the file-system error.
  EXPECT_THROW(flash->save((dir / "missing" / "vars.fd").string()), std::system_error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

// The image is mapped in place exactly while the flash is in read-array mode.
TEST(CFIPflashTest, ArrayMappingFollowsTheMode) {
  // Declared before the flash: its destructor unmaps through the callbacks that record here.
  std::vector<std::string> calls;
  uint8_t* mappedHost = nullptr;
  CFIPflash f(0x0400'0000, 2 * CFIPflash::blockSize, std::nullopt, false);
  // The device starts in read-array mode, so installing the mapper maps the image at once. The
  // first recorded call has base 0x04000000, which is 67108864, and both blocks.
  f.setArrayMapper(
      [&](uint8_t* host, uint64_t base, uint64_t size) {
        mappedHost = host;
        calls.push_back("map " + std::to_string(base) + " " + std::to_string(size));
        return true;
      },
      [&](uint64_t base, uint64_t) { calls.push_back("unmap " + std::to_string(base)); });
  ASSERT_EQ(calls, (std::vector<std::string>{"map 67108864 524288"}));
  ASSERT_TRUE(f.arrayMapped());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mappedHost) % HostPages::alignment, 0u);

  f.write(0x100, 4, 0x0040'0040);  // program
  // Reads must reach the device now, because a mapping left in place would answer them with array
  // data instead of the status.
  EXPECT_FALSE(f.arrayMapped());
  f.write(0x100, 4, 0x1234'5678);
  EXPECT_FALSE(f.arrayMapped());   // status mode until the guest returns
  f.write(0, 2, 0x00FF);
  EXPECT_TRUE(f.arrayMapped());
  // The guest reads the programmed word through the mapping itself.
  EXPECT_EQ(mappedHost[0x100], 0x78);
  // Map, unmap, map: the data write between them caused no call, since the device was already
  // unmapped.
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "unmap 67108864");
  f.write(0, 2, 0x00FF);  // staying in read-array mode maps nothing again
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

TEST(CFIPflashTest, AFlashOverPagesAlreadyReadWorksInThemWithoutACopy) {
  const Bytes image = pattern(kSmall);
  auto pages = HostPages::erasedFlash(image, kSmall);
  CFIPflash f(0, kSmall, pages, false);
  EXPECT_EQ(f.contents(), image);
  run(f, {W(0x100, 2, 0x40), W(0x100, 2, 0x0000)});
  // The pattern has 0x03 at offset 0x100, so a zero there comes from the program and shows that
  // the device uses these very pages.
  EXPECT_EQ(pages->data()[0x100], 0x00) << "the program lands in the pages handed over";
  // Pages of another size than the device are refused, and so is a null pointer.
  EXPECT_THROW(CFIPflash(0, kSmall, HostPages::erasedFlash(image, kSmall / 2), false), std::invalid_argument);
  EXPECT_THROW(CFIPflash(0, kSmall, std::shared_ptr<HostPages>(), false), std::invalid_argument);
}

}  // namespace
}  // namespace davoz
