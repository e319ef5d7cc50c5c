/*
 * Runs one virtio GPU adapter for the display kernel: it brings the device up and down, takes its
 * interrupts and reports finished DMA work. StartDevice and PowerUp negotiate features and make
 * the two rings; SorvanAdapterClose undoes that and may be repeated. Completions travel from
 * InterruptRoutine through per-engine retirement lists, which restore submission order, to
 * m_Completed, and from there DpcRoutine runs the callbacks. Configuration changes go on from the
 * DPC to a worker thread at passive level. Interrupt, DPC and worker share atomic words, while a
 * running device's retirement lists are changed under the interrupt lock.
 */
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

volatile LONG g_SorvanAdapterCounter = 0;

namespace {

// These are bit positions, which AckFeature shifts by, unlike the DPC work bits below, which are
// masks and can be combined.
constexpr ULONG kGpuFeatureVirgl = 0;
constexpr ULONG kGpuFeatureEdid = 1;
constexpr ULONG kGpuFeatureBlob = 3;
constexpr ULONG kGpuFeatureContextInit = 4;
// DPC work bits: the control ring, the cursor ring, a configuration change.
constexpr LONG kDpcControl = 1;
constexpr LONG kDpcCursor = 2;
constexpr LONG kDpcConfig = 4;
// The system threads' priority for the configuration worker, above ordinary passive work.
constexpr KPRIORITY kWorkerPriority = 16;
// A worker that is slow to stop is reported each round and waited for again.
constexpr ULONG kWorkerStopRoundMs = 5000;

// Entries on m_Completed are linked through their staging member, so the entry starts that
// member's offset before the link.
SorvanBufEntry* fromCompleted(LIST_ENTRY* e) {
  return reinterpret_cast<SorvanBufEntry*>(reinterpret_cast<UCHAR*>(e) - offsetof(SorvanBufEntry, staging));
}

// Start, stop, close and the child-device calls run where they may wait and page: at passive level.
void assertPassive() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) RtlAssert("KeGetCurrentIrql() == PASSIVE_LEVEL", __FILE__, __LINE__, nullptr);
}

}  // namespace

SorvanAdapter::SorvanAdapter(DEVICE_OBJECT* pdo) : m_Pdo(pdo) {
  assertPassive();
  SorvanPrint(5, "---> %s\n", "SorvanAdapter::SorvanAdapter");
  RtlZeroMemory(&m_Kernel, sizeof m_Kernel);
  RtlZeroMemory(&m_DeviceInfo, sizeof m_DeviceInfo);
  RtlZeroMemory(&m_Virtio, sizeof m_Virtio);
  RtlZeroMemory(&m_Pci, sizeof m_Pci);
  RtlZeroMemory(m_Capsets, sizeof m_Capsets);
  RtlZeroMemory(m_Retire, sizeof m_Retire);
  RtlZeroMemory(const_cast<LONG*>(&m_LastFence[0][0]), sizeof m_LastFence);
  RtlZeroMemory(const_cast<LONG*>(&m_Outstanding[0][0]), sizeof m_Outstanding);
  RtlZeroMemory(const_cast<LONG*>(&m_PendingPreempt[0][0]), sizeof m_PendingPreempt);
  KeInitializeSpinLock(&m_CompletedLock);
  InitializeListHead(&m_Completed);
  KeInitializeEvent(&m_WorkerEvent, SynchronizationEvent, FALSE);
  // InterlockedIncrement returns the new value, so taking one off gives the first adapter id 0 and
  // the second id 1, even if two are constructed at once.
  m_Id = static_cast<ULONG>(InterlockedIncrement(&g_SorvanAdapterCounter) - 1);
  SorvanPrint(5, "<--- %s\n", "SorvanAdapter::SorvanAdapter");
}

// The order matters: SorvanAdapterClose resets the device while its registers are still mapped,
// then the memory it could have written to goes, and the mappings go last. Closing again after
// StopDevice is harmless, because the hardware-ready flag is already clear and no worker is left.
SorvanAdapter::~SorvanAdapter() {
  assertPassive();
  SorvanAdapterClose();
  DestroyResolutionEvent();
  HWClose();
  FreePageTableSegment();
  m_Id = 0;
  // The device was reset, so no buffer is in flight.
  m_Pool.Close();
  m_Pci.UnmapAll();
  SorvanPrint(5, "<--- %s\n", "virtual SorvanAdapter::~SorvanAdapter");
}

// Runs routine while the interrupt routine of the chosen message is held off, and hands back the
// routine's own answer. FALSE can therefore mean that the routine did not run or that it ran and
// said no.
BOOLEAN SorvanAdapter::SynchronizeExecution(PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  if (!routine) return FALSE;
  // The routines run here touch the control ring and the retirement lists, which the control
  // ring's interrupt routine changes without a lock: message-signalled, that is message 1.
  const ULONG message = IsMsiEnabled() ? 1 : 0;
  BOOLEAN result = FALSE;
  NTSTATUS s = m_Kernel.DxgkCbSynchronizeExecution(m_Kernel.DeviceHandle, routine, context, message, &result);
  // A synchronisation that did not happen ran nothing: the caller sees FALSE and refuses its work.
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "%s DxgkCbSynchronizeExecution failed 0x%x\n", "SorvanAdapter::SynchronizeExecution", s);
    return FALSE;
  }
  return result;
}

NTSTATUS SorvanAdapter::StartDevice(DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children) {
  assertPassive();
  if (!start || !kernel || !sources || !children) {
    RtlAssert("pDxgkStartInfo && pDxgkInterface && pNumberOfViews && pNumberOfChildren", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  // The callback table is copied first because the steps that follow reach the display kernel
  // through it. The device information comes next, since HWInit takes its resource list from
  // there.
  m_Kernel = *kernel;
  NTSTATUS s = m_Kernel.DxgkCbGetDeviceInformation(m_Kernel.DeviceHandle, &m_DeviceInfo);
  if (!NT_SUCCESS(s)) return s;
  if (!CheckHardware()) {
    SorvanPrint(2, "StartDevice failed to allocate memory\n");
    return STATUS_NO_MEMORY;
  }
  s = GetRegisterInfo();
  if (!NT_SUCCESS(s)) SorvanPrint(3, "GetRegisterInfo failed with status 0x%X\n", s);
  s = HWInit(m_DeviceInfo.TranslatedResourceList);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "HWInit failed with status 0x%X\n", s);
    return s;
  }
  s = AllocatePageTableSegment();
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "AllocatePageTableSegment failed with status 0x%X\n", s);
    return s;
  }
  s = SetRegisterInfo(m_Id, 0);
  if (!NT_SUCCESS(s)) return s;
  // The flag already stands while the display side starts, and is taken back if that fails.
  // QueryChildStatus bases its answer on the started state.
  m_Flags |= SORVAN_FLAG_STARTED;
  s = m_VidPN.Start(sources, children);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "SorvanaVidPN::Start failed with status 0x%X\n", s);
    SorvanBreak();
    m_Flags &= ~SORVAN_FLAG_STARTED;
    return STATUS_UNSUCCESSFUL;
  }
  SorvanPrint(5, "<--- %s\n", "SorvanAdapter::StartDevice");
  return STATUS_SUCCESS;
}

bool SorvanAdapter::EdidNegotiated() const { return (m_DriverFeatures >> kGpuFeatureEdid) & 1; }

// The timer and the worker both reach the frame buffer and the queues: they stop first, then the
// frame buffer goes while the control queue still carries its commands, then the device.
NTSTATUS SorvanAdapter::StopDevice() {
  assertPassive();
  SorvanPrint(5, "<---> %s\n", "SorvanAdapter::StopDevice");
  m_Flags &= ~SORVAN_FLAG_STARTED;
  m_VidPN.StopVSync();
  StopWorkThread();
  m_VidPN.Stop();
  SorvanAdapterClose();
  FreePageTableSegment();
  return STATUS_SUCCESS;
}

