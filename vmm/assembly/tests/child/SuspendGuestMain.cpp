// One process of the suspend tests: builds the two-vCPU test machine (PL011, virtio-blk and a
// device that can stall a vCPU), runs or resumes the guest program, does what the mode asks and
// writes a key=value report. Every machine lives in a process of its own, as a suspended
// machine resumes in a new process.
//
//   suspend_guest run      <dir> <disk> <report>          run, then suspend into <dir>
//   suspend_guest at-once  <dir> <disk> <report> <dir2>   resume <dir>, suspend into <dir2>
//                                                           before the guest runs again
//   suspend_guest resume   <dir> <disk> <report>          resume <dir> and watch it run on
//   suspend_guest full     <dir> <disk> <report>          suspend into a full file system
//                                                           mounted at the parent of <dir>
//   suspend_guest stuck    <dir> <disk> <report>          suspend while vCPU 1 is held in a
//                                                           device read
//   suspend_guest save-fails         <dir> <disk> <report>  suspend while a device cannot save
//   suspend_guest paused-save-fails  <dir> <disk> <report>  the same with the guest paused
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/runner/LinuxSuspend.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "base/testing/ReadFile.h"

using namespace davoz;

namespace {

constexpr uint64_t kResults = 0x4010'0000;
constexpr uint64_t kBlkBase = 0x0B01'0000;
constexpr uint32_t kBlkSPI = 2;
constexpr uint64_t kStallBase = 0x0C00'0000;

std::string gReportPath;
std::ostringstream gReport;

[[noreturn]] void finish(int status) {
  std::ofstream(gReportPath) << gReport.str();
  std::fflush(stderr);
  std::_Exit(status);
}

// Holds every read until released; it has no state to save.
class StallDevice : public MMIODevice, public Snapshotable {
 public:
  uint64_t base() const override { return kStallBase; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cond_.wait(lock, [&] { return released_; });
    return 0;
  }
  void write(uint64_t, int, uint64_t) override {}
  std::string snapshotKind() const override { return "stall"; }
  void snapshotQuiesce() override { ++quiesced; }
  void snapshotSave(StateWriter&) override {
    if (failSave) throw SuspendError::io("deneme aygıtı kaydedilemedi");
  }
  void snapshotRestore(StateReader&, uint32_t) override {}
  void snapshotResumed() override { ++resumed; }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }
  std::atomic<bool> failSave{false};
  std::atomic<int> quiesced{0}, resumed{0};
  bool entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
  bool entered_ = false;
};

