// The drive against ISO images made by xorriso: files read through ATAPI READ(10)/READ(12)
// into scattered PRDs match byte for byte at the extents isoinfo lists, and the medium size the
// drive reports agrees with the volume size isoinfo finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vmm/machine/tests/FirmwareToolRun.h"
#include "vmm/storage/tests/AHCIRig.h"

namespace davoz {
namespace {

using ahcitest::Machine;
using firmwaretest::runTool;
using testsupport::AHCIDriver;
using Bytes = std::vector<uint8_t>;

// Checks the drive against outside tools instead of its own patterns. For each test the fixture
// writes two files of pseudo-random content, lets xorriso build an ISO from them and keeps what
// isoinfo prints about it. extentOf and volumeSize turn that text into sector numbers, and the
// tests then read the same sectors through the AHCI driver and compare. Both xorriso and isoinfo
// have to be installed.
struct Extent {
  uint32_t lba = 0;
  uint64_t size = 0;
};

// The extent of a file as `isoinfo -l` lists it:
// "<mode> <links> <uid> <gid> <size> <month> <day> <year> [ <lba> <flags>]  NAME;1".
Extent extentOf(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // Drops trailing blanks so that the name ends the line. On a line of blanks only, the search
    // returns npos, npos + 1 is 0, and the line becomes empty.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    // The leading spaces keep a longer name with the same ending from matching.
    const std::string entry = "  " + name + ";1";
    if (line.size() < entry.size() || line.compare(line.size() - entry.size(), entry.size(), entry) != 0) continue;
    // Brackets can touch the numbers, so they become blanks before the fields are split.
    std::replace(line.begin(), line.end(), '[', ' ');
    std::replace(line.begin(), line.end(), ']', ' ');
    std::istringstream fields(line);
    std::string mode, links, uid, gid, month, day, year;
    Extent e;
    fields >> mode >> links >> uid >> gid >> e.size >> month >> day >> year >> e.lba;
    EXPECT_FALSE(fields.fail()) << line;
    return e;
  }
  // Does not end the test: the caller gets a size of 0 and stops at its own size assertion.
  ADD_FAILURE() << name << " not in listing:\n" << listing;
  return {};
}

uint64_t volumeSize(const std::string& info) {
  const std::string label = "Volume size is: ";
  auto at = info.find(label);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no volume size in:\n" << info;
    return 0;
  }
  return std::stoull(info.substr(at + label.size()));
}

// A linear congruential generator, so equal seeds give equal files. It takes the top byte because
// the low bits repeat quickly. Seed 7 gives x = 1025555898 first, and so the byte 0x3D.
Bytes content(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525 + 1013904223;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class AHCIISO : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "src/docs");
    writeFile(dir / "src/docs/payload.bin", payload);
    writeFile(dir / "src/small.dat", small);
    auto made = runTool("xorriso -as mkisofs -V KELTOTEST -o " + iso + " " + (dir / "src"));
    ASSERT_EQ(made.status, 0) << made.output;
    auto listed = runTool("isoinfo -l -i " + iso, false);
    ASSERT_EQ(listed.status, 0) << listed.output;
    listing = listed.output;
    auto described = runTool("isoinfo -d -i " + iso, false);
    ASSERT_EQ(described.status, 0) << described.output;
    info = described.output;
  }

  // Has to stay above iso, whose initialiser uses it.
  base::testing::ScratchDir dir{"ahci-iso"};
  std::string iso = dir / "disc.iso";
  // 300001 = 146 * 2048 + 993, so the file takes 147 sectors and leaves 1055 bytes of padding.
  Bytes payload = content(300001, 7);  // spans many sectors and ends inside one
  Bytes small = content(5000, 11);
  std::string listing;
  std::string info;
};

