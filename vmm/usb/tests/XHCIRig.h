#pragma once
// A controller over fake guest RAM with the test driver and a record of the interrupt line.
#include <memory>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/XHCIDriver.h"
#include "vmm/usb/XHCIController.h"

namespace davoz {

struct XHCIRig {
  static constexpr uint64_t kRAMBase = 0x4000'0000;
  static constexpr size_t kRAMSize = 8 << 20;

  explicit XHCIRig(bool gameDevices = false, bool trace = false)
      : mem(kRAMBase, kRAMSize),
        ram(mem, kRAMBase + 0x1000, kRAMBase + kRAMSize),
        xhci(std::make_shared<XHCIController>(mem, gameDevices, trace, lines->line())),
        // Through `xhci`, so that a test can swap in a restored controller under the same driver.
        driver([this](uint64_t o, int s) { return xhci->barRead(0, o, s); },
               [this](uint64_t o, int s, uint64_t v) { xhci->barWrite(0, o, s, v); }, ram) {
    lines->onLevel = [this](bool level) { irq.push_back(level); };
  }

  std::shared_ptr<machinetest::LineLog> lines = machinetest::LineLog::make();  // the INTx line
  testsupport::FakeGuestRAM mem;
  testsupport::GuestRAM ram;
  std::shared_ptr<XHCIController> xhci;
  testsupport::XHCIDriver driver;
  std::vector<bool> irq;
};

}  // namespace davoz
