// SorvanAdapter: initialisation, virtio bring-up and shut-down, memory segments, teardown,
// interrupts, the DPC, the display-change worker, power and the private escape.
#include "guest/sorvanblob/sorvanblob.h"

namespace {

// Ids come from this count and it is not lowered when an adapter goes, so an id is not handed out
// again in one driver load: the first adapter gets 0, the next 1.
volatile LONG g_SorvanBlobAdapterCount = 0;

constexpr ULONG kMiB = 1024 * 1024;

}  // namespace

// ---- Resource objects and memory segments.

bool SorvanObj::Init(ULONG size, SorvanMemSegment* segment) {
  // The object only borrows the segment: it keeps the pointer and frees nothing, so the segment
  // has to outlive it. The adapter's destructor keeps to this by removing both objects before
  // HWClose closes the segments.
  if (size == 0 || !segment) {
    RtlAssert("size != 0 && pSegment != NULL", __FILE__, __LINE__, nullptr);
    return false;
  }
  // An object may cover less than its segment. The segment's size is already rounded up to whole
  // pages, so a request that fits only because of the rounding passes too.
  if (segment->Size() < size) {
    SBTRACE(1, "<--- %s segment size too small = %Iu (%u)\n", "SorvanObj::Init", static_cast<SIZE_T>(segment->Size()),
            size);
    return false;
  }
  m_Size = size;
  m_Segment = segment;
  return true;
}

// Gets memory in one of two ways, then describes it the same way: an MDL over the mapping and one
// page-list entry per page. A non-zero `pa` maps that physical range; zero allocates system
// memory. After a failure Size() is still 0, because m_Size is written last.
bool SorvanMemSegment::Init(ULONG size, PHYSICAL_ADDRESS pa) {
  if (size == 0) {
    RtlAssert("size != 0", __FILE__, __LINE__, nullptr);
    return false;
  }
  // The rounding below would wrap for anything above 0xFFFFF000: 0xFFFFF001 would come out as 0.
  if (size > 0xFFFFFFFFu - (PAGE_SIZE - 1)) return false;
  // Whole pages only: 0x4001 becomes 0x5000, while 0x4000 stays as it is.
  size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  if (pa.QuadPart) {
    m_Va = static_cast<UCHAR*>(MmMapIoSpace(pa, size, MmWriteCombined));
    if (!m_Va) {
      SBTRACE(1, "<--- %s MapFrameBuffer failed with Status: 0x%X\n", "SorvanMemSegment::Init", STATUS_NO_MEMORY);
      return false;
    }
    m_MapLength = size;
    m_Aperture = true;
  } else {
    // Large segments try for one contiguous run first. Smaller ones, and large ones that find no
    // such run, fall through to pool memory, whose pages may be scattered; the page list covers
    // both.
    if (size >= kMiB) {
      PHYSICAL_ADDRESS low{}, high{}, boundary{};
      high.QuadPart = -1;
      // The limits accept any physical address. The three extra pages pay for the alignment below:
      // a page-aligned start is at most 0x3000 bytes short of a 16 KiB boundary.
      m_Contiguous = MmAllocateContiguousMemorySpecifyCache(size + 3 * PAGE_SIZE, low, high, boundary, MmCached);
      if (m_Contiguous) {
        ULONGLONG start = static_cast<ULONGLONG>(MmGetPhysicalAddress(m_Contiguous).QuadPart);
        // Rounds the physical start up to 16 KiB: 0x12345000 gives 0x12348000, so m_Va begins
        // 0x3000 into the block. m_Contiguous keeps the unshifted address, which is the one that
        // must be freed.
        ULONGLONG aligned = (start + 0x3FFF) & ~0x3FFFull;
        m_Va = static_cast<UCHAR*>(m_Contiguous) + (aligned - start);
        SBTRACE(1, "%s contiguous segment 0x%x bytes at pa 0x%llx\n", "SorvanMemSegment::Init", size, aligned);
      } else {
        SBTRACE(1, "%s no contiguous 0x%x bytes, using pool pages\n", "SorvanMemSegment::Init", size);
      }
    }
    if (!m_Va) {
      m_Pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, SORVANBLOB_TAG);
      if (!m_Pool) {
        SBTRACE(1, "%s insufficient resources to allocate %x bytes\n", "SorvanMemSegment::Init", size);
        return false;
      }
      m_Va = static_cast<UCHAR*>(m_Pool);
    }
    // Contiguous memory arrives with old contents, so it is cleared before a device can read it. A
    // mapped aperture is left as it was.
    RtlZeroMemory(m_Va, size);
    m_System = true;
  }
  m_Mdl = IoAllocateMdl(m_Va, size, FALSE, FALSE, nullptr);
  if (!m_Mdl) {
    SBTRACE(1, "%s insufficient resources to allocate MDLs\n", "SorvanMemSegment::Init");
    Close();
    return false;
  }
  // Pins the pages and fills in the MDL's page numbers, which the loop below reads. Close unlocks
  // on the same m_System test, so that flag must be set before this point and stay unchanged until
  // then.
  if (m_System) MmProbeAndLockPages(m_Mdl, KernelMode, IoWriteAccess);
  ULONG pages = size / PAGE_SIZE;
  m_Pages = static_cast<SorvanPage*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SorvanPage) * pages, SORVANBLOB_TAG));
  if (!m_Pages) {
    Close();
    return false;
  }
  m_PageCount = 0;
  // Locked system memory has its page numbers in the MDL; a mapped aperture is not locked.
  const PFN_NUMBER* pfn = m_System ? MmGetMdlPfnArray(m_Mdl) : nullptr;
  for (ULONG i = 0; i < pages; ++i) {
    UCHAR* p = m_Va + ULONGLONG{i} * PAGE_SIZE;
    // Each entry is one page, and neighbouring pages are not merged: page number 0x12348 becomes
    // address 0x12348000, and a 16 MiB segment has 4096 entries.
    ULONGLONG page = pfn ? ULONGLONG{pfn[i]} * PAGE_SIZE : static_cast<ULONGLONG>(MmGetPhysicalAddress(p).QuadPart);
    if (!page) {
      SBTRACE(1, "%s Invalid PA buf = %p element %d\n", "SorvanMemSegment::Init", p, i);
      break;
    }
    m_Pages[m_PageCount++] = {page, PAGE_SIZE};
  }
  m_Size = size;
  return true;
}