bool SorvanAdapter::CheckHardware() {
  assertPassive();
  UCHAR header[64];
  ULONG read = 0;
  NTSTATUS s = m_Kernel.DxgkCbReadDeviceSpace(m_Kernel.DeviceHandle, DXGK_WHICHSPACE_CONFIG, header, 0, 64, &read);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "DxgkCbReadDeviceSpace failed with status 0x%X\n", s);
    return false;
  }
  // Configuration space is little-endian: the bytes 0xF4, 0x1A at offset 0 give 0x1AF4. Another
  // vendor or device is refused before a register is mapped.
  USHORT vendor = static_cast<USHORT>(header[0] | header[1] << 8);
  USHORT device = static_cast<USHORT>(header[2] | header[3] << 8);
  SorvanPrint(4, "<--- %s VendorId = 0x%04X DeviceId = 0x%04X\n", "SorvanAdapter::CheckHardware", vendor, device);
  if (vendor != 0x1AF4 || device != 0x1050) return false;
  // Offset 0x0A of the PCI header is the subclass, which is 0 for a VGA-compatible display
  // controller. QueryChildRelations later picks the connector type by this flag.
  if (header[0x0A] == 0)
    m_Flags |= SORVAN_FLAG_VGA;
  else
    m_Flags &= ~SORVAN_FLAG_VGA;
  return true;
}

// Accepts a feature if the host offers it, and gathers the accepted bits in m_DriverFeatures: bit
// 3 adds 8. That word is what virtio_set_features is given, so a feature has to pass through here
// before that call.
bool SorvanAdapter::AckFeature(ULONG bit) {
  if (!((m_HostFeatures >> bit) & 1)) return false;
  m_DriverFeatures |= 1ull << bit;
  return true;
}

