/*
 * Lays out the plain data that passes between a display miniport and the display kernel: start
 * information, power states, interrupt reports and child devices. Start-up data nests from
 * DXGK_DEVICE_INFO through the resource list down to single descriptors. Several records carry a
 * tag beside their payload, and the tag must be read or set first because it tells which member
 * has meaning.
 */
#pragma once
// Our own declarations of the display kernel's basic records: resource lists as a started
// device gets them, rectangles and points.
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

// Type selects the member of `u` to read; Port and Memory share one layout. Reading Interrupt from
// a memory descriptor would take the halves of Start as Level and Vector.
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
      // For example, 8 GiB (0x200000000) is stored as 0x02000000. The shift drops the low 8 bits,
      // so only multiples of 256 bytes are exact.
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

// PartialDescriptors is a variable-length tail: Count gives the real number, while sizeof covers
// one. Three descriptors of 24 bytes after the 8-byte header take 80 bytes.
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

// An element of List grows with its own descriptor count, so List[1] finds the second one only if
// the first holds exactly one descriptor.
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

// D0 is full power and has the value 1, so zeroed memory reads as Unspecified, not as running.
// PowerDeviceMaximum is a bound, not a state.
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

// InterruptType names the one payload that counts. The payloads are separate members rather than a
// union, so filling one leaves the others unchanged.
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

// ChildUid matches the value in the child's DXGK_CHILD_DESCRIPTOR.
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
// Right and bottom are exclusive: left 10 and right 110 span 100 pixels.
typedef struct _RECT {
  LONG left, top, right, bottom;
} RECT;
#endif
typedef struct _POINT {
  LONG x, y;
} POINT;

