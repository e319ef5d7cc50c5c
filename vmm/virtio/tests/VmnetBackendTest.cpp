/*
 * Runs the vmnet back end against an in-process network and checks mode parsing, reported
 * parameters, failed starts, framing in both directions and the end of its life. The fixture
 * installs a fresh network before each test, and at the end it stops the back ends made through
 * start(), waits for their reports and closes their guest descriptors. Tests that close the guest
 * end themselves or check object lifetime call VmnetBackend::create directly, because the fixture
 * would otherwise hold a reference and close the descriptor a second time. The last test installs
 * no in-process network and expects an unprivileged start to be refused.
 */
#include "vmm/virtio/VmnetBackend.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "vmm/machine/HVError.h"

namespace davoz {
namespace {

using Frame = std::vector<uint8_t>;
using vmnettest::InProcessNetwork;

// Leak checks compare two of these counts, so only the difference matters, and nothing else in the
// process may open or close descriptors in between.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Returns nullopt on a timeout or error, but an empty Frame when recv gives 0, which is an empty
// record or end of file. Tests rely on that difference to recognise a closed host end.
std::optional<Frame> receive(int fd, double seconds = 5) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return std::nullopt;
  // Larger than the 65536 bytes at which an outbound record is cut, so this buffer does not
  // shorten the frames the tests expect.
  Frame buf(70000);
  ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buf.resize(size_t(n));
  return buf;
}

// Bytes count up from tag and wrap at 256, so frame(60, 1) holds 1 to 60. Frames with different
// tags differ in every byte, which exposes swapped or shifted data.
Frame frame(size_t size, uint8_t tag) {
  Frame f(size);
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(tag + i);
  return f;
}

// A null or empty argument leaves its key out, so an MTU of 0 and a missing MTU stay separate
// cases.
vmnet_dictionary parameters(const char* start, const char* mask, std::optional<uint64_t> mtu, const char* mac) {
  vmnet_dictionary p;
  if (start) p.setString(vmnet_start_address_key, start);
  if (mask) p.setString(vmnet_subnet_mask_key, mask);
  if (mtu) p.setUInt64(vmnet_mtu_key, *mtu);
  if (mac) p.setString(vmnet_mac_address_key, mac);
  return p;
}

// Counts onPeerClosed calls and lets a test wait for the first.
struct PeerClosed {
  std::atomic<int> calls{0};
  base::Semaphore called;
  // The callback keeps a bare this, so the PeerClosed must live until the report has run. The
  // count goes up before the signal, so a woken waiter sees at least 1.
  void attach(VmnetBackend& b) {
    b.setOnPeerClosed([this] {
      ++calls;
      called.signal();
    });
  }
};

class VmnetBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { vmnettest::install(network); }
  void TearDown() override {
    // Every back end a test leaves running is ended, so that no pump outlives the test.
    for (auto& [b, closed] : running) {
      b->stop();
      // A test that already waited has consumed the signal, and waiting again would run into the
      // timeout. The count shows whether a report is still due.
      if (closed->calls == 0) {
        EXPECT_TRUE(closed->called.waitFor(5));
      }
      close(b->guestFD());
    }
    vmnettest::uninstall();
  }
  // Attaches the counter before the caller gets the back end. The copy in running keeps the back
  // end alive until the fixture is destroyed.
  std::shared_ptr<VmnetBackend> start(VmnetMode mode = VmnetMode::shared) {
    auto b = VmnetBackend::create(mode);
    auto closed = std::make_shared<PeerClosed>();
    closed->attach(*b);
    running.emplace_back(b, closed);
    return b;
  }
  // Finds only back ends made by start(); others give nullptr.
  std::shared_ptr<PeerClosed> closedOf(const std::shared_ptr<VmnetBackend>& b) {
    for (auto& [x, c] : running)
      if (x == b) return c;
    return nullptr;
  }

  std::shared_ptr<InProcessNetwork> network = std::make_shared<InProcessNetwork>();
  std::vector<std::pair<std::shared_ptr<VmnetBackend>, std::shared_ptr<PeerClosed>>> running;
};

