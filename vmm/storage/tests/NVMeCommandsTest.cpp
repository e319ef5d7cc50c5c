// The NVMe command set: admin commands, identify data, features, I/O commands and PRP walking.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include <cstring>

#include "vmm/storage/StorageSettings.h"
#include "vmm/storage/tests/NVMeRig.h"

namespace davoz::testing {
namespace {

using testsupport::NVMeBuffer;
using testsupport::NVMeDriver;

// Builds the value from the highest byte down, so the lowest address ends up in the low bits: the
// bytes 34 12 at `at` with n = 2 give 0x1234. The result holds at most 8 bytes.
uint64_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// Cuts out exactly n bytes, keeping padding spaces and NULs, so a comparison also covers how a
// field is filled up.
std::string text(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::string(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
}

// Takes the command by value and returns the copy, so one template can be given another address.
// The address is split over dwords 6 (low half) and 7 (high half); the second pointer in dwords 8
// and 9 stays as it was.
nvme::Command withPRP(nvme::Command c, uint64_t prp1) {
  c[6] = static_cast<uint32_t>(prp1);
  c[7] = static_cast<uint32_t>(prp1 >> 32);
  return c;
}

// The cases run in order against one controller and lean on each other: queue 1 created by "CQ of
// 64 entries" is the one later found taken, served by a submission queue, refused deletion while
// in use and finally deleted. Moving or removing a case changes the statuses of those after it.
TEST(NVMeAdmin, QueueCreationAndDeletionStatuses) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  // One page holds 64 submission entries of 64 bytes, the largest queue accepted here. The queues
  // may share it because no command is ever sent through them.
  uint64_t ring = rig.ram.alloc(64 * 64, 4096);
  // The size is zero-based and sits above the queue id in dword 10: createCQ(1, 63) sends
  // 0x003F0001 and asks for 64 entries, while size 0 asks for one entry and is refused. Bit 0 of
  // flags says the ring is physically contiguous.
  auto createCQ = [&](uint32_t qid, uint32_t qsize, uint32_t flags = 1) {
    return d.admin(withPRP(NVMeDriver::command(0x05, 0, {qsize << 16 | qid, flags}), ring)).status;
  };
  // Dword 11 carries the id of the completion queue in its upper half, so that queue has to exist
  // before this command can succeed.
  auto createSQ = [&](uint32_t qid, uint32_t qsize, uint32_t cqid, uint32_t flags = 1) {
    return d.admin(withPRP(NVMeDriver::command(0x01, 0, {qsize << 16 | qid, cqid << 16 | flags}), ring)).status;
  };
  auto del = [&](uint8_t op, uint32_t qid) { return d.admin(NVMeDriver::command(op, 0, {qid})).status; };

  struct Case {
    const char* name;
    std::function<uint16_t()> run;
    // The status code type is in the bits above the low byte and the code in the low byte: 0x102
    // is type 1, code 2, while 0x002 is a generic error.
    uint16_t status;
  } cases[] = {
      {"CQ size 1", [&] { return createCQ(1, 0); }, 0x102},
      {"CQ size 65", [&] { return createCQ(1, 64); }, 0x102},
      {"CQ id 0", [&] { return createCQ(0, 3); }, 0x101},
      {"CQ id 16", [&] { return createCQ(16, 3); }, 0x101},
      {"CQ not contiguous", [&] { return createCQ(1, 3, 0); }, 0x002},
      {"CQ of 64 entries", [&] { return createCQ(1, 63); }, 0x000},
      {"CQ id taken", [&] { return createCQ(1, 3); }, 0x101},
      {"SQ for a missing CQ", [&] { return createSQ(1, 3, 2); }, 0x100},
      {"SQ for the admin CQ", [&] { return createSQ(1, 3, 0); }, 0x100},
      {"SQ size 1", [&] { return createSQ(1, 0, 1); }, 0x102},
      {"SQ not contiguous", [&] { return createSQ(1, 3, 1, 0); }, 0x002},
      {"SQ id 16", [&] { return createSQ(16, 3, 1); }, 0x101},
      {"SQ", [&] { return createSQ(1, 3, 1); }, 0x000},
      {"SQ id taken", [&] { return createSQ(1, 3, 1); }, 0x101},
      {"delete CQ still in use", [&] { return del(0x04, 1); }, 0x10C},
      {"delete admin SQ", [&] { return del(0x00, 0); }, 0x101},
      {"delete admin CQ", [&] { return del(0x04, 0); }, 0x101},
      {"delete missing SQ", [&] { return del(0x00, 2); }, 0x101},
      {"delete SQ", [&] { return del(0x00, 1); }, 0x000},
      {"delete CQ", [&] { return del(0x04, 1); }, 0x000},
      {"delete CQ again", [&] { return del(0x04, 1); }, 0x101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.status);
  }
  // What was created has been deleted again, and the refused commands left nothing behind: just
  // the admin pair remains.
  EXPECT_EQ(rig.nvme->submissionQueues().size(), 1u);
  EXPECT_EQ(rig.nvme->completionQueues().size(), 1u);
}

// The completion queue is given a base 0x123 bytes into a page and must be stored with the page's
// own address. The zero-based sizes 7 and 3 become 8 and 4 entries, and the upper half of dword 11
// becomes vector 9 for the completion queue and completion queue 3 for the submission queue.
TEST(NVMeAdmin, CreatedQueuesTakePageAlignedBasesAndTheirVector) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  uint64_t ring = rig.ram.alloc(8192, 4096);
  ASSERT_EQ(d.admin(withPRP(NVMeDriver::command(0x05, 0, {7u << 16 | 3, 9u << 16 | 1}), ring + 0x123)).status, 0);
  ASSERT_EQ(d.admin(withPRP(NVMeDriver::command(0x01, 0, {3u << 16 | 2, 3u << 16 | 1}), ring + 4096)).status, 0);
  EXPECT_EQ(rig.nvme->completionQueues()[3], (NVMeController::CQ{ring, 8, 0, 0, true, false, 9}));
  EXPECT_EQ(rig.nvme->submissionQueues()[2], (NVMeController::SQ{ring + 4096, 4, 0, 0, 3}));
}

// Both rigs offer MSI-X, but the second one alone switches it on. Vector 16 is accepted by the
// first and refused with 0x108 by the second, where 15 is still in range.
TEST(NVMeAdmin, InterruptVectorIsCheckedOnlyWithMSIXEnabled) {
  NVMeRig intx(NVMeOptions().withMSIX());
  ASSERT_TRUE(intx.driver->enable());
  auto cq = withPRP(NVMeDriver::command(0x05, 0, {3u << 16 | 1, 16u << 16 | 3}), intx.ram.alloc(4096, 4096));
  EXPECT_EQ(intx.driver->admin(cq).status, 0);

  NVMeRig msix(NVMeOptions().withMSIX());
  msix.enableMSIX();
  ASSERT_TRUE(msix.driver->enable());
  // Guest addresses belong to one rig's memory, so the reused command needs a ring from the second
  // rig's RAM.
  cq = withPRP(cq, msix.ram.alloc(4096, 4096));
  EXPECT_EQ(msix.driver->admin(cq).status, 0x108);
  // The refused attempt created no queue, so id 1 is still free and just the vector has to change.
  cq[11] = 15u << 16 | 3;
  EXPECT_EQ(msix.driver->admin(cq).status, 0);
}

// The whole 4096-byte structure is compared with one built from zeros, so a byte the controller
// sets without an entry here fails the test. A new capability needs its field added below.
TEST(NVMeAdmin, IdentifyControllerOfAWritableDisk) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  std::vector<uint8_t> id;
  ASSERT_EQ(rig.driver->identify(1, 0, &id).status, 0);
  ASSERT_EQ(id.size(), 4096u);
  std::vector<uint8_t> expected(4096, 0);
  // Stores the n low bytes of v, lowest first: put(80, 0x00010400, 4) writes 00 04 01 00.
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) expected[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Pads with spaces up to the field's width, as identify strings have no terminator. The text
  // must not be longer than width, since the unsigned padding count would wrap.
  auto putText = [&](size_t at, size_t width, const std::string& s) {
    std::string padded = s + std::string(width - s.size(), ' ');
    std::memcpy(expected.data() + at, padded.data(), width);
  };
  put(0, 0x1234, 2);
  put(2, 0x1234, 2);
  putText(4, 20, NVMeController::serialFor(rig.path, 0));
  putText(24, 40, "KELTO Virtual NVMe");
  putText(64, 8, "1.0");
  put(72, 6, 1);
  // The largest transfer as a power of two of 4096-byte pages: 4096 << 5 is 128 KiB, the limit at
  // which the I/O tests see 256 blocks of 512 bytes pass and 257 fail.
  put(77, 5, 1);
  put(78, 1, 2);
  put(80, 0x00010400, 4);
  put(258, 0x030303, 3);
  // Queue entry sizes as powers of two, the same value for minimum and maximum: 6 in the low byte
  // for 64-byte submissions, 4 in the high byte for 16-byte completions.
  put(512, 0x4466, 2);
  put(516, 1, 4);
  // Bits 2 and 3 announce dataset management and write zeroes. A read-only image reports 0 here,
  // as it refuses both.
  put(520, 0x000C, 2);
  // Bit 0 announces a volatile write cache, and the two bits above it that a flush may name all
  // namespaces at once, which the flush of nsid 0xFFFFFFFF relies on.
  put(525, 0x07, 1);
  // The subsystem name is checked on its own below; here it only has to be where it belongs.
  const std::string nqn = text(id, 768, 43);
  // The prefix is 27 characters and 16 more follow it, which differ between images. Copying the
  // name as read leaves those 16 unchecked, but a nonzero byte after the 43rd still fails the
  // comparison.
  EXPECT_EQ(nqn.substr(0, 27), "nqn.2014-08.com.kelto:nvme:") << nqn;
  std::memcpy(expected.data() + 768, nqn.data(), nqn.size());
  EXPECT_EQ(id, expected);
}

