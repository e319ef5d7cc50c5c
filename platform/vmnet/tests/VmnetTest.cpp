/*
 * Exercises starting, reading, writing, event delivery and stopping of vmnet interfaces from two
 * sides. Tests on the InProcess fixture install an in-process network, script its answers and
 * inspect what reached it; the VmnetTap tests install none, so their starts either make a TAP
 * device or are refused. Small helpers turn the callback and iovec interface into plain calls that
 * take and return whole frames. Handlers and events run on a serial queue, so a test first waits
 * on a semaphore, syncs the queue or settles the network, and then looks at what a callback
 * stored.
 */
#include "platform/vmnet/Vmnet.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/Semaphore.h"
#include "platform/vmnet/VmnetTestControl.h"
#include "platform/vmnet/tests/TestNamespace.h"

namespace {

using Frame = std::vector<uint8_t>;

vmnet_dictionary modeDescription(uint64_t mode) {
  vmnet_dictionary d;
  d.setUInt64(vmnet_operation_mode_key, mode);
  return d;
}

vmnet_queue newQueue() { return std::make_shared<base::SerialQueue>("vmnet-test"); }

// What a start produced. When iface is null the handler did not run, so status and params still
// hold their initial values and mean nothing.
struct Started {
  interface_ref iface;
  vmnet_return_t status = 0;
  std::optional<vmnet_dictionary> params;
};

// Starts an interface and waits for its handler (when there is a handle).
Started startAndWait(const vmnet_dictionary& description, const vmnet_queue& queue) {
  // The handler holds both objects by shared pointer, so if it runs after the five-second wait has
  // given up, it still writes to live memory rather than to a finished stack frame.
  auto done = std::make_shared<base::Semaphore>();
  auto out = std::make_shared<Started>();
  out->iface = vmnet_start_interface(description, queue, [done, out](vmnet_return_t s, std::optional<vmnet_dictionary> p) {
    out->status = s;
    out->params = std::move(p);
    done->signal();
  });
  // Without a handle no handler call will come, so waiting would only use up the five seconds and
  // fail the test.
  if (out->iface) {
    EXPECT_TRUE(done->waitFor(5));
  }
  return *out;
}

// Reads up to `count` frames into buffers of `room` bytes each.
std::vector<Frame> readFrames(const interface_ref& iface, int count, size_t room, vmnet_return_t* status = nullptr) {
  // The three vectors get their full size up front, because the descriptors keep raw pointers into
  // buffers and iov; growing either one later would leave those pointers dangling.
  std::vector<Frame> buffers(count, Frame(room));
  std::vector<iovec> iov(count);
  std::vector<vmpktdesc> packets(count);
  for (int i = 0; i < count; ++i) {
    iov[i] = {buffers[i].data(), room};
    packets[i] = {room, &iov[i], 1, 0};
  }
  // n goes in as the number of descriptors offered and comes back as the number filled. The stop
  // test relies on it being 0 after a failed read.
  int n = count;
  vmnet_return_t r = vmnet_read(iface, packets.data(), &n);
  if (status) *status = r;
  std::vector<Frame> out;
  // The read replaces vm_pkt_size, which held the room, with the length of the frame. With room 4
  // and a 3-byte frame it drops from 4 to 3, and the unused tail of the buffer is left out.
  for (int i = 0; i < n; ++i) out.emplace_back(buffers[i].begin(), buffers[i].begin() + packets[i].vm_pkt_size);
  return out;
}

// Takes the frame by value because an iovec needs a pointer to non-const bytes; the copy lives
// until the write has returned.
vmnet_return_t writeFrame(const interface_ref& iface, Frame frame) {
  iovec iov{frame.data(), frame.size()};
  vmpktdesc p{frame.size(), &iov, 1, 0};
  int n = 1;
  return vmnet_write(iface, &p, &n);
}

// A new fixture object is made for each test, so the counters and recorded frames start empty.
// Uninstalling in TearDown matters to the VmnetTap tests, which would otherwise join the leftover
// network.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override { vmnettest::install(network); }
  void TearDown() override { vmnettest::uninstall(); }
  std::shared_ptr<vmnettest::InProcessNetwork> network = std::make_shared<vmnettest::InProcessNetwork>();
};

