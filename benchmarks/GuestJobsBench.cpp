// Jobs inside the same arm64 Linux guest (Debian's kernel and busybox) on our monitor and on
// qemu-system-aarch64 with TCG, configured alike: 1 vCPU, 512 MiB, GICv3, an NVMe disk, a
// virtio network card on user-mode NAT (the host's loopback at 10.0.2.2 on both) and a shared
// folder over virtio-fs (tag "Mac", the folder "ortak" inside it; qemu's side served by its
// virtiofsd). Ours boots through the firmware (the only board with those devices); qemu boots the
// kernel directly, so the jobs run in the same guest on the same kinds of devices and only the
// loader differs, which the timings do not include.
//
// Each job is timed on the host between two console markers the guest prints around it:
//   md5sum      md5sum of the job size of /dev/urandom copied to tmpfs beforehand
//   nvme        dd of the job size to the NVMe disk with oflag=direct
//   virtiofs    dd of the job size into the shared folder, synced
//   wget        wget of the job size from an HTTP server on the host's loopback, through the NAT
// Every job moves the same number of MiB (64 unless --mib says otherwise): a small job lasts
// little more than a console marker's latency and flatters neither side fairly.
// The sides run in turn, the order flipping every round; prints each round, then per job the
// median rates and the median ratio ours / qemu (rates, so above 1 is ours faster) with its
// range, and the machine's load before and after.
//
// Usage: guest_jobs_bench [--mib N (default 64)] [rounds (default 3)] [job ...] (default every job)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/testing/PeerRounds.h"
#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";
constexpr const char* kVirtiofsd = "/usr/lib/qemu/virtiofsd";
// nokaslr: qemu's board hands the kernel a KASLR seed and ours none; with it the two guests
// would not be alike.
constexpr const char* kCmdline = "console=ttyAMA0 panic=-1 quiet nokaslr";
// qemu's devices offer what ours do: the network card only its MAC address and link status (no
// offloads, no control queue, no mergeable buffers), no ring features on it or the shared
// folder's queues, a shared-folder queue of 1,024 entries and NVMe transfers of at most 128 KiB.
constexpr const char* kLikeOurCard =
    "csum=off,guest_csum=off,gso=off,guest_tso4=off,guest_tso6=off,guest_ecn=off,guest_ufo=off,host_tso4=off,"
    "host_tso6=off,host_ecn=off,host_ufo=off,mrg_rxbuf=off,ctrl_vq=off,ctrl_rx=off,ctrl_vlan=off,ctrl_rx_extra=off,"
    "ctrl_mac_addr=off,ctrl_guest_offloads=off,guest_announce=off,event_idx=off,indirect_desc=off";

struct Job {
  const char* name;
  double mib;
  std::string command;  // a shell line; its exit status is checked
};

std::vector<Job> jobs(uint16_t httpPort, int mib) {
  const std::string count = std::to_string(mib);
  return {
      {"md5sum", double(mib), "md5sum /tmp/r"},
      {"nvme", double(mib), "dd if=/dev/zero of=/dev/nvme0n1 bs=1M count=" + count + " seek=256 oflag=direct 2>/dev/null"},
      {"virtiofs", double(mib), "dd if=/dev/zero of=/mnt/ortak/f bs=1M count=" + count + " conv=fsync 2>/dev/null"},
      {"wget", double(mib), "wget -q -O /dev/null http://10.0.2.2:" + std::to_string(httpPort) + "/f"},
  };
}

