/*
 * Boots the driver in a simulated display kernel and lets a test see what reached the device. A
 * Machine builds the virtio GPU, puts a PCI window over it and, when the options ask, a Tampered
 * function over that. A test picks Options, calls boot, drives the driver through display and ends
 * with removeAndCheckClean. Frames come back through a sink that shares a list with the test under
 * frameLock; cursor commands are read straight from the ring in guest RAM.
 */
#pragma once
// sorvanblob loaded into the display-kernel harness over our virtio GPU on guest RAM, with or
// without blob resources.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "guest/harness/DisplayKernel.h"
#include "guest/sorvanblob/sorvanblob.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/testsupport/VirtioGPUDriver.h"

namespace blobtest {

using guestharness::DisplayKernel;
using guestharness::Kernel;
using guestharness::RegistryValue;

inline constexpr uint64_t kRAM = 0x4000'0000;
inline constexpr uint64_t kRAMSize = 160ull << 20;

struct Frame {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
};

// The virtio GPU as the driver sees it, with a different device id or chosen BAR 0 words
// replaced (a wrong or misbehaving device).
class Tampered : public davoz::PCIFunction {
 public:
  Tampered(std::shared_ptr<davoz::VirtioPCIWindow> inner, std::optional<uint16_t> deviceID,
           std::map<uint64_t, uint32_t> bar0)
      : inner_(std::move(inner)), deviceID_(deviceID), bar0_(std::move(bar0)) {}
  uint16_t vendorID() const override { return inner_->vendorID(); }
  uint16_t deviceID() const override { return deviceID_.value_or(inner_->deviceID()); }
  uint32_t classCode() const override { return inner_->classCode(); }
  uint32_t subsystem() const override { return inner_->subsystem(); }
  uint8_t interruptPin() const override { return inner_->interruptPin(); }
  uint8_t revisionID() const override { return inner_->revisionID(); }
  davoz::PCIBars barSizes() const override { return inner_->barSizes(); }
  std::set<int> prefetchable64BitBARs() const override { return inner_->prefetchable64BitBARs(); }
  // A replacement answers only a 4-byte BAR 0 read that starts exactly at its key, and the device
  // never sees that read. Reads of other sizes at the same offset still return the device's own
  // value.
  uint64_t barRead(int bar, uint64_t offset, int size) override {
    if (bar == 0 && size == 4)
      if (auto it = bar0_.find(offset); it != bar0_.end()) return it->second;
    return inner_->barRead(bar, offset, size);
  }
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override { inner_->barWrite(bar, offset, size, value); }
  std::vector<std::shared_ptr<davoz::PCICapability>> capabilities() const override { return inner_->capabilities(); }
  bool capabilityChainDescending() const override { return inner_->capabilityChainDescending(); }
  void configSpaceAccessed(int reg, int size, uint64_t value, bool write) override {
    inner_->configSpaceAccessed(reg, size, value, write);
  }
  void decodeChanged(const davoz::PCIBars& bars, bool enabled) override { inner_->decodeChanged(bars, enabled); }
  bool memoryDecodeAlwaysOn() const override { return inner_->memoryDecodeAlwaysOn(); }

