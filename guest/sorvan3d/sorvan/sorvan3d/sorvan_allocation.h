#pragma once
// One WDDM allocation: a host virtio-gpu resource (2D, 3D or blob) with its creation
// parameters, its guest backing while resident, its busy count, and for blobs the lazy host
// creation, the host-visible window range and the kernel and per-process user mappings.
//
// Threading: the display kernel's callbacks and the escapes run at PASSIVE_LEVEL; busy marking
// and the flush operations may run at DISPATCH_LEVEL; the blob creation completes in the DPC.
// The user-mapping fast mutex guards the mappings, the host-mapped flag and the kernel mapping;
// the backing fast mutex guards the backing record.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

class SorvanAdapter;

// The allocation private data: 72 bytes, of which user-mode drivers may supply the first 64.
struct SorvanBlobAllocationData {
  ULONG target, format, bind, width, height, depth, array_size, last_level, nr_samples, flags;
  ULONGLONG size, blob_id;
  ULONG blob_mem, blob_flags, stride, offset;
};
static_assert(sizeof(SorvanBlobAllocationData) == 72, "allocation private data");
#define SORVAN_ALLOCATION_DATA_MIN 64u
#define SORVAN_RESOURCE_FLAG_GUEST_CONTENTS 0x4u
#define SORVAN_BLOB_FLAG_MAPPABLE 0x1u

// Virgl formats of 32-bit pixels and their D3DDDI counterparts.
ULONG SorvanToD3DDDIColorFormat(ULONG virglFormat);
ULONG SorvanD3DDDIToVirglColorFormat(ULONG d3dFormat);
bool SorvanIsScanoutFormat(ULONG virglFormat);
// The virgl bind flags a resource of `target` keeps.
ULONG SorvanNormalizeBind(ULONG target, ULONG bind);

struct SorvanBlobMapping {
  LIST_ENTRY link;
  PVOID process;
  HANDLE pid;
  PVOID userVa;
  ULONGLONG size;
  ULONG mapInfo;
  ULONG refs;
};

class SorvanAllocation : public SorvanObject {
 public:
  SorvanAllocation(SorvanAdapter* adapter, const SorvanBlobAllocationData& data);
  ~SorvanAllocation();

  static NTSTATUS DxgkCreateAllocation(SorvanAdapter* adapter, DXGKARG_CREATEALLOCATION* args);
  static NTSTATUS GetStandardAllocationDriverData(DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* args);
  NTSTATUS DescribeAllocation(DXGKARG_DESCRIBEALLOCATION* args);

  // Paging: the memory manager's pages become the resource's backing.
  void AttachBacking(const ULONGLONG* pageFrames, ULONG pageCount, ULONG firstPage, void* kernelVa);
  void DetachBacking();

  void MarkBusy();
  void UnmarkBusy();
  LONG Busy() const { return __atomic_load_n(&m_busy, __ATOMIC_SEQ_CST); }
  KEVENT* IdleEvent() { return &m_IdleEvent; }
  // With `wait`, returns only once no submission uses the allocation; answers whether one does.
  bool EscapeResourceBusy(bool wait);

  ULONG GetStride() const;
  void FlushToScreen(ULONG scanout, ULONG width, ULONG height, ULONG x, ULONG y, ULONG format, ULONG stride,
                     ULONG offset);
  void FlushToScanout(ULONG scanout);
  void FlushRect2D(const RECT& rect);

  // Blobs.
  NTSTATUS StartBlobCreate(ULONG contextId);
  static void BlobCreateCompleteCB(SorvanBufEntry* buf, void* context);
  void WaitForPendingBlobCreate();
  NTSTATUS EnsureBlobCreated(ULONG contextId);
  NTSTATUS MapForCpuCopy(ULONG contextId, UCHAR** va, ULONGLONG* size, bool* needsUnmap);
  NTSTATUS EscapeResourceMapBlob(UCHAR* request, PVOID ownerProcess, HANDLE ownerPid, ULONG contextId);
  NTSTATUS EscapeResourceUnmapBlob(PVOID ownerProcess, HANDLE ownerPid);
  NTSTATUS EscapeResourceSetScanoutBlob(const UCHAR* request);
  SorvanBlobMapping* FindBlobMappingLocked(HANDLE pid, PVOID process);