TEST(VmnetMode, RawValues) {
  // Matching is exact: case, a trailing space and the empty string all cause rejection.
  const std::vector<std::pair<std::string, std::optional<VmnetMode>>> cases = {
      {"shared", VmnetMode::shared}, {"host", VmnetMode::host}, {"Host", std::nullopt},
      {"nat", std::nullopt},         {"", std::nullopt},        {"shared ", std::nullopt},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(parseVmnetMode(text), mode) << text;
    if (mode) {
      EXPECT_EQ(toString(*mode), text);
    }
  }
}

TEST_F(VmnetBackendTest, ParametersAndInfo) {
  struct Case {
    VmnetMode mode;
    std::optional<vmnet_dictionary> params;
    std::string start, mask, mac;
    int mtu;
    std::string info;
  };
  // With no dictionary at all, info shows the default 1500, while a dictionary without an MTU key
  // shows 0. mtu() is 1500 in both cases.
  const std::vector<Case> cases = {
      {VmnetMode::shared, parameters("192.168.64.2", "255.255.255.0", 1500, "a2:1b:3c:4d:5e:6f"), "192.168.64.2",
       "255.255.255.0", "a2:1b:3c:4d:5e:6f", 1500, "vmnet shared: başlangıç 192.168.64.2 maske 255.255.255.0 mtu 1500"},
      {VmnetMode::host, parameters("10.0.0.2", "255.255.0.0", 9000, nullptr), "10.0.0.2", "255.255.0.0", "", 9000,
       "vmnet host: başlangıç 10.0.0.2 maske 255.255.0.0 mtu 9000"},
      // A reported MTU of 0 (or none at all) means the default, but info shows what was said.
      {VmnetMode::shared, parameters(nullptr, nullptr, 0, nullptr), "", "", "", 1500,
       "vmnet shared: başlangıç  maske  mtu 0"},
      {VmnetMode::shared, parameters("10.1.0.2", nullptr, std::nullopt, nullptr), "10.1.0.2", "", "", 1500,
       "vmnet shared: başlangıç 10.1.0.2 maske  mtu 0"},
      {VmnetMode::host, std::nullopt, "", "", "", 1500, "vmnet host: başlangıç  maske  mtu 1500"},
  };
  for (const auto& c : cases) {
    network->setAnswer({true, VMNET_SUCCESS, c.params});
    auto b = start(c.mode);
    EXPECT_EQ(b->mode(), c.mode);
    EXPECT_EQ(b->startAddress(), c.start);
    EXPECT_EQ(b->subnetMask(), c.mask);
    EXPECT_EQ(b->macAddress(), c.mac);
    EXPECT_EQ(b->mtu(), c.mtu);
    EXPECT_EQ(b->maxPacket(), c.mtu);
    EXPECT_EQ(b->info(), c.info);
    vmnet_dictionary description;
    // These are operation modes. The 1001 in the refused-start test is a status code that happens
    // to share the number.
    description.setUInt64(vmnet_operation_mode_key, c.mode == VmnetMode::shared ? 1001 : 1000);
    EXPECT_EQ(network->lastDescription(), description) << "the mode is the only key asked for";
  }
}

