// The virtio file-system device on the PCI bus in front of the real shared-folder server: identity
// and configuration, requests end to end through ShareFS, the DRIVER_OK gate, replies cut to the
// guest's buffers, resets while the worker is busy, suspend state and the environment factory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vmm/machine/tests/LineLog.h"
#include "base/Semaphore.h"
#include "base/testing/ScratchDir.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"
#include "vmm/testsupport/VirtioDriver.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/VirtioFSPCI.h"
#include "vmm/virtio/core/VirtioPCIWindow.h"
#include "vmm/virtio/tests/GuestLayout.h"

namespace davoz {
namespace {

using FUSE::Op;
using testing::Body;
using testsupport::VirtQueueDriver;
using Used = VirtQueueDriver::Used;

using virtiotest::kRAM;
// Large enough for the request-limit test, which places two requests of maxRequestBytes + 4096
// bytes each in this RAM. If that limit grows, this size may have to grow with it.
constexpr uint64_t kFSRAMSize = 8 << 20;
constexpr int kFSSlot = 10;
constexpr uint8_t DRIVER_OK = VirtioPCITransport::DRIVER_OK;

// The file system's PCI function as the UEFI board places it.
VirtioPCIPlacement fsOnPCI(bool msix, bool trace = false) {
  // The class code fills the upper three bytes of the dword at configuration offset 0x08, so
  // 0x018000 with revision 1 reads back as 0x01800001. The three MSI-X vectors leave one for
  // configuration changes and one for either queue; with 0 the function falls back on INTx.
  return {.classCode = 0x018000,
          .msixVectors = msix ? 3 : 0,
          .traceTag = trace ? std::optional(base::LogTag::traceFS) : std::nullopt};
}

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// A guest with a virtio-fs function at slot 10 over one share "docs" of a scratch folder. The
// test owns the worker queue, so it can hold the worker busy.
struct FSMachine {
  // Declared first and so destroyed last: the share folder outlives the server and the files it
  // holds open.
  base::testing::ScratchDir dir;
  testsupport::FakeGuestRAM memory{kRAM, kFSRAMSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kFSRAMSize, 3};
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the host's SPIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  testsupport::MMIOBus bus;
  testsupport::PCIDriver firmware{bus};
  std::shared_ptr<ShareFS> fs;
  std::shared_ptr<base::SerialQueue> worker =
      std::make_shared<base::SerialQueue>("test.virtio-fs");
  std::shared_ptr<VirtioFSPCI> device;
  std::shared_ptr<VirtioPCIWindow> window;  // its PCI function
  std::vector<bool> lines;
  std::vector<std::string> traced;
  std::unique_ptr<testsupport::VirtioPCIDriver> driver;
  // Goes into the header of the next request and is then incremented, so two requests built by one
  // machine never carry the same id.
  uint64_t unique = 100;

  explicit FSMachine(bool traceTransport = false) {
    // The files are written before ShareFS is constructed, so the share folder exists by the time
    // the server gets its path.
    testing::writeFile(dir / "share/hello.txt", "merhaba dünya\n");
    testing::writeFile(dir / "share/big.bin", std::string(4096, 'x'));
    fs = std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", dir / "share", false}}, 1 << 20,
                                   [](const std::string&) {});
    // The server leaves one line here for a handled request, which lets tests count the requests
    // that reached it. The callback runs where the request is handled, normally on the worker, so
    // read the vector only once the worker is drained.
    fs->trace = [this](const std::string& line) { traced.push_back(line); };
    device = VirtioFSPCI::create("Mac", fs, worker, traceTransport);
    // Records the levels of the INTx line in order, true for raised. Completions append to it from
    // the worker, so tests look at it after a drain or while the worker is held.
    gic->onLevel = [this](bool level) { lines.push_back(level); };
    window = VirtioPCIWindow::make(memory, device, {host->intxLine(kFSSlot), {}}, fsOnPCI(false, traceTransport));
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    // The function has to be in its slot before firmware.setUp() below, which configures whatever
    // answers at that slot.
    host->add(window, kFSSlot);
    driver = std::make_unique<testsupport::VirtioPCIDriver>(firmware, firmware.setUp(kFSSlot), ram);
  }
  // Worker tasks append to traced and lines, and both are destroyed before the device because they
  // are declared after it. Draining first makes sure that no task is left that could touch them.
  ~FSMachine() { device->drainWorker(); }

  // Negotiation and both queues; DRIVER_OK unless told otherwise.
  void bringUp(bool ok = true, uint16_t size = 16) {
    // Negotiation starts with a device reset, so calling bringUp() a second time also serves as
    // the guest's reset. A failed ASSERT here leaves only this helper; the test itself runs on.
    // The default size of 16 matters to tests that use descriptors 12 to 15, or that expect 16
    // requests in flight.
    ASSERT_TRUE(driver->negotiate(VirtioPCITransport::featureVersion1));
    driver->setUpQueue(0, size);
    driver->setUpQueue(1, size);
    if (ok) driver->driverOK();
  }
  VirtQueueDriver& queue(int q) { return driver->queue(q); }

