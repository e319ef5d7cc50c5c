// The "linux" mode with Debian's arm64 kernel and busybox: a shell on the console, with one and
// two vCPUs, and the virtio-mmio disk. Each boot takes a few tens of seconds under emulation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/testing/ReadFile.h"
#include "networking/UserNAT.h"

#include "pivla/tests/LinuxGuest.h"
#include "platform/vmnet/tests/TestNamespace.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

constexpr auto kBootLimit = 240s;
const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet";

class LinuxBootModeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kelto-linux-XXXXXX";
    work_ = mkdtemp(dir);
    guest_ = linuxguest::guestFolder();
    linuxguest::makeInitramfs(guest_, work_ + "/initrd.gz");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(work_); }

  static std::vector<std::string> bootArgs() {
    return {guest_ + "/Image", work_ + "/initrd.gz", kCmdline};
  }
  // Boots and waits for the shell; fails the test when it does not come.
  static size_t boot(Runner& r) {
    const size_t at = r.waitFor(linuxguest::kReady, kBootLimit);
    EXPECT_NE(at, std::string::npos) << r.log();
    return at;
  }
  // Types `command` and waits for `expected` in what follows.
  static size_t run(Runner& r, const std::string& command, const std::string& expected,
                    size_t from) {
    r.type(command);
    const size_t at = r.waitFor(expected, 60s, from);
    EXPECT_NE(at, std::string::npos) << command << "\n" << r.log().substr(from);
    return at == std::string::npos ? from : at;
  }
  // A user-mode NAT through which the guest reaches the host's loopback.
  static std::shared_ptr<vmnetd::UserNAT> loopbackNAT() {
    vmnetd::UserNAT::Config config;
    config.hostLoopback = vmnetd::UserNATLoopback::all();
    auto nat = std::make_shared<vmnetd::UserNAT>(config, [](const std::string&) {});
    nat->start();
    return nat;
  }
  // Brings the guest's network card up and waits for the NAT's DHCP address.
  static size_t takeAddress(Runner& r, size_t from) {
    return run(r,
               "ifconfig eth0 up && udhcpc -i eth0 -s /etc/udhcpc.sh -q -n -t 10 && "
               "ifconfig eth0 | grep -o 'inet addr:[0-9.]*'",
               "inet addr:10.0.2.15", from);
  }

  static std::string work_, guest_;
};

std::string LinuxBootModeTest::work_;
std::string LinuxBootModeTest::guest_;

TEST_F(LinuxBootModeTest, ShellAnswersOnTheConsoleAndPowerOffEndsTheRunnerWithZero) {
  for (int cpus : {1, 2}) {
    SCOPED_TRACE(std::to_string(cpus) + " vCPUs");
    Runner r(bootArgs(), {"HV_CPUS=" + std::to_string(cpus), "HV_MEM=256"});
    size_t at = boot(r);
    if (at == std::string::npos) continue;
    // The command's own echo holds "echo ok" but no line that is just "ok".
    at = run(r, "uname -m; cat /proc/cpuinfo | head -3; echo ok", "\nok\r\n", at);
    EXPECT_NE(r.log().find("aarch64", at > 200 ? at - 200 : 0), std::string::npos) << r.log();
    EXPECT_NE(r.log().find("processor", at > 400 ? at - 400 : 0), std::string::npos);
    at = run(r, "nproc", "\n" + std::to_string(cpus) + "\r\n", at);
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
    EXPECT_NE(r.log().find("[guest durdu: poweroff]"), std::string::npos);
  }
}