// Brings the virtio device from reset to running: features first, then queues, then the ready
// status. It is used by the first start and by each power-up, so it makes just what CloseHardware
// takes down; the pool, the id generators and the segments belong to HWInit and stay across a
// power-down.
NTSTATUS SorvanAdapter::SorvanAdapterInit() {
  assertPassive();
  SorvanPrint(5, "---> %s\n", "SorvanAdapter::SorvanAdapterInit");
  if (IsHardwareReady()) {
    SorvanPrint(1, "Already Initialized\n");
    SorvanBreak();
    return STATUS_SUCCESS;
  }
  NTSTATUS s = virtio_device_initialize(&m_Virtio, &g_SorvanSystemOps, static_cast<SorvanPciDevice*>(this), IsMsiEnabled());
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "Failed to initialize virtio device, error %x\n", s);
    SorvanBreak();
    return s;
  }
  // A PCI function has six BARs, so an index of 6 or more means that there is no shared-memory
  // window. The allocator then gets size 0 and refuses every request until it is initialized
  // again.
  m_Window.Init(m_Virtio.shm.bar < 6 ? m_Virtio.shm.length : 0);
  m_HostFeatures = virtio_get_features(&m_Virtio);
  m_DriverFeatures = 0;
  // Tells the host through the status register that the driver gave up, then passes the reason on.
  // The ready flag is not yet set at this point, so InterruptRoutine keeps refusing interrupts.
  auto fail = [&](NTSTATUS status) {
    virtio_add_status(&m_Virtio, VIRTIO_CONFIG_S_FAILED);
    SorvanBreak();
    return status;
  };
  // Virgl and, further down, virtio version 1 are required. Context init, blob and EDID are
  // optional: without them the start goes on, and m_DriverFeatures records what is missing.
  if (!AckFeature(kGpuFeatureVirgl)) {
    SorvanPrint(2, "Sorvan3D cannot start because virgl is not enabled\n");
    return fail(STATUS_NOT_SUPPORTED);
  }
  if (!AckFeature(kGpuFeatureContextInit))
    SorvanPrint(3, "VIRTIO_GPU_F_CONTEXT_INIT not supported; Venus contexts are unavailable\n");
  if (!AckFeature(kGpuFeatureBlob)) SorvanPrint(2, "VIRTIO_GPU_F_RESOURCE_BLOB not supported by host\n");
  AckFeature(kGpuFeatureEdid);
  if (!AckFeature(VIRTIO_F_VERSION_1)) return fail(STATUS_UNSUCCESSFUL);
  s = virtio_set_features(&m_Virtio, m_DriverFeatures);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "%s virtio_set_features failed with %x\n", "SorvanAdapter::SorvanAdapterInit", s);
    return fail(s);
  }
  virtqueue* queues[2] = {};
  s = virtio_find_queues(&m_Virtio, 2, queues);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "virtio_find_queues failed with error %x\n", s);
    return fail(s);
  }
  if (!m_CtrlQueue.Init(&m_Virtio, queues[0], &m_Pool, 0) || !m_CrsrQueue.Init(&m_Virtio, queues[1], &m_Pool, 1)) {
    SorvanPrint(1, "Failed to initialize virtio queues\n");
    return fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  m_CtrlQueue.SetSynchronizer(this);
  // The device configuration is read in four-byte fields: pending events at 0, event clear at 4,
  // the scanout count at 8 and the capset count at 12. ConfigChanged uses the first two. No
  // scanouts makes the adapter render-only, and SetPowerState then skips taking over the display.
  virtio_get_config(&m_Virtio, 8, &m_NumScanouts, 4);
  m_RenderOnly = m_NumScanouts == 0;
  virtio_get_config(&m_Virtio, 12, &m_NumCapsets, 4);
  virtio_device_ready(&m_Virtio);
  // InterruptRoutine tests both this word and the ready flag. They are opened last, so an
  // interrupt that comes earlier gets FALSE and does not reach queues that are still being made.
  InterlockedExchange(&m_InterruptsDisabled, 0);
  m_Flags |= SORVAN_FLAG_HW_READY;
  SorvanPrint(5, "<--- %s\n", "SorvanAdapter::SorvanAdapterInit");
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::HWInit(const CM_RESOURCE_LIST* resources) {
  assertPassive();
  SorvanPrint(4, "---> %s\n", "SorvanAdapter::HWInit");
  if (!m_Pci.Init(&m_Kernel, resources)) {
    SorvanPrint(1, "Incomplete resources\n");
    SorvanBreak();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS s = SorvanAdapterInit();
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "%s Failed initialize adapter %x\n", "SorvanAdapter::HWInit", s);
    SorvanBreak();
    return s;
  }
  // The pool is sized from both rings, so it can be made only after SorvanAdapterInit has found
  // them. The queues were handed its address beforehand, which is why commands have to wait until
  // Init below has succeeded.
  ULONG n = SorvanQueue::QueryAllocation(&m_Virtio, 0) + SorvanQueue::QueryAllocation(&m_Virtio, 1);
  SorvanPrint(1, "%s size %d\n", "SorvanAdapter::HWInit", n);
  if (n == 0) RtlAssert("size", "sorvan/sorvan3d/sorvan_adapter", 2911, nullptr);
  if (!m_Pool.Init(n)) {
    SorvanPrint(1, "Failed to initialize buffers\n");
    SorvanBreak();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (!m_ResourceIds.Init(1) || !m_ContextIds.Init(1)) {
    SorvanPrint(1, "Failed to initialize id generator\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The mask is gathered afresh on each start, while entries in m_Capsets may remain from an
  // earlier one: a set bit, not a filled entry, tells that the host offers a capset now. The query
  // uses the control queue, so it comes after the pool.
  m_CapsetMask = 0;
  NegotiateCapsets();
  // The segments outlive a power-down, so a start finds them made only the first time.
  if (!m_FbSegment.VirtualAddress()) {
    const CPciBar& bar0 = m_Pci.m_Bars[0];
    const ULONGLONG least = 0x4000000;
    PHYSICAL_ADDRESS pa{};
    // The frame buffer segment gets at least 0x4000000 bytes. A BAR of 0x1000000 thus gives a
    // segment of 0x4000000 with a zero address; a BAR of 0x8000000 gives its own length, and its
    // physical address too if the physical-memory flag is set.
    ULONGLONG size = bar0.length > least ? bar0.length : least;
    if ((m_Flags & SORVAN_FLAG_PHYS_MEM) && bar0.pa.QuadPart && bar0.length >= least) {
      pa = bar0.pa;
      size = bar0.length;
    }
    if (!m_FbSegment.Init(static_cast<SIZE_T>(size), pa)) {
      SorvanPrint(1, "%s failed to allocate FB memory segment\n", "SorvanAdapter::HWInit");
      SorvanBreak();
      m_FbSegment.Close();
      SorvanAdapterClose();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (!m_CursorSegment.VirtualAddress() && !m_CursorSegment.Init(0x4000, PHYSICAL_ADDRESS{})) {
    SorvanPrint(1, "%s failed to allocate cursor memory segment\n", "SorvanAdapter::HWInit");
    m_CursorSegment.Close();
    m_FbSegment.Close();
    SorvanAdapterClose();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The worker starts last, when the queues and the segments that its work may reach exist. If it
  // cannot start, the segments and the device are taken down again here.
  s = StartWorkThread();
  if (!NT_SUCCESS(s)) {
    m_CursorSegment.Close();
    m_FbSegment.Close();
    SorvanAdapterClose();
    return s;
  }
  SorvanPrint(4, "<--- %s\n", "SorvanAdapter::HWInit");
  return STATUS_SUCCESS;
}

// Asks the host for one capset after another and waits for each answer, so it needs a working
// control queue and pool. A failed query or an unusable id skips that index and does not fail the
// start; with no capset at all the adapter still comes up.
void SorvanAdapter::NegotiateCapsets() {
  // The count is the host's and is read again every round: the table has one entry per capset
  // id, so no more indices are asked than it has entries, whatever count the host claims.
  const ULONG most = sizeof m_Capsets / sizeof m_Capsets[0];
  for (ULONG i = 0; i < m_NumCapsets && i < most; ++i) {
    SorvanPrint(5, "%s querying capset info index=%d/%d\n", "SorvanAdapter::NegotiateCapsets", i, m_NumCapsets);
    SorvanBufEntry* b = nullptr;
    if (!m_CtrlQueue.AskCapsetInfo(&b, i)) {
      SorvanPrint(2, "%s AskCapsetInfo failed for index %d\n", "SorvanAdapter::NegotiateCapsets", i);
      virtio_get_config(&m_Virtio, 12, &m_NumCapsets, 4);
      continue;
    }
    const ULONG* r = static_cast<const ULONG*>(b->resp_buf);
    // The response header takes 24 bytes, six ULONGs, so the capset's own fields start at index 6.
    ULONG id = r[6], version = r[7], size = r[8];
    // The id becomes a bit of the 64-bit mask, so 63 is the highest that fits: id 2 sets mask 0x4.
    // Id 0 is refused, which leaves bit 0 clear. The check also keeps a host's number from
    // indexing beyond the table.
    if (id == 0 || id > 63) {
      SorvanPrint(3, "%s invalid capset response index=%d id=%d resp_type=0x%x\n", "SorvanAdapter::NegotiateCapsets",
                  i, id, r[0]);
    } else {
      m_Capsets[id] = {version, size, id};
      m_CapsetMask |= 1ull << id;
      SorvanPrint(1, "CAPSET INFO %d    id: %d; version: %d; size: %d\n", i, id, version, size);
    }
    m_CtrlQueue.ReleaseBuffer(b);
    virtio_get_config(&m_Virtio, 12, &m_NumCapsets, 4);
  }
  if (!m_CapsetMask)
    SorvanPrint(3, "%s no capsets negotiated (num_capsets=%d), continuing with limited functionality\n",
                "SorvanAdapter::NegotiateCapsets", m_NumCapsets);
}

// Reserves 16 MiB of physically contiguous, zeroed memory, once: a repeated call finds it and
// succeeds. A power-down keeps it, while StopDevice and the destructor free it.
NTSTATUS SorvanAdapter::AllocatePageTableSegment() {
  assertPassive();
  if (m_PageTable) return STATUS_SUCCESS;
  const ULONG size = 0x1000000;
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  // All bits set as the highest acceptable address means that the memory may lie anywhere.
  high.QuadPart = -1;
  m_PageTable = MmAllocateContiguousMemorySpecifyCache(size, low, high, boundary, MmCached);
  if (!m_PageTable) {
    SorvanPrint(2, "%s could not reserve %u bytes of contiguous memory for page tables\n",
                "SorvanAdapter::AllocatePageTableSegment", size);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(m_PageTable, size);
  m_PageTablePa = static_cast<ULONGLONG>(MmGetPhysicalAddress(m_PageTable).QuadPart);
  m_PageTableSize = size;
  // The number depends on whether the device has a shared-memory window, by the same BAR and
  // length that size m_Window. m_Virtio must be filled in by then, so StartDevice calls this after
  // HWInit.
  m_PageTableSegment = (m_Virtio.shm.bar < 6 && m_Virtio.shm.length) ? 3 : 2;
  SorvanPrint(4, "%s reserved %u bytes for page tables at physical %I64x\n", "SorvanAdapter::AllocatePageTableSegment",
              size, m_PageTablePa);
  return STATUS_SUCCESS;
}

void SorvanAdapter::FreePageTableSegment() {
  assertPassive();
  if (m_PageTable) MmFreeContiguousMemory(m_PageTable);
  m_PageTable = nullptr;
  m_PageTablePa = m_PageTableSize = 0;
  m_PageTableSegment = 0;
}

// Runs an empty routine under the interrupt lock of each message: 0 to 2 when message-signalled,
// otherwise 0 alone. When the call returns, an interrupt routine that was running for that message
// has finished. The disabled word must be set before, so that a later one turns back at its first
// test.
void SorvanAdapter::SynchronizeInterruptsForClose() {
  const ULONG last = IsMsiEnabled() ? 2 : 0;
  for (ULONG message = 0; message <= last; ++message) {
    BOOLEAN answer = FALSE;
    NTSTATUS s = m_Kernel.DxgkCbSynchronizeExecution(
        m_Kernel.DeviceHandle, [](PVOID) -> BOOLEAN { return TRUE; }, nullptr, message, &answer);
    // With the interrupt already disconnected there is no routine left to wait for, so these two
    // statuses count as done.
    if (s == STATUS_DELETE_PENDING || s == STATUS_DEVICE_REMOVED) {
      SorvanPrint(3, "%s message=%lu interrupt already disconnected (status=0x%x)\n",
                  "SorvanAdapter::SynchronizeInterruptsForClose", message, s);
      continue;
    }
    if (!NT_SUCCESS(s) || !answer) {
      SorvanPrint(1, "%s failed message=%lu status=0x%x callback=%u -> bugcheck\n",
                  "SorvanAdapter::SynchronizeInterruptsForClose", message, s, unsigned(answer));
      // Going on would free rings that an interrupt routine may still be using, so the machine is
      // stopped, with the message, status and answer as parameters.
      KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5352536B, message, ULONG_PTR(ULONG(s)), answer);
    }
  }
}

// Stops the users of the queues, the vsync timer and the worker, before the queues go. StopDevice,
// a power-down, the destructor and failed starts all end here, in some cases one after the other;
// the second pass finds nothing running and skips the hardware. Clearing the window makes its
// allocator refuse requests until the next initialization.
void SorvanAdapter::SorvanAdapterClose() {
  assertPassive();
  SorvanPrint(1, "---> %s\n", "SorvanAdapter::SorvanAdapterClose");
  m_VidPN.StopVSync();
  StopWorkThread();
  if (IsHardwareReady()) CloseHardware();
  m_Window.Clear();
  SorvanPrint(1, "<--- %s\n", "SorvanAdapter::SorvanAdapterClose");
}

void SorvanAdapter::CloseHardware() {
  InterlockedExchange(&m_InterruptsDisabled, 1);
  // After this no interrupt routine runs, and with the word set none claims the device again.
  SynchronizeInterruptsForClose();
  // The device is asked for no more interrupts on either ring.
  virtqueue* rings[2] = {m_CtrlQueue.Ring(), m_CrsrQueue.Ring()};
  // A queue that was not found has no ring here, hence the test for null.
  for (virtqueue* vq : rings)
    if (vq) vq->ops->disable_cb(vq);
  // The ISR may be draining the ring right now: reset under the interrupt lock. Should that
  // synchronisation fail, no interrupt routine runs any more (see above), and the device must
  // stop writing into the rings before they are freed: reset it directly.
  const BOOLEAN reset = SynchronizeExecution([](PVOID c) -> BOOLEAN {
    auto* a = static_cast<SorvanAdapter*>(c);
    virtio_device_reset(&a->m_Virtio);
    return TRUE;
  }, this);
  if (!reset) virtio_device_reset(&m_Virtio);
  // No interrupt comes any more; let a DPC already queued finish, then complete what it left.
  KeFlushQueuedDpcs();
  ProcessCompletedBuffers();
  // Work and a configuration change noted for this start are not carried into the next one.
  InterlockedExchange(&m_DpcWork, 0);
  KeClearEvent(&m_WorkerEvent);
  // The queues close after the completed buffers were processed, because that step still releases
  // buffers through m_CtrlQueue.
  m_CtrlQueue.Close();
  m_CrsrQueue.Close();
  virtio_delete_queues(&m_Virtio);
  virtio_device_shutdown(&m_Virtio);
  // DMA commands the device will never complete now: their fences stay unsignalled.
  for (auto& row : m_Retire) {
    for (auto& list : row) {
      while (SorvanCommand* c = list.head) {
        // The head moves on before Discard, so the loop does not read the command afterwards. A
        // completion buffer is still held here if the command finished but waited behind an older
        // one; it goes back to the pool without its callback being run.
        list.head = c->m_Next;
        if (c->m_CompletionBuf) m_Pool.FreeBuf(c->m_CompletionBuf);
        c->m_CompletionBuf = nullptr;
        // Its allocations are idle again and its DMA buffer's private data no longer names it.
        c->Discard();
      }
      list.tail = nullptr;
    }
  }
  m_Flags &= ~SORVAN_FLAG_HW_READY;
}

// Releases what outlives a power-down. The worker stops first because a configuration change it
// handles may touch the display, and the cursor goes before the segment it may lie in.
void SorvanAdapter::HWClose() {
  assertPassive();
  SorvanPrint(4, "---> %s\n", "SorvanAdapter::HWClose");
  StopWorkThread();
  DestroyCursor();
  m_CursorSegment.Close();
  m_FbSegment.Close();
  SorvanPrint(4, "<--- %s\n", "SorvanAdapter::HWClose");
}

NTSTATUS SorvanAdapter::StartWorkThread() {
  assertPassive();
  if (m_Worker) return STATUS_SUCCESS;
  // StopWorkThread leaves this word at 1, even if there was no worker. It has to be cleared before
  // the thread exists, or the new worker would end at its first wake-up.
  InterlockedExchange(&m_WorkerStop, 0);
  HANDLE thread = nullptr;
  NTSTATUS s = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkerThread, this);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "%s failed to create system thread, status 0x%x\n", "SorvanAdapter::StartWorkThread", s);
    return s;
  }
  PVOID object = nullptr;
  s = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(s)) {
    // A running thread the driver cannot wait for could outlive the adapter it works on.
    SorvanPrint(1, "%s failed to reference system thread, status 0x%x -> bugcheck\n", "SorvanAdapter::StartWorkThread",
                s);
    KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5252536B /* "kSRR" */, (ULONG_PTR)thread, (ULONG_PTR)(LONGLONG)s, 0);
  }
  // The object reference keeps the thread object alive for the wait in StopWorkThread, which drops
  // it, so the handle is no longer needed.
  ZwClose(thread);
  m_Worker = object;
  return STATUS_SUCCESS;
}

// Ends the worker and waits until it is gone, however long that takes, since it works on this
// adapter's memory. It must not be called from the worker itself, which would then wait for its
// own end. Without a worker it returns at once, so callers need not check.
void SorvanAdapter::StopWorkThread() {
  assertPassive();
  InterlockedExchange(&m_WorkerStop, 1);
  if (!m_Worker) return;
  // The stop word is set before the event, so the worker that this wakes is sure to see it.
  KeSetEvent(&m_WorkerEvent, 0, FALSE);
  // A negative timeout is relative, in units of 100 ns: 5000 ms times 10000 gives 50,000,000
  // units, or five seconds a round.
  LONGLONG round = -LONGLONG(kWorkerStopRoundMs) * 10000;
  for (ULONG rounds = 1;; ++rounds) {
    NTSTATUS s = KeWaitForSingleObject(m_Worker, Executive, KernelMode, FALSE, &round);
    if (s == STATUS_SUCCESS) break;
    if (s == STATUS_TIMEOUT) {
      SorvanPrint(3, "%s worker still stopping after %lu x %u ms thread=%p\n", "SorvanAdapter::StopWorkThread", rounds,
                  kWorkerStopRoundMs, m_Worker);
      continue;
    }
    SorvanPrint(1, "%s permanent worker wait failure status=0x%x thread=%p -> bugcheck\n",
                "SorvanAdapter::StopWorkThread", s, m_Worker);
    KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5452536B /* "kSRT" */, (ULONG_PTR)m_Worker, (ULONG_PTR)(LONGLONG)s,
                 rounds);
  }
  ObDereferenceObject(m_Worker);
  m_Worker = nullptr;
}

