#pragma once
// The driver's common layer: trace settings, pool objects, the PCI resources and the VirtIO
// system operations, the command buffer pool, id counters and the two queues.
#include "guest/include/kwdm/DisplayDDI.h"
#include "guest/sorvan3d/VirtIO/VirtIO.h"

#define SORVAN_TAG 0x4F52536Bu  // "kSRO"
#define SORVAN_COMPONENT 101
#define SORVAN_LEVEL_MASK 0x80000009u

struct SorvanTraceSettings {
  LONG driverLevel;
  LONG virtioLevel;
  LONG virtioEnabled;
  LONG breakOnError;
};
extern SorvanTraceSettings g_SorvanTrace;

void InitializeDebugPrints();
void SorvanPrint(int level, const char* format, ...);
void SorvanBreak();  // debugger break at failure sites when a debugger is attached
void* SorvanAlloc(size_t size);
void SorvanFree(void* p);

// Driver objects live in non-paged pool with the driver's tag.
struct SorvanObject {
  static void* operator new(size_t size) noexcept { return SorvanAlloc(size); }
  static void operator delete(void* p) { SorvanFree(p); }
};

// Virtio GPU protocol (virtio 1.2, 5.7).
enum : ULONG {
  VIRTIO_GPU_CMD_GET_DISPLAY_INFO = 0x100,
  VIRTIO_GPU_CMD_RESOURCE_CREATE_2D = 0x101,
  VIRTIO_GPU_CMD_RESOURCE_UNREF = 0x102,
  VIRTIO_GPU_CMD_SET_SCANOUT = 0x103,
  VIRTIO_GPU_CMD_RESOURCE_FLUSH = 0x104,
  VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D = 0x105,
  VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING = 0x106,
  VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING = 0x107,
  VIRTIO_GPU_CMD_GET_CAPSET_INFO = 0x108,
  VIRTIO_GPU_CMD_GET_CAPSET = 0x109,
  VIRTIO_GPU_CMD_GET_EDID = 0x10A,
  VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB = 0x10C,
  VIRTIO_GPU_CMD_SET_SCANOUT_BLOB = 0x10D,
  VIRTIO_GPU_CMD_CTX_CREATE = 0x200,
  VIRTIO_GPU_CMD_CTX_DESTROY = 0x201,
  VIRTIO_GPU_CMD_CTX_ATTACH_RESOURCE = 0x202,
  VIRTIO_GPU_CMD_CTX_DETACH_RESOURCE = 0x203,
  VIRTIO_GPU_CMD_RESOURCE_CREATE_3D = 0x204,
  VIRTIO_GPU_CMD_TRANSFER_TO_HOST_3D = 0x205,
  VIRTIO_GPU_CMD_TRANSFER_FROM_HOST_3D = 0x206,
  VIRTIO_GPU_CMD_SUBMIT_3D = 0x207,
  VIRTIO_GPU_CMD_RESOURCE_MAP_BLOB = 0x208,
  VIRTIO_GPU_CMD_RESOURCE_UNMAP_BLOB = 0x209,
  VIRTIO_GPU_CMD_UPDATE_CURSOR = 0x300,
  VIRTIO_GPU_CMD_MOVE_CURSOR = 0x301,
  VIRTIO_GPU_RESP_OK_NODATA = 0x1100,
  VIRTIO_GPU_RESP_OK_DISPLAY_INFO = 0x1101,
  VIRTIO_GPU_RESP_OK_CAPSET_INFO = 0x1102,
  VIRTIO_GPU_RESP_OK_CAPSET = 0x1103,
  VIRTIO_GPU_RESP_OK_EDID = 0x1104,
  VIRTIO_GPU_RESP_OK_MAP_INFO = 0x1106,
  VIRTIO_GPU_RESP_ERR_UNSPEC = 0x1200,
};
#define VIRTIO_GPU_FLAG_FENCE 1u
#define VIRTIO_GPU_FLAG_INFO_RING_IDX 2u

struct GPU_CTRL_HDR {
  ULONG type;
  ULONG flags;
  ULONGLONG fence_id;
  ULONG ctx_id;
  UCHAR ring_idx;
  UCHAR padding[3];
};
static_assert(sizeof(GPU_CTRL_HDR) == 24, "control header");