// The PRDs of the first row hold more than the 301056 bytes read. Its 4098-byte entry is no
// multiple of 2048, so from there on sectors straddle buffer boundaries.
TEST_F(AHCIISO, FilesReadThroughPacketsMatchTheirExtents) {
  Machine m(iso);
  auto& d = m.ahci();
  d.start();
  struct Case {
    const char* name;
    Extent extent;
    const Bytes* bytes;
    bool read12;
    std::vector<uint32_t> prds;
  } cases[] = {
      {"payload by READ(10)", extentOf(listing, "PAYLOAD.BIN"), &payload, false,
       {0x10000, 0x10000, 4098, 0x10000, 0x10000, 0x10000}},
      {"payload by READ(12)", extentOf(listing, "PAYLOAD.BIN"), &payload, true, {0x40000, 0x10000, 0x10000}},
      {"small file by READ(12)", extentOf(listing, "SMALL.DAT"), &small, true, {2048, 2048, 2048}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.extent.size, c.bytes->size()) << c.name;
    // Rounds up to whole sectors: 5000 bytes become 3, and 300001 become 147, well within
    // READ(10)'s 16-bit count.
    uint32_t count = static_cast<uint32_t>((c.extent.size + 2047) / 2048);
    auto cdb = c.read12 ? AHCIDriver::read12(c.extent.lba, count)
                        : AHCIDriver::read10(c.extent.lba, static_cast<uint16_t>(count));
    auto done = d.packet(cdb, c.prds);
    ASSERT_EQ(done.tfd, 0x50u) << c.name;
    ASSERT_EQ(done.prdbc, count * 2048) << c.name;
    auto data = done.data();
    EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(c.bytes->size())), *c.bytes) << c.name;
    EXPECT_EQ(Bytes(data.begin() + static_cast<ptrdiff_t>(c.bytes->size()), data.end()),
              Bytes(data.size() - c.bytes->size(), 0))
        << c.name << ": the last sector is padded with zeros";
  }
}

TEST_F(AHCIISO, VolumeDescriptorAndMediumSize) {
  Machine m(iso);
  auto& d = m.ahci();
  d.start();
  uint64_t volume = volumeSize(info);
  EXPECT_EQ(m.controller->sectors(), volume);

  // ISO 9660 places the primary volume descriptor in sector 16, with type 1, then the identifier,
  // and the volume name from byte 40.
  auto pvd = d.packet(AHCIDriver::read10(16, 1), {2048}).data();
  ASSERT_EQ(pvd.size(), 2048u);
  EXPECT_EQ(pvd[0], 1) << "primary volume descriptor";
  EXPECT_EQ(std::string(pvd.begin() + 1, pvd.begin() + 6), "CD001");
  EXPECT_EQ(std::string(pvd.begin() + 40, pvd.begin() + 49), "KELTOTEST");

  auto be32 = [](const Bytes& b, size_t at) {
    // The first byte is widened before the shift; as an int, a value of 0x80 or more would
    // overflow at 24 bits.
    return static_cast<uint64_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  };
  auto capacity = d.packet({0x25}, {8}).data();
  ASSERT_EQ(capacity.size(), 8u);
  EXPECT_EQ(be32(capacity, 0), volume - 1);
  EXPECT_EQ(be32(capacity, 4), 2048u);

  auto toc = d.packet({0x43, 0, 0, 0, 0, 0, 1, 0x03, 0x24}, {804}).data();
  // A 4-byte header and two 8-byte descriptors, track 1 and lead-out, each with its address 4
  // bytes in, hence offsets 8 and 16.
  ASSERT_EQ(toc.size(), 20u);
  EXPECT_EQ(be32(toc, 8), 0u) << "track 1 starts at sector 0";
  EXPECT_EQ(be32(toc, 16), volume) << "lead-out";
  auto msf = d.packet({0x43, 0x02, 0, 0, 0, 0, 1, 0x03, 0x24}, {804}).data();
  ASSERT_EQ(msf.size(), 20u);
  // Minute, second and frame addresses start 150 frames before sector 0 and count 75 frames per
  // second. A volume of 350 sectors gives 500 frames, so 0 minutes, 6 seconds and 50 frames.
  uint64_t frames = volume + 150;
  EXPECT_EQ(Bytes(msf.begin() + 16, msf.end()),
            (Bytes{0, static_cast<uint8_t>(frames / 4500), static_cast<uint8_t>(frames / 75 % 60),
                   static_cast<uint8_t>(frames % 75)}));

  auto track = d.packet({0x52, 1, 0, 0, 0, 1, 0, 0, 36}, {36}).data();
  ASSERT_EQ(track.size(), 36u);
  EXPECT_EQ(be32(track, 24), volume);
  EXPECT_EQ(be32(track, 28), volume - 1);

  // One sector past the volume is refused.
  EXPECT_EQ(d.packet(AHCIDriver::read12(static_cast<uint32_t>(volume), 1), {2048}).tfd, 0x451u);
  // The last sector still reads, so the refusal above falls exactly on the boundary.
  EXPECT_EQ(d.packet(AHCIDriver::read12(static_cast<uint32_t>(volume - 1), 1), {2048}).tfd, 0x50u);
}

}  // namespace
}  // namespace davoz
