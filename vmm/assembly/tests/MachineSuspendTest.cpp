// A real two-vCPU guest suspended in one process and resumed in another (the program
// suspend_guest builds the machine; see tests/child/SuspendGuestMain.cpp and
// tests/guest/suspend_guest.S).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/machine/SuspendImage.h"
#include "vmm/machine/SuspendRAM.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "base/testing/ReadFile.h"

extern char** environ;

namespace davoz {
namespace {

using Report = std::map<std::string, std::string>;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kResultsOffset = 0x10'0000;  // of the results page in guest RAM

Bytes readAll(const std::string& path) { return base::testing::readBytes(path); }

// Runs one suspend_guest process to its end (killed after two minutes) and reads its report.
Report runGuest(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = SUSPEND_GUEST_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return {};
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "suspend_guest " << args[0] << " did not end";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Report report;
  std::ifstream in(args[3]);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << args[0] << ": " << (report.count("error") ? report["error"] : "no report");
  return report;
}

uint64_t number(Report& r, const std::string& key) {
  EXPECT_TRUE(r.count(key)) << key;
  return std::stoull(r.count(key) ? r[key] : "0");
}

// Sector n of the disk holds the byte n + 1, as the guest checks.
void makeDisk(const std::string& path, int sectors = 8) {
  std::ofstream out(path, std::ios::binary);
  for (int n = 0; n < sectors; ++n) out << std::string(512, static_cast<char>(n + 1));
}

uint64_t ramU64(const Bytes& ram, uint64_t offset) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | ram[kResultsOffset + offset + static_cast<uint64_t>(i)];
  return v;
}

std::vector<std::optional<VCPUSnapshot>> snapshots(const SuspendImage& image) {
  StateReader r(image.section("vcpus")->payload, "vcpus");
  std::vector<std::optional<VCPUSnapshot>> out(r.u32());
  for (auto& s : out) {
    r.u8();
    if (r.boolean()) s = VCPUSnapshot::decode(r);
  }
  return out;
}

// The letters the guest printed run a, b, c, ... z, a, ... without a gap or a repeat.
bool isLetterSequence(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

TEST(MachineSuspend, AGuestResumesInAFreshProcessExactlyWhereItStopped) {
  base::testing::ScratchDir dir("machine-suspend");
  const std::string disk = dir / "disk.img";
  makeDisk(disk);
  const std::string first = dir / "first.vmstate", second = dir / "second.vmstate";

  Report run = runGuest({"run", first, disk, dir / "run.txt"});
  ASSERT_FALSE(run.count("error")) << run["error"];
  EXPECT_EQ(run["ranAfterSuspend"], "0") << "the latch keeps the guest stopped";

  // Only the two files, readable by their owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(first)) {
    names.push_back(e.path().filename());
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ram.bin", "state.bin"}));
  std::vector<std::string> top;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"disk.img", "first.vmstate", "run.txt"}))
      << "no temporary folder left beside it";

  const SuspendImage image = SuspendImage::decode(readAll(first + "/state.bin"));
  std::vector<std::string> tags;
  for (auto& s : image.sections) tags.push_back(s.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"vcpus", "gic", "dev:0@b000000:pl011",
                                            "dev:1@b010000:virtio-blk", "dev:2@c000000:stall",
                                            "ram"}));
  EXPECT_EQ(image.topology.rfind("ram=67108864;base=40000000;cpus=2;gic=true;msi=true;devs=["
                                 "dev:0@b000000:pl011,dev:1@b010000:virtio-blk,"
                                 "dev:2@c000000:stall];mode=linux;kernel=",
                                 0),
            0u)
      << image.topology;

  // The RAM file holds the guest's pages and nothing else.
  const Bytes ram = readAll(first + "/ram.bin");
  ASSERT_EQ(ram.size(), 64u << 20);
  const auto summary = SuspendRAM::Summary::decode(image.section("ram")->payload);
  EXPECT_EQ(static_cast<int64_t>(summary.dataBytes), std::stoll(run["ramBytes"]));
  int fd = ::open((first + "/ram.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint64_t dataSeen = 0;
  for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0; at = ::lseek(fd, at, SEEK_DATA)) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    dataSeen += static_cast<uint64_t>(hole - at);
    at = hole;
  }
  ::close(fd);
  EXPECT_EQ(dataSeen, summary.dataBytes) << "zero pages are holes";
  EXPECT_EQ(ramU64(ram, 0x30), 0u) << "every block read returned the right sector";

  // A second suspend taken before the resumed guest runs again equals the first in RAM,
  // registers, GIC and devices; only the guest's counter has moved on by the time in between.
  const auto atOnceStart = std::chrono::steady_clock::now();
  Report atOnce = runGuest({"at-once", first, disk, dir / "at-once.txt", second});
  // The counter can only have moved while that process ran (however slowly a busy machine ran it).
  const auto atOnceNanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - atOnceStart).count());
  ASSERT_FALSE(atOnce.count("error")) << atOnce["error"];
  EXPECT_EQ(readAll(second + "/ram.bin"), ram);
  const SuspendImage again = SuspendImage::decode(readAll(second + "/state.bin"));
  EXPECT_EQ(again.topology, image.topology);
  ASSERT_EQ(again.sections.size(), image.sections.size());
  for (size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].tag == "vcpus") continue;
    EXPECT_EQ(again.sections[i], image.sections[i]) << image.sections[i].tag;
  }
  auto before = snapshots(image), after = snapshots(again);
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(before[i] && after[i]) << i;
    EXPECT_FALSE(before[i]->icc.empty());
    EXPECT_GE(before[i]->sys.size(), 40u);
    const uint64_t moved = after[i]->guestVirtual - before[i]->guestVirtual;
    EXPECT_LT(moved, atOnceNanos) << "vCPU" << i << " counter moved by more than the time between";
    EXPECT_EQ(after[i]->regs, before[i]->regs) << "vCPU" << i;
    EXPECT_EQ(after[i]->simd, before[i]->simd) << "vCPU" << i;
    for (const auto& [reg, value] : before[i]->sys) {
      const auto it = after[i]->sys.find(reg);
      ASSERT_NE(it, after[i]->sys.end()) << "vCPU" << i << " register 0x" << std::hex << reg;
      // A timer's ISTATUS (bit 2) is the hardware's view of its counter against its compare
      // value: the counter moving on may raise it, nothing the guest did.
      const bool timerControl = reg == HV_SYS_REG_CNTV_CTL_EL0 || reg == HV_SYS_REG_CNTP_CTL_EL0;
      const uint64_t mask = timerControl ? ~uint64_t{4} : ~uint64_t{0};
      EXPECT_EQ(it->second & mask, value & mask) << "vCPU" << i << " register 0x" << std::hex << reg;
    }
    EXPECT_EQ(after[i]->sys.size(), before[i]->sys.size()) << "vCPU" << i;
    EXPECT_EQ(after[i]->icc, before[i]->icc) << "vCPU" << i;
    EXPECT_EQ(after[i]->vtimerMasked, before[i]->vtimerMasked) << "vCPU" << i;
    EXPECT_EQ(after[i]->softMasked, before[i]->softMasked) << "vCPU" << i;
    EXPECT_EQ(after[i]->sysregStore, before[i]->sysregStore) << "vCPU" << i;
  }

  // Resumed after a pause the guest goes on: counting from where it stopped, its timers firing,
  // the next letter, block reads, and a virtual counter that did not see the pause.
  // The pause between the processes: a counter that saw it moved by at least this much more
  // than the resumed process ran, whatever the machine's load added around the save.
  constexpr auto kPause = std::chrono::seconds(4);
  std::this_thread::sleep_for(kPause);
  Report resumed = runGuest({"resume", first, disk, dir / "resume.txt"});
  ASSERT_FALSE(resumed.count("error")) << resumed["error"];
  EXPECT_EQ(resumed["ranOn"], "1");
  EXPECT_GT(number(resumed, "count0"), ramU64(ram, 0x00));
  EXPECT_GT(number(resumed, "count1"), ramU64(ram, 0x08));
  EXPECT_GT(number(resumed, "ticks0"), ramU64(ram, 0x10) + 5);
  EXPECT_GT(number(resumed, "ticks1"), ramU64(ram, 0x18) + 5);
  EXPECT_GT(number(resumed, "reads"), ramU64(ram, 0x28) + 10);
  EXPECT_EQ(number(resumed, "badReads"), 0u);
  // The guest counts a letter after the UART took it: stopped between the two, the console
  // holds one letter more than the count, and the resumed guest goes on with the next one.
  const uint64_t counted = ramU64(ram, 0x20);
  EXPECT_TRUE(run["console"].size() == counted || run["console"].size() == counted + 1)
      << run["console"].size() << " letters on the console, " << counted << " counted";
  EXPECT_TRUE(isLetterSequence(run["console"] + resumed["console"]))
      << run["console"] << " | " << resumed["console"];
  const uint64_t gap = number(resumed, "firstCntvct") - ramU64(ram, 0x40);
  EXPECT_LT(gap, number(resumed, "nanosToFirst") +
                     static_cast<uint64_t>(std::chrono::nanoseconds(kPause).count()))
      << "the pause between the processes is not guest time";

  // Another disk (its size is part of the identity) is refused before RAM is read: the RAM
  // file is gone, yet the answer is about the identity.
  std::filesystem::remove(first + "/ram.bin");
  makeDisk(disk, 9);
  Report changed = runGuest({"resume", first, disk, dir / "changed.txt"});
  EXPECT_EQ(changed["error"].rfind("askı durumu bu yapılandırmayla uyuşmuyor: makine kimliği "
                                   "değişti",
                                   0),
            0u)
      << changed["error"];
}