  std::vector<uint8_t> request(Op op, uint64_t node, const Body& body = Body()) {
    return testing::request(op, node, body.w.data(), unique++);
  }

  // Posts a request with writable segments of the given sizes.
  VirtQueueDriver::Chain post(int q, const std::vector<uint8_t>& bytes,
                              const std::vector<uint32_t>& segments = {4096}) {
    auto builder = queue(q).chain();
    // Readable buffers go before writable ones, as virtio requires of a descriptor chain.
    builder.readable(bytes);
    for (uint32_t s : segments) builder.writable(s);
    return builder.build();
  }

  // The reply in the chain's writable buffers, cut to `length` bytes.
  std::vector<uint8_t> reply(const VirtQueueDriver::Chain& chain, uint32_t length) {
    // Joins the writable buffers in chain order and then trims them. With segments of 64 and 64
    // and a used length of 128 the whole 128 bytes come back; a length above the buffers' total
    // does not pad the result. Reading through queue 0 works for chains of either queue, since the
    // buffers are plain guest RAM.
    std::vector<uint8_t> out;
    for (const auto& b : chain.buffers) {
      if (!b.writable) continue;
      auto part = queue(0).read(b);
      out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(std::min<size_t>(out.size(), length));
    return out;
  }

  // Sends one request on queue q, waits for the worker and returns the decoded reply.
  testing::Reply call(int q, Op op, uint64_t node, const Body& body = Body()) {
    // The request is handled on the worker, so the used ring is looked at only after the drain. Do
    // not use this while a test holds the worker: the drain would wait for a task that the same
    // thread has yet to release.
    auto chain = post(q, request(op, node, body));
    driver->kick(q);
    device->drainWorker();
    auto used = queue(q).takeUsed();
    if (!used) {
      ADD_FAILURE() << "no used element for " << FUSE::toString(op);
      return {};
    }
    EXPECT_EQ(used->id, chain.head);
    return testing::decode(reply(chain, used->length));
  }

  uint64_t lookup(const std::string& name, uint64_t parent) {
    // A successful LOOKUP also adds one reference to the node on the server, which a FORGET with
    // count 1 takes back. On failure the result is 0, which is no valid node.
    auto r = call(1, Op::lookup, parent, Body().name(name));
    EXPECT_EQ(r.error, 0) << name;
    return r.error == 0 ? r.at<uint64_t>(testing::kEntryNode) : 0;
  }
};

TEST(VirtioFS, IdentityAndConfiguration) {
  FSMachine m;
  // The vendor id is in the low half. The device id in the high half is 0x1040 plus the virtio
  // device type, here 26 for a file system, which gives 0x105A.
  EXPECT_EQ(m.firmware.cfgRead(kFSSlot, 0x00), 0x105A'1AF4u);
  EXPECT_EQ(m.firmware.cfgRead(kFSSlot, 0x08), 0x0180'0001u) << "class and revision";
  EXPECT_EQ(m.firmware.cfgRead(kFSSlot, 0x2C), 0x1100'1AF4u);
  EXPECT_EQ(m.firmware.cfgRead(kFSSlot, 0x3D, 1), 1u) << "INTA";
  EXPECT_EQ(m.driver->deviceFeatures(), VirtioPCITransport::featureVersion1);
  EXPECT_EQ(m.driver->common(18, 2), 2u) << "queues";
  // 36 bytes of tag followed by a 32-bit count of request queues make 40. The count leaves out the
  // high-priority queue, so it is 1 although the device reports two queues.
  EXPECT_EQ(m.driver->region(4).length, 40u);
  std::vector<uint8_t> config;
  // Reads four bytes beyond the 40-byte structure to show that they come back as zero.
  for (int i = 0; i < 44; ++i) config.push_back(static_cast<uint8_t>(m.driver->deviceConfig(i, 1)));
  std::vector<uint8_t> want(40, 0);
  want[0] = 'M', want[1] = 'a', want[2] = 'c', want[36] = 1;
  want.resize(44, 0);  // past the configuration
  EXPECT_EQ(config, want);
  EXPECT_EQ(m.driver->deviceConfig(36, 4), 1u);
  m.driver->setDeviceConfig(0, 4, 0x41414141);
  // The bytes 'M', 'a', 'c' and 0 read as one little-endian dword, unchanged by the write above.
  EXPECT_EQ(m.driver->deviceConfig(0, 4), 0x0063'614Du) << "writes are ignored";
  // Both queues offer 1024 entries.
  for (int q : {0, 1}) {
    // Selects the queue that the size register at offset 24 then describes, so this write must
    // precede the read.
    m.driver->setCommon(22, 2, static_cast<uint64_t>(q));
    EXPECT_EQ(m.driver->common(24, 2), 1024u);
  }
  // A driver asking for anything but VERSION_1 is refused.
  EXPECT_FALSE(m.driver->negotiate(VirtioPCITransport::featureVersion1 | 1));
}

TEST(VirtioFS, InitLookupOpenAndReadThroughTheRealServer) {
  FSMachine m;
  m.bringUp();
  // INIT carries the major and minor protocol version, the read-ahead size and the flags.
  auto init = m.call(1, Op::init, 0, Body().u32(7).u32(31).u32(65536).u32(0));
  ASSERT_TRUE(init.present);
  EXPECT_EQ(init.error, 0);
  EXPECT_EQ(init.at<uint32_t>(0), 7u) << "major";
  // Node 1 is the FUSE root; a share appears as a directory directly below it, under its own name.
  uint64_t share = m.lookup("docs", 1);
  auto entry = m.call(1, Op::lookup, share, Body().name("hello.txt"));
  ASSERT_EQ(entry.error, 0);
  uint64_t node = entry.at<uint64_t>(testing::kEntryNode);
  // The size counts bytes, not characters: the text has 14 characters with its newline, but ü
  // takes two bytes in UTF-8.
  EXPECT_EQ(entry.at<uint64_t>(testing::kEntryAttr + testing::kAttrSize), 15u);
  // The high-priority queue is served the same way.
  auto open = m.call(0, Op::open, node, Body().u32(0).u32(0));
  ASSERT_EQ(open.error, 0);
  auto read = m.call(1, Op::read, node,
                     Body().u64(open.at<uint64_t>(0)).u64(0).u32(4096).u32(0).u64(0).u32(0).u32(0));
  ASSERT_EQ(read.error, 0);
  EXPECT_EQ(read.payload, bytesOf("merhaba dünya\n"));
  auto missing = m.call(1, Op::lookup, share, Body().name("nothing-here"));
  // Errors arrive as negative Linux errno values; -2 is ENOENT.
  EXPECT_EQ(missing.error, -2);
  EXPECT_TRUE(m.lines.size() >= 1 && m.lines.front()) << "completions raise INTx";
}

TEST(VirtioFS, RequestsBeforeDriverOKWaitInTheRing) {
  FSMachine m;
  m.bringUp(false);
  auto a = m.post(1, m.request(Op::getattr, 1, Body().u32(0).u32(0).u64(0)));
  auto b = m.post(1, m.request(Op::getattr, 1, Body().u32(0).u32(0).u64(0)));
  // This doorbell comes too early: the device must leave both entries in the available ring and
  // not consume them, or they would be missing after DRIVER_OK.
  m.driver->kick(1);
  m.device->drainWorker();
  EXPECT_FALSE(m.queue(1).takeUsed().has_value());
  EXPECT_TRUE(m.traced.empty()) << "nothing reached the server";
  m.driver->driverOK();
  m.driver->kick(1);
  m.device->drainWorker();
  // One doorbell covers both waiting entries, and they complete in the order in which they were
  // posted.
  auto ua = m.queue(1).takeUsed(), ub = m.queue(1).takeUsed();
  ASSERT_TRUE(ua && ub);
  EXPECT_EQ(ua->id, a.head);
  EXPECT_EQ(ub->id, b.head);
  // A FUSE reply starts with a 16-byte out-header, and the used length counts it along with the
  // attributes.
  EXPECT_EQ(ua->length, 16u + FUSE::attrOutSize);
  EXPECT_EQ(m.traced.size(), 2u);
}

TEST(VirtioFS, ReplyIsCutToTheGuestSegments) {
  // The trace switch is fixed when the device is created.
  FSMachine m(/*traceTransport=*/true);
  m.bringUp();
  uint64_t share = m.lookup("docs", 1);
  uint64_t node = m.lookup("big.bin", share);
  auto open = m.call(1, Op::open, node, Body().u32(0).u32(0));
  ASSERT_EQ(open.error, 0);
  const uint64_t fh = open.at<uint64_t>(0);
  // A READ of 184 bytes answers 200 bytes; the guest offers 64 + 64.
  auto readRequest = m.request(Op::read, node, Body().u64(fh).u64(0).u32(184).u32(0).u64(0).u32(0).u32(0));
  auto chain = m.post(1, readRequest, {64, 64});
  ::testing::internal::CaptureStderr();
  m.driver->kick(1);
  m.device->drainWorker();
  // The message is written on the worker, so the capture may end only after the drain above.
  std::string err = ::testing::internal::GetCapturedStderr();
  auto used = m.queue(1).takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->length, 128u);
  auto got = m.reply(chain, 128);
  // 200 fits the low byte, so the length field was not rewritten to the 128 bytes delivered. A
  // guest can tell from the difference that the reply was cut.
  EXPECT_EQ(got[0] | got[1] << 8, 200) << "the out-header's length is the full reply";
  // Of the 128 bytes delivered, 16 are the out-header and 112 are file data.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 16, got.end()), std::vector<uint8_t>(112, 'x'));
  // The message says that the reply did not fit the buffer, and names the full size of 200 bytes,
  // not the 128 that were written.
  EXPECT_NE(err.find("[fs] yanıt tampona sığmadı (200 bayt)\n"), std::string::npos) << err;

  // A segment outside guest RAM is skipped without taking reply bytes.
  auto& q = m.queue(1);
  // The request is 80 bytes long, a 40-byte FUSE header and a 40-byte READ body, which is the
  // length given to descriptor 12 below. The chain is written by hand because it needs a buffer at
  // an address the allocator would not hand out.
  const uint64_t req = m.ram.allocBytes(m.request(Op::read, node, Body().u64(fh).u64(0).u32(184).u32(0).u64(0).u32(0).u32(0)));
  const uint64_t first = m.ram.alloc(100), second = m.ram.alloc(100);
  q.writeDescriptor(12, req, 80, VirtQueue::NEXT, 13);
  q.writeDescriptor(13, 0x1000, 64, VirtQueue::NEXT | VirtQueue::WRITE, 14);
  q.writeDescriptor(14, first, 100, VirtQueue::NEXT | VirtQueue::WRITE, 15);
  q.writeDescriptor(15, second, 100, VirtQueue::WRITE, 0);
  q.makeAvailable(12);
  m.driver->kick(1);
  m.device->drainWorker();
  used = q.takeUsed();
  ASSERT_TRUE(used.has_value());
  // The two mapped segments hold exactly the 200-byte reply: header and 84 data bytes in the
  // first, 100 data bytes in the second. The 64 bytes of the unmapped segment are not counted in
  // the used length.
  EXPECT_EQ(*used, (Used{12, 200}));
  EXPECT_EQ(m.ram.read(first, 4), 200u);
  EXPECT_EQ(m.ram.readBytes(second, 100), std::vector<uint8_t>(100, 'x'));
}

TEST(VirtioFS, RequestsWithoutReplyAndEmptyRequestsComeBackWithLengthZero) {
  FSMachine m;
  m.bringUp();
  uint64_t file = m.lookup("hello.txt", m.lookup("docs", 1));
  // The lookup above gave the file one reference, so a forget count of 1 brings it to zero and the
  // node is dropped. FORGET has no reply in FUSE, yet its chain must still come back to the
  // driver.
  auto forget = m.post(1, m.request(Op::forget, file, Body().u64(1)));
  // A head outside the queue makes an empty request; so does a chain of unmapped buffers.
  auto& q = m.queue(1);
  // The queue has 16 descriptors, so head 200 names none of them. It is still returned as used,
  // with length 0, so that the ring keeps moving.
  q.makeAvailable(200);
  q.writeDescriptor(9, 0x1000, 64, 0, 0);
  q.makeAvailable(9);
  m.driver->kick(1);
  m.device->drainWorker();
  std::vector<Used> used;
  while (auto u = q.takeUsed()) used.push_back(*u);
  EXPECT_EQ(used, (std::vector<Used>{{forget.head, 0}, {200, 0}, {9, 0}}));
  // The forget reached the server: the file's node is gone.
  EXPECT_EQ(m.fs->nodes().count(file), 0u);
}

TEST(VirtioFS, CompletionsFollowTheDevicesOwnUsedIndex) {
  FSMachine m;
  m.bringUp();
  // This first completion fills used slot 0 and takes the index to 1.
  uint64_t docs = m.lookup("docs", 1);
  // The guest scribbles over the ring's used index; the next element still goes to slot 1.
  m.ram.write(m.queue(1).used() + 2, 2, 0x4000);
  auto chain = m.post(1, m.request(Op::lookup, docs, Body().name("hello.txt")));
  m.driver->kick(1);
  m.device->drainWorker();
  // The index published is 2, counted by the device, and not 0x4001 as it would be if the device
  // read the guest's value back and added one.
  EXPECT_EQ(m.ram.read(m.queue(1).used() + 2, 2), 2u);
  // Used elements are 8 bytes each and follow a 4-byte ring header, so slot 1 starts at offset 4 +
  // 8 and its first field is the chain head.
  EXPECT_EQ(m.ram.read(m.queue(1).used() + 4 + 8, 4), chain.head);
}

TEST(VirtioFS, ReadableBytesStopAtTheRequestLimit) {
  FSMachine m;
  m.bringUp();
  // LOOKUP requests whose header claims exactly the limit, and one byte more. The server sees
  // at most the limit, so the second one's claimed length no longer fits and is invalid.
  for (uint32_t claimed : {uint32_t{VirtioFSPCI::maxRequestBytes}, uint32_t{VirtioFSPCI::maxRequestBytes + 1}}) {
    auto bytes = m.request(Op::lookup, 1, Body().name("docs"));
    // Both requests offer 4096 bytes more than the limit, so the only difference between them is
    // the length they claim. The filler comes after the NUL that ends the name.
    bytes.resize(VirtioFSPCI::maxRequestBytes + 4096, 'a');
    // The first four bytes of a FUSE request hold its total length, little-endian; this replaces
    // the value that the request builder put there.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(claimed >> (8 * i));
    auto chain = m.post(1, bytes);
    m.driver->kick(1);
    m.device->drainWorker();
    auto used = m.queue(1).takeUsed();
    ASSERT_TRUE(used.has_value());
    auto r = testing::decode(m.reply(chain, used->length));
    // A claim equal to the limit matches what the server receives and the lookup succeeds. One
    // byte more exceeds it and gives -22, EINVAL.
    if (claimed == VirtioFSPCI::maxRequestBytes) EXPECT_EQ(r.error, 0) << "the name stops at its NUL";
    else EXPECT_EQ(r.error, -22);
  }
}

// Writes whose data comes in several readable descriptors, as the guest's page-sized pieces do,
// reach the file whole and in order; a shorter write after a longer one carries only its own
// bytes (request buffers are reused).
TEST(VirtioFS, WritesSplitOverDescriptorsReachTheFileWhole) {
  FSMachine m;
  m.bringUp();
  m.call(1, Op::init, 0, Body().u32(7).u32(31).u32(65536).u32(0));
  const uint64_t share = m.lookup("docs", 1);
  const uint64_t node = m.lookup("big.bin", share);
  // Flag value 2 is Linux's O_RDWR; the handle must allow writing.
  auto open = m.call(1, Op::open, node, Body().u32(2).u32(0));
  ASSERT_EQ(open.error, 0);
  const uint64_t fh = open.at<uint64_t>(0);
  std::string expected(4096, 'x');
  struct Case {
    uint64_t offset;
    std::string data;
    size_t pieces;
  };
  // The first write covers 0 to 5000 and grows the 4096-byte file. The second is 5 bytes, as ı
  // takes two, and would drag in old data if a reused buffer kept its earlier length. The third
  // covers 4090 to 4790, across the old end of the file.
  for (const Case& c : {Case{0, std::string(3000, 'a') + std::string(2000, 'b'), 5}, Case{10, "kısa", 1},
                        Case{4090, std::string(700, 'c'), 3}}) {
    auto bytes = m.request(Op::write, node,
                           Body().u64(fh).u64(c.offset).u32(static_cast<uint32_t>(c.data.size())).u32(0).u64(0).u32(0).u32(0));
    const size_t header = bytes.size();
    bytes.insert(bytes.end(), c.data.begin(), c.data.end());
    const auto total = static_cast<uint32_t>(bytes.size());
    // The builder counted only header and body, so the length field is set again to include the
    // data appended since.
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
    auto builder = m.queue(1).chain();
    builder.readable(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(header)));
    // Rounded up so that the data never needs more than the given number of pieces: 5000 bytes in
    // 5 pieces are 1000 each, and 700 in 3 are 234, 234 and 232.
    const size_t step = (c.data.size() + c.pieces - 1) / c.pieces;
    for (size_t at = header; at < bytes.size(); at += step) {
      const size_t end = std::min(bytes.size(), at + step);
      builder.readable(std::vector<uint8_t>(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end)));
    }
    builder.writable(4096);
    auto chain = builder.build();
    m.driver->kick(1);
    m.device->drainWorker();
    auto used = m.queue(1).takeUsed();
    ASSERT_TRUE(used.has_value());
    auto r = testing::decode(m.reply(chain, used->length));
    ASSERT_EQ(r.error, 0) << c.offset;
    EXPECT_EQ(r.at<uint32_t>(0), c.data.size()) << c.offset;
    if (expected.size() < c.offset + c.data.size()) expected.resize(c.offset + c.data.size());
    expected.replace(c.offset, c.data.size(), c.data);
  }
  // Reads the host's file directly while the guest's handle is still open, so the writes must have
  // arrived without a flush or release.
  EXPECT_EQ(testing::readFile(m.dir / "share/big.bin"), expected);
}

// A guest that moves the available index far past its queue and rings again and again gets at
// most a queue's worth taken while none completes; the rest is taken as they complete, without
// another doorbell.
TEST(VirtioFS, AtMostAQueuesWorthIsInFlight) {
  FSMachine m;
  m.bringUp();
  auto chain = m.post(1, m.request(Op::getattr, 1, Body().u32(0).u32(0).u64(0)));
  ASSERT_EQ(chain.head, 0);  // every zeroed ring entry below names this chain
  const uint16_t ahead = 1000;
  // Overwrites the available index of 1 with 1000. The ring has 16 entries, so the device walks it
  // many times over and finds head 0 each time.
  m.ram.write(m.queue(1).avail() + 2, 2, ahead);

  base::Semaphore entered, release;
  // Holds the worker inside this task until release is signalled. Waiting for entered proves that
  // the task is running, so whatever the doorbells queue lands behind it. Keep to EXPECT until the
  // release: an ASSERT would return from the test with the worker still blocked.
  m.worker->async([&] {
    entered.signal();
    release.wait();
  });
  entered.wait();
  for (int i = 0; i < 5; ++i) m.driver->kick(1);
  EXPECT_EQ(m.window->transport().queues()[1].lastAvail, 16) << "taken while the worker was held";
  release.signal();

  // Completions make room for further requests, so one drain need not see the end. At 16 requests
  // a round, 1000 take 63 rounds, well under the bound of 200 that keeps a stalled device from
  // hanging the test.
  for (int i = 0; i < 200 && m.ram.read(m.queue(1).used() + 2, 2) != ahead; ++i) {
    m.device->drainWorker();
  }
  // The worker may still be past its last completion; its state is read once it is idle.
  m.device->drainWorker();
  EXPECT_EQ(m.ram.read(m.queue(1).used() + 2, 2), ahead);
  EXPECT_EQ(m.window->transport().queues()[1].lastAvail, ahead);
  EXPECT_EQ(m.traced.size(), size_t{ahead});
}

TEST(VirtioFS, ResetWhileTheWorkerIsBusyDropsCompletionsAndResetsTheServerAfterThem) {
  FSMachine m;
  m.bringUp();
  uint64_t share = m.lookup("docs", 1);
  uint64_t node = m.lookup("hello.txt", share);
  ASSERT_EQ(m.call(1, Op::open, node, Body().u32(0).u32(0)).error, 0);
  ASSERT_EQ(m.fs->files().size(), 1u);

  base::Semaphore entered, release;
  m.worker->async([&] {
    entered.signal();
    release.wait();
  });
  entered.wait();
  // The address is saved now because bringUp() below sets up new rings, after which queue(1) no
  // longer refers to this one.
  const uint64_t oldUsed = m.queue(1).used();
  m.post(1, m.request(Op::lookup, share, Body().name("big.bin")));
  m.driver->kick(1);
  // Forgets the levels of the earlier calls, so that a raise found at the end can only come from
  // the stale completion. The worker is held, so nothing appends meanwhile.
  m.lines.clear();
  // The driver resets and brings the device up again on new rings while the lookup waits.
  m.bringUp();
  const uint16_t oldIndex = static_cast<uint16_t>(m.ram.read(oldUsed + 2, 2));
  release.signal();
  m.device->drainWorker();
  EXPECT_FALSE(m.queue(1).takeUsed().has_value()) << "the stale completion reached the new ring";
  EXPECT_EQ(m.ram.read(oldUsed + 2, 2), oldIndex) << "nor the old one";
  EXPECT_TRUE(std::find(m.lines.begin(), m.lines.end(), true) == m.lines.end());
  // The lookup ran before the server reset: its node is gone again and the open file is closed.
  EXPECT_TRUE(std::any_of(m.traced.begin(), m.traced.end(),
                          [](auto& l) { return l.find("big.bin") != std::string::npos; }));
  // The server reset is queued on the worker behind the waiting lookup. Run the other way round,
  // the lookup would leave its node in the freshly reset server and the count below would be 3.
  EXPECT_TRUE(m.fs->files().empty());
  EXPECT_EQ(m.fs->nodes().size(), 2u) << "root and the share";
  // The new rings work.
  EXPECT_EQ(m.lookup("docs", 1), share);
}

TEST(VirtioFS, CompletionsAfterDriverOKIsWithdrawnAreDropped) {
  FSMachine m;
  m.bringUp();
  base::Semaphore entered, release;
  m.worker->async([&] {
    entered.signal();
    release.wait();
  });
  entered.wait();
  m.post(1, m.request(Op::getattr, 1, Body().u32(0).u32(0).u64(0)));
  m.driver->kick(1);
  // Clears the one status bit without a reset, so the rings stay configured and the completion has
  // to be stopped by the DRIVER_OK check alone.
  m.driver->setStatus(m.driver->status() & ~DRIVER_OK);
  release.signal();
  m.device->drainWorker();
  EXPECT_FALSE(m.queue(1).takeUsed().has_value());
  EXPECT_EQ(m.traced.size(), 1u) << "the server still answered it";
}

TEST(VirtioFS, TheLastReferenceMayGoAwayOnTheWorker) {
  base::testing::ScratchDir dir;
  testing::writeFile(dir / "share/a.txt", "a");
  testsupport::FakeGuestRAM memory(kRAM, 1 << 20);
  testsupport::GuestRAM ram(memory, kRAM, kRAM + (1 << 20));
  auto fs = std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", dir / "share", false}}, 1 << 20,
                                      [](const std::string&) {});
  // The device owns its worker, as the machine's does.
  auto line = machinetest::LineLog::make();
  auto device = VirtioPCIWindow::make(memory, VirtioFSPCI::create("Mac", fs,
                                                          std::make_shared<base::SerialQueue>("test.virtio-fs")),
                                      {line->line(), {}}, fsOnPCI(false));
  // A weak reference to the device behind the window lets the test see it destroyed without
  // keeping it alive.
  std::weak_ptr<VirtioDevice> weak = device->device();
  // The completion's interrupt drops the only other reference, so the worker's is the last.
  line->onLevel = [&device](bool level) {
    // Runs on the worker, in the middle of the completion. Dropping the window leaves the running
    // task with the last reference, so the device, and with it the worker queue it owns, is
    // released on the worker's own thread.
    if (level) device.reset();
  };
  VirtQueueDriver q(ram, 8);
  // Drives the registers directly, in virtio's order: acknowledge and driver, feature word 1 with
  // its bit 0 (VERSION_1), FEATURES_OK, then queue 1 with size, ring addresses and enable, and
  // DRIVER_OK last. FSMachine would not do here, since it keeps references of its own to the
  // device.
  device->barWrite(0, 20, 1, 1 | 2);
  device->barWrite(0, 8, 4, 1);
  device->barWrite(0, 12, 4, 1);
  device->barWrite(0, 20, 1, 1 | 2 | 8);
  device->barWrite(0, 22, 2, 1);
  device->barWrite(0, 24, 2, 8);
  device->barWrite(0, 32, 8, q.desc());
  device->barWrite(0, 40, 8, q.avail());
  device->barWrite(0, 48, 8, q.used());
  device->barWrite(0, 28, 2, 1);
  device->barWrite(0, 20, 1, 1 | 2 | 4 | 8);
  q.chain().readable(testing::request(Op::getattr, 1, Body().u32(0).u32(0).u64(0).w.data())).writable(256).build();
  // The doorbell of queue 1 lies 4 bytes into the notification area at 0x3000, and the value
  // written is the queue's index.
  device->barWrite(0, 0x3000 + 4, 2, 1);
  // Polls for up to about five seconds; draining is no option, as the device may vanish at any
  // moment.
  for (int i = 0; i < 5000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(weak.expired());
  // The used element was written before the interrupt and sits in RAM owned by the test, so it can
  // still be read after the device is gone.
  auto used = q.takeUsed();
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(used->length, 16u + FUSE::attrOutSize);
}

// --- suspend state ---

VirtioFSPCI& fsOf(VirtioPCIWindow& window) { return static_cast<VirtioFSPCI&>(*window.device()); }

struct FSTraits {
  using Device = VirtioPCIWindow;
  // One folder for the whole process: a restored device must find the saved device's open files
  // again by their path in the share.
  static base::testing::ScratchDir& dir() {
    static base::testing::ScratchDir d;
    static bool made = [] {
      testing::writeFile(d / "share/a.txt", "abc");
      return true;
    }();
    (void)made;
    return d;
  }
  // Static so that it outlives the devices made over it.
  static testsupport::FakeGuestRAM& memory() {
    static testsupport::FakeGuestRAM m(kRAM, 1 << 20);
    return m;
  }
  // Devices share the folder and the guest RAM but get a server and a worker of their own, so
  // state found in a restored one can only have come through the snapshot.
  static std::shared_ptr<VirtioPCIWindow> make(IRQLine intx = {}) {
    auto fs = std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", dir() / "share", false}},
                                        1 << 20, [](const std::string&) {});
    return VirtioPCIWindow::make(memory(), VirtioFSPCI::create("Mac", fs,
                                                     std::make_shared<base::SerialQueue>("test.virtio-fs")),
                                 {std::move(intx), {}}, fsOnPCI(true));
  }
  // Leaves state worth saving on both sides: a negotiated transport with queue 1 enabled, and a
  // server that knows two looked-up nodes and one open file. No doorbell is rung, so the ring
  // addresses are merely recorded.
  static void exercise(VirtioPCIWindow& d) {
    d.barWrite(0, 20, 1, 1 | 2);
    d.barWrite(0, 12, 4, 0);
    d.barWrite(0, 8, 4, 1);
    d.barWrite(0, 12, 4, 1);
    d.barWrite(0, 20, 1, 1 | 2 | 8);
    d.barWrite(0, 22, 2, 1);
    d.barWrite(0, 24, 2, 64);
    d.barWrite(0, 32, 8, 0x4000'1000);
    d.barWrite(0, 40, 8, 0x4000'2000);
    d.barWrite(0, 48, 8, 0x4000'3000);
    d.barWrite(0, 28, 2, 1);
    d.barWrite(0, 20, 1, 1 | 2 | 4 | 8);
    fsOf(d).drainWorker();  // the creation reset has run; the server is ours on this thread
    auto& fs = *fsOf(d).fs();
    fs.handle(testing::request(Op::init, 0, Body().u32(7).u32(31).u32(0).u32(0).w.data()));
    auto share = testing::decode(fs.handle(testing::request(Op::lookup, 1, Body().name("docs").w.data())));
    auto file = testing::decode(fs.handle(testing::request(
        Op::lookup, share.at<uint64_t>(0), Body().name("a.txt").w.data())));
    fs.handle(testing::request(Op::open, file.at<uint64_t>(0), Body().u32(0).u32(0).w.data()));
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(VirtioFS, SnapshotConformance, FSTraits);

TEST(VirtioFS, SnapshotCarriesTransportQueuesAndOpenFiles) {
  auto d = FSTraits::make();
  FSTraits::exercise(*d);
  StateWriter w;
  d->snapshotQuiesce();
  d->snapshotSave(w);
  std::vector<bool> lines;
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool level) { lines.push_back(level); };
  auto fresh = FSTraits::make(line->line());
  restoreSnapshotSection(*fresh, "dev:7@0:virtio-fs", 1, w.data);
  EXPECT_EQ(fresh->transport().queues(), d->transport().queues());
  // The server belongs to the worker, so the restored files and nodes are compared only after it
  // has gone idle.
  fsOf(*fresh).drainWorker();
  EXPECT_EQ(fsOf(*fresh).fs()->files().size(), 1u);
  EXPECT_EQ(fsOf(*fresh).fs()->nodes(), fsOf(*d).fs()->nodes());
  fresh->snapshotResumed();
  EXPECT_TRUE(lines.empty()) << "no INTx was pending";
}

// The record keeps the layout it had when the device held its transport: the transport's record
// as a blob, then the server's as a blob.
TEST(VirtioFS, RecordIsTheTransportsThenTheServersBlob) {
  auto d = FSTraits::make();
  FSTraits::exercise(*d);
  d->snapshotQuiesce();
  StateWriter record;
  d->snapshotSave(record);
  StateWriter transport;
  d->transport().snapshotSave(transport);
  StateWriter server;
  fsOf(*d).drainWorker();
  fsOf(*d).fs()->snapshotSave(server);
  StateWriter expected;
  // The order is part of the saved format: swapping the blobs, or adding a field around them,
  // fails this comparison.
  expected.bytes(transport.data);
  expected.bytes(server.data);
  EXPECT_EQ(record.data, expected.data);
}

TEST(VirtioFS, SuspendIsRefusedWhileAnOpenFileCannotBeFoundAgain) {
  FSMachine m;
  m.bringUp();
  uint64_t share = m.lookup("docs", 1);
  uint64_t node = m.lookup("hello.txt", share);
  auto open = m.call(1, Op::open, node, Body().u32(0).u32(0));
  ASSERT_EQ(open.error, 0);
  EXPECT_EQ(m.window->snapshotBlocker(), std::nullopt);
  // Removes the file on the host while the guest's handle stays open. The handle itself still
  // works, but a restore has to reopen the file by path and would not find it.
  std::filesystem::remove(m.dir / "share/hello.txt");
  // The message, in Turkish, says that the open file handle cannot be resolved to a path within
  // the share, and asks whether the file was deleted. The blocker query and the save must both
  // give this same text.
  const std::string text = "virtio-fs: açık dosya tanıtıcısı " + std::to_string(open.at<uint64_t>(0)) +
                           " paylaşım içinde bir yola çözülemiyor (silinmiş dosya?)";
  EXPECT_EQ(m.window->snapshotBlocker(), text);
  StateWriter w;
  try {
    m.window->snapshotSave(w);
    ADD_FAILURE() << "saved a handle without a path";
  } catch (const SuspendError& e) {
    EXPECT_EQ(e, SuspendError::refused(text));
  }
}

TEST(VirtioFS, ResumeRaisesAPendingINTx) {
  FSMachine m;
  m.bringUp();
  m.lookup("docs", 1);  // leaves the ISR bit and INTx set
  StateWriter w;
  m.window->snapshotSave(w);
  std::vector<bool> lines;
  // A second server over the same folder, so that the restored device starts without the first
  // one's nodes.
  auto fs = std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", m.dir / "share", false}}, 1 << 20,
                                      [](const std::string&) {});
  auto line = machinetest::LineLog::make();
  line->onLevel = [&](bool level) { lines.push_back(level); };
  auto same = VirtioPCIWindow::make(m.memory, VirtioFSPCI::create("Mac", fs, std::make_shared<base::SerialQueue>("t")),
                                    {line->line(), {}}, fsOnPCI(false));
  restoreSnapshotSection(*same, "dev:7@0:virtio-fs", 1, w.data);
  EXPECT_TRUE(lines.empty());
  // Restoring must leave the line alone; the interrupt still pending in the saved ISR is raised
  // only here, and once.
  same->snapshotResumed();
  EXPECT_EQ(lines, std::vector<bool>{true});
  fsOf(*same).drainWorker();
}

// --- factory ---

TEST(VirtioFS, MakeFromSettings) {
  base::testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "share");
  const ShareSpec share("docs", dir / "share", false);
  // This folder is never created, so the server ends up without a single usable share and no
  // device is made.
  const ShareSpec missing("docs", dir / "nowhere", false);
  testsupport::FakeGuestRAM memory(kRAM, 4096);
  struct Case {
    const char* what;
    // In order: whether the device is on, whether it traces, and its shares.
    VirtioFSSettings settings;
    bool device;
  } cases[] = {
      {"one share", {true, false, {share}}, true},
      {"traced", {true, true, {share}}, true},
      {"turned off", {false, false, {share}}, false},
      {"no share", {true, false, {}}, false},
      {"no share could be opened", {true, false, {missing}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStderr();
    auto d = VirtioFSPCI::make(c.settings);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(d != nullptr, c.device);
    if (!d) continue;
    EXPECT_EQ(d->tag(), "Mac");
    EXPECT_EQ(d->fs()->shares().size(), 1u);
    // The server gets a trace callback only when the settings ask for tracing.
    EXPECT_EQ(static_cast<bool>(d->fs()->trace), c.settings.trace);
    EXPECT_NE(VirtioPCIWindow::make(memory, d, {}, fsOnPCI(true))->msix(), nullptr);
    // Lets work queued at creation finish before the device goes out of scope at the end of this
    // round.
    d->drainWorker();
  }
}

}  // namespace
}  // namespace davoz