// PCI resources (one per adapter).
struct CPciBar {
  PHYSICAL_ADDRESS pa{};
  ULONGLONG length = 0;
  void* m_BaseVA = nullptr;
  UCHAR port = 0;
  UCHAR dpMapped = 0;
  void* GetVA(DXGKRNL_INTERFACE* kernel);
  void Unmap(DXGKRNL_INTERFACE* kernel);
  // The resources unmap every BAR before they go.
  ~CPciBar();
};

struct CPciResources {
  DXGKRNL_INTERFACE* m_Interface = nullptr;
  USHORT m_InterruptFlags = 0;
  CPciBar m_Bars[6];
  bool Init(DXGKRNL_INTERFACE* kernel, const CM_RESOURCE_LIST* list);
  void* GetMappedAddress(int bar, ULONGLONG offset);
  void UnmapAll();
  ~CPciResources() { UnmapAll(); }
};

// The adapter as the PCI and queue code sees it.
class SorvanPciDevice {
 public:
  virtual DXGKRNL_INTERFACE* GetDxgkInterface() = 0;
  virtual CPciResources* GetPciResources() = 0;
  virtual bool IsMsiEnabled() = 0;
};

class SorvanAdapterBase {
 public:
  virtual ~SorvanAdapterBase() {}
  virtual BOOLEAN SynchronizeExecution(PKSYNCHRONIZE_ROUTINE routine, PVOID context) = 0;
};

extern const VirtIOSystemOps g_SorvanSystemOps;
int PCIReadConfig(SorvanPciDevice* dev, ULONG offset, void* buffer, ULONG length);
// A physical frame-buffer range mapped into kernel space (passive level only).
NTSTATUS MapFrameBuffer(PHYSICAL_ADDRESS pa, ULONG length, PVOID* va);
NTSTATUS UnmapFrameBuffer(PVOID va, ULONG length);

// Command buffers.
#define MAX_INLINE_CMD_SIZE 96
#define MAX_INLINE_RESP_SIZE 24
typedef void (*SorvanCompletion)(struct SorvanBufEntry* buf, void* context);

struct SorvanBufEntry {
  LIST_ENTRY list;        // pool lists
  LIST_ENTRY staging;     // control queue staging
  void* buf;              // command
  ULONG size;
  void* data_buf;
  ULONG data_size;
  void* resp_buf;
  ULONG resp_size;
  ULONG used_len;         // bytes the device wrote, from the ISR to the DPC
  SorvanCompletion complete;
  void* complete_ctx;
  bool auto_release;
  alignas(8) UCHAR buf_inline[MAX_INLINE_CMD_SIZE];
  alignas(8) UCHAR resp_inline[MAX_INLINE_RESP_SIZE];
};

class SorvanBuf : public SorvanObject {
 public:
  ~SorvanBuf() { Close(); }
  bool Init(ULONG count);
  void Close();
  SorvanBufEntry* GetBuf(ULONG size, ULONG respSize, void* respBlock);
  void FreeBuf(SorvanBufEntry* buf);
  ULONG Current() const { return m_Current; }
  ULONG Preallocated() const { return m_Prealloc; }
  // Tests wait for this to fall back to zero.
  ULONG InUse() const { return static_cast<ULONG>(__atomic_load_n(&m_InUseCount, __ATOMIC_SEQ_CST)); }

 private:
  KSPIN_LOCK m_Lock = 0;
  LIST_ENTRY m_Free{&m_Free, &m_Free};
  LIST_ENTRY m_InUse{&m_InUse, &m_InUse};
  ULONG m_Prealloc = 0;
  ULONG m_Current = 0;
  volatile LONG m_InUseCount = 0;
};

class SorvanIdr {
 public:
  bool Init(ULONG first) {
    m_Next = static_cast<LONG>(first);
    return true;
  }
  ULONG GetId();
  void PutId(ULONG id);

 private:
  volatile LONG m_Next = 0;
};

class SorvanQueue {
 public:
  bool Init(VirtIODevice* dev, virtqueue* vq, SorvanBuf* pool, ULONG index);
  void Close();
  static ULONG QueryAllocation(VirtIODevice* dev, ULONG index);
  void ReleaseBuffer(SorvanBufEntry* buf);
  virtqueue* Ring() const { return m_Vq; }  // read by tests

 protected:
  KIRQL Lock();
  void Unlock(KIRQL old);
  VirtIODevice* m_Dev = nullptr;
  virtqueue* m_Vq = nullptr;
  SorvanBuf* m_Pool = nullptr;
  ULONG m_Index = static_cast<ULONG>(-1);  // no ring bound yet
  KSPIN_LOCK m_Lock = 0;
};