// Linux groups controllers into subsystems by this name (or, without one, by serial and model)
// and refuses a second controller with the same id in one subsystem: an install image and a
// disk must not look like one subsystem.
TEST(NVMeAdmin, ControllersOnTwoImagesNameTwoSubsystems) {
  // Enables the rig's controller and reads its name from the 256-byte field, which must hold a NUL
  // and nothing but NULs after it.
  auto name = [](NVMeRig& rig) {
    EXPECT_TRUE(rig.driver->enable());
    std::vector<uint8_t> id;
    EXPECT_EQ(rig.driver->identify(1, 0, &id).status, 0);
    const std::string nqn = text(id, 768, 256);
    const size_t end = nqn.find('\0');
    EXPECT_NE(end, std::string::npos) << "not terminated";
    if (end == std::string::npos) return nqn;
    EXPECT_EQ(nqn.find_first_not_of('\0', end), std::string::npos);
    return nqn.substr(0, end);
  };
  auto disk = std::make_unique<NVMeRig>();
  NVMeRig iso(NVMeOptions().bytes(40 * 2048).block(2048).ro());
  const std::string diskName = name(*disk), isoName = name(iso);
  EXPECT_NE(diskName, isoName);
  // The image is locked while its controller lives: the next start opens it again.
  base::testing::ScratchDir kept("nvme-kept");
  // The file is moved out from under the first rig so that it can be opened again under one fixed
  // path. The lock belongs to the open descriptor, not to the name, so the rename works while the
  // controller still holds it.
  const std::string image = kept / "disk.img";
  ASSERT_EQ(::rename(disk->path.c_str(), image.c_str()), 0);
  disk.reset();
  NVMeRig first(NVMeOptions().existing(image));
  const std::string firstName = name(first);
  first.nvme.reset();
  first.driver.reset();
  NVMeRig again(NVMeOptions().existing(image));
  EXPECT_EQ(name(again), firstName) << "the same image keeps its name";
}

