#pragma once
// sorvanblob: the display-only driver of the virtio GPU (1AF4:1050). Windows hands it finished
// desktop images; it copies the changed rectangles into a guest frame buffer that the host scans
// out, either as a blob resource over the guest pages (VIRTIO_GPU_F_RESOURCE_BLOB) or as a 2D
// resource with those pages attached as backing. It shares the virtio transport, the queues,
// the command buffers, the id allocator and the blitter with the 3D driver.
//
// Threading: the display kernel serialises the paged DDIs at PASSIVE_LEVEL. The ISR only ORs
// reasons into the pending-work bits; the DPC drains both queues; the display-change worker is
// the only caller of the synchronous display-information request after start. Ring additions
// run under the ISR lock (DxgkCbSynchronizeExecution), and so does every dequeue of the control
// queue; the cursor queue has its own spin lock.
#include "guest/include/kwdm/DisplayDDI.h"
#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

// Trace with the class and method in front, printed when the trace level reaches `level`.
#define SBTRACE(level, ...) SorvanPrint(level, __VA_ARGS__)

#define SORVANBLOB_TAG 0x4F4C426Bu  // "kBLO"
#define SORVANBLOB_MAX_MODES 64
#define SORVANBLOB_MAX_SCANOUTS 16  // virtio 1.2, 5.7.6.8: VIRTIO_GPU_MAX_SCANOUTS
#define SORVANBLOB_MAX_DIMENSION 16384
#define SORVANBLOB_IFACE_MAX 0x240u
#define SORVANBLOB_CURSOR_SIZE 64
#define SORVANBLOB_CURSOR_BYTES 0x4000u

#define STATUS_MONITOR_NO_MORE_DESCRIPTOR_DATA ((NTSTATUS)0xC01D0004)
#ifndef STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE ((NTSTATUS)0xC01E0304)
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET ((NTSTATUS)0xC01E0305)
#endif

enum : ULONG {
  VIRTIO_GPU_F_EDID = 1,
  VIRTIO_GPU_F_RESOURCE_BLOB = 3,
  VIRTIO_F_ACCESS_PLATFORM = 33,
  VIRTIO_GPU_BLOB_MEM_GUEST = 1,
  VIRTIO_GPU_EVENT_DISPLAY = 1,
  VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM = 1,
  VIRTIO_GPU_FORMAT_B8G8R8X8_UNORM = 2,
  VIRTIO_GPU_FORMAT_R8G8B8A8_UNORM = 67,
  VIRTIO_GPU_FORMAT_R8G8B8X8_UNORM = 134,
};

// Flags word of SorvanDod.
enum : ULONG {
  SORVANBLOB_STARTED = 1u << 0,
  SORVANBLOB_HW_READY = 1u << 1,
  SORVANBLOB_HW_CURSOR = 1u << 2,
  SORVANBLOB_VGA = 1u << 3,
  SORVANBLOB_FLEX_RES = 1u << 4,
  SORVANBLOB_PHYS_MEM = 1u << 5,
  SORVANBLOB_PRESENT_PROGRESS = 1u << 6,
  SORVANBLOB_POST_VALID = 1u << 7,
};

// Flags of the current-mode record.
enum : ULONG {
  SORVANBLOB_SOURCE_NOT_VISIBLE = 1,
  SORVANBLOB_FULLSCREEN_PENDING = 2,
  SORVANBLOB_FB_ACTIVE = 4,
};

// Pending-work bits the ISR hands the DPC.
enum : LONG { SORVANBLOB_WORK_CTRL = 1, SORVANBLOB_WORK_CURSOR = 2, SORVANBLOB_WORK_CONFIG = 4 };

// The private escape: u16 type, u16 payload length, payload from byte 4.
struct SorvanEscapeHeader {
  USHORT type;
  USHORT length;
};
enum : USHORT { SORVAN_ESC_GET_ADAPTER_ID = 0x000, SORVAN_ESC_GET_CURRENT_MODE = 0x001 };