// Also cleans up after an Init that stopped halfway, so each resource is tested on its own. The
// pages are unlocked before the memory under them is freed. Every field is reset, which makes a
// second call harmless and lets Init run again.
void SorvanMemSegment::Close() {
  if (m_Mdl) {
    if (m_System) MmUnlockPages(m_Mdl);
    IoFreeMdl(m_Mdl);
  }
  m_Mdl = nullptr;
  if (m_Contiguous) MmFreeContiguousMemory(m_Contiguous);
  if (m_Pool) ExFreePoolWithTag(m_Pool, SORVANBLOB_TAG);
  // Unmapping uses m_MapLength because m_Size is still 0 when Init fails after the mapping was
  // made.
  if (m_Aperture && m_Va) MmUnmapIoSpace(m_Va, m_MapLength);
  if (m_Pages) ExFreePoolWithTag(m_Pages, SORVANBLOB_TAG);
  m_Contiguous = m_Pool = nullptr;
  m_Va = nullptr;
  m_Pages = nullptr;
  m_PageCount = m_Size = m_MapLength = 0;
  m_System = m_Aperture = false;
}

// ---- The adapter.

SorvanAdapter::SorvanAdapter(SorvanDod* dod) : m_pDod(dod) {
  RtlZeroMemory(m_Edid, sizeof m_Edid);
  RtlZeroMemory(m_BuiltinEdid, sizeof m_BuiltinEdid);
  RtlZeroMemory(m_Resolutions, sizeof m_Resolutions);
  RtlZeroMemory(&m_Virtio, sizeof m_Virtio);
  RtlZeroMemory(&m_Pci, sizeof m_Pci);
  // A synchronization event resets itself when it releases the worker. Several sets that arrive
  // while the worker is busy merge into one further pass.
  KeInitializeEvent(&m_ConfigUpdateEvent, SynchronizationEvent, FALSE);
  m_Id = static_cast<ULONG>(InterlockedIncrement(&g_SorvanBlobAdapterCount) - 1);
}

// Teardown order: the worker goes first (it uses the queues, the mode list and the resolution
// event), then the host resources while the control queue still runs, then the device, and the
// guest memory only after the device was reset and can no longer read it.
SorvanAdapter::~SorvanAdapter() {
  StopWorkThread();
  if (m_ResolutionEvent) SorvanHarnessCloseNamedEvent(m_ResolutionEvent, m_ResolutionEventHandle);
  m_ResolutionEvent = nullptr;
  m_ResolutionEventHandle = nullptr;
  // DestroyCursor and DestroyFrameBufferObj need a running control queue, so this choice has to
  // come before SorvanAdapterClose clears the ready flag.
  if (IsHardwareReady()) {
    DestroyCursor();
    DestroyFrameBufferObj(true);
  } else {
    // Nothing reaches a device that is not running; the objects go without commands.
    delete m_pCursor;
    delete m_pFrameBuf;
    m_pCursor = m_pFrameBuf = nullptr;
  }
  SorvanAdapterClose();
  // HWClose calls StopWorkThread again; that does nothing now, since the thread pointer is already
  // null.
  HWClose();
  if (m_ModeInfo) ExFreePoolWithTag(m_ModeInfo, SORVANBLOB_TAG);
  m_ModeInfo = nullptr;
  m_ModeCount = m_CurrentModeIndex = m_CustomModeIndex = 0;
  m_Id = 0;
  // The pool goes after the queues are closed, because draining them in SorvanAdapterClose still
  // returns buffers to it.
  m_Pool.Close();
  m_Pci.UnmapAll();
}

