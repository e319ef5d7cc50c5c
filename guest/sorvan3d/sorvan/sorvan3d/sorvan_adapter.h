#pragma once
// One virtio-gpu PCI function: start, hardware and virtio initialisation with feature and
// capset negotiation, the interrupt routine and DPC, registry settings and teardown.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"
#include "guest/sorvan3d/sorvan/common/sorvan_range.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_allocation.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_command.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_edid.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_vidpn.h"

#define SORVAN_FLAG_STARTED 0x1u
#define SORVAN_FLAG_HW_READY 0x2u
#define SORVAN_FLAG_HW_CURSOR 0x4u
#define SORVAN_FLAG_VGA 0x8u
#define SORVAN_FLAG_FLEX_RES 0x10u
#define SORVAN_FLAG_PHYS_MEM 0x20u

struct SorvanCapset {
  ULONG maxVersion;
  ULONG maxSize;
  ULONG id;
};

class SorvanAdapter;

// One D3D device of a process: its host rendering context (19.144's context part).
class SorvanDevice : public SorvanObject {
 public:
  explicit SorvanDevice(SorvanAdapter* adapter);
  ~SorvanDevice();
  // Destroys the host context if one exists and creates it again for `capsetId`.
  NTSTATUS Init(ULONG capsetId);
  ULONG ContextId() const { return m_CtxId; }
  ULONG CapsetId() const { return m_CapsetId; }
  bool HasContext() const { return m_Created; }
  PVOID OwnerProcess() const { return m_Owner; }
  SorvanAdapter* Adapter() const { return m_Adapter; }
  HANDLE OwnerPid() const { return m_OwnerPid; }
  bool IsVenusContext() const { return m_CapsetId == 4; }
  NTSTATUS OpenAllocation(const DXGKARG_OPENALLOCATION* args);
  NTSTATUS Present(DXGKARG_PRESENT* args);
  // Copies the user-mode packet stream into the DMA buffer packet by packet, checking each,
  // and parks a new command in the buffer's private data.
  NTSTATUS Render(DXGKARG_RENDER* args);
  // The blit of a device on a host with virgl capsets: one copy-region command per
  // sub-rectangle, framed by the transfers its resources need.
  NTSTATUS BuildCopyRegionPackets(DXGKARG_PRESENT* args, SorvanCommand* cmd, SorvanAllocation* src,
                                  SorvanAllocation* dst);

 private:
  SorvanAdapter* m_Adapter;
  ULONG m_CtxId;
  ULONG m_CapsetId = 0;
  bool m_Created = false;
  PVOID m_Owner;
  HANDLE m_OwnerPid;
};

// The per-device handle of an allocation: attached to the device's host context unless the
// resource is a 2D one, or a 3D one on a Venus context.
class SorvanDeviceAllocation : public SorvanObject {
 public:
  SorvanDeviceAllocation(SorvanDevice* device, SorvanAllocation* allocation);
  ~SorvanDeviceAllocation();
  SorvanAllocation* GetAllocation() const { return m_Allocation; }
  bool Attached() const { return m_Attached; }  // read by tests

 private:
  SorvanAllocation* m_Allocation;
  SorvanDevice* m_Device;
  bool m_Attached = false;
};

struct SorvanAdapterInfo {
  ULONGLONG magic;
  ULONG flags;
  ULONG reserved;
  ULONGLONG capsetMask;
};
static_assert(sizeof(SorvanAdapterInfo) == 24, "adapter information record");
#define SORVAN_ADAPTERINFO_MAGIC 0x536F7256414Eull  // "SorVAN"

class SorvanAdapter : public SorvanObject, public SorvanPciDevice, public SorvanAdapterBase {
 public:
  explicit SorvanAdapter(DEVICE_OBJECT* pdo);
  ~SorvanAdapter() override;

  // SorvanPciDevice
  DXGKRNL_INTERFACE* GetDxgkInterface() override { return &m_Kernel; }
  CPciResources* GetPciResources() override { return &m_Pci; }
  bool IsMsiEnabled() override { return (m_Pci.m_InterruptFlags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0; }
  // SorvanAdapterBase
  BOOLEAN SynchronizeExecution(PKSYNCHRONIZE_ROUTINE routine, PVOID context) override;

  NTSTATUS StartDevice(DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children);
  NTSTATUS StopDevice();
  NTSTATUS SetPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action);
  NTSTATUS PowerUp(DEVICE_POWER_STATE state);
  BOOLEAN InterruptRoutine(ULONG message);
  void DpcRoutine();

  bool CheckHardware();
  NTSTATUS HWInit(const CM_RESOURCE_LIST* resources);
  NTSTATUS SorvanAdapterInit();
  void SorvanAdapterClose();
  void CloseHardware();  // the device part of SorvanAdapterClose, while the hardware is ready
  // Waits until no interrupt routine runs on any of the adapter's messages.
  void SynchronizeInterruptsForClose();
  void HWClose();
  void NegotiateCapsets();
  NTSTATUS AllocatePageTableSegment();
  void FreePageTableSegment();
  bool AckFeature(ULONG bit);