// A guest names disks by serial (/dev/disk/by-id): each controller of a machine has its own, the
// same on every start, in the 20-character ASCII field padded with spaces.
TEST(NVMeAdmin, EachControllerHasASerialOfItsOwn) {
  // The serial is computed from path and slot alone. The literal value pins the calculation
  // itself: a change that is still consistent with itself would pass the first check and fail the
  // second.
  const std::string serial = NVMeController::serialFor("/vm/Disk.img", 3);
  EXPECT_EQ(serial, NVMeController::serialFor("/vm/Disk.img", 3));
  EXPECT_EQ(serial, "KELTO1C9C701C0DDED71") << "a new serial would rename the guest's disks";
  // The three others differ from it in the slot alone, in the path alone, and in both.
  for (const auto& other : {NVMeController::serialFor("/vm/Disk.img", 1), NVMeController::serialFor("/vm/Disk2.img", 3),
                            NVMeController::serialFor("/vm/ISO.iso", 1)}) {
    EXPECT_NE(other, serial);
  }
  // An empty path, a 4096-character path and a two-digit slot must still fill exactly 20
  // characters. A space is not accepted either, so a computed serial never depends on padding.
  for (const auto& [path, slot] : std::vector<std::pair<std::string, int>>{{"", 0}, {"/vm/Disk.img", 3}, {std::string(4096, 'x'), 99}}) {
    const std::string s = NVMeController::serialFor(path, slot);
    EXPECT_EQ(s.size(), 20u) << s;
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; })) << s;
  }

  struct Case {
    const char* name;
    std::string serial;
    // The 20 bytes expected at offset 4: a full serial as it is, and "ABC" followed by 17 spaces.
    std::string field;
  } cases[] = {
      {"given", serial, serial},
      {"short", "ABC", "ABC" + std::string(17, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NVMeRig rig(NVMeOptions().serialNumber(c.serial));
    ASSERT_TRUE(rig.driver->enable());
    std::vector<uint8_t> id;
    ASSERT_EQ(rig.driver->identify(1, 0, &id).status, 0);
    EXPECT_EQ(text(id, 4, 20), c.field);
  }
  // Without a serial in its options, the controller takes the one for its image path and slot 0.
  NVMeRig unnamed;
  EXPECT_EQ(unnamed.nvme->serial(), NVMeController::serialFor(unnamed.path, 0));
}

// A read-only image has no optional write commands and no write cache to announce, so both
// controller fields are 0.
TEST(NVMeAdmin, IdentifyOfAReadOnlyInstallImage) {
  NVMeRig rig(NVMeOptions().bytes(40 * 2048).block(2048).ro());
  ASSERT_TRUE(rig.driver->enable());
  std::vector<uint8_t> ctrl, ns;
  ASSERT_EQ(rig.driver->identify(1, 0, &ctrl).status, 0);
  EXPECT_EQ(le(ctrl, 520, 2), 0u);
  EXPECT_EQ(ctrl[525], 0);
  EXPECT_EQ(text(ctrl, 24, 40), "KELTO Virtual NVMe                      ");
  ASSERT_EQ(rig.driver->identify(0, 1, &ns).status, 0);
  std::vector<uint8_t> expected(4096, 0);
  // Size, capacity and use are three 8-byte counts of blocks: 40 * 2048 bytes in blocks of 2048
  // make 40. That fits the lowest byte, and the others stay zero.
  for (size_t at : {0u, 8u, 16u}) expected[at] = 40;
  expected[99] = 1;  // NSATTR: write protected
  // The block size of the first LBA format as a power of two: 1 << 11 is 2048.
  expected[130] = 11;
  EXPECT_EQ(ns, expected);
}

// The block size plays no part: the 512-byte disk is protected as soon as it is opened read-only,
// and reports 0 when it is writable.
TEST(NVMeAdmin, OnlyAReadOnlyImageIsAWriteProtectedNamespace) {
  struct Case {
    const char* name;
    NVMeOptions options;
    uint8_t nsattr;
  } cases[] = {
      {"system disk", NVMeOptions().bytes(64 * 512), 0},
      {"install image", NVMeOptions().bytes(64 * 2048).block(2048).ro(), 1},
      {"read-only disk", NVMeOptions().bytes(64 * 512).ro(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NVMeRig rig(c.options);
    ASSERT_TRUE(rig.driver->enable());
    std::vector<uint8_t> ns;
    ASSERT_EQ(rig.driver->identify(0, 1, &ns).status, 0);
    EXPECT_EQ(ns[99], c.nsattr);
  }
}

TEST(NVMeAdmin, IdentifyNamespaceListsAndErrors) {
  NVMeRig rig(NVMeOptions().bytes(64 * 4096).block(4096));
  ASSERT_TRUE(rig.driver->enable());
  struct Case {
    uint8_t cns;
    uint32_t nsid;
    uint16_t status;
    // The first four bytes of the returned page, compared just when the command succeeds. For the
    // list of active namespaces (0x02) they hold the first id above nsid: after 0 comes 1, and
    // after 1 the list is empty.
    uint32_t firstDword;
  } cases[] = {
      {0x00, 1, 0x000, 64},  // NSZE
      {0x00, 2, 0x00B, 0},
      {0x00, 0, 0x00B, 0},
      {0x02, 0, 0x000, 1},
      {0x02, 1, 0x000, 0},
      {0x03, 1, 0x000, 0},
      {0x03, 2, 0x00B, 0},
      {0x10, 0, 0x002, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cns " << int(c.cns) << " nsid " << c.nsid);
    std::vector<uint8_t> data;
    EXPECT_EQ(rig.driver->identify(c.cns, c.nsid, &data).status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(le(data, 0, 4), c.firstDword);
      if (c.cns == 0) {
        // Blocks of 4096 bytes are 1 << 12.
        EXPECT_EQ(data[130], 12);
      } else {
        // Past the first dword the remaining 4096 - 4 = 4092 bytes have to be zero, which ends a
        // list after its first entry.
        EXPECT_EQ(std::count(data.begin() + 4, data.end(), 0), 4092);
      }
    }
  }
}

TEST(NVMeAdmin, FeaturesAndNumberOfQueues) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  // Opcode 0x09 sets a feature and 0x0A reads it; the feature id goes in dword 10 and the new
  // value in dword 11.
  auto feature = [&](bool set, uint32_t fid, uint32_t cdw11 = 0) {
    return rig.driver->admin(NVMeDriver::command(set ? 0x09 : 0x0A, 0, {fid, cdw11}));
  };
  // The zero-based count of granted queue pairs, as the runner's settings give it.
  for (const uint32_t n : {0u, 1u, 3u, 14u}) {
    SCOPED_TRACE(n);
    rig.nvme->setGrantedQueues(n);
    auto got = feature(false, 0x07);
    EXPECT_EQ(got.status, 0);
    // The same zero-based count stands in both halves, for submission and completion queues: n = 3
    // gives 0x00030003, four of each.
    EXPECT_EQ(got.result, n | n << 16);
    // The request asks for four pairs every time, yet the answer is the granted count and not the
    // asked one: with n = 14 it is 0x000E000E.
    auto set = feature(true, 0x07, 0x0003'0003);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.result, n | n << 16);
  }
  rig.nvme->setGrantedQueues(StorageSettings{}.nvmeQueues);
  // 0xFFFF is no valid count in either half, so both halves are tried on their own.
  EXPECT_EQ(feature(true, 0x07, 0x0000'FFFF).status, 0x002);
  EXPECT_EQ(feature(true, 0x07, 0xFFFF'0000).status, 0x002);

  // The write cache starts switched on, and switching it off must show in the next read.
  EXPECT_EQ(feature(false, 0x06).result, 1u);
  EXPECT_EQ(feature(true, 0x06, 0).status, 0);
  EXPECT_EQ(feature(false, 0x06).result, 0u);
  // These features are accepted but have no value to give: the read returns 0, and a write of all
  // ones succeeds with result 0.
  for (uint32_t fid : {0x01u, 0x02u, 0x04u, 0x05u, 0x08u, 0x0Au, 0x0Bu}) {
    SCOPED_TRACE(fid);
    auto got = feature(false, fid), set = feature(true, fid, 0xFFFF'FFFF);
    EXPECT_EQ((std::pair(got.status, got.result)), (std::pair<uint16_t, uint32_t>(0, 0)));
    EXPECT_EQ((std::pair(set.status, set.result)), (std::pair<uint16_t, uint32_t>(0, 0)));
  }
  for (uint32_t fid : {0x00u, 0x03u, 0x09u, 0x0Cu, 0x80u}) {
    SCOPED_TRACE(fid);
    EXPECT_EQ(feature(false, fid).status, 0x002);
    EXPECT_EQ(feature(true, fid).status, 0x002);
  }
}

// With no cache announced, even reading the feature is an invalid field, not a value of 0.
TEST(NVMeAdmin, WriteCacheFeatureIsRefusedOnAReadOnlyImage) {
  NVMeRig rig(NVMeOptions().ro());
  ASSERT_TRUE(rig.driver->enable());
  EXPECT_EQ(rig.driver->admin(NVMeDriver::command(0x0A, 0, {0x06})).status, 0x002);
  EXPECT_EQ(rig.driver->admin(NVMeDriver::command(0x09, 0, {0x06, 1})).status, 0x002);
}

TEST(NVMeAdmin, AbortEventRequestAndUnknownOpcodes) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  // Abort succeeds as a command but aborts nothing: bit 0 set in the result tells the guest that
  // the named command was not aborted.
  auto abort = d.admin(NVMeDriver::command(0x08, 0, {0x0001'0001}));
  EXPECT_EQ((std::pair(abort.status, abort.result)), (std::pair<uint16_t, uint32_t>(0, 1)));
  EXPECT_EQ(d.admin(NVMeDriver::command(0x7E)).status, 0x001);
  EXPECT_EQ(d.admin(NVMeDriver::command(0x10)).status, 0x001);
  // The event request stays outstanding; the next command completes with its own CID.
  d.submit(0, NVMeDriver::command(0x0C));
  EXPECT_FALSE(d.poll(0));
  auto next = d.admin(NVMeDriver::command(0x08));
  // The head has caught up with the driver's tail, so the controller took the event request off
  // the queue as well, and a waiting request does not hold up the commands behind it.
  EXPECT_EQ(next.sqHead, d.queue(0).sqTail);
  EXPECT_FALSE(d.poll(0));
}

// The length is a zero-based count of dwords: 1022 gives 1023 * 4 = 4092 bytes. A count far above
// a page is cut to 4096. The buffer is filled with 0xAA beforehand, so both a short and an
// overlong write show.
TEST(NVMeAdmin, LogPageIsZerosOfTheAskedLength) {
  NVMeRig rig;
  ASSERT_TRUE(rig.driver->enable());
  auto& d = *rig.driver;
  struct Case {
    uint32_t numdl, numdu;
    size_t bytes;
  } cases[] = {{0, 0, 4}, {1, 0, 8}, {1022, 0, 4092}, {1023, 0, 4096}, {0xFFFF, 0xFFFF, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto buf = d.buffer(8192);
    d.write(buf, std::vector<uint8_t>(8192, 0xAA));
    // The low half of the count shares dword 10 with the log page id, and the high half goes in
    // dword 11.
    auto cmd = NVMeDriver::command(0x02, 0xFFFF'FFFF, {c.numdl << 16 | 0x02, c.numdu});
    NVMeDriver::setData(cmd, buf);
    EXPECT_EQ(d.admin(cmd).status, 0);
    auto out = d.read(buf);
    EXPECT_EQ(std::count(out.begin(), out.begin() + static_cast<ptrdiff_t>(c.bytes), 0), static_cast<long>(c.bytes));
    EXPECT_EQ(std::count(out.begin() + static_cast<ptrdiff_t>(c.bytes), out.end(), 0xAA), static_cast<long>(8192 - c.bytes));
  }
  auto bad = NVMeDriver::command(0x02, 0, {0x02});
  bad[6] = 0x10;  // not guest RAM
  EXPECT_EQ(d.admin(bad).status, 0x004);
}

// The image's host calls, passed on to the kernel and recorded in order (successful transfers
// only: a transfer that would have waited is redone). Each sync notes whether the completion the
// test awaits had already been posted when it ran, and may be made to fail.
class RecordingIO : public ImageIO {
 public:
  // Notes the call after it has returned. On failure nothing runs between the host call and the
  // return, so errno reaches the caller untouched.
  ssize_t vectored(int fd, const iovec* iov, int count, int64_t offset, bool write, int flags) override {
    const ssize_t n = ImageIO::vectored(fd, iov, count, offset, write, flags);
    if (n >= 0) note(write ? "write" : "read");
    return n;
  }
  int syncData(int fd) override { return sync(fd, "fdatasync"); }
  int syncAll(int fd) override { return sync(fd, "fsync"); }

  // Hands over the calls since the last take and empties the list, so a test step sees just its
  // own.
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }
  // Reads and clears the mark, so one early completion is not counted again in the next step.
  bool postedBeforeASync() {
    std::lock_guard guard(lock_);
    return std::exchange(postedBeforeSync_, false);
  }
  // Whether the completion awaited is in its queue; set before the command is submitted.
  std::function<bool()> posted;
  // An errno value that syncs fail with, or 0 to let them through. It is atomic because the test
  // thread sets it while a worker may be the one syncing.
  std::atomic<int> failSyncsWith{0};

 private:
  void note(const char* call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
  }
  // The completion is looked for before the kernel is asked to sync: if it is already there, the
  // guest could have seen the write as done while its data was still volatile. A sync made to fail
  // is noted too, but never reaches the kernel.
  int sync(int fd, const char* call) {
    note(call);
    if (posted && posted()) {
      std::lock_guard guard(lock_);
      postedBeforeSync_ = true;
    }
    if (int err = failSyncsWith.load()) {
      // Fails as the system call would, with errno set last so that nothing in between can
      // overwrite it.
      errno = err;
      return -1;
    }
    return std::string(call) == "fsync" ? ImageIO::syncAll(fd) : ImageIO::syncData(fd);
  }
  // Guards the list and the mark, which a worker thread may change while the test reads them.
  std::mutex lock_;
  std::vector<std::string> calls_;
  bool postedBeforeSync_ = false;
};

// Whether the next completion of the driver's queue `cq` is already in guest memory.
std::function<bool()> nextCompletionPosted(NVMeRig& rig, uint16_t cq) {
  // A copy of the queue's state at this moment, so earlier completions must have been consumed
  // first. The entry at the head is 16 bytes, with the phase bit as bit 16 of its last dword: for
  // head 2 that dword is at 2 * 16 + 12 = 44. The entry is new once the bit equals the phase the
  // driver expects.
  const auto q = rig.driver->queue(cq);
  return [&ram = rig.ram, q] {
    const auto dw3 = static_cast<uint32_t>(ram.read(q.cqBase + uint64_t{q.cqHead} * 16 + 12, 4));
    return static_cast<bool>(dw3 >> 16 & 1) == q.phase;
  };
}

// Force Unit Access is bit 30 of dword 12, well above the block count in the low half, so it can
// be or-ed into a finished command.
constexpr uint32_t kFUA = 1u << 30;

// Several cases break two rules at once to fix which one is reported. The namespace comes before
// the opcode, the range before the transfer size, and both of these before write protection: 65
// blocks of 2048 bytes are 130 KiB and give 0x002, not 0x282.
TEST(NVMeIO, CommandStatusesInTheOrderChecked) {
  // 1 MiB writable 512-byte namespace (2048 blocks) and a 128-block read-only 2048-byte one.
  NVMeRig rw;
  NVMeRig ro(NVMeOptions().bytes(128 * 2048).block(2048).ro());
  for (NVMeRig* r : {&rw, &ro}) r->bringUp(16);
  auto buf = rw.driver->buffer(0x20000);
  auto roBuf = ro.driver->buffer(0x20000);
  // Splits the start block over dwords 10 and 11 and stores the block count less one. A start of
  // ~0 with 2 blocks would wrap to an end of 1, which looks in range, so the controller must not
  // rely on the plain sum.
  auto cmd = [](uint8_t op, uint32_t nsid, uint64_t slba, uint32_t nlb, const NVMeBuffer& b, uint32_t cdw11extra = 0) {
    auto c = NVMeDriver::command(op, nsid, {static_cast<uint32_t>(slba), static_cast<uint32_t>(slba >> 32) | cdw11extra, nlb - 1});
    NVMeDriver::setData(c, b);
    return c;
  };
  struct Case {
    const char* name;
    NVMeRig* rig;
    nvme::Command command;
    uint16_t status;
  } cases[] = {
      {"read 128 KiB", &rw, cmd(0x02, 1, 0, 256, buf), 0x000},
      {"read 128.5 KiB", &rw, cmd(0x02, 1, 0, 257, buf), 0x002},
      {"read ending at the last block", &rw, cmd(0x02, 1, 2047, 1, buf), 0x000},
      {"read one block past the end", &rw, cmd(0x02, 1, 2047, 2, buf), 0x080},
      {"read at an overflowing LBA", &rw, cmd(0x02, 1, ~0ull, 2, buf), 0x080},
      {"read of nsid all", &rw, cmd(0x02, 0xFFFF'FFFF, 0, 1, buf), 0x00B},
      {"read of nsid 2", &rw, cmd(0x02, 2, 0, 1, buf), 0x00B},
      {"out of range beats size", &rw, cmd(0x02, 1, 2040, 300, buf), 0x080},
      {"flush of nsid all", &rw, cmd(0x00, 0xFFFF'FFFF, 0, 1, buf), 0x000},
      {"flush of nsid 0", &rw, cmd(0x00, 0, 0, 1, buf), 0x00B},
      {"unknown opcode", &rw, cmd(0x7F, 1, 0, 1, buf), 0x001},
      {"unknown opcode, bad nsid", &rw, cmd(0x7F, 3, 0, 1, buf), 0x00B},
      {"write zeroes past the end", &rw, cmd(0x08, 1, 2000, 49, buf), 0x080},
      {"write zeroes beyond 128 KiB", &rw, cmd(0x08, 1, 0, 2048, buf), 0x000},
      {"read-only write", &ro, cmd(0x01, 1, 0, 1, roBuf), 0x282},
      {"read-only write out of range", &ro, cmd(0x01, 1, 127, 2, roBuf), 0x080},
      {"read-only write too large", &ro, cmd(0x01, 1, 0, 65, roBuf), 0x002},
      {"read-only write zeroes", &ro, cmd(0x08, 1, 99, 1, roBuf), 0x282},
      {"read-only deallocate", &ro, cmd(0x09, 1, 0, 1, roBuf), 0x282},
      {"read-only flush", &ro, cmd(0x00, 1, 0, 1, roBuf), 0x000},
      {"read-only read", &ro, cmd(0x02, 1, 127, 1, roBuf), 0x000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = c.rig->driver->run(1, c.command);
    EXPECT_EQ(done.status, c.status);
    // These I/O commands return nothing in the result dword, whether they succeed or fail.
    EXPECT_EQ(done.result, 0u);
  }
}

TEST(NVMeIO, ReadsAndWritesMoveDataThroughScatteredPages) {
  NVMeRig rig;
  rig.bringUp(16);
  auto& d = *rig.driver;
  struct Case {
    const char* name;
    size_t bytes;
    // Where the data starts in its first page and where the PRP list starts in its own. A list at
    // 0xFF8 has one 8-byte slot left before the page ends and one at 0xFE8 has three, so a long
    // transfer has to follow the list into another page.
    uint64_t offset, listOffset;
  } cases[] = {
      {"one block", 512, 0, 0},
      {"within one page at an offset", 1024, 0xC00, 0},
      {"two pages", 8192, 0, 0},
      {"12 KiB from offset 0x200 uses a list", 12288, 0x200, 0},
      {"128 KiB", 0x20000, 0, 0},
      {"list chained after one entry", 0x20000, 0x400, 0xFF8},
      {"list chained after three entries", 0x10000, 0, 0xFE8},
  };
  // Moves on after each case, so no case reads blocks that an earlier one wrote.
  uint64_t lba = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t nlb = static_cast<uint32_t>(c.bytes / 512);
    auto buf = d.buffer(c.bytes, c.offset, c.listOffset);
    // Reads first, against the image's original contents, then writes new data through the same
    // pages. This tests both directions with one layout.
    EXPECT_EQ(d.run(1, NVMeDriver::rw(false, lba, nlb, buf)).status, 0);
    std::vector<uint8_t> want(rig.original.begin() + static_cast<ptrdiff_t>(lba * 512),
                              rig.original.begin() + static_cast<ptrdiff_t>(lba * 512 + c.bytes));
    EXPECT_EQ(d.read(buf), want);
    auto fresh = randomBytes(c.bytes, static_cast<uint32_t>(lba) + 1);
    d.write(buf, fresh);
    EXPECT_EQ(d.run(1, NVMeDriver::rw(true, lba, nlb, buf)).status, 0);
    // rig.original follows what the guest wrote and serves as the model of the whole image.
    std::copy(fresh.begin(), fresh.end(), rig.original.begin() + static_cast<ptrdiff_t>(lba * 512));
    lba += nlb;
  }
  EXPECT_EQ(d.run(1, NVMeDriver::command(0x00, 1)).status, 0);
  // Comparing the complete file also catches a write that landed outside its range.
  EXPECT_EQ(readFile(rig.path), rig.original);
}

TEST(NVMeIO, MalformedDataPointersGiveTransferErrors) {
  NVMeRig rig;
  rig.bringUp(16);
  auto& d = *rig.driver;
  auto image = readFile(rig.path);
  // 12 KiB that start 0x200 into a page touch four pages, so the second pointer must lead to a
  // list. The cases with 24 blocks (24 * 512 = 12288) reuse this layout and spoil one pointer of
  // it.
  auto list = d.buffer(12288, 0x200);
  struct Case {
    const char* name;
    uint64_t prp1, prp2;
    uint32_t nlb;
  } cases[] = {
      {"list not 8-byte aligned", list.prp1, list.prp2 + 4, 24},
      {"PRP1 outside RAM", 0x1000, list.prp2, 1},
      {"PRP1 running off the end of RAM", NVMeRig::kRAM + NVMeRig::kSize - 256, 0, 1},
      {"PRP2 outside RAM", list.prp1, 0x2000, 16},
      {"list outside RAM", list.prp1, 0x3000, 24},
      {"list at the very top of the address space", list.prp1, ~0ull & ~7ull, 24},
      {"list ends early", list.prp1, NVMeRig::kRAM + NVMeRig::kSize - 8, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads and writes both have to turn the pointers down; the write must do so without touching
    // the image.
    for (bool write : {false, true}) {
      auto cmd = NVMeDriver::rw(write, 0, c.nlb, list);
      cmd[6] = static_cast<uint32_t>(c.prp1);
      cmd[7] = static_cast<uint32_t>(c.prp1 >> 32);
      cmd[8] = static_cast<uint32_t>(c.prp2);
      cmd[9] = static_cast<uint32_t>(c.prp2 >> 32);
      EXPECT_EQ(d.run(1, cmd).status, 0x004);
    }
  }
  // A list entry that is not page-aligned.
  rig.ram.write(list.prp2, 8, list.pieces[1].first + 8);
  // Comes last because the entry is changed in guest memory, which breaks the list that the cases
  // above share.
  EXPECT_EQ(d.run(1, NVMeDriver::rw(false, 0, 24, list)).status, 0x004);
  EXPECT_EQ(readFile(rig.path), image);
}

TEST(NVMeIO, WriteZeroesClearsExactlyTheRange) {
  NVMeRig rig;
  rig.bringUp(16);
  // Unaligned edges around an aligned interior; no transfer-size limit.
  struct Case {
    // Block 7 starts at byte 3584 and 300 blocks end at 157184, so both ends lie inside a
    // 4096-byte page. The last case is 512 KiB, four times the limit for data transfers, and ends
    // with the image's last block.
    uint64_t slba;
    uint32_t nlb;
  } cases[] = {{3, 1}, {7, 300}, {1024, 1024}};
  for (const auto& c : cases) {
    // No data pointer is set, as the command moves no guest data.
    auto cmd = NVMeDriver::command(0x08, 1, {static_cast<uint32_t>(c.slba), 0, c.nlb - 1});
    EXPECT_EQ(rig.driver->run(1, cmd).status, 0);
    std::fill_n(rig.original.begin() + static_cast<ptrdiff_t>(c.slba * 512), c.nlb * 512, 0);
  }
  EXPECT_EQ(readFile(rig.path), rig.original);
}

TEST(NVMeIO, DeallocateReleasesWholeGranulesOnly) {
  NVMeRig rig(NVMeOptions().bytes(4 << 20));
  rig.bringUp(16);
  auto& d = *rig.driver;
  // Some file systems allocate blocks only at write-back, so the file is synced before its
  // allocation is measured.
  ASSERT_EQ(::fsync(::open(rig.path.c_str(), O_RDONLY)), 0);
  uint64_t before = allocatedBytes(rig.path);
  // Each range takes 16 bytes: four of attributes left at 0, the block count at offset 4 and the
  // start block at offset 8, low bytes first. The number of ranges is sent less one, so the list
  // must not be empty. Attribute value 4 asks for deallocation.
  auto dsm = [&](std::vector<std::pair<uint64_t, uint32_t>> ranges, uint32_t attributes) {
    std::vector<uint8_t> list(ranges.size() * 16, 0);
    for (size_t i = 0; i < ranges.size(); ++i) {
      for (int b = 0; b < 4; ++b) list[i * 16 + 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(ranges[i].second >> (8 * b));
      for (int b = 0; b < 8; ++b) list[i * 16 + 8 + static_cast<size_t>(b)] = static_cast<uint8_t>(ranges[i].first >> (8 * b));
    }
    auto buf = d.buffer(list.size(), 0xF00);
    d.write(buf, list);
    auto cmd = NVMeDriver::command(0x09, 1, {static_cast<uint32_t>(ranges.size() - 1), attributes});
    NVMeDriver::setData(cmd, buf);
    return d.run(1, cmd).status;
  };
  // Attribute clear: nothing happens.
  EXPECT_EQ(dsm({{0, 2048}}, 0), 0);
  // One range past the end spoils the whole list.
  EXPECT_EQ(dsm({{0, 2048}, {8000, 500}}, 4), 0x080);
  // The image has 4 MiB / 512 = 8192 blocks and the second range would end at 8500. That nothing
  // was released shows the whole list is checked before the first range is acted on.
  EXPECT_EQ(rig.nvme->trimmedBytes(), 0u);
  EXPECT_EQ(readFile(rig.path), rig.original);
  EXPECT_EQ(allocatedBytes(rig.path), before);

  // 1 MiB from block 0, a range of zero blocks, and 3 blocks inside one granule.
  EXPECT_EQ(dsm({{0, 2048}, {4096, 0}, {6001, 3}}, 4), 0);
  // Just the first range counts, 2048 * 512 bytes. The empty range adds nothing, and the three
  // blocks are less than a granule, so they keep their data, as the last comparison shows.
  EXPECT_EQ(rig.nvme->trimmedBytes(), 1u << 20);
  // Written as a sum because the counts are unsigned. It is a bound and not an equality, since how
  // much is allocated is up to the file system.
  EXPECT_LE(allocatedBytes(rig.path) + (1u << 20), before);
  auto now = readFile(rig.path);
  EXPECT_EQ(std::count(now.begin(), now.begin() + (1 << 20), 0), 1 << 20);
  EXPECT_TRUE(std::equal(now.begin() + (1 << 20), now.end(), rig.original.begin() + (1 << 20)));
}

// A host disk that refuses a write (here the process's file-size limit) fails the command for the
// guest and is named once on standard error, however often the guest retries.
TEST(NVMeIO, AHostWriteErrorIsLoggedOnceWithTheImageAndErrno) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "worker" : "inline");
    // The pattern is anchored at both ends and holds a single line, so a second message from a
    // retry would not match.
    const std::string expected =
        "^nvme: .*/disk.img: yazma başarısız: " + std::string(std::strerror(EFBIG)) + " \\(errno 27\\)\n$";
    auto writeThreeTimesOverTheLimit = [&] {
      // Made in the child: a fork keeps only the forking thread, not the rig's worker.
      NVMeRig rig(NVMeOptions().asyncIO(async));
      rig.bringUp(16);
      ::signal(SIGXFSZ, SIG_IGN);
      // Set after the rig is up, so its image could still be created. Block 100 starts at byte
      // 51200, far past the limit of 4096, and with SIGXFSZ ignored the write returns EFBIG
      // instead of killing the process.
      rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto data = randomBytes(512, 5);
      // Counts the writes that did not fail as expected and becomes the exit code, so 0 means that
      // all three were refused with 0x004.
      int good = 0;
      for (int i = 0; i < 3; ++i)
        if (rig.driver->writeBlocks(1, 100, data, 512).status != 0x004) ++good;  // data transfer error
      // _Exit neither flushes stdio nor runs destructors, so anything buffered has to be written
      // out first.
      std::fflush(stderr);
      std::_Exit(good);
    };
    EXPECT_EXIT(writeThreeTimesOverTheLimit(), ::testing::ExitedWithCode(0), expected);
  }
}

// The controller reports a volatile write cache, so a journal commit comes as a write with Force
// Unit Access: it must be on stable storage before the guest sees it complete, and with the cache
// switched off so must every write.
TEST(NVMeIO, ForcedAndUncachedWritesAreSyncedBeforeTheyComplete) {
  struct Case {
    const char* name;
    uint8_t opcode;
    uint32_t cdw12;
    bool cacheOn;
    // The exact host calls in order. Write zeroes does not pass through the recorded transfer
    // call, so its list holds the sync or nothing.
    std::vector<std::string> calls;
  } cases[] = {
      {"write", 0x01, 0, true, {"write"}},
      {"FUA write", 0x01, kFUA, true, {"write", "fdatasync"}},
      {"write, cache off", 0x01, 0, false, {"write", "fdatasync"}},
      {"FUA write, cache off", 0x01, kFUA, false, {"write", "fdatasync"}},
      {"FUA read", 0x02, kFUA, true, {"read"}},
      {"read, cache off", 0x02, 0, false, {"read"}},
      {"write zeroes", 0x08, 0, true, {}},
      {"FUA write zeroes", 0x08, kFUA, true, {"fdatasync"}},
      {"write zeroes, cache off", 0x08, 0, false, {"fdatasync"}},
  };
  for (bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (worker)" : " (inline)"));
      auto io = std::make_shared<RecordingIO>();
      NVMeRig rig(NVMeOptions().asyncIO(async).through(io));
      rig.bringUp(16);
      if (!c.cacheOn) {
        ASSERT_EQ(rig.driver->admin(NVMeDriver::command(0x09, 0, {0x06, 0})).status, 0);
      }
      auto& d = *rig.driver;
      auto buf = d.buffer(8 * 512);
      const auto data = randomBytes(8 * 512, 7);
      d.write(buf, data);
      // Both forms cover blocks 16 to 23: write zeroes carries the count as 7, less one, while
      // rw() takes the 8.
      auto cmd = c.opcode == 0x08 ? NVMeDriver::command(0x08, 1, {16, 0, 7}) : NVMeDriver::rw(c.opcode == 0x01, 16, 8, buf);
      cmd[12] |= c.cdw12;
      // Drops what was recorded so far, such as the sync made by switching the cache off, leaving
      // just the calls of the command under test.
      io->take();
      // Taken after the admin commands and right before the submission, so that it watches exactly
      // this command's completion on queue 1.
      io->posted = nextCompletionPosted(rig, 1);
      EXPECT_EQ(d.run(1, cmd).status, 0);
      EXPECT_EQ(io->take(), c.calls);
      EXPECT_FALSE(io->postedBeforeASync()) << "the guest saw the command complete before the sync";
      if (c.opcode == 0x01) {
        std::copy(data.begin(), data.end(), rig.original.begin() + 16 * 512);
      } else if (c.opcode == 0x08) {
        std::fill_n(rig.original.begin() + 16 * 512, 8 * 512, 0);
      }
      EXPECT_EQ(readFile(rig.path), rig.original);
    }
  }
}

// Data that may be lost with the host's power is not reported written: a write whose sync fails
// fails, and the failure is logged.
TEST(NVMeIO, AWriteWhoseSyncFailsFails) {
  for (bool fua : {true, false}) {
    SCOPED_TRACE(fua ? "FUA" : "cache off");
    auto io = std::make_shared<RecordingIO>();
    NVMeRig rig(NVMeOptions().through(io));
    rig.bringUp(16);
    if (!fua) {
      ASSERT_EQ(rig.driver->admin(NVMeDriver::command(0x09, 0, {0x06, 0})).status, 0);
    }
    // Set after the cache has been switched off, because that step syncs as well and would fail in
    // place of the write.
    io->failSyncsWith = EIO;
    auto buf = rig.driver->buffer(512);
    auto cmd = NVMeDriver::rw(true, 3, 1, buf);
    if (fua) cmd[12] |= kFUA;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rig.driver->run(1, cmd).status, nvme::status::internalError);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvme: " + rig.path + ": fdatasync başarısız: " + std::strerror(EIO) + " (errno 5)\n"),
              std::string::npos)
        << log;
  }
}

// Switching the cache off leaves nothing in it: what earlier writes left there is made stable
// before the guest hears the cache is gone, once.
TEST(NVMeIO, SwitchingTheWriteCacheOffSyncsEarlierWrites) {
  auto io = std::make_shared<RecordingIO>();
  NVMeRig rig(NVMeOptions().through(io));
  rig.bringUp(16);
  auto& d = *rig.driver;
  EXPECT_EQ(d.writeBlocks(1, 5, randomBytes(512, 2), 512).status, 0);
  EXPECT_EQ(io->take(), (std::vector<std::string>{"write"}));
  struct Step {
    uint32_t cdw11;
    // The host calls each step must cause. Going from on to off syncs, even when nothing was
    // written since; repeating off or switching back on does not.
    std::vector<std::string> calls;
  } steps[] = {{0, {"fsync"}}, {0, {}}, {1, {}}, {0, {"fsync"}}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.cdw11);
    // Feature commands complete on the admin queue, whose head moves with every step, so the check
    // is made anew each time.
    io->posted = nextCompletionPosted(rig, 0);
    const auto c = d.admin(NVMeDriver::command(0x09, 0, {0x06, step.cdw11}));
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.result, step.cdw11);
    EXPECT_EQ(io->take(), step.calls);
    EXPECT_FALSE(io->postedBeforeASync());
  }
  // A cache that cannot be emptied stays on.
  EXPECT_EQ(d.admin(NVMeDriver::command(0x09, 0, {0x06, 1})).status, 0);
  io->failSyncsWith = EIO;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(d.admin(NVMeDriver::command(0x09, 0, {0x06, 0})).status, nvme::status::internalError);
  ::testing::internal::GetCapturedStderr();
  // The failed switch must leave the old value in force. Were the cache reported as off, the guest
  // would stop flushing while earlier writes could still be lost.
  EXPECT_EQ(d.admin(NVMeDriver::command(0x0A, 0, {0x06})).result, 1u);
}

// 0x8000 bytes are 64 blocks, written and read back with the worker enabled. The read past block
// 2047 shows that errors come back with the same status as without it.
TEST(NVMeIO, AsynchronousWorkerGivesTheSameResults) {
  NVMeRig rig(NVMeOptions().asyncIO());
  rig.bringUp(16);
  auto& d = *rig.driver;
  auto data = randomBytes(0x8000, 3);
  EXPECT_EQ(d.writeBlocks(1, 100, data, 512).status, 0);
  std::vector<uint8_t> back;
  EXPECT_EQ(d.readBlocks(1, 100, 64, 512, back).status, 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(d.readBlocks(1, 2047, 2, 512, back).status, 0x080);
}

}  // namespace
}  // namespace davoz::testing
