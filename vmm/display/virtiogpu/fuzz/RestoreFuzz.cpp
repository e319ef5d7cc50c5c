// The virtio-gpu PCI device's section of a suspend image, read back from a file that may have
// been altered: restore, the resume notifications, then a save of what was restored (which walks
// every resource's pixels and page list). A value that escapes the restore's checks reads or
// writes outside its buffer under the sanitizer.
//
// Input: byte 0 flags (bit 0 blob scan-out for 2D, bit 1 raw, bit 2 virtio-mmio). Raw: the rest is
// the whole section. PCI otherwise: the rest follows the transport's own state from a fresh
// device, so that the fields after it are reached without a hand-made transport section. mmio
// otherwise: the rest is XORed over a fresh device's own section (and appended past its end), so
// that an input of only the flag byte restores a valid state.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/testsupport/FuzzRAM.h"

namespace {

using namespace davoz;

constexpr uint64_t kBase = 0x4000'0000;
constexpr size_t kSize = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static auto* ram = new fuzz::FuzzRAM<kBase, kSize>();
  const bool blob = data[0] & 1, raw = data[0] & 2, mmio = data[0] & 4;
  const VirtioGPUSettings settings{.layout = VirtioPCILayout::compact, .blob = blob};
  auto gpu = mmio ? VirtioGPU::makeSimple2D(800, 600)
                  : VirtioGPU::make(800, 600, 96, false, false, settings, nullptr);
  gpu->setFrameSink(FrameSink::calling([](std::span<const uint8_t> p, int w, int h) {
    volatile uint8_t sink = 0;
    if (!p.empty()) sink = p[p.size() - 1];
    (void)sink;
    if (p.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) __builtin_trap();
  }));
  // Either record carries its transport's registers, so it is restored in its window.
  std::shared_ptr<VirtioPCIWindow> function =
      mmio ? nullptr : VirtioPCIWindow::make(*ram, gpu, {}, VirtioGPUPCI::placement(*gpu, settings, false, 0x030000));
  std::shared_ptr<VirtioMMIOWindow> window =
      mmio ? VirtioMMIOWindow::make(*ram, 0x0B01'0400, 4, gpu, {}, VirtioGPUMMIO::placement()) : nullptr;
  Snapshotable& record = function ? static_cast<Snapshotable&>(*function) : *window;
  std::vector<uint8_t> section;
  if (mmio && !raw) {
    StateWriter fresh;
    record.snapshotSave(fresh);
    section = std::move(fresh.data);
    for (size_t i = 1; i < size; ++i) {
      if (i - 1 < section.size()) section[i - 1] ^= data[i];
      else section.push_back(data[i]);
    }
  } else if (!raw) {
    StateWriter transport;
    function->transport().snapshotSave(transport);
    StateWriter head;
    head.bytes(transport.data);
    section = std::move(head.data);
  }
  if (raw || !mmio) section.insert(section.end(), data + 1, data + size);
  StateReader reader(std::move(section), "virtio-gpu");
  try {
    record.snapshotRestore(reader, 1);
  } catch (const SuspendError&) {
    return 0;
  }
  record.snapshotResumed();
  StateWriter again;
  record.snapshotSave(again);
  return 0;
}