// HV_RESUME naming a folder whose "state.bin" is gone: the start names the variable, the path
// and the fault, the kernel boots as without it, and the rest of the image stays as it was.
TEST_F(LinuxBootModeTest, AResumeFolderWithoutItsStateIsNamedAndTheGuestBootsNormally) {
  const std::string image = work_ + "/remnant.vmstate";
  std::filesystem::create_directories(image);
  std::ofstream(image + "/ram.bin") << "guest memory";
  std::ofstream(image + "/disk.stamp") << "3:1.2";
  Runner r(bootArgs(), {"HV_MEM=256", "HV_RESUME=" + image});
  const size_t at = boot(r);
  EXPECT_NE(r.log().find("[askı] UYARI: HV_RESUME " + image +
                         ": state.bin yok; klasördeki 2 girişe dokunulmadı; kayıttan devam edilmiyor, VM normal açılıyor\n"),
            std::string::npos)
      << r.log();
  if (at != std::string::npos) {
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  }
  EXPECT_EQ(std::filesystem::file_size(image + "/ram.bin"), 12u);
  EXPECT_TRUE(std::filesystem::exists(image + "/disk.stamp"));
}

TEST_F(LinuxBootModeTest, GuestReadsAndWritesAnExt4VirtioDisk) {
  const std::string files = work_ + "/files", image = work_ + "/disk.ext4";
  std::filesystem::create_directories(files);
  std::ofstream(files + "/hello.txt") << "merhaba from the host\n";
  const std::string hash = linuxguest::trimmed(
      linuxguest::shell("sha256sum '" + files + "/hello.txt' | cut -d' ' -f1"));
  int status = 0;
  linuxguest::shell("mkfs.ext4 -q -F -d '" + files + "' '" + image + "' 16M", &status);
  ASSERT_EQ(status, 0);

  Runner r(bootArgs(), {"HV_DISK=" + image, "HV_MEM=256"});
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = run(r, "mount -t ext4 /dev/vda /mnt && sha256sum /mnt/hello.txt", hash, at);
  at = run(r, "echo written-by-guest > /mnt/new.txt && umount /mnt && echo unmounted",
           "\nunmounted\r\n", at);
  r.type("poweroff -f");
  ASSERT_EQ(r.waitExit(60s), 0) << r.log().substr(at);

  linuxguest::shell("e2fsck -fn '" + image + "'", &status);
  EXPECT_EQ(status, 0) << "the guest left the file system consistent";
  EXPECT_EQ(linuxguest::shell("debugfs -R 'cat /new.txt' '" + image + "'", nullptr, false),
            "written-by-guest\n");
}

// A read-only image is offered as read-only: the guest's block layer marks the disk so and a
// plain mount falls back to read-only instead of failing on the superblock write.
TEST_F(LinuxBootModeTest, AReadOnlyDiskIsReadOnlyToTheGuestAndMountsSo) {
  const std::string files = work_ + "/ro-files", image = work_ + "/ro-disk.ext4";
  std::filesystem::create_directories(files);
  std::ofstream(files + "/hello.txt") << "salt okunur\n";
  int status = 0;
  linuxguest::shell("mkfs.ext4 -q -F -d '" + files + "' '" + image + "' 16M", &status);
  ASSERT_EQ(status, 0);
  const std::string before = linuxguest::shell("sha256sum '" + image + "' | cut -d' ' -f1");

  Runner r(bootArgs(), {"HV_DISK=" + image, "HV_DISK_RO=1", "HV_MEM=256"});
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = run(r, "echo ro=$(cat /sys/block/vda/ro)", "\nro=1\r\n", at);
  at = run(r, "mount -t ext4 /dev/vda /mnt; grep -c ' /mnt ext4 ro' /proc/mounts; cat /mnt/hello.txt",
           "salt okunur", at);
  EXPECT_NE(r.log().find("\n1\r\n", at > 300 ? at - 300 : 0), std::string::npos)
      << "mounted read-only\n" << r.log().substr(at > 300 ? at - 300 : 0);
  r.type("umount /mnt; poweroff -f");
  ASSERT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  EXPECT_EQ(linuxguest::shell("sha256sum '" + image + "' | cut -d' ' -f1"), before);
}