struct Console {
  std::mutex mutex;
  std::string text;
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

struct Rig {
  std::shared_ptr<HVMachine> machine;
  std::shared_ptr<Console> console = std::make_shared<Console>();
  std::shared_ptr<StallDevice> stall = std::make_shared<StallDevice>();
  std::string identity;
};

uint64_t result(HVMachine& m, uint64_t offset) {
  auto p = m.hostPointer(kResults + offset, 8);
  return p ? __atomic_load_n(reinterpret_cast<uint64_t*>(*p), __ATOMIC_ACQUIRE) : 0;
}

void setResult(HVMachine& m, uint64_t offset, uint64_t value) {
  if (auto p = m.hostPointer(kResults + offset, 8))
    __atomic_store_n(reinterpret_cast<uint64_t*>(*p), value, __ATOMIC_RELEASE);
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

std::string programPath() { return std::string(KELTO_BINARY_DIR) + "/guest/suspend_guest.bin"; }

Rig build(const std::string& disk) {
  Rig rig;
  rig.machine = HVMachine::create(VirtMap::ram, 64, true, 2);
  auto console = rig.console;
  rig.machine->attach(std::make_shared<PL011>(VirtMap::uart, [console](uint8_t c) {
    std::lock_guard<std::mutex> lock(console->mutex);
    console->text.push_back(static_cast<char>(c));
  }));
  auto blk = VirtioMMIOWindow::make(
      *rig.machine, kBlkBase, kBlkSPI,
      std::make_shared<VirtioBlk>(DiskImage::open(disk, {.device = DiskImage::Device::virtioBlock, .cloneWarmup = true})),
      rig.machine->interrupts().spiLine(kBlkSPI), virtioBlockOnMMIO);
  rig.machine->attach(blk);
  rig.machine->attach(rig.stall);
  // The guest program stands in for the kernel of a direct boot.
  SuspendSettings settings;
  settings.disk = disk;
  rig.identity = LinuxSuspend::extraTopology({programPath()}, settings, "test");
  return rig;
}

void loadProgram(HVMachine& m) {
  std::vector<uint8_t> bytes = base::testing::readBytes(programPath());
  if (bytes.empty()) throw std::runtime_error("guest program missing");
  m.load(bytes, VirtMap::ram);
}

// The guest has done a bit of everything: counting, timer interrupts on both vCPUs, letters,
// block reads.
bool busy(HVMachine& m) {
  return result(m, 0x00) > 5000 && result(m, 0x08) > 20000 && result(m, 0x10) > 5 &&
         result(m, 0x18) > 5 && result(m, 0x20) > 3 && result(m, 0x28) > 10;
}

void reportCounters(HVMachine& m, const char* prefix) {
  static const char* names[] = {"count0", "count1", "ticks0", "ticks1", "letters", "reads",
                                "badReads", "", "cntvct"};
  for (uint64_t i = 0; i < 9; ++i) {
    if (*names[i]) gReport << prefix << names[i] << "=" << result(m, i * 8) << "\n";
  }
}

// Whether both vCPUs count on within the time.
bool stillCounting(HVMachine& m, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const uint64_t c0 = result(m, 0x00), c1 = result(m, 0x08);
  return waitFor([&] { return result(m, 0x00) > c0 + 100 && result(m, 0x08) > c1 + 1000; },
                 limit);
}

void runMode(const std::string& mode, const std::string& dir, const std::string& disk) {
  Rig rig = build(disk);
  HVMachine& m = *rig.machine;
  loadProgram(m);
  std::thread([&rig, &m, mode, dir] {
    if (!waitFor([&] { return busy(m); })) {
      gReport << "error=guest made no progress\n";
      reportCounters(m, "");
      finish(1);
    }
    if (mode == "save-fails" || mode == "paused-save-fails") rig.stall->failSave = true;
    if (mode == "paused-save-fails") m.setPaused(true);  // as the user would
    if (mode == "stuck") {
      setResult(m, 0x48, 1);
      waitFor([&] { return rig.stall->entered(); });
    }
    try {
      const auto r = MachineSuspend(m).suspend(dir, rig.identity, "agent=-;created=0");
      gReport << "stateBytes=" << r.stateBytes << "\nramBytes=" << r.ramBytes << "\n";
      reportCounters(m, "");
      gReport << "console=" << rig.console->take() << "\n";
      // Latched for good: nothing lets the guest run again.
      m.setPaused(false);
      const uint64_t c0 = result(m, 0x00);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gReport << "ranAfterSuspend=" << (result(m, 0x00) != c0) << "\n";
      finish(0);
    } catch (const std::exception& e) {
      gReport << "error=" << e.what() << "\n";
    }
    rig.stall->release();
    gReport << "quiesced=" << rig.stall->quiesced << "\nresumed=" << rig.stall->resumed << "\n";
    gReport << "paused=" << m.isPaused() << "\n";
    if (m.isPaused()) {
      gReport << "runsOn=" << stillCounting(m, std::chrono::milliseconds(1000)) << "\n";
      m.setPaused(false);
      gReport << "runsAfterUnpause=" << stillCounting(m) << "\n";
    } else {
      gReport << "runsOn=" << stillCounting(m) << "\n";
    }
    gReport << "folderExists=" << std::filesystem::exists(dir) << "\n";
    // Anything the suspend made beside the target: its temporary folder.
    std::error_code ec;
    const std::string target = std::filesystem::path(dir).filename();
    int leftovers = 0;
    for (auto it = std::filesystem::directory_iterator(
             std::filesystem::path(dir).parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      if (it->path().filename().string().find(target) != std::string::npos) ++leftovers;
    }
    gReport << "leftovers=" << leftovers << "\n";
    finish(0);
  }).detach();
  m.run(VirtMap::ram, 0, INT64_MAX, true);
  gReport << "error=machine stopped\n";
  finish(1);
}

void resumeMode(const std::string& mode, const std::string& dir, const std::string& disk,
                const std::string& dir2) {
  Rig rig = build(disk);
  HVMachine& m = *rig.machine;
  SuspendImage image;
  std::atomic<bool> loaded{false};
  std::atomic<uint64_t> loadedAt{0};
  try {
    image = MachineSuspend::loadImage(dir);
  } catch (const std::exception& e) {
    gReport << "error=" << e.what() << "\n";
    finish(0);
  }
  std::thread([&] {
    while (!loaded.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (mode == "at-once") {
      try {
        const auto r = MachineSuspend(m).suspend(dir2, rig.identity, "agent=-;created=0");
        gReport << "stateBytes=" << r.stateBytes << "\n";
        finish(0);
      } catch (const std::exception& e) {
        gReport << "error=" << e.what() << "\n";
        finish(1);
      }
    }
    // The first sign of the guest running on (the saved values are in the RAM file).
    const uint64_t c0 = result(m, 0x00);
    waitFor([&] { return result(m, 0x00) != c0; });
    const uint64_t firstCntvct = result(m, 0x40);
    const uint64_t elapsed = base::hostTicks() - loadedAt.load();
    gReport << "firstCntvct=" << firstCntvct << "\nnanosToFirst=" << elapsed << "\n";
    const uint64_t t0 = result(m, 0x10), t1 = result(m, 0x18), l = result(m, 0x20),
                   rd = result(m, 0x28);
    const bool on = waitFor([&] {
      return result(m, 0x10) > t0 + 5 && result(m, 0x18) > t1 + 5 && result(m, 0x20) > l + 3 &&
             result(m, 0x28) > rd + 10;
    });
    gReport << "ranOn=" << on << "\n";
    reportCounters(m, "");
    gReport << "console=" << rig.console->take() << "\n";
    finish(0);
  }).detach();
  try {
    MachineSuspend(m).resume(dir, image, rig.identity, INT64_MAX, [&] {
      // Closed before vCPU 0 enters: the second suspend sees exactly what was restored.
      if (mode == "at-once") m.setPaused(true);
      loadedAt = base::hostTicks();
      loaded = true;
    });
    gReport << "error=machine stopped\n";
  } catch (const std::exception& e) {
    gReport << "error=" << e.what() << "\n";
  }
  finish(0);
}

// A private mount namespace with a tmpfs too small for the RAM file at the parent of dir.
bool mountFullFileSystem(const std::string& dir) {
  const std::string where = std::filesystem::path(dir).parent_path().string();
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=16k") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[1], dir = argv[2], disk = argv[3];
  gReportPath = argv[4];
  try {
    if (mode == "full" && !mountFullFileSystem(dir)) {
      gReport << "unavailable=" << std::strerror(errno) << "\n";
      finish(0);
    }
    if (mode == "run" || mode == "full" || mode == "stuck" || mode == "save-fails" ||
        mode == "paused-save-fails")
      runMode(mode, dir, disk);
    if (mode == "at-once" || mode == "resume") resumeMode(mode, dir, disk, argc > 5 ? argv[5] : "");
  } catch (const std::exception& e) {
    gReport << "error=" << e.what() << "\n";
    finish(1);
  }
  return 2;
}