TEST_F(InProcess, StartAnswersAsScripted) {
  vmnet_dictionary params;
  params.setString(vmnet_start_address_key, "192.168.64.2");
  params.setUInt64(vmnet_mtu_key, 9000);
  network->setAnswer({true, VMNET_SUCCESS, params});
  auto queue = newQueue();
  auto s = startAndWait(modeDescription(VMNET_HOST_MODE), queue);
  ASSERT_TRUE(s.iface);
  EXPECT_EQ(s.status, VMNET_SUCCESS);
  EXPECT_EQ(s.params, params);
  EXPECT_EQ(network->lastDescription(), modeDescription(VMNET_HOST_MODE));

  // A refused start: a handle with a failure status, or no handle and no handler call.
  network->setAnswer({true, VMNET_FAILURE, std::nullopt});
  auto refused = startAndWait(modeDescription(VMNET_SHARED_MODE), queue);
  ASSERT_TRUE(refused.iface);
  EXPECT_EQ(refused.status, VMNET_FAILURE);
  EXPECT_FALSE(refused.params);

  network->setAnswer({false, VMNET_SUCCESS, std::nullopt});
  std::atomic<bool> called{false};
  EXPECT_FALSE(vmnet_start_interface(modeDescription(VMNET_SHARED_MODE), queue,
                                     [&](vmnet_return_t, std::optional<vmnet_dictionary>) { called = true; }));
  // The queue is serial, so once this empty block has run, a handler posted by the start would
  // have run as well. That makes the check of `called` below conclusive without a sleep.
  queue->sync([] {});
  EXPECT_FALSE(called);
  // A start that returned no handle is counted too, hence three.
  EXPECT_EQ(network->starts(), 3);
}

TEST_F(InProcess, FramesBothWaysAndStop) {
  auto queue = newQueue();
  auto s = startAndWait(modeDescription(VMNET_SHARED_MODE), queue);
  ASSERT_TRUE(s.iface);

  std::vector<uint64_t> estimates;
  std::vector<Frame> got;
  // The callback captures locals by reference and runs on the queue. The test looks at them after
  // settle(), when the posted events have finished.
  ASSERT_EQ(vmnet_interface_set_event_callback(s.iface, VMNET_INTERFACE_PACKETS_AVAILABLE, queue,
                                               [&](interface_event_t e, const vmnet_dictionary& info) {
                                                 EXPECT_EQ(e, VMNET_INTERFACE_PACKETS_AVAILABLE);
                                                 estimates.push_back(info.uint64(vmnet_estimated_packets_available_key).value_or(0));
                                                 for (auto& f : readFrames(s.iface, 8, 4)) got.push_back(f);
                                               }),
            VMNET_SUCCESS);
  network->deliver({{1, 2, 3}, {4, 5, 6, 7, 8, 9}});
  network->settle();
  // The second frame does not fit the 4-byte buffer and is cut to it.
  EXPECT_EQ(got, (std::vector<Frame>{{1, 2, 3}, {4, 5, 6, 7}}));
  // Two frames delivered together raise one event with an estimate of 2, and the single read with
  // room for 8 frames returns both.
  EXPECT_EQ(estimates, std::vector<uint64_t>{2});
  EXPECT_EQ(network->readCounts(), std::vector<int>{2});

  EXPECT_EQ(writeFrame(s.iface, {0xAA, 0xBB}), VMNET_SUCCESS);
  EXPECT_EQ(network->written(), (std::vector<Frame>{{0xAA, 0xBB}}));

  vmnet_return_t stopStatus = 0;
  base::Semaphore stopped;
  ASSERT_EQ(vmnet_stop_interface(s.iface, queue, [&](vmnet_return_t r) {
              stopStatus = r;
              stopped.signal();
            }),
            VMNET_SUCCESS);
  ASSERT_TRUE(stopped.waitFor(5));
  EXPECT_EQ(stopStatus, VMNET_SUCCESS);
  EXPECT_EQ(network->stops(), 1);

  // A stopped interface moves nothing and cannot be stopped twice.
  network->deliver({{7}});
  network->settle();
  EXPECT_EQ(estimates.size(), 1u);
  vmnet_return_t readStatus = 0;
  // The read is made directly because no event arrives after the stop; it must fail and hand over
  // nothing, even though a frame was delivered since.
  EXPECT_TRUE(readFrames(s.iface, 1, 64, &readStatus).empty());
  EXPECT_EQ(readStatus, VMNET_FAILURE);
  EXPECT_EQ(writeFrame(s.iface, {1}), VMNET_FAILURE);
  EXPECT_EQ(network->written().size(), 1u);
  EXPECT_EQ(vmnet_stop_interface(s.iface, queue, [](vmnet_return_t) {}), VMNET_FAILURE);
  EXPECT_EQ(network->stops(), 1);
}

