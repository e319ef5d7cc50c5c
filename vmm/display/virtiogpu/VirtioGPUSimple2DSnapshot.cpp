// The suspend record of the simple 2D GPU, as its virtio-mmio record has always held it around the
// transport's registers. Restore reads and checks the whole record before the device takes any of
// it.
#include "vmm/display/virtiogpu/ResourceSnapshot.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

// Writes the device as size, transport registers, eventsRead_, queues, resources and scan-out;
// restoreSimple2D must read in exactly that order. Restore collects everything in locals and takes
// lock_ only to install it. The registers hook follows the same split: it reads at its place in
// the record and returns a function that applies the values later. resumedSimple2D then redraws.
void VirtioGPU::saveSimple2D(StateWriter& w, std::span<const VirtQueueState> queues,
                             const std::function<void(StateWriter&)>& registers) {
  std::lock_guard guard(lock_);
  w.integer(width_);
  w.integer(height_);
  if (registers) registers(w);
  w.u32(eventsRead_);
  w.u32(static_cast<uint32_t>(queues.size()));
  for (const auto& q : queues) {
    w.u32(q.num);
    w.u32(q.ready ? 1 : 0);
    w.u16(q.lastAvail);
    w.u64(q.desc);
    w.u64(q.avail);
    w.u64(q.used);
  }
  gpu::ResourceSnapshot::save(w, resources_);
  w.u32(scanout_.resource);
  w.integer(scanout_.x);
  w.integer(scanout_.y);
  w.integer(scanout_.w);
  w.integer(scanout_.h);
}

void VirtioGPU::restoreSimple2D(StateReader& r, std::span<VirtQueueState> live, GuestMemory* memory,
                                const std::function<std::function<void()>(StateReader&)>& registers) {
  int64_t width = r.integer(), height = r.integer();
  // The record cannot resize the device: its size must equal the one the device was made with.
  if (width != width_ || height != height_) {
    throw SuspendError::mismatch("virtio-gpu (mmio) ekran boyutu: kayıtta " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 ", şimdi " + std::to_string(width_) + "x" +
                                 std::to_string(height_));
  }
  const std::function<void()> takeRegisters = registers ? registers(r) : nullptr;
  uint32_t eventsRead = r.u32();
  // The equal count is what lets the copy into live below fit.
  StateReader::expect(r.u32(), live.size(), "virtio-gpu (mmio) kuyruk sayısı");
  std::vector<VirtQueueState> queues(live.size());
  for (auto& q : queues) {
    q.num = r.u32();
    uint32_t ready = r.u32();
    q.lastAvail = r.u16();
    q.desc = r.u64();
    q.avail = r.u64();
    q.used = r.u64();
    if (q.num > maxQueue || ready > 1) {
      throw SuspendError::corrupt("virtio-gpu (mmio) kuyruk " + std::to_string(q.num) + "/" +
                                  std::to_string(ready));
    }
    q.ready = ready == 1;
  }

  auto resources = gpu::ResourceSnapshot::load(r, memory, "virtio-gpu (mmio)");

  Scanout s;
  s.resource = r.u32();
  const int64_t x = r.integer(), y = r.integer(), w = r.integer(), h = r.integer();
  if (s.resource != 0) {
    // Subtracting instead of adding keeps arbitrary 64-bit values from overflowing. In a resource
    // 1024 wide, x 1000 with w 100 fails, since 100 is more than 24. Testing x against the width
    // first keeps the difference from going negative.
    auto it = resources.find(s.resource);
    bool ok = it != resources.end() && x >= 0 && y >= 0 && w > 0 && h > 0 &&
              x <= it->second.width && w <= it->second.width - x &&
              y <= it->second.height && h <= it->second.height - y;
    if (!ok) {
      throw SuspendError::corrupt("virtio-gpu (mmio) tarama " + std::to_string(s.resource) +
                                  " " + std::to_string(x) + "," + std::to_string(y) + " " +
                                  std::to_string(w) + "x" + std::to_string(h));
    }
  }
  // Inside a resource, so within the 16384-pixel sides.
  s.x = static_cast<int>(x);
  s.y = static_cast<int>(y);
  s.w = static_cast<int>(w);
  s.h = static_cast<int>(h);

  std::lock_guard guard(lock_);
  // The queues go in before the registers, so takeRegisters runs with the restored queues already
  // in place.
  std::copy(queues.begin(), queues.end(), live.begin());
  if (takeRegisters) takeRegisters();
  eventsRead_ = eventsRead;
  resources_.install(std::move(resources));
  scanout_ = s;
}

void VirtioGPU::resumedSimple2D() {
  std::lock_guard guard(lock_);
  // The sink has seen none of the restored pixels, so it gets a whole frame; without a scan-out
  // nothing is sent.
  if (scanout_.resource != 0) deliverWholeScanoutLocked();
}

}  // namespace davoz