struct VIDEO_MODE_INFORMATION {
  ULONG Length, ModeIndex, VisScreenWidth, VisScreenHeight, ScreenStride, NumberOfPlanes, BitsPerPlane,
      Frequency, XMillimeter, YMillimeter, NumberRedBits, NumberGreenBits, NumberBlueBits, RedMask, GreenMask,
      BlueMask, AttributeFlags, VideoMemoryBitmapWidth, VideoMemoryBitmapHeight, DriverSpecificAttributeFlags;
};
static_assert(sizeof(VIDEO_MODE_INFORMATION) == 80, "mode record");

struct virtio_gpu_mem_entry {
  ULONGLONG addr;
  ULONG length;
  ULONG padding;
};
static_assert(sizeof(virtio_gpu_mem_entry) == 16, "memory entry");

struct SorvanCurrentMode {
  DXGK_DISPLAY_INFORMATION DispInfo;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION Rotation;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING Scaling;
  ULONG SrcModeWidth, SrcModeHeight;
  ULONG Flags;
  UCHAR* FrameBuffer;
};

struct SorvanPage {
  ULONGLONG pa;
  ULONG length;
};

// Guest memory behind a frame buffer or the cursor: system memory (contiguous when large) or a
// mapped aperture, with its page list.
class SorvanMemSegment {
 public:
  bool Init(ULONG size, PHYSICAL_ADDRESS pa);
  void Close();
  UCHAR* VirtualAddress() const { return m_Va; }
  ULONG Size() const { return m_Size; }
  ULONG PageCount() const { return m_PageCount; }
  const SorvanPage* Pages() const { return m_Pages; }
  bool IsSystemMemory() const { return m_System; }
  bool IsAperture() const { return m_Aperture; }
  bool IsContiguous() const { return m_Contiguous != nullptr; }  // tests read how it was allocated

 private:
  bool m_System = false, m_Aperture = false;
  void* m_Contiguous = nullptr;
  void* m_Pool = nullptr;
  UCHAR* m_Va = nullptr;
  ULONG m_MapLength = 0;
  MDL* m_Mdl = nullptr;
  SorvanPage* m_Pages = nullptr;
  ULONG m_PageCount = 0;
  ULONG m_Size = 0;
};

// A host resource over (part of) a segment.
class SorvanObj : public SorvanObject {
 public:
  bool Init(ULONG size, SorvanMemSegment* segment);
  ULONG Id() const { return m_Id; }
  void SetId(ULONG id) { m_Id = id; }
  ULONG Size() const { return m_Size; }
  SorvanMemSegment* Segment() const { return m_Segment; }

 private:
  ULONG m_Id = 0;
  ULONG m_Size = 0;
  SorvanMemSegment* m_Segment = nullptr;
};

class SorvanDod;

class SorvanAdapter : public SorvanPciDevice, public SorvanAdapterBase, public SorvanObject {
 public:
  explicit SorvanAdapter(SorvanDod* dod);
  ~SorvanAdapter() override;

  // SorvanPciDevice
  DXGKRNL_INTERFACE* GetDxgkInterface() override;
  CPciResources* GetPciResources() override { return &m_Pci; }
  bool IsMsiEnabled() override;
  // SorvanAdapterBase
  BOOLEAN SynchronizeExecution(PKSYNCHRONIZE_ROUTINE routine, PVOID context) override;

  // Initialisation and teardown.
  NTSTATUS HWInit(const CM_RESOURCE_LIST* resources, DXGK_DISPLAY_INFORMATION* info);
  NTSTATUS SorvanAdapterInit();
  void SorvanAdapterClose();
  NTSTATUS HWClose();