// A lookup with the wrong type finds nothing instead of converting: the number under "n" is not
// readable as a string, nor the string under "s" as a number.
TEST(VmnetDictionary, TypedLookups) {
  vmnet_dictionary d;
  d.setUInt64("n", 5);
  d.setString("s", "x");
  EXPECT_EQ(d.uint64("n"), 5u);
  EXPECT_EQ(d.string("s"), "x");
  EXPECT_FALSE(d.string("n"));
  EXPECT_FALSE(d.uint64("s"));
  EXPECT_FALSE(d.uint64("missing"));
}

TEST(VmnetTap, UnknownModeGetsNoHandle) {
  // A description with no mode at all must be turned down in the same way as one with an
  // unsupported number.
  std::vector<vmnet_dictionary> descriptions = {vmnet_dictionary{}, modeDescription(7), modeDescription(1002)};
  auto queue = newQueue();
  for (const auto& d : descriptions) {
    std::atomic<bool> called{false};
    EXPECT_FALSE(vmnet_start_interface(d, queue, [&](vmnet_return_t, std::optional<vmnet_dictionary>) { called = true; }));
    queue->sync([] {});
    EXPECT_FALSE(called);
  }
}

TEST(VmnetTap, UnprivilegedCallerGetsNoHandle) {
  auto attempt = [] { return vmnet_start_interface(modeDescription(VMNET_SHARED_MODE), newQueue(), [](auto, auto) {}) == nullptr; };
  if (geteuid() != 0) {
    EXPECT_TRUE(attempt());
    return;
  }
  // Dropping root cannot be undone within a process, so a child does it and reports through its
  // exit status. The other tests keep their privileges.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since a process that has given up its user ID may no longer change its
    // group. _exit skips the exit handlers and stream flushing inherited from the test runner.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(attempt() ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2: could not drop privileges; 1: the start succeeded";
}

