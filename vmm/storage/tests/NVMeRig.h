#pragma once
// An NVMe controller over an image file in a scratch folder and fake guest RAM, with the test
// driver, the INTx line and MSI-X messages recorded. The guest RAM can hold the worker inside a
// chosen data buffer so that tests control what is in flight without sleeping.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/testing/ScratchDir.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/NVMeDriver.h"
#include "base/testing/ReadFile.h"

namespace davoz::testing {

// Fake guest RAM that records every mapped address and can block a mapping of one address
// until released.
class GatedRAM : public GuestMemory {
 public:
  GatedRAM(uint64_t base, size_t size) : inner_(base, size) {}

  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    std::unique_lock held(lock_);
    log_.push_back(gpa);
    if (gate_ && *gate_ == gpa) {
      gate_.reset();
      entered_ = true;
      changed_.notify_all();
      changed_.wait(held, [this] { return released_; });
    }
    return inner_.hostPointer(gpa, length);
  }

  void arm(uint64_t gpa) {
    std::lock_guard guard(lock_);
    gate_ = gpa;
    entered_ = released_ = false;
  }
  void waitEntered() {
    std::unique_lock held(lock_);
    changed_.wait(held, [this] { return entered_; });
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until gpa has been mapped `times` times (the test's own accesses count too).
  void waitMapped(uint64_t gpa, long times) {
    for (;;) {
      {
        std::lock_guard guard(lock_);
        if (std::count(log_.begin(), log_.end(), gpa) >= times) return;
      }
      std::this_thread::yield();
    }
  }
  std::vector<uint64_t> log() {
    std::lock_guard guard(lock_);
    return log_;
  }
  void clearLog() {
    std::lock_guard guard(lock_);
    log_.clear();
  }

 private:
  testsupport::FakeGuestRAM inner_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<uint64_t> log_;
  std::optional<uint64_t> gate_;
  bool entered_ = false, released_ = false;
};

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

inline void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  return base::testing::readBytes(path);
}

inline uint64_t allocatedBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

struct NVMeOptions {
  size_t imageBytes = 1 << 20;
  int blockSize = 512;
  bool readOnly = false;
  bool msix = false;
  bool async = false;
  bool trace = false;
  std::string image;  // an existing image to use instead of a fresh random one
  std::string serial;  // the controller's serial; its default when empty
  std::shared_ptr<ImageIO> io;  // the host calls on the image; the kernel's when empty
  // Where the controller's interrupts go; the rig's own records when empty.
  std::optional<PCIInterrupts> interrupts;

  NVMeOptions& bytes(size_t n) { imageBytes = n; return *this; }
  NVMeOptions& block(int n) { blockSize = n; return *this; }
  NVMeOptions& ro(bool on = true) { readOnly = on; return *this; }
  NVMeOptions& traced(bool on = true) { trace = on; return *this; }
  NVMeOptions& withMSIX() { msix = true; return *this; }
  NVMeOptions& asyncIO(bool on = true) { async = on; return *this; }
  NVMeOptions& existing(std::string path) { image = std::move(path); return *this; }
  NVMeOptions& serialNumber(std::string s) { serial = std::move(s); return *this; }
  NVMeOptions& through(std::shared_ptr<ImageIO> calls) { io = std::move(calls); return *this; }
  NVMeOptions& on(PCIInterrupts to) { interrupts = std::move(to); return *this; }
};

struct NVMeRig {
  static constexpr uint64_t kRAM = 0x4000'0000;
  static constexpr uint64_t kSize = 0x100'0000;

  base::testing::ScratchDir dir{"nvme"};
  std::string path;
  std::vector<uint8_t> original;
  GatedRAM memory{kRAM, kSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kSize, 5};
  std::shared_ptr<NVMeController> nvme;
  std::unique_ptr<testsupport::NVMeDriver> driver;
  std::vector<bool> irq;  // every INTx change, in order
  std::vector<uint32_t> msi;  // data of every MSI-X message, in order
  std::shared_ptr<machinetest::LineLog> lines = machinetest::LineLog::make();

  explicit NVMeRig(NVMeOptions o = NVMeOptions()) {
    path = o.image.empty() ? dir / "disk.img" : o.image;
    if (o.image.empty()) {
      original = randomBytes(o.imageBytes, 99);
      writeFile(path, original);
    }
    lines->onLevel = [this](bool level) { irq.push_back(level); };
    lines->onMSI = [this](uint64_t, uint32_t data) { msi.push_back(data); };
    nvme = std::make_shared<NVMeController>(
        DiskImage::open(path, {.blockSize = static_cast<uint64_t>(o.blockSize), .readOnly = o.readOnly, .cloneWarmup = true}),
        memory, NVMeController::Config{.msix = o.msix, .asyncIO = o.async, .trace = o.trace, .serial = o.serial, .io = o.io},
        o.interrupts ? *o.interrupts : PCIInterrupts{lines->line(), lines->msi()});
    driver = std::make_unique<testsupport::NVMeDriver>(*nvme, ram);
    if (o.async) driver->settle = [this] { nvme->waitForIO(); };
  }

  // Holds the worker inside the next mapping of gpa. Every command then goes to the worker: an
  // idle one would otherwise see a cached read done inline, on the test's own thread.
  void holdWorkerAt(uint64_t gpa) {
    nvme->setInlineWhenIdle(false);
    memory.arm(gpa);
  }

  // Programs every vector (data = vector number) unmasked and switches MSI-X on.
  void enableMSIX() {
    for (int v = 0; v < NVMeController::kMSIXVectors; ++v) {
      uint64_t entry = nvme::reg::msixTable + 16 * static_cast<uint64_t>(v);
      nvme->barWrite(0, entry, 4, 0xFEE0'0000);
      nvme->barWrite(0, entry + 4, 4, 0);
      nvme->barWrite(0, entry + 8, 4, static_cast<uint64_t>(v));
      nvme->barWrite(0, entry + 12, 4, 0);
    }
    nvme->msix()->configWrite32(0, 0x8000u << 16);
  }

  // Enabled controller with I/O queue pair 1.
  void bringUp(int entries = 16, bool ien = true, uint16_t iv = 0) {
    ASSERT_TRUE(driver->enable());
    ASSERT_EQ(driver->createQueuePair(1, entries, ien, iv), 0);
  }
};

}  // namespace davoz::testing
