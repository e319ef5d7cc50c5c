#pragma once
// Our own declarations of the display kernel's side of a display miniport: the registration
// table, the kernel's callback interface, resource lists and the DDI argument records the
// drivers in this tree use. Only the members they read or write exist; the harness plays the
// display kernel on this machine.
#include "guest/include/kwdm/KernelTypes.h"

#define DXGKDDI_INTERFACE_VERSION_WDDM2_0 0x5023
#define DISPLAY_ADAPTER_HW_ID 0xFFFFFFFFu
#define D3DDDI_ID_ALL 0xFFFFFFFDu

// Resource lists as the system hands them to a started device.
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002

typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
  UCHAR Type;
  UCHAR ShareDisposition;
  USHORT Flags;
  union {
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length;
    } Port, Memory;
    struct {
      ULONG Level;
      ULONG Vector;
      ULONG_PTR Affinity;
    } Interrupt;
    struct {
      PHYSICAL_ADDRESS Start;
      ULONG Length40;  // length >> 8: large descriptors encode lengths above 4 GiB
    } Memory40;
  } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR;

#ifdef __cplusplus
extern "C" {
#endif
// Start and length of a memory or large-memory descriptor.
ULONGLONG RtlCmDecodeMemIoResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptor, ULONGLONG* start);
#ifdef __cplusplus
}
#endif

typedef struct _CM_PARTIAL_RESOURCE_LIST {
  USHORT Version;
  USHORT Revision;
  ULONG Count;
  CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST;

typedef struct _CM_FULL_RESOURCE_DESCRIPTOR {
  ULONG InterfaceType;
  ULONG BusNumber;
  CM_PARTIAL_RESOURCE_LIST PartialResourceList;
} CM_FULL_RESOURCE_DESCRIPTOR;

typedef struct _CM_RESOURCE_LIST {
  ULONG Count;
  CM_FULL_RESOURCE_DESCRIPTOR List[1];
} CM_RESOURCE_LIST;

typedef struct _DXGK_DEVICE_INFO {
  PVOID MiniportDeviceContext;
  DEVICE_OBJECT* PhysicalDeviceObject;
  UNICODE_STRING DeviceRegistryPath;
  CM_RESOURCE_LIST* TranslatedResourceList;
} DXGK_DEVICE_INFO;

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum
} DEVICE_POWER_STATE;

typedef enum _POWER_ACTION {
  PowerActionNone = 0,
  PowerActionReserved,
  PowerActionSleep,
  PowerActionHibernate,
  PowerActionShutdown,
  PowerActionShutdownReset,
  PowerActionShutdownOff,
  PowerActionWarmEject
} POWER_ACTION;

#define DXGK_WHICHSPACE_CONFIG 0x00000001

typedef enum _DXGK_INTERRUPT_TYPE {
  DXGK_INTERRUPT_DMA_COMPLETED = 1,
  DXGK_INTERRUPT_DMA_PREEMPTED = 2,
  DXGK_INTERRUPT_DMA_FAULTED = 3,
  DXGK_INTERRUPT_CRTC_VSYNC = 4,
  DXGK_INTERRUPT_DISPLAYONLY_PRESENT_PROGRESS = 8,
} DXGK_INTERRUPT_TYPE;
#define DXGK_PRESENT_DISPLAYONLY_PROGRESS_ID_COMPLETE 0

typedef struct _DXGKARGCB_NOTIFY_INTERRUPT_DATA {
  DXGK_INTERRUPT_TYPE InterruptType;
  struct {
    ULONG SubmissionFenceId;
    ULONG NodeOrdinal;
    ULONG EngineOrdinal;
  } DmaCompleted;
  struct {
    ULONG PreemptionFenceId;
    ULONG LastCompletedFenceId;
    ULONG NodeOrdinal;
    ULONG EngineOrdinal;
  } DmaPreempted;
  struct {
    ULONG VidPnTargetId;
    PHYSICAL_ADDRESS PhysicalAddress;
  } CrtcVsync;
  struct {
    UINT VidPnSourceId;
    UINT ProgressId;
  } DisplayOnlyPresentProgress;
} DXGKARGCB_NOTIFY_INTERRUPT_DATA;

typedef enum _DXGK_CHILD_DEVICE_TYPE { TypeUninitialized, TypeVideoOutput, TypeOther } DXGK_CHILD_DEVICE_TYPE;
typedef enum _DXGK_CHILD_STATUS_TYPE { StatusUninitialized, StatusConnection, StatusRotation } DXGK_CHILD_STATUS_TYPE;
#define D3DKMDT_VOT_HD15 0
#define D3DKMDT_VOT_INTERNAL 0x80000001
#define HpdAwarenessAlwaysConnected 1
#define HpdAwarenessInterruptible 3

typedef struct _DXGK_CHILD_DESCRIPTOR {
  DXGK_CHILD_DEVICE_TYPE ChildDeviceType;
  struct {
    ULONG InterfaceTechnology;
    ULONG MonitorOrientationAwareness;
    BOOLEAN SupportsSdtvModes;
  } ChildCapabilities;
  ULONG HpdAwareness;
  ULONG AcpiUid;
  ULONG ChildUid;
} DXGK_CHILD_DESCRIPTOR;

typedef struct _DXGK_CHILD_STATUS {
  DXGK_CHILD_STATUS_TYPE Type;
  ULONG ChildUid;
  struct {
    BOOLEAN Connected;
  } HotPlug;
} DXGK_CHILD_STATUS;

typedef struct _DXGK_DEVICE_DESCRIPTOR {
  ULONG DescriptorOffset;
  ULONG DescriptorLength;
  PVOID DescriptorBuffer;
} DXGK_DEVICE_DESCRIPTOR;

typedef BOOLEAN (*PKSYNCHRONIZE_ROUTINE)(PVOID context);

#ifndef KOM_RECT_DEFINED
#define KOM_RECT_DEFINED
typedef struct _RECT {
  LONG left, top, right, bottom;
} RECT;
#endif
typedef struct _POINT {
  LONG x, y;
} POINT;

// ---- Video present network (VidPN): one topology of paths from sources to targets, a source
// mode set per source and a target mode set per target, each with at most one pinned mode.
typedef UINT D3DDDI_VIDEO_PRESENT_SOURCE_ID;
typedef UINT D3DDDI_VIDEO_PRESENT_TARGET_ID;
#define D3DDDI_ID_UNINITIALIZED 0xFFFFFFFFu
typedef struct _D3DKMDT_VIDPN* D3DKMDT_HVIDPN;
typedef struct _D3DKMDT_VIDPNTOPOLOGY* D3DKMDT_HVIDPNTOPOLOGY;
typedef struct _D3DKMDT_VIDPNSOURCEMODESET* D3DKMDT_HVIDPNSOURCEMODESET;
typedef struct _D3DKMDT_VIDPNTARGETMODESET* D3DKMDT_HVIDPNTARGETMODESET;
typedef struct _D3DKMDT_MONITORSOURCEMODESET* D3DKMDT_HMONITORSOURCEMODESET;
typedef ULONG D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID, D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID;

typedef enum _D3DDDIFORMAT {
  D3DDDIFMT_UNKNOWN = 0,
  D3DDDIFMT_R8G8B8 = 20,
  D3DDDIFMT_A8R8G8B8 = 21,
  D3DDDIFMT_X8R8G8B8 = 22,
  D3DDDIFMT_R5G6B5 = 23,
  D3DDDIFMT_A8B8G8R8 = 32,
  D3DDDIFMT_X8B8G8R8 = 33,
  D3DDDIFMT_P8 = 41,
  D3DDDIFMT_A1 = 118,
} D3DDDIFORMAT;