// Sleeps until DpcRoutine reports a configuration change or StopWorkThread wants it to end. The
// event resets itself on wake-up, and a change signalled while the worker is busy leaves it set,
// so another round follows; several changes in that time become one round.
void SorvanAdapter::WorkerThread(PVOID context) {
  auto* a = static_cast<SorvanAdapter*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), kWorkerPriority);
  while (true) {
    KeWaitForSingleObject(&a->m_WorkerEvent, 0, 0, FALSE, nullptr);
    // The stop word is looked at before the device is touched. PsTerminateSystemThread does not
    // return, so nothing below runs once a stop is seen.
    if (a->m_WorkerStop) PsTerminateSystemThread(STATUS_SUCCESS);
    a->ConfigChanged();
    if (a->m_ResolutionEvent) {
      SorvanPrint(2, "NotifyResolutionEvent\n");
      KeSetEvent(static_cast<KEVENT*>(a->m_ResolutionEvent), 0, FALSE);
    }
  }
}

// Handles bit 0 of the event word, the display change; other bits are left alone. Writing 1 to the
// clear field at offset 4 acknowledges it to the host. This runs on the worker, not in the DPC,
// because UpdateChildStatus has to be called at passive level.
void SorvanAdapter::ConfigChanged() {
  SorvanPrint(1, "<--> %s\n", "SorvanAdapter::ConfigChanged");
  ULONG events = 0;
  virtio_get_config(&m_Virtio, 0, &events, 4);
  if (events & 1) {
    m_VidPN.GetDisplayInfo();
    ULONG clear = 1;
    virtio_set_config(&m_Virtio, 4, &clear, 4);
    // An unplug and a replug make the display kernel enumerate the monitor's modes again.
    UpdateChildStatus(false);
    UpdateChildStatus(true);
  }
}