// Answers every connection with the job size, whatever it asks for.
class HTTPServer {
 public:
  explicit HTTPServer(size_t bytes) : body_(bytes, 'k') {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) || listen(fd_, 4) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len))
      throw std::runtime_error("http server socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char req[4096];
        std::string seen;
        while (seen.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = read(c, req, sizeof req);
          if (n <= 0) break;
          seen.append(req, static_cast<size_t>(n));
        }
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        bool ok = write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size());
        for (size_t off = 0; ok && off < body_.size();) {
          const ssize_t n = write(c, body_.data() + off, body_.size() - off);
          ok = n > 0;
          if (ok) off += static_cast<size_t>(n);
        }
        close(c);
      }
    });
  }
  ~HTTPServer() {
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

[[noreturn]] void fail(const std::string& what, const std::string& log) {
  std::fprintf(stderr, "%s\n--- console ---\n%s\n", what.c_str(), log.c_str());
  std::exit(1);
}

// Waits for the marker carrying the exit status of `line`, typed followed by
// "echo M$((tag))-$?-"; the marker is built by the guest's shell arithmetic so the echoed line
// never matches it.
size_t awaitStatus(linuxguest::Runner& r, const std::string& line, int tag, size_t from) {
  const std::string marker = "M" + std::to_string(tag) + "-";
  const size_t at = r.waitFor(marker, 600s, from);
  if (at == std::string::npos) fail("no answer to: " + line, r.log().substr(from));
  const size_t end = r.waitFor("-", 10s, at);
  if (end == std::string::npos || r.log().substr(at, end - at - 1) != "0")
    fail("failed in the guest: " + line, r.log().substr(from));
  return end;
}

size_t runChecked(linuxguest::Runner& r, const std::string& line, int tag, size_t from) {
  r.type(line + "; echo M$((" + std::to_string(tag) + "))-$?-");
  return awaitStatus(r, line, tag, from);
}

// Boots, prepares the guest, runs every job; seconds per job.
std::map<std::string, double> runJobs(linuxguest::Runner& r, const std::vector<Job>& list, int mib) {
  size_t at = r.waitFor(linuxguest::kReady, 900s);
  if (at == std::string::npos) fail("no shell", r.log());
  at = runChecked(r,
                  "dd if=/dev/urandom of=/tmp/r bs=1M count=" + std::to_string(mib) +
                  " 2>/dev/null && mkdir -p /mnt && "
                  "mount -t virtiofs Mac /mnt && ifconfig eth0 up && "
                  "udhcpc -i eth0 -s /etc/udhcpc.sh -q -n -t 10 >/dev/null 2>&1",
                  1, at);
  std::map<std::string, double> seconds;
  int tag = 10;
  for (const auto& job : list) {
    // The job starts once its line has reached the guest's shell: the start marker is the
    // line's first command, so the time the console takes to carry the line in is not counted.
    const std::string marker = "S" + std::to_string(tag) + "-";
    r.type("echo S$((" + std::to_string(tag) + "))-; " + job.command + "; echo M$((" + std::to_string(tag + 1)
           + "))-$?-");
    at = r.waitFor(marker, 600s, at);
    if (at == std::string::npos) fail("no start marker", r.log());
    const auto start = Clock::now();
    at = awaitStatus(r, job.command, tag + 1, at);
    seconds[job.name] = std::chrono::duration<double>(Clock::now() - start).count();
    tag += 2;
  }
  r.type("umount /mnt; poweroff -f");
  r.waitExit(60s);
  return seconds;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int mib = 64;
  if (args.size() >= 2 && args[0] == "--mib") {
    mib = std::atoi(args[1].c_str());
    // The NVMe job writes past the disk's first 256 MiB, into its last 256.
    if (mib < 1 || mib > 256) fail("--mib takes 1 to 256", "");
    args.erase(args.begin(), args.begin() + 2);
  }
  const int rounds = !args.empty() ? std::max(1, std::atoi(args[0].c_str())) : 3;
  char dir[] = "/tmp/kelto-guest-jobs-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string guest = linuxguest::guestFolder();
  const std::string initrd = work + "/initrd";
  linuxguest::makeInitramfs(guest, initrd,
                            "for m in $(cat /lib/modules/nvme-order /lib/modules/fs-order); do "
                            "insmod /lib/modules/$m 2>/dev/null; done\n"
                            "i=0; while [ $i -lt 300 ] && [ ! -e /dev/nvme0n1 ]; do sleep 0.1; i=$((i+1)); done\n");
  // A 512 MiB disk whose first 128 MiB are the firmware's boot partition; the NVMe job writes
  // past it.
  const std::string disk = work + "/disk.img";
  {
    const std::string nsh = work + "/startup.nsh";
    std::ofstream(nsh) << "fs0:\\kernel.efi initrd=\\initrd " << kCmdline << "\r\n";
    const std::string esp = "'" + disk + "'@@1M";
    int status = 0;
    const std::string out = linuxguest::shell(
        "truncate -s 512M '" + disk + "' && sgdisk -o -n 1:2048:+128M -t 1:EF00 '" + disk + "' && mformat -i " +
            esp + " -F :: && mcopy -i " + esp + " '" + guest + "/Image' ::/kernel.efi && mcopy -i " + esp + " '" +
            initrd + "' ::/initrd && mcopy -i " + esp + " '" + nsh + "' ::/startup.nsh",
        &status);
    if (status != 0) fail("boot disk", out);
  }
  const std::string fsRoot = work + "/share";
  std::filesystem::create_directories(fsRoot + "/ortak");
  HTTPServer http(size_t(mib) << 20);
  auto list = jobs(http.port(), mib);
  if (args.size() > 1) {
    // Only the named jobs, so one path can be measured without the others' time.
    std::vector<std::string> wanted(args.begin() + 1, args.end());
    std::erase_if(list, [&](const Job& j) { return std::find(wanted.begin(), wanted.end(), j.name) == wanted.end(); });
    if (list.empty()) fail("no such job", "");
  }

  auto ours = [&] {
    std::filesystem::copy_file(kVars, work + "/vars.fd", std::filesystem::copy_options::overwrite_existing);
    // A boot option for the kernel, first in the boot order: without it the firmware tries the
    // disk's removable-media path and four network boots (about four minutes of timeouts)
    // before its shell runs the startup script.
    int status = 0;
    const std::string out = linuxguest::shell(std::string(DRAVO_EFI_BOOT_EXE) + " '" + work + "/vars.fd' '" + disk +
                                                  "' '\\kernel.efi' Debian 'initrd=\\initrd " + kCmdline + "'",
                                              &status);
    if (status != 0) fail("boot option", out);
    linuxguest::Runner r(PIVLA_EXE, {"uefi", kCode, work + "/vars.fd"},
                         {"HV_VARS=" + work + "/vars.fd", "HV_DISK=" + disk, "HV_MEM=512", "HV_CPUS=1",
                          "HV_NET=user", "HV_NET_HOST_LOOPBACK=" + std::to_string(http.port()),
                          R"(HV_SHARES=[{"name":"ortak","path":")" + fsRoot + R"(/ortak","readOnly":false}])"});
    return runJobs(r, list, mib);
  };
  auto qemu = [&] {
    const std::string socket = work + "/virtiofsd.sock";
    std::filesystem::remove(socket);
    linuxguest::Runner fsd(kVirtiofsd, {"--socket-path=" + socket, "-o", "source=" + fsRoot, "-o", "sandbox=chroot"},
                           {});
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(socket)) fail("virtiofsd did not start", fsd.log());
    linuxguest::Runner r("qemu-system-aarch64",
                         {"-M", "virt,gic-version=3", "-cpu", "cortex-a72", "-accel", "tcg", "-smp", "1", "-m", "512",
                          "-nodefaults", "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot",
                          "-kernel", guest + "/Image", "-initrd", initrd, "-append", kCmdline,
                          "-drive", "if=none,id=d0,format=raw,file=" + disk, "-device", "nvme,drive=d0,serial=bench,mdts=5",
                          "-netdev", "user,id=n0", "-device", std::string("virtio-net-pci,netdev=n0,romfile=,") + kLikeOurCard,
                          "-object", "memory-backend-memfd,id=mem,size=512M,share=on", "-numa", "node,memdev=mem",
                          "-chardev", "socket,id=fs0,path=" + socket, "-device",
                          "vhost-user-fs-pci,chardev=fs0,tag=Mac,queue-size=1024,event_idx=off,indirect_desc=off"},
                         {});
    return runJobs(r, list, mib);
  };

  std::printf("job size %d MiB; load before: %s\n", mib, loadAverage().c_str());
  std::map<std::string, base::testing::RoundsResult> results;
  for (int i = 0; i < rounds; ++i) {
    auto [a, b] = base::testing::sidesInTurn(i, ours, qemu);
    std::printf("round %d:", i + 1);
    for (const auto& job : list) {
      auto& res = results[job.name];
      const double oursRate = job.mib / a[job.name], peerRate = job.mib / b[job.name];
      res.ours.push_back(oursRate);
      res.peer.push_back(peerRate);
      res.ratios.push_back(oursRate / peerRate);
      std::printf("  %s %.2f s / %.2f s", job.name, a[job.name], b[job.name]);
    }
    std::printf("  (ours / qemu)\n");
    std::fflush(stdout);
  }
  for (const auto& job : list) base::testing::printRounds(job.name, results[job.name], "MiB/s");
  std::printf("load after: %s\n", loadAverage().c_str());
  std::filesystem::remove_all(work);
  return 0;
}