typedef struct _D3DKMDT_2DREGION {
  UINT cx, cy;
} D3DKMDT_2DREGION;
typedef struct _D3DDDI_RATIONAL {
  UINT Numerator, Denominator;
} D3DDDI_RATIONAL;
#define D3DKMDT_FREQUENCY_NOTSPECIFIED 0xFFFFFFFEu

typedef enum { D3DKMDT_RMT_UNINITIALIZED = 0, D3DKMDT_RMT_GRAPHICS = 1, D3DKMDT_RMT_TEXT = 2 } D3DKMDT_VIDPN_SOURCE_MODE_TYPE;
typedef enum {
  D3DKMDT_CB_UNINITIALIZED = 0,
  D3DKMDT_CB_INTENSITY = 1,
  D3DKMDT_CB_SRGB = 2,
  D3DKMDT_CB_SCRGB = 3,
  D3DKMDT_CB_YCBCR = 4,
} D3DKMDT_COLOR_BASIS;
typedef enum { D3DKMDT_PVAM_UNINITIALIZED = 0, D3DKMDT_PVAM_DIRECT = 1, D3DKMDT_PVAM_PRESETPALETTE = 2 } D3DKMDT_PIXEL_VALUE_ACCESS_MODE;
typedef enum { D3DKMDT_VSS_UNINITIALIZED = 0, D3DKMDT_VSS_OTHER = 255 } D3DKMDT_VIDEO_SIGNAL_STANDARD;
typedef enum { D3DDDI_VSSLO_UNINITIALIZED = 0, D3DDDI_VSSLO_PROGRESSIVE = 1 } D3DDDI_VIDEO_SIGNAL_SCANLINE_ORDERING;
typedef enum { D3DKMDT_MP_UNINITIALIZED = 0, D3DKMDT_MP_PREFERRED = 1, D3DKMDT_MP_NOTPREFERRED = 2 } D3DKMDT_MODE_PREFERENCE;
typedef enum { D3DKMDT_MCO_UNINITIALIZED = 0, D3DKMDT_MCO_DEFAULTMONITORPROFILE = 1, D3DKMDT_MCO_MONITORDESCRIPTOR = 2, D3DKMDT_MCO_DRIVER = 4 } D3DKMDT_MONITOR_CAPABILITIES_ORIGIN;
typedef enum {
  D3DKMDT_VPPS_UNINITIALIZED = 0,
  D3DKMDT_VPPS_IDENTITY = 1,
  D3DKMDT_VPPS_CENTERED = 2,
  D3DKMDT_VPPS_STRETCHED = 3,
  D3DKMDT_VPPS_UNPINNED = 254,
  D3DKMDT_VPPS_NOTSPECIFIED = 255,
} D3DKMDT_VIDPN_PRESENT_PATH_SCALING;
typedef enum {
  D3DKMDT_VPPR_UNINITIALIZED = 0,
  D3DKMDT_VPPR_IDENTITY = 1,
  D3DKMDT_VPPR_ROTATE90 = 2,
  D3DKMDT_VPPR_ROTATE180 = 3,
  D3DKMDT_VPPR_ROTATE270 = 4,
  D3DKMDT_VPPR_UNPINNED = 254,
  D3DKMDT_VPPR_NOTSPECIFIED = 255,
} D3DKMDT_VIDPN_PRESENT_PATH_ROTATION;
typedef enum { D3DDDI_GAMMARAMP_UNINITIALIZED = 0, D3DDDI_GAMMARAMP_DEFAULT = 1, D3DDDI_GAMMARAMP_RGB256x3x16 = 2 } D3DDDI_GAMMARAMP_TYPE;
typedef enum {
  D3DKMDT_EPT_UNINITIALIZED = 0,
  D3DKMDT_EPT_VIDPNSOURCE = 1,
  D3DKMDT_EPT_VIDPNTARGET = 2,
  D3DKMDT_EPT_SCALING = 3,
  D3DKMDT_EPT_ROTATION = 4,
  D3DKMDT_EPT_NOPIVOT = 5,
} D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE;

typedef struct _D3DKMDT_VIDEO_SIGNAL_INFO {
  D3DKMDT_VIDEO_SIGNAL_STANDARD VideoStandard;
  D3DKMDT_2DREGION TotalSize;
  D3DKMDT_2DREGION ActiveSize;
  D3DDDI_RATIONAL VSyncFreq;
  D3DDDI_RATIONAL HSyncFreq;
  SIZE_T PixelRate;
  D3DDDI_VIDEO_SIGNAL_SCANLINE_ORDERING ScanLineOrdering;
} D3DKMDT_VIDEO_SIGNAL_INFO;

typedef struct _D3DKMDT_GRAPHICS_RENDERING_FORMAT {
  D3DKMDT_2DREGION PrimSurfSize;
  D3DKMDT_2DREGION VisibleRegionSize;
  SIZE_T Stride;
  D3DDDIFORMAT PixelFormat;
  D3DKMDT_COLOR_BASIS ColorBasis;
  D3DKMDT_PIXEL_VALUE_ACCESS_MODE PixelValueAccessMode;
} D3DKMDT_GRAPHICS_RENDERING_FORMAT;

typedef struct _D3DKMDT_VIDPN_SOURCE_MODE {
  D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID Id;
  D3DKMDT_VIDPN_SOURCE_MODE_TYPE Type;
  union {
    D3DKMDT_GRAPHICS_RENDERING_FORMAT Graphics;
  } Format;
} D3DKMDT_VIDPN_SOURCE_MODE;

typedef struct _D3DKMDT_VIDPN_TARGET_MODE {
  D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID Id;
  D3DKMDT_VIDEO_SIGNAL_INFO VideoSignalInfo;
  D3DKMDT_MODE_PREFERENCE Preference;
} D3DKMDT_VIDPN_TARGET_MODE;

typedef struct _D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES {
  UINT FirstChannel, SecondChannel, ThirdChannel, FourthChannel;
} D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES;

typedef struct _D3DKMDT_MONITOR_SOURCE_MODE {
  ULONG Id;
  D3DKMDT_VIDEO_SIGNAL_INFO VideoSignalInfo;
  D3DKMDT_COLOR_BASIS ColorBasis;
  D3DKMDT_COLOR_COEFF_DYNAMIC_RANGES ColorCoeffDynamicRanges;
  D3DKMDT_MONITOR_CAPABILITIES_ORIGIN Origin;
  D3DKMDT_MODE_PREFERENCE Preference;
} D3DKMDT_MONITOR_SOURCE_MODE;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT {
  UINT Identity : 1;
  UINT Centered : 1;
  UINT Stretched : 1;
} D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT;
typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT {
  UINT Identity : 1;
  UINT Rotate90 : 1;
  UINT Rotate180 : 1;
  UINT Rotate270 : 1;
  UINT Offset0 : 1;
} D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT;
typedef struct _D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION {
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING Scaling;
  D3DKMDT_VIDPN_PRESENT_PATH_SCALING_SUPPORT ScalingSupport;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION Rotation;
  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION_SUPPORT RotationSupport;
} D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION;

typedef struct _D3DKMDT_VIDPN_PRESENT_PATH {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
  UINT ImportanceOrdinal;
  D3DKMDT_VIDPN_PRESENT_PATH_TRANSFORMATION ContentTransformation;
  D3DKMDT_COLOR_BASIS VidPnTargetColorBasis;
  struct {
    D3DDDI_GAMMARAMP_TYPE Type;
  } GammaRamp;
} D3DKMDT_VIDPN_PRESENT_PATH;

