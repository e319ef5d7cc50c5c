#pragma once
// The display half of the adapter: one source and one target, the mode list offered to
// Windows (the EDID's table plus one custom mode that mirrors the host's scan-out size), VidPN
// negotiation and commit, the scan-out frame buffer, the flip queue and the driver-made
// vertical sync, and the system (boot and bug-check) display.
//
// Threading: VidPN DDIs, start, stop and power run at PASSIVE_LEVEL one at a time and take no
// lock. SetVidPnSourceAddress (producer) and the adapter's interrupt routine (consumer) share
// the flip queue without a lock; the vertical-sync DPC runs on the kernel's DPC thread, and
// m_TimerLock orders arming, re-arming and cancelling with the timer-stopped flag.
#include "guest/sorvan3d/sorvan/common/sorvan_blt.h"
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_memsegment.h"

class SorvanAdapter;
class SorvanAllocation;

// The public mode record Windows' display stack knows; only the first five members are set.
struct VIDEO_MODE_INFORMATION {
  ULONG Length;
  ULONG ModeIndex;
  ULONG VisScreenWidth;
  ULONG VisScreenHeight;
  ULONG ScreenStride;
  ULONG Unused[15];
};
static_assert(sizeof(VIDEO_MODE_INFORMATION) == 80, "mode information record");

#define SORVAN_SOURCE_NOT_VISIBLE 0x1u
#define SORVAN_SOURCE_FULLSCREEN_PRESENT 0x2u
#define SORVAN_SOURCE_FRAMEBUFFER_ACTIVE 0x4u

struct SourceModeState {
  DXGK_DISPLAY_INFORMATION DispInfo;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION Rotation;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING Scaling;
  ULONG SrcModeWidth;
  ULONG SrcModeHeight;
  ULONG Flags;
  PVOID FrameBuffer;
};

// A host 2D resource with its guest backing: one physically contiguous block.
#define SORVAN_FLIP_QUEUE 16u

class SorvanVidPN {
 public:
  explicit SorvanVidPN(SorvanAdapter* adapter);
  ~SorvanVidPN();

  // Set by the vertical-sync tick, taken and cleared by the adapter's interrupt routine.
  volatile LONG m_VSyncPending = 0;

  NTSTATUS Start(ULONG* views, ULONG* children);
  NTSTATUS GetModeList(DXGK_DISPLAY_INFORMATION* mode);
  NTSTATUS IsSupportedVidPn(DXGKARG_ISSUPPORTEDVIDPN* args);
  NTSTATUS RecommendFunctionalVidPn(const DXGKARG_RECOMMENDFUNCTIONALVIDPN* args);
  NTSTATUS RecommendMonitorModes(const DXGKARG_RECOMMENDMONITORMODES* args);
  NTSTATUS EnumVidPnCofuncModality(const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args);
  NTSTATUS CommitVidPn(const DXGKARG_COMMITVIDPN* args);
  NTSTATUS UpdateActiveVidPnPresentPath(const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args);
  NTSTATUS QueryVidPnHWCapability(DXGKARG_QUERYVIDPNHWCAPABILITY* args);
  NTSTATUS SetVidPnSourceVisibility(const DXGKARG_SETVIDPNSOURCEVISIBILITY* args);
  NTSTATUS Stop();
  void PowerOff();
  NTSTATUS AcquirePostDisplay();
  void ReleasePostDisplay(D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGK_DISPLAY_INFORMATION* info);

  // Host scan-out size into the custom entry (start and display-configuration events).
  BOOLEAN GetDisplayInfo();
  NTSTATUS GetCustomMode(USHORT* width, USHORT* height) const;

  // Frame buffer, flips, vertical sync, system display.
  void CreateFrameBufferObj(const VIDEO_MODE_INFORMATION* mode, SourceModeState* state);
  void DestroyFrameBufferObj(BOOLEAN disableScanout);
  BOOLEAN GpuObjectAttach(ULONG id, SorvanObj* obj);
  void BlackOutScreen(SourceModeState* state);
  NTSTATUS SetVidPnSourceAddress(const DXGKARG_SETVIDPNSOURCEADDRESS* args);
  BOOLEAN DequeueSourceAddress(PHYSICAL_ADDRESS* address);
  // An allocation being destroyed stops being the current source; a tick already showing it
  // finishes first.
  void ForgetSourceAllocation(SorvanAllocation* allocation);
  SorvanAllocation* CurrentSourceAllocation() const { return m_CurrentSrcAllocation; }  // read by tests
  void StartVSync();
  void StopVSync();
  static void VSyncDpc(KDPC* dpc, PVOID context, PVOID, PVOID);
  NTSTATUS SystemDisplayEnable(D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS* flags,
                               UINT* width, UINT* height, D3DDDIFORMAT* format);
  void SystemDisplayWrite(PVOID source, UINT width, UINT height, UINT stride, INT x, INT y);

