// Blob allocations: the lazy host creation, the host mapping into the host-visible window and
// the kernel and per-process user mappings of it, and the blob scan-out.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_allocation.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_bytes.h"

namespace {

constexpr ULONGLONG kMapPage = 4096;

struct BlobCreateRecord {
  SorvanBufEntry* buf;
  SorvanAllocation* allocation;
  ULONGLONG reserved[2];
};
static_assert(sizeof(BlobCreateRecord) == 32, "completion record");

MEMORY_CACHING_TYPE cacheType(ULONG mapInfo) {
  switch (mapInfo & 0xF) {
    case 1:
      return MmCached;
    case 3:
      return MmWriteCombined;
    default:
      return MmNonCached;
  }
}

// Reads the first and the last byte of a new user mapping where its owner will use it: in the
// owner's address space (attached when the owner is not the calling process), through the
// guarded user copy, so a mapping that is not there faults into a status instead of the kernel.
NTSTATUS touchUserMapping(PVOID owner, const UCHAR* va, ULONGLONG length) {
  KAPC_STATE apc;
  const bool attach = owner && owner != PsGetCurrentProcess();
  if (attach) KeStackAttachProcess(owner, &apc);
  UCHAR byte = 0;
  NTSTATUS s = SorvanHarnessCopyFromUser(&byte, va, 1);
  if (NT_SUCCESS(s)) s = SorvanHarnessCopyFromUser(&byte, va + length - 1, 1);
  if (attach) KeUnstackDetachProcess(&apc);
  return s;
}

}  // namespace