TEST_F(VmnetBackendTest, RefusedStartThrowsAndLeavesNothingOpen) {
  // The second row shows that a failing status refuses the start even when a handle and parameters
  // came with it.
  const std::vector<std::pair<InProcessNetwork::Answer, std::string>> cases = {
      {{true, VMNET_FAILURE, std::nullopt}, "1001"},
      {{true, 1005, parameters("192.168.64.2", nullptr, 1500, nullptr)}, "1005"},
      // No handle: the handler never runs and the initial status is reported.
      {{false, VMNET_SUCCESS, std::nullopt}, "1001"},
  };
  for (const auto& [answer, code] : cases) {
    network->setAnswer(answer);
    int before = openDescriptors();
    // A try block instead of EXPECT_THROW, because the kind and the exact text of the exception
    // are checked too.
    try {
      VmnetBackend::create(VmnetMode::shared);
      ADD_FAILURE() << "started with code " << code;
    } catch (const HVError& e) {
      EXPECT_EQ(e.kind(), HVError::Kind::guest);
      EXPECT_EQ(e.description(), "vmnet başlatılamadı (kod " + code + "). root (sudo) veya com.apple.vm.networking gerekir.");
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST_F(VmnetBackendTest, FramesBothWays) {
  // An MTU of 9000 makes the largest inbound frame 9000 + 14 = 9014 bytes.
  network->setAnswer({true, VMNET_SUCCESS, parameters(nullptr, nullptr, 9000, nullptr)});
  auto b = start();
  // Inbound: each frame is one record, up to the MTU plus the Ethernet header.
  std::vector<Frame> in = {frame(60, 1), frame(1514, 2), frame(9014, 3)};
  network->deliver(in);
  for (const auto& f : in) EXPECT_EQ(receive(b->guestFD()), f);

  // Outbound: each record is one frame; a record beyond 64 KiB is cut to that.
  std::vector<Frame> out = {frame(42, 4), frame(1514, 5), frame(70000, 6)};
  // send must accept all 70000 bytes, so the cut happens on the back end's side; 70000 - 65536 =
  // 4464 bytes are lost.
  for (const auto& f : out) ASSERT_EQ(send(b->guestFD(), f.data(), f.size(), 0), ssize_t(f.size()));
  auto written = network->written(3, 5);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], out[0]);
  EXPECT_EQ(written[1], out[1]);
  EXPECT_EQ(written[2], Frame(out[2].begin(), out[2].begin() + 65536));
}

TEST_F(VmnetBackendTest, OneEventDrainsInBatchesOf32) {
  // A full batch leaves open whether more is waiting, so another read follows: 32 frames give 32
  // and then 0. A short batch ends the drain, as in 33 = 32 + 1.
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {1, {1}}, {32, {32, 0}}, {33, {32, 1}}, {70, {32, 32, 6}},
  };
  for (const auto& [count, reads] : cases) {
    // A new network per case starts the read counts from nothing. Back ends of earlier cases keep
    // running until TearDown.
    network = std::make_shared<InProcessNetwork>();
    vmnettest::install(network);
    auto b = start();
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) frames.push_back(frame(64, static_cast<uint8_t>(i)));
    network->deliver(frames);
    for (int i = 0; i < count; ++i) ASSERT_EQ(receive(b->guestFD()), frames[i]) << count << " frames, #" << i;
    // Receiving the frames is not enough to wait for, since the final read of 0 in the 32 case
    // delivers none.
    network->settle();
    EXPECT_EQ(network->readCounts(), reads) << count << " frames";
  }
}

TEST_F(VmnetBackendTest, GuestEndClosingOrEmptyRecordEndsOnce) {
  for (bool closeIt : {true, false}) {
    network = std::make_shared<InProcessNetwork>();
    vmnettest::install(network);
    auto b = VmnetBackend::create(VmnetMode::shared);
    PeerClosed closed;
    closed.attach(*b);
    int guest = b->guestFD();
    if (closeIt)
      close(guest);
    else
      ASSERT_EQ(send(guest, "", 0, 0), 0);
    ASSERT_TRUE(closed.called.waitFor(5)) << (closeIt ? "close" : "empty record");
    // Checked right after the report, so the interface must already be stopped when the callback
    // runs.
    EXPECT_EQ(network->stops(), 1);
    // Nothing is read any more.
    network->deliver({frame(60, 1)});
    network->settle();
    EXPECT_TRUE(network->readCounts().empty());
    if (!closeIt) {
      EXPECT_EQ(receive(guest), Frame{}) << "the host end is closed";
      close(guest);
    }
    // Stopping a back end that ended by itself must neither report again nor stop the interface
    // twice.
    b->stop();
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(network->stops(), 1);
  }
}

TEST_F(VmnetBackendTest, StopEndsTrafficAndReportsOnce) {
  auto b = start();
  auto closed = closedOf(b);
  b->stop();
  ASSERT_TRUE(closed->called.waitFor(5));
  EXPECT_EQ(network->stops(), 1);
  b->stop();
  EXPECT_EQ(network->stops(), 1);
  EXPECT_EQ(closed->calls, 1);

  // The guest end stays open for its holder but carries nothing.
  EXPECT_NE(fcntl(b->guestFD(), F_GETFD), -1);
  EXPECT_EQ(receive(b->guestFD()), Frame{});
  // Without MSG_NOSIGNAL, writing to the closed peer could raise SIGPIPE and kill the test
  // process.
  EXPECT_LT(send(b->guestFD(), "x", 1, MSG_NOSIGNAL), 0);
  network->deliver({frame(60, 1)});
  network->settle();
  EXPECT_TRUE(network->readCounts().empty());
  EXPECT_TRUE(network->written().empty());
}