NTSTATUS SorvanAdapter::UpdateChildStatus(bool connected) {
  assertPassive();
  DXGK_CHILD_STATUS status{};
  status.Type = StatusConnection;
  status.ChildUid = 0;
  status.HotPlug.Connected = connected ? TRUE : FALSE;
  NTSTATUS s = m_Kernel.DxgkCbIndicateChildStatus(m_Kernel.DeviceHandle, &status);
  if (!NT_SUCCESS(s))
    SorvanPrint(2, "<--- %s DxgkCbIndicateChildStatus failed with status %x\n", "SorvanAdapter::UpdateChildStatus", s);
  return s;
}

// Finds out what the device wants, takes finished buffers off the control ring and leaves the
// remaining work to DpcRoutine. FALSE tells the system that the interrupt was not this device's,
// as during a close. The cursor ring is not drained here; its bit just travels on to the DPC.
BOOLEAN SorvanAdapter::InterruptRoutine(ULONG message) {
  if (__atomic_load_n(&m_InterruptsDisabled, __ATOMIC_ACQUIRE) || !IsHardwareReady()) return FALSE;
  SorvanPrint(5, "---> %s MessageNumber = %d\n", "SorvanAdapter::InterruptRoutine", int(message));
  LONG work = 0;
  if (IsMsiEnabled()) {
    // Vector 0 is the configuration change, 1 the control queue, 2 the cursor queue.
    if (message == 0) work = kDpcConfig;
    else if (message == 1) work = kDpcControl;
    else if (message == 2) work = kDpcCursor;
    else {
      SorvanPrint(1, "---> %s Unknown Interrupt Reason MessageNumber%d\n", "SorvanAdapter::InterruptRoutine",
                  int(message));
      return FALSE;
    }
  } else {
    // A line interrupt does not say which ring: both are looked at.
    UCHAR isr = virtio_read_isr_status(&m_Virtio);
    if (isr & 1) work |= kDpcControl | kDpcCursor;
    if (isr & 2) work |= kDpcConfig;
    if (!work) return FALSE;
  }
  if (work & kDpcControl) {
    ULONG len = 0;
    while (SorvanBufEntry* b = m_CtrlQueue.DequeueBufferFromIsr(&len)) {
      // Buffers that do not belong to a DMA command need no ordering and go straight to the DPC,
      // with the written length kept in used_len. The others pass through the retirement lists.
      if (b->complete != SorvanCommand::PacketCompleted || !b->complete_ctx) {
        b->used_len = len;
        ExInterlockedInsertTailList(&m_Completed, &b->staging, &m_CompletedLock);
        continue;
      }
      RetireFromIsr(static_cast<SorvanCommand*>(b->complete_ctx), b, len);
    }
  }
  // A pending flip's vertical sync rides on any of the device's interrupts, while the display
  // kernel wants vsync at all.
  if (InterlockedCompareExchange(&m_VsyncSwitch, 0, 0) && InterlockedExchange(&m_VidPN.m_VSyncPending, 0)) {
    DXGKARGCB_NOTIFY_INTERRUPT_DATA vsync;
    RtlZeroMemory(&vsync, sizeof vsync);
    vsync.InterruptType = DXGK_INTERRUPT_CRTC_VSYNC;
    vsync.CrtcVsync.VidPnTargetId = 0;
    m_VidPN.DequeueSourceAddress(&vsync.CrtcVsync.PhysicalAddress);
    m_Kernel.DxgkCbNotifyInterrupt(m_Kernel.DeviceHandle, &vsync);
  }
  // The bits are added before the DPC is queued. If one is already queued, it picks them up as
  // well, since it takes the whole word at once.
  InterlockedOr(&m_DpcWork, work);
  m_Kernel.DxgkCbQueueDpc(m_Kernel.DeviceHandle);
  SorvanPrint(5, "<--- %s\n", "SorvanAdapter::InterruptRoutine");
  return TRUE;
}

// Reports DMA commands to the display kernel in the order TrackCommand listed them, whatever order
// the host finishes them in. With fences 5, 6 and 7 listed, a completion of 6 just stores its
// buffer; when 5 completes, 5 and 6 are both reported and 7 waits. It runs in the interrupt
// routine of the control ring, which is what protects the lists.
void SorvanAdapter::RetireFromIsr(SorvanCommand* cmd, SorvanBufEntry* b, ULONG len) {
  const auto* h = static_cast<const GPU_CTRL_HDR*>(b->buf);
  // For a request with a ring index, the answer must be a full header of type OK without data,
  // carrying the fence flag and the request's fence id. Otherwise the command is marked failed,
  // and the loop below stops at it: neither it nor those behind it in the same list are reported,
  // until CloseHardware discards them.
  if (h->flags & VIRTIO_GPU_FLAG_INFO_RING_IDX) {
    const auto* r = len >= sizeof(GPU_CTRL_HDR) ? static_cast<const GPU_CTRL_HDR*>(b->resp_buf) : nullptr;
    if (!r || r->type != VIRTIO_GPU_RESP_OK_NODATA || !(r->flags & VIRTIO_GPU_FLAG_FENCE) || r->fence_id != h->fence_id) {
      InterlockedExchange(&cmd->m_TimelineFailed, 1);
      SorvanPrint(2, "%s GPU timeline response failed owner=sorvan3d fence=%u len=%u response=%#x; DMA retained for timeout/reset\n",
                  "SorvanAdapter::InterruptRoutine", cmd->m_Fence, len, r ? r->type : 0);
    }
  }
  ULONG fence, node, engine;
  // On false the command is not finished by this packet: the buffer goes to the DPC like an
  // ordinary one and the command stays listed.
  if (!cmd->OnPacketCompletedFromIsr(&fence, &node, &engine)) {
    b->used_len = len;
    ExInterlockedInsertTailList(&m_Completed, &b->staging, &m_CompletedLock);
    return;
  }
  // From here on the stored buffer is the mark of a finished command, which the loop below tests.
  cmd->m_CompletionBuf = b;
  cmd->m_CompletionLen = len;
  if (node >= 8 || engine >= 8) return;
  auto& list = m_Retire[node][engine];
  while (SorvanCommand* head = list.head) {
    if (!head->m_CompletionBuf || head->m_TimelineFailed) break;
    list.head = head->m_Next;
    if (!list.head) list.tail = nullptr;
    // This also moves m_LastFence forward, so it has to come before the preemption record below,
    // which reports that value as the last completed fence.
    if (ShouldNotifyDmaFence(head->m_Fence, node, engine)) {
      DXGKARGCB_NOTIFY_INTERRUPT_DATA n{};
      n.InterruptType = DXGK_INTERRUPT_DMA_COMPLETED;
      n.DmaCompleted.SubmissionFenceId = head->m_Fence;
      n.DmaCompleted.NodeOrdinal = node;
      n.DmaCompleted.EngineOrdinal = engine;
      m_Kernel.DxgkCbNotifyInterrupt(m_Kernel.DeviceHandle, &n);
    }
    RecordDmaCompletionForPreemptionFromIsr(head->m_Fence, node, engine);
    // Everything needed from the command is read before the buffer is queued: after the insert, a
    // DPC on another processor may already be running its callback.
    SorvanBufEntry* done = head->m_CompletionBuf;
    head->m_CompletionBuf = nullptr;
    done->used_len = head->m_CompletionLen;
    ExInterlockedInsertTailList(&m_Completed, &done->staging, &m_CompletedLock);
  }
}

// Appends a command to the retirement list of its node and engine, under the interrupt lock. Call
// it before the command's packets can complete, because it clears the buffer mark that
// RetireFromIsr sets. On FALSE the command is not listed, either because node or engine exceeds 7
// or because the synchronization failed.
BOOLEAN SorvanAdapter::TrackCommand(SorvanCommand* cmd) {
  if (cmd->m_Node > 7 || cmd->m_Engine > 7) return FALSE;
  struct Ctx { SorvanAdapter* a; SorvanCommand* c; } ctx{this, cmd};
  return SynchronizeExecution([](PVOID p) -> BOOLEAN {
    auto* x = static_cast<Ctx*>(p);
    x->c->m_Next = nullptr;
    x->c->m_CompletionBuf = nullptr;
    x->c->m_CompletionLen = 0;
    x->c->m_TimelineFailed = 0;
    auto& list = x->a->m_Retire[x->c->m_Node][x->c->m_Engine];
    if (list.tail) list.tail->m_Next = x->c; else list.head = x->c;
    list.tail = x->c;
    return TRUE;
  }, &ctx);
}

