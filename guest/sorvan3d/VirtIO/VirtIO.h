#pragma once
// The driver's own VirtIO library: the modern PCI transport (virtio 1.x, 4.1) and split
// virtqueues. It knows nothing of Windows or of the GPU: every platform service comes through
// VirtIOSystemOps, supplied by the driver. The legacy interface and packed rings are not built:
// the driver never negotiates the packed ring and our device is modern only.
#include "guest/include/kwdm/KernelTypes.h"

#define VIRTIO_CONFIG_S_ACKNOWLEDGE 1
#define VIRTIO_CONFIG_S_DRIVER 2
#define VIRTIO_CONFIG_S_DRIVER_OK 4
#define VIRTIO_CONFIG_S_FEATURES_OK 8
#define VIRTIO_CONFIG_S_FAILED 0x80
#define VIRTIO_F_VERSION_1 32
#define VIRTIO_RING_F_EVENT_IDX 29
#define VIRTIO_F_RING_PACKED 34
#define VIRTIO_MSI_NO_VECTOR 0xFFFF
#define VIRTIO_MAX_QUEUES 8
#define VIRTIO_ENOSPC (-28)

struct VirtIODevice;

struct VirtIOSystemOps {
  UCHAR (*mem_read8)(void* ctx, ULONG_PTR address);
  USHORT (*mem_read16)(void* ctx, ULONG_PTR address);
  ULONG (*mem_read32)(void* ctx, ULONG_PTR address);
  void (*mem_write8)(void* ctx, ULONG_PTR address, UCHAR v);
  void (*mem_write16)(void* ctx, ULONG_PTR address, USHORT v);
  void (*mem_write32)(void* ctx, ULONG_PTR address, ULONG v);
  void* (*mem_alloc_contiguous_pages)(void* ctx, size_t size);
  void (*mem_free_contiguous_pages)(void* ctx, void* va);
  ULONGLONG (*mem_get_physical_address)(void* ctx, void* va);
  void* (*mem_alloc_nonpaged_block)(void* ctx, size_t size);
  void (*mem_free_nonpaged_block)(void* ctx, void* va);
  int (*pci_read_config_byte)(void* ctx, int where, UCHAR* v);
  int (*pci_read_config_word)(void* ctx, int where, USHORT* v);
  int (*pci_read_config_dword)(void* ctx, int where, ULONG* v);
  size_t (*pci_get_resource_len)(void* ctx, int bar);
  void* (*pci_map_address_range)(void* ctx, int bar, size_t offset, size_t length);
  USHORT (*vdev_get_msix_vector)(void* ctx, int queue);
  void (*vdev_sleep)(void* ctx, unsigned int msecs);
};

struct VirtIOBufferDescriptor {
  ULONGLONG physAddr;
  ULONG length;
};

struct virtqueue;

struct virtqueue_ops {
  int (*add_buf)(virtqueue* vq, VirtIOBufferDescriptor* sg, unsigned out, unsigned in, void* opaque,
                 void* va_indirect, ULONGLONG phys_indirect);
  bool (*kick_prepare)(virtqueue* vq);
  void (*kick_always)(virtqueue* vq);
  void* (*get_buf)(virtqueue* vq, unsigned* len);
  void (*disable_cb)(virtqueue* vq);
  bool (*enable_cb)(virtqueue* vq);
  bool (*has_buf)(virtqueue* vq);
  void (*shutdown)(virtqueue* vq);
};

// One split ring. The ring memory is shared with the device: the used ring's contents are
// device-written and checked before use.
struct virtqueue {
  VirtIODevice* vdev;
  ULONG index;
  void* notification_addr;
  ULONGLONG desc_pa, avail_pa, used_pa;
  const virtqueue_ops* ops;
  // Split ring state.
  USHORT num;
  volatile UCHAR* ring_va;  // descriptor table, then driver area, then device area
  void* ring_alloc;
  size_t ring_bytes;
  USHORT free_head;
  USHORT num_free;
  USHORT last_used;
  USHORT avail_idx_shadow;
  USHORT num_added;
  void** opaque;  // one per descriptor
  USHORT* next;   // free-list links
  USHORT* chain;  // descriptors in the chain that starts at each head: the device may rewrite
                  // the descriptors' flags, so completions never follow them
};

struct VirtIODevice {
  void* DeviceContext;
  const VirtIOSystemOps* system;
  bool msix_used;
  bool event_suppression;
  bool packed_ring;
  volatile UCHAR* common;
  volatile UCHAR* isr;
  volatile UCHAR* device_config;
  size_t config_len;
  volatile UCHAR* notify_base;
  size_t notify_len;
  int notify_cap;
  ULONG notify_multiplier;
  struct {
    UCHAR bar;
    UCHAR id;
    ULONGLONG offset;
    ULONGLONG length;
    void* va;
  } shm;
  int maxQueues;
  virtqueue* queues[VIRTIO_MAX_QUEUES];
};

// Status codes follow the kernel's: 0 success, otherwise an NTSTATUS.
NTSTATUS virtio_device_initialize(VirtIODevice* dev, const VirtIOSystemOps* ops, void* ctx, bool msix);
ULONGLONG virtio_get_features(VirtIODevice* dev);
NTSTATUS virtio_set_features(VirtIODevice* dev, ULONGLONG features);
NTSTATUS virtio_find_queues(VirtIODevice* dev, unsigned count, virtqueue** out);
void virtio_get_config(VirtIODevice* dev, unsigned offset, void* buf, unsigned len);
void virtio_set_config(VirtIODevice* dev, unsigned offset, const void* buf, unsigned len);
void virtio_device_ready(VirtIODevice* dev);
void virtio_add_status(VirtIODevice* dev, UCHAR status);
UCHAR virtio_get_status(VirtIODevice* dev);
UCHAR virtio_read_isr_status(VirtIODevice* dev);
NTSTATUS virtio_query_queue_allocation(VirtIODevice* dev, unsigned index, USHORT* size,
                                       ULONG* ringBytes, ULONG* controlBytes);
void virtio_delete_queues(VirtIODevice* dev);
void virtio_device_reset(VirtIODevice* dev);
void virtio_device_shutdown(VirtIODevice* dev);

// Split ring internals (VirtIORing.cpp).
size_t vring_size(unsigned num, unsigned long align);
// Bytes of a split queue's control block: the ring state and its per-descriptor bookkeeping.
size_t vring_control_size(unsigned num);
virtqueue* vring_new_virtqueue_split(VirtIODevice* dev, unsigned index, unsigned num, void* ring,
                                     size_t ringBytes);
void vring_free_virtqueue_split(virtqueue* vq);

// The library's trace, routed through the driver's print routine.
void VirtIOTrace(int level, const char* format, ...);
