// The suspend record of the virtio-mmio GPU. Restore reads and checks the whole record before
// the device takes any of it.
#include <cstdio>

#include "vmm/snapshot/SparseBlocks.h"
#include "vmm/display/virtiogpu/PixelFormats.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

namespace {

// Block size handed to SparseBlocks when pixels are saved; 65536 bytes hold 16384 pixels of four
// bytes.
constexpr uint32_t kPixelBlock = 65536;

// Gives lowercase digits without a 0x prefix; 64 bits need at most 16 digits, so the buffer has
// room for the terminator.
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// The lock is held throughout so that registers, queues, resources and scan-out belong to the same
// moment. The write order is the format: snapshotRestore reads the fields back in exactly this
// order, so a change here needs the same change there.
void VirtioGPU::snapshotSave(StateWriter& w) {
  std::lock_guard guard(lock_);
  w.integer(displayWidth_);
  w.integer(displayHeight_);
  const auto& regs = transport_.registers();
  for (uint32_t v : {regs.status, regs.deviceFeaturesSel, regs.driverFeaturesSel, regs.queueSel}) w.u32(v);
  w.u32s(regs.driverFeatures);
  w.u32(regs.interruptStatus);
  w.u32(eventsRead_);
  w.u32(static_cast<uint32_t>(queues_.size()));
  for (const auto& q : queues_) {
    w.u32(q.num);
    w.u32(q.ready ? 1 : 0);
    w.u16(q.lastAvail);
    w.u64(q.desc);
    w.u64(q.avail);
    w.u64(q.used);
  }
  w.u32(static_cast<uint32_t>(resources_.all().size()));
  for (const auto& [id, r] : resources_.all()) {
    w.u32(id);
    w.integer(r.width);
    w.integer(r.height);
    w.u32(r.format);
    // This flag tells the reader whether the address and length lists follow.
    w.boolean(r.backing.has_value());
    if (r.backing) {
      w.u64s(r.backing->addrs);
      std::vector<uint64_t> lens(r.backing->lens.begin(), r.backing->lens.end());
      w.u64s(lens);
    }
    SparseBlocks::save(w, r.pixels.data(), r.pixels.size(), kPixelBlock, 0);
  }
  w.u32(scanout_.resource);
  w.integer(scanout_.x);
  w.integer(scanout_.y);
  w.integer(scanout_.w);
  w.integer(scanout_.h);
}

void VirtioGPU::snapshotRestore(StateReader& r, uint32_t) {
  int64_t width = r.integer(), height = r.integer();
  // A different display size is reported as a mismatch with the current configuration, not as a
  // corrupt record.
  if (width != displayWidth_ || height != displayHeight_) {
    throw SuspendError::mismatch("virtio-gpu (mmio) ekran boyutu: kayıtta " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 ", şimdi " + std::to_string(displayWidth_) + "x" +
                                 std::to_string(displayHeight_));
  }
  VirtioMMIOTransport::Registers regs;
  regs.status = r.u32();
  regs.deviceFeaturesSel = r.u32();
  regs.driverFeaturesSel = r.u32();
  regs.queueSel = r.u32();
  auto features = r.u32s();
  StateReader::expect(features.size(), regs.driverFeatures.size(),
                      "virtio-gpu (mmio) özellik sözcükleri");
  std::copy(features.begin(), features.end(), regs.driverFeatures.begin());
  regs.interruptStatus = r.u32();
  uint32_t eventsRead = r.u32();
  StateReader::expect(r.u32(), queues_.size(), "virtio-gpu (mmio) kuyruk sayısı");
  std::vector<VirtQueueState> queues(2);
  for (auto& q : queues) {
    q.num = r.u32();
    uint32_t ready = r.u32();
    q.lastAvail = r.u16();
    q.desc = r.u64();
    q.avail = r.u64();
    q.used = r.u64();
    // Nothing but 0 or 1 is accepted for ready, and a queue size of 0 is allowed.
    if (q.num > maxQueue || ready > 1) {
      throw SuspendError::corrupt("virtio-gpu (mmio) kuyruk " + std::to_string(q.num) + "/" +
                                  std::to_string(ready));
    }
    q.ready = ready == 1;
  }

  std::map<uint32_t, gpu::Resource2D> resources;
  int64_t total = 0;
  uint32_t count = r.u32();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = r.u32();
    int64_t w = r.integer(), h = r.integer();
    uint32_t format = r.u32();
    const std::string label = "virtio-gpu (mmio) kaynak " + std::to_string(id);
    // Id 0 is refused because a scan-out uses it to mean no resource. The dimension limits also
    // keep the byte count computed below small enough to multiply.
    if (id == 0 || resources.count(id) || !gpu::isSupportedFormat(format) || w < 1 ||
        w > maxDimension || h < 1 || h > maxDimension ||
        resources.size() >= gpu::Resources2D::maxResources) {
      throw SuspendError::corrupt(label);
    }
    total += w * h * 4;
    // The running total is checked before the pixels are allocated, so a record cannot ask for
    // more than the limit. A 1280x800 resource adds 4096000 bytes.
    if (total > gpu::Resources2D::maxPixelBytes) {
      throw SuspendError::corrupt("virtio-gpu (mmio) kaynak toplamı " + std::to_string(total));
    }
    gpu::Resource2D res;
    res.width = static_cast<int>(w);
    res.height = static_cast<int>(h);
    res.format = format;
    if (r.boolean()) {
      auto addrs = r.u64s();
      auto lens = r.u64s();
      if (addrs.size() != lens.size() || addrs.size() > gpu::Resources2D::maxEntriesPerList) {
        throw SuspendError::corrupt(label + " sayfa listesi");
      }
      std::vector<std::pair<uint64_t, int64_t>> entries;
      for (size_t e = 0; e < addrs.size(); ++e) {
        // The second test catches wrap-around: address 0xFFFFFFFFFFFFF000 plus length 0x2000 gives
        // 0x1000, which is below the address. Each range must then resolve to guest memory.
        if (lens[e] > 0xFFFF'FFFFull || addrs[e] + lens[e] < addrs[e] ||
            !mem_.hostPointer(addrs[e], static_cast<int64_t>(lens[e]))) {
          throw SuspendError::corrupt(label + ": misafir RAM dışında sayfa 0x" + hex(addrs[e]));
        }
        entries.emplace_back(addrs[e], static_cast<int64_t>(lens[e]));
      }
      res.backing = gpu::BackingMap::make(entries);
    }
    // The buffer gets its full size first, since the restore call receives only a pointer and a
    // length to fill.
    res.pixels.assign(static_cast<size_t>(w * h * 4), 0);
    SparseBlocks::restore(r, res.pixels.data(), res.pixels.size());
    resources.emplace(id, std::move(res));
  }