#define DXGK_VIDPN_INTERFACE_VERSION_V1 1

typedef struct _DXGK_VIDPNTOPOLOGY_INTERFACE {
  NTSTATUS (*pfnGetNumPaths)(D3DKMDT_HVIDPNTOPOLOGY t, SIZE_T* count);
  NTSTATUS (*pfnGetNumPathsFromSource)(D3DKMDT_HVIDPNTOPOLOGY t, D3DDDI_VIDEO_PRESENT_SOURCE_ID source, SIZE_T* count);
  NTSTATUS (*pfnEnumPathTargetsFromSource)(D3DKMDT_HVIDPNTOPOLOGY t, D3DDDI_VIDEO_PRESENT_SOURCE_ID source,
                                           SIZE_T index, D3DDDI_VIDEO_PRESENT_TARGET_ID* target);
  NTSTATUS (*pfnAcquirePathInfo)(D3DKMDT_HVIDPNTOPOLOGY t, D3DDDI_VIDEO_PRESENT_SOURCE_ID source,
                                 D3DDDI_VIDEO_PRESENT_TARGET_ID target, const D3DKMDT_VIDPN_PRESENT_PATH** path);
  NTSTATUS (*pfnAcquireFirstPathInfo)(D3DKMDT_HVIDPNTOPOLOGY t, const D3DKMDT_VIDPN_PRESENT_PATH** first);
  NTSTATUS (*pfnAcquireNextPathInfo)(D3DKMDT_HVIDPNTOPOLOGY t, const D3DKMDT_VIDPN_PRESENT_PATH* current,
                                     const D3DKMDT_VIDPN_PRESENT_PATH** next);
  NTSTATUS (*pfnUpdatePathSupportInfo)(D3DKMDT_HVIDPNTOPOLOGY t, const D3DKMDT_VIDPN_PRESENT_PATH* path);
  NTSTATUS (*pfnReleasePathInfo)(D3DKMDT_HVIDPNTOPOLOGY t, const D3DKMDT_VIDPN_PRESENT_PATH* path);
} DXGK_VIDPNTOPOLOGY_INTERFACE;

typedef struct _DXGK_VIDPNSOURCEMODESET_INTERFACE {
  NTSTATUS (*pfnGetNumModes)(D3DKMDT_HVIDPNSOURCEMODESET s, SIZE_T* count);
  NTSTATUS (*pfnAcquireFirstModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET s, const D3DKMDT_VIDPN_SOURCE_MODE** first);
  NTSTATUS (*pfnAcquireNextModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET s, const D3DKMDT_VIDPN_SOURCE_MODE* current,
                                     const D3DKMDT_VIDPN_SOURCE_MODE** next);
  NTSTATUS (*pfnAcquirePinnedModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET s, const D3DKMDT_VIDPN_SOURCE_MODE** pinned);
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET s, const D3DKMDT_VIDPN_SOURCE_MODE* mode);
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HVIDPNSOURCEMODESET s, D3DKMDT_VIDPN_SOURCE_MODE** mode);
  NTSTATUS (*pfnAddMode)(D3DKMDT_HVIDPNSOURCEMODESET s, const D3DKMDT_VIDPN_SOURCE_MODE* mode);
  NTSTATUS (*pfnPinMode)(D3DKMDT_HVIDPNSOURCEMODESET s, D3DKMDT_VIDEO_PRESENT_SOURCE_MODE_ID id);
} DXGK_VIDPNSOURCEMODESET_INTERFACE;

typedef struct _DXGK_VIDPNTARGETMODESET_INTERFACE {
  NTSTATUS (*pfnGetNumModes)(D3DKMDT_HVIDPNTARGETMODESET s, SIZE_T* count);
  NTSTATUS (*pfnAcquireFirstModeInfo)(D3DKMDT_HVIDPNTARGETMODESET s, const D3DKMDT_VIDPN_TARGET_MODE** first);
  NTSTATUS (*pfnAcquireNextModeInfo)(D3DKMDT_HVIDPNTARGETMODESET s, const D3DKMDT_VIDPN_TARGET_MODE* current,
                                     const D3DKMDT_VIDPN_TARGET_MODE** next);
  NTSTATUS (*pfnAcquirePinnedModeInfo)(D3DKMDT_HVIDPNTARGETMODESET s, const D3DKMDT_VIDPN_TARGET_MODE** pinned);
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HVIDPNTARGETMODESET s, const D3DKMDT_VIDPN_TARGET_MODE* mode);
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HVIDPNTARGETMODESET s, D3DKMDT_VIDPN_TARGET_MODE** mode);
  NTSTATUS (*pfnAddMode)(D3DKMDT_HVIDPNTARGETMODESET s, const D3DKMDT_VIDPN_TARGET_MODE* mode);
  NTSTATUS (*pfnPinMode)(D3DKMDT_HVIDPNTARGETMODESET s, D3DKMDT_VIDEO_PRESENT_TARGET_MODE_ID id);
} DXGK_VIDPNTARGETMODESET_INTERFACE;

typedef struct _DXGK_MONITORSOURCEMODESET_INTERFACE {
  NTSTATUS (*pfnCreateNewModeInfo)(D3DKMDT_HMONITORSOURCEMODESET s, D3DKMDT_MONITOR_SOURCE_MODE** mode);
  NTSTATUS (*pfnAddMode)(D3DKMDT_HMONITORSOURCEMODESET s, const D3DKMDT_MONITOR_SOURCE_MODE* mode);
  NTSTATUS (*pfnReleaseModeInfo)(D3DKMDT_HMONITORSOURCEMODESET s, const D3DKMDT_MONITOR_SOURCE_MODE* mode);
} DXGK_MONITORSOURCEMODESET_INTERFACE;

typedef struct _DXGK_VIDPN_INTERFACE {
  ULONG Version;
  NTSTATUS (*pfnGetTopology)(D3DKMDT_HVIDPN v, D3DKMDT_HVIDPNTOPOLOGY* t, const DXGK_VIDPNTOPOLOGY_INTERFACE** i);
  NTSTATUS (*pfnAcquireSourceModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_SOURCE_ID source,
                                      D3DKMDT_HVIDPNSOURCEMODESET* s, const DXGK_VIDPNSOURCEMODESET_INTERFACE** i);
  NTSTATUS (*pfnReleaseSourceModeSet)(D3DKMDT_HVIDPN v, D3DKMDT_HVIDPNSOURCEMODESET s);
  NTSTATUS (*pfnCreateNewSourceModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_SOURCE_ID source,
                                        D3DKMDT_HVIDPNSOURCEMODESET* s, const DXGK_VIDPNSOURCEMODESET_INTERFACE** i);
  NTSTATUS (*pfnAssignSourceModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_SOURCE_ID source, D3DKMDT_HVIDPNSOURCEMODESET s);
  NTSTATUS (*pfnAcquireTargetModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                      D3DKMDT_HVIDPNTARGETMODESET* s, const DXGK_VIDPNTARGETMODESET_INTERFACE** i);
  NTSTATUS (*pfnReleaseTargetModeSet)(D3DKMDT_HVIDPN v, D3DKMDT_HVIDPNTARGETMODESET s);
  NTSTATUS (*pfnCreateNewTargetModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                        D3DKMDT_HVIDPNTARGETMODESET* s, const DXGK_VIDPNTARGETMODESET_INTERFACE** i);
  NTSTATUS (*pfnAssignTargetModeSet)(D3DKMDT_HVIDPN v, D3DDDI_VIDEO_PRESENT_TARGET_ID target, D3DKMDT_HVIDPNTARGETMODESET s);
} DXGK_VIDPN_INTERFACE;