struct CtrlQueueWait {
  SorvanBufEntry* buf;
  ULONG type, ctx_id, expected;
  ULONGLONG fence_id;
  UCHAR check_fence;
  KEVENT event;
  volatile LONG status;
  volatile LONG refs;
};

class CtrlQueue : public SorvanQueue {
 public:
  void SetSynchronizer(SorvanAdapterBase* sync) { m_Sync = sync; }
  void* AllocCmd(SorvanBufEntry** out, ULONG size);
  void* AllocCmdResp(SorvanBufEntry** out, ULONG size, void* respBlock, ULONG respSize);
  int QueueBuffer(SorvanBufEntry* buf);
  NTSTATUS QueueBufferAndWait(SorvanBufEntry* buf);
  int Flush();
  SorvanBufEntry* DequeueBufferFromIsr(ULONG* len);
  ULONG NextFence();
  ULONG LastFence() const { return static_cast<ULONG>(m_Fence); }  // read by tests

  bool AskDisplayInfo(SorvanBufEntry** out);
  bool AskEdidInfo(SorvanBufEntry** out, ULONG scanout);
  bool AskCapsetInfo(SorvanBufEntry** out, ULONG index);
  bool AskCapset(SorvanBufEntry** out, ULONG id, ULONG version, ULONG size);
  bool GetDisplayInfo(SorvanBufEntry* buf, ULONG scanout, ULONG* width, ULONG* height);
  bool GetEdidInfo(SorvanBufEntry* buf, ULONG scanout, UCHAR* edid);
  int CreateResource(ULONG resource, ULONG format, ULONG width, ULONG height);
  int DestroyResource(ULONG resource);
  int AttachBacking(ULONG resource, const void* entries, ULONG count);
  int DetachBacking(ULONG resource);
  int SetScanout(ULONG scanout, ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y);
  int TransferToHost2D(ULONG resource, ULONGLONG offset, ULONG width, ULONG height, ULONG x, ULONG y);
  int ResFlush(ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y, SorvanCompletion routine, void* ctx);
  int CreateCtx(ULONG context, ULONG contextInit);
  int DestroyCtx(ULONG context);
  int SubmitCommand(void* stream, ULONG size, ULONG context, SorvanCompletion routine, void* ctx, ULONG ring);
  int SubmitNop(SorvanCompletion routine, void* ctx, bool fenced);
  // `params`: the 40 bytes of a 3D resource's creation after its id (target ... flags).
  int CreateResource3D(ULONG resource, const void* params);
  // Fenced; `routine` sees the response (or none) in the DPC.
  int CreateResourceBlob(ULONG context, ULONG resource, ULONG blobMem, ULONG blobFlags, ULONGLONG blobId,
                         ULONGLONG size, SorvanCompletion routine, void* ctx);
  // Waits for the host; the map info on success.
  NTSTATUS ResourceMapBlob(ULONG resource, ULONGLONG offset, ULONG* mapInfo);
  int ResourceUnmapBlob(ULONG resource);
  int SetScanoutBlob(ULONG scanout, ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y, ULONG format,
                     ULONG stride, ULONG offset);
  int CtxResource(ULONG type, ULONG context, ULONG resource);
  NTSTATUS CtxResourceWait(ULONG type, ULONG context, ULONG resource);
  // `transfer`: resource, box x y z w h d, u64 offset, level, stride, layer stride (48 bytes).
  int TransferHostCmd(ULONG toHost, ULONG context, const void* transfer, SorvanCompletion routine, void* ctx);

 private:
  int BuildSGList(SorvanBufEntry* buf);
  void* FencedCmd(SorvanBufEntry** out, ULONG size, ULONG type);
  SorvanAdapterBase* m_Sync = nullptr;
  volatile LONG m_Fence = 0;
  KSPIN_LOCK m_StagingLock = 0;
  LIST_ENTRY m_Staging{&m_Staging, &m_Staging};
  volatile LONG m_FlushOwner = 0;
  volatile LONG m_FlushPending = 0;

 public:
  volatile LONG m_Requeues = 0;
};

class CrsrQueue : public SorvanQueue {
 public:
  void* AllocCursor(SorvanBufEntry** out);
  int QueueCursor(SorvanBufEntry* buf);
  SorvanBufEntry* DequeueCursor(ULONG* len);
};

// True when fence `a` is later than `b` on a 32-bit counter that wraps.
static inline bool SorvanFenceAfter(ULONG a, ULONG b) { return static_cast<LONG>(a - b) > 0; }