  Scanout s;
  s.resource = r.u32();
  s.x = r.integer();
  s.y = r.integer();
  s.w = r.integer();
  s.h = r.integer();
  // With no resource shown, the rectangle is not checked.
  if (s.resource != 0) {
    auto it = resources.find(s.resource);
    // Subtracting the offset from the size avoids overflow in x + w. For a width of 1024 and x of
    // 1000, w may be 24 but not 25; x equal to the width fails because w must be positive.
    bool ok = it != resources.end() && s.x >= 0 && s.y >= 0 && s.w > 0 && s.h > 0 &&
              s.x <= it->second.width && s.w <= it->second.width - s.x &&
              s.y <= it->second.height && s.h <= it->second.height - s.y;
    if (!ok) {
      throw SuspendError::corrupt("virtio-gpu (mmio) tarama " + std::to_string(s.resource) +
                                  " " + std::to_string(s.x) + "," + std::to_string(s.y) + " " +
                                  std::to_string(s.w) + "x" + std::to_string(s.h));
    }
  }

  // Parsing above fills only locals, so the lock is needed just for this swap. The scan-out was
  // checked against the same resource map that is installed with it.
  std::lock_guard guard(lock_);
  transport_.registers() = regs;
  eventsRead_ = eventsRead;
  queues_ = queues;
  resources_.install(std::move(resources));
  scanout_ = s;
}

// Runs after the state is in place: the interrupt line is raised again from the restored registers
// if needed, and a shown resource is delivered without waiting for the guest to flush.
void VirtioGPU::snapshotResumed() {
  std::lock_guard guard(lock_);
  transport_.reassertInterrupt();
  if (scanout_.resource != 0) deliverFrameLocked();
}

}  // namespace davoz