  // Modes.
  NTSTATUS BuildModeList(DXGK_DISPLAY_INFORMATION* info);
  bool GetEdids();
  ULONG AddEdidModes();
  bool GetDisplayInfo();
  void SetCustomDisplay(USHORT width, USHORT height);
  void PrepareBuiltinEdid();
  const UCHAR* EdidData() const { return m_EdidValid ? m_Edid : m_BuiltinEdid; }
  ULONG EdidSize() const { return m_EdidValid ? 256u : 128u; }
  ULONG ModeCount() const { return m_ModeCount; }
  const VIDEO_MODE_INFORMATION* Mode(ULONG i) const { return i < m_ModeCount ? &m_ModeInfo[i] : nullptr; }
  USHORT CurrentModeIndex() const { return m_CurrentModeIndex; }
  void SetCurrentModeIndex(USHORT i) { m_CurrentModeIndex = i; }
  USHORT CustomModeIndex() const { return m_CustomModeIndex; }
  // Tests and the fuzzer stand in for a host EDID answer.
  void SetHostEdid(const UCHAR* bytes256);
  // The resolution table of the last AddEdidModes (width, height).
  const USHORT* Resolution(ULONG i) const { return i < m_ResolutionCount ? m_Resolutions[i] : nullptr; }

  // Frame buffer and present.
  NTSTATUS SetCurrentMode(ULONG mode, SorvanCurrentMode* current);
  bool CreateFrameBufferObj(const VIDEO_MODE_INFORMATION* mode, SorvanCurrentMode* current);
  bool CreateFrameBufferBlob(ULONG id, SorvanObj* obj, ULONG size);
  bool GpuObjectAttach(ULONG id, SorvanObj* obj);
  void DestroyFrameBufferObj(bool reset);
  NTSTATUS ExecutePresentDisplayOnly(UCHAR* dst, ULONG dstBpp, UCHAR* src, ULONG srcBytesPerPixel, LONG srcPitch,
                                     ULONG numMoves, const D3DKMT_MOVE_RECT* moves, ULONG numDirty, const RECT* dirty,
                                     D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation, const SorvanCurrentMode* current);
  void BlackOutScreen(SorvanCurrentMode* current);
  SorvanObj* FrameBuffer() const { return m_pFrameBuf; }
  bool BlobScanout() const { return m_BlobScanout; }  // read by tests, as the segments below are

  // Cursor.
  NTSTATUS SetPointerShape(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode* current);
  bool UpdateCursor(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode* current);
  bool CreateCursor(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode* current);
  NTSTATUS SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* args, const SorvanCurrentMode* current);
  void DestroyCursor();
  SorvanObj* Cursor() const { return m_pCursor; }
  const SorvanMemSegment& CursorSegment() const { return m_CursorSegment; }

  // Interrupts, DPC, display changes.
  BOOLEAN InterruptRoutine(ULONG message);
  void DpcRoutine();
  void ConfigChanged();
  NTSTATUS UpdateChildStatus(bool connected);

  // Power and escapes.
  NTSTATUS SetPowerState(DEVICE_POWER_STATE state, SorvanCurrentMode* current);
  NTSTATUS Escape(const DXGKARG_ESCAPE* args);
  void CreateResolutionEvent();
  PVOID ResolutionEvent() const { return m_ResolutionEvent; }  // tests wait on it

  ULONG AdapterId() const { return m_Id; }
  ULONGLONG HostFeatures() const { return m_HostFeatures; }
  ULONGLONG GuestFeatures() const { return m_GuestFeatures; }  // tests read the negotiation
  ULONG NumScanouts() const { return m_NumScanouts; }
  const SorvanMemSegment& FrameBufferSegment() const { return m_FbSegment; }
  CtrlQueue& Ctrl() { return m_CtrlQueue; }
  SorvanIdr& ResourceIds() { return m_Idr; }
  CPciResources& Pci() { return m_Pci; }

 private:
  static void WorkerThread(PVOID context);
  // Tells the display-change worker to stop and waits for it to end.
  void StopWorkThread();
  void AddResolution(ULONG width, ULONG height);
  void AddVideoDataBlocks(const UCHAR* ext, ULONG d);
  void DrainCompletions();
  ULONG NewResourceId();
  bool IsHardwareReady() const;
  void SetHardwareReady(bool on);

  SorvanDod* m_pDod;
  VIDEO_MODE_INFORMATION* m_ModeInfo = nullptr;
  ULONG m_ModeCount = 0;
  USHORT m_CurrentModeIndex = 0, m_CustomModeIndex = 0;
  ULONG m_Id = 0;
  UCHAR m_Edid[256];
  bool m_EdidValid = false;
  UCHAR m_BuiltinEdid[128];
  USHORT m_Resolutions[SORVANBLOB_MAX_MODES][2];
  ULONG m_ResolutionCount = 0;

  VirtIODevice m_Virtio;
  CPciResources m_Pci;
  ULONGLONG m_HostFeatures = 0, m_GuestFeatures = 0;
  ULONG m_NumScanouts = 0, m_NumCapsets = 0;
  bool m_BlobScanout = false;
  bool m_VirtioInitialised = false;

  CtrlQueue m_CtrlQueue;
  CrsrQueue m_CursorQueue;
  SorvanBuf m_Pool;
  SorvanIdr m_Idr;
  SorvanObj* m_pFrameBuf = nullptr;
  SorvanObj* m_pCursor = nullptr;
  SorvanMemSegment m_CursorSegment, m_FbSegment;

  volatile LONG m_PendingWork = 0;
  KEVENT m_ConfigUpdateEvent;
  PVOID m_pWorkThread = nullptr;  // the worker's thread object, referenced
  volatile LONG m_bStopWorkThread = 0;

  PVOID m_ResolutionEvent = nullptr;
  HANDLE m_ResolutionEventHandle = nullptr;
};

