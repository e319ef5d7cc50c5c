// The drive's answers to ATAPI packets and ATA commands, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vmm/storage/AHCIATAPI.h"

namespace davoz::ahci {
namespace {

using Bytes = std::vector<uint8_t>;

// Unlisted trailing bytes stay zero, so cdb({0x25}) is 0x25 followed by eleven zeros. The list may
// hold at most 12 bytes, since std::copy does not check the room in the array.
std::array<uint8_t, 12> cdb(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, 12> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Takes the characters without a terminating NUL; padding spaces in the literal count towards the
// reply's length.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// At 2048 bytes a sector. READ CAPACITY reports the last address rather than this count, hence
// 0x0007FFFF in its answer.
constexpr uint64_t kOneGiB = 524288;  // sectors

// Replies are compared whole, length included. Several packets leave the allocation length zero or
// ask for more than the reply holds, yet expect the full answer: atapiCommand itself does not cut
// the data to the requested length.
TEST(AHCIATAPI, FixedAnswers) {
  Bytes sense(18, 0);
  sense[0] = 0x70;
  // Additional length: the 10 bytes that follow byte 7 of the 18-byte reply.
  sense[7] = 10;
  Bytes discInfo(34, 0);
  // The length field leaves out its own two bytes: 34 - 2 = 0x20 here, 36 - 2 = 0x22 in the track
  // information below.
  discInfo[1] = 0x20;
  discInfo[2] = 0x0E;
  discInfo[3] = discInfo[4] = discInfo[5] = discInfo[6] = 1;
  for (int i = 16; i < 24; ++i) discInfo[i] = 0xFF;
  Bytes trackInfo(36, 0);
  trackInfo[1] = 0x22;
  trackInfo[2] = trackInfo[3] = 1;
  trackInfo[5] = 0x04;
  trackInfo[6] = 0x01;
  // Big-endian track size, followed in bytes 28 to 31 by the last address, one less: 0x0007FFFF.
  trackInfo[24] = 0x00, trackInfo[25] = 0x08, trackInfo[26] = 0x00, trackInfo[27] = 0x00;  // 524288
  trackInfo[28] = 0x00, trackInfo[29] = 0x07, trackInfo[30] = 0xFF, trackInfo[31] = 0xFF;
  // An 8-byte header and space-padded fields of 8, 16 and 4 bytes make 36; header byte 4 counts
  // what follows it, 36 - 5 = 0x1F.
  const Bytes inquiry = concat({{0x05, 0x80, 0x05, 0x32, 0x1F, 0, 0, 0}, text("KELTO   "),
                                text("Virtual DVD-ROM "), text("1.0 ")});
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
    Bytes answer;
  } cases[] = {
      {"REQUEST SENSE", cdb({0x03, 0, 0, 0, 18}), sense},
      {"INQUIRY", cdb({0x12, 0, 0, 0, 36}), inquiry},
      {"INQUIRY with EVPD", cdb({0x12, 1, 0x80, 0, 0xFF}), inquiry},
      {"MODE SENSE(6)", cdb({0x1A, 0, 0x2A, 0, 0xFF}), Bytes(8, 0)},
      {"MODE SENSE(10)", cdb({0x5A, 0, 0x2A, 0, 0, 0, 0, 0xFF, 0xFF}), Bytes(12, 0)},
      {"READ CAPACITY of 1 GiB", cdb({0x25}), {0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00}},
      {"GET CONFIGURATION", cdb({0x46, 0x02}), {0, 0, 0, 4, 0, 0, 0, 0x10}},
      {"GET EVENT STATUS", cdb({0x4A, 1, 0, 0, 0x10}), {0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00}},
      {"READ DISC INFORMATION", cdb({0x51}), discInfo},
      {"READ TRACK INFORMATION ignores the address", cdb({0x52, 1, 0, 0, 0, 7}), trackInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atapiCommand(c.cdb, kOneGiB), ATAPIReply(ATAPIData{c.answer})) << c.name;
  }
}

// Success without data is an empty ATAPIData, which must stay distinct from ATAPIFail, the
// refusal.
TEST(AHCIATAPI, CommandsWithoutDataAndUnknownOnes) {
  for (uint8_t op : {0x00, 0x1B, 0x1E, 0x2A, 0x35, 0x55, 0x5B, 0xAC, 0xBD}) {
    EXPECT_EQ(atapiCommand(cdb({op}), 100), ATAPIReply(ATAPIData{})) << std::hex << int(op);
  }
  // Media-changing and vendor commands the drive does not have.
  for (uint8_t op : {0x01, 0x04, 0x2B, 0xA1, 0xAD, 0xBB, 0xBE, 0xFF}) {
    EXPECT_EQ(atapiCommand(cdb({op}), 100), ATAPIReply(ATAPIFail{})) << std::hex << int(op);
  }
}

// A read passes when start + count does not exceed the medium: 99 + 1 fits in 100, 99 + 2 does
// not, and a count of 0 is still refused from 101. The wide values catch lost bytes and wrapping:
// count 0x0102 cut to its low byte would be 2 and pass, and 0xFFFFFFFF + 1 in 32 bits would wrap
// to 0.
TEST(AHCIATAPI, ReadRangesAgainstTheMedium) {
  constexpr uint64_t sectors = 100;
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
    ATAPIReply reply;
  } cases[] = {
      {"READ(10) last sector", cdb({0x28, 0, 0, 0, 0, 99, 0, 0, 1}), ATAPIRead{99, 1}},
      {"READ(10) one past the end", cdb({0x28, 0, 0, 0, 0, 99, 0, 0, 2}), ATAPIFail{}},
      {"READ(10) count 0 at the end", cdb({0x28, 0, 0, 0, 0, 100, 0, 0, 0}), ATAPIRead{100, 0}},
      {"READ(10) count 0 beyond the end", cdb({0x28, 0, 0, 0, 0, 101, 0, 0, 0}), ATAPIFail{}},
      {"READ(10) 16-bit count", cdb({0x28, 0, 0, 0, 0, 0, 0, 0x01, 0x02}), ATAPIFail{}},
      {"READ(10) big-endian fields", cdb({0x28, 0, 0, 0, 0, 0x20, 0, 0, 0x40}), ATAPIRead{0x20, 0x40}},
      {"READ(12) whole medium", cdb({0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 100}), ATAPIRead{0, 100}},
      {"READ(12) 32-bit count", cdb({0xA8, 0, 0, 0, 0, 1, 0x01, 0, 0, 0}), ATAPIFail{}},
      {"READ(12) highest LBA", cdb({0xA8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}), ATAPIFail{}},
      {"READ(12) largest count", cdb({0xA8, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), ATAPIFail{}},
  };
  for (const auto& c : cases) EXPECT_EQ(atapiCommand(c.cdb, sectors), c.reply) << c.name;
  // A medium larger than 32-bit LBAs can reach: the largest request still adds up.
  EXPECT_EQ(atapiCommand(cdb({0xA8, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), uint64_t{1} << 40),
            ATAPIReply(ATAPIRead{0xFFFFFFFF, 0xFFFFFFFF}));
}

// Bit 1 of packet byte 1 selects MSF, byte 2 the format, byte 6 the first track. The leading
// length omits its own two bytes: 0x12 for a 20-byte reply with track 1 and the lead-out (track
// 0xAA), 0x0A for a 12-byte reply with one descriptor.
TEST(AHCIATAPI, ReadTOCFormats) {
  // 1000 sectors: lead-out at 1150 frames = 00:15:25 in MSF, 0x3E8 as LBA.
  struct Case {
    const char* name;
    std::array<uint8_t, 12> cdb;
    Bytes answer;
  } cases[] = {
      {"format 0 MSF from track 1", cdb({0x43, 0x02, 0, 0, 0, 0, 1}),
       {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x14, 0xAA, 0x00,
        0x00, 0x00, 0x0F, 0x19}},
      {"format 0 LBA from track 0", cdb({0x43, 0, 0, 0, 0, 0, 0}),
       {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0xAA, 0x00,
        0x00, 0x00, 0x03, 0xE8}},
      {"format 0 from track 2 gives only the lead-out", cdb({0x43, 0, 0, 0, 0, 0, 2}),
       {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0xAA, 0x00, 0x00, 0x00, 0x03, 0xE8}},
      {"lead-out track number", cdb({0x43, 0, 0, 0, 0, 0, 0xAA}),
       {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0xAA, 0x00, 0x00, 0x00, 0x03, 0xE8}},
      {"format 1 session information", cdb({0x43, 0, 1, 0, 0, 0, 0}),
       {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"format 1 MSF", cdb({0x43, 0x02, 1}),
       {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00}},
      {"old-style session request in the control byte", cdb({0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}),
       {0x00, 0x0A, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"control byte 0x80 is not a session request", cdb({0x43, 0, 0, 0, 0, 0, 1, 0, 0, 0x80}),
       {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0xAA, 0x00,
        0x00, 0x00, 0x03, 0xE8}},
      {"format 2 answers like format 0", cdb({0x43, 0, 2, 0, 0, 0, 1}),
       {0x00, 0x12, 0x01, 0x01, 0x00, 0x14, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0xAA, 0x00,
        0x00, 0x00, 0x03, 0xE8}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atapiCommand(c.cdb, 1000), ATAPIReply(ATAPIData{c.answer})) << c.name;
  }
}

// MSF adds 150 frames, at 75 frames a second: 4350 + 150 = 4500 is exactly one minute. The minute
// must fit a byte, so 1151849, giving 255:59:74, is the last exact address and larger ones stay at
// that value.
TEST(AHCIATAPI, MSFAddresses) {
  struct Case {
    uint64_t address;
    std::array<uint8_t, 4> msf;
  } cases[] = {
      {0, {0, 0, 2, 0}},
      {74, {0, 0, 2, 74}},
      {75, {0, 0, 3, 0}},
      {4350, {0, 1, 0, 0}},
      {1151849, {0, 255, 59, 74}},
      {1151850, {0, 0xFF, 0x3B, 0x4A}},
      {uint64_t{1} << 33, {0, 0xFF, 0x3B, 0x4A}},
  };
  for (const auto& c : cases) EXPECT_EQ(tocAddress(c.address, true), c.msf) << c.address;
  // The LBA form is big-endian and keeps the low 32 bits, so the leading 0x12 is dropped.
  EXPECT_EQ(tocAddress(0x1234567890, false), (std::array<uint8_t, 4>{0x34, 0x56, 0x78, 0x90}));
}

TEST(AHCIATAPI, IdentifyPacketDevice) {
  auto id = identifyPacketDevice();
  // Words are stored low byte first, so bytes 0x80, 0x85 read as 0x8580.
  auto word = [&](int w) { return id[2 * w] | id[2 * w + 1] << 8; };
  // ATA strings put the first character of each pair in the word's high byte, so the high byte is
  // appended first.
  auto ataString = [&](int first, int words) {
    std::string s;
    for (int w = first; w < first + words; ++w) {
      s += static_cast<char>(word(w) >> 8);
      s += static_cast<char>(word(w) & 0xFF);
    }
    return s;
  };
  EXPECT_EQ(id[0], 0x80);
  EXPECT_EQ(id[1], 0x85);
  EXPECT_EQ(ataString(10, 10), "KELTO0000001        ");
  EXPECT_EQ(ataString(23, 4), "1.0     ");
  EXPECT_EQ(ataString(27, 20), "KELTO Virtual DVD-ROM                   ");
  std::map<int, int> words{{0, 0x8580}, {49, 0x0300}, {53, 3}, {63, 7}, {64, 3}, {80, 0x01F0}};
  // The skipped words hold the strings checked above. Each remaining word must match the map or be
  // zero, so a newly set word fails here until it is listed.
  for (int w = 0; w < 256; ++w) {
    if ((w >= 10 && w <= 19) || (w >= 23 && w <= 46)) continue;
    EXPECT_EQ(word(w), words.count(w) ? words[w] : 0) << "word " << w;
  }
}

// Tries all 256 command codes, so accepting an unlisted one fails just as refusing a listed one
// does.
TEST(AHCIATAPI, ATACommandsWithoutData) {
  std::set<int> accepted{0x00, 0x08, 0x90, 0xE0, 0xE1, 0xE3, 0xE5, 0xE6, 0xE7, 0xEA, 0xEF};
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(ataSucceedsWithoutData(static_cast<uint8_t>(c)), accepted.count(c) == 1) << std::hex << c;
  }
}

}  // namespace
}  // namespace davoz::ahci