// Four vCPUs executing at once: the boot (the kernel's atomics, locks and broadcast TLB
// invalidation across engines), then four checksum jobs in parallel over the same data, each of
// which must give the checksum the host computed.
TEST_F(LinuxBootModeTest, FourVCPUsBootAndRunAParallelJobWithCorrectResults) {
  const std::string expected = linuxguest::trimmed(
      linuxguest::shell("head -c 4194304 /dev/zero | md5sum | cut -d' ' -f1"));
  Runner r(bootArgs(), {"HV_CPUS=4", "HV_MEM=512"});
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = run(r, "nproc", "\n4\r\n", at);
  r.type("for i in 1 2 3 4; do (head -c 4194304 /dev/zero | md5sum > /tmp/m$i) & done; wait; "
         "cat /tmp/m1 /tmp/m2 /tmp/m3 /tmp/m4 | sort | uniq -c | sed 's/^ */jobs-/'");
  // A limit for a guest that hangs only: four vCPU threads on a loaded host may take minutes.
  const size_t done = r.waitFor("jobs-4 " + expected, 600s, at);
  ASSERT_NE(done, std::string::npos) << r.log().substr(at);
  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(done);
}

// Loading a module writes code into memory that held other code or data, and unloading it
// frees that memory for the next module at the same addresses: the vCPUs must run the code
// that is there now. Two sets of modules take turns (the boot set's file-system stack, then the
// NVMe, USB and HID drivers), each loaded and unloaded whole; a vCPU that ran stale code or
// lost a block fails a load, an unload or the guest. KELTO_MODULE_ROUNDS sets the rounds (a
// longer run by hand).
TEST_F(LinuxBootModeTest, ModulesLoadedAndUnloadedInTurnsOnOneAndTwoVCPUsLeaveTheGuestSound) {
  const char* roundsSetting = std::getenv("KELTO_MODULE_ROUNDS");
  const int rounds = roundsSetting ? std::max(1, std::atoi(roundsSetting)) : 6;
  // Dependencies first; unloaded in reverse.
  const std::string fsSet = "crc16 crc32c_generic libcrc32c mbcache jbd2 ext4";
  const std::string driverSet =
      "crc64 crc64-rocksoft crct10dif_common crc-t10dif t10-pi nvme-core nvme "
      "usb-common usbcore hid hid-generic usbhid";
  const int modulesPerRound = 6 + 12;
  const std::string loop =
      "rev() { r=; for m in $*; do r=\"$m $r\"; done; echo $r; }; "
      "b=$(wc -l < /proc/modules); n=0; bad=0; i=0; "
      "rmmod ext4 jbd2 mbcache libcrc32c crc32c_generic crc16 || bad=$((bad+1)); "
      "while [ $i -lt " + std::to_string(rounds) + " ]; do "
      "for set in '" + fsSet + "' '" + driverSet + "'; do "
      "for m in $set; do insmod /lib/modules/$m.ko && n=$((n+1)); done; "
      "for m in $(rev $set); do rmmod $m || bad=$((bad+1)); done; done; "
      "i=$((i+1)); done; "
      "echo \"modules-loaded $n unload-failures $bad fewer $((b - $(wc -l < /proc/modules)))\"";
  for (int cpus : {1, 2}) {
    SCOPED_TRACE(std::to_string(cpus) + " vCPUs");
    Runner r(bootArgs(), {"HV_CPUS=" + std::to_string(cpus), "HV_MEM=512"});
    size_t at = boot(r);
    if (at == std::string::npos) continue;
    r.type(loop);
    const std::string expected = "modules-loaded " + std::to_string(rounds * modulesPerRound) +
                                 " unload-failures 0 fewer 6\r\n";
    const size_t done = r.waitFor(expected, std::chrono::seconds(120 + 60 * rounds), at);
    EXPECT_NE(done, std::string::npos) << r.log().substr(at);
    if (done == std::string::npos) continue;
    at = run(r, "echo still-$((6*7))", "\nstill-42\r\n", done);
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  }
}

