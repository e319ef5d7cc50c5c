// DriverEntry and the DDI table: the common entry checks, then the adapter.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

// Registers the display miniport's entry points with the graphics kernel and routes each call to
// the object that does the work. DriverEntry fills the table; AddDevice creates the adapter whose
// pointer comes back as the context or adapter handle of later calls, and CreateDevice makes the
// device object that also serves as the context handle. A typical entry checks IRQL and null
// pointers, prints a trace line, in many cases tests that the adapter is started, and then
// forwards to the adapter, its VidPN or commander, a device or an allocation. Paging operations,
// page table sizing, clock calibration and node metadata are answered here, and unsupported
// operations end in small stubs that log and return an error.
DRIVER_OBJECT* g_DriverObject = nullptr;

// The cast undoes the conversion to PVOID made in Sorvan3DAddDevice, so the context has to be
// exactly the SorvanAdapter pointer stored there, not a pointer to one of its bases.
SorvanAdapter* adapterOf(PVOID c) { return static_cast<SorvanAdapter*>(c); }

// Pageable entries run below DISPATCH_LEVEL only.
void assertPageable() {
  // This reports and carries on; unlike assertPresent it returns nothing, so the entry proceeds
  // whatever the IRQL.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);
}

// The display kernel never passes a NULL context or record where an entry reads one; should it,
// the assertion reports it and the entry refuses instead of following the null pointer.
bool assertPresent(const void* p, const char* expression) {
  // The result lets callers chain several checks with ||, so the first null pointer ends the chain
  // and is the one reported, under the name given in expression.
  if (p) return true;
  RtlAssert(expression, __FILE__, __LINE__, nullptr);
  return false;
}

// The entry line every forwarded DDI prints before its own work.
void entryLine(const char* entry, int level = 5) { SorvanPrint(level, "<---> %s\n", entry); }

// Creates the adapter object and hands its pointer to the kernel as the device context. The out
// pointer is cleared before the allocation, so a failure leaves null there, not a stale value.
// Sorvan3DRemoveDevice is the counterpart that frees the object.
NTSTATUS Sorvan3DAddDevice(DEVICE_OBJECT* pdo, PVOID* context) {
  assertPageable();
  if (!pdo || !context) {
    SorvanPrint(2, "One of pPhysicalDeviceObject (%p), ppDeviceContext (%p) is NULL", pdo, context);
    return STATUS_INVALID_PARAMETER;
  }
  *context = nullptr;
  auto* a = new SorvanAdapter(pdo);
  if (!a) {
    SorvanPrint(2, "pAdapter failed to be allocated");
    return STATUS_NO_MEMORY;
  }
  *context = a;
  SorvanPrint(1, "<--- %s ppDeviceContext = %p\n", "Sorvan3DAddDevice", a);
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DStartDevice(PVOID c, DXGK_START_INFO* s, DXGKRNL_INTERFACE* k, ULONG* sources, ULONG* children) {
  assertPageable();
  // All five pointers are checked before anything is forwarded, so StartDevice is never entered
  // with one of them null.
  if (!assertPresent(c, "MiniportDeviceContext") || !assertPresent(s, "DxgkStartInfo") ||
      !assertPresent(k, "DxgkInterface") || !assertPresent(sources, "NumberOfVideoPresentSources") ||
      !assertPresent(children, "NumberOfChildren"))
    return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DStartDevice");
  return adapterOf(c)->StartDevice(s, k, sources, children);
}

NTSTATUS Sorvan3DStopDevice(PVOID c) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DStopDevice", 4);
  return adapterOf(c)->StopDevice();
}

// Ends the adapter's life. A null context is accepted and still reported as success, with both
// trace lines printed.
NTSTATUS Sorvan3DRemoveDevice(PVOID c) {
  assertPageable();
  SorvanPrint(1, "---> %s 0x%p\n", "Sorvan3DRemoveDevice", c);
  // The object is deleted through its base type, which relies on a virtual destructor there to run
  // the derived one as well.
  if (c) delete static_cast<SorvanAdapterBase*>(adapterOf(c));
  SorvanPrint(1, "<--- %s\n", "Sorvan3DRemoveDevice");
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DDispatchIoRequest(PVOID c, ULONG, PVOID) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DDispatchIoRequest");
  if (!adapterOf(c)->IsStarted()) RtlAssert("Sorvan3DDispatchIoRequest: started", __FILE__, __LINE__, nullptr);
  return adapterOf(c)->DispatchIoRequest();
}

// There is no pageable check here because the kernel may reset the device at a raised IRQL, and
// with a void result a null context can only be dropped.
void Sorvan3DResetDevice(PVOID c) {
  if (!assertPresent(c, "MiniportDeviceContext")) return;
  entryLine("Sorvan3DResetDevice");
  adapterOf(c)->ResetDevice();
}

// Runs at device interrupt level, hence no pageable check. Returning FALSE tells the kernel that
// the interrupt was not this device's, which is also the answer for a null context.
BOOLEAN Sorvan3DInterruptRoutine(PVOID c, ULONG message) {
  if (!assertPresent(c, "MiniportDeviceContext")) return FALSE;
  entryLine("Sorvan3DInterruptRoutine");
  return adapterOf(c)->InterruptRoutine(message);
}

void Sorvan3DDpcRoutine(PVOID c) {
  if (!assertPresent(c, "MiniportDeviceContext")) return;
  entryLine("Sorvan3DDpcRoutine");
  SorvanAdapter* a = adapterOf(c);
  // The gate here is hardware readiness, not IsStarted as in most other entries. A DPC that was
  // queued earlier can still run once the hardware is no longer ready, and it is then logged and
  // dropped.
  if (!a->IsHardwareReady()) {
    SorvanPrint(1, "Sorvan (%p) is being called when not active!", a);
    return;
  }
  a->DpcRoutine();
}

NTSTATUS Sorvan3DSetPowerState(PVOID c, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSetPowerState");
  SorvanAdapter* a = adapterOf(c);
  // An adapter that is not started has nothing to power up or down, so the request succeeds
  // without being forwarded.
  if (!a->IsStarted()) return STATUS_SUCCESS;
  return a->SetPowerState(uid, state, action);
}

