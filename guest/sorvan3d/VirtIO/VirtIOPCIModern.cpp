// The virtio 1.x PCI transport (4.1): capability discovery, common configuration, status,
// features, queue setup and notification, ISR and device configuration.
#include "guest/sorvan3d/VirtIO/VirtIO.h"

namespace {

// Common configuration (4.1.4.3).
enum : unsigned {
  kDeviceFeatureSelect = 0,
  kDeviceFeature = 4,
  // Selects which 32-bit half of the driver features the next write to kDriverFeature sets: 0 for
  // bits 0 to 31, 1 for bits 32 to 63. kDeviceFeatureSelect does the same for reads.
  kDriverFeatureSelect = 8,
  kDriverFeature = 12,
  kMsixConfig = 16,
  kNumQueues = 18,
  kDeviceStatus = 20,
  kConfigGeneration = 21,
  // The queue fields from kQueueSize to kQueueDevice act on the queue last written here, so this
  // selection is state shared by every function that touches a queue.
  kQueueSelect = 22,
  kQueueSize = 24,
  kQueueMsixVector = 26,
  kQueueEnable = 28,
  kQueueNotifyOff = 30,
  kQueueDesc = 32,
  kQueueDriver = 40,
  // A 64-bit field and the last one used: 48 + 8 gives the 56 bytes that modernInitialize insists
  // on mapping.
  kQueueDevice = 48,
};
enum : UCHAR { kCapCommon = 1, kCapNotify = 2, kCapIsr = 3, kCapDevice = 4, kCapShm = 8 };

const VirtIOSystemOps& ops(VirtIODevice* d) { return *d->system; }
ULONG_PTR at(volatile UCHAR* base, unsigned off) { return reinterpret_cast<ULONG_PTR>(base + off); }

// These accessors add the offset to d->common without a check, so they may run only after
// modernInitialize has mapped it.
UCHAR r8(VirtIODevice* d, unsigned off) { return ops(d).mem_read8(d->DeviceContext, at(d->common, off)); }
USHORT r16(VirtIODevice* d, unsigned off) { return ops(d).mem_read16(d->DeviceContext, at(d->common, off)); }
ULONG r32(VirtIODevice* d, unsigned off) { return ops(d).mem_read32(d->DeviceContext, at(d->common, off)); }
void w8(VirtIODevice* d, unsigned off, UCHAR v) { ops(d).mem_write8(d->DeviceContext, at(d->common, off), v); }
void w16(VirtIODevice* d, unsigned off, USHORT v) { ops(d).mem_write16(d->DeviceContext, at(d->common, off), v); }
void w32(VirtIODevice* d, unsigned off, ULONG v) { ops(d).mem_write32(d->DeviceContext, at(d->common, off), v); }
// Writes a 64-bit field as two 32-bit halves, low half first. The two writes are not atomic, so
// setupQueue finishes all the addresses before it enables the queue.
void w64(VirtIODevice* d, unsigned off, ULONGLONG v) {
  w32(d, off, static_cast<ULONG>(v));
  w32(d, off + 4, static_cast<ULONG>(v >> 32));
}

UCHAR cfg8(VirtIODevice* d, int where) {
  // The callback's result is ignored; if it fails without storing anything, the caller sees 0.
  UCHAR v = 0;
  ops(d).pci_read_config_byte(d->DeviceContext, where, &v);
  return v;
}
ULONG cfg32(VirtIODevice* d, int where) {
  ULONG v = 0;
  ops(d).pci_read_config_dword(d->DeviceContext, where, &v);
  return v;
}

// Maps `start`..+max of the region a capability describes; null when it cannot.
volatile UCHAR* mapCapability(VirtIODevice* d, int cap, size_t minimum, ULONG align, ULONG start,
                              ULONG maxSize, size_t* outLen) {
  UCHAR bar = cfg8(d, cap + 4);
  ULONG offset = cfg32(d, cap + 8);
  ULONG length = cfg32(d, cap + 12);
  // `start` skips into the region, so the capability must hold that many bytes plus the minimum. A
  // queue doorbell at start 12 with minimum 2 needs a length of at least 14.
  if (length < minimum + start) {
    VirtIOTrace(0, "bar %i cap is not large enough to map %zu bytes at offset %u\n", bar, minimum, start);
    return nullptr;
  }
  length -= start;
  offset += start;
  if (offset & (align - 1)) {
    VirtIOTrace(0, "bar %i offset %u not aligned to %u\n", bar, offset, align);
    return nullptr;
  }
  // Trims the mapping to what the caller can use; outLen later reports this trimmed length, not
  // the capability's.
  if (length > maxSize) length = maxSize;
  // The first comparison catches a sum that wraps; the second keeps the minimum inside the BAR.
  if (minimum + offset < minimum || minimum + offset > ops(d).pci_get_resource_len(d->DeviceContext, bar)) {
    VirtIOTrace(0, "bar %i is not large enough to map %zu bytes at offset %u\n", bar, minimum, offset);
    return nullptr;
  }
  void* va = ops(d).pci_map_address_range(d->DeviceContext, bar, offset, length);
  if (!va) {
    VirtIOTrace(0, "unable to map %u bytes at bar %i offset %u\n", length, bar, offset);
    return nullptr;
  }
  if (outLen) *outLen = length;
  return static_cast<volatile UCHAR*>(va);
}

// Only records where the region lies. Nothing is mapped here and shm.va stays null. A region that
// is empty or does not fit its BAR leaves d->shm as it was, and initialization carries on.
void mapSharedMemory(VirtIODevice* d, int cap) {
  VirtIOTrace(5, "%s(%p)\n", "vio_modern_map_shared_memory_capability", d);
  UCHAR bar = cfg8(d, cap + 4);
  UCHAR id = cfg8(d, cap + 5);
  // This capability is longer than the others: the upper halves of offset and length follow at +16
  // and +20, so the region may lie beyond 4 GB.
  ULONGLONG offset = cfg32(d, cap + 8) | ULONGLONG{cfg32(d, cap + 16)} << 32;
  ULONGLONG length = cfg32(d, cap + 12) | ULONGLONG{cfg32(d, cap + 20)} << 32;
  if (length == 0) return;
  if (bar >= 6) {
    VirtIOTrace(0, "shared memory capability uses invalid BAR %u\n", bar);
    return;
  }
  ULONGLONG barLen = ops(d).pci_get_resource_len(d->DeviceContext, bar);
  // The first test rejects a sum that wraps past 64 bits, which would otherwise pass the BAR
  // length test.
  if (offset + length < offset || barLen < offset + length) {
    VirtIOTrace(0, "BAR %u is not large enough for shared memory region (offset=%I64u length=%I64u)\n",
                bar, offset, length);
    return;
  }
  d->shm.bar = bar;
  d->shm.id = id;
  d->shm.offset = offset;
  d->shm.length = length;
  d->shm.va = nullptr;
}

// Walks the PCI capability list first, noting the position of each virtio capability, and maps
// afterwards, so a device lacking a required one fails before any mapping is made. Common, notify
// and ISR are required; device configuration and shared memory are optional.
NTSTATUS modernInitialize(VirtIODevice* d) {
  // The top bit of the header type marks a multifunction device and is masked off; the rest tells
  // where the capability pointer sits.
  UCHAR header = cfg8(d, 14) & 0x7F;
  USHORT status = static_cast<USHORT>(cfg32(d, 4) >> 16);
  int common = 0, notify = 0, isr = 0, device = 0;
  // Bit 4 of the PCI status register says that a capability list exists. Without it no position is
  // found and the function reports the device as not connected.
  if (status & 0x10) {
    int pos = cfg8(d, header == 2 ? 20 : 52) & 0xFC;
    // The list lives in bytes 64 to 255 and entries are 4-byte aligned, so at most (256 - 64) / 4
    // = 48 fit. The bound ends the walk even if the links form a loop; a position below 64,
    // normally 0, ends it earlier.
    for (int n = 0; n < 48 && pos >= 64; ++n) {
      UCHAR id = cfg8(d, pos);
      // All ones is what config space returns when the device does not answer.
      if (id == 0xFF) break;
      // 9 is the PCI vendor-specific capability ID, under which virtio places its structures; byte
      // 3 then gives the virtio type.
      if (id == 9) {
        UCHAR type = cfg8(d, pos + 3);
        UCHAR bar = cfg8(d, pos + 4);
        // A BAR of zero length is not present, so a capability that points to it is passed over.
        if (type < 9 && bar < 6 && ops(d).pci_get_resource_len(d->DeviceContext, bar)) {
          switch (type) {
            case kCapCommon: common = pos; break;
            case kCapNotify: notify = pos; break;
            case kCapIsr: isr = pos; break;
            case kCapDevice: device = pos; break;
            case kCapShm: mapSharedMemory(d, pos); break;
            default: break;
          }
        }
      }
      pos = cfg8(d, pos + 1) & 0xFC;
    }
  }
  if (!common) {
    VirtIOTrace(0, "%s(%p): device not found\n", "vio_modern_initialize", d);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (!notify || !isr) {
    VirtIOTrace(0, "%s(%p): missing capabilities %i/%i/%i\n", "vio_modern_initialize", d, common, isr, notify);
    return STATUS_INVALID_PARAMETER;
  }
  d->common = mapCapability(d, common, 56, 4, 0, 56, nullptr);
  if (!d->common) return STATUS_INVALID_PARAMETER;
  d->isr = mapCapability(d, isr, 1, 1, 0, 1, nullptr);
  if (!d->isr) return STATUS_INVALID_PARAMETER;
  // The multiplier follows the common 16 bytes of the notify capability. setupQueue multiplies it
  // by the queue's notify offset to find the doorbell.
  d->notify_multiplier = cfg32(d, notify + 16);
  ULONG notifyOffset = cfg32(d, notify + 8);
  ULONG notifyLength = cfg32(d, notify + 12);
  d->notify_cap = notify;
  // When the notify region fits within one page it is mapped once for all queues. Otherwise
  // notify_base stays null and setupQueue maps two bytes per queue. With 4096-byte pages, length
  // 4096 at a page-aligned offset takes the first way, length 8192 the second.
  if (notifyLength + (notifyOffset & (PAGE_SIZE - 1)) <= PAGE_SIZE) {
    d->notify_base = mapCapability(d, notify, 2, 2, 0, notifyLength, &d->notify_len);
    if (!d->notify_base) return STATUS_INVALID_PARAMETER;
  }
  if (device) {
    // The minimum of 0 accepts any length; config_len keeps the real one, at most 4096, and the
    // config accessors check against it.
    d->device_config = mapCapability(d, device, 0, 4, 0, 4096, &d->config_len);
    if (!d->device_config) return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// Status 0 is a reset, which goes through virtio_device_reset and its wait.
void setStatus(VirtIODevice* d, UCHAR status) {
  if (status == 0) RtlAssert("status != 0", __FILE__, __LINE__, nullptr);
  w8(d, kDeviceStatus, status);
}

}  // namespace

UCHAR virtio_get_status(VirtIODevice* d) { return r8(d, kDeviceStatus); }

void virtio_add_status(VirtIODevice* d, UCHAR status) {
  // Status bits accumulate: the old value is read back and kept, since writing the new bit alone
  // would drop the earlier steps.
  setStatus(d, static_cast<UCHAR>(virtio_get_status(d) | status));
}

void virtio_device_reset(VirtIODevice* d) {
  // Nothing to reset if initialization failed before the common registers were mapped.
  if (!d->common) return;
  w8(d, kDeviceStatus, 0);
  // The reset is complete only when the status reads back 0, and the caller may reuse ring memory
  // only after that.
  while (r8(d, kDeviceStatus) != 0) {
    USHORT vendor = 0;
    // A removed device reads as all ones, so its status would never become 0; an unreadable or
    // 0xFFFF vendor ID ends the wait.
    if (ops(d).pci_read_config_word(d->DeviceContext, 0, &vendor) != 0 || vendor == 0xFFFF) {
      VirtIOTrace(0, "PCI config space is not readable, probably the device is removed\n");
      break;
    }
    ops(d).vdev_sleep(d->DeviceContext, 1);
  }
}

// The first call of the start sequence. After it come virtio_get_features, virtio_set_features,
// virtio_find_queues and finally virtio_device_ready.
NTSTATUS virtio_device_initialize(VirtIODevice* d, const VirtIOSystemOps* system, void* ctx, bool msix) {
  // Clears the queue pointers too, so queues from an earlier run must be deleted before this call
  // or their memory is lost.
  RtlZeroMemory(d, sizeof *d);
  d->DeviceContext = ctx;
  d->system = system;
  d->msix_used = msix;
  NTSTATUS s = modernInitialize(d);
  if (!NT_SUCCESS(s)) return s;
  d->maxQueues = r16(d, kNumQueues);
  // Puts the device in a known state whatever ran before; the two status bits must follow, since
  // the reset clears them.
  virtio_device_reset(d);
  virtio_add_status(d, VIRTIO_CONFIG_S_ACKNOWLEDGE);
  virtio_add_status(d, VIRTIO_CONFIG_S_DRIVER);
  return STATUS_SUCCESS;
}

ULONGLONG virtio_get_features(VirtIODevice* d) {
  // The select write must precede each read: kDeviceFeature is one 32-bit window onto both halves.
  w32(d, kDeviceFeatureSelect, 0);
  ULONGLONG low = r32(d, kDeviceFeature);
  w32(d, kDeviceFeatureSelect, 1);
  return low | ULONGLONG{r32(d, kDeviceFeature)} << 32;
}

NTSTATUS virtio_set_features(VirtIODevice* d, ULONGLONG features) {
  d->event_suppression = (features >> VIRTIO_RING_F_EVENT_IDX) & 1;
  d->packed_ring = (features >> VIRTIO_F_RING_PACKED) & 1;
  // Bits 30 and 31 are never passed on to the device, even if the caller sets them.
  features &= ~((1ull << 30) | (1ull << 31));
  // Checked before any feature is written, so a refusal here leaves the device's feature registers
  // untouched.
  if (!((features >> VIRTIO_F_VERSION_1) & 1)) {
    VirtIOTrace(0, "virtio: device uses modern interface but does not have VIRTIO_F_VERSION_1\n");
    return STATUS_INVALID_PARAMETER;
  }
  w32(d, kDriverFeatureSelect, 0);
  w32(d, kDriverFeature, static_cast<ULONG>(features));
  w32(d, kDriverFeatureSelect, 1);
  w32(d, kDriverFeature, static_cast<ULONG>(features >> 32));
  virtio_add_status(d, VIRTIO_CONFIG_S_FEATURES_OK);
  // The device answers by keeping or clearing FEATURES_OK, so the bit has to be read back; having
  // written it proves nothing.
  UCHAR status = virtio_get_status(d);
  if (!(status & VIRTIO_CONFIG_S_FEATURES_OK)) {
    VirtIOTrace(0, "virtio: device refuses features: %x\n", status);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

NTSTATUS virtio_query_queue_allocation(VirtIODevice* d, unsigned index, USHORT* size, ULONG* ringBytes,
                                       ULONG* controlBytes) {
  if (!d->common || static_cast<int>(index) >= d->maxQueues) return STATUS_NOT_FOUND;
  // Moves the shared queue selection, so this must not run in the middle of setupQueue. An index
  // out of range returns earlier and leaves the outputs unset.
  w16(d, kQueueSelect, static_cast<USHORT>(index));
  USHORT n = r16(d, kQueueSize);
  *size = n;
  *ringBytes = static_cast<ULONG>((vring_size(n, 64) + PAGE_SIZE - 1) & ~size_t{PAGE_SIZE - 1});
  *controlBytes = static_cast<ULONG>(vring_control_size(n));
  return n ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

namespace {

// Creates one queue and hands it to the device. On failure everything allocated here is released
// and *out is not written, which lets virtio_find_queues clean up by slot.
NTSTATUS setupQueue(VirtIODevice* d, unsigned index, USHORT vector, virtqueue** out) {
  if (static_cast<int>(index) >= d->maxQueues) return STATUS_NOT_FOUND;
  w16(d, kQueueSelect, static_cast<USHORT>(index));
  unsigned num = r16(d, kQueueSize);
  if (num == 0) return STATUS_NOT_FOUND;
  // The ring code takes free-running 16-bit indices modulo the size, which stays continuous across
  // the wrap only for a power of two.
  if (num & (num - 1)) {
    VirtIOTrace(0, "%p: bad queue size %u", d, num);
    return STATUS_INVALID_PARAMETER;
  }
  void* ring = nullptr;
  size_t bytes = 0;
  while (num) {
    bytes = (vring_size(num, 64) + PAGE_SIZE - 1) & ~size_t{PAGE_SIZE - 1};
    ring = ops(d).mem_alloc_contiguous_pages(d->DeviceContext, bytes);
    if (ring) break;
    // Settles for a smaller ring when contiguous memory is short: 256, 128, 64 and so on. Halving
    // keeps the power of two; after 1 comes 0 and the loop gives up.
    num /= 2;
  }
  if (!ring) return STATUS_INSUFFICIENT_RESOURCES;
  virtqueue* vq = vring_new_virtqueue_split(d, index, num, ring, bytes);
  if (!vq) {
    // No virtqueue owns the ring yet, so it is freed directly; the later error paths leave that to
    // vring_free_virtqueue_split.
    ops(d).mem_free_contiguous_pages(d->DeviceContext, ring);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Tells the device the size really used, which may be smaller than the one it offered; both
  // sides must agree on it to find the ring entries.
  w16(d, kQueueSize, static_cast<USHORT>(num));
  w64(d, kQueueDesc, vq->desc_pa);
  w64(d, kQueueDriver, vq->avail_pa);
  w64(d, kQueueDevice, vq->used_pa);
  USHORT off = r16(d, kQueueNotifyOff);
  if (d->notify_base) {
    size_t pos = size_t{off} * d->notify_multiplier;
    // The doorbell is two bytes wide. Offset 3 with multiplier 4 gives position 12, which needs a
    // mapping of at least 14 bytes.
    if (pos + 2 > d->notify_len) {
      VirtIOTrace(0, "%p: bad notification offset %u (x %u) for queue %u > %zd", d, off,
                  d->notify_multiplier, index, d->notify_len);
      vring_free_virtqueue_split(vq);
      return STATUS_INVALID_PARAMETER;
    }
    vq->notification_addr = const_cast<UCHAR*>(d->notify_base + pos);
  } else {
    vq->notification_addr = const_cast<UCHAR*>(
        mapCapability(d, d->notify_cap, 2, 2, off * d->notify_multiplier, 2, nullptr));
    if (!vq->notification_addr) {
      vring_free_virtqueue_split(vq);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (vector != VIRTIO_MSI_NO_VECTOR) {
    w16(d, kQueueMsixVector, vector);
    // A device that cannot take the vector answers with the no-vector value, so the write is
    // verified by reading it back.
    if (r16(d, kQueueMsixVector) == VIRTIO_MSI_NO_VECTOR) {
      vring_free_virtqueue_split(vq);
      return STATUS_DEVICE_BUSY;
    }
  }
  // Must come last: from here on the device may rely on the size, addresses and vector written
  // above.
  w16(d, kQueueEnable, 1);
  *out = vq;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS virtio_find_queues(VirtIODevice* d, unsigned count, virtqueue** out) {
  if (count > VIRTIO_MAX_QUEUES) return STATUS_INVALID_PARAMETER;
  // Index -1 asks for the vector of configuration changes; queue indices start at 0.
  USHORT config = ops(d).vdev_get_msix_vector(d->DeviceContext, -1);
  if (config != VIRTIO_MSI_NO_VECTOR) {
    w16(d, kMsixConfig, config);
    if (r16(d, kMsixConfig) == VIRTIO_MSI_NO_VECTOR) return STATUS_DEVICE_BUSY;
  }
  for (unsigned i = 0; i < count; ++i) {
    NTSTATUS s = setupQueue(d, i, ops(d).vdev_get_msix_vector(d->DeviceContext, static_cast<int>(i)), &d->queues[i]);
    if (!NT_SUCCESS(s)) {
      // Releases the queues set up before the failing one. The entries of `out` already filled
      // then point to freed memory and must not be used.
      virtio_delete_queues(d);
      return s;
    }
    out[i] = d->queues[i];
  }
  return STATUS_SUCCESS;
}

// Does not clear kQueueEnable, so a running device must be reset first or it may still access the
// rings. Emptied slots become null, which makes a second call harmless.
void virtio_delete_queues(VirtIODevice* d) {
  for (auto& vq : d->queues) {
    if (!vq) continue;
    w16(d, kQueueSelect, static_cast<USHORT>(vq->index));
    if (d->msix_used) w16(d, kQueueMsixVector, VIRTIO_MSI_NO_VECTOR);
    // Clears the ring through its virtual address, so it must precede the free.
    vq->ops->shutdown(vq);
    vring_free_virtqueue_split(vq);
    vq = nullptr;
  }
}

void virtio_device_ready(VirtIODevice* d) {
  const UCHAR status = virtio_get_status(d);
  // Readying twice means a start ran over a device nobody reset.
  if (status & VIRTIO_CONFIG_S_DRIVER_OK) RtlAssert("!(status & VIRTIO_CONFIG_S_DRIVER_OK)", __FILE__, __LINE__, nullptr);
  // From here the device may process buffers, so features and queues must be in place.
  setStatus(d, static_cast<UCHAR>(status | VIRTIO_CONFIG_S_DRIVER_OK));
}

// Does nothing: neither the device nor its queues are touched. Stopping takes virtio_device_reset
// and virtio_delete_queues.
void virtio_device_shutdown(VirtIODevice* d) { (void)d; }

// Reading this register also clears it and drops the interrupt line, so the caller must act on the
// value it gets; a second read would miss it.
UCHAR virtio_read_isr_status(VirtIODevice* d) {
  if (!d->isr) return 0;
  return ops(d).mem_read8(d->DeviceContext, reinterpret_cast<ULONG_PTR>(d->isr));
}

void virtio_get_config(VirtIODevice* d, unsigned offset, void* buf, unsigned len) {
  auto* out = static_cast<UCHAR*>(buf);
  if (!d->device_config) {
    RtlAssert("!\"Device has no config to read\"", __FILE__, __LINE__, nullptr);
    // There is no status to return, so each refused read leaves the caller zeros rather than stale
    // bytes.
    RtlZeroMemory(buf, len);
    return;
  }
  if (offset + len > d->config_len) {
    RtlAssert("!\"Can't read beyond the config length\"", __FILE__, __LINE__, nullptr);
    RtlZeroMemory(buf, len);
    return;
  }
  // The device's registers take 1, 2 and 4 bytes; an 8-byte value is read as two halves.
  if (len != 1 && len != 2 && len != 4 && len != 8) {
    RtlAssert("!\"Only 1, 2, 4 byte config reads are supported\"", __FILE__, __LINE__, nullptr);
    RtlZeroMemory(buf, len);
    return;
  }
  UCHAR before, after;
  // The generation changes when the device updates its configuration. If it differs after the
  // read, the bytes may mix old and new values, such as the two halves of an 8-byte field, so all
  // are read again.
  do {
    before = r8(d, kConfigGeneration);
    for (unsigned i = 0; i < len;) {
      unsigned step = len >= 4 ? 4 : len;
      ULONG_PTR a = at(d->device_config, offset + i);
      ULONG v = step == 4 ? ops(d).mem_read32(d->DeviceContext, a)
                          : step == 2 ? ops(d).mem_read16(d->DeviceContext, a)
                                      : ops(d).mem_read8(d->DeviceContext, a);
      // Stores the value byte by byte, lowest first, so the caller's buffer needs no alignment.
      for (unsigned b = 0; b < step; ++b) out[i + b] = static_cast<UCHAR>(v >> (8 * b));
      i += step;
    }
    after = r8(d, kConfigGeneration);
  } while (before != after);
}

void virtio_set_config(VirtIODevice* d, unsigned offset, const void* buf, unsigned len) {
  if (!d->device_config) {
    RtlAssert("!\"Device has no config to write\"", __FILE__, __LINE__, nullptr);
    return;
  }
  if (offset + len > d->config_len) {
    RtlAssert("!\"Can't write beyond the config length\"", __FILE__, __LINE__, nullptr);
    return;
  }
  // Unlike a read, an 8-byte write is refused.
  if (len != 1 && len != 2 && len != 4) {
    RtlAssert("!\"Only 1, 2, 4 byte config writes are supported\"", __FILE__, __LINE__, nullptr);
    return;
  }
  const auto* in = static_cast<const UCHAR*>(buf);
  ULONG v = 0;
  // Builds the value little-endian: bytes 0x34, 0x12 become 0x1234. The device then gets one
  // access of exactly `len` bytes.
  for (unsigned b = 0; b < len; ++b) v |= ULONG{in[b]} << (8 * b);
  ULONG_PTR a = at(d->device_config, offset);
  if (len == 4)
    ops(d).mem_write32(d->DeviceContext, a, v);
  else if (len == 2)
    ops(d).mem_write16(d->DeviceContext, a, static_cast<USHORT>(v));
  else
    ops(d).mem_write8(d->DeviceContext, a, static_cast<UCHAR>(v));
}
