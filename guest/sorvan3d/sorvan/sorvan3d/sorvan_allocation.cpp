#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_allocation.h"

#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

constexpr ULONGLONG kPage = 4096, kBlobPage = 16384, kWindowAlign = 0x10000;
// Virgl bind bits that only buffers may carry: vertex, index, constant, command args, stream
// output, shader buffer, query buffer, custom, staging.
constexpr ULONG kBufferOnlyBind = 0xAC970;

ULONGLONG roundUp(ULONGLONG v, ULONGLONG to) { return (v + to - 1) / to * to; }

bool is32BitFormat(ULONG f) { return (f >= 1 && f <= 4) || f == 67 || f == 68 || f == 121 || f == 134; }

}  // namespace

ULONG SorvanToD3DDDIColorFormat(ULONG f) {
  switch (f) {
    case 1:
    case 100:
      return D3DDDIFMT_A8R8G8B8;
    case 2:
      return D3DDDIFMT_X8R8G8B8;
    case 67:
    case 104:
      return D3DDDIFMT_A8B8G8R8;
    case 134:
      return D3DDDIFMT_X8B8G8R8;
    default:
      SorvanPrint(2, "---> %s Unsupported color format %d\n", "SorvanToD3DDDIColorFormat", f);
      return D3DDDIFMT_X8B8G8R8;
  }
}

ULONG SorvanD3DDDIToVirglColorFormat(ULONG f) {
  switch (f) {
    case D3DDDIFMT_A8R8G8B8:
      return 1;
    case D3DDDIFMT_X8R8G8B8:
      return 2;
    case D3DDDIFMT_A8B8G8R8:
      return 67;
    case D3DDDIFMT_X8B8G8R8:
      return 134;
    default:
      SorvanPrint(2, "%s ERROR owner=sorvan3d component=standard-allocation reason=unsupported_d3dddi_format format=%u action=reject\n",
                  "SorvanD3DDDIToVirglColorFormat", f);
      return 0;
  }
}

bool SorvanIsScanoutFormat(ULONG f) {
  return (f >= 1 && f <= 4) || f == 67 || f == 68 || f == 100 || f == 104 || f == 121 || f == 134;
}

ULONG SorvanNormalizeBind(ULONG target, ULONG bind) {
  if (target != 0) return bind & ~kBufferOnlyBind;
  // A buffer bound several ways keeps one binding, the most specific first.
  if ((bind & (bind - 1)) == 0 || (bind & ~kBufferOnlyBind) != 0) return bind;
  if (bind >> 19) return 0x80000;
  if (bind >> 17) return 0x20000;
  if (bind & 0x800) return 0x800;
  if (bind & 0x40) return 0x40;
  if (bind & 0x20) return 0x20;
  if (bind & 0x10) return 0x10;
  if (bind & 0x4000) return 0x4000;
  return bind < 0x8000 ? 0x100 : 0x8000;
}