// A raw socket on the TAP device's other side, inside the namespace.
int packetSocket(const std::string& ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  // The name is looked up in the calling thread's network namespace, so this must run inside the
  // one that holds the device. The socket stays tied to that namespace and can be used from other
  // threads afterwards.
  at.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
  if (at.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Frames of a local experimental EtherType, so that the kernel's own traffic on the device
// (IPv6 neighbour discovery and the like) is told apart.
constexpr uint16_t kTestType = 0x88B5;
// Builds an Ethernet frame with a 14-byte header: destination, source, then the type as bytes 0x88
// 0xB5. The bytes from 14 on repeat the tag, which identifies the frame. The size must be at least
// 14, or the header would not fit.
Frame testFrame(uint8_t tag, size_t size) {
  Frame f(size, tag);
  const uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, kTestType >> 8, kTestType & 0xFF};
  std::copy(head, head + 14, f.begin());
  return f;
}
bool isTestFrame(const Frame& f) { return f.size() >= 14 && f[12] == (kTestType >> 8) && f[13] == (kTestType & 0xFF); }

TEST(VmnetTap, DeviceInNamespaceCarriesFramesBothWays) {
  vmnettest::TestNamespace ns("vmnet-tap");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces refused here";
  auto queue = newQueue();
  Started s;
  int raw = -1;
  // Entering a namespace affects one thread, so the start and the socket are both made on the
  // thread that entered it.
  ASSERT_TRUE(ns.inside([&] {
    s = startAndWait(modeDescription(VMNET_SHARED_MODE), queue);
    if (s.iface) raw = packetSocket("vmnet0");
  }));
  if (!s.iface) GTEST_SKIP() << "TAP devices refused here";
  ASSERT_GE(raw, 0);
  EXPECT_EQ(s.status, VMNET_SUCCESS);
  ASSERT_TRUE(s.params);
  EXPECT_EQ(s.params->uint64(vmnet_mtu_key), 1500u);
  std::string mac = s.params->string(vmnet_mac_address_key).value_or("");
  ASSERT_EQ(mac.size(), 17u) << mac;
  // Bit 0 of the first octet marks multicast and bit 1 a locally administered address. 0x5A & 0x03
  // is 2 and passes; 0x00 gives 0 and 0x03 gives 3, and both fail.
  EXPECT_EQ(std::stoi(mac.substr(0, 2), nullptr, 16) & 0x03, 0x02) << "locally administered unicast: " << mac;
  EXPECT_NE(ns.exec("ip link show vmnet0").out.find(",UP"), std::string::npos);

  // Network to interface: one event per burst, drained with one read.
  std::mutex m;
  std::vector<Frame> got;
  base::Semaphore arrived;
  ASSERT_EQ(vmnet_interface_set_event_callback(s.iface, VMNET_INTERFACE_PACKETS_AVAILABLE, queue,
                                               [&](interface_event_t, const vmnet_dictionary&) {
                                                 // Buffers of 1600 bytes hold the largest frame sent
                                                 // below, 1514 bytes (1500 of MTU plus the 14-byte
                                                 // header), so nothing is cut.
                                                 for (auto& f : readFrames(s.iface, 32, 1600)) {
                                                   if (!isTestFrame(f)) continue;
                                                   std::lock_guard g(m);
                                                   got.push_back(f);
                                                   // Signalled per test frame, not per event, so the
                                                   // waits below work whether the two frames arrive in
                                                   // one burst or in two.
                                                   arrived.signal();
                                                 }
                                               }),
            VMNET_SUCCESS);
  std::vector<Frame> sent = {testFrame(1, 60), testFrame(2, 1514)};
  for (const auto& f : sent) ASSERT_EQ(send(raw, f.data(), f.size(), 0), ssize_t(f.size()));
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(arrived.waitFor(5));
  {
    std::lock_guard g(m);
    EXPECT_EQ(got, sent);
  }

  // Interface to network.
  Frame out = testFrame(3, 100);
  ASSERT_EQ(writeFrame(s.iface, out), VMNET_SUCCESS);
  Frame seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       seen.empty() && std::chrono::steady_clock::now() < until;) {
    // Short polls let the loop check its deadline while the device is quiet. Other traffic is
    // skipped, and tag 3 at byte 14 separates this frame from tags 1 and 2.
    pollfd p{raw, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    Frame buf(2048);
    ssize_t n = recv(raw, buf.data(), buf.size(), 0);
    if (n > 0) buf.resize(size_t(n));
    if (n > 0 && isTestFrame(buf) && buf[14] == 3) seen = buf;
  }
  EXPECT_EQ(seen, out);

  base::Semaphore stopped;
  ASSERT_EQ(vmnet_stop_interface(s.iface, queue, [&](vmnet_return_t) { stopped.signal(); }), VMNET_SUCCESS);
  ASSERT_TRUE(stopped.waitFor(5));
  close(raw);
  // The device belonged to the interface and leaves with it.
  EXPECT_NE(ns.exec("ip link show vmnet0").status, 0);
}

}  // namespace