void Sorvan3DUnload() {
  assertPageable();
  SorvanPrint(4, "<--> %s\n", "Sorvan3DUnload");
  g_DriverObject = nullptr;
}

// Rounds the requested entry count up to whole 4096-byte pages of 256 entries and writes the
// rounded count back. The return value is a size in bytes, not a status, so a null record yields 0
// instead of an error code.
NTSTATUS Sorvan3DGetRootPageTableSize(HANDLE adapter, DXGKARG_GETROOTPAGETABLESIZE* args) {
  assertPageable();
  if (!args) return 0;
  // A request for 300 entries gives (300 + 255) / 256 = 2 pages, so 512 entries and 8192 bytes are
  // reported.
  ULONG pages = (args->NumberOfPte + 255) / 256;
  // A request for 0 entries still gets one page, so the root table is never empty.
  if (pages == 0) pages = 1;
  args->NumberOfPte = pages * 256;
  SorvanPrint(5, "<---> %s: adapter %u, %u entries in %u bytes\n", "Sorvan3DDdiGetRootPageTableSize",
              adapter ? adapterOf(adapter)->AdapterId() : 0u,
              args->NumberOfPte, pages * 4096);
  return static_cast<NTSTATUS>(pages * 4096);
}

// Only traces the new root table; neither the address nor the entry count is kept or passed on
// from here.
void Sorvan3DDdiSetRootPageTable(HANDLE context, const DXGKARG_SETROOTPAGETABLE* args) {
  assertPageable();
  if (!args) return;
  SorvanPrint(5, "<---> %s: context %p, %u entries at segment %u offset %I64x\n", "Sorvan3DDdiSetRootPageTable", context,
              args->NumEntries, args->Address.SegmentId, args->Address.SegmentOffset);
}