  ULONG ResourceId() const { return m_ResId; }
  bool IsBlob() const { return m_IsBlob; }
  bool IsMappable() const { return m_IsBlob && (m_BlobFlags & SORVAN_BLOB_FLAG_MAPPABLE); }
  bool Is2D() const { return m_Is2D; }
  // Set by the creation's completion in the DPC while escapes read it.
  bool BlobCreated() const { return __atomic_load_n(&m_Created, __ATOMIC_ACQUIRE); }
  ULONG Format() const { return m_Data.format; }
  ULONG Width() const { return m_Data.width; }
  ULONG Height() const { return m_Data.height; }
  ULONG ResourceFlags() const { return m_Data.flags; }
  ULONG Bind() const { return m_Data.bind; }
  ULONG ImageOffset() const { return m_Offset; }
  ULONGLONG Size() const { return m_Size; }
  // The blob's place in the host-visible window and whether the host has it mapped; read by
  // tests.
  ULONGLONG BlobOffset() const { return m_blob_offset; }
  ULONGLONG WindowRangeSize() const { return m_RangeSize; }
  bool HostMapped() const { return m_HostMapped; }
  ULONG MapCount() const { return m_MapCount; }
  // The kernel address of the contents when one exists (the window mapping for blobs, the
  // backing otherwise).
  bool HasKernelAddress();

 private:
  friend class SorvanAllocationTestAccess;
  NTSTATUS HostMapLocked();
  void ReleaseHostMappingLocked();
  void UnmapUser(SorvanBlobMapping* m);
  NTSTATUS WindowPhysical(ULONGLONG* pa);

  SorvanAdapter* m_Adapter;
  SorvanBlobAllocationData m_Data;  // the first 40 bytes are the 3D creation parameters
  ULONG m_ResId;
  bool m_IsBlob, m_Is2D = false;
  ULONG m_Stride, m_Offset;
  ULONGLONG m_Size;
  ULONGLONG m_BlobId;
  ULONG m_BlobMem, m_BlobFlags;

  ULONGLONG m_blob_offset = 0, m_RangeSize = 0;
  bool m_RangeOwned = false;
  ULONG m_MapInfo = 0;
  bool m_HostMapped = false;
  UCHAR* m_KernelVa = nullptr;
  ULONGLONG m_KernelSize = 0;

  bool m_Created = false;
  volatile LONG m_CreateStatus;
  volatile LONG m_CreateState = 0;  // 0 idle or failed, 1 pending, 2 completed
  KEVENT m_CreateEvent;
  EX_RUNDOWN_REF m_Rundown;

  FAST_MUTEX m_MapLock;
  LIST_ENTRY m_Mappings;
  ULONG m_MapCount = 0;

  bool m_HostExists = false;

  FAST_MUTEX m_BackingLock;
  ULONG m_PageCount = 0, m_FirstPage = 0;
  bool m_Backed = false;
  UCHAR* m_BackingVa = nullptr;
  ULONGLONG m_BackingSize = 0;

  KEVENT m_IdleEvent;
  volatile LONG m_busy = 0;
};

// A scoped reference to the driver allocation behind a process's allocation handle.
class SorvanAllocationReference {
 public:
  SorvanAllocationReference(SorvanAdapter* adapter, ULONG handle);
  ~SorvanAllocationReference();
  SorvanAllocation* Get() const { return m_Allocation; }

 private:
  SorvanAdapter* m_Adapter;
  SorvanAllocation* m_Allocation = nullptr;
  HANDLE m_Cookie = nullptr;
};