  // Read by tests and the escapes.
  ULONG ModeCount() const { return m_ModeCount; }
  const VIDEO_MODE_INFORMATION& Mode(ULONG i) const { return m_ModeInfo[i]; }
  USHORT CurrentModeIndex() const { return m_CurrentMode; }
  USHORT CustomModeIndex() const { return m_CustomMode; }
  const SourceModeState& State() const { return m_SourceState; }
  const SorvanObj* FrameBuffer() const { return m_FrameBuf; }
  const DXGK_DISPLAY_INFORMATION& PostDisplay() const { return m_PostDisplay; }
  ULONG FlipOverflows() const { return m_Overflow; }
  ULONG FlipEntries() const { return m_FlipTail - m_FlipHead; }
  ULONGLONG VSyncPeriod() const { return m_Period; }
  ULONGLONG NextDue() const { return m_NextDue; }

 private:
  NTSTATUS SetSourceModeAndPath(const D3DKMDT_VIDPN_SOURCE_MODE* mode, const D3DKMDT_VIDPN_PRESENT_PATH* path);
  NTSTATUS SetCurrentMode(ULONG modeNumber, SourceModeState* state);
  NTSTATUS IsVidPnSourceModeFieldsValid(const D3DKMDT_VIDPN_SOURCE_MODE* mode) const;
  NTSTATUS IsVidPnPathFieldsValid(const D3DKMDT_VIDPN_PRESENT_PATH* path) const;
  NTSTATUS AddSingleSourceMode(const DXGK_VIDPNSOURCEMODESET_INTERFACE* i, D3DKMDT_HVIDPNSOURCEMODESET set);
  NTSTATUS AddSingleTargetMode(const DXGK_VIDPNTARGETMODESET_INTERFACE* i, D3DKMDT_HVIDPNTARGETMODESET set);
  NTSTATUS AddSingleMonitorMode(const DXGKARG_RECOMMENDMONITORMODES* args);
  void FillSignalInfo(D3DKMDT_VIDEO_SIGNAL_INFO* info, const VIDEO_MODE_INFORMATION* mode) const;
  void FillModeInfo(ULONG index, ULONG width, ULONG height);
  void FreeModeArrays();
  void ResetFlipQueue();
  ULONGLONG Now() const;
  void ArmLocked(ULONGLONG delay);

  SorvanAdapter* m_Adapter;
  DXGKRNL_INTERFACE* m_Kernel;
  SourceModeState m_SourceState;
  VIDEO_MODE_INFORMATION* m_ModeInfo = nullptr;
  ULONG m_ModeCount = 0;
  USHORT* m_ModeNumbers = nullptr;
  USHORT m_CurrentMode = 0;
  USHORT m_CustomMode = 0;
  DXGK_DISPLAY_INFORMATION m_PostDisplay;
  ULONG m_SystemDisplaySourceId = D3DDDI_ID_UNINITIALIZED;
  SorvanObj* m_FrameBuf = nullptr;

  // Flips: free-running counters, slot = counter mod 16.
  PHYSICAL_ADDRESS m_CurrentSrcAddress;
  SorvanAllocation* volatile m_CurrentSrcAllocation = nullptr;
  volatile LONG m_PendingScanout = 0;
  ULONGLONG m_FlipQueue[SORVAN_FLIP_QUEUE];
  volatile ULONG m_FlipHead = 0;
  volatile ULONG m_FlipTail = 0;
  ULONGLONG m_LastQueued = 0;
  volatile LONG m_Overflow = 0;

  // Vertical sync.
  volatile LONG m_TimerStopped = 1;
  KSPIN_LOCK m_TimerLock = 0;
  KTIMER m_Timer;
  KDPC m_VSyncDpc;
  ULONG m_TimerResolution = 0;
  ULONGLONG m_Period = 0;
  ULONGLONG m_NextDue = 0;
};
