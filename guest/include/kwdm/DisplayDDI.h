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
} DXGK_INTERRUPT_TYPE;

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
  } CrtcVsync;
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
  NTSTATUS (*DxgkCbAcquirePostDisplayOwnership)(HANDLE device, PVOID displayInfo);
} DXGKRNL_INTERFACE;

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
  struct {
    HANDLE hAllocation;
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

typedef enum _DXGK_QUERYADAPTERINFOTYPE { DXGKQAITYPE_UMDRIVERPRIVATE = 0 } DXGK_QUERYADAPTERINFOTYPE;

typedef struct _DXGKARG_QUERYADAPTERINFO {
  DXGK_QUERYADAPTERINFOTYPE Type;
  PVOID pInputData;
  UINT InputDataSize;
  PVOID pOutputData;
  UINT OutputDataSize;
} DXGKARG_QUERYADAPTERINFO;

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
  NTSTATUS (*DxgkDdiBuildPagingBuffer)(HANDLE adapter, DXGKARG_BUILDPAGINGBUFFER* args);
  NTSTATUS (*DxgkDdiResetFromTimeout)(HANDLE adapter);
  NTSTATUS (*DxgkDdiRestartFromTimeout)(HANDLE adapter);
  NTSTATUS (*DxgkDdiCollectDbgInfo)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiQueryEngineStatus)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiResetEngine)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiCancelCommand)(HANDLE adapter, PVOID args);
  NTSTATUS (*DxgkDdiRenderGdi)(HANDLE context, PVOID args);
  NTSTATUS (*DxgkDdiSubmitCommandVirtual)(HANDLE adapter, PVOID args);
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
} DRIVER_INITIALIZATION_DATA;

#ifdef __cplusplus
extern "C" {
#endif
NTSTATUS DxgkInitialize(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath,
                        const DRIVER_INITIALIZATION_DATA* data);
#ifdef __cplusplus
}
#endif