class SorvanDod : public SorvanObject {
 public:
  explicit SorvanDod(DEVICE_OBJECT* pdo);
  ~SorvanDod();

  NTSTATUS StartDevice(DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children);
  NTSTATUS StopDevice();
  NTSTATUS StopDeviceAndReleasePostDisplayOwnership(D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                    DXGK_DISPLAY_INFORMATION* info);
  bool CheckHardware();
  NTSTATUS GetRegisterInfo();
  NTSTATUS SetRegisterInfo(ULONG adapterId, ULONG memorySize);
  NTSTATUS ReadRegistryDWORD(HANDLE key, const WCHAR* name, ULONG* value);
  NTSTATUS WriteRegistryDWORD(HANDLE key, const WCHAR* name, ULONG value);
  NTSTATUS WriteRegistryString(HANDLE key, const WCHAR* name, const char* text);

  NTSTATUS DispatchIoRequest(ULONG source, PVOID request);
  BOOLEAN InterruptRoutine(ULONG message);
  void DpcRoutine();
  void ResetDevice();
  NTSTATUS QueryChildRelations(DXGK_CHILD_DESCRIPTOR* children, ULONG size);
  NTSTATUS QueryChildStatus(DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
  NTSTATUS QueryDeviceDescriptor(ULONG child, DXGK_DEVICE_DESCRIPTOR* descriptor);
  NTSTATUS SetPowerState(ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action);
  NTSTATUS QueryAdapterInfo(const DXGKARG_QUERYADAPTERINFO* args);
  NTSTATUS SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* args);
  NTSTATUS SetPointerShape(const DXGKARG_SETPOINTERSHAPE* args);
  NTSTATUS Escape(const DXGKARG_ESCAPE* args);
  NTSTATUS PresentDisplayOnly(const DXGKARG_PRESENT_DISPLAYONLY* args);
  NTSTATUS SetVidPnSourceVisibility(const DXGKARG_SETVIDPNSOURCEVISIBILITY* args);
  NTSTATUS SystemDisplayEnable(D3DDDI_VIDEO_PRESENT_TARGET_ID target, UINT* width, UINT* height,
                               D3DDDIFORMAT* format);
  void SystemDisplayWrite(PVOID source, UINT width, UINT height, UINT stride, INT x, INT y);