// The GPU clock of both nodes is the CPU's performance counter.
NTSTATUS Sorvan3DDdiCalibrateGpuClock(HANDLE, UINT, UINT, DXGKARG_CALIBRATEGPUCLOCK* args) {
  entryLine("Sorvan3DDdiCalibrateGpuClock");
  if (!args) return STATUS_INVALID_PARAMETER;
  LONGLONG frequency = 0;
  // A single reading supplies both the GPU and the CPU counter, so the two always agree exactly;
  // two separate readings would introduce a drift that does not exist.
  const LONGLONG now = KeQueryPerformanceCounter(&frequency);
  args->GpuFrequency = static_cast<ULONGLONG>(frequency);
  args->GpuClockCounter = args->CpuClockCounter = static_cast<ULONGLONG>(now);
  args->Reserved = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DGetScanLine(HANDLE adapter, DXGKARG_GETSCANLINE* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DGetScanLine");
  if (!args) return STATUS_INVALID_PARAMETER;
  if (!adapterOf(adapter)->IsStarted()) RtlAssert("Sorvan3DGetScanLine: started", __FILE__, __LINE__, nullptr);
  args->InVerticalBlank = FALSE;
  args->ScanLine = 0;
  return STATUS_SUCCESS;
}

// No per-process state exists: every process gets the same token.
NTSTATUS Sorvan3DDdiCreateProcess(PVOID, DXGKARG_CREATEPROCESS* args) {
  assertPageable();
  SorvanPrint(2, "<---> %s\n", "Sorvan3DDdiCreateProcess");
  if (!args) return STATUS_INVALID_PARAMETER;
  // The token is a non-null marker, not a pointer, so it must never be dereferenced.
  // Sorvan3DDdiDestroyProcess ignores its handle for the same reason and has nothing to free.
  args->hKmdProcess = reinterpret_cast<HANDLE>(1);
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DDdiDestroyProcess(PVOID, HANDLE) {
  assertPageable();
  SorvanPrint(2, "<---> %s\n", "Sorvan3DDdiDestroyProcess");
  return STATUS_SUCCESS;
}

// Carries out paging operations on the CPU at the moment they are built; no commands are written
// into a DMA buffer. A success status therefore means that the work is already done, not that it
// is queued.
NTSTATUS Sorvan3DBuildPagingBuffer(HANDLE, DXGKARG_BUILDPAGINGBUFFER* args) {
  assertPageable();
  if (!assertPresent(args, "pBuildPagingBuffer")) return STATUS_INVALID_PARAMETER;
  const char* name = "Sorvan3DBuildPagingBuffer";
  SorvanPrint(5, "---> %s operation=%d\n", name, args->Operation);
  switch (args->Operation) {
    case DXGK_OPERATION_UPDATE_PAGE_TABLE: {
      auto& u = args->UpdatePageTable;
      // Entries are written directly through a CPU pointer, so the CPU virtual update mode is the
      // only one that can be served.
      if (args->UpdateMode != DXGK_PAGETABLEUPDATE_CPU_VIRTUAL) {
        SorvanPrint(2, "<--- %s (update page table) mode %d was not asked for\n", name, args->UpdateMode);
        return STATUS_NOT_SUPPORTED;
      }
      if (u.Flags.Use64KBPages) {
        SorvanPrint(2, "<--- %s (update page table) 64KB pages are not supported\n", name);
        return STATUS_NOT_SUPPORTED;
      }
      // A table holds 1024 entries at level 0 or 1. StartIndex is tested before the subtraction,
      // so 1024 - StartIndex cannot wrap: a start of 1000 leaves room for 24 entries, and a start
      // of 1024 passes only with a count of 0.
      if (u.PageTableLevel > 1 || u.StartIndex > 1024 || u.NumPageTableEntries > 1024 - u.StartIndex) {
        SorvanPrint(2, "<--- %s (update page table) invalid range level=%u start=%u count=%u\n", name,
                    u.PageTableLevel, u.StartIndex, u.NumPageTableEntries);
        return STATUS_INVALID_PARAMETER;
      }
      // An empty range succeeds before the pointers are looked at, so it may come with null ones.
      if (u.NumPageTableEntries == 0) return STATUS_SUCCESS;
      if (!args->PageTableCpuVirtualAddress || !u.pPageTableEntries) {
        SorvanPrint(2, "<--- %s (update page table) missing %s\n", name,
                    args->PageTableCpuVirtualAddress ? "entries" : "destination");
        return STATUS_INVALID_PARAMETER;
      }
      auto* dst = static_cast<DXGK_PTE*>(args->PageTableCpuVirtualAddress) + u.StartIndex;
      // With Repeat set, the first source entry is written to every slot, so the source array then
      // needs just one element. Without it, the source must hold NumPageTableEntries elements.
      for (ULONG i = 0; i < u.NumPageTableEntries; ++i) dst[i] = u.pPageTableEntries[u.Flags.Repeat ? 0 : i];
      return STATUS_SUCCESS;
    }
    // A flush is acknowledged without any work being done for it.
    case DXGK_OPERATION_FLUSH_TLB:
      return STATUS_SUCCESS;
    case DXGK_OPERATION_MAP_APERTURE_SEGMENT: {
      auto& m = args->MapApertureSegment;
      auto* a = static_cast<SorvanAllocation*>(m.hAllocation);
      // A mapping without an allocation is logged but succeeds, since there is no object to attach
      // the pages to.
      if (!a) {
        SorvanPrint(2, "<--- %s (map aperture segment) no allocation specified\n", name);
        return STATUS_SUCCESS;
      }
      // The allocation receives the page frames, their count, the offset into the MDL and the
      // mapped address, all as the kernel supplied them. The unmap case below is the matching
      // release.
      a->AttachBacking(m.PageFrames, m.NumberOfPages, m.MdlOffset, m.MappedSystemVa);
      SorvanPrint(5, "<--- %s (map aperture segment)\n", name);
      return STATUS_SUCCESS;
    }
    case DXGK_OPERATION_UNMAP_APERTURE_SEGMENT: {
      auto* a = static_cast<SorvanAllocation*>(args->UnmapApertureSegment.hAllocation);
      // Mirrors the map case: a null allocation had nothing attached, so there is nothing to
      // detach.
      if (!a) return STATUS_SUCCESS;
      a->DetachBacking();
      SorvanPrint(5, "<--- %s (unmap aperture segment)\n", name);
      return STATUS_SUCCESS;
    }
    // Operations without a case of their own, fills and transfers among them, are refused here and
    // not silently accepted.
    default:
      SorvanPrint(2, "<--- %s (unknown operation %d)\n", name, args->Operation);
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS Sorvan3DCreateAllocation(HANDLE adapter, DXGKARG_CREATEALLOCATION* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DCreateAllocation");
  SorvanAdapter* a = adapterOf(adapter);
  // Creation needs a started adapter. The refusal comes before the allocation code is entered, so
  // the record is left as the caller passed it.
  if (!a->IsStarted()) {
    SorvanPrint(2, "<---> %s Sorvan (%p) is being called when not active!\n", "Sorvan3DCreateAllocation", a);
    return STATUS_UNSUCCESSFUL;
  }
  return SorvanAllocation::DxgkCreateAllocation(a, args);
}

// Destroys each listed allocation in a fixed order: wait until it is idle, make the VidPN forget
// it, then delete it. Null list entries are skipped, and an empty list succeeds.
NTSTATUS Sorvan3DDestroyAllocation(HANDLE adapter, const DXGKARG_DESTROYALLOCATION* args) {
  assertPageable();
  if (!assertPresent(args, "pDestroyAllocation")) return STATUS_INVALID_PARAMETER;
  SorvanPrint(5, "<---> %s num=%u adapter=%p\n", "Sorvan3DDestroyAllocation", args->NumAllocations, adapter);
  for (UINT i = 0; i < args->NumAllocations; ++i) {
    auto* a = static_cast<SorvanAllocation*>(args->pAllocationList[i]);
    if (!a) continue;
    // A submission still using it completes into it: wait for that before it goes.
    a->EscapeResourceBusy(true);
    // This has to come before the delete, because the VidPN must not be left holding a pointer to
    // a freed allocation. A null adapter handle skips just this step; the allocation is still
    // freed.
    if (adapter) adapterOf(adapter)->VidPN().ForgetSourceAllocation(a);
    delete a;
  }
  SorvanPrint(5, "<--- %s \n", "Sorvan3DDestroyAllocation");
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DDescribeAllocation(HANDLE, DXGKARG_DESCRIBEALLOCATION* args) {
  assertPageable();
  // The order matters: the record is checked first, and only then is its allocation handle read.
  if (!assertPresent(args, "pDescribeAllocation") ||
      !assertPresent(args->hAllocation, "pDescribeAllocation->hAllocation"))
    return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DDescribeAllocation");
  return static_cast<SorvanAllocation*>(args->hAllocation)->DescribeAllocation(args);
}

// The adapter handle is not used, so the answer cannot depend on any adapter's state.
NTSTATUS Sorvan3DGetStandardAllocationDriverData(HANDLE, DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* args) {
  assertPageable();
  entryLine("Sorvan3DGetStandardAllocationDriverData");
  return SorvanAllocation::GetStandardAllocationDriverData(args);
}

NTSTATUS Sorvan3DOpenAllocation(HANDLE device, const DXGKARG_OPENALLOCATION* args) {
  assertPageable();
  if (!assertPresent(device, "hDevice")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DOpenAllocation");
  // The device handle is the SorvanDevice created in Sorvan3DCreateDevice, so opening goes to that
  // object and not to the adapter.
  return static_cast<SorvanDevice*>(device)->OpenAllocation(args);
}

NTSTATUS Sorvan3DCloseAllocation(HANDLE device, const DXGKARG_CLOSEALLOCATION* args) {
  assertPageable();
  if (!assertPresent(device, "hDevice") || !assertPresent(args, "pCloseAllocation")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DCloseAllocation");
  // The open handles are per-device objects, separate from the SorvanAllocation objects that
  // Sorvan3DDestroyAllocation frees. Deleting a null handle does nothing.
  for (UINT i = 0; i < args->NumAllocations; ++i) delete static_cast<SorvanDeviceAllocation*>(args->pOpenHandleList[i]);
  return STATUS_SUCCESS;
}

// Traces the request in full and then lets the device carry it out. The context handle is the
// device object itself, as set in Sorvan3DDdiCreateContext.
NTSTATUS Sorvan3DPresent(HANDLE context, DXGKARG_PRESENT* args) {
  assertPageable();
  auto* d = static_cast<SorvanDevice*>(context);
  if (!assertPresent(d, "hContext")) return STATUS_INVALID_PARAMETER;
  // The increment is atomic, so presents running at the same time on different processors each log
  // a distinct count. Calls with a null record are counted too.
  const LONG count = InterlockedIncrement(&d->Adapter()->m_PresentEntries);
  // A NULL record still gets its line, with zeros for what it would have carried.
  const UINT f = args ? args->Flags : 0;
  // Reads an allocation handle for the trace only after checking the record, the list and the list
  // size, and gives null when any of them falls short. A list of size 1, for example, has an entry
  // at index 0 but none at index 1.
  auto handleOf = [&](UINT i) -> HANDLE {
    return args && args->pAllocationList && args->AllocationListSize > i
               ? args->pAllocationList[i].hDeviceSpecificAllocation
               : nullptr;
  };
  SorvanPrint(5, "Sorvan3DPresent entry count=%ld irql=%u hDevice=%p ctx=%u capset=%u owner=%p flags blt=%u flip=%u flip_no_wait=%u color_fill=%u rotate=%u dma=%p dma_size=%u alloc_list=%p src_hdev=%p dst_hdev=%p\n",
              count, unsigned(KeGetCurrentIrql()), d, d->ContextId(), d->CapsetId(), d->OwnerProcess(),
              (f & DXGK_PRESENTFLAGS_BLT) ? 1u : 0u, (f & DXGK_PRESENTFLAGS_FLIP) ? 1u : 0u,
              (f & DXGK_PRESENTFLAGS_FLIPWITHNOWAIT) ? 1u : 0u, (f & DXGK_PRESENTFLAGS_COLORFILL) ? 1u : 0u,
              (f & DXGK_PRESENTFLAGS_ROTATE) ? 1u : 0u, args ? args->pDmaBuffer : nullptr, args ? args->DmaSize : 0u,
              args ? args->pAllocationList : nullptr, handleOf(DXGK_PRESENT_SOURCE_INDEX),
              handleOf(DXGK_PRESENT_DESTINATION_INDEX));
  // The null check comes after the trace on purpose, so that a refused call still shows up in the
  // log.
  if (!args) return STATUS_INVALID_PARAMETER;
  return d->Present(args);
}

NTSTATUS Sorvan3DPatch(HANDLE adapter, const DXGKARG_PATCH* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DPatch");
  // Patching goes through the adapter's commander, which is used only once the adapter has
  // started.
  if (!adapterOf(adapter)->IsStarted()) return STATUS_UNSUCCESSFUL;
  return adapterOf(adapter)->Commander().Patch(args);
}

// Accepts a context for one of the two nodes and ties it to its device. No separate context object
// is created.
NTSTATUS Sorvan3DDdiCreateContext(HANDLE device, DXGKARG_CREATECONTEXT* args) {
  assertPageable();
  if (!assertPresent(device, "hDevice") || !assertPresent(args, "pCreateContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DDdiCreateContext");
  // Nodes 0 and 1 exist; Sorvan3DDdiGetNodeMetadata uses the same limit, and the two must stay in
  // step if a node is added.
  if (args->NodeOrdinal > 1) return STATUS_INVALID_PARAMETER;
  // Virtual addressing is accepted for system contexts only. Any other context asking for it is
  // refused, since Sorvan3DDdiSubmitCommandVirtual cannot submit work for it.
  if (args->Flags.VirtualAddressing && !args->Flags.SystemContext) {
    SorvanPrint(2, "%s rejected virtual context owner=sorvan3d node=%u flags=0x%x reason=virtual submission is not implemented\n",
                "Sorvan3DDdiCreateContext", args->NodeOrdinal,
                unsigned(args->Flags.SystemContext) | unsigned(args->Flags.VirtualAddressing) << 1);
    return static_cast<NTSTATUS>(0xC01E0009);
  }
  // The device doubles as its own context, so several contexts on one device share a single
  // SorvanDevice. Present and Render rely on this when they cast the context handle.
  args->hContext = device;
  args->ContextInfo = {0x40000, 0, 40, 256, 256};
  return STATUS_SUCCESS;
}

// Frees nothing, because the handle is the device itself. Deleting it here would leave the
// kernel's device handle dangling and make Sorvan3DDestroyDevice free it a second time.
NTSTATUS Sorvan3DDdiDestroyContext(HANDLE context) {
  assertPageable();
  if (!assertPresent(context, "hContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DDdiDestroyContext");
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DDdiGetNodeMetadata(HANDLE, UINT node, DXGKARG_GETNODEMETADATA* args) {
  assertPageable();
  entryLine("Sorvan3DDdiGetNodeMetadata");
  if (node > 1 || !args) return STATUS_INVALID_PARAMETER;
  // Clearing the whole name first leaves node 0 with an empty name and also supplies the
  // terminator that the copy loop for node 1 does not write.
  RtlZeroMemory(args->FriendlyName, sizeof args->FriendlyName);
  args->EngineType = node == 0 ? DXGK_ENGINE_TYPE_3D : DXGK_ENGINE_TYPE_OTHER;
  if (node == 1) {
    const char* n = "VirtIO paging";
    // Each char is widened to a WCHAR one at a time. The 13 characters of the name need an array
    // of at least 14 elements, counting the terminator.
    for (int i = 0; n[i]; ++i) args->FriendlyName[i] = static_cast<WCHAR>(n[i]);
  }
  args->Flags = 0;
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DControlInterrupt(HANDLE adapter, DXGK_INTERRUPT_TYPE type, BOOLEAN enable) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  // Only the vsync interrupt has a switch; other types are accepted and change nothing. The
  // exchange stores exactly 0 or 1 atomically, whatever nonzero value enable holds.
  if (type == DXGK_INTERRUPT_CRTC_VSYNC) InterlockedExchange(&adapterOf(adapter)->m_VsyncSwitch, enable ? 1 : 0);
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DEscape(HANDLE adapter, const DXGKARG_ESCAPE* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DEscape");
  SorvanAdapter* a = adapterOf(adapter);
  // Escapes are refused until the adapter has started, so a user-mode request cannot reach the
  // adapter's handler before then.
  if (!a->IsStarted()) {
    SorvanPrint(2, "<---> %s Sorvan (%p) is being called when not active!\n", "Sorvan3DEscape", a);
    return STATUS_UNSUCCESSFUL;
  }
  return a->Escape(args);
}

NTSTATUS Sorvan3DQueryAdapterInfo(HANDLE adapter, const DXGKARG_QUERYADAPTERINFO* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter") || !assertPresent(args, "pQueryAdapterInfo")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryAdapterInfo");
  // Unlike Sorvan3DEscape, this forwards without testing IsStarted, so the adapter's handler has
  // to cope with queries that arrive before start.
  return adapterOf(adapter)->QueryAdapterInfo(args);
}

// Creates the per-client device object on a started adapter. The kernel holds it through hDevice
// until Sorvan3DDestroyDevice deletes it, and hDevice is written only on success.
NTSTATUS Sorvan3DCreateDevice(HANDLE adapter, DXGKARG_CREATEDEVICE* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter") || !assertPresent(args, "pCreateDevice")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DCreateDevice");
  SorvanAdapter* a = adapterOf(adapter);
  if (!a->IsStarted()) {
    SorvanPrint(2, "<---> %s Sorvan (%p) is being called when not active!\n", "Sorvan3DCreateDevice", a);
    return STATUS_UNSUCCESSFUL;
  }
  auto* d = new SorvanDevice(a);
  if (!d) {
    SorvanPrint(2, "<---> %s failed to allocate SorvanDevice\n", "Sorvan3DCreateDevice");
    return STATUS_NO_MEMORY;
  }
  args->hDevice = d;
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DDestroyDevice(HANDLE device) {
  assertPageable();
  SorvanPrint(1, "---> %s pDeviceContext=%p\n", "Sorvan3DDestroyDevice", device);
  // A null handle is tolerated and still returns success. The owner details are logged before the
  // delete because they are read from the object.
  if (auto* d = static_cast<SorvanDevice*>(device)) {
    SorvanPrint(1, "%s destroying ctx_id=%u owner_pid=%p owner_process=%p\n", "Sorvan3DDestroyDevice", d->ContextId(),
                d->OwnerPid(), d->OwnerProcess());
    delete d;
  }
  SorvanPrint(1, "<--- %s\n", "Sorvan3DDestroyDevice");
  return STATUS_SUCCESS;
}

NTSTATUS Sorvan3DRender(HANDLE context, DXGKARG_RENDER* args) {
  assertPageable();
  // The context handle is cast to a device, which is valid because Sorvan3DDdiCreateContext stored
  // the device there.
  auto* d = static_cast<SorvanDevice*>(context);
  if (!assertPresent(d, "hContext") || !assertPresent(args, "pRender")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DRender");
  return d->Render(args);
}

// There is no pageable check because the kernel submits commands at DISPATCH_LEVEL. The path from
// here on must therefore avoid pageable code and data.
NTSTATUS Sorvan3DSubmitCommand(HANDLE adapter, const DXGKARG_SUBMITCOMMAND* args) {
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSubmitCommand");
  SorvanAdapter* a = adapterOf(adapter);
  if (!a->IsStarted()) return STATUS_UNSUCCESSFUL;
  return a->Commander().SubmitCommand(args);
}

// Like submission, preemption is requested at DISPATCH_LEVEL and so goes without the pageable
// check.
NTSTATUS Sorvan3DPreemptCommand(HANDLE adapter, const DXGKARG_PREEMPTCOMMAND* args) {
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DPreemptCommand");
  SorvanAdapter* a = adapterOf(adapter);
  if (!a->IsStarted()) return STATUS_UNSUCCESSFUL;
  return a->PreemptCommand(args);
}

NTSTATUS Sorvan3DQueryCurrentFence(HANDLE adapter, DXGKARG_QUERYCURRENTFENCE* args) {
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryCurrentFence");
  SorvanAdapter* a = adapterOf(adapter);
  // The fence is asked for only on a started adapter; otherwise the record is returned untouched
  // with an error.
  if (!a->IsStarted()) return STATUS_UNSUCCESSFUL;
  return a->QueryCurrentFence(args);
}

NTSTATUS Sorvan3DSetPointerShape(HANDLE adapter, const DXGKARG_SETPOINTERSHAPE* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSetPointerShape");
  SorvanAdapter* a = adapterOf(adapter);
  if (!a->IsStarted()) {
    SorvanPrint(2, "<---> %s Sorvan (%p) is being called when not active!\n", "Sorvan3DSetPointerShape", a);
    return STATUS_UNSUCCESSFUL;
  }
  // Without the hardware cursor flag the call stops here, so the cursor code is never entered and
  // no cursor resource is created. The started test comes first, so a stopped adapter answers
  // STATUS_UNSUCCESSFUL whatever its flags.
  if (!(a->Flags() & SORVAN_FLAG_HW_CURSOR)) return STATUS_NOT_IMPLEMENTED;
  return a->SetPointerShape(args);
}

NTSTATUS Sorvan3DSetPointerPosition(HANDLE adapter, const DXGKARG_SETPOINTERPOSITION* args) {
  assertPageable();
  if (!assertPresent(adapter, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSetPointerPosition");
  SorvanAdapter* a = adapterOf(adapter);
  if (!a->IsStarted()) {
    SorvanPrint(2, "Sorvan (%p) is being called when not active!", a);
    // A position update before start also breaks into the debugger helper, where the shape entry
    // only logs.
    SorvanBreak();
    return STATUS_UNSUCCESSFUL;
  }
  // Uses the same flag as the shape entry, so both pointer calls are either served or declined
  // together.
  if (!(a->Flags() & SORVAN_FLAG_HW_CURSOR)) return STATUS_NOT_IMPLEMENTED;
  return a->SetPointerPosition(args);
}

// Shared answer of the timeout, engine and cancel entries. It makes no IRQL check and returns
// STATUS_NOT_SUPPORTED, whereas unsupportedStub checks the IRQL and returns
// STATUS_NOT_IMPLEMENTED.
NTSTATUS preemptionStub(const char* name) {
  SorvanPrint(2, "<---> %s UNSUPPORTED PREEMPTION FUNCTION\n", name);
  return STATUS_NOT_SUPPORTED;
}
// Reads through the handle, so it must be called only with a non-null adapter.
SorvanVidPN& vidpnOf(HANDLE a) { return static_cast<SorvanAdapter*>(a)->VidPN(); }

// The display kernel issues these only between start and stop; the VidPN has no kernel interface
// outside that span, so a call there is refused after the assertion instead of followed.
bool assertStarted(HANDLE a, const char* entry) {
  // This reads through the handle as well, so callers run assertPresent first. The entry text is
  // what the assertion prints.
  if (static_cast<SorvanAdapter*>(a)->IsStarted()) return true;
  RtlAssert(entry, __FILE__, __LINE__, nullptr);
  return false;
}

NTSTATUS Sorvan3DIsSupportedVidPn(HANDLE a, DXGKARG_ISSUPPORTEDVIDPN* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DIsSupportedVidPn");
  // A query on a stopped adapter is logged and refused without an assertion, while the VidPN
  // entries that follow use assertStarted.
  if (!static_cast<SorvanAdapter*>(a)->IsStarted()) {
    SorvanPrint(3, "SORVAN (%p) is being called when not active!", a);
    return STATUS_UNSUCCESSFUL;
  }
  return vidpnOf(a).IsSupportedVidPn(args);
}
NTSTATUS Sorvan3DRecommendFunctionalVidPn(HANDLE a, const DXGKARG_RECOMMENDFUNCTIONALVIDPN* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DRecommendFunctionalVidPn");
  // The started test sits between the null check, which it depends on, and the VidPN call, which
  // depends on it.
  if (!assertStarted(a, "Sorvan3DRecommendFunctionalVidPn: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).RecommendFunctionalVidPn(args);
}
NTSTATUS Sorvan3DEnumVidPnCofuncModality(HANDLE a, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DEnumVidPnCofuncModality");
  if (!assertStarted(a, "Sorvan3DEnumVidPnCofuncModality: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).EnumVidPnCofuncModality(args);
}
// Visibility changes pass through the same three gates as the other VidPN calls: IRQL, null
// adapter and started adapter.
NTSTATUS Sorvan3DSetVidPnSourceVisibility(HANDLE a, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSetVidPnSourceVisibility");
  if (!assertStarted(a, "Sorvan3DSetVidPnSourceVisibility: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).SetVidPnSourceVisibility(args);
}
NTSTATUS Sorvan3DCommitVidPn(HANDLE a, const DXGKARG_COMMITVIDPN* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DCommitVidPn");
  // A commit on a stopped adapter is refused before the VidPN is entered, so its state stays as it
  // was.
  if (!assertStarted(a, "Sorvan3DCommitVidPn: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).CommitVidPn(args);
}
NTSTATUS Sorvan3DUpdateActiveVidPnPresentPath(HANDLE a, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DUpdateActiveVidPnPresentPath");
  if (!assertStarted(a, "Sorvan3DUpdateActiveVidPnPresentPath: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).UpdateActiveVidPnPresentPath(args);
}
NTSTATUS Sorvan3DRecommendMonitorModes(HANDLE a, const DXGKARG_RECOMMENDMONITORMODES* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DRecommendMonitorModes");
  if (!assertStarted(a, "Sorvan3DRecommendMonitorModes: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).RecommendMonitorModes(args);
}
NTSTATUS Sorvan3DQueryVidPnHWCapability(HANDLE a, DXGKARG_QUERYVIDPNHWCAPABILITY* args) {
  assertPageable();
  if (!assertPresent(a, "hAdapter")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryVidPnHWCapability");
  if (!assertStarted(a, "Sorvan3DQueryVidPnHWCapability: started")) return STATUS_UNSUCCESSFUL;
  return vidpnOf(a).QueryVidPnHWCapability(args);
}
// The kernel can call this at device interrupt level when it flips, so there is no pageable check
// and the path behind it must not touch pageable memory.
NTSTATUS Sorvan3DSetVidPnSourceAddress(HANDLE a, const DXGKARG_SETVIDPNSOURCEADDRESS* args) {
  entryLine("Sorvan3DSetVidPnSourceAddress");
  return vidpnOf(a).SetVidPnSourceAddress(args);
}
// The kernel uses this to take over the screen when the system has crashed, so the IRQL may be
// high and neither a pageable nor a started check is made. The target's width, height and format
// go back through the pointer arguments.
NTSTATUS Sorvan3DSystemDisplayEnable(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                     DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS* flags, UINT* w, UINT* h, D3DDDIFORMAT* f) {
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DSystemDisplayEnable");
  return adapterOf(c)->VidPN().SystemDisplayEnable(target, flags, w, h, f);
}
// Used after Sorvan3DSystemDisplayEnable to draw an image block at x, y under the same crash-time
// conditions. It has no result, so a null context simply draws nothing.
void Sorvan3DSystemDisplayWrite(PVOID c, PVOID source, UINT w, UINT h, UINT stride, INT x, INT y) {
  if (!assertPresent(c, "MiniportDeviceContext")) return;
  entryLine("Sorvan3DSystemDisplayWrite", 4);
  adapterOf(c)->VidPN().SystemDisplayWrite(source, w, h, stride, x, y);
}
NTSTATUS Sorvan3DStopDeviceAndReleasePostDisplayOwnership(PVOID c, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                          DXGK_DISPLAY_INFORMATION* info) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DStopDeviceAndReleasePostDisplayOwnership", 4);
  // Goes to the adapter and not to its VidPN, since handing over the display also involves
  // stopping the device.
  return adapterOf(c)->StopDeviceAndReleasePostDisplayOwnership(target, info);
}
// The child list is requested while the device is being set up, and the call is forwarded whether
// or not IsStarted holds.
NTSTATUS Sorvan3DQueryChildRelations(PVOID c, DXGK_CHILD_DESCRIPTOR* children, ULONG size) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryChildRelations");
  return adapterOf(c)->QueryChildRelations(children, size);
}
NTSTATUS Sorvan3DQueryChildStatus(PVOID c, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryChildStatus");
  return adapterOf(c)->QueryChildStatus(status, nonDestructive);
}
NTSTATUS Sorvan3DQueryDeviceDescriptor(PVOID c, ULONG childUid, DXGK_DEVICE_DESCRIPTOR* d) {
  assertPageable();
  if (!assertPresent(c, "MiniportDeviceContext")) return STATUS_INVALID_PARAMETER;
  entryLine("Sorvan3DQueryDeviceDescriptor");
  SorvanAdapter* a = adapterOf(c);
  // Descriptors are read only from a started adapter; the two child queries above have no such
  // test.
  if (!a->IsStarted()) {
    SorvanPrint(3, "SORVAN (%p) is being called when not active!", a);
    return STATUS_UNSUCCESSFUL;
  }
  return a->QueryDeviceDescriptor(childUid, d);
}

// The table needs a handler in these slots, and each one logs its DDI name and declines.
// Preemption requests themselves do not come here; Sorvan3DPreemptCommand handles them.
NTSTATUS Sorvan3DDdiResetFromTimeout(HANDLE) { return preemptionStub("DxgkDdiResetFromTimeout"); }
NTSTATUS Sorvan3DDdiRestartFromTimeout(HANDLE) { return preemptionStub("DxgkDdiRestartFromTimeout"); }
NTSTATUS Sorvan3DDdiCollectDbgInfo(HANDLE, PVOID) { return preemptionStub("DxgkDdiCollectDbgInfo"); }
NTSTATUS Sorvan3DDdiQueryEngineStatus(HANDLE, PVOID) { return preemptionStub("DxgkDdiQueryEngineStatus"); }
NTSTATUS Sorvan3DDdiResetEngine(HANDLE, PVOID) { return preemptionStub("DxgkDdiResetEngine"); }
NTSTATUS Sorvan3DDdiCancelCommand(HANDLE, PVOID) { return preemptionStub("DxgkDdiCancelCommand"); }

// Shared answer for optional operations that the driver does not offer: check the IRQL, log the
// DDI name, return STATUS_NOT_IMPLEMENTED.
NTSTATUS unsupportedStub(const char* name) {
  assertPageable();
  SorvanPrint(2, "%s unsupported operation owner=sorvan3d\n", name);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS Sorvan3DDdiRenderGdi(HANDLE, PVOID) { return unsupportedStub("DxgkDdiRenderGdi"); }
NTSTATUS Sorvan3DDdiMapCpuHostAperture(HANDLE, PVOID) { return unsupportedStub("DxgkDdiMapCpuHostAperture"); }
NTSTATUS Sorvan3DDdiUnmapCpuHostAperture(HANDLE, PVOID) { return unsupportedStub("DxgkDdiUnmapCpuHostAperture"); }
// Stable power states are not applied; the answer says so.
NTSTATUS Sorvan3DDdiSetStablePowerState(HANDLE, PVOID) {
  // Called for its IRQL check and log line; its own status is dropped in favour of the one
  // returned below.
  unsupportedStub("DxgkDdiSetStablePowerState");
  return STATUS_NOT_SUPPORTED;
}
// Written out instead of using unsupportedStub, whose pageable check would not suit a submission
// entry, as submissions can arrive at DISPATCH_LEVEL.
NTSTATUS Sorvan3DDdiSubmitCommandVirtual(HANDLE, PVOID) {
  SorvanPrint(2, "<---> %s\n", "DxgkDdiSubmitCommandVirtual");
  return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

// Entry point of the driver: sets up tracing, fills the table of callbacks and registers it. No
// adapter exists yet at this stage; the kernel creates one later through Sorvan3DAddDevice.
extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);
  // Has to run before the first SorvanPrint below, so that the banner already goes through
  // initialized tracing.
  InitializeDebugPrints();
  g_DriverObject = driver;
  SorvanPrint(1, "---> SORVAN FULL build on on %s %s\n", __DATE__, __TIME__);
  DRIVER_INITIALIZATION_DATA d;
  // The table lives on the stack, so it starts with arbitrary contents. Zeroing it makes each slot
  // not assigned below a null pointer, which the kernel reads as not provided.
  RtlZeroMemory(&d, sizeof d);
  // Tells the kernel which revision of the table layout and which set of callbacks to expect, so
  // it has to agree with the slots filled below.
  d.Version = DXGKDDI_INTERFACE_VERSION_WDDM2_0;
  d.DxgkDdiAddDevice = Sorvan3DAddDevice;
  d.DxgkDdiStartDevice = Sorvan3DStartDevice;
  d.DxgkDdiStopDevice = Sorvan3DStopDevice;
  d.DxgkDdiRemoveDevice = Sorvan3DRemoveDevice;
  d.DxgkDdiInterruptRoutine = Sorvan3DInterruptRoutine;
  d.DxgkDdiDpcRoutine = Sorvan3DDpcRoutine;
  d.DxgkDdiDispatchIoRequest = Sorvan3DDispatchIoRequest;
  d.DxgkDdiResetDevice = Sorvan3DResetDevice;
  d.DxgkDdiCalibrateGpuClock = Sorvan3DDdiCalibrateGpuClock;
  d.DxgkDdiGetScanLine = Sorvan3DGetScanLine;
  d.DxgkDdiCreateProcess = Sorvan3DDdiCreateProcess;
  d.DxgkDdiDestroyProcess = Sorvan3DDdiDestroyProcess;
  d.DxgkDdiSetRootPageTable = Sorvan3DDdiSetRootPageTable;
  d.DxgkDdiRenderGdi = Sorvan3DDdiRenderGdi;
  d.DxgkDdiMapCpuHostAperture = Sorvan3DDdiMapCpuHostAperture;
  d.DxgkDdiUnmapCpuHostAperture = Sorvan3DDdiUnmapCpuHostAperture;
  d.DxgkDdiSetStablePowerState = Sorvan3DDdiSetStablePowerState;
  d.DxgkDdiSubmitCommandVirtual = Sorvan3DDdiSubmitCommandVirtual;
  d.DxgkDdiSetPowerState = Sorvan3DSetPowerState;
  d.DxgkDdiUnload = Sorvan3DUnload;
  d.DxgkDdiCreateContext = Sorvan3DDdiCreateContext;
  d.DxgkDdiDestroyContext = Sorvan3DDdiDestroyContext;
  d.DxgkDdiGetNodeMetadata = Sorvan3DDdiGetNodeMetadata;
  d.DxgkDdiControlInterrupt = Sorvan3DControlInterrupt;
  d.DxgkDdiGetRootPageTableSize = Sorvan3DGetRootPageTableSize;
  d.DxgkDdiBuildPagingBuffer = Sorvan3DBuildPagingBuffer;
  // These slots point to functions that only log and decline, so the kernel gets an error status
  // from them and not a missing callback.
  d.DxgkDdiResetFromTimeout = Sorvan3DDdiResetFromTimeout;
  d.DxgkDdiRestartFromTimeout = Sorvan3DDdiRestartFromTimeout;
  d.DxgkDdiCollectDbgInfo = Sorvan3DDdiCollectDbgInfo;
  d.DxgkDdiQueryEngineStatus = Sorvan3DDdiQueryEngineStatus;
  d.DxgkDdiResetEngine = Sorvan3DDdiResetEngine;
  d.DxgkDdiCancelCommand = Sorvan3DDdiCancelCommand;
  d.DxgkDdiEscape = Sorvan3DEscape;
  d.DxgkDdiCreateAllocation = Sorvan3DCreateAllocation;
  d.DxgkDdiPatch = Sorvan3DPatch;
  d.DxgkDdiOpenAllocation = Sorvan3DOpenAllocation;
  d.DxgkDdiCloseAllocation = Sorvan3DCloseAllocation;
  d.DxgkDdiPresent = Sorvan3DPresent;
  d.DxgkDdiDestroyAllocation = Sorvan3DDestroyAllocation;
  d.DxgkDdiDescribeAllocation = Sorvan3DDescribeAllocation;
  d.DxgkDdiGetStandardAllocationDriverData = Sorvan3DGetStandardAllocationDriverData;
  d.DxgkDdiQueryAdapterInfo = Sorvan3DQueryAdapterInfo;
  d.DxgkDdiCreateDevice = Sorvan3DCreateDevice;
  d.DxgkDdiDestroyDevice = Sorvan3DDestroyDevice;
  d.DxgkDdiRender = Sorvan3DRender;
  d.DxgkDdiSubmitCommand = Sorvan3DSubmitCommand;
  d.DxgkDdiPreemptCommand = Sorvan3DPreemptCommand;
  d.DxgkDdiQueryCurrentFence = Sorvan3DQueryCurrentFence;
  d.DxgkDdiSetPointerShape = Sorvan3DSetPointerShape;
  d.DxgkDdiSetPointerPosition = Sorvan3DSetPointerPosition;
  d.DxgkDdiQueryChildRelations = Sorvan3DQueryChildRelations;
  d.DxgkDdiQueryChildStatus = Sorvan3DQueryChildStatus;
  d.DxgkDdiQueryDeviceDescriptor = Sorvan3DQueryDeviceDescriptor;
  d.DxgkDdiIsSupportedVidPn = Sorvan3DIsSupportedVidPn;
  d.DxgkDdiRecommendFunctionalVidPn = Sorvan3DRecommendFunctionalVidPn;
  d.DxgkDdiEnumVidPnCofuncModality = Sorvan3DEnumVidPnCofuncModality;
  d.DxgkDdiSetVidPnSourceVisibility = Sorvan3DSetVidPnSourceVisibility;
  d.DxgkDdiCommitVidPn = Sorvan3DCommitVidPn;
  d.DxgkDdiUpdateActiveVidPnPresentPath = Sorvan3DUpdateActiveVidPnPresentPath;
  d.DxgkDdiRecommendMonitorModes = Sorvan3DRecommendMonitorModes;
  d.DxgkDdiQueryVidPnHWCapability = Sorvan3DQueryVidPnHWCapability;
  d.DxgkDdiSetVidPnSourceAddress = Sorvan3DSetVidPnSourceAddress;
  d.DxgkDdiStopDeviceAndReleasePostDisplayOwnership = Sorvan3DStopDeviceAndReleasePostDisplayOwnership;
  d.DxgkDdiSystemDisplayEnable = Sorvan3DSystemDisplayEnable;
  d.DxgkDdiSystemDisplayWrite = Sorvan3DSystemDisplayWrite;
  // Hands over the finished table, so each slot must be set before this call. The kernel may call
  // back into the driver once it succeeds.
  NTSTATUS s = DxgkInitialize(driver, registryPath, &d);
  if (!NT_SUCCESS(s)) SorvanPrint(2, "DxgkInitialize failed with Status: 0x%X\n", s);
  SorvanPrint(5, "<--- %s\n", "DriverEntry");
  // The registration status is the driver's load status, so a failure logged above also makes the
  // load fail.
  return s;
}