#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE ((NTSTATUS)0xC01E0304)
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_TARGET ((NTSTATUS)0xC01E0305)
#define STATUS_GRAPHICS_VIDPN_MODALITY_NOT_SUPPORTED ((NTSTATUS)0xC01E0306)
#define STATUS_GRAPHICS_INVALID_VIDEO_PRESENT_SOURCE_MODE ((NTSTATUS)0xC01E0310)
#define STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET ((NTSTATUS)0xC01E0314)
#define STATUS_GRAPHICS_NO_RECOMMENDED_FUNCTIONAL_VIDPN ((NTSTATUS)0xC01E0323)
#define STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY ((NTSTATUS)0xC01E0339)
#define STATUS_GRAPHICS_GAMMA_RAMP_NOT_SUPPORTED ((NTSTATUS)0xC01E0348)
#define STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET ((NTSTATUS)0x401E034C)
#define STATUS_GRAPHICS_INVALID_VIDPN ((NTSTATUS)0xC01E0303)
#define STATUS_GRAPHICS_MODE_NOT_PINNED ((NTSTATUS)0x401E0307)
#define STATUS_GRAPHICS_MODE_NOT_IN_MODESET ((NTSTATUS)0xC01E0321)
#define STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY ((NTSTATUS)0xC01E032B)

typedef struct _DXGK_DISPLAY_INFORMATION {
  UINT Width;
  UINT Height;
  UINT Pitch;
  D3DDDIFORMAT ColorFormat;
  PHYSICAL_ADDRESS PhysicAddress;
  D3DDDI_VIDEO_PRESENT_TARGET_ID TargetId;
  UINT AcpiId;
} DXGK_DISPLAY_INFORMATION;

typedef struct _DXGKARG_ISSUPPORTEDVIDPN {
  D3DKMDT_HVIDPN hDesiredVidPn;
  BOOLEAN IsVidPnSupported;
} DXGKARG_ISSUPPORTEDVIDPN;

typedef struct _DXGKARG_ENUMVIDPNCOFUNCMODALITY {
  D3DKMDT_HVIDPN hConstrainingVidPn;
  D3DKMDT_ENUMCOFUNCMODALITY_PIVOT_TYPE EnumPivotType;
  struct {
    D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
    D3DDDI_VIDEO_PRESENT_TARGET_ID VidPnTargetId;
  } EnumPivot;
} DXGKARG_ENUMVIDPNCOFUNCMODALITY;

typedef struct _DXGKARG_COMMITVIDPN {
  D3DKMDT_HVIDPN hFunctionalVidPn;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID AffectedVidPnSourceId;
  HANDLE hPrimaryAllocation;
  struct {
    UINT PathPowerTransition : 1;
    UINT PathPoweredOff : 1;
  } Flags;
} DXGKARG_COMMITVIDPN;

typedef struct _DXGKARG_SETVIDPNSOURCEVISIBILITY {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  BOOLEAN Visible;
} DXGKARG_SETVIDPNSOURCEVISIBILITY;

typedef struct _DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH {
  D3DKMDT_VIDPN_PRESENT_PATH VidPnPresentPathInfo;
} DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH;

typedef struct _DXGKARG_RECOMMENDMONITORMODES {
  ULONG ChildUid;
  D3DKMDT_HMONITORSOURCEMODESET hMonitorSourceModeSet;
  const DXGK_MONITORSOURCEMODESET_INTERFACE* pMonitorSourceModeSetInterface;
} DXGKARG_RECOMMENDMONITORMODES;

typedef struct _DXGKARG_RECOMMENDFUNCTIONALVIDPN {
  ULONG NumAvailableModes;
  D3DKMDT_HVIDPN hRecommendedFunctionalVidPn;
} DXGKARG_RECOMMENDFUNCTIONALVIDPN;

// Capability word: bit 0 driver rotation, 1 driver scaling, 2 driver cloning, 3 driver colour
// conversion, 4 linked adapter output, 5 driver remote display.
typedef struct _DXGKARG_QUERYVIDPNHWCAPABILITY {
  D3DKMDT_HVIDPN hFunctionalVidPn;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID SourceId;
  D3DDDI_VIDEO_PRESENT_TARGET_ID TargetId;
  UINT VidPnHWCaps;
} DXGKARG_QUERYVIDPNHWCAPABILITY;

typedef struct _DXGKARG_SETVIDPNSOURCEADDRESS {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  UINT PrimarySegment;
  PHYSICAL_ADDRESS PrimaryAddress;
  HANDLE hAllocation;
  UINT Flags;
} DXGKARG_SETVIDPNSOURCEADDRESS;

typedef struct _DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS {
  UINT Reset : 1;
} DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS;

// The display kernel's callbacks, handed to DxgkDdiStartDevice.
typedef struct _DXGKRNL_INTERFACE {
  ULONG Size;
  ULONG Version;
  HANDLE DeviceHandle;
  NTSTATUS (*DxgkCbGetDeviceInformation)(HANDLE device, DXGK_DEVICE_INFO* info);
  NTSTATUS (*DxgkCbReadDeviceSpace)(HANDLE device, ULONG space, PVOID buffer, ULONG offset,
                                    ULONG length, ULONG* bytesRead);
  NTSTATUS (*DxgkCbWriteDeviceSpace)(HANDLE device, ULONG space, PVOID buffer, ULONG offset,
                                     ULONG length, ULONG* bytesWritten);
  NTSTATUS (*DxgkCbMapMemory)(HANDLE device, PHYSICAL_ADDRESS address, ULONG length,
                              BOOLEAN inIoSpace, BOOLEAN mapToUserMode, MEMORY_CACHING_TYPE cache,
                              PVOID* virtualAddress);
  NTSTATUS (*DxgkCbUnmapMemory)(HANDLE device, PVOID virtualAddress);
  NTSTATUS (*DxgkCbSynchronizeExecution)(HANDLE device, PKSYNCHRONIZE_ROUTINE routine,
                                         PVOID context, ULONG message, BOOLEAN* returnValue);
  void (*DxgkCbNotifyInterrupt)(HANDLE device, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data);
  void (*DxgkCbNotifyDpc)(HANDLE device);
  BOOLEAN (*DxgkCbQueueDpc)(HANDLE device);
  NTSTATUS (*DxgkCbIndicateChildStatus)(HANDLE device, DXGK_CHILD_STATUS* status);
  NTSTATUS (*DxgkCbAcquirePostDisplayOwnership)(HANDLE device, DXGK_DISPLAY_INFORMATION* displayInfo);
  NTSTATUS (*DxgkCbQueryVidPnInterface)(D3DKMDT_HVIDPN vidPn, ULONG version, const DXGK_VIDPN_INTERFACE** vidPnInterface);
  // Resolves a process's allocation handle to the driver's allocation and holds it until the
  // release; NULL when the handle does not resolve.
  PVOID (*DxgkCbAcquireHandleData)(const struct _DXGKARGCB_GETHANDLEDATA* args, HANDLE* releaseCookie);
  void (*DxgkCbReleaseHandleData)(struct _DXGKARGCB_RELEASEHANDLEDATA args);
} DXGKRNL_INTERFACE;

typedef UINT D3DKMT_HANDLE;
typedef enum _DXGK_HANDLE_TYPE { DXGK_HANDLE_ALLOCATION = 1, DXGK_HANDLE_RESOURCE = 2 } DXGK_HANDLE_TYPE;
typedef struct _DXGKARGCB_GETHANDLEDATA {
  D3DKMT_HANDLE hObject;
  DXGK_HANDLE_TYPE Type;
} DXGKARGCB_GETHANDLEDATA;
typedef struct _DXGKARGCB_RELEASEHANDLEDATA {
  HANDLE ReleaseCookie;
  DXGK_HANDLE_TYPE Type;
} DXGKARGCB_RELEASEHANDLEDATA;

