#pragma once
// keltovd: the display-only driver of the paravirtual display device (1AF4:10F7). It maps the
// device's register window (BAR 0) and video memory (BAR 2), copies each presented desktop's
// changed rectangles into the frame buffer at the start of video memory, announces them through
// the dirty ring and one doorbell write, and offers Windows the host's preferred mode. Its only
// diagnostics are registry markers under the service key.
//
// Threading: the display kernel serialises every DDI at PASSIVE_LEVEL; the interrupt routine
// touches only registers and the configuration-change flag, which the DPC takes atomically.
#include "guest/include/kwdm/DisplayDDI.h"

#define KVD_TAG 0x44444253u

namespace kvd {

// Register offsets (BAR 0) of the paravirtual display.
enum Reg : ULONG {
  kMagic = 0x000, kVersion = 0x004, kCaps = 0x008, kVramSize = 0x010, kFbAreaSize = 0x014,
  kRingOffset = 0x018, kRingEntries = 0x01C, kCursorOffset = 0x020, kCursorMax = 0x024,
  kMaxWidth = 0x028, kMaxHeight = 0x02C, kIrqStatus = 0x040, kIrqAck = 0x044, kIrqMask = 0x048,
  kConfigGen = 0x04C, kReset = 0x058, kPrefWidth = 0x080, kPrefHeight = 0x084, kEdidSize = 0x08C,
  kHeadEnable = 0x100, kHeadWidth = 0x104, kHeadHeight = 0x108, kHeadStride = 0x10C, kHeadFormat = 0x110,
  kHeadFbOffset = 0x114, kHeadApply = 0x118, kHeadStatus = 0x11C, kDoorbell = 0x180, kPresentBegin = 0x188,
  kCursorCtrl = 0x200, kCursorX = 0x204, kCursorY = 0x208, kCursorHot = 0x20C, kCursorSize = 0x210,
  kCursorCommit = 0x214, kEdid = 0x400,
};

constexpr ULONG kMagicValue = 0x50444D56;  // "VMDP"
constexpr ULONG kFormatXR24 = 0x34325258;
constexpr ULONG kCapsCursor = 1, kCapsEdid = 4, kCapsPrefMode = 8;
constexpr ULONG kMaxModes = 32;
constexpr ULONG kWholeFrame = 0x80000000u;
constexpr NTSTATUS kConfigError = static_cast<NTSTATUS>(0xC0000182);  // STATUS_DEVICE_CONFIGURATION_ERROR

// Flags of the current mode.
constexpr ULONG kSourceNotVisible = 1, kFullFramePending = 2, kFrameBufferActive = 4, kFrameBufferInVram = 8;
// Adapter flags.
constexpr ULONG kStarted = 1, kEdidRetrieved = 2, kEdidChecksumValid = 4, kEdidHeaderValid = 8, kEdidAttempted = 16;

struct DirtyRect {
  ULONG flags;
  USHORT x, y, width, height;
  ULONG reserved;
};
static_assert(sizeof(DirtyRect) == 16, "dirty ring entry");

struct CurrentMode {
  ULONG width, height, pitch;
  D3DDDIFORMAT format;
  PHYSICAL_ADDRESS physical;
  ULONG targetId, acpiId;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING scaling;
  ULONG srcWidth, srcHeight;
  ULONG flags;
  ULONGLONG zeroStart, zeroEnd;  // physical range known to hold only zero bytes
  UCHAR* frameBuffer;
};

struct ModeSize {
  ULONG width, height;
};

struct Adapter {
  DEVICE_OBJECT* pdo;
  DXGKRNL_INTERFACE kernel;
  DXGK_START_INFO startInfo;
  DXGK_DEVICE_INFO deviceInfo;
  ULONG flags;
  DEVICE_POWER_STATE power;
  volatile ULONG* regs;
  ULONG regsLength;
  UCHAR* vram;
  ULONG vramLength;
  PHYSICAL_ADDRESS vramPhysical;
  ULONG caps, fbAreaSize, ringOffset, ringEntries, cursorOffset, cursorMax, maxWidth, maxHeight;
  CurrentMode mode;
  ULONG producer, published;
  bool overflow;
  ModeSize modes[kMaxModes];
  ULONG modeCount;
  ULONG genSeen;
  UCHAR edid[128];
  volatile LONG configPending;
  USHORT hotX, hotY;
};

// Registers: a full barrier before each single 32-bit access; an unmapped window reads 0.
ULONG ReadReg(Adapter* a, ULONG offset);
void WriteReg(Adapter* a, ULONG offset, ULONG value);

// Markers (registry diagnostics).
void WriteMarker(const WCHAR* name, ULONG value);
void WriteMapMarker(const char* name, ULONG value, bool force);

// Adapter life (start, windows, stop, power, capabilities).
NTSTATUS AddDevice(DEVICE_OBJECT* pdo, PVOID* context);
NTSTATUS StartDevice(Adapter* a, DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel, ULONG* sources, ULONG* children);
NTSTATUS StopDevice(Adapter* a);
NTSTATUS StopDeviceAndReleasePostDisplayOwnership(Adapter* a, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                  DXGK_DISPLAY_INFORMATION* info);
NTSTATUS RemoveDevice(Adapter* a);
NTSTATUS SetPowerState(Adapter* a, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action);
NTSTATUS QueryAdapterInfo(Adapter* a, const DXGKARG_QUERYADAPTERINFO* args);
void ReleaseWindows(Adapter* a);

// Modes, child device, interrupts.
void RefreshModeList(Adapter* a);
NTSTATUS QueryChildRelations(Adapter* a, DXGK_CHILD_DESCRIPTOR* children, ULONG size);
NTSTATUS QueryChildStatus(Adapter* a, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
NTSTATUS QueryDeviceDescriptor(Adapter* a, ULONG child, DXGK_DEVICE_DESCRIPTOR* d);
NTSTATUS RecommendMonitorModes(Adapter* a, const DXGKARG_RECOMMENDMONITORMODES* args);
BOOLEAN InterruptRoutine(Adapter* a, ULONG message);
void DpcRoutine(Adapter* a);

// Present path and dirty ring.
NTSTATUS PresentDisplayOnly(Adapter* a, const DXGKARG_PRESENT_DISPLAYONLY* args);
void SystemDisplayWrite(Adapter* a, PVOID source, UINT width, UINT height, UINT stride, INT x, INT y);
void RingPush(Adapter* a, LONG left, LONG top, LONG right, LONG bottom);
void RingFlush(Adapter* a);

// VidPN, commit, scan-out.
NTSTATUS IsSupportedVidPn(Adapter* a, DXGKARG_ISSUPPORTEDVIDPN* args);
NTSTATUS EnumVidPnCofuncModality(Adapter* a, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args);
NTSTATUS CommitVidPn(Adapter* a, const DXGKARG_COMMITVIDPN* args);
NTSTATUS UpdateActiveVidPnPresentPath(Adapter* a, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args);
NTSTATUS SetVidPnSourceVisibility(Adapter* a, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args);
NTSTATUS QueryVidPnHWCapability(Adapter* a, DXGKARG_QUERYVIDPNHWCAPABILITY* args);
NTSTATUS SystemDisplayEnable(Adapter* a, D3DDDI_VIDEO_PRESENT_TARGET_ID target, UINT* width, UINT* height,
                             D3DDDIFORMAT* format);
void BlackOut(Adapter* a);

// Hardware pointer.
NTSTATUS SetPointerShape(Adapter* a, const DXGKARG_SETPOINTERSHAPE* args);
NTSTATUS SetPointerPosition(Adapter* a, const DXGKARG_SETPOINTERPOSITION* args);

}  // namespace kvd