// Counts a DMA buffer as outstanding on its engine; RecordDmaCompletionForPreemptionFromIsr takes
// it off again. A submission made while a preemption is pending delays that preemption's notice,
// since it is sent when the count reaches zero.
void SorvanAdapter::RecordDmaSubmittedForPreemption(ULONG fence, ULONG node, ULONG engine, ULONG contextId,
                                                     HANDLE ownerPid) {
  if (node >= 8 || engine >= 8) {
    SorvanPrint(3, "%s skipped_out_of_range fence=%u node=%u engine=%u ctx_id=%u owner_pid=%p\n",
                "SorvanAdapter::RecordDmaSubmittedForPreemption", fence, node, engine, contextId, ownerPid);
    return;
  }
  LONG n = InterlockedIncrement(&m_Outstanding[node][engine]);
  if (m_PendingPreempt[node][engine])
    SorvanPrint(3, "%s submit_while_preempt_pending fence=%u pending_preempt=%ld outstanding=%ld node=%u engine=%u ctx_id=%u owner_pid=%p\n",
                "SorvanAdapter::RecordDmaSubmittedForPreemption", fence, m_PendingPreempt[node][engine], n, node, engine,
                contextId, ownerPid);
}

// Fences run on a 32-bit counter that wraps: "newer" is a positive signed distance.
bool SorvanAdapter::ShouldNotifyDmaFence(ULONG fence, ULONG node, ULONG engine) {
  if (node >= 8 || engine >= 8) {
    SorvanPrint(3, "%s fence=%u node=%u engine=%u out of tracked range; notify without monotonic check ctx_id=%u owner_pid=%p\n",
                "SorvanAdapter::ShouldNotifyDmaFence", fence, node, engine, 0u, nullptr);
    return true;
  }
  volatile LONG* slot = &m_LastFence[node][engine];
  // Raises the last notified fence atomically and starts over if another processor changed it in
  // between. After 0xFFFFFFFE, fence 3 is five steps ahead and passes despite the wrap; 0xFFFFFFFE
  // again or 0xFFFFFFF0 is filtered. A stored 0 means that nothing was notified yet, so the first
  // fence passes whatever its value.
  for (;;) {
    ULONG v = static_cast<ULONG>(*slot);
    if (v != 0 && !SorvanFenceAfter(fence, v)) break;
    if (InterlockedCompareExchange(slot, static_cast<LONG>(fence), static_cast<LONG>(v)) == static_cast<LONG>(v)) return true;
  }
  LONG n = InterlockedIncrement(&m_StaleCount);
  SorvanPrint(3, "%s stale/duplicate DMA completion observed (filtered) fence=%u last_notified=%u node=%u engine=%u ctx_id=%u owner_pid=%p count=%ld\n",
              "SorvanAdapter::ShouldNotifyDmaFence", fence, static_cast<ULONG>(*slot), node, engine, 0u, nullptr, n);
  return false;
}

// Takes a retired command off the outstanding count and, when the engine has drained, sends the
// preemption notice that PreemptCommand put off. The count is lowered before the pending word is
// read, the reverse of the order in PreemptCommand, so at least one side notices the other.
void SorvanAdapter::RecordDmaCompletionForPreemptionFromIsr(ULONG fence, ULONG node, ULONG engine) {
  if (node >= 8 || engine >= 8) return;
  LONG n = InterlockedDecrement(&m_Outstanding[node][engine]);
  if (n < 0) {
    SorvanPrint(3, "%s outstanding_underflow fence=%u node=%u engine=%u ctx_id=%u owner_pid=%p\n",
                "SorvanAdapter::RecordDmaCompletionForPreemptionFromIsr", fence, node, engine, 0u, nullptr);
    // A completion without a counted submission must not leave the count negative, or later
    // submissions would look drained too early. It is set to zero and treated as drained.
    InterlockedExchange(&m_Outstanding[node][engine], 0);
    n = 0;
  }
  if (n > 0) return;
  // The exchange takes the pending fence, so a notice is sent by whichever side gets the nonzero
  // value and not by both.
  ULONG pending = static_cast<ULONG>(InterlockedExchange(&m_PendingPreempt[node][engine], 0));
  if (pending)
    NotifyDmaPreempted(pending, static_cast<ULONG>(m_LastFence[node][engine]), node, engine, true, "dma_drained");
}

namespace {
struct PreemptNotice {
  DXGKRNL_INTERFACE* kernel;
  DXGKARGCB_NOTIFY_INTERRUPT_DATA data;
};
}  // namespace

void SorvanAdapter::NotifyDmaPreempted(ULONG preemptFence, ULONG lastCompleted, ULONG node, ULONG engine, bool fromIsr,
                                       const char* reason) {
  PreemptNotice n{&m_Kernel, {}};
  n.data.InterruptType = DXGK_INTERRUPT_DMA_PREEMPTED;
  n.data.DmaPreempted.PreemptionFenceId = preemptFence;
  n.data.DmaPreempted.LastCompletedFenceId = lastCompleted;
  n.data.DmaPreempted.NodeOrdinal = node;
  n.data.DmaPreempted.EngineOrdinal = engine;
  LONG count = InterlockedIncrement(&m_PreemptNotifies);
  // Logs the first 16 notices and then those whose count is a power of two, 32, 64, 128 and so on,
  // to keep the log short. PreemptCommand thins its messages the same way.
  if (count <= 16 || (count & (count - 1)) == 0)
    SorvanPrint(5, "%s preemption_notify[%ld] reason=%s preempt_fence=%u last_completed=%u node=%u engine=%u from_isr=%u\n",
                "SorvanAdapter::NotifyDmaPreempted", count, reason ? reason : "unknown", preemptFence, lastCompleted, node,
                engine, fromIsr ? 1u : 0u);
  // Within the interrupt routine the notice can go out directly, and InterruptRoutine queues the
  // DPC at its end. Elsewhere the call has to be made under the interrupt lock, and the DPC must
  // be queued here.
  if (fromIsr) {
    m_Kernel.DxgkCbNotifyInterrupt(m_Kernel.DeviceHandle, &n.data);
    return;
  }
  BOOLEAN ok = FALSE;
  NTSTATUS s = m_Kernel.DxgkCbSynchronizeExecution(m_Kernel.DeviceHandle, [](PVOID p) -> BOOLEAN {
    auto* x = static_cast<PreemptNotice*>(p);
    x->kernel->DxgkCbNotifyInterrupt(x->kernel->DeviceHandle, &x->data);
    x->kernel->DxgkCbQueueDpc(x->kernel->DeviceHandle);
    return TRUE;
  }, &n, 0, &ok);
  if (!NT_SUCCESS(s) || !ok) {
    SorvanPrint(2, "%s preemption_notify_sync_failed status=0x%x callback=%u preempt_fence=%u node=%u engine=%u\n",
                "SorvanAdapter::NotifyDmaPreempted", s, ok, preemptFence, node, engine);
    m_Kernel.DxgkCbNotifyInterrupt(m_Kernel.DeviceHandle, &n.data);
    m_Kernel.DxgkCbQueueDpc(m_Kernel.DeviceHandle);
  }
}

