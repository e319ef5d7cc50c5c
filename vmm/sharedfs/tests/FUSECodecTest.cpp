/*
 * Checks the FUSE wire format and the host translations on plain bytes and numbers, with no server
 * running and no file opened. Messages are built with the Writer or a reply function, then read
 * back field by field with the Reader, so a moved or resized field shows up as a wrong value.
 * Expected results are mostly literal numbers, because they are fixed by the protocol and must not
 * follow a changed constant. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "vmm/sharedfs/FSError.h"
#include "vmm/sharedfs/FUSE.h"
#include "vmm/sharedfs/HostFS.h"

namespace davoz {
namespace {

// The fields add up to 40 bytes. The length written in the header and the real buffer size are
// separate, so a test can make them disagree; resize cuts the header short or pads it with 0xab.
std::vector<uint8_t> header(uint32_t len, size_t bufferSize) {
  FUSE::Writer w;
  w.u32(len);
  w.u32(15);
  w.u64(0x1122334455667788ull);
  w.u64(9);
  w.u32(501);
  w.u32(20);
  w.u32(77);
  // Padding: the parsed header compared below has seven fields and leaves this word out.
  w.u32(0xdeadbeef);
  auto d = w.data();
  d.resize(bufferSize, 0xab);
  return d;
}

TEST(FUSECodecTest, ParseRequestChecksLengths) {
  struct Case {
    uint32_t len;
    size_t buffer;
    std::optional<FUSE::ParseError::Kind> error;
    size_t body;
  };
  // A buffer under 40 bytes is short whatever its length field says. Otherwise the length must be
  // at least 40 and at most the buffer size: 48 in a 64-byte buffer gives a body of 48 - 40 = 8.
  const Case cases[] = {
      {40, 39, FUSE::ParseError::short_, 0},
      {40, 40, std::nullopt, 0},
      {41, 40, FUSE::ParseError::badLength, 0},
      {39, 40, FUSE::ParseError::badLength, 0},
      {48, 64, std::nullopt, 8},  // bytes after len never reach the body
  };
  for (const auto& c : cases) {
    auto buf = header(c.len, c.buffer);
    if (c.error) {
      try {
        FUSE::parseRequest(buf);
        // Reached only if parseRequest did not throw.
        ADD_FAILURE() << "len " << c.len << " buffer " << c.buffer;
      } catch (const FUSE::ParseError& e) {
        EXPECT_EQ(e.kind, *c.error) << "len " << c.len;
      }
      continue;
    }
    auto r = FUSE::parseRequest(buf);
    EXPECT_EQ(r.body.size(), c.body);
    EXPECT_EQ(r.header, (FUSE::InHeader{c.len, 15, 0x1122334455667788ull, 9, 501, 20, 77}));
  }
}

TEST(FUSECodecTest, ReaderFailsWithoutMoving) {
  std::vector<uint8_t> data = {1, 0, 2, 0, 0, 0, 'a', 'b', 0, 'c'};
  FUSE::Reader r(data);
  EXPECT_EQ(r.u16(), 1);
  EXPECT_EQ(r.u32(), 2u);
  // Six of the ten bytes are used, and the four left are too few for a u64. The position must stay
  // at 6 for the name to be read next.
  EXPECT_THROW(r.u64(), FUSE::ParseError);
  EXPECT_EQ(r.pos(), 6u);
  EXPECT_EQ(r.cName(), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_THROW(r.cName(), FUSE::ParseError);  // no terminator follows "c"
  EXPECT_THROW(r.skip(-1), FUSE::ParseError);
  EXPECT_THROW(r.skip(2), FUSE::ParseError);
  // The name took "a", "b" and its zero byte, 6 + 3 = 9; the three failed calls after it moved
  // nothing.
  EXPECT_EQ(r.pos(), 9u);
  EXPECT_EQ(r.rest().size(), 1u);
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(FUSECodecTest, OpcodesWithoutACase) {
  for (uint32_t raw : {0u, 7u, 19u, 41u, 48u, 49u, 51u, 1000u}) EXPECT_FALSE(FUSE::opFromRaw(raw)) << raw;
  EXPECT_EQ(FUSE::opFromRaw(50), FUSE::Op::syncfs);
  EXPECT_EQ(FUSE::toString(FUSE::Op::copyFileRange), "copyFileRange");
  int count = 0;
  for (uint32_t raw = 0; raw < 64; ++raw) count += FUSE::opFromRaw(raw).has_value();
  // 0 to 50 is 51 values, less the six gaps 0, 7, 19, 41, 48 and 49. A new opcode below 64 changes
  // this count.
  EXPECT_EQ(count, 45);
}

TEST(FUSECodecTest, ErrorReplyDropsThePayload) {
  std::vector<uint8_t> payload(100, 1);
  auto err = FUSE::reply(5, 2, payload);
  ASSERT_EQ(err.size(), 16u);
  FUSE::Reader r(err);
  EXPECT_EQ(r.u32(), 16u);
  // Errors travel negated, so error 2 is read back as -2.
  EXPECT_EQ(static_cast<int32_t>(r.u32()), -2);
  EXPECT_EQ(r.u64(), 5u);
  auto ok = FUSE::reply(6, 0, payload);
  EXPECT_EQ(ok.size(), 116u);
  // The low byte of the little-endian length, 16 + 100.
  EXPECT_EQ(ok[0], 116);
}

TEST(FUSECodecTest, RecordSizes) {
  FUSE::Writer w;
  FUSE::Attr().encode(w);
  ASSERT_EQ(w.size(), FUSE::attrSize);
  FUSE::Reader r(w.data());
  // Offset 64 is the link count; 4 bytes for it and 12 skipped lead to the block size at 80.
  r.skip(64);
  EXPECT_EQ(r.u32(), 1u);  // nlink
  r.skip(12);
  EXPECT_EQ(r.u32(), 4096u);  // blksize
  EXPECT_EQ(FUSE::entryOut(3, FUSE::Attr(), 1).size(), FUSE::entryOutSize);
  EXPECT_EQ(FUSE::attrOut(FUSE::Attr(), 1).size(), FUSE::attrOutSize);
}

TEST(FUSECodecTest, DirentSizesAndLimit) {
  struct Case {
    size_t nameLen;
    size_t size;
  };
  // A record is 24 bytes plus the name, rounded up to a multiple of 8: 24 + 8 stays 32, while 24 +
  // 9 = 33 becomes 40. The padding counts towards the limit.
  for (auto c : {Case{1, 32}, Case{8, 32}, Case{9, 40}}) {
    FUSE::Writer w;
    std::vector<uint8_t> name(c.nameLen, 'n');
    EXPECT_TRUE(FUSE::appendDirent(w, 1, 1, 8, name, 1000));
    EXPECT_EQ(w.size(), c.size) << c.nameLen;
    // One byte short of the limit: nothing written.
    FUSE::Writer tight;
    EXPECT_FALSE(FUSE::appendDirent(tight, 1, 1, 8, name, c.size - 1));
    EXPECT_EQ(tight.size(), 0u);
  }
}

TEST(FUSECodecTest, LinuxErrnoTable) {
  // Numbers without a translation become 5 (EIO), including 0 and -1, so a failure is never
  // reported as success. The two numberings overlap: host 35 is Linux 11, but host 11 gives 5.
  const std::pair<int32_t, int32_t> cases[] = {
      {1, 1},   {2, 2},   {4, 4},   {9, 9},    {13, 13},  {17, 17},  {28, 28},  {30, 30},
      {34, 34}, {35, 11}, {45, 95}, {60, 110}, {62, 40},  {63, 36},  {66, 39},  {69, 122},
      {78, 38}, {84, 75}, {93, 61}, {102, 95}, {0, 5},    {-1, 5},   {3, 5},    {8, 5},
      {10, 5},  {11, 5},  {15, 5},  {19, 5},   {25, 5},   {32, 5},   {33, 5},   {1000, 5},
  };
  for (auto [host, linux] : cases) EXPECT_EQ(FUSE::linuxErrno(host), linux) << host;
}

TEST(FUSECodecTest, HostErrnoRoundTripsByName) {
  // Real Linux errno values become the host numbering and come back unchanged on the wire.
  for (int e : {EPERM, ENOENT, EAGAIN, ELOOP, ENAMETOOLONG, ENOTEMPTY, ENOSYS, EOVERFLOW, ENODATA,
                EOPNOTSUPP, EDQUOT, ETIMEDOUT, EXDEV, EROFS})
    EXPECT_EQ(FUSE::linuxErrno(hostfs::hostErrno(e)), e) << e;
  // Linux numbers EDEADLK 35, which in the host numbering means EAGAIN, so it cannot pass through
  // unchanged.
  EXPECT_EQ(hostfs::hostErrno(EDEADLK), herr::kEDEADLK);
}

TEST(FUSECodecTest, OpenFlagTranslation) {
  struct Case {
    uint32_t linux;
    int32_t host;
    bool writes;
  };
  // The same bit can mean different things on each side: 0x200 truncates on Linux but creates on
  // the host. Creating or truncating counts as writing even with read-only access, and so does
  // access mode 3, although its host flags are 0.
  const Case cases[] = {
      {0, 0x0, false},
      {1 | 0x400, 0x1, true},  // O_APPEND dropped
      {2, 0x2, true},
      {3, 0x0, true},
      {0x40, 0x200, true},
      {0x80, 0x800, false},
      {0x200, 0x400, true},
      {0x400, 0x0, false},
      {0x2 | 0x40 | 0x80 | 0x200, 0x2 | 0x200 | 0x800 | 0x400, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FUSE::hostOpenFlags(c.linux), c.host) << std::hex << c.linux;
    EXPECT_EQ(FUSE::openWrites(c.linux), c.writes) << std::hex << c.linux;
  }
}

TEST(FUSECodecTest, InitNegotiation) {
  struct Case {
    uint32_t major, minor, flags;
    size_t size;
    uint32_t replyMinor, replyFlags;
  };
  // The minor version is capped at 31 and only flags the kernel offered are returned. Minor 22
  // gets the short 24-byte form. A newer major gets just version 7.31 with the rest zero, so that
  // the kernel can retry with 7.
  const Case cases[] = {
      {7, 31, 0xffffffff, 64, 31, 0x400021},
      {7, 36, 0x1, 64, 31, 0x1},
      {7, 22, 0x20, 24, 22, 0x20},
      {8, 0, 0xffffffff, 24, 31, 0},
  };
  for (const auto& c : cases) {
    auto out = FUSE::initReply(c.major, c.minor, 131072, c.flags, 1 << 20);
    ASSERT_EQ(out.size(), c.size) << c.major << "." << c.minor;
    FUSE::Reader r(out);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.u32(), c.replyMinor);
    EXPECT_EQ(r.u32(), c.major == 7 ? 131072u : 0u);
    EXPECT_EQ(r.u32(), c.replyFlags);
    if (c.size == 64) {
      EXPECT_EQ(r.u16(), 16);
      EXPECT_EQ(r.u16(), 12);
      EXPECT_EQ(r.u32(), 1048576u);
      EXPECT_EQ(r.u32(), 1u);
      // The page limit matches the write limit: 1048576 / 4096 = 256.
      EXPECT_EQ(r.u16(), 256);
    }
  }
}

}  // namespace
}  // namespace davoz