NTSTATUS SorvanAllocation::StartBlobCreate(ULONG contextId) {
  if (!ExAcquireRundownProtection(&m_Rundown)) return STATUS_DELETE_PENDING;
  KeClearEvent(&m_CreateEvent);
  LONG was = InterlockedCompareExchange(&m_CreateState, 1, 0);
  if (was == 1) {
    ExReleaseRundownProtection(&m_Rundown);
    return STATUS_PENDING;
  }
  if (was == 2) {
    KeSetEvent(&m_CreateEvent, 0, FALSE);
    ExReleaseRundownProtection(&m_Rundown);
    return BlobCreated() ? STATUS_SUCCESS : static_cast<NTSTATUS>(m_CreateStatus);
  }
  InterlockedExchange(&m_CreateStatus, STATUS_PENDING);
  auto* record = static_cast<BlobCreateRecord*>(SorvanAlloc(sizeof(BlobCreateRecord)));
  if (!record) {
    InterlockedExchange(&m_CreateStatus, STATUS_INSUFFICIENT_RESOURCES);
    InterlockedExchange(&m_CreateState, 0);
    KeSetEvent(&m_CreateEvent, 0, FALSE);
    ExReleaseRundownProtection(&m_Rundown);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(record, sizeof *record);
  record->allocation = this;
  if (m_Adapter->Ctrl().CreateResourceBlob(contextId, m_ResId, m_BlobMem, m_BlobFlags, m_BlobId, m_Size,
                                           BlobCreateCompleteCB, record) != 0) {
    InterlockedExchange(&m_CreateStatus, STATUS_UNSUCCESSFUL);
    InterlockedExchange(&m_CreateState, 0);
    KeSetEvent(&m_CreateEvent, 0, FALSE);
    SorvanFree(record);
    ExReleaseRundownProtection(&m_Rundown);
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;  // the completion releases the rundown protection
}

void SorvanAllocation::BlobCreateCompleteCB(SorvanBufEntry* buf, void* context) {
  auto* record = static_cast<BlobCreateRecord*>(context);
  SorvanAllocation* a = record->allocation;
  const auto* r = buf && buf->resp_buf && buf->resp_size >= sizeof(GPU_CTRL_HDR)
                      ? static_cast<const GPU_CTRL_HDR*>(buf->resp_buf)
                      : nullptr;
  if (r && r->type < VIRTIO_GPU_RESP_ERR_UNSPEC) {
    InterlockedExchange(&a->m_CreateStatus, STATUS_SUCCESS);
    __atomic_store_n(&a->m_Created, true, __ATOMIC_RELEASE);
    a->m_HostExists = true;
    InterlockedExchange(&a->m_CreateState, 2);
  } else {
    InterlockedExchange(&a->m_CreateStatus, STATUS_UNSUCCESSFUL);
    __atomic_store_n(&a->m_Created, false, __ATOMIC_RELEASE);
    InterlockedExchange(&a->m_CreateState, 0);
  }
  KeSetEvent(&a->m_CreateEvent, 0, FALSE);
  SorvanPrint(5, "---> %s res_id=0x%x\n", "SorvanAllocation::BlobCreateCompleteCB", a->m_ResId);
  SorvanFree(record);
  ExReleaseRundownProtection(&a->m_Rundown);
}

void SorvanAllocation::WaitForPendingBlobCreate() {
  if (!m_IsBlob || __atomic_load_n(&m_CreateState, __ATOMIC_SEQ_CST) != 1) return;
  KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    SorvanPrint(2, "%s cannot wait for pending blob create at IRQL=%u res_id=0x%x\n",
                "SorvanAllocation::WaitForPendingBlobCreate", irql, m_ResId);
    return;
  }
  SorvanPrint(4, "%s waiting for pending blob create res_id=0x%x\n", "SorvanAllocation::WaitForPendingBlobCreate",
              m_ResId);
  KeWaitForSingleObject(&m_CreateEvent, 0, 0, FALSE, nullptr);
}

NTSTATUS SorvanAllocation::EnsureBlobCreated(ULONG contextId) {
  if (!m_IsBlob) return STATUS_SUCCESS;
  if (!BlobCreated()) {
    NTSTATUS s = StartBlobCreate(contextId);
    if (!NT_SUCCESS(s)) return s;
  }
  WaitForPendingBlobCreate();
  if (BlobCreated()) return STATUS_SUCCESS;
  NTSTATUS recorded = m_CreateStatus;
  return !NT_SUCCESS(recorded) ? recorded : STATUS_UNSUCCESSFUL;
}

NTSTATUS SorvanAllocation::WindowPhysical(ULONGLONG* pa) {
  return m_Adapter->GetSharedMemoryPhysicalAddress(pa) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS SorvanAllocation::HostMapLocked() {
  if (m_HostMapped) return STATUS_SUCCESS;
  ULONG info = 0;
  NTSTATUS s = m_Adapter->Ctrl().ResourceMapBlob(m_ResId, m_blob_offset, &info);
  if (!NT_SUCCESS(s)) return STATUS_UNSUCCESSFUL;
  m_MapInfo = info;
  m_HostMapped = true;
  return STATUS_SUCCESS;
}

void SorvanAllocation::ReleaseHostMappingLocked() {
  if (m_MapCount != 0 || !m_HostMapped || m_KernelVa) return;
  SorvanPrint(5, "%s ResourceUnmapBlob res_id=0x%x\n", "SorvanAllocation::ReleaseHostMapping", m_ResId);
  m_Adapter->Ctrl().ResourceUnmapBlob(m_ResId);
  m_HostMapped = false;
  m_MapInfo = 0;
}

void SorvanAllocation::UnmapUser(SorvanBlobMapping* m) {
  SorvanPrint(5, "%s DxgkCbUnmapMemory res_id=0x%x user_va=%p\n", "SorvanAllocation::UnmapUser", m_ResId, m->userVa);
  DXGKRNL_INTERFACE* k = m_Adapter->GetDxgkInterface();
  // The address is the owner's: the last unmap or the destruction may come from another process.
  KAPC_STATE apc;
  const bool attach = m->process && m->process != PsGetCurrentProcess();
  if (attach) KeStackAttachProcess(m->process, &apc);
  k->DxgkCbUnmapMemory(k->DeviceHandle, m->userVa);
  if (attach) KeUnstackDetachProcess(&apc);
  m->userVa = nullptr;
}

NTSTATUS SorvanAllocation::MapForCpuCopy(ULONG contextId, UCHAR** va, ULONGLONG* size, bool* needsUnmap) {
  if (!va || !size || !needsUnmap) return STATUS_INVALID_PARAMETER;
  *va = nullptr;
  *size = 0;
  *needsUnmap = false;  // kernel mappings stay with the allocation until it goes
  if (!m_IsBlob) {
    ExAcquireFastMutex(&m_BackingLock);
    NTSTATUS s = m_BackingVa ? STATUS_SUCCESS : STATUS_NOT_MAPPED_DATA;
    *va = m_BackingVa;
    *size = m_BackingSize;
    ExReleaseFastMutex(&m_BackingLock);
    return s;
  }
  NTSTATUS s = EnsureBlobCreated(contextId);
  if (!NT_SUCCESS(s)) return s;
  if (!IsMappable()) return STATUS_NOT_SUPPORTED;
  ULONGLONG bytes = (m_Size + kMapPage - 1) / kMapPage * kMapPage;
  ULONGLONG window = m_Adapter->SharedMemoryLength();
  if (bytes == 0 || m_blob_offset > window || bytes > window - m_blob_offset) return STATUS_INVALID_PARAMETER;
  ExAcquireFastMutex(&m_MapLock);
  s = HostMapLocked();
  if (NT_SUCCESS(s) && !m_KernelVa) {
    ULONGLONG pa = 0;
    s = WindowPhysical(&pa);
    if (NT_SUCCESS(s)) {
      SorvanPrint(5, "%s kernel map res_id=0x%x map_info=0x%x cache_type=0x%x\n", "SorvanAllocation::MapForCpuCopy",
                  m_ResId, m_MapInfo, cacheType(m_MapInfo));
      PHYSICAL_ADDRESS p;
      p.QuadPart = static_cast<LONGLONG>(pa + m_blob_offset);
      m_KernelVa = static_cast<UCHAR*>(MmMapIoSpace(p, static_cast<SIZE_T>(bytes), cacheType(m_MapInfo)));
      if (m_KernelVa) m_KernelSize = bytes;
      else s = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (NT_SUCCESS(s)) {
    *va = m_KernelVa;
    *size = m_KernelSize;
  }
  ExReleaseFastMutex(&m_MapLock);
  return s;
}

SorvanBlobMapping* SorvanAllocation::FindBlobMappingLocked(HANDLE pid, PVOID process) {
  for (LIST_ENTRY* e = m_Mappings.Flink; e != &m_Mappings; e = e->Flink) {
    auto* m = reinterpret_cast<SorvanBlobMapping*>(e);
    if (m->pid != pid) continue;
    if (process && m->process && m->process != process) {
      SorvanPrint(3, "%s stale map for pid=%p: old_process=%p new_process=%p\n", "SorvanAllocation::FindBlobMappingLocked",
                  pid, m->process, process);
      continue;
    }
    return m;
  }
  return nullptr;
}

NTSTATUS SorvanAllocation::EscapeResourceMapBlob(UCHAR* req, PVOID ownerProcess, HANDLE ownerPid, ULONG contextId) {
  const char* me = "SorvanAllocation::EscapeResourceMapBlob";
  SorvanPrint(5, "<---> %s res_id=0x%x handle=0x%x\n", me, m_ResId, rd32(req + 4));
  if (!IsMappable()) return STATUS_NOT_SUPPORTED;
  NTSTATUS s = EnsureBlobCreated(contextId);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "%s blob create failed status=0x%x res_id=0x%x\n", me, s, m_ResId);
    return s;
  }
  const ULONGLONG rounded = (m_Size + kMapPage - 1) / kMapPage * kMapPage;
  const ULONGLONG wantOffset = rd64(req + 8), wantSize = rd64(req + 16);
  if (wantSize > rounded) return STATUS_INVALID_PARAMETER;
  ULONGLONG size = wantSize ? wantSize : rounded;
  if (size == 0) return STATUS_INVALID_PARAMETER;
  ULONGLONG offset = wantOffset ? wantOffset : m_blob_offset;
  if (wantOffset && wantOffset != m_blob_offset) return STATUS_INVALID_PARAMETER;
  if (offset % kMapPage) return STATUS_INVALID_PARAMETER;
  ULONGLONG mapLength = (size + kMapPage - 1) / kMapPage * kMapPage;
  if (mapLength >= (1ull << 32)) return STATUS_INVALID_PARAMETER;
  ULONGLONG window = m_Adapter->SharedMemoryLength();
  if (offset > window || mapLength > window - offset) return STATUS_INVALID_PARAMETER;
  ULONGLONG windowPa = 0;
  if (!NT_SUCCESS(WindowPhysical(&windowPa))) return STATUS_NOT_SUPPORTED;
  SorvanPrint(5, "%s target_pid=%p current_pid=%p target_process=%p current_process=%p\n", me, ownerPid,
              PsGetCurrentProcessId(), ownerProcess, PsGetCurrentProcess());

  auto reply = [&](const SorvanBlobMapping* m) {
    wr64(req + 8, m_blob_offset);
    wr64(req + 16, m->size);
    wr64(req + 24, reinterpret_cast<ULONG_PTR>(m->userVa));
    wr32(req + 32, m->mapInfo);
  };
  ExAcquireFastMutex(&m_MapLock);
  if (SorvanBlobMapping* m = FindBlobMappingLocked(ownerPid, ownerProcess)) {
    if (wantSize && wantSize != m->size) {
      ExReleaseFastMutex(&m_MapLock);
      return STATUS_INVALID_PARAMETER;
    }
    ++m->refs;
    ++m_MapCount;
    reply(m);
    ExReleaseFastMutex(&m_MapLock);
    return STATUS_SUCCESS;
  }
  s = HostMapLocked();
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "<--- %s ResourceMapBlob failed res_id=0x%x offset=0x%llx\n", me, m_ResId, offset);
    ExReleaseFastMutex(&m_MapLock);
    return STATUS_UNSUCCESSFUL;
  }
  MEMORY_CACHING_TYPE cache = cacheType(m_MapInfo);
  SorvanPrint(5, "%s map_pa=0x%llx map_len=0x%llx cache_type=0x%x host_cache_type=0x%x shmem_pa=0x%llx shmem_len=0x%llx blob_offset=0x%llx\n",
              me, windowPa + offset, mapLength, cache, m_MapInfo & 0xF, windowPa, window, m_blob_offset);
  DXGKRNL_INTERFACE* k = m_Adapter->GetDxgkInterface();
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(windowPa + offset);
  PVOID userVa = nullptr;
  NTSTATUS mapped = k->DxgkCbMapMemory(k->DeviceHandle, pa, static_cast<ULONG>(mapLength), FALSE, TRUE, cache, &userVa);
  if (!NT_SUCCESS(mapped) || !userVa) {
    if (userVa) k->DxgkCbUnmapMemory(k->DeviceHandle, userVa);
    SorvanPrint(2, "%s ERROR map failed res_id=0x%x status=0x%lx user_va=%p mapping_valid=%d map_pa=0x%llx map_len=0x%llx cache_type=0x%x\n",
                me, m_ResId, mapped, userVa, 0, windowPa + offset, mapLength, cache);
    ReleaseHostMappingLocked();
    ExReleaseFastMutex(&m_MapLock);
    return NT_SUCCESS(mapped) ? STATUS_UNSUCCESSFUL : mapped;
  }
  // A mapping whose ends cannot be read from the owner's side is no mapping it can use: the
  // request fails and the new mapping is undone, so a bad one fails here and not later in the
  // user-mode driver.
  NTSTATUS touched = touchUserMapping(ownerProcess, static_cast<const UCHAR*>(userVa), mapLength);
  if (!NT_SUCCESS(touched)) {
    k->DxgkCbUnmapMemory(k->DeviceHandle, userVa);
    SorvanPrint(2, "%s ERROR map failed res_id=0x%x status=0x%lx user_va=%p mapping_valid=%d map_pa=0x%llx map_len=0x%llx cache_type=0x%x\n",
                me, m_ResId, touched, userVa, 0, windowPa + offset, mapLength, cache);
    ReleaseHostMappingLocked();
    ExReleaseFastMutex(&m_MapLock);
    return touched;
  }
  auto* m = static_cast<SorvanBlobMapping*>(SorvanAlloc(sizeof(SorvanBlobMapping)));
  if (!m) {
    k->DxgkCbUnmapMemory(k->DeviceHandle, userVa);
    ReleaseHostMappingLocked();
    ExReleaseFastMutex(&m_MapLock);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(m, sizeof *m);
  // The record names its process by object, so it holds it until the record goes.
  if (ownerProcess) ObReferenceObject(ownerProcess);
  m->process = ownerProcess;
  m->pid = ownerPid;
  m->userVa = userVa;
  m->size = size;
  m->mapInfo = m_MapInfo;
  m->refs = 1;
  m->link.Flink = &m_Mappings;
  m->link.Blink = m_Mappings.Blink;
  m_Mappings.Blink->Flink = &m->link;
  m_Mappings.Blink = &m->link;
  ++m_MapCount;
  reply(m);
  SorvanPrint(5, "%s res_id=0x%x handle=0x%x m_blob_offset=0x%llx cache_type=0x%x map_len=0x%llx\n", me, m_ResId,
              rd32(req + 4), m_blob_offset, cache, mapLength);
  ExReleaseFastMutex(&m_MapLock);
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAllocation::EscapeResourceUnmapBlob(PVOID ownerProcess, HANDLE ownerPid) {
  const char* me = "SorvanAllocation::EscapeResourceUnmapBlob";
  SorvanPrint(5, "<---> %s res_id=0x%x\n", me, m_ResId);
  if (!IsMappable()) return STATUS_NOT_SUPPORTED;
  ExAcquireFastMutex(&m_MapLock);
  SorvanBlobMapping* m = FindBlobMappingLocked(ownerPid, ownerProcess);
  if (!m || m->refs == 0) {
    ExReleaseFastMutex(&m_MapLock);
    return STATUS_INVALID_PARAMETER;
  }
  SorvanPrint(5, "%s unmap pid=%p process=%p user_va=%p ref=%u size=0x%llx\n", me, m->pid, m->process, m->userVa,
              m->refs, m->size);
  --m->refs;
  --m_MapCount;
  if (m->refs == 0) {
    m->link.Blink->Flink = m->link.Flink;
    m->link.Flink->Blink = m->link.Blink;
    UnmapUser(m);
    if (m->process) ObDereferenceObject(m->process);
    SorvanFree(m);
  }
  if (m_MapCount == 0 && m_HostMapped && !m_KernelVa) {
    ReleaseHostMappingLocked();
    if (!m_RangeOwned) m_blob_offset = 0;
  }
  ExReleaseFastMutex(&m_MapLock);
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAllocation::EscapeResourceSetScanoutBlob(const UCHAR* req) {
  const char* me = "SorvanAllocation::EscapeResourceSetScanoutBlob";
  ULONG scanout = rd32(req + 8), w = rd32(req + 12), h = rd32(req + 16), x = rd32(req + 20), y = rd32(req + 24);
  ULONG format = rd32(req + 28), stride = rd32(req + 32), offset = rd32(req + 36);
  SorvanPrint(4, "<---> %s res_id=%d scanout=%u rect=%ux%u+%u+%u format=%u stride=%u offset=%u\n", me, m_ResId, scanout,
              w, h, x, y, format, stride, offset);
  if (!m_IsBlob) return STATUS_NOT_SUPPORTED;
  if (!format) format = m_Data.format;
  if (!SorvanIsScanoutFormat(format)) {
    SorvanPrint(2, "%s ERROR owner=sorvan3d component=blob-scanout reason=unsupported_virgl_format res_id=0x%x format=%u action=reject\n",
                me, m_ResId, format);
    return STATUS_NOT_SUPPORTED;
  }
  WaitForPendingBlobCreate();
  if (!BlobCreated()) {
    NTSTATUS recorded = m_CreateStatus;
    SorvanPrint(2, "%s blob is not created res_id=0x%x status=0x%x\n", me, m_ResId, recorded);
    return NT_SUCCESS(recorded) || recorded == STATUS_PENDING ? STATUS_UNSUCCESSFUL : recorded;
  }
  FlushToScreen(scanout, w, h, x, y, format, stride, offset);
  return STATUS_SUCCESS;
}