DXGKRNL_INTERFACE* SorvanAdapter::GetDxgkInterface() { return m_pDod->Interface(); }

bool SorvanAdapter::IsMsiEnabled() { return (m_Pci.m_InterruptFlags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0; }

// The ready state is a bit in the SorvanDod flags word, changed atomically there, so the adapter
// and its owner look at one and the same state.
bool SorvanAdapter::IsHardwareReady() const { return m_pDod->IsHardwareReady(); }
void SorvanAdapter::SetHardwareReady(bool on) { m_pDod->SetFlag(SORVANBLOB_HW_READY, on); }

// Runs `routine` under the interrupt lock of message 0. If the kernel refuses the call, the result
// stays FALSE and the caller's context is unchanged; the dequeue loops then see a null buffer and
// end.
BOOLEAN SorvanAdapter::SynchronizeExecution(PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  BOOLEAN result = FALSE;
  DXGKRNL_INTERFACE* k = m_pDod->Interface();
  NTSTATUS s = k->DxgkCbSynchronizeExecution(k->DeviceHandle, routine, context, 0, &result);
  if (!NT_SUCCESS(s)) SBTRACE(1, "%s DxgkCbSynchronizeExecution failed 0x%x\n", "SorvanAdapter::SynchronizeExecution", s);
  return result;
}

// Resource ids are never 0 (virtio-gpu's "no resource"), also after the counter wrapped.
ULONG SorvanAdapter::NewResourceId() {
  // One retry is enough: if the counter has just given 0, the following id is not 0.
  ULONG id = m_Idr.GetId();
  return id ? id : m_Idr.GetId();
}

// Brings up the device first, then the buffer pool, the worker, the mode list and the two
// segments. The order matters: the pool size is asked of the queues, and the segment size comes
// from the mode list. An early return undoes nothing here; the destructor releases whatever was
// made.
NTSTATUS SorvanAdapter::HWInit(const CM_RESOURCE_LIST* resources, DXGK_DISPLAY_INFORMATION* info) {
  if (!m_Pci.Init(m_pDod->Interface(), resources)) {
    SBTRACE(1, "Incomplete resources\n");
    SorvanBlobBreak();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS s = SorvanAdapterInit();
  if (!NT_SUCCESS(s)) {
    SBTRACE(1, "%s Failed initialize adapter %x\n", "SorvanAdapter::HWInit", s);
    SorvanBlobBreak();
    return s;
  }
  // SorvanAdapterInit has already given both queues a pointer to m_Pool, but the pool is set up
  // only here, with room for the needs of both. No command may be sent before this.
  ULONG count = SorvanQueue::QueryAllocation(&m_Virtio, 0) + SorvanQueue::QueryAllocation(&m_Virtio, 1);
  SBTRACE(1, "%s size %d\n", "SorvanAdapter::HWInit", count);
  if (count == 0) RtlAssert("size != 0", __FILE__, __LINE__, nullptr);
  if (!m_Pool.Init(count)) {
    SBTRACE(1, "Failed to initialize buffers\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Idr.Init(1);

  // Cleared before the thread exists; a flag left at 1 would make the new worker end at its first
  // wake-up.
  InterlockedExchange(&m_bStopWorkThread, 0);
  HANDLE thread = nullptr;
  s = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, this);
  if (NT_SUCCESS(s)) {
    // The object reference is what StopWorkThread waits on. It outlives the handle, which is
    // closed below whether or not the reference was obtained.
    s = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &m_pWorkThread, nullptr);
    if (!NT_SUCCESS(s)) {
      // A thread the adapter holds no object of is still stopped and waited for, by its handle.
      m_pWorkThread = nullptr;
      InterlockedExchange(&m_bStopWorkThread, 1);
      KeSetEvent(&m_ConfigUpdateEvent, 0, FALSE);
      ZwWaitForSingleObject(thread, FALSE, nullptr);
    }
    ZwClose(thread);
  }
  if (!NT_SUCCESS(s)) {
    SBTRACE(1, "%s failed to create system thread, status %x\n", "SorvanAdapter::HWInit", s);
    SorvanBlobBreak();
    return s;
  }

  // A failed mode list does not stop the set-up: both segments are still allocated, and this
  // status is returned at the end.
  NTSTATUS modes = BuildModeList(info);
  if (!NT_SUCCESS(modes)) {
    SBTRACE(1, "%s GetModeList failed with %x\n", "SorvanAdapter::HWInit", modes);
    SorvanBlobBreak();
  }

  // The segment is sized for the largest listed mode at 4 bytes a pixel, for the display handed in
  // through `info`, or for 16 MiB, whichever is greatest. 3840 x 2160 needs 33177600 bytes and
  // decides the size; 2560 x 1600 needs 16384000 and is raised to 16777216.
  ULONGLONG required = ULONGLONG{info->Height} * info->Pitch;
  ULONGLONG largest = 307200;
  for (ULONG i = 0; i < m_ModeCount; ++i) {
    ULONGLONG pixels = ULONGLONG{m_ModeInfo[i].VisScreenWidth} * m_ModeInfo[i].VisScreenHeight;
    if (pixels > largest) largest = pixels;
  }
  largest *= 4;
  ULONGLONG size = required > largest ? required : largest;
  if (size < 16 * kMiB) size = 16 * kMiB;

  CPciBar& bar0 = m_Pci.m_Bars[0];
  PHYSICAL_ADDRESS aperture = bar0.pa;
  ULONGLONG apertureLength = bar0.length;
  if (aperture.QuadPart) info->PhysicAddress = aperture;
  // A BAR that cannot hold the largest mode rules out the aperture, and the flag is cleared so
  // that other readers of the flags see that as well.
  if (size > apertureLength) m_pDod->SetFlag(SORVANBLOB_PHYS_MEM, false);

  bool ok;
  // The BAR is used only for 2D scan-out, and then in its full length. A blob resource is made
  // over guest pages, so blob scan-out takes system memory even when the BAR is big enough.
  if (!m_BlobScanout && (m_pDod->Flags() & SORVANBLOB_PHYS_MEM) && aperture.QuadPart && size <= apertureLength) {
    ok = m_FbSegment.Init(static_cast<ULONG>(apertureLength), aperture);
  } else {
    // System memory is at least as long as the BAR: a need of 16 MiB beside a 64 MiB BAR allocates
    // 64 MiB. The 2 GiB limit is tested before the narrowing cast and also keeps the segment's own
    // rounding and extra pages from overflowing.
    ULONGLONG bytes = size > apertureLength ? size : apertureLength;
    ok = bytes <= 0x80000000ull && m_FbSegment.Init(static_cast<ULONG>(bytes), PHYSICAL_ADDRESS{});
  }
  if (!ok) {
    SBTRACE(1, "%s failed to allocate FB memory segment\n", "SorvanAdapter::HWInit");
    SorvanBlobBreak();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // 0x4000 bytes are 64 x 64 pixels of 4 bytes. That is below the 1 MiB threshold, so the cursor
  // lives in pool memory.
  if (!m_CursorSegment.Init(SORVANBLOB_CURSOR_BYTES, PHYSICAL_ADDRESS{})) {
    SBTRACE(1, "%s failed to allocate Cursor memory segment\n", "SorvanAdapter::HWInit");
    SorvanBlobBreak();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return modes;
}

// Runs at start and again on return to D0. It follows the virtio order: features are agreed before
// queues are looked up, queues are ready before the device is told to go, and the ready flag is
// raised last, so code that tests it finds working queues.
NTSTATUS SorvanAdapter::SorvanAdapterInit() {
  if (IsHardwareReady()) {
    SBTRACE(1, "Already Initialized\n");
    SorvanBlobBreak();
    return STATUS_SUCCESS;
  }
  NTSTATUS s = virtio_device_initialize(&m_Virtio, &g_SorvanSystemOps, static_cast<SorvanPciDevice*>(this), IsMsiEnabled());
  if (!NT_SUCCESS(s)) {
    SBTRACE(1, "Failed to initialize virtio device, error %x\n", s);
    SorvanBlobBreak();
    return s;
  }
  // Set as soon as there is something to give back. If a later step fails, the ready flag stays
  // down and this is how SorvanAdapterClose knows to delete the queues.
  m_VirtioInitialised = true;
  auto fail = [&](NTSTATUS status) {
    virtio_add_status(&m_Virtio, VIRTIO_CONFIG_S_FAILED);
    SorvanBlobBreak();
    return status;
  };
  m_HostFeatures = virtio_get_features(&m_Virtio);
  m_GuestFeatures = 0;
  // Takes a feature only if the host offers it and reports whether it did. The shift is on 64-bit
  // values because bits such as 33 lie outside a ULONG.
  auto accept = [&](ULONG bit) {
    if (!((m_HostFeatures >> bit) & 1)) return false;
    m_GuestFeatures |= 1ull << bit;
    return true;
  };
  // The one feature the driver insists on. The others are optional, and the blob answer selects
  // how the frame buffer is scanned out.
  if (!accept(VIRTIO_F_VERSION_1)) return fail(STATUS_UNSUCCESSFUL);
  accept(VIRTIO_F_ACCESS_PLATFORM);
  accept(VIRTIO_GPU_F_EDID);
  m_BlobScanout = accept(VIRTIO_GPU_F_RESOURCE_BLOB);
  SBTRACE(1, "%s host features 0x%I64x guest features 0x%I64x blob scanout %d\n", "SorvanAdapter::SorvanAdapterInit",
          m_HostFeatures, m_GuestFeatures, m_BlobScanout ? 1 : 0);
  s = virtio_set_features(&m_Virtio, m_GuestFeatures);
  if (!NT_SUCCESS(s)) {
    SBTRACE(1, "%s virtio_set_features failed with %x\n", "SorvanAdapter::SorvanAdapterInit", s);
    return fail(s);
  }
  virtqueue* queues[2] = {};
  s = virtio_find_queues(&m_Virtio, 2, queues);
  if (!NT_SUCCESS(s)) {
    SBTRACE(1, "virtio_find_queues failed with error %x\n", s);
    return fail(s);
  }
  if (!m_CtrlQueue.Init(&m_Virtio, queues[0], &m_Pool, 0) || !m_CursorQueue.Init(&m_Virtio, queues[1], &m_Pool, 1)) {
    SBTRACE(1, "Failed to initialize virtio queues\n");
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  // Ring additions and control-queue completions meet under the ISR lock.
  m_CtrlQueue.SetSynchronizer(this);
  // Offsets 8 and 12 are num_scanouts and num_capsets in the virtio-gpu configuration space;
  // ConfigChanged uses offsets 0 and 4, events_read and events_clear.
  virtio_get_config(&m_Virtio, 8, &m_NumScanouts, 4);
  virtio_get_config(&m_Virtio, 12, &m_NumCapsets, 4);
  // The device's count drives request loops: virtio-gpu has at most 16 scan-outs.
  if (m_NumScanouts > SORVANBLOB_MAX_SCANOUTS) m_NumScanouts = SORVANBLOB_MAX_SCANOUTS;
  virtio_device_ready(&m_Virtio);
  SetHardwareReady(true);
  return STATUS_SUCCESS;
}

// Completed buffers the DPC has not taken (the interrupt is off by now): callbacks run so no
// waiter is left behind, then the buffers go back to the pool.
void SorvanAdapter::DrainCompletions() {
  // A lambda without captures can be passed as the kernel's routine, so the queue and the results
  // travel through this struct.
  struct Take {
    CtrlQueue* q;
    SorvanBufEntry* b;
    ULONG len;
  };
  for (;;) {
    Take t{&m_CtrlQueue, nullptr, 0};
    SynchronizeExecution(
        [](PVOID c) -> BOOLEAN {
          auto* x = static_cast<Take*>(c);
          x->b = x->q->DequeueBufferFromIsr(&x->len);
          return TRUE;
        },
        &t);
    if (!t.b) break;
    // Read before the callback runs: a buffer that is not released here may belong to its waiter
    // afterwards and must not be touched again.
    bool release = t.b->auto_release;
    if (t.b->complete) t.b->complete(t.b, t.b->complete_ctx);
    if (release) m_CtrlQueue.ReleaseBuffer(t.b);
  }
  ULONG len = 0;
  while (SorvanBufEntry* b = m_CursorQueue.DequeueCursor(&len)) m_CursorQueue.ReleaseBuffer(b);
}

// Stops the device but keeps the pool, the segments, the mode list and the worker, so
// SorvanAdapterInit alone can bring it back. Calling it on a stopped device does nothing, or just
// returns the queues of a failed bring-up.
void SorvanAdapter::SorvanAdapterClose() {
  if (!IsHardwareReady()) {
    if (m_VirtioInitialised) {
      // A failed bring-up: the transport may hold queues; give them back.
      virtio_delete_queues(&m_Virtio);
      m_VirtioInitialised = false;
    }
    return;
  }
  SetHardwareReady(false);
  // No new interrupt is taken now: an ISR already running ends before the barrier returns, and
  // a DPC already queued finishes first.
  SynchronizeExecution([](PVOID) -> BOOLEAN { return TRUE; }, nullptr);
  KeFlushQueuedDpcs();
  // Draining comes before the reset and before the queues close, while completed buffers can still
  // be taken from the rings.
  DrainCompletions();
  virtio_device_reset(&m_Virtio);
  m_CtrlQueue.Close();
  m_CursorQueue.Close();
  virtio_delete_queues(&m_Virtio);
  m_VirtioInitialised = false;
}

void SorvanAdapter::StopWorkThread() {
  if (!m_pWorkThread) return;
  // The flag goes up before the event. The other way round, the worker could use up the wake-up,
  // still read 0 and sleep again, and the wait below would not end.
  InterlockedExchange(&m_bStopWorkThread, 1);
  KeSetEvent(&m_ConfigUpdateEvent, 0, FALSE);
  // Negative means relative time, in units of 100 ns: 10,000,000 of them make one second.
  LONGLONG oneSecond = -10'000'000;
  // Compared with STATUS_SUCCESS itself because STATUS_TIMEOUT also counts as success for
  // NT_SUCCESS.
  if (KeWaitForSingleObject(m_pWorkThread, Executive, KernelMode, FALSE, &oneSecond) != STATUS_SUCCESS) {
    SBTRACE(1, "---> Failed to exit the worker thread\n");
    SorvanBlobBreak();
    // Not abandoned: the thread still works on this adapter, and on the segments freed next.
    KeWaitForSingleObject(m_pWorkThread, Executive, KernelMode, FALSE, nullptr);
  }
  ObDereferenceObject(m_pWorkThread);
  m_pWorkThread = nullptr;
}

// Frees the guest memory, so SorvanAdapterClose must have reset the device first. This method only
// lowers the ready flag and sends the device nothing.
NTSTATUS SorvanAdapter::HWClose() {
  SetHardwareReady(false);
  StopWorkThread();
  m_FbSegment.Close();
  m_CursorSegment.Close();
  return STATUS_SUCCESS;
}

// ---- Interrupts, DPC, display changes.

BOOLEAN SorvanAdapter::InterruptRoutine(ULONG message) {
  SBTRACE(5, "---> %s MessageNumber = %d\n", "SorvanAdapter::InterruptRoutine", message);
  LONG reasons = 0;
  if (!IsMsiEnabled()) {
    // Reading the status register also acknowledges the interrupt, so it is read once. Bit 0 does
    // not say which queue moved, hence both are marked. With neither bit set the interrupt is
    // another device's on a shared line, and FALSE passes it on.
    UCHAR isr = virtio_read_isr_status(&m_Virtio);
    if (isr & 1) reasons |= SORVANBLOB_WORK_CTRL | SORVANBLOB_WORK_CURSOR;
    if (isr & 2) reasons |= SORVANBLOB_WORK_CONFIG;
    if (!reasons) return FALSE;
  } else if (message == 0) {
    reasons = SORVANBLOB_WORK_CONFIG;
  } else if (message == 1) {
    reasons = SORVANBLOB_WORK_CTRL;
  } else if (message == 2) {
    reasons = SORVANBLOB_WORK_CURSOR;
  } else {
    SBTRACE(1, "---> %s Unknown Interrupt Reason MessageNumber%d\n", "SorvanAdapter::InterruptRoutine", message);
    return FALSE;
  }
  DXGKRNL_INTERFACE* k = m_pDod->Interface();
  if ((reasons & SORVANBLOB_WORK_CTRL) && (m_pDod->Flags() & SORVANBLOB_PRESENT_PROGRESS)) {
    DXGKARGCB_NOTIFY_INTERRUPT_DATA n;
    RtlZeroMemory(&n, sizeof n);
    n.InterruptType = DXGK_INTERRUPT_DISPLAYONLY_PRESENT_PROGRESS;
    n.DisplayOnlyPresentProgress.VidPnSourceId = 0;
    n.DisplayOnlyPresentProgress.ProgressId = DXGK_PRESENT_DISPLAYONLY_PROGRESS_ID_COMPLETE;
    k->DxgkCbNotifyInterrupt(k->DeviceHandle, &n);
  }
  // The bits are stored before the DPC is queued, so the DPC that follows finds them. Interrupts
  // that come before it runs simply add their bits.
  InterlockedOr(&m_PendingWork, reasons);
  k->DxgkCbQueueDpc(k->DeviceHandle);
  return TRUE;
}

void SorvanAdapter::DpcRoutine() {
  struct Take {
    CtrlQueue* q;
    SorvanBufEntry* b;
    ULONG len;
  };
  // Each exchange takes all the bits and clears them in one step. If the ISR adds the config bit
  // while the control queue is being drained, the next exchange returns it and the loop makes
  // another pass.
  for (LONG work = InterlockedExchange(&m_PendingWork, 0); work; work = InterlockedExchange(&m_PendingWork, 0)) {
    if (work & SORVANBLOB_WORK_CTRL) {
      for (;;) {
        // One buffer is taken per locked call, so the callback and the release run outside the ISR
        // lock.
        Take t{&m_CtrlQueue, nullptr, 0};
        SynchronizeExecution(
            [](PVOID c) -> BOOLEAN {
              auto* x = static_cast<Take*>(c);
              x->b = x->q->DequeueBufferFromIsr(&x->len);
              return TRUE;
            },
            &t);
        SorvanBufEntry* b = t.b;
        if (!b) break;
        SBTRACE(5, "---> %s m_CtrlQueue pvbuf = %p len = %d\n", "SorvanAdapter::DpcRoutine", b, t.len);
        // The response is read only as far as the device says it wrote.
        const GPU_CTRL_HDR* r = b->resp_buf && b->resp_size >= sizeof(GPU_CTRL_HDR) && t.len >= sizeof(GPU_CTRL_HDR)
                                    ? static_cast<const GPU_CTRL_HDR*>(b->resp_buf)
                                    : nullptr;
        // An error response is only traced. The buffer still goes through its callback and
        // release, so a waiter is woken after a failed command too.
        if (r && r->type >= VIRTIO_GPU_RESP_ERR_UNSPEC) SBTRACE(1, "!!!!! Command failed %d", r->type);
        if (r && r->type != VIRTIO_GPU_RESP_OK_NODATA)
          SBTRACE(2, "<--- %s type = %xlu flags = %lu fence_id = %llu ctx_id = %lu cmd_type = %lu\n",
                  "SorvanAdapter::DpcRoutine", r->type, r->flags, r->fence_id, r->ctx_id,
                  b->size >= sizeof(GPU_CTRL_HDR) ? static_cast<const GPU_CTRL_HDR*>(b->buf)->type : 0u);
        bool release = b->auto_release;
        if (b->complete) b->complete(b, b->complete_ctx);
        if (release) m_CtrlQueue.ReleaseBuffer(b);
      }
      // Commands held back by a full ring go out now that slots are free.
      m_CtrlQueue.Flush();
    }
    if (work & SORVANBLOB_WORK_CURSOR) {
      ULONG len = 0;
      while (SorvanBufEntry* b = m_CursorQueue.DequeueCursor(&len)) {
        SBTRACE(5, "---> %s m_CursorQueue pvbuf = %p len = %u\n", "SorvanAdapter::DpcRoutine", b, len);
        m_CursorQueue.ReleaseBuffer(b);
      }
    }
    if (work & SORVANBLOB_WORK_CONFIG) {
      SBTRACE(1, "---> %s ConfigChanged\n", "SorvanAdapter::DpcRoutine");
      // The display query waits for an answer that this DPC itself has to deliver, so it is left
      // to the worker thread.
      KeSetEvent(&m_ConfigUpdateEvent, 0, FALSE);
    }
  }
}

void SorvanAdapter::WorkerThread(PVOID context) {
  auto* a = static_cast<SorvanAdapter*>(context);
  // Display changes are handled ahead of ordinary work.
  KeSetPriorityThread(KeGetCurrentThread(), 16);
  for (;;) {
    KeWaitForSingleObject(&a->m_ConfigUpdateEvent, 0, 0, FALSE, nullptr);
    // The stop flag is tested before any work, so a change that arrives together with the stop
    // request is dropped. PsTerminateSystemThread does not return.
    if (a->m_bStopWorkThread) PsTerminateSystemThread(STATUS_SUCCESS);
    a->ConfigChanged();
  }
}

void SorvanAdapter::ConfigChanged() {
  SBTRACE(1, "<--> %s\n", "SorvanAdapter::ConfigChanged");
  // With the device powered down its configuration space is left alone, but listeners on the
  // resolution event are still woken.
  if (IsHardwareReady()) {
    ULONG events = 0;
    virtio_get_config(&m_Virtio, 0, &events, 4);
    if (events & VIRTIO_GPU_EVENT_DISPLAY) {
      GetDisplayInfo();
      ULONG clear = VIRTIO_GPU_EVENT_DISPLAY;
      // events_clear is write-to-clear: writing the display bit makes the device drop that bit
      // from events_read.
      virtio_set_config(&m_Virtio, 4, &clear, 4);
      UpdateChildStatus(true);
    }
  }
  if (m_ResolutionEvent) {
    SBTRACE(2, "NotifyResolutionEvent\n");
    // Set followed at once by clear makes a pulse: it releases threads already waiting, and one
    // that starts to wait later blocks until the next change.
    KeSetEvent(static_cast<KEVENT*>(m_ResolutionEvent), 0, FALSE);
    KeClearEvent(static_cast<KEVENT*>(m_ResolutionEvent));
  }
}

NTSTATUS SorvanAdapter::UpdateChildStatus(bool connected) {
  DXGK_CHILD_STATUS status;
  RtlZeroMemory(&status, sizeof status);
  status.Type = StatusConnection;
  status.ChildUid = 0;
  status.HotPlug.Connected = connected ? TRUE : FALSE;
  DXGKRNL_INTERFACE* k = m_pDod->Interface();
  NTSTATUS s = k->DxgkCbIndicateChildStatus(k->DeviceHandle, &status);
  if (!NT_SUCCESS(s))
    SBTRACE(2, "<--- %s DxgkCbIndicateChildStatus failed with status %x\n ", "SorvanAdapter::UpdateChildStatus", s);
  return s;
}

// ---- Power and escapes.

NTSTATUS SorvanAdapter::SetPowerState(DEVICE_POWER_STATE state, SorvanCurrentMode* current) {
  SBTRACE(1, "---> %s DevicePowerState = %d\n", "SorvanAdapter::SetPowerState", state);
  switch (state) {
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
      // The host resource is removed while the control queue still runs; after SorvanAdapterClose
      // no command could reach the device.
      DestroyFrameBufferObj(true);
      SorvanAdapterClose();
      // The mode record must not keep pointing at a frame buffer that is gone.
      current->FrameBuffer = nullptr;
      current->Flags &= ~SORVANBLOB_FB_ACTIVE;
      break;
    case PowerDeviceD0:
    case PowerDeviceUnspecified:
      // Only the device and its queues come back here; no frame buffer object is made, and the
      // active flag stays clear.
      SorvanAdapterInit();
      break;
    default:
      break;
  }
  return STATUS_SUCCESS;
}

void SorvanAdapter::CreateResolutionEvent() {
  // Repeated escapes keep the first event. A failed creation stores nothing, so the next escape
  // tries again.
  if (m_ResolutionEvent && m_ResolutionEventHandle) return;
  char name[64] = "\\BaseNamedObjects\\SorvanResolutionEvent";
  size_t n = 0;
  while (name[n]) ++n;
  // Digits come out lowest first and are appended in reverse: id 12 is stored as 2, 1 and ends the
  // name with "12". The do loop gives id 0 its "0". The fixed part has 39 characters, so ten
  // digits and the terminator still fit in 64.
  char digits[12];
  int d = 0;
  ULONG id = m_Id;
  do {
    digits[d++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id);
  while (d) name[n++] = digits[--d];
  name[n] = 0;
  HANDLE h = nullptr;
  PVOID e = SorvanHarnessCreateNamedEvent(name, FALSE, &h);
  if (!e) {
    SBTRACE(1, "<--> %s\n", "SorvanAdapter::CreateResolutionEvent");
    return;
  }
  KeClearEvent(static_cast<KEVENT*>(e));
  m_ResolutionEvent = e;
  m_ResolutionEventHandle = h;
}

NTSTATUS SorvanAdapter::Escape(const DXGKARG_ESCAPE* args) {
  // Eight bytes cover the 4-byte header and the 4-byte answer, so the writes at offsets 4 to 7
  // stay inside the buffer whatever the header claims. Its length field is only checked, not used
  // as a copy size.
  if (!args->pPrivateDriverData || args->PrivateDriverDataSize < 8) {
    SBTRACE(2, "%s buffer too small %d, should be at least %d\n", "SorvanAdapter::Escape", args->PrivateDriverDataSize, 8);
    return STATUS_INVALID_BUFFER_SIZE;
  }
  auto* bytes = static_cast<UCHAR*>(args->pPrivateDriverData);
  SorvanEscapeHeader h;
  RtlCopyMemory(&h, bytes, sizeof h);
  switch (h.type) {
    case SORVAN_ESC_GET_ADAPTER_ID:
      // The event is created before the id is returned, so a caller that builds the name from the
      // id finds it there.
      CreateResolutionEvent();
      if (h.length < 4) {
        SBTRACE(2, "%s buffer too small %d, should be at least %d\n", "SorvanAdapter::Escape", h.length, 4);
        return STATUS_INVALID_BUFFER_SIZE;
      }
      RtlCopyMemory(bytes + 4, &m_Id, 4);
      return STATUS_SUCCESS;
    case SORVAN_ESC_GET_CURRENT_MODE: {
      if (h.length < 4) {
        SBTRACE(2, "%s buffer too small %d, should be at least %d\n", "SorvanAdapter::Escape", h.length, 4);
        return STATUS_INVALID_BUFFER_SIZE;
      }
      // Reports the mode at m_CustomModeIndex, not the one at m_CurrentModeIndex. Mode() gives
      // null for an index outside the list, and the answer is then 0 x 0.
      const VIDEO_MODE_INFORMATION* custom = Mode(m_CustomModeIndex);
      USHORT w = custom ? static_cast<USHORT>(custom->VisScreenWidth) : 0;
      USHORT hh = custom ? static_cast<USHORT>(custom->VisScreenHeight) : 0;
      // Width comes first, then height, 16 bits each: 1920 x 1080 is written as 0x0780 at offset 4
      // and 0x0438 at offset 6.
      RtlCopyMemory(bytes + 4, &w, 2);
      RtlCopyMemory(bytes + 6, &hh, 2);
      return STATUS_SUCCESS;
    }
    default:
      SBTRACE(2, "%s: invalid Escape type 0x%x\n", "SorvanAdapter::Escape", h.type);
      return STATUS_INVALID_PARAMETER;
  }
}