// The hardware queue is not interrupted: a preemption is answered once the engine has nothing
// outstanding. An idle engine gets its notice at once; otherwise the fence is stored and the last
// completion sends the notice. Success means that the request was accepted, not that the notice
// has gone out.
NTSTATUS SorvanAdapter::PreemptCommand(const DXGKARG_PREEMPTCOMMAND* a) {
  if (!a) {
    InterlockedIncrement(&m_InvalidPreempts);
    return STATUS_INVALID_PARAMETER;
  }
  if (a->NodeOrdinal > 7 || a->EngineOrdinal > 7) {
    LONG n = InterlockedIncrement(&m_InvalidPreempts);
    SorvanPrint(2, "%s invalid_preemption[%ld] preempt_fence=%u node=%u engine=%u flags=0x%x\n", "SorvanAdapter::PreemptCommand",
                n, a->PreemptionFenceId, a->NodeOrdinal, a->EngineOrdinal, a->Flags);
    return STATUS_INVALID_PARAMETER;
  }
  ULONG node = a->NodeOrdinal, engine = a->EngineOrdinal;
  const LONG request = InterlockedIncrement(&m_PreemptRequests);
  const LONG outstanding = __atomic_load_n(&m_Outstanding[node][engine], __ATOMIC_SEQ_CST);
  const ULONG lastCompleted = static_cast<ULONG>(__atomic_load_n(&m_LastFence[node][engine], __ATOMIC_SEQ_CST));
  if (outstanding > 0) {
    LONG previous = InterlockedExchange(&m_PendingPreempt[node][engine], static_cast<LONG>(a->PreemptionFenceId));
    LONG deferred = InterlockedIncrement(&m_DeferredPreempts);
    if (deferred <= 16 || (deferred & (deferred - 1)) == 0)
      SorvanPrint(5, "%s preemption_deferred[%ld] request=%ld preempt_fence=%u previous_pending=%ld outstanding=%ld last_completed=%u node=%u engine=%u flags=0x%x\n",
                  "SorvanAdapter::PreemptCommand", deferred, request, a->PreemptionFenceId, previous, outstanding,
                  lastCompleted, node, engine, a->Flags);
    // The engine may have drained between the first read and the store of the fence, in which case
    // its last completion saw nothing pending. The count is therefore read again after the store;
    // if it is zero, the notice is sent from here, unless a completion has already taken the
    // fence.
    if (__atomic_load_n(&m_Outstanding[node][engine], __ATOMIC_SEQ_CST) > 0) return STATUS_SUCCESS;
    ULONG pending = static_cast<ULONG>(InterlockedExchange(&m_PendingPreempt[node][engine], 0));
    if (pending)
      NotifyDmaPreempted(pending, static_cast<ULONG>(m_LastFence[node][engine]), node, engine, false, "preempt_race_drained");
    return STATUS_SUCCESS;
  }
  if (request <= 16 || (request & (request - 1)) == 0)
    SorvanPrint(3, "%s preemption_idle request=%ld preempt_fence=%u last_completed=%u node=%u engine=%u flags=0x%x\n",
                "SorvanAdapter::PreemptCommand", request, a->PreemptionFenceId, lastCompleted, node, engine, a->Flags);
  NotifyDmaPreempted(a->PreemptionFenceId, lastCompleted, node, engine, false, "preempt_idle");
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::QueryCurrentFence(DXGKARG_QUERYCURRENTFENCE* a) {
  if (!a) return STATUS_INVALID_PARAMETER;
  if (a->NodeOrdinal > 7 || a->EngineOrdinal > 7) {
    SorvanPrint(2, "%s invalid_query node=%u engine=%u\n", "SorvanAdapter::QueryCurrentFence", a->NodeOrdinal, a->EngineOrdinal);
    return STATUS_INVALID_PARAMETER;
  }
  // This is the newest fence reported as completed on that engine, or 0 if none was recorded.
  // Completed commands still waiting behind an older one are not counted.
  a->CurrentFence = static_cast<ULONG>(__atomic_load_n(&m_LastFence[a->NodeOrdinal][a->EngineOrdinal], __ATOMIC_SEQ_CST));
  SorvanPrint(5, "%s node=%u engine=%u current_fence=%u\n", "SorvanAdapter::QueryCurrentFence", a->NodeOrdinal,
              a->EngineOrdinal, a->CurrentFence);
  return STATUS_SUCCESS;
}

// Does the deferred part of the interrupts. The work word is taken whole and the loop runs until
// it stays zero, so bits that a new interrupt adds meanwhile are handled in the same run.
void SorvanAdapter::DpcRoutine() {
  SorvanPrint(5, "---> %s\n", "SorvanAdapter::DpcRoutine");
  LONG work;
  while ((work = InterlockedExchange(&m_DpcWork, 0)) != 0) {
    if (work & kDpcControl) ProcessCompletedBuffers();
    if (work & kDpcCursor) {
      ULONG len;
      while (SorvanBufEntry* b = m_CrsrQueue.DequeueCursor(&len)) {
        SorvanPrint(5, "---> %s m_CursorQueue pvbuf = %p len = %u\n", "SorvanAdapter::DpcRoutine", b, len);
        m_CrsrQueue.ReleaseBuffer(b);
      }
    }
    if (work & kDpcConfig) {
      SorvanPrint(1, "---> %s ConfigChanged\n", "SorvanAdapter::DpcRoutine");
      // The DPC may not wait for the host, so it just wakes the worker.
      KeSetEvent(&m_WorkerEvent, 0, FALSE);
    }
    // Buffers staged while the ring was full go out now that slots may be free.
    m_CtrlQueue.Flush();
  }
  // The display kernel expects this call from the DPC after notices were given at interrupt level,
  // so that it can finish processing them.
  m_Kernel.DxgkCbNotifyDpc(m_Kernel.DeviceHandle);
  SorvanPrint(5, "<--- %s\n", "SorvanAdapter::DpcRoutine");
}

// Empties m_Completed, in the DPC while the device runs and at passive level during CloseHardware.
// The response type decides just what is logged: the callback runs for failed commands too and has
// to judge the response itself.
void SorvanAdapter::ProcessCompletedBuffers() {
  while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&m_Completed, &m_CompletedLock)) {
    SorvanBufEntry* b = fromCompleted(e);
    const ULONG len = b->used_len;
    b->used_len = 0;
    SorvanPrint(5, "---> %s ctrlQueue pvbuf = %p len = %d\n", "SorvanAdapter::ProcessCtrlQueueBuffer", b, int(len));
    // Only what the device wrote is a response: a buffer it answered with fewer bytes than a
    // header holds nothing but what was there before.
    const auto* cmd = static_cast<const GPU_CTRL_HDR*>(b->buf);
    const GPU_CTRL_HDR* r = b->resp_buf && b->resp_size >= sizeof(GPU_CTRL_HDR) && len >= sizeof(GPU_CTRL_HDR)
                                ? static_cast<const GPU_CTRL_HDR*>(b->resp_buf) : nullptr;
    if (!r)
      SorvanPrint(1, "!!!!! Command failed resp_buf == NULL\n");
    else if (r->type >= VIRTIO_GPU_RESP_ERR_UNSPEC)
      SorvanPrint(1, "!!!!! Command failed resp->type=%x pcmd->type=%x\n", r->type, cmd->type);
    else if (r->type == VIRTIO_GPU_RESP_OK_NODATA)
      SorvanPrint(4, "<--- %s fence_id=%llu cmd_type=%lu\n", "SorvanAdapter::ProcessCtrlQueueBuffer",
                  (unsigned long long)r->fence_id, (unsigned long)cmd->type);
    else
      SorvanPrint(5, "<--- %s type = %xlu flags = %lx fence_id = %llx ctx_id = %lx cmd_type = %lx\n",
                  "SorvanAdapter::ProcessCtrlQueueBuffer", r->type, (unsigned long)r->flags,
                  (unsigned long long)r->fence_id, (unsigned long)r->ctx_id, (unsigned long)cmd->type);
    // The flag is read before the callback, so the decision does not depend on what the callback
    // does with the buffer. Without it, releasing the buffer is left to whoever sent the command.
    bool release = b->auto_release;
    if (b->complete) b->complete(b, b->complete_ctx);
    if (release) m_CtrlQueue.ReleaseBuffer(b);
  }
}