  NTSTATUS GetRegisterInfo();
  NTSTATUS SetRegisterInfo(ULONG adapterId, ULONG memorySize);
  NTSTATUS ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value);
  NTSTATUS WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value);
  NTSTATUS WriteRegistryString(HANDLE key, const WCHAR* name, const char* text);

  // DMA fences (interrupt side).
  BOOLEAN TrackCommand(SorvanCommand* cmd);
  void RecordDmaSubmittedForPreemption(ULONG fence, ULONG node, ULONG engine, ULONG contextId, HANDLE ownerPid);
  bool ShouldNotifyDmaFence(ULONG fence, ULONG node, ULONG engine);
  void RecordDmaCompletionForPreemptionFromIsr(ULONG fence, ULONG node, ULONG engine);
  void NotifyDmaPreempted(ULONG preemptFence, ULONG lastCompleted, ULONG node, ULONG engine, bool fromIsr, const char* reason);
  NTSTATUS PreemptCommand(const DXGKARG_PREEMPTCOMMAND* args);
  NTSTATUS QueryCurrentFence(DXGKARG_QUERYCURRENTFENCE* args);
  SorvanCommander& Commander() { return m_Commander; }
  // Test accessors: the filtered-completion count, and a last notified fence set directly so a
  // test reaches the wrap-around without four billion submissions.
  LONG StaleCompletions() const { return m_StaleCount; }
  void SetLastNotifiedFence(ULONG node, ULONG engine, ULONG fence) { m_LastFence[node & 7][engine & 7] = fence; }

  bool AllocateHostVisibleRange(ULONGLONG size, ULONGLONG alignment, ULONGLONG* start) {
    return m_Window.Allocate(size, alignment, start);
  }
  void FreeHostVisibleRange(ULONGLONG start, ULONGLONG size) { m_Window.Free(start, size); }
  const SorvanRangeAllocator& Window() const { return m_Window; }
  // The host-visible window: its physical address (BAR address + offset) when it exists.
  bool GetSharedMemoryPhysicalAddress(ULONGLONG* pa);
  ULONGLONG SharedMemoryLength() const { return m_Virtio.shm.bar < 6 ? m_Virtio.shm.length : 0; }
  ULONG PageTableSegmentId() const { return m_PageTableSegment; }

  // Hardware cursor.
  BOOLEAN CreateCursor();
  NTSTATUS SetPointerShape(const DXGKARG_SETPOINTERSHAPE* shape);
  NTSTATUS SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* position);
  BOOLEAN ConvertPointerShape(const DXGKARG_SETPOINTERSHAPE* shape);
  NTSTATUS UpdateCursor(ULONG type, ULONG id, LONG x, LONG y);
  // The cursor as the device was given it; read by tests.
  const ULONG* CursorImage() const { return static_cast<const ULONG*>(m_CursorSegment.VirtualAddress()); }
  const SorvanMemSegment& FrameBufferSegment() const { return m_FbSegment; }
  SorvanMemSegment& FrameBufferSegment() { return m_FbSegment; }
  // Read by tests.
  const SorvanMemSegment& CursorSegment() const { return m_CursorSegment; }
  ULONG CursorId() const { return m_CursorId; }
  ULONG HotX() const { return m_HotX; }
  ULONG HotY() const { return m_HotY; }
  void DestroyCursor();

  NTSTATUS Escape(const DXGKARG_ESCAPE* args);
  NTSTATUS AllocationEscape(USHORT type, ULONG length, UCHAR* buf, SorvanDevice* device);
  NTSTATUS QueryAdapterInfo(const DXGKARG_QUERYADAPTERINFO* args);
  SorvanEdid& Edid() { return m_Edid; }
  SorvanVidPN& VidPN() { return m_VidPN; }
  bool EdidNegotiated() const;
  ULONG NumScanouts() const { return m_NumScanouts; }

  // Child device (the one monitor).
  NTSTATUS QueryChildRelations(DXGK_CHILD_DESCRIPTOR* children, ULONG size);
  NTSTATUS QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
  NTSTATUS QueryDeviceDescriptor(ULONG childUid, DXGK_DEVICE_DESCRIPTOR* descriptor);
  NTSTATUS StopDeviceAndReleasePostDisplayOwnership(D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGK_DISPLAY_INFORMATION* info);
  NTSTATUS DispatchIoRequest();
  void ResetDevice();
  NTSTATUS UpdateChildStatus(bool connected);

  NTSTATUS CreateResolutionEvent();
  void DestroyResolutionEvent();

  // State the start negotiated; the capsets, features and cursor scale are read by tests.
  // HostFeatures, Capset and Pool below are test accessors; the rest is read by the driver too.
  bool IsStarted() const { return (m_Flags & SORVAN_FLAG_STARTED) != 0; }
  bool IsHardwareReady() const { return (m_Flags & SORVAN_FLAG_HW_READY) != 0; }
  ULONG Flags() const { return m_Flags; }
  ULONG AdapterId() const { return m_Id; }
  // The negotiation's results; tests read the host features, capsets and cursor scale.
  ULONGLONG HostFeatures() const { return m_HostFeatures; }
  ULONGLONG DriverFeatures() const { return m_DriverFeatures; }
  ULONGLONG CapsetMask() const { return m_CapsetMask; }
  const SorvanCapset& Capset(ULONG id) const { return m_Capsets[id & 63]; }
  ULONG RefreshRate() const { return m_RefreshRate; }
  ULONG CursorScale() const { return m_CursorScale; }
  bool RenderOnly() const { return m_RenderOnly; }
  CtrlQueue& Ctrl() { return m_CtrlQueue; }
  CrsrQueue& Cursor() { return m_CrsrQueue; }
  SorvanBuf& Pool() { return m_Pool; }  // tests watch its buffers come back
  SorvanIdr& ResourceIds() { return m_ResourceIds; }
  SorvanIdr& ContextIds() { return m_ContextIds; }
  // Read by tests, as the getters around it.
  VirtIODevice& Virtio() { return m_Virtio; }
  DEVICE_POWER_STATE PowerState() const { return m_Power; }
  // For tests only: after a start that stopped the system with "kSRR" the adapter holds no
  // object of its worker; this tells that worker to end.
  void EndUnreferencedWorker() {
    InterlockedExchange(&m_WorkerStop, 1);
    KeSetEvent(&m_WorkerEvent, 0, FALSE);
  }
  volatile LONG m_VsyncSwitch = 1;
  volatile LONG m_PresentEntries = 0;  // presents the DDI entry has seen, for its trace

 private:
  static void WorkerThread(PVOID context);
  NTSTATUS StartWorkThread();
  void StopWorkThread();
  void ConfigChanged();

  void ProcessCompletedBuffers();
  void RetireFromIsr(SorvanCommand* cmd, SorvanBufEntry* buf, ULONG len);
  SorvanCommander m_Commander{this};
  SorvanIdr m_ResourceIds, m_ContextIds;
  CtrlQueue m_CtrlQueue;
  ULONGLONG m_HostFeatures = 0, m_DriverFeatures = 0;
  ULONG m_NumCapsets = 0, m_NumScanouts = 0;
  bool m_RenderOnly = false;
  ULONG m_RefreshRate = 60;
  ULONG m_CursorScale = 100;
  ULONGLONG m_CapsetMask = 0;
  DEVICE_OBJECT* m_Pdo;
  DXGKRNL_INTERFACE m_Kernel;
  DXGK_DEVICE_INFO m_DeviceInfo;
  DEVICE_POWER_STATE m_Power = PowerDeviceD0;
  ULONG m_Flags = 0;
  VirtIODevice m_Virtio;
  CPciResources m_Pci;
  SorvanRangeAllocator m_Window;
  CrsrQueue m_CrsrQueue;
  SorvanBuf m_Pool;
  volatile LONG m_DpcWork = 0;
  volatile LONG m_InterruptsDisabled = 1;
  KEVENT m_WorkerEvent;
  PVOID m_Worker = nullptr;  // the worker's thread object, referenced
  volatile LONG m_WorkerStop = 0;
  PVOID m_ResolutionEvent = nullptr;
  HANDLE m_ResolutionHandle = nullptr;
  void* m_PageTable = nullptr;
  ULONGLONG m_PageTablePa = 0, m_PageTableSize = 0;
  ULONG m_PageTableSegment = 0;
  ULONG m_Id;
  KSPIN_LOCK m_CompletedLock = 0;
  LIST_ENTRY m_Completed;
  SorvanCapset m_Capsets[64];
  SorvanEdid m_Edid;
  SorvanVidPN m_VidPN{this};
  SorvanMemSegment m_FbSegment;      // every frame buffer the adapter makes lives here
  SorvanMemSegment m_CursorSegment;  // one 64 x 64 B8G8R8A8 image
  SorvanObj* m_CursorObj = nullptr;
  ULONG m_CursorId = 0;
  ULONG m_HotX = 0, m_HotY = 0;
  bool m_CursorVisible = false;
  LONG m_CursorX = 0, m_CursorY = 0;
  struct { SorvanCommand* head; SorvanCommand* tail; } m_Retire[8][8];
  volatile LONG m_LastFence[8][8];
  volatile LONG m_Outstanding[8][8];
  volatile LONG m_PendingPreempt[8][8];
  volatile LONG m_StaleCount = 0, m_PreemptNotifies = 0, m_PreemptRequests = 0, m_InvalidPreempts = 0,
                m_DeferredPreempts = 0;
};

extern volatile LONG g_SorvanAdapterCounter;
