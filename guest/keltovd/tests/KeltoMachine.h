/*
 * Builds a complete test machine around the driver: fake guest memory, a kernel on top of it, a
 * virtual display device whose sink is a presenter, and a display kernel that calls the driver.
 * Machine wires these together in its constructor; boot then runs DriverEntry, addDevice and
 * startDevice in that order and stops at the first failure. For a damaged device, Tampered sits
 * between the display kernel and the real one and alters what the driver reads. Tests judge the
 * outcome by registry markers, recorded cursors and the presenter's surface, and
 * removeAndCheckClean fails them if anything stays allocated, mapped or open.
 */
#pragma once
// keltovd loaded into the display-kernel harness over our paravirtual display, whose frames go
// to the host's presenter.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "guest/harness/DisplayKernel.h"
#include "guest/keltovd/keltovd.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/vdisplay/VDisplayPresenter.h"
#include "vmm/testsupport/GuestRAM.h"

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath);

namespace keltotest {

using guestharness::DisplayKernel;
using guestharness::Kernel;

inline const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\keltovd";

// The device as the driver sees it, with chosen registers and BARs replaced (a wrong or
// damaged device).
class Tampered : public davoz::PCIFunction {
 public:
  Tampered(std::shared_ptr<davoz::VDisplayPCI> inner, std::map<int, uint32_t> registers, bool oneBar)
      : inner_(std::move(inner)), registers_(std::move(registers)), oneBar_(oneBar) {}
  uint16_t vendorID() const override { return inner_->vendorID(); }
  uint16_t deviceID() const override { return inner_->deviceID(); }
  uint32_t classCode() const override { return inner_->classCode(); }
  uint32_t subsystem() const override { return inner_->subsystem(); }
  uint8_t interruptPin() const override { return inner_->interruptPin(); }
  uint8_t revisionID() const override { return inner_->revisionID(); }
  davoz::PCIBars barSizes() const override {
    auto b = inner_->barSizes();
    // Size 0 makes BAR 2 absent. It is the BAR that Machine backs with video memory, so the driver
    // is left without that resource.
    if (oneBar_) b[2] = 0;
    return b;
  }
  // A value is replaced only for a 4-byte read of BAR 0 at exactly the listed offset; other reads,
  // and every write, go to the real device. A replaced register therefore reads the same however
  // often the driver writes it.
  uint64_t barRead(int bar, uint64_t offset, int size) override {
    if (bar == 0 && size == 4) {
      if (auto it = registers_.find(static_cast<int>(offset)); it != registers_.end()) return it->second;
    }
    return inner_->barRead(bar, offset, size);
  }
  void barWrite(int bar, uint64_t offset, int size, uint64_t value) override { inner_->barWrite(bar, offset, size, value); }
  std::vector<std::shared_ptr<davoz::PCICapability>> capabilities() const override { return inner_->capabilities(); }
  void decodeChanged(const davoz::PCIBars& bars, bool enabled) override { inner_->decodeChanged(bars, enabled); }

 private:
  std::shared_ptr<davoz::VDisplayPCI> inner_;
  std::map<int, uint32_t> registers_;
  bool oneBar_;
};

struct Machine {
  explicit Machine(int width = 1920, int height = 1080, std::map<int, uint32_t> tamper = {}, bool oneBar = false,
                   std::optional<NTSTATUS> failInitialize = std::nullopt) {
    DisplayKernel::Options o;
    o.interrupts = DisplayKernel::Interrupts::make();
    device = std::make_shared<davoz::VDisplayPCI>(width, height, false, true, false, base::HostClock::shared(),
                                                  davoz::VDisplayStatsSettings{}, o.interrupts->forSlot(o.slot));
    presenter = std::make_shared<davoz::VDisplayPresenter>(false);
    device->sink = presenter;
    device->onCursor = [this](const davoz::VDisplayPCI::Cursor& c) { cursors.push_back(c); };
    std::shared_ptr<davoz::PCIFunction> function = device;
    // device keeps pointing at the real device even when the driver is given the wrapper, so tests
    // can still inspect and change its true state.
    if (!tamper.empty() || oneBar) function = std::make_shared<Tampered>(device, tamper, oneBar);
    auto dev = device;
    o.ramBar = [dev](int bar) -> uint8_t* { return bar == 2 ? dev->vram() : nullptr; };
    o.failInitialize = failInitialize;
    display = std::make_unique<DisplayKernel>(kernel, function, o);
  }
  ~Machine() {
    // Members are destroyed in reverse order, which would end cursors before display. Resetting
    // display first keeps the vector behind onCursor alive while the driver is torn down.
    display.reset();
  }

  kvd::Adapter& adapter() { return *static_cast<kvd::Adapter*>(display->context()); }
  NTSTATUS load() {
    std::u16string path(kServiceKey.begin(), kServiceKey.end());
    // UNICODE_STRING lengths count bytes, two for each UTF-16 unit, and leave out the terminator.
    UNICODE_STRING key{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    return DriverEntry(nullptr, &key);
  }
  NTSTATUS boot() {
    NTSTATUS s = load();
    if (!NT_SUCCESS(s)) return s;
    if (!NT_SUCCESS(s = display->addDevice())) return s;
    return display->startDevice();
  }
  std::optional<uint32_t> marker(const std::string& name) {
    auto v = kernel.absoluteValue(kServiceKey, name);
    // A missing value, another type or a wrong size gives nullopt, so a test can tell an absent
    // marker from one that holds 0.
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 | uint32_t(v->data[3]) << 24;
  }
  // Forgets the cursors shown so far, the kernel's lines and assertions and the display kernel's
  // records: a fuzz harness that runs without end keeps only each input's.
  void forgetRecords() {
    cursors = {};
    kernel.clearLines();
    kernel.clearAssertions();
    display->clearRecords();
  }
  void removeAndCheckClean() {
    // The stop is skipped unless the driver has a context with kStarted set, so this also serves
    // after a start that failed.
    if (display->context() && (adapter().flags & kvd::kStarted)) {
      EXPECT_EQ(display->stopDevice(), STATUS_SUCCESS);
    }
    EXPECT_EQ(display->removeDevice(), STATUS_SUCCESS);
    EXPECT_EQ(kernel.liveAllocations(), 0u);
    EXPECT_EQ(kernel.liveRegisterMappings(), 0u);
    EXPECT_EQ(display->liveRamMappings(), 0);
    EXPECT_EQ(kernel.openKeys, 0);
    EXPECT_TRUE(kernel.assertions().empty()) << kernel.assertions().front();
  }

  davoz::testsupport::FakeGuestRAM memory{0x4000'0000, 8 << 20};
  // Declared after memory because it is built on it; the display kernel made in the constructor
  // body in turn needs this one.
  Kernel kernel{memory, 0x4000'0000 + (1 << 20), 6 << 20};
  std::shared_ptr<davoz::VDisplayPCI> device;
  std::shared_ptr<davoz::VDisplayPresenter> presenter;
  std::unique_ptr<DisplayKernel> display;
  std::vector<davoz::VDisplayPCI::Cursor> cursors;
};

}  // namespace keltotest