typedef struct _DXGK_START_INFO {
  ULONG RequiredDmaQueueEntry;
} DXGK_START_INFO;

typedef enum _DXGK_ENGINE_TYPE {
  DXGK_ENGINE_TYPE_OTHER = 0,
  DXGK_ENGINE_TYPE_3D = 1,
} DXGK_ENGINE_TYPE;

typedef struct _DXGKARG_GETNODEMETADATA {
  DXGK_ENGINE_TYPE EngineType;
  WCHAR FriendlyName[32];
  ULONG Flags;
} DXGKARG_GETNODEMETADATA;

typedef struct _DXGKARG_GETROOTPAGETABLESIZE {
  ULONG NumberOfPte;
  ULONG PageDirectoryLevel;
} DXGKARG_GETROOTPAGETABLESIZE;

typedef struct _DXGK_PTE {
  ULONGLONG Flags;
  ULONGLONG PageAddress;
} DXGK_PTE;

typedef enum _DXGK_BUILDPAGINGBUFFER_OPERATION {
  DXGK_OPERATION_TRANSFER = 0,
  DXGK_OPERATION_FILL = 1,
  DXGK_OPERATION_DISCARD_CONTENT = 2,
  DXGK_OPERATION_MAP_APERTURE_SEGMENT = 4,
  DXGK_OPERATION_UNMAP_APERTURE_SEGMENT = 5,
  DXGK_OPERATION_UPDATE_PAGE_TABLE = 10,
  DXGK_OPERATION_FLUSH_TLB = 11,
} DXGK_BUILDPAGINGBUFFER_OPERATION;

#define DXGK_PAGETABLEUPDATE_CPU_VIRTUAL 0

typedef struct _DXGKARG_BUILDPAGINGBUFFER {
  DXGK_BUILDPAGINGBUFFER_OPERATION Operation;
  // The pages the memory manager gives the aperture (our stand-in for its MDL): their page
  // frames, the operation's first page in the list and page count, and the list's system
  // address when it is already mapped.
  struct {
    HANDLE hAllocation;
    const ULONGLONG* PageFrames;
    ULONG MdlOffset;
    ULONG NumberOfPages;
    PVOID MappedSystemVa;
  } MapApertureSegment, UnmapApertureSegment;
  struct {
    ULONG PageTableLevel;
    ULONG StartIndex;
    ULONG NumPageTableEntries;
    struct {
      UINT Repeat : 1;
      UINT Use64KBPages : 1;
    } Flags;
    const DXGK_PTE* pPageTableEntries;
  } UpdatePageTable;
  ULONG UpdateMode;                // DXGK_PAGETABLEUPDATE_CPU_VIRTUAL: CPU writes the table
  PVOID PageTableCpuVirtualAddress;  // the table's CPU address for such updates
} DXGKARG_BUILDPAGINGBUFFER;

typedef struct _DXGK_CONTEXTINFO {
  ULONG DmaBufferSize;
  UINT DmaBufferSegmentSet;
  ULONG DmaBufferPrivateDataSize;
  ULONG AllocationListSize;
  ULONG PatchLocationListSize;
} DXGK_CONTEXTINFO;

typedef struct _DXGKARG_CREATECONTEXT {
  HANDLE hContext;
  ULONG NodeOrdinal;
  ULONG EngineAffinity;
  struct {
    UINT SystemContext : 1;
    UINT VirtualAddressing : 1;
  } Flags;
  DXGK_CONTEXTINFO ContextInfo;
} DXGKARG_CREATECONTEXT;

typedef struct _DXGKARG_CREATEPROCESS {
  HANDLE hKmdProcess;
} DXGKARG_CREATEPROCESS;

typedef struct _DXGKARG_CALIBRATEGPUCLOCK {
  ULONGLONG GpuFrequency;
  ULONGLONG GpuClockCounter;
  ULONGLONG CpuClockCounter;
  ULONG Reserved;
} DXGKARG_CALIBRATEGPUCLOCK;

typedef struct _DXGKARG_SETROOTPAGETABLE {
  struct {
    UINT SegmentId;
    ULONGLONG SegmentOffset;
  } Address;
  UINT NumEntries;
} DXGKARG_SETROOTPAGETABLE;

typedef struct _DXGKARG_GETSCANLINE {
  ULONG VidPnTargetId;
  BOOLEAN InVerticalBlank;
  ULONG ScanLine;
} DXGKARG_GETSCANLINE;

typedef struct _DXGKARG_ESCAPE {
  HANDLE hDevice;
  UINT Flags;
  PVOID pPrivateDriverData;
  UINT PrivateDriverDataSize;
  HANDLE hContext;
} DXGKARG_ESCAPE;

typedef enum _DXGK_QUERYADAPTERINFOTYPE {
  DXGKQAITYPE_UMDRIVERPRIVATE = 0,
  DXGKQAITYPE_DRIVERCAPS = 1,
  DXGKQAITYPE_QUERYSEGMENT = 2,
  DXGKQAITYPE_QUERYSEGMENT3 = 9,
  DXGKQAITYPE_SEGMENTMEMORYSTATE = 12,
  DXGKQAITYPE_HISTORYBUFFERPRECISION = 14,
  DXGKQAITYPE_QUERYSEGMENT4 = 17,
  DXGKQAITYPE_GPUMMUCAPS = 18,
  DXGKQAITYPE_PAGETABLELEVELDESC = 19,
  DXGKQAITYPE_PHYSICALADAPTERCAPS = 20,
  DXGKQAITYPE_DISPLAY_DRIVERCAPS_EXTENSION = 24,
} DXGK_QUERYADAPTERINFOTYPE;

// Segment flags, one bit each in this order.
#define DXGK_SEGMENTFLAG_APERTURE 0x1u
#define DXGK_SEGMENTFLAG_CPUVISIBLE 0x4u
#define DXGK_SEGMENTFLAG_CACHECOHERENT 0x10u
#define DXGK_SEGMENTFLAG_DIRECTFLIP 0x800u
#define DXGK_SEGMENTFLAG_POPULATEDFROMSYSTEMMEMORY 0x4000u

// 72 bytes, as the version-3 segment query lays descriptors out.
typedef struct _DXGK_SEGMENTDESCRIPTOR3 {
  UINT Flags;
  UINT Reserved0;
  PHYSICAL_ADDRESS BaseAddress;
  PHYSICAL_ADDRESS CpuTranslatedAddress;
  SIZE_T Size;
  UINT NbOfBanks;
  UINT Reserved1;
  SIZE_T* pBankRangeTable;
  SIZE_T CommitLimit;
  UINT Reserved[4];
} DXGK_SEGMENTDESCRIPTOR3;

typedef struct _DXGK_QUERYSEGMENTOUT3 {
  UINT NbSegment;
  UINT Reserved;
  DXGK_SEGMENTDESCRIPTOR3* pSegmentDescriptor;
  UINT PagingBufferSegmentId;
  UINT PagingBufferSize;
  UINT PagingBufferPrivateDataSize;
  UINT Reserved2;
} DXGK_QUERYSEGMENTOUT3;