TEST(MachineSuspend, AFailedSaveOnAFullFileSystemLeavesTheGuestRunningAndNoFolder) {
  base::testing::ScratchDir dir("machine-suspend-full");
  const std::string disk = dir / "disk.img";
  makeDisk(disk);
  std::filesystem::create_directory(dir / "small");
  Report full = runGuest({"full", dir / "small/suspend.vmstate", disk, dir / "full.txt"});
  if (full.count("unavailable")) GTEST_SKIP() << "no private tmpfs: " << full["unavailable"];
  EXPECT_EQ(full["error"].rfind("askı durumu G/Ç hatası: RAM yazılamadı: No space left on device", 0),
            0u)
      << full["error"];
  EXPECT_EQ(full["folderExists"], "0");
  EXPECT_EQ(full["leftovers"], "0") << "the temporary folder is removed too";
  EXPECT_EQ(full["paused"], "0");
  EXPECT_EQ(full["runsOn"], "1");
}

TEST(MachineSuspend, AVcpuThatNeverParksFailsTheSuspendAndTheGuestRunsOn) {
  base::testing::ScratchDir dir("machine-suspend-stuck");
  const std::string disk = dir / "disk.img";
  makeDisk(disk);
  Report stuck = runGuest({"stuck", dir / "s.vmstate", disk, dir / "stuck.txt"});
  EXPECT_EQ(stuck["error"],
            "askıya alınamaz: vCPU'lar 10 sn içinde durmadı (çalışan 2, bekleyen 1)");
  EXPECT_EQ(stuck["paused"], "0");
  EXPECT_EQ(stuck["runsOn"], "1");
  EXPECT_EQ(stuck["folderExists"], "0");
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

TEST(MachineSuspend, AFailingDeviceSaveResumesTheDevicesAndKeepsTheUsersPause) {
  base::testing::ScratchDir dir("machine-suspend-fails");
  const std::string disk = dir / "disk.img";
  makeDisk(disk);
  Report running = runGuest({"save-fails", dir / "s.vmstate", disk, dir / "a.txt"});
  EXPECT_EQ(running["error"], "askı durumu G/Ç hatası: deneme aygıtı kaydedilemedi");
  EXPECT_EQ(running["quiesced"], "1");
  EXPECT_EQ(running["resumed"], "1");
  EXPECT_EQ(running["paused"], "0");
  EXPECT_EQ(running["runsOn"], "1");
  EXPECT_EQ(running["folderExists"], "0");
  EXPECT_EQ(running["leftovers"], "0");

  Report paused = runGuest({"paused-save-fails", dir / "s.vmstate", disk, dir / "b.txt"});
  EXPECT_EQ(paused["error"], "askı durumu G/Ç hatası: deneme aygıtı kaydedilemedi");
  EXPECT_EQ(paused["resumed"], "1");
  EXPECT_EQ(paused["paused"], "1") << "the user's pause outlives the failed suspend";
  EXPECT_EQ(paused["runsOn"], "0");
  EXPECT_EQ(paused["runsAfterUnpause"], "1");
}

// Images that pass their checksums but do not fit this machine or are damaged inside are
// refused with the text of the check that catches them.
TEST(MachineSuspend, DamagedOrForeignImagesAreRefusedOnResume) {
  base::testing::ScratchDir dir("machine-suspend-images");
  const std::string disk = dir / "disk.img";
  makeDisk(disk);
  const std::string good = dir / "good.vmstate";
  Report run = runGuest({"run", good, disk, dir / "run.txt"});
  ASSERT_FALSE(run.count("error")) << run["error"];
  const SuspendImage image = SuspendImage::decode(readAll(good + "/state.bin"));
  auto index = [&](const std::string& tag) {
    for (size_t i = 0; i < image.sections.size(); ++i)
      if (image.sections[i].tag == tag) return i;
    ADD_FAILURE() << tag;
    return size_t{0};
  };
  const std::string pl011 = "dev:0@b000000:pl011", blk = "dev:1@b010000:virtio-blk";

  struct Case {
    const char* name;
    std::function<void(SuspendImage&)> change;
    std::string error;
    bool flipRAM = false;
  };
  const std::vector<Case> cases = {
      {"no gic", [&](SuspendImage& i) { i.sections.erase(i.sections.begin() + index("gic")); },
       "askı durumu bozuk: zorunlu bölüm eksik"},
      {"gic bytes", [&](SuspendImage& i) { i.sections[index("gic")].payload[1] ^= 0xFF; },
       "askı durumu sürümü desteklenmiyor: hv_gic_set_state 0xe5a00003 (macOS güncellemesi GIC "
       "biçimini değiştirmiş olabilir)"},
      {"device missing", [&](SuspendImage& i) { i.sections[index(pl011)].tag = "dev:9@0:x"; },
       "askı durumu bu yapılandırmayla uyuşmuyor: aygıt bölümü yok: " + pl011},
      {"device version", [&](SuspendImage& i) { i.sections[index(pl011)].version += 7; },
       "askı durumu sürümü desteklenmiyor: " + pl011 + " sürüm " +
           std::to_string(image.sections[index(pl011)].version + 7) + ", beklenen " +
           std::to_string(image.sections[index(pl011)].version)},
      {"device extra", [&](SuspendImage& i) { i.sections[index(blk)].payload.push_back(0); },
       "askı durumu bozuk: " + blk + ": 1 fazla bayt"},
      {"vcpu count", [&](SuspendImage& i) { i.sections[index("vcpus")].payload[0] = 3; },
       "askı durumu bu yapılandırmayla uyuşmuyor: vCPU sayısı: kayıtta 3, şimdi 2"},
      {"power state", [&](SuspendImage& i) { i.sections[index("vcpus")].payload[4] = 3; },
       "askı durumu bozuk: güç durumu"},
      {"vcpu0 off", [&](SuspendImage& i) { i.sections[index("vcpus")].payload[4] = 1; },
       "askı durumu bozuk: vCPU0 kayıtlı değil"},
      {"ram size",
       [&](SuspendImage& i) {
         i.sections[index("ram")].payload = SuspendRAM::Summary{1 << 20, {0}, 0}.encode();
       },
       "askı durumu bu yapılandırmayla uyuşmuyor: RAM 1048576 ≠ 67108864"},
      {"ram bytes", [](SuspendImage&) {}, "", true},
  };
  const auto summary = SuspendRAM::Summary::decode(image.section("ram")->payload);
  for (const Case& c : cases) {
    const std::string where = dir / "case.vmstate";
    std::filesystem::remove_all(where);
    std::filesystem::create_directory(where);
    std::filesystem::copy_file(good + "/ram.bin", where + "/ram.bin");
    SuspendImage changed = image;
    c.change(changed);
    const Bytes bytes = changed.encode();
    std::ofstream(where + "/state.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::string expected = c.error;
    if (c.flipRAM) {
      // The first chunk that holds data, one bit of it.
      size_t chunk = 0;
      while (summary.chunkHashes[chunk] == 0) ++chunk;
      std::fstream f(where + "/ram.bin", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(chunk * SuspendRAM::chunkSize + 0x40));
      f.put('\x7f');
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx", chunk * SuspendRAM::chunkSize);
      expected = "askı durumu bozuk: RAM parçası " + std::to_string(chunk) + " (0x" + hex +
                 ") sağlaması tutmuyor";
    }
    Report r = runGuest({"resume", where, disk, dir / "case.txt"});
    EXPECT_EQ(r["error"], expected) << c.name;
  }
}

}  // namespace
}  // namespace davoz