TEST_F(VmnetBackendTest, PumpKeepsTheBackendAliveAfterItsOwnerLetsGo) {
  auto b = VmnetBackend::create(VmnetMode::host);
  PeerClosed closed;
  closed.attach(*b);
  int guest = b->guestFD();
  // A frame out proves the pump runs; it holds the back end weakly only until it starts.
  ASSERT_EQ(send(guest, "abc", 3, 0), 3);
  ASSERT_EQ(network->written(1, 5).size(), 1u);
  // Once b is reset, a live weak pointer means that the pump holds the back end.
  std::weak_ptr<VmnetBackend> weak = b;
  b.reset();
  ASSERT_FALSE(weak.expired());

  network->deliver({frame(60, 7)});
  EXPECT_EQ(receive(guest), frame(60, 7));
  ASSERT_EQ(send(guest, "de", 2, 0), 2);
  // Two sends stay two frames; "abc" and "de" must not merge into one.
  EXPECT_EQ(network->written(2, 5), (std::vector<Frame>{{'a', 'b', 'c'}, {'d', 'e'}}));

  close(guest);
  ASSERT_TRUE(closed.called.waitFor(5));
  // The report comes from the pump while it still holds its reference, so expiry may follow a
  // little later; this polls for about a second.
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(weak.expired()) << "the pump lets go once it has ended";
}

TEST_F(VmnetBackendTest, StopWaitsForThePumpEvenWhenCalledFromItsReport) {
  // Back ends one after another in one process; the report (on the pump) stops its own back
  // end, as a session does, which must not wait for itself.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto b = VmnetBackend::create(VmnetMode::shared);
    std::weak_ptr<VmnetBackend> weak = b;
    std::atomic<int> calls{0};
    base::Semaphore reported;
    // Captures a weak pointer, because a shared one stored inside the back end would keep it alive
    // and spoil the use count below.
    b->setOnPeerClosed([weak, &calls, &reported] {
      if (auto self = weak.lock()) self->stop();
      ++calls;
      reported.signal();
    });
    const int guest = b->guestFD();
    // Odd rounds let the pump end before stop() is called; even rounds have stop() end it, with
    // the callback calling stop() again from within.
    if (round % 2) {
      close(guest);  // the pump ends on its own and reports
      ASSERT_TRUE(reported.waitFor(5));
    }
    b->stop();
    EXPECT_EQ(calls, 1) << "stop() returned before the pump had reported";
    // The one remaining reference is b itself.
    EXPECT_EQ(weak.use_count(), 1) << "stop() returned while the pump still held the back end";
    if (round % 2 == 0) close(guest);
  }
  // One network serves all 20 rounds, so repeated stop() calls within a round must count once.
  EXPECT_EQ(network->stops(), 20);
}

// The real interface needs privileges: an unprivileged process gets the status of a start that
// returned no handle, and nothing stays open.
TEST(VmnetBackendTap, UnprivilegedStartFails) {
  // Returns a code instead of using test assertions, so that the forked child can pass the result
  // on as its exit status.
  auto attempt = [] {
    int before = openDescriptors();
    try {
      VmnetBackend::create(VmnetMode::shared);
    } catch (const HVError& e) {
      if (e.description() != "vmnet başlatılamadı (kod 1001). root (sudo) veya com.apple.vm.networking gerekir.") return 3;
      return openDescriptors() == before ? 0 : 4;
    }
    return 1;
  };
  if (geteuid() != 0) {
    EXPECT_EQ(attempt(), 0);
    return;
  }
  // Dropping root cannot be undone in this process, so a child does it and the remaining tests
  // keep their privileges.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // runner.
    _exit(attempt());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "1 started, 2 could not drop privileges, 3 wrong text, 4 descriptor left open";
}

}  // namespace
}  // namespace davoz
