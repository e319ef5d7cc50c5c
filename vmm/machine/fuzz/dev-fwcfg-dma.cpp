// Drives fw_cfg with guest-controlled register writes and DMA descriptors over a small guest RAM,
// with the boot framebuffer attached so that configurations written by DMA reach its parser and
// its scan pass. Descriptors are mostly well-formed (selectors near the published files, lengths
// and addresses near RAM) so that the transfer code is reached, with raw values mixed in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/Ramfb.h"

namespace {

constexpr uint64_t kRAM = 0x4000'0000;
constexpr size_t kRAMSize = 64 * 1024;

class Memory : public davoz::GuestMemory {
 public:
  std::optional<uint8_t*> hostPointer(uint64_t gpa, int64_t length) override {
    if (length < 0 || gpa < kRAM) return std::nullopt;
    uint64_t off = gpa - kRAM;
    if (off > ram.size() || static_cast<uint64_t>(length) > ram.size() - off) return std::nullopt;
    return ram.data() + off;
  }
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRAMSize, 0);
};

uint64_t swapped(uint64_t v, int width) {
  uint64_t out = 0;
  for (int i = 0; i < width; ++i) out = (out << 8) | ((v >> (8 * i)) & 0xFF);
  return out;
}

void putBE(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

uint64_t nearRAM(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<uint64_t>();
  return kRAM + in.ConsumeIntegralInRange<uint64_t>(0, kRAMSize + 32) - 16;
}

std::shared_ptr<davoz::FwCfg> makeDevice(const std::shared_ptr<Memory>& mem,
                                         const std::shared_ptr<davoz::Ramfb>& fb) {
  auto dev = std::make_shared<davoz::FwCfg>(davoz::FwCfg::defaultBase, mem);
  dev->addFile("etc/acpi/tables", std::vector<uint8_t>(300, 0x41));
  fb->install(*dev);
  dev->addWritableFile("etc/other", 5, [](const std::vector<uint8_t>&) {});
  dev->addBootMenuWait(100);
  return dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto mem = std::make_shared<Memory>();
  auto fb = std::make_shared<davoz::Ramfb>(mem);
  fb->setFrameSink(davoz::FrameSink::calling([](std::span<const uint8_t> px, int w, int h) {
    if (px.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) __builtin_trap();
  }));
  auto dev = makeDevice(mem, fb);

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        uint16_t sel = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, 0x24)
                                        : in.ConsumeIntegral<uint16_t>();
        dev->write(0x08, 2, swapped(sel, 2));
        break;
      }
      case 1:
        dev->read(0, in.ConsumeIntegralInRange<int>(-1, 9));
        break;
      case 2: {
        // A descriptor written where the guest chose, started in one of the two ways.
        uint64_t at = nearRAM(in);
        uint32_t control = in.ConsumeBool()
                               ? (in.ConsumeIntegralInRange<uint32_t>(0, 0x24) << 16) |
                                     in.ConsumeIntegralInRange<uint32_t>(0, 0x1F)
                               : in.ConsumeIntegral<uint32_t>();
        uint32_t length = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 600)
                                           : in.ConsumeIntegral<uint32_t>();
        uint64_t address = nearRAM(in);
        if (auto p = mem->hostPointer(at, 16)) {
          putBE(*p, control, 4);
          putBE(*p + 4, length, 4);
          putBE(*p + 8, address, 8);
        }
        if (in.ConsumeBool()) {
          dev->write(0x10, 8, swapped(at, 8));
        } else {
          dev->write(0x10, 4, swapped(at >> 32, 4));
          dev->write(0x14, 4, swapped(at & 0xFFFF'FFFF, 4));
        }
        break;
      }
      case 3: {
        auto bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
        uint64_t off = in.ConsumeIntegralInRange<uint64_t>(0, kRAMSize);
        size_t n = std::min(bytes.size(), kRAMSize - off);
        if (n > 0) std::memcpy(mem->ram.data() + off, bytes.data(), n);
        break;
      }
      case 4:
        dev->write(in.ConsumeIntegralInRange<uint64_t>(0, 0x20), 1 << in.ConsumeIntegralInRange<int>(0, 3),
                   in.ConsumeIntegral<uint64_t>());
        break;
      case 5:
        fb->scanOut();
        break;
    }
  }

  // The state saved after all that restores into a fresh device.
  davoz::StateWriter w;
  dev->snapshotSave(w);
  auto mem2 = std::make_shared<Memory>();
  auto fb2 = std::make_shared<davoz::Ramfb>(mem2);
  auto fresh = makeDevice(mem2, fb2);
  davoz::StateReader r(w.data, "fuzz");
  fresh->snapshotRestore(r, 1);
  if (!r.atEnd()) __builtin_trap();
  // And the raw input as a payload never crashes a restore.
  try {
    davoz::StateReader raw(std::span<const uint8_t>(data, size), "fuzz");
    fresh->snapshotRestore(raw, 1);
  } catch (const davoz::SuspendError&) {
  }
  return 0;
}
