/*
 * Emulates the type-0 configuration header around one function. Construction lays the capabilities
 * out from 0x40, reads assemble a dword from the function's identity and the stored registers, and
 * writes keep just the bits a guest may change. Command and capability writes end in evaluateINTx,
 * because either can gate the interrupt output, while command and BAR writes report the new decode
 * state to the function.
 */
#include "vmm/pci/PCIFunction.h"

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "base/Log.h"
#include "vmm/machine/ExitStats.h"
#include "vmm/pci/MSIXCapability.h"

namespace davoz {

namespace {
// Command register: I/O space, memory space, bus master and INTx disable are writable.
constexpr uint16_t kCommandWritable = 0x0407;
constexpr uint16_t kMemorySpace = 0x0002;
constexpr uint16_t kINTxDisable = 0x0400;
// Status bits in the upper half of dword 0x04.
constexpr uint32_t kStatusInterrupt = 0x0008'0000;
constexpr uint32_t kStatusCapabilityList = 0x0010'0000;
}  // namespace

std::string PCIFunction::typeName() const { return ExitStats::typeName(typeid(*this)); }

void pciProgrammingError(const char* what) {
  base::logError(base::LogTag::none, std::string("PCI: ") + what);
  std::abort();
}

PCIConfig::PCIConfig(std::shared_ptr<PCIFunction> function) : fn(std::move(function)) {
  if (fn->memoryDecodeAlwaysOn()) command = kMemorySpace;
  bar64 = fn->prefetchable64BitBARs();
  PCIBars sizes = fn->barSizes();
  for (int n : bar64) {
    // The range test comes first so that n + 1 stays a valid index. A 64-bit BAR at 4 takes 5 as
    // its high half; listing both 0 and 1 is rejected because BAR 1 would be a high half and a low
    // half at once.
    if (n < 0 || n > 4 || sizes[n] == 0 || sizes[n + 1] != 0 || bar64.count(n + 1)) {
      pciProgrammingError("64-bit BAR pairing broken");
    }
  }
  int offset = 0x40;
  for (auto& cap : fn->capabilities()) {
    int len = cap->length();
    if (len < 4 || len % 4 != 0 || offset + len > 256) {
      pciProgrammingError("capability does not fit in configuration space");
    }
    // Capabilities are packed without gaps: a 12-byte one at 0x40 puts the next at 0x4C.
    caps.push_back({offset, cap});
    offset += len;
  }
}

uint32_t PCIConfig::read(int offset) const {
  switch (offset) {
    case 0x00:
      return static_cast<uint32_t>(fn->deviceID()) << 16 | fn->vendorID();
    case 0x04:
      return command | (intxRaw ? kStatusInterrupt : 0) | (caps.empty() ? 0 : kStatusCapabilityList);
    case 0x08:
      return (fn->classCode() & 0xFF'FFFF) << 8 | fn->revisionID();
    case 0x2C:
      return fn->subsystem();
    case 0x34:
      if (caps.empty()) return 0;
      return static_cast<uint32_t>(fn->capabilityChainDescending() ? caps.back().offset
                                                                    : caps.front().offset);
    case 0x3C:
      return static_cast<uint32_t>(fn->interruptPin()) << 8 | intLine;
    default:
      break;
  }
  if (offset >= 0x10 && offset <= 0x24) {
    int n = (offset - 0x10) / 4;
    // Stored BARs have their low four bits clear, so the 64-bit and prefetchable type bits are
    // added on each read.
    return bars[n] | (bar64.count(n) ? 0xCu : 0);
  }
  if (offset >= 0x40 && offset <= 0xFC) return readCapability(offset);
  return 0;
}

uint32_t PCIConfig::readCapability(int offset) const {
  auto found = capability(offset);
  if (!found) return 0;
  auto [index, cap] = *found;
  int start = caps[index].offset;
  if (offset != start) return cap->configRead32(offset - start);
  int next = 0;
  // In a descending chain the list head is the capability placed last and each one links to the
  // one placed before it. A next pointer of 0 ends the chain in both directions.
  if (fn->capabilityChainDescending()) {
    if (index > 0) next = caps[index - 1].offset;
  } else if (index + 1 < static_cast<int>(caps.size())) {
    next = caps[index + 1].offset;
  }
  return (cap->configRead32(0) & 0xFFFF'0000u) | static_cast<uint32_t>(next) << 8 | cap->capID();
}

void PCIConfig::write(int offset, uint32_t value) {
  if (offset == 0x04) {
    command = static_cast<uint16_t>(value & kCommandWritable);
    if (fn->memoryDecodeAlwaysOn()) command |= kMemorySpace;
    evaluateINTx();
    fn->decodeChanged(bars, memoryEnabled());
  } else if (offset >= 0x10 && offset <= 0x24) {
    writeBAR((offset - 0x10) / 4, value);
    fn->decodeChanged(bars, memoryEnabled());
  } else if (offset == 0x3C) {
    intLine = static_cast<uint8_t>(value);
  } else if (offset >= 0x40 && offset <= 0xFC) {
    if (auto found = capability(offset)) {
      found->second->configWrite32(offset - caps[found->first].offset, value);
      // The write may have switched MSI-X on or off.
      evaluateINTx();
    }
  }
}

void PCIConfig::writeBAR(int n, uint32_t value) {
  if (n >= 1 && bar64.count(n - 1)) {
    // Stored unmasked: sizes fit in 32 bits, so a sizing write of all ones must read back as all
    // ones in this half.
    bars[n] = value;  // high half of a 64-bit BAR
    return;
  }
  uint32_t size = fn->barSizes()[n];
  // Clearing the bits below the size is what lets a guest probe it: with size 0x4000, writing
  // 0xFFFFFFFF stores 0xFFFFC000. An unimplemented BAR stays 0.
  bars[n] = size == 0 ? 0 : value & (0u - size) & 0xFFFF'FFF0u;
}

std::optional<std::pair<int, PCICapability*>> PCIConfig::capability(int offset) const {
  for (size_t i = 0; i < caps.size(); ++i) {
    int start = caps[i].offset;
    if (offset >= start && offset < start + caps[i].capability->length()) {
      return std::make_pair(static_cast<int>(i), caps[i].capability.get());
    }
  }
  return std::nullopt;
}

void PCIConfig::evaluateINTx() {
  bool want = intxRaw && (command & kINTxDisable) == 0;
  if (want) {
    for (auto& placed : caps) {
      auto* msix = dynamic_cast<MSIXCapability*>(placed.capability.get());
      // enabled() takes the capability's lock under the host lock, which is the permitted order.
      if (msix && msix->enabled()) {
        want = false;
        break;
      }
    }
  }
  // The line is set on transitions alone, so repeated evaluations with an unchanged result do not
  // signal it again.
  if (want == intxOut) return;
  intxOut = want;
  intxLine.set(want);
}

}  // namespace davoz