 private:
  std::shared_ptr<davoz::VirtioPCIWindow> inner_;
  std::optional<uint16_t> deviceID_;
  std::map<uint64_t, uint32_t> bar0_;
};

struct Options {
  bool blob = false;
  bool msix = false;
  int width = 1024, height = 768;
  uint32_t classCode = 0x030000;  // VGA-compatible
  DXGK_DISPLAY_INFORMATION postDisplay{};
  std::optional<NTSTATUS> failPostDisplay;
  std::optional<uint16_t> deviceID;
  std::map<uint64_t, uint32_t> bar0;  // replaced BAR 0 words (compact layout: device config at 0x2000)
};

// The command the device took last from its cursor queue (the ring lives in guest RAM).
struct CursorRequest {
  uint32_t type, x, y, resource, hotX, hotY;
};

struct Machine {
  // The order counts: the window needs the device and the interrupts, and the display kernel needs
  // the finished function.
  explicit Machine(Options o = {}) : opts(o) {
    davoz::VirtioGPUSettings settings;
    settings.layout = davoz::VirtioPCILayout::compact;
    settings.blob = o.blob;
    device = davoz::VirtioGPU::make(o.width, o.height, 96, false, false, settings, nullptr);
    device->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> p, int w, int h) {
      std::lock_guard guard(frameLock);
      // The pixels are copied because p is only a view of the sender's buffer.
      frames.push_back({{p.begin(), p.end()}, w, h});
      frameArrived.notify_all();
    }));
    DisplayKernel::Options d;
    d.msix = o.msix;
    d.interrupts = DisplayKernel::Interrupts::make();
    window = davoz::VirtioPCIWindow::make(memory, device, d.interrupts->forSlot(d.slot),
                                            davoz::VirtioGPUPCI::placement(*device, settings, o.msix, o.classCode));
    d.postDisplay = o.postDisplay;
    d.failPostDisplay = o.failPostDisplay;
    std::shared_ptr<davoz::PCIFunction> function = window;
    // The window member stays the untampered function, so cursorRequest reaches the queues even
    // when the driver sees the wrapper.
    if (o.deviceID || !o.bar0.empty()) function = std::make_shared<Tampered>(window, o.deviceID, o.bar0);
    display = std::make_unique<DisplayKernel>(kernel, function, d);
  }
  ~Machine() {
    // A test that stopped early still removes the device, so its threads end before the kernel.
    if (display && display->context()) display->removeDevice();
    display.reset();
    device.reset();
  }

  // Valid only once boot has added the device. adapter() needs more, since Adapter() can be null
  // after a failed start.
  SorvanDod& dod() { return *static_cast<SorvanDod*>(display->context()); }
  SorvanAdapter& adapter() { return *dod().Adapter(); }
  NTSTATUS boot() {
    NTSTATUS s = DriverEntry(nullptr, nullptr);
    // Errors and warnings reach the captured debug output.
    g_SorvanTrace.driverLevel = 3;
    g_SorvanTrace.breakOnError = 0;
    if (!NT_SUCCESS(s)) return s;
    if (!NT_SUCCESS(s = display->addDevice())) return s;
    return display->startDevice();
  }
  // These are expectations, not assertions, so a single run reports every kind of leak instead of
  // stopping at the first.
  void removeAndCheckClean() {
    EXPECT_EQ(display->removeDevice(), STATUS_SUCCESS);
    EXPECT_EQ(kernel.liveAllocations(), 0u);
    EXPECT_EQ(kernel.liveRegisterMappings(), 0u);
    EXPECT_EQ(kernel.liveThreads(), 0);
    EXPECT_EQ(kernel.mdls().liveMdls(), 0);
    EXPECT_EQ(kernel.mdls().lockedMdls(), 0);
    EXPECT_EQ(kernel.mdls().liveMappings(), 0);
    EXPECT_EQ(kernel.openKeys, 0);
    EXPECT_EQ(display->liveRamMappings(), 0);
    EXPECT_TRUE(kernel.bugChecks().empty());
    auto a = kernel.assertions();
    EXPECT_TRUE(a.empty()) << (a.empty() ? "" : a.front());
  }
  // n is the total since construction, because frames are never dropped from the list. Frames that
  // came before the call count too: the predicate is checked before sleeping.
  bool waitForFrames(size_t n) {
    std::unique_lock guard(frameLock);
    return frameArrived.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= n; });
  }
  Frame lastFrame() {
    std::lock_guard guard(frameLock);
    return frames.empty() ? Frame{} : frames.back();
  }
  // taken is the device's running count of cursor commands, so 1 asks for the first. The count
  // must match exactly while polling, for about ten seconds; 0, or a count the device has already
  // passed, ends in nullopt.
  std::optional<CursorRequest> cursorRequest(uint16_t taken) {
    for (int i = 0; i < 2000; ++i) {
      auto& q = window->transport().queues()[1];
      if (q.lastAvail == taken && taken != 0) {
        auto at = [&](uint64_t gpa, size_t n) { return *memory.hostPointer(gpa, static_cast<int64_t>(n)); };
        // The available ring has 4 bytes of flags and index, then 2-byte descriptor numbers. With
        // taken = 3 and a queue of 16, the entry is number 2, at avail + 8; taken = 17 wraps back
        // to entry 0.
        uint16_t head;
        std::memcpy(&head, at(q.avail + 4 + 2 * ((taken - 1) % q.num), 2), 2);
        uint64_t addr;
        uint32_t len;
        std::memcpy(&addr, at(q.desc + 16 * head, 8), 8);
        std::memcpy(&len, at(q.desc + 16 * head + 8, 4), 4);
        // A cursor command is 14 words: six of header, then scan-out, x, y and padding, then
        // resource, hot spot x and y, and padding. Hence x is word 7 and the resource word 10.
        if (len != 56) return std::nullopt;
        uint32_t w[14];
        std::memcpy(w, at(addr, 56), 56);
        return CursorRequest{w[0], w[7], w[8], w[10], w[11], w[12]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  Options opts;
  davoz::testsupport::MemfdGuestRAM memory{kRAM, kRAMSize};
  // Declared after memory because it is built on it. It gets the RAM from 16 MiB up, 144 MiB in
  // all.
  Kernel kernel{memory, kRAM + (16ull << 20), kRAMSize - (16ull << 20)};
  std::shared_ptr<davoz::VirtioGPU> device;
  std::shared_ptr<davoz::VirtioPCIWindow> window;  // the GPU's function, which keeps its queues
  std::unique_ptr<DisplayKernel> display;
  std::mutex frameLock;
  std::condition_variable frameArrived;
  std::vector<Frame> frames;
};

}  // namespace blobtest
