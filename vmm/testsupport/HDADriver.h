#pragma once
// A small HD Audio guest driver for tests: controller reset and codec discovery, CORB/RIRB in
// guest RAM with a chosen RINTCNT, immediate commands, and stream set-up with a buffer descriptor
// list whose buffers lie apart in guest RAM. It talks to BAR 0 of any PCIFunction.
#include <cstdint>
#include <span>
#include <vector>

#include "vmm/pci/PCIFunction.h"
#include "vmm/testsupport/GuestRAM.h"

namespace davoz::testsupport {

class HDADriver {
 public:
  struct Buffer {
    uint64_t address = 0;
    uint32_t length = 0;
    bool ioc = false;
  };

  HDADriver(PCIFunction& device, GuestRAM& ram) : dev_(&device), ram_(&ram) {}

  static uint32_t verb(int nid, uint32_t verb12, uint32_t payload8, int cad = 0) {
    return (uint32_t(cad) << 28) | (uint32_t(nid) << 20) | (verb12 << 8) | (payload8 & 0xFF);
  }
  static uint32_t verb4(int nid, uint32_t verb4, uint32_t payload16) {
    return (uint32_t(nid) << 20) | (verb4 << 16) | (payload16 & 0xFFFF);
  }

  uint64_t read(uint64_t offset, int size = 4) { return dev_->barRead(0, offset, size); }
  void write(uint64_t offset, uint64_t value, int size = 4) { dev_->barWrite(0, offset, size, value); }

  // CRST 0 then 1; returns STATESTS.
  uint16_t reset();
  // Allocates the CORB and RIRB, resets their pointers and starts both with RINTCTL set.
  void startRings(uint8_t rintcnt);
  // Queues verbs in the CORB and returns the responses that arrived in the RIRB.
  std::vector<uint32_t> commands(std::span<const uint32_t> verbs);
  uint32_t command(uint32_t v);
  // Through ICOI/ICIS/ICII.
  uint32_t immediate(uint32_t v);
  uint64_t corbBase() const { return corb_; }
  uint64_t rirbBase() const { return rirb_; }

  static uint64_t sd(int n) { return 0x80 + 0x20 * uint64_t(n); }
  // Resets the stream, writes its BDL (entries apart in RAM), CBL, LVI, format and tag.
  void setUpStream(int n, std::span<const Buffer> buffers, uint16_t format, uint8_t tag);
  // Buffers of equal length with IOC on each, allocated apart in guest RAM.
  std::vector<Buffer> allocBuffers(int count, uint32_t length, bool ioc = true);
  void run(int n, bool run, uint32_t extraCtl = 0);
  uint32_t lpib(int n) { return static_cast<uint32_t>(read(sd(n) + 4)); }
  uint8_t sts(int n) { return static_cast<uint8_t>(read(sd(n) + 3, 1)); }
  uint64_t bdlAddress(int n) const { return bdl_[n]; }

 private:
  PCIFunction* dev_;
  GuestRAM* ram_;
  uint64_t corb_ = 0;
  uint64_t rirb_ = 0;
  uint16_t corbWP_ = 0;
  uint16_t rirbRead_ = 0;
  uint64_t bdl_[8] = {};
};

}  // namespace davoz::testsupport