// At least 92 bytes per descriptor; the caller gives the stride.
typedef struct _DXGK_SEGMENTDESCRIPTOR4 {
  UINT Flags;
  UINT Reserved0;
  PHYSICAL_ADDRESS BaseAddress;
  SIZE_T Size;
  SIZE_T CommitLimit;
  PHYSICAL_ADDRESS CpuTranslatedAddress;
  SIZE_T SystemMemoryEndAddress;
  UINT NumInvalidMemoryRanges;
  UINT Reserved1;
  ULONGLONG Reserved[4];
  UINT Reserved2;
} DXGK_SEGMENTDESCRIPTOR4;

typedef struct _DXGK_QUERYSEGMENTOUT4 {
  UINT NbSegment;
  UINT Reserved;
  UCHAR* pSegmentDescriptor;
  SIZE_T SegmentDescriptorStride;
  UINT PagingBufferSegmentId;
  UINT PagingBufferSize;
  UINT PagingBufferPrivateDataSize;
  UINT Reserved2;
} DXGK_QUERYSEGMENTOUT4;

typedef struct _DXGK_GPUMMUCAPS {
  UINT Flags;
  UINT VirtualAddressBitCount;
  UINT ZeroedPageSizeInBytes;
  UINT PageTableLevelCount;
  UINT Reserved[2];
} DXGK_GPUMMUCAPS;
#define DXGK_GPUMMUCAPS_CACHECOHERENTMEMORYSUPPORTED 0x10u

typedef struct _DXGK_PAGE_TABLE_LEVEL_DESC {
  UINT PageTableIndexBitCount;
  UINT PageTableSegmentId;
  UINT PagingProcessPageTableSegmentId;
  UINT PageTableSizeInBytes;
  UINT PageTableAlignmentInBytes;
} DXGK_PAGE_TABLE_LEVEL_DESC;

typedef struct _DXGK_PHYSICALADAPTERCAPS {
  UINT NumExecutionNodes;
  UINT PagingNodeIndex;
  HANDLE SoftwareDeviceIdentifier;
  UINT Flags;
} DXGK_PHYSICALADAPTERCAPS;

#define DXGKDDI_WDDMv1_2 0x1200
#define DXGKDDI_WDDMv2 0x2000
// Only the members the drivers here set; the record keeps the kernel's 592 bytes.
typedef struct _DXGK_DRIVERCAPS {
  PHYSICAL_ADDRESS HighestAcceptableAddress;
  UINT MaxPointerWidth;
  UINT MaxPointerHeight;
  struct {
    UINT Monochrome : 1;
    UINT Color : 1;
    UINT MaskedColor : 1;
  } PointerCaps;
  UINT WDDMVersion;
  BOOLEAN SupportNonVGA;
  BOOLEAN SupportSmoothRotation;
  BOOLEAN SupportDirectFlip;
  UCHAR Reserved0;
  UINT InterruptMessageNumber;
  UINT PresentationCaps;  // DriverSupportsCddDwmInterop bit 0, AlignmentShift bits 4-7, texture shifts 8-11
  UINT MaxQueuedFlipOnVSync;
  UINT FlipCaps;
  UINT SchedulingCaps;
  UINT MemoryManagementCaps;
  UINT PagingNode;
  UINT NbAsymetricProcessingNodes;
  UINT GraphicsPreemptionGranularity;
  UINT ComputePreemptionGranularity;
  UCHAR Reserved[519];
} DXGK_DRIVERCAPS;

typedef struct _DXGK_DISPLAY_DRIVERCAPS_EXTENSION {
  UINT VirtualModeSupport : 1;
  UINT Reserved : 31;
} DXGK_DISPLAY_DRIVERCAPS_EXTENSION;

typedef struct _DXGKARG_QUERYADAPTERINFO {
  DXGK_QUERYADAPTERINFOTYPE Type;
  PVOID pInputData;
  UINT InputDataSize;
  PVOID pOutputData;
  UINT OutputDataSize;
} DXGKARG_QUERYADAPTERINFO;

// Allocations.
#define DXGK_ALLOCATIONINFOFLAGS_CPUVISIBLE 0x1u
#define DXGK_ALLOCATIONINFOFLAGS_ACCESSEDPHYSICALLY 0x8000u
#define D3DDDI_ALLOCATIONPRIORITY_NORMAL 0x78000000u

typedef struct _DXGK_ALLOCATIONINFO {
  HANDLE hAllocation;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  UINT Alignment;
  SIZE_T Size;
  SIZE_T PitchAlignedSize;
  UINT HintedBank;
  UINT PreferredSegment;
  UINT SupportedReadSegmentSet;
  UINT SupportedWriteSegmentSet;
  UINT EvictionSegmentSet;
  UINT MaximumRenamingListLength;
  void* pAllocationUsageHint;
  UINT Flags;
  UINT AllocationPriority;
} DXGK_ALLOCATIONINFO;

typedef struct _DXGKARG_CREATEALLOCATION {
  const void* pPrivateDriverData;  // the resource's
  UINT PrivateDriverDataSize;
  UINT NumAllocations;
  DXGK_ALLOCATIONINFO* pAllocationInfo;
  HANDLE hResource;
  UINT Flags;  // bit 0: the allocations form a resource
} DXGKARG_CREATEALLOCATION;
#define DXGK_CREATEALLOCATIONFLAGS_RESOURCE 0x1u

typedef struct _DXGKARG_DESTROYALLOCATION {
  UINT NumAllocations;
  const HANDLE* pAllocationList;
  HANDLE hResource;
  UINT Flags;
} DXGKARG_DESTROYALLOCATION;

typedef struct _DXGKARG_DESCRIBEALLOCATION {
  HANDLE hAllocation;
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  struct {
    UINT NumSamples;
    UINT NumQualityLevels;
  } MultisampleMethod;
  D3DDDI_RATIONAL RefreshRate;
  UINT PrivateDriverFormatAttribute;
} DXGKARG_DESCRIBEALLOCATION;

typedef enum _DXGK_STANDARDALLOCATION_TYPE {
  DXGK_STANDARDALLOCATION_SHAREDPRIMARYSURFACE = 1,
  DXGK_STANDARDALLOCATION_SHADOWSURFACE = 2,
  DXGK_STANDARDALLOCATION_STAGINGSURFACE = 3,
  DXGK_STANDARDALLOCATION_GDISURFACE = 4,
} DXGK_STANDARDALLOCATION_TYPE;

typedef struct _D3DKMDT_SHAREDPRIMARYSURFACEDATA {
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  D3DDDI_RATIONAL RefreshRate;
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
} D3DKMDT_SHAREDPRIMARYSURFACEDATA;
typedef struct _D3DKMDT_SHADOWSURFACEDATA {
  UINT Width;
  UINT Height;
  D3DDDIFORMAT Format;
  UINT Pitch;  // out
} D3DKMDT_SHADOWSURFACEDATA;
typedef struct _D3DKMDT_STAGINGSURFACEDATA {
  UINT Width;
  UINT Height;
  UINT Pitch;  // out
} D3DKMDT_STAGINGSURFACEDATA;

typedef struct _DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA {
  DXGK_STANDARDALLOCATION_TYPE StandardAllocationType;
  union {
    D3DKMDT_SHAREDPRIMARYSURFACEDATA* pCreateSharedPrimarySurfaceData;
    D3DKMDT_SHADOWSURFACEDATA* pCreateShadowSurfaceData;
    D3DKMDT_STAGINGSURFACEDATA* pCreateStagingSurfaceData;
  };
  void* pAllocationPrivateDriverData;
  UINT AllocationPrivateDriverDataSize;
  void* pResourcePrivateDriverData;
  UINT ResourcePrivateDriverDataSize;
} DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA;