  // VidPN.
  NTSTATUS IsSupportedVidPn(DXGKARG_ISSUPPORTEDVIDPN* args);
  NTSTATUS RecommendFunctionalVidPn(const DXGKARG_RECOMMENDFUNCTIONALVIDPN* args);
  NTSTATUS RecommendMonitorModes(const DXGKARG_RECOMMENDMONITORMODES* args);
  NTSTATUS EnumVidPnCofuncModality(const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args);
  NTSTATUS CommitVidPn(const DXGKARG_COMMITVIDPN* args);
  NTSTATUS UpdateActiveVidPnPresentPath(const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args);
  NTSTATUS QueryVidPnHWCapability(DXGKARG_QUERYVIDPNHWCAPABILITY* args);

  bool IsStarted() const { return (m_Flags & SORVANBLOB_STARTED) != 0; }
  bool IsHardwareReady() const { return (__atomic_load_n(&m_Flags, __ATOMIC_SEQ_CST) & SORVANBLOB_HW_READY) != 0; }
  void SetFlag(ULONG flag, bool on) {
    if (on)
      __atomic_fetch_or(&m_Flags, flag, __ATOMIC_SEQ_CST);
    else
      __atomic_fetch_and(&m_Flags, ~flag, __ATOMIC_SEQ_CST);
  }
  ULONG Flags() const { return __atomic_load_n(&m_Flags, __ATOMIC_SEQ_CST); }

  DXGKRNL_INTERFACE* Interface() { return &m_DxgkInterface; }
  DEVICE_OBJECT* Pdo() const { return m_pPhysicalDevice; }
  const DXGK_DEVICE_INFO& DeviceInfo() const { return m_DeviceInfo; }
  SorvanAdapter* Adapter() const { return m_pAdapter; }
  SorvanCurrentMode& CurrentMode() { return m_CurrentMode; }
  const DXGK_DISPLAY_INFORMATION& PostDisplay() const { return m_PostDisplayInfo; }
  DEVICE_POWER_STATE AdapterPowerState() const { return m_AdapterPowerState; }

 private:
  NTSTATUS AddSingleMonitorMode(const DXGKARG_RECOMMENDMONITORMODES* args);
  NTSTATUS AddSingleSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET set,
                               D3DDDI_VIDEO_PRESENT_SOURCE_ID source);
  NTSTATUS AddSingleTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set,
                               const D3DKMDT_VIDPN_SOURCE_MODE* pinnedSource, D3DDDI_VIDEO_PRESENT_SOURCE_ID source);
  NTSTATUS IsVidPnSourceModeFieldsValid(const D3DKMDT_VIDPN_SOURCE_MODE* mode) const;
  NTSTATUS IsVidPnPathFieldsValid(const D3DKMDT_VIDPN_PRESENT_PATH* path) const;
  NTSTATUS SetSourceModeAndPath(const D3DKMDT_VIDPN_SOURCE_MODE* mode, const D3DKMDT_VIDPN_PRESENT_PATH* path);

  DEVICE_OBJECT* m_pPhysicalDevice;
  DXGKRNL_INTERFACE m_DxgkInterface;
  DXGK_DEVICE_INFO m_DeviceInfo;
  // Kept beside the adapter's state; no DDI changes it.
  [[maybe_unused]] DEVICE_POWER_STATE m_MonitorPowerState = PowerDeviceD0;
  DEVICE_POWER_STATE m_AdapterPowerState = PowerDeviceD0;
  volatile ULONG m_Flags = 0;
  SorvanCurrentMode m_CurrentMode;
  DXGK_DISPLAY_INFORMATION m_PostDisplayInfo;
  SorvanAdapter* m_pAdapter = nullptr;
};

// The debugger break on error paths (only with a debugger and the switch on).
void SorvanBlobBreak();
// Bits per pixel of a display format.
ULONG BitsPerPixel(D3DDDIFORMAT format);
// The virtio-gpu format of a display format.
ULONG ColorFormat(D3DDDIFORMAT format);

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath);
