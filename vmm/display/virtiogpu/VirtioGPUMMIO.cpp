/*
 * Supplies what the generic virtio-mmio transport needs to host a simple 2D GPU: a placement with
 * the vendor id, the queue behaviour, the suspend record and an optional write trace. The record
 * lets the GPU drive saving and restoring, and passes in callbacks that handle the transport's
 * registers at the right point in the stream. Both callbacks must keep the same field order.
 */
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"

#include <algorithm>
#include <functional>

#include "base/Log.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/virtio/core/VirtioMMIORecordShape.h"

namespace davoz {

namespace {

// The record: the GPU's size, the registers (status, both feature selects, queue select, the
// driver's feature words, interrupt status), then the rest of the GPU's state.
class GPUMMIORecord final : public VirtioMMIORecordShape {
 public:
  constexpr GPUMMIORecord() = default;

  // A null result means the device fits. A device of another type makes the cast null and gets the
  // message too.
  const char* misfit(VirtioDevice& device) const override {
    auto* gpu = dynamic_cast<VirtioGPU*>(&device);
    return gpu && gpu->simple2D() ? nullptr : "the GPU's record needs a simple 2D GPU";
  }
  bool keepsDeviceKind() const override { return false; }

  void save(VirtioMMIOTransport& transport, VirtioDevice& device, StateWriter& writer) const override {
    dynamic_cast<VirtioGPU&>(device).saveSimple2D(writer, transport.queues(), [&transport](StateWriter& w) {
      const auto& regs = transport.registers();
      for (uint32_t v : {regs.status, regs.deviceFeaturesSel, regs.driverFeaturesSel, regs.queueSel}) w.u32(v);
      w.u32s(regs.driverFeatures);
      w.u32(regs.interruptStatus);
    });
  }

  void restore(VirtioMMIOTransport& transport, VirtioDevice& device, StateReader& reader,
               uint32_t) const override {
    // Reading is split from applying: the registers go into a local copy, and the returned
    // function installs them later. A record that fails while being read here therefore leaves the
    // transport's registers untouched.
    auto readRegisters = [&transport](StateReader& r) -> std::function<void()> {
      VirtioMMIOTransport::Registers regs;
      regs.status = r.u32();
      regs.deviceFeaturesSel = r.u32();
      regs.driverFeaturesSel = r.u32();
      regs.queueSel = r.u32();
      auto features = r.u32s();
      // The destination has a fixed size, so the word count must match before the copy.
      StateReader::expect(features.size(), regs.driverFeatures.size(), "virtio-gpu (mmio) özellik sözcükleri");
      std::copy(features.begin(), features.end(), regs.driverFeatures.begin());
      regs.interruptStatus = r.u32();
      return [&transport, regs] {
        transport.registers() = regs;
        transport.restored();
      };
    };
    dynamic_cast<VirtioGPU&>(device).restoreSimple2D(reader, transport.queues(), &transport.memory(), readRegisters);
  }
};

// Static storage keeps the pointer stored in each placement valid for the whole run.
constexpr GPUMMIORecord gpuMMIORecord;

}  // namespace

VirtioMMIOPlacement VirtioGPUMMIO::placement(bool trace) {
  VirtioMMIOPlacement p;
  p.vendorID = vendorID;
  // Turning a queue off keeps its position; only turning it on starts it over.
  p.disableKeepsPosition = true;
  p.record = &gpuMMIORecord;
  if (trace) p.onRegisterWrite = logRegisterWrite;
  return p;
}

// Only the low 32 bits of the value are printed: 0x100000005 appears as 0x5.
void VirtioGPUMMIO::logRegisterWrite(uint64_t offset, uint64_t value) {
  base::logInfo(base::LogTag::none, base::format("gpu W 0x%llx=0x%x", static_cast<unsigned long long>(offset),
                                                 static_cast<uint32_t>(value)));
}

}  // namespace davoz