typedef struct _DXGKARG_PATCH {
  HANDLE hDevice;
  HANDLE hContext;
  UINT DmaBufferSegmentId;
  PHYSICAL_ADDRESS DmaBufferPhysicalAddress;
  void* pDmaBuffer;
  UINT DmaBufferSize;
  UINT DmaBufferSubmissionStartOffset;
  UINT DmaBufferSubmissionEndOffset;
  void* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  UINT SubmissionFenceId;
  UINT NodeOrdinal;
  UINT EngineOrdinal;
} DXGKARG_PATCH;

// Per-device views of allocations.
typedef struct _DXGK_OPENALLOCATIONINFO {
  D3DKMT_HANDLE hAllocation;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  HANDLE hDeviceSpecificAllocation;  // out
} DXGK_OPENALLOCATIONINFO;

typedef struct _DXGKARG_OPENALLOCATION {
  UINT NumAllocations;
  DXGK_OPENALLOCATIONINFO* pOpenAllocation;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  UINT Flags;
} DXGKARG_OPENALLOCATION;

typedef struct _DXGKARG_CLOSEALLOCATION {
  UINT NumAllocations;
  const HANDLE* pOpenHandleList;
} DXGKARG_CLOSEALLOCATION;

// An allocation list entry as a DMA buffer's builder sees it.
typedef struct _DXGK_ALLOCATIONLIST {
  HANDLE hDeviceSpecificAllocation;
  UINT Flags;
  UINT SegmentId;  // 0 when not resident
  PHYSICAL_ADDRESS PhysicalAddress;
} DXGK_ALLOCATIONLIST;

typedef struct _D3DDDI_PATCHLOCATIONLIST {
  UINT AllocationIndex;
  UINT SlotId;  // bits 0-23; the top byte is reserved
  UINT DriverId;
  UINT AllocationOffset;
  UINT PatchOffset;
  UINT SplitOffset;
} D3DDDI_PATCHLOCATIONLIST;

#define DXGK_PRESENT_SOURCE_INDEX 1
#define DXGK_PRESENT_DESTINATION_INDEX 2
// Present flags, bits 0-7.
#define DXGK_PRESENTFLAGS_BLT 0x1u
#define DXGK_PRESENTFLAGS_COLORFILL 0x2u
#define DXGK_PRESENTFLAGS_FLIP 0x4u
#define DXGK_PRESENTFLAGS_FLIPWITHNOWAIT 0x8u
#define DXGK_PRESENTFLAGS_ROTATE 0x80u

typedef struct _DXGKARG_PRESENT {
  void* pDmaBuffer;
  UINT DmaSize;
  void* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListOut;
  UINT PatchLocationListOutSize;
  UINT MultipassOffset;
  UINT Color;
  RECT SrcRect;
  RECT DstRect;
  UINT SubRectCnt;
  const RECT* pDstSubRects;
  UINT Flags;
} DXGKARG_PRESENT;

typedef struct _DXGKARG_CREATEDEVICE {
  HANDLE hDevice;
  UINT Flags;
} DXGKARG_CREATEDEVICE;

typedef struct _DXGKARG_RENDER {
  const void* pCommand;
  UINT CommandLength;
  void* pDmaBuffer;
  UINT DmaSize;
  void* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  UINT MultipassOffset;
  // The allocations the command buffer references and its patch locations (the output list
  // pointer is moved past the entries the driver writes).
  DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  const D3DDDI_PATCHLOCATIONLIST* pPatchLocationListIn;
  UINT PatchLocationListInSize;
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListOut;
  UINT PatchLocationListOutSize;
} DXGKARG_RENDER;

typedef struct _DXGKARG_SUBMITCOMMAND {
  HANDLE hContext;
  PHYSICAL_ADDRESS DmaBufferPhysicalAddress;
  UINT DmaBufferSize;
  UINT DmaBufferSubmissionStartOffset;
  UINT DmaBufferSubmissionEndOffset;
  void* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  UINT DmaBufferPrivateDataSubmissionStartOffset;
  UINT DmaBufferPrivateDataSubmissionEndOffset;
  UINT SubmissionFenceId;
  UINT NodeOrdinal;
  UINT EngineOrdinal;
  UINT Flags;  // bit 0 Null; bits 3-6 fence-only kinds
} DXGKARG_SUBMITCOMMAND;

typedef struct _DXGKARG_PREEMPTCOMMAND {
  UINT PreemptionFenceId;
  UINT NodeOrdinal;
  UINT EngineOrdinal;
  UINT Flags;
} DXGKARG_PREEMPTCOMMAND;

typedef struct _DXGKARG_QUERYCURRENTFENCE {
  UINT CurrentFence;
  UINT NodeOrdinal;
  UINT EngineOrdinal;
} DXGKARG_QUERYCURRENTFENCE;

typedef struct _DXGK_POINTERFLAGS {
  UINT Monochrome : 1;
  UINT Color : 1;
  UINT MaskedColor : 1;
} DXGK_POINTERFLAGS;

typedef struct _DXGKARG_SETPOINTERSHAPE {
  DXGK_POINTERFLAGS Flags;
  UINT VidPnSourceId;
  UINT Width;
  UINT Height;
  UINT Pitch;
  const void* pPixels;
  UINT XHot;
  UINT YHot;
} DXGKARG_SETPOINTERSHAPE;

typedef struct _DXGKARG_SETPOINTERPOSITION {
  UINT VidPnSourceId;
  INT X;
  INT Y;
  struct {
    UINT Visible : 1;
  } Flags;
} DXGKARG_SETPOINTERPOSITION;