SorvanAllocation::SorvanAllocation(SorvanAdapter* adapter, const SorvanBlobAllocationData& data)
    : m_Adapter(adapter), m_Data(data), m_ResId(adapter->ResourceIds().GetId()), m_IsBlob(data.blob_mem != 0),
      m_Stride(data.stride), m_Offset(data.offset), m_BlobId(data.blob_id), m_BlobMem(data.blob_mem),
      m_BlobFlags(data.blob_flags), m_CreateStatus(STATUS_PENDING) {
  m_Data.bind = SorvanNormalizeBind(m_Data.target, m_Data.bind);
  m_Size = roundUp(data.size, data.blob_mem >= 2 ? kBlobPage : kPage);
  KeInitializeEvent(&m_CreateEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
  ExInitializeRundownProtection(&m_Rundown);
  ExInitializeFastMutex(&m_MapLock);
  ExInitializeFastMutex(&m_BackingLock);
  InitializeListHead(&m_Mappings);
  if (!m_IsBlob) {
    bool virgl = (m_Adapter->CapsetMask() & 6) != 0;
    bool plain2D = is32BitFormat(m_Data.format) && !virgl && m_Data.target == 2 && m_Data.width && m_Data.height &&
                   m_Data.depth <= 1 && m_Data.array_size <= 1 &&
                   (m_Stride == 0 || ULONGLONG{m_Stride} == ULONGLONG{m_Data.width} * 4);
    if (plain2D) {
      m_Adapter->Ctrl().CreateResource(m_ResId, m_Data.format, m_Data.width, m_Data.height);
      m_Is2D = true;
    } else {
      m_Adapter->Ctrl().CreateResource3D(m_ResId, &m_Data);
    }
    m_HostExists = true;
  }
  SorvanPrint(5, "<--- %s res_id=%d\n", "SorvanAllocation::SorvanAllocation", m_ResId);
}

SorvanAllocation::~SorvanAllocation() {
  const char* me = "SorvanAllocation::~SorvanAllocation";
  SorvanPrint(4, "---> %s res_id=0x%x\n", me, m_ResId);
  if (Busy() != 0) RtlAssert("m_busy == 0", __FILE__, __LINE__, nullptr);
  // The creation's completion holds the rundown protection: it must not see a freed object.
  ExWaitForRundownProtectionRelease(&m_Rundown);
  ExAcquireFastMutex(&m_MapLock);
  if (!IsListEmpty(&m_Mappings)) SorvanPrint(3, "%s res_id=0x%x blob maps still active\n", me, m_ResId);
  while (!IsListEmpty(&m_Mappings)) {
    auto* m = reinterpret_cast<SorvanBlobMapping*>(m_Mappings.Flink);
    m->link.Blink->Flink = m->link.Flink;
    m->link.Flink->Blink = m->link.Blink;
    SorvanPrint(3, "%s dropping map res_id=0x%x pid=%p process=%p user_va=%p size=0x%llx ref=%u\n", me, m_ResId, m->pid,
                m->process, m->userVa, m->size, m->refs);
    if (m->userVa) {
      SorvanPrint(3, "%s force unmap stale map res_id=0x%x user_va=%p pid=%p process=%p\n", me, m_ResId, m->userVa,
                  m->pid, m->process);
      UnmapUser(m);
    }
    if (m->process) ObDereferenceObject(m->process);
    SorvanFree(m);
  }
  m_MapCount = 0;
  ExReleaseFastMutex(&m_MapLock);
  bool hostExists = m_IsBlob ? BlobCreated() : m_HostExists;
  if (m_KernelVa) {
    MmUnmapIoSpace(m_KernelVa, static_cast<SIZE_T>(m_KernelSize));
    m_KernelVa = nullptr;
  }
  if (hostExists && m_IsBlob && m_HostMapped) m_Adapter->Ctrl().ResourceUnmapBlob(m_ResId);
  if (m_RangeOwned) m_Adapter->FreeHostVisibleRange(m_blob_offset, m_RangeSize);
  if (hostExists) {
    SorvanPrint(5, "%s DestroyResource res_id=0x%x\n", me, m_ResId);
    m_Adapter->Ctrl().DestroyResource(m_ResId);
  }
  m_Adapter->ResourceIds().PutId(m_ResId);
}

NTSTATUS SorvanAllocation::DxgkCreateAllocation(SorvanAdapter* adapter, DXGKARG_CREATEALLOCATION* args) {
  const char* me = "SorvanAllocation::DxgkCreateAllocation";
  if (!args || args->NumAllocations == 0 || !args->pAllocationInfo) return STATUS_INVALID_PARAMETER;
  DXGK_ALLOCATIONINFO* info = &args->pAllocationInfo[0];
  const void* source = info->pPrivateDriverData;
  UINT size = info->PrivateDriverDataSize;
  if (args->pPrivateDriverData && args->PrivateDriverDataSize > size) {
    source = args->pPrivateDriverData;
    size = args->PrivateDriverDataSize;
  }
  if (!source || size < SORVAN_ALLOCATION_DATA_MIN) {
    SorvanPrint(2, "<--- %s private driver data is too small\n", me);
    return STATUS_INVALID_PARAMETER;
  }
  SorvanBlobAllocationData data;
  RtlZeroMemory(&data, sizeof data);
  RtlCopyMemory(&data, source, size < sizeof data ? size : sizeof data);

  auto* a = new SorvanAllocation(adapter, data);
  if (!a) return STATUS_NO_MEMORY;
  if (a->m_IsBlob) {
    ULONGLONG windowPa = 0;
    if (!adapter->GetSharedMemoryPhysicalAddress(&windowPa)) {
      SorvanPrint(2, "<--- %s blob allocation requires shared memory\n", me);
      delete a;
      return STATUS_NOT_SUPPORTED;
    }
    if (a->IsMappable()) {
      ULONGLONG range = roundUp(a->m_Size, kWindowAlign), start = 0;
      if (range == 0 || !adapter->AllocateHostVisibleRange(range, kWindowAlign, &start)) {
        SorvanPrint(2, "<--- %s shmem alloc failed size=0x%llx shmem_len=0x%llx\n", me, range,
                    adapter->SharedMemoryLength());
        delete a;
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      a->m_blob_offset = start;
      a->m_RangeSize = range;
      a->m_RangeOwned = true;
    }
  }
  info->hAllocation = a;
  if (args->Flags & DXGK_CREATEALLOCATIONFLAGS_RESOURCE) args->hResource = a;
  info->AllocationPriority = D3DDDI_ALLOCATIONPRIORITY_NORMAL;
  UINT segment = a->m_IsBlob ? 2 : 1;
  info->PreferredSegment = segment;
  info->SupportedReadSegmentSet = info->SupportedWriteSegmentSet = 1u << (segment - 1);
  info->EvictionSegmentSet = a->m_IsBlob ? 0 : 1u << (segment - 1);
  info->HintedBank = 0;
  info->MaximumRenamingListLength = 0;
  info->PitchAlignedSize = 0;
  info->pAllocationUsageHint = nullptr;
  info->Flags = DXGK_ALLOCATIONINFOFLAGS_CPUVISIBLE | DXGK_ALLOCATIONINFOFLAGS_ACCESSEDPHYSICALLY;
  info->Alignment = a->m_IsBlob ? 4096 : 0;
  info->Size = a->m_IsBlob ? a->m_Size : data.size;
  SorvanPrint(4, "<--- %s res_id=0x%x size=%d driver_handle=%p flags=0x%x num=%u adapter=%p\n", me, a->m_ResId,
              (int)info->Size, a, info->Flags, args->NumAllocations, adapter);
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAllocation::GetStandardAllocationDriverData(DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* args) {
  const char* me = "SorvanAllocation::GetStandardAllocationDriverData";
  if (!args->pAllocationPrivateDriverData && !args->pResourcePrivateDriverData) {
    args->AllocationPrivateDriverDataSize = sizeof(SorvanBlobAllocationData);
    args->ResourcePrivateDriverDataSize = 4;
    return STATUS_SUCCESS;
  }
  if (!args->pAllocationPrivateDriverData || args->AllocationPrivateDriverDataSize < sizeof(SorvanBlobAllocationData))
    return STATUS_INVALID_PARAMETER;
  SorvanBlobAllocationData d;
  RtlZeroMemory(&d, sizeof d);
  d.target = 2;
  d.format = 134;
  d.bind = 0x4008A;
  d.width = 1024;
  d.height = 768;
  d.depth = 1;
  d.array_size = 1;
  d.stride = 4096;
  switch (args->StandardAllocationType) {
    case DXGK_STANDARDALLOCATION_SHAREDPRIMARYSURFACE:
    case DXGK_STANDARDALLOCATION_SHADOWSURFACE: {
      bool shadow = args->StandardAllocationType == DXGK_STANDARDALLOCATION_SHADOWSURFACE;
      UINT w, h, f;
      if (shadow) {
        w = args->pCreateShadowSurfaceData->Width;
        h = args->pCreateShadowSurfaceData->Height;
        f = args->pCreateShadowSurfaceData->Format;
      } else {
        w = args->pCreateSharedPrimarySurfaceData->Width;
        h = args->pCreateSharedPrimarySurfaceData->Height;
        f = args->pCreateSharedPrimarySurfaceData->Format;
      }
      d.width = w;
      d.height = h;
      d.format = SorvanD3DDDIToVirglColorFormat(f);
      if (d.format == 0) return STATUS_NOT_SUPPORTED;
      d.stride = w * 4;
      d.size = ULONGLONG{w} * h * 4;
      if (shadow) {
        d.flags |= SORVAN_RESOURCE_FLAG_GUEST_CONTENTS;
        args->pCreateShadowSurfaceData->Pitch = w * 4;
        SorvanPrint(5, "<--- %s shadow surface: width=%d, height=%d, format=%d\n", me, w, h, f);
      } else {
        SorvanPrint(5, "<--- %s shared primary surface: width=%d, height=%d, format=%d\n", me, w, h, f);
      }
      break;
    }
    case DXGK_STANDARDALLOCATION_STAGINGSURFACE: {
      UINT w = args->pCreateStagingSurfaceData->Width, h = args->pCreateStagingSurfaceData->Height;
      d.width = w;
      d.height = h;
      d.format = 2;
      d.flags = SORVAN_RESOURCE_FLAG_GUEST_CONTENTS;
      d.stride = w * 4;
      d.size = ULONGLONG{w} * h * 4;
      args->pCreateStagingSurfaceData->Pitch = w * 4;
      SorvanPrint(5, "<--- %s staging surface\n", me);
      break;
    }
    default:
      SorvanPrint(1, "<--- Unknown standard allocation type \n");
      return STATUS_NOT_SUPPORTED;
  }
  RtlCopyMemory(args->pAllocationPrivateDriverData, &d, sizeof d);
  args->AllocationPrivateDriverDataSize = sizeof d;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAllocation::DescribeAllocation(DXGKARG_DESCRIBEALLOCATION* args) {
  args->Width = m_Data.width;
  args->Height = m_Data.height;
  args->Format = static_cast<D3DDDIFORMAT>(SorvanToD3DDDIColorFormat(m_Data.format));
  args->MultisampleMethod.NumSamples = 2;
  args->MultisampleMethod.NumQualityLevels = 2;
  args->RefreshRate.Numerator = m_Adapter->RefreshRate();
  args->RefreshRate.Denominator = 1;
  args->PrivateDriverFormatAttribute = 0;
  return STATUS_SUCCESS;
}

void SorvanAllocation::AttachBacking(const ULONGLONG* frames, ULONG pageCount, ULONG firstPage, void* kernelVa) {
  ExAcquireFastMutex(&m_BackingLock);
  m_PageCount = pageCount;
  m_FirstPage = firstPage;
  m_Backed = true;
  if (!m_IsBlob && frames && pageCount) {
    if (kernelVa) {
      m_BackingVa = static_cast<UCHAR*>(kernelVa) + ULONGLONG{firstPage} * kPage;
      m_BackingSize = ULONGLONG{pageCount} * kPage;
    } else {
      SorvanPrint(3, "%s MmGetSystemAddressForMdlSafe failed res_id=0x%x mdl=%p\n", "SorvanAllocation::AttachBacking",
                  m_ResId, frames);
    }
  }
  ExReleaseFastMutex(&m_BackingLock);
  if (!frames || !pageCount) return;
  auto* entries = static_cast<ULONGLONG*>(SorvanAlloc(SIZE_T{pageCount} * 16));
  if (!entries) return;
  for (ULONG i = 0; i < pageCount; ++i) {
    entries[2 * i] = frames[firstPage + i] * kPage;
    entries[2 * i + 1] = kPage;  // u32 length, u32 padding
  }
  m_Adapter->Ctrl().AttachBacking(m_ResId, entries, pageCount);
  SorvanFree(entries);
}

void SorvanAllocation::DetachBacking() {
  ExAcquireFastMutex(&m_BackingLock);
  m_Backed = false;
  m_PageCount = m_FirstPage = 0;
  m_BackingVa = nullptr;
  m_BackingSize = 0;
  ExReleaseFastMutex(&m_BackingLock);
  m_Adapter->Ctrl().DetachBacking(m_ResId);
}

bool SorvanAllocation::EscapeResourceBusy(bool wait) {
  if (wait) {
    while (Busy() != 0) {
      KeWaitForSingleObject(&m_IdleEvent, 0, 0, FALSE, nullptr);
      LONGLONG delay = -10;
      KeDelayExecutionThread(0, FALSE, &delay);
    }
  }
  return Busy() != 0;
}

void SorvanAllocation::MarkBusy() {
  SorvanPrint(5, "<--> %s res_id=%d\n", "SorvanAllocation::MarkBusy", m_ResId);
  InterlockedIncrement(&m_busy);
  KeClearEvent(&m_IdleEvent);
}

void SorvanAllocation::UnmarkBusy() {
  SorvanPrint(5, "<--> %s res_id=%d\n", "SorvanAllocation::UnmarkBusy", m_ResId);
  LONG left = InterlockedDecrement(&m_busy);
  if (left < 0) {
    RtlAssert("m_busy >= 0", __FILE__, __LINE__, nullptr);
    InterlockedExchange(&m_busy, 0);
    left = 0;
  }
  if (left == 0) KeSetEvent(&m_IdleEvent, 0, FALSE);
}

ULONG SorvanAllocation::GetStride() const {
  if (!SorvanIsScanoutFormat(m_Data.format))
    SorvanPrint(3, "%s unsupported scanout format=%u, assuming 4 bytes per pixel\n", "SorvanAllocation::GetStride",
                m_Data.format);
  return m_Stride ? m_Stride : m_Data.width * 4;
}

void SorvanAllocation::FlushToScreen(ULONG scanout, ULONG width, ULONG height, ULONG x, ULONG y, ULONG format,
                                     ULONG stride, ULONG offset) {
  SorvanPrint(5, "---> %s res_id=%d scanout=%u rect=%ux%u+%u+%u format=%u stride=%u offset=%u\n",
              "SorvanAllocation::FlushToScreen", m_ResId, scanout, width, height, x, y, format, stride, offset);
  if (!width) width = m_Data.width;
  if (!height) height = m_Data.height;
  if (!format) format = m_Data.format;
  if (!stride) stride = GetStride();
  CtrlQueue& q = m_Adapter->Ctrl();
  if (m_IsBlob) {
    q.SetScanoutBlob(scanout, m_ResId, width, height, x, y, format, stride, offset);
  } else {
    if (m_Is2D) q.TransferToHost2D(m_ResId, ULONGLONG{GetStride()} * y + ULONGLONG{x} * 4, width, height, x, y);
    q.SetScanout(scanout, m_ResId, width, height, x, y);
  }
  q.ResFlush(m_ResId, width, height, x, y, nullptr, nullptr);
}

void SorvanAllocation::FlushToScanout(ULONG scanout) {
  FlushToScreen(scanout, m_Data.width, m_Data.height, 0, 0, m_Data.format, GetStride(), m_IsBlob ? m_Offset : 0);
}

void SorvanAllocation::FlushRect2D(const RECT& r) {
  if (!m_Is2D) return;
  LONG left = r.left < 0 ? 0 : r.left, top = r.top < 0 ? 0 : r.top;
  LONG right = r.right > static_cast<LONG>(m_Data.width) ? static_cast<LONG>(m_Data.width) : r.right;
  LONG bottom = r.bottom > static_cast<LONG>(m_Data.height) ? static_cast<LONG>(m_Data.height) : r.bottom;
  if (right <= left || bottom <= top) return;
  ULONG w = static_cast<ULONG>(right - left), h = static_cast<ULONG>(bottom - top);
  CtrlQueue& q = m_Adapter->Ctrl();
  q.TransferToHost2D(m_ResId, ULONGLONG{GetStride()} * top + ULONGLONG(left) * 4, w, h, left, top);
  q.ResFlush(m_ResId, w, h, left, top, nullptr, nullptr);
}

bool SorvanAllocation::HasKernelAddress() {
  if (m_IsBlob) {
    ExAcquireFastMutex(&m_MapLock);
    bool has = m_KernelVa != nullptr;
    ExReleaseFastMutex(&m_MapLock);
    return has;
  }
  ExAcquireFastMutex(&m_BackingLock);
  bool has = m_BackingVa != nullptr;
  ExReleaseFastMutex(&m_BackingLock);
  return has;
}

SorvanAllocationReference::SorvanAllocationReference(SorvanAdapter* adapter, ULONG handle) : m_Adapter(adapter) {
  DXGKRNL_INTERFACE* k = adapter->GetDxgkInterface();
  if (!k->DxgkCbAcquireHandleData || !k->DxgkCbReleaseHandleData) {
    SorvanPrint(2, "%s missing WDDM 2.0 allocation reference callbacks adapter=%p handle=0x%x\n",
                "SorvanAllocationReference::SorvanAllocationReference", adapter, handle);
    return;
  }
  DXGKARGCB_GETHANDLEDATA args{handle, DXGK_HANDLE_ALLOCATION};
  m_Allocation = static_cast<SorvanAllocation*>(k->DxgkCbAcquireHandleData(&args, &m_Cookie));
}

SorvanAllocationReference::~SorvanAllocationReference() {
  if (!m_Cookie) return;
  DXGKARGCB_RELEASEHANDLEDATA args{m_Cookie, DXGK_HANDLE_ALLOCATION};
  m_Adapter->GetDxgkInterface()->DxgkCbReleaseHandleData(args);
}