// SIGTERM ends the runner with the status it always had, but only after the disk was synced and
// the terminal restored, and it says so.
TEST_F(LinuxBootModeTest, SIGTERMSyncsTheDiskBeforeTheRunnerEnds) {
  const std::string image = work_ + "/sigterm.ext4";
  int status = 0;
  linuxguest::shell("mkfs.ext4 -q -F '" + image + "' 16M", &status);
  ASSERT_EQ(status, 0);
  Runner r(bootArgs(), {"HV_DISK=" + image, "HV_MEM=256"});
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = run(r, "mount -t ext4 /dev/vda /mnt && echo mounted", "\nmounted\r\n", at);
  r.signal(SIGTERM);
  EXPECT_EQ(r.waitExit(60s), 128 + SIGTERM) << r.log().substr(at);
  EXPECT_NE(r.log().find("[SIGTERM: disk eşitlendi, kapatılıyor]", at), std::string::npos) << r.log().substr(at);
}

// A one-shot HTTP server on the host's loopback that serves `body` to every request.
class LoopbackHTTP {
 public:
  explicit LoopbackHTTP(std::string body) : body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd_, 4))
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char request[2048];
        (void)!read(c, request, sizeof request);
        const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                  std::to_string(body_.size()) + "\r\n\r\n" + body_;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~LoopbackHTTP() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(LinuxBootModeTest, GuestGetsAnAddressFromTheNatAndFetchesFromTheHostLoopback) {
  LoopbackHTTP server("payload-through-the-nat");
  auto nat = loopbackNAT();
  // The runner inherits a descriptor without close-on-exec.
  const int fd = dup(nat->frameFD());
  ASSERT_GE(fd, 0);
  Runner r(bootArgs(), {"HV_NET_FD=" + std::to_string(fd), "HV_MEM=256"});
  close(fd);
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = takeAddress(r, at);
  at = run(r, "wget -q -O - http://10.0.2.2:" + std::to_string(server.port()) + "/file; echo",
           "\npayload-through-the-nat", at);
  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
}

// Takes one connection on the host's loopback and stores what arrives until `bytes` have, then
// closes it (the guest's nc ends when the host does).
class LoopbackSink {
 public:
  LoopbackSink(std::string path, size_t bytes) : path_(std::move(path)), bytes_(bytes) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd_, 1))
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::ofstream out(path_, std::ios::binary);
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < bytes_) {
        const ssize_t n = read(c, buf.data(), std::min(buf.size(), bytes_ - got));
        if (n <= 0) break;
        out.write(buf.data(), n);
        got += static_cast<size_t>(n);
      }
      received_ = got;
      close(c);
    });
  }
  ~LoopbackSink() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // What arrived, once the connection is over.
  size_t finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  std::string path_;
  size_t bytes_;
  int fd_ = -1;
  uint16_t port_ = 0;
  size_t received_ = 0;
  std::thread thread_;
};

std::string sha256Of(const std::string& path) {
  int status = 0;
  const std::string out = linuxguest::shell("sha256sum '" + path + "'", &status);
  return status == 0 ? out.substr(0, 64) : "sha256sum failed: " + out;
}