// The registration table: one pointer per DDI the harness knows how to call. Entries a driver
// leaves NULL are handled by the display kernel without the driver.
typedef struct _DRIVER_INITIALIZATION_DATA {
  ULONG Version;
  NTSTATUS (*DxgkDdiAddDevice)(DEVICE_OBJECT* pdo, PVOID* context);
  NTSTATUS (*DxgkDdiStartDevice)(PVOID context, DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel,
                                 ULONG* sources, ULONG* children);
  NTSTATUS (*DxgkDdiStopDevice)(PVOID context);
  NTSTATUS (*DxgkDdiRemoveDevice)(PVOID context);
  NTSTATUS (*DxgkDdiDispatchIoRequest)(PVOID context, ULONG source, PVOID request);
  BOOLEAN (*DxgkDdiInterruptRoutine)(PVOID context, ULONG message);
  void (*DxgkDdiDpcRoutine)(PVOID context);
  NTSTATUS (*DxgkDdiQueryChildRelations)(PVOID context, DXGK_CHILD_DESCRIPTOR* children, ULONG size);
  NTSTATUS (*DxgkDdiQueryChildStatus)(PVOID context, DXGK_CHILD_STATUS* status, BOOLEAN nonDestructive);
  NTSTATUS (*DxgkDdiQueryDeviceDescriptor)(PVOID context, ULONG childUid, DXGK_DEVICE_DESCRIPTOR* d);
  NTSTATUS (*DxgkDdiSetPowerState)(PVOID context, ULONG uid, DEVICE_POWER_STATE state, POWER_ACTION action);
  void (*DxgkDdiResetDevice)(PVOID context);
  void (*DxgkDdiUnload)(void);
  NTSTATUS (*DxgkDdiCreateContext)(HANDLE device, DXGKARG_CREATECONTEXT* args);
  NTSTATUS (*DxgkDdiDestroyContext)(HANDLE context);
  NTSTATUS (*DxgkDdiGetNodeMetadata)(HANDLE adapter, UINT node, DXGKARG_GETNODEMETADATA* args);
  NTSTATUS (*DxgkDdiCalibrateGpuClock)(HANDLE adapter, UINT node, UINT engine, DXGKARG_CALIBRATEGPUCLOCK* args);
  NTSTATUS (*DxgkDdiControlInterrupt)(HANDLE adapter, DXGK_INTERRUPT_TYPE type, BOOLEAN enable);
  NTSTATUS (*DxgkDdiGetScanLine)(HANDLE adapter, DXGKARG_GETSCANLINE* args);
  NTSTATUS (*DxgkDdiCreateProcess)(PVOID adapter, DXGKARG_CREATEPROCESS* args);
  NTSTATUS (*DxgkDdiDestroyProcess)(PVOID adapter, HANDLE process);
  NTSTATUS (*DxgkDdiGetRootPageTableSize)(HANDLE adapter, DXGKARG_GETROOTPAGETABLESIZE* args);
  void (*DxgkDdiSetRootPageTable)(HANDLE context, const DXGKARG_SETROOTPAGETABLE* args);
  NTSTATUS (*DxgkDdiBuildPagingBuffer)(HANDLE adapter, DXGKARG_BUILDPAGINGBUFFER* args);
  NTSTATUS (*DxgkDdiResetFromTimeout)(HANDLE adapter);
  NTSTATUS (*DxgkDdiRestartFromTimeout)(HANDLE adapter);
  NTSTATUS (*DxgkDdiCollectDbgInfo)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiQueryEngineStatus)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiResetEngine)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiCancelCommand)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiRenderGdi)(HANDLE context, PVOID args);
  NTSTATUS (*DxgkDdiSubmitCommandVirtual)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiMapCpuHostAperture)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiUnmapCpuHostAperture)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiSetStablePowerState)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiEscape)(HANDLE adapter, const DXGKARG_ESCAPE* args);
  NTSTATUS (*DxgkDdiQueryAdapterInfo)(HANDLE adapter, const DXGKARG_QUERYADAPTERINFO* args);
  NTSTATUS (*DxgkDdiCreateDevice)(HANDLE adapter, DXGKARG_CREATEDEVICE* args);
  NTSTATUS (*DxgkDdiDestroyDevice)(HANDLE device);
  NTSTATUS (*DxgkDdiRender)(HANDLE context, DXGKARG_RENDER* args);
  NTSTATUS (*DxgkDdiSubmitCommand)(HANDLE adapter, const DXGKARG_SUBMITCOMMAND* args);
  NTSTATUS (*DxgkDdiPreemptCommand)(HANDLE adapter, const DXGKARG_PREEMPTCOMMAND* args);
  NTSTATUS (*DxgkDdiQueryCurrentFence)(HANDLE adapter, DXGKARG_QUERYCURRENTFENCE* args);
  NTSTATUS (*DxgkDdiSetPointerShape)(HANDLE adapter, const DXGKARG_SETPOINTERSHAPE* args);
  NTSTATUS (*DxgkDdiSetPointerPosition)(HANDLE adapter, const DXGKARG_SETPOINTERPOSITION* args);
  NTSTATUS (*DxgkDdiIsSupportedVidPn)(HANDLE adapter, DXGKARG_ISSUPPORTEDVIDPN* args);
  NTSTATUS (*DxgkDdiRecommendFunctionalVidPn)(HANDLE adapter, const DXGKARG_RECOMMENDFUNCTIONALVIDPN* args);
  NTSTATUS (*DxgkDdiEnumVidPnCofuncModality)(HANDLE adapter, const DXGKARG_ENUMVIDPNCOFUNCMODALITY* args);
  NTSTATUS (*DxgkDdiSetVidPnSourceVisibility)(HANDLE adapter, const DXGKARG_SETVIDPNSOURCEVISIBILITY* args);
  NTSTATUS (*DxgkDdiCommitVidPn)(HANDLE adapter, const DXGKARG_COMMITVIDPN* args);
  NTSTATUS (*DxgkDdiUpdateActiveVidPnPresentPath)(HANDLE adapter, const DXGKARG_UPDATEACTIVEVIDPNPRESENTPATH* args);
  NTSTATUS (*DxgkDdiRecommendMonitorModes)(HANDLE adapter, const DXGKARG_RECOMMENDMONITORMODES* args);
  NTSTATUS (*DxgkDdiQueryVidPnHWCapability)(HANDLE adapter, DXGKARG_QUERYVIDPNHWCAPABILITY* args);
  NTSTATUS (*DxgkDdiSetVidPnSourceAddress)(HANDLE adapter, const DXGKARG_SETVIDPNSOURCEADDRESS* args);
  NTSTATUS (*DxgkDdiStopDeviceAndReleasePostDisplayOwnership)(PVOID context, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                                              DXGK_DISPLAY_INFORMATION* info);
  NTSTATUS (*DxgkDdiSystemDisplayEnable)(PVOID context, D3DDDI_VIDEO_PRESENT_TARGET_ID target,
                                         DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS* flags, UINT* width, UINT* height,
                                         D3DDDIFORMAT* format);
  void (*DxgkDdiSystemDisplayWrite)(PVOID context, PVOID source, UINT width, UINT height, UINT stride,
                                    INT x, INT y);
  NTSTATUS (*DxgkDdiPresentDisplayOnly)(HANDLE adapter, const struct _DXGKARG_PRESENT_DISPLAYONLY* args);
  NTSTATUS (*DxgkDdiCreateAllocation)(HANDLE adapter, DXGKARG_CREATEALLOCATION* args);
  NTSTATUS (*DxgkDdiDestroyAllocation)(HANDLE adapter, const DXGKARG_DESTROYALLOCATION* args);
  NTSTATUS (*DxgkDdiDescribeAllocation)(HANDLE adapter, DXGKARG_DESCRIBEALLOCATION* args);
  NTSTATUS (*DxgkDdiGetStandardAllocationDriverData)(HANDLE adapter, DXGKARG_GETSTANDARDALLOCATIONDRIVERDATA* args);
  NTSTATUS (*DxgkDdiPatch)(HANDLE adapter, const DXGKARG_PATCH* args);
  NTSTATUS (*DxgkDdiOpenAllocation)(HANDLE device, const DXGKARG_OPENALLOCATION* args);
  NTSTATUS (*DxgkDdiCloseAllocation)(HANDLE device, const DXGKARG_CLOSEALLOCATION* args);
  NTSTATUS (*DxgkDdiPresent)(HANDLE context, DXGKARG_PRESENT* args);
} DRIVER_INITIALIZATION_DATA;

// A display-only driver registers the same table with its own, older interface version.
typedef DRIVER_INITIALIZATION_DATA KMDDOD_INITIALIZATION_DATA;
#define DXGKDDI_INTERFACE_VERSION_WIN8 0x300E

typedef struct _D3DKMT_MOVE_RECT {
  POINT SourcePoint;
  RECT DestRect;
} D3DKMT_MOVE_RECT;

typedef struct _DXGKARG_PRESENT_DISPLAYONLY {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  PVOID pSource;
  ULONG BytesPerPixel;
  LONG Pitch;
  struct {
    UINT Rotate : 1;
  } Flags;
  ULONG NumMoves;
  D3DKMT_MOVE_RECT* pMoves;
  ULONG NumDirtyRects;
  RECT* pDirtyRect;
} DXGKARG_PRESENT_DISPLAYONLY;

#ifdef __cplusplus
extern "C" {
#endif
NTSTATUS DxgkInitialize(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath,
                        const DRIVER_INITIALIZATION_DATA* data);
NTSTATUS DxgkInitializeDisplayOnlyDriver(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath,
                                         KMDDOD_INITIALIZATION_DATA* data);
#ifdef __cplusplus
}
#endif