namespace {

const char* DevicePowerStateName(DEVICE_POWER_STATE s) {
  static const char* const names[] = {"PowerDeviceUnspecified", "PowerDeviceD0", "PowerDeviceD1",
                                      "PowerDeviceD2", "PowerDeviceD3", "PowerDeviceMaximum"};
  // The unsigned cast turns a negative value into a large one, so a single comparison covers both
  // ends: -1 becomes 0xFFFFFFFF and gets the fallback text.
  ULONG i = static_cast<ULONG>(s);
  return i < 6 ? names[i] : "UnKnown Device Power State";
}

const char* PowerActionName(POWER_ACTION a) {
  static const char* const names[] = {"PowerActionNone", "PowerActionReserved", "PowerActionSleep",
                                      "PowerActionHibernate", "PowerActionShutdown", "PowerActionShutdownReset",
                                      "PowerActionShutdownOff", "PowerActionWarmEject"};
  ULONG i = static_cast<ULONG>(a);
  return i < 8 ? names[i] : "UnKnown Device Power State";
}

}  // namespace

// Handles the adapter itself; for the id of another device it reports success and does nothing.
// The three sleep states are treated alike: everything that uses the queues stops, the display
// powers off while the control queue still exists, and the device is closed. The page tables,
// segments and buffer pool are kept for PowerUp.
NTSTATUS SorvanAdapter::SetPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action) {
  const char* me = "SorvanAdapter::SetPowerState";
  SorvanPrint(1, "---> %s HardwareUid = 0x%x ActionType = %s DevicePowerState = %s AdapterPowerState = %s\n", me, uid,
              PowerActionName(action), DevicePowerStateName(state), DevicePowerStateName(m_Power));
  if (uid != DISPLAY_ADAPTER_HW_ID) return STATUS_SUCCESS;
  switch (state) {
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
      m_VidPN.StopVSync();
      StopWorkThread();
      m_VidPN.PowerOff();
      SorvanAdapterClose();
      m_Power = state;
      return STATUS_SUCCESS;
    case PowerDeviceD0:
      // A render-only adapter has no display to take over from the firmware.
      if (!m_RenderOnly) {
        NTSTATUS s = m_VidPN.AcquirePostDisplay();
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "%s AcquirePostDisplayOwnership failed: 0x%x\n", me, s);
          return s;
        }
      }
      // Coming back from D3 the screen shows nothing until a mode is committed again.
      if (m_Power == PowerDeviceD3) {
        DXGKARG_SETVIDPNSOURCEVISIBILITY hide{};
        hide.VidPnSourceId = D3DDDI_ID_ALL;
        hide.Visible = FALSE;
        NTSTATUS s = m_VidPN.SetVidPnSourceVisibility(&hide);
        if (!NT_SUCCESS(s)) {
          SorvanPrint(2, "%s SetVidPnSourceVisibility failed: 0x%x\n", me, s);
          return s;
        }
      }
      return PowerUp(state);
    case PowerDeviceUnspecified:
      return PowerUp(state);
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Makes the device and the worker anew, then starts vsync when both stand. The new state is stored
// only on success: if waking from D3 fails, m_Power still says D3, and the next attempt hides the
// sources again.
NTSTATUS SorvanAdapter::PowerUp(DEVICE_POWER_STATE state) {
  NTSTATUS s = SorvanAdapterInit();
  if (NT_SUCCESS(s)) {
    s = StartWorkThread();
    if (!NT_SUCCESS(s)) SorvanAdapterClose();
  }
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "%s failed to switch to %s: 0x%x\n", "SorvanAdapter::SetPowerState", DevicePowerStateName(state), s);
    return s;
  }
  m_VidPN.StartVSync();
  m_Power = state;
  return STATUS_SUCCESS;
}

// The array has room for one child and a closing entry, which is left as the caller passed it, so
// two descriptors mean one video output. Another count is refused.
NTSTATUS SorvanAdapter::QueryChildRelations(DXGK_CHILD_DESCRIPTOR* children, ULONG size) {
  assertPassive();
  const ULONG count = size / sizeof(DXGK_CHILD_DESCRIPTOR);
  if (!children || (count != 1 && count != 2)) {
    RtlAssert("ChildRelationsSize is one or two descriptors", __FILE__, __LINE__, nullptr);
    return STATUS_INVALID_PARAMETER;
  }
  if (count < 2) return STATUS_SUCCESS;  // a render-only adapter reports no child
  const bool vga = (m_Flags & SORVAN_FLAG_VGA) != 0;
  children[0].ChildDeviceType = TypeVideoOutput;
  children[0].ChildCapabilities.InterfaceTechnology = vga ? D3DKMDT_VOT_INTERNAL : D3DKMDT_VOT_HD15;
  children[0].ChildCapabilities.MonitorOrientationAwareness = 0;
  children[0].ChildCapabilities.SupportsSdtvModes = FALSE;
  // The VGA kind is described as an internal panel that is always connected. The other is a
  // connector whose state may change, which fits the unplug and replug that ConfigChanged reports.
  children[0].HpdAwareness = vga ? HpdAwarenessAlwaysConnected : HpdAwarenessInterruptible;
  children[0].AcpiUid = 0;
  children[0].ChildUid = 0;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN) {
  assertPassive();
  if (status->ChildUid != 0) RtlAssert("ChildUid == 0", __FILE__, __LINE__, nullptr);
  switch (status->Type) {
    case StatusConnection:
      // The monitor counts as connected while the adapter is started; the host is not asked.
      status->HotPlug.Connected = IsStarted() ? TRUE : FALSE;
      return STATUS_SUCCESS;
    case StatusRotation:
      SorvanPrint(2, "Child status being queried for StatusRotation even though D3DKMDT_MOA_NONE was reported");
      return STATUS_INVALID_PARAMETER;
    default:
      SorvanPrint(3, "Unknown pChildStatus->Type (0x%I64x) requested.", (ULONGLONG)status->Type);
      return STATUS_NOT_SUPPORTED;
  }
}

NTSTATUS SorvanAdapter::QueryDeviceDescriptor(ULONG childUid, DXGK_DEVICE_DESCRIPTOR* d) {
  assertPassive();
  if (childUid != 0) RtlAssert("ChildUid == 0", __FILE__, __LINE__, nullptr);
  const UCHAR* edid = m_Edid.GetEdidData(0);
  if (!edid) return static_cast<NTSTATUS>(0xC01E0401);
  // The EDID is served as 256 bytes, and the caller may fetch it in parts. Offset 128 with length
  // 128 returns the second half; offset 200 with length 128 returns the remaining 56 bytes, and
  // the length is corrected to 56. An offset of 256 or more is refused, which also keeps the
  // subtraction below from wrapping.
  if (d->DescriptorOffset >= 256) return static_cast<NTSTATUS>(0xC01D0008);
  ULONG n = 256 - d->DescriptorOffset;
  if (d->DescriptorLength < n) n = d->DescriptorLength;
  RtlCopyMemory(d->DescriptorBuffer, edid + d->DescriptorOffset, n);
  d->DescriptorLength = n;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::DispatchIoRequest() {
  assertPassive();
  SorvanPrint(5, "<--> %s\n", "SorvanAdapter::DispatchIoRequest");
  return STATUS_SUCCESS;
}

// The device is left as it is.
void SorvanAdapter::ResetDevice() { SorvanPrint(5, "<---> %s\n", "SorvanAdapter::ResetDevice"); }

NTSTATUS SorvanAdapter::StopDeviceAndReleasePostDisplayOwnership(D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                                 DXGK_DISPLAY_INFORMATION* info) {
  // The display is handed over while the device still runs, because StopDevice takes down the
  // display side and the queues.
  m_VidPN.ReleasePostDisplay(target, info);
  return StopDevice();
}