// Bulk TCP both ways through the user-mode NAT, checked by content: the guest's receive path
// busy with the host's data one way and with the acknowledgements of its own the other. The
// times are printed, not bounded.
TEST_F(LinuxBootModeTest, SixtyFourMiBGoUpAndDownThroughTheNatIntact) {
  constexpr size_t kBytes = 64u << 20;
  const std::string down = work_ + "/down.bin", up = work_ + "/up.bin";
  {
    std::ofstream f(down, std::ios::binary);
    std::vector<uint32_t> block(1 << 16);
    uint32_t x = 0x12345678;
    for (size_t done = 0; done < kBytes; done += block.size() * 4) {
      for (auto& w : block) w = x = x * 1664525u + 1013904223u;
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 4));
    }
  }
  // Read back whole: a stream iterator costs seconds for 64 MiB in unoptimised test code.
  std::string body = base::testing::readText(down);
  ASSERT_EQ(body.size(), kBytes);
  LoopbackHTTP server(std::move(body));
  LoopbackSink sink(up, kBytes);
  auto nat = loopbackNAT();
  const int fd = dup(nat->frameFD());
  ASSERT_GE(fd, 0);
  Runner r(bootArgs(), {"HV_NET_FD=" + std::to_string(fd), "HV_MEM=512"});
  close(fd);
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  at = takeAddress(r, at);

  // Down: the guest's digest of what wget fetched, after a marker its own command line lacks.
  const auto start = std::chrono::steady_clock::now();
  r.type("wget -q -O - http://10.0.2.2:" + std::to_string(server.port()) +
         "/f | sha256sum | sed 's/^/indi=/'");
  at = r.waitFor("indi=" + sha256Of(down), 300s, at);
  ASSERT_NE(at, std::string::npos) << r.log().substr(r.log().size() > 4000 ? r.log().size() - 4000 : 0);
  const auto downDone = std::chrono::steady_clock::now();

  // Up: random bytes the guest digests, sends with nc, and the host digests again.
  r.type("dd if=/dev/urandom of=/tmp/up bs=1M count=64 2>/dev/null; sha256sum /tmp/up");
  const size_t hashFrom = at;
  at = r.waitFor("  /tmp/up", 120s, hashFrom);  // two spaces: sha256sum's line, not the command
  ASSERT_NE(at, std::string::npos) << r.log().substr(hashFrom);
  const std::string line = r.log().substr(hashFrom, at - hashFrom);
  const size_t digestAt = line.rfind('\n');
  ASSERT_NE(digestAt, std::string::npos) << line;
  const std::string guestDigest = line.substr(digestAt + 1, 64);
  const auto upStart = std::chrono::steady_clock::now();
  r.type("nc 10.0.2.2 " + std::to_string(sink.port()) + " < /tmp/up; echo yukleme-$((40+2))");
  at = r.waitFor("yukleme-42", 300s, at);
  ASSERT_NE(at, std::string::npos) << r.log().substr(r.log().size() > 4000 ? r.log().size() - 4000 : 0);
  EXPECT_EQ(sink.finish(), kBytes);
  EXPECT_EQ(sha256Of(up), guestDigest);
  const auto upDone = std::chrono::steady_clock::now();
  std::printf("64 MiB down %.1f s, up %.1f s\n", std::chrono::duration<double>(downDone - start).count(),
              std::chrono::duration<double>(upDone - upStart).count());
  EXPECT_EQ(r.log().find("soft lockup"), std::string::npos) << r.log().substr(at > 4000 ? at - 4000 : 0);
  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
}

TEST_F(LinuxBootModeTest, GuestReachesTheHostThroughAVmnetTAPDevice) {
  vmnettest::TestNamespace ns("pivla-vmnet");
  if (!ns.ok()) GTEST_SKIP() << "network namespaces refused here";
  std::vector<std::string> args = {"netns", "exec", ns.name(), PIVLA_EXE, "linux"};
  for (const auto& a : bootArgs()) args.push_back(a);
  Runner r("ip", args, {"HV_VMNET=shared", "HV_MEM=256"});
  size_t at = boot(r);
  ASSERT_NE(at, std::string::npos);
  if (r.log().find("vmnet başlatılamadı") != std::string::npos) GTEST_SKIP() << "TAP devices refused here";
  // The stand-in's device is the host's end; whoever sets it up provides the network.
  const auto up = ns.exec("ip addr add 192.168.77.1/24 dev vmnet0");
  ASSERT_EQ(up.status, 0) << up.out << r.log();
  at = run(r, "ifconfig eth0 192.168.77.2 up && ping -c 2 -W 5 192.168.77.1",
           "2 packets received", at);
  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
}

TEST(LinuxBootModeUsageTest, WithoutAReadableKernelTheRunnerPrintsItsUsageAndExits64) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        std::vector<std::string>{"/nonexistent/Image"}}) {
    Runner r(args, {});
    EXPECT_EQ(r.waitExit(30s), 64);
    EXPECT_NE(r.log().find("kullanım: pivla linux <ARM64 Image> [initrd] [cmdline]"),
              std::string::npos)
        << r.log();
  }
}

}  // namespace
