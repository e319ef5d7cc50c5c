/*
 * Declares the two function tables through which a display miniport and the display kernel call
 * each other, and the argument records those calls carry. A driver fills
 * DRIVER_INITIALIZATION_DATA and passes it to one of the two initialization functions at the end;
 * at device start it receives a DXGKRNL_INTERFACE for calls in the other direction. Rendering
 * passes through several records: allocations are created and then opened per device, a render or
 * present call builds a DMA buffer with its patch locations, patching writes addresses into it,
 * and submission tags it with a fence id. Handles that one call returns come back as arguments of
 * later ones. Buffers are plain pointers with a separate size or count, which the reader has to
 * respect.
 */
#pragma once
// Our own declarations of the display kernel's side of a display miniport: the registration
// table, the kernel's callback interface, resource lists and the DDI argument records the
// drivers in this tree use. Only the members they read or write exist; the harness plays the
// display kernel on this machine.
#include "guest/include/kwdm/KernelTypes.h"
#include "guest/include/kwdm/VidPN.h"

// The display kernel's callbacks, handed to DxgkDdiStartDevice.
typedef struct _DXGKRNL_INTERFACE {
  ULONG Size;
  ULONG Version;
  // Identifies the device to the kernel; the driver passes it as the `device` argument of the
  // callbacks below.
  HANDLE DeviceHandle;
  NTSTATUS (*DxgkCbGetDeviceInformation)(HANDLE device, DXGK_DEVICE_INFO* info);
  // The transferred byte count comes back separately from the status, so a caller that needs the
  // full length has to check both.
  NTSTATUS (*DxgkCbReadDeviceSpace)(HANDLE device, ULONG space, PVOID buffer, ULONG offset,
                                    ULONG length, ULONG* bytesRead);
  NTSTATUS (*DxgkCbWriteDeviceSpace)(HANDLE device, ULONG space, PVOID buffer, ULONG offset,
                                     ULONG length, ULONG* bytesWritten);
  NTSTATUS (*DxgkCbMapMemory)(HANDLE device, PHYSICAL_ADDRESS address, ULONG length,
                              BOOLEAN inIoSpace, BOOLEAN mapToUserMode, MEMORY_CACHING_TYPE cache,
                              PVOID* virtualAddress);
  // Undoes one DxgkCbMapMemory and takes the virtual address which that call stored.
  NTSTATUS (*DxgkCbUnmapMemory)(HANDLE device, PVOID virtualAddress);
  // Runs `routine` synchronized with the interrupt routine for `message`, so both can touch the
  // same state. The status says whether it ran; the routine's own result arrives in `returnValue`.
  NTSTATUS (*DxgkCbSynchronizeExecution)(HANDLE device, PKSYNCHRONIZE_ROUTINE routine,
                                         PVOID context, ULONG message, BOOLEAN* returnValue);
  // Interrupt handling uses three callbacks in order: the interrupt routine reports what completed
  // here and asks for a DPC with DxgkCbQueueDpc, and the DPC routine then calls DxgkCbNotifyDpc.
  void (*DxgkCbNotifyInterrupt)(HANDLE device, const DXGKARGCB_NOTIFY_INTERRUPT_DATA* data);
  void (*DxgkCbNotifyDpc)(HANDLE device);
  BOOLEAN (*DxgkCbQueueDpc)(HANDLE device);
  NTSTATUS (*DxgkCbIndicateChildStatus)(HANDLE device, DXGK_CHILD_STATUS* status);
  NTSTATUS (*DxgkCbAcquirePostDisplayOwnership)(HANDLE device, DXGK_DISPLAY_INFORMATION* displayInfo);
  NTSTATUS (*DxgkCbQueryVidPnInterface)(D3DKMDT_HVIDPN vidPn, ULONG version, const DXGK_VIDPN_INTERFACE** vidPnInterface);
  // Resolves a process's allocation handle to the driver's allocation and holds it until the
  // release; NULL when the handle does not resolve.
  PVOID (*DxgkCbAcquireHandleData)(const struct _DXGKARGCB_GETHANDLEDATA* args, HANDLE* releaseCookie);
  // Takes its record by value, unlike the acquire call. The type is still incomplete at this
  // point, which a declaration allows, but a caller needs the definition further down.
  void (*DxgkCbReleaseHandleData)(struct _DXGKARGCB_RELEASEHANDLEDATA args);
} DXGKRNL_INTERFACE;

// The user-mode header D3DKMT.h declares the same typedef. Repeating it is legal only while both
// name the same type, so change them together.
typedef UINT D3DKMT_HANDLE;
typedef enum _DXGK_HANDLE_TYPE { DXGK_HANDLE_ALLOCATION = 1, DXGK_HANDLE_RESOURCE = 2 } DXGK_HANDLE_TYPE;
typedef struct _DXGKARGCB_GETHANDLEDATA {
  D3DKMT_HANDLE hObject;
  DXGK_HANDLE_TYPE Type;
} DXGKARGCB_GETHANDLEDATA;
typedef struct _DXGKARGCB_RELEASEHANDLEDATA {
  // The value that DxgkCbAcquireHandleData stored through `releaseCookie`. Each successful acquire
  // needs one release with its own cookie, or the allocation stays held.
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
  // The array has a fixed size, so a name can have at most 31 characters plus its terminator.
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

// The values have gaps, at 3 and from 6 to 9, so code that indexes a table by operation must allow
// for them.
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
  // Selects which group below applies. The groups are separate members and not a union, so the
  // others take up space but carry nothing for this operation.
  DXGK_BUILDPAGINGBUFFER_OPERATION Operation;
  // The pages the memory manager gives the aperture (our stand-in for its MDL): their page
  // frames, the operation's first page in the list and page count, and the list's system
  // address when it is already mapped.
  struct {
    HANDLE hAllocation;
    const ULONGLONG* PageFrames;
    // Counts pages, not bytes: an offset of 4 with 3 pages covers PageFrames[4] to PageFrames[6].
    ULONG MdlOffset;
    ULONG NumberOfPages;
    PVOID MappedSystemVa;
  } MapApertureSegment, UnmapApertureSegment;
  struct {
    ULONG PageTableLevel;
    // First entry to write within the table: a start of 8 with 4 entries updates entries 8 to 11.
    ULONG StartIndex;
    ULONG NumPageTableEntries;
    struct {
      // When set, pPageTableEntries holds a single entry that is written to every slot in the
      // range, so reading NumPageTableEntries entries from it would run past its end.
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
  // Holds the kernel's handle on entry; the driver replaces it with its own, which later calls
  // such as DxgkDdiRender and DxgkDdiDestroyContext receive.
  HANDLE hContext;
  ULONG NodeOrdinal;
  ULONG EngineAffinity;
  struct {
    UINT SystemContext : 1;
    UINT VirtualAddressing : 1;
  } Flags;
  // Filled in by the driver: it tells the kernel how large the DMA buffer and the lists for this
  // context should be.
  DXGK_CONTEXTINFO ContextInfo;
} DXGKARG_CREATECONTEXT;

typedef struct _DXGKARG_CREATEPROCESS {
  // Set by the driver, and handed back to it as the `process` argument of DxgkDdiDestroyProcess.
  HANDLE hKmdProcess;
} DXGKARG_CREATEPROCESS;

typedef struct _DXGKARG_CALIBRATEGPUCLOCK {
  ULONGLONG GpuFrequency;
  // Sample both counters as close together as possible, since they are taken as the same instant.
  // GpuFrequency is in ticks per second: at 1'000'000, a difference of 500 ticks is 500
  // microseconds.
  ULONGLONG GpuClockCounter;
  ULONGLONG CpuClockCounter;
  ULONG Reserved;
} DXGKARG_CALIBRATEGPUCLOCK;

typedef struct _DXGKARG_SETROOTPAGETABLE {
  struct {
    // The location is a pair: the offset counts from the start of this segment and is not a
    // physical address by itself.
    UINT SegmentId;
    ULONGLONG SegmentOffset;
  } Address;
  UINT NumEntries;
} DXGKARG_SETROOTPAGETABLE;

typedef struct _DXGKARG_GETSCANLINE {
  // The only input here; the driver fills in the two members below for this target.
  ULONG VidPnTargetId;
  BOOLEAN InVerticalBlank;
  ULONG ScanLine;
} DXGKARG_GETSCANLINE;

typedef struct _DXGKARG_ESCAPE {
  HANDLE hDevice;
  UINT Flags;
  // The record reaches the driver as const but this buffer does not, so a reply can be written in
  // place. Compare PrivateDriverDataSize with the expected record before reading or writing.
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
  // Keeps the 8-byte BaseAddress at offset 8. With 64-bit pointers the members add up to 8 + 8 + 8
  // + 8 + 8 + 8 + 8 + 16 = 72 bytes, so removing a reserved field would move what follows.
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
  // The query comes in two passes. While pSegmentDescriptor is NULL the driver only reports this
  // count; the kernel then supplies an array of that many descriptors to fill.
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
  // The members end at byte 92, but 8-byte alignment rounds sizeof up to 96. Writing a whole
  // record therefore needs a stride of at least 96.
  UINT Reserved2;
} DXGK_SEGMENTDESCRIPTOR4;

typedef struct _DXGK_QUERYSEGMENTOUT4 {
  UINT NbSegment;
  UINT Reserved;
  // A byte pointer because the caller's stride decides the spacing: with a stride of 128,
  // descriptor 2 starts at byte 256. Ordinary array indexing would step by sizeof and miss it.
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
  // Number of address bits that select an entry at this level. Nine bits give 512 entries, which
  // take 4096 bytes at 8 bytes each; four such levels and a 12-bit page offset make a 48-bit
  // address.
  UINT PageTableIndexBitCount;
  UINT PageTableSegmentId;
  UINT PagingProcessPageTableSegmentId;
  UINT PageTableSizeInBytes;
  UINT PageTableAlignmentInBytes;
} DXGK_PAGE_TABLE_LEVEL_DESC;

typedef struct _DXGK_PHYSICALADAPTERCAPS {
  UINT NumExecutionNodes;
  // Index of a node counted from zero, so it must be below NumExecutionNodes.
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
  // Shift the fields into place before combining them: an AlignmentShift of 6 with bit 0 set is (6
  // << 4) | 1 = 0x61.
  UINT PresentationCaps;  // DriverSupportsCddDwmInterop bit 0, AlignmentShift bits 4-7, texture shifts 8-11
  UINT MaxQueuedFlipOnVSync;
  UINT FlipCaps;
  UINT SchedulingCaps;
  UINT MemoryManagementCaps;
  UINT PagingNode;
  UINT NbAsymetricProcessingNodes;
  UINT GraphicsPreemptionGranularity;
  UINT ComputePreemptionGranularity;
  // Holds the record at its fixed size: the named members end at byte 68, 68 + 519 = 587, and
  // 8-byte alignment rounds that to 592. A new member must take its bytes from this array.
  UCHAR Reserved[519];
} DXGK_DRIVERCAPS;

typedef struct _DXGK_DISPLAY_DRIVERCAPS_EXTENSION {
  UINT VirtualModeSupport : 1;
  UINT Reserved : 31;
} DXGK_DISPLAY_DRIVERCAPS_EXTENSION;

typedef struct _DXGKARG_QUERYADAPTERINFO {
  // Decides what pInputData and pOutputData point to. The record is const, so results go through
  // pOutputData and must fit in OutputDataSize.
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
  // Set by the driver at creation; the kernel uses this value in later calls that destroy,
  // describe or open the allocation.
  HANDLE hAllocation;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  UINT Alignment;
  SIZE_T Size;
  SIZE_T PitchAlignedSize;
  UINT HintedBank;
  UINT PreferredSegment;
  // A bit mask, whereas segment ids count from 1: segment 1 is bit 0 and segment 3 is 0x4. The
  // write and eviction sets below work the same way.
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
  // Concerns the group as a whole and applies when the resource flag is set; individual handles
  // are in pAllocationInfo.
  HANDLE hResource;
  UINT Flags;  // bit 0: the allocations form a resource
} DXGKARG_CREATEALLOCATION;
#define DXGK_CREATEALLOCATIONFLAGS_RESOURCE 0x1u

typedef struct _DXGKARG_DESTROYALLOCATION {
  UINT NumAllocations;
  // Holds the hAllocation values the driver returned at creation, NumAllocations of them.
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
  // Selects the union member to read: types 1, 2 and 3 go with the primary, shadow and staging
  // pointers in that order.
  DXGK_STANDARDALLOCATION_TYPE StandardAllocationType;
  union {
    D3DKMDT_SHAREDPRIMARYSURFACEDATA* pCreateSharedPrimarySurfaceData;
    D3DKMDT_SHADOWSURFACEDATA* pCreateShadowSurfaceData;
    D3DKMDT_STAGINGSURFACEDATA* pCreateStagingSurfaceData;
  };
  // The kernel asks twice. With this buffer NULL the driver reports the sizes it needs, and on the
  // second call it fills buffers of those sizes.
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
  // The submission is the part of the buffer between the two offsets: 0x100 to 0x180 is 0x80
  // bytes. Patch locations outside that part do not belong to it.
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
  // The driver's per-device handle. It comes back in allocation list entries and, when the view is
  // closed, in pOpenHandleList.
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
  // With 0 here PhysicalAddress means nothing yet, so the builder has to record a patch location
  // for the address to be filled in later.
  UINT SegmentId;  // 0 when not resident
  PHYSICAL_ADDRESS PhysicalAddress;
} DXGK_ALLOCATIONLIST;

typedef struct _D3DDDI_PATCHLOCATIONLIST {
  // Index into the allocation list. Patching writes that allocation's address plus
  // AllocationOffset at byte PatchOffset of the DMA buffer: address 0x10000 with offset 0x40 and
  // PatchOffset 0x20 puts 0x10040 at byte 0x20.
  UINT AllocationIndex;
  UINT SlotId;  // bits 0-23; the top byte is reserved
  UINT DriverId;
  UINT AllocationOffset;
  UINT PatchOffset;
  UINT SplitOffset;
} D3DDDI_PATCHLOCATIONLIST;

// Positions in a present call's allocation list. Entry 0 is neither of them, so a list that
// reaches the destination has at least three entries.
#define DXGK_PRESENT_SOURCE_INDEX 1
#define DXGK_PRESENT_DESTINATION_INDEX 2
// Present flags, bits 0-7.
#define DXGK_PRESENTFLAGS_BLT 0x1u
#define DXGK_PRESENTFLAGS_COLORFILL 0x2u
#define DXGK_PRESENTFLAGS_FLIP 0x4u
#define DXGK_PRESENTFLAGS_FLIPWITHNOWAIT 0x8u
#define DXGK_PRESENTFLAGS_ROTATE 0x80u

typedef struct _DXGKARG_PRESENT {
  // The driver moves this pointer past the last byte it wrote, and the difference is the length:
  // from 0x1000 to 0x1080 is 0x80 bytes.
  void* pDmaBuffer;
  UINT DmaSize;
  void* pDmaBufferPrivateData;
  UINT DmaBufferPrivateDataSize;
  DXGK_ALLOCATIONLIST* pAllocationList;
  UINT AllocationListSize;
  D3DDDI_PATCHLOCATIONLIST* pPatchLocationListOut;
  UINT PatchLocationListOutSize;
  // Zero on the first call. A driver that runs out of DMA buffer stores its progress here and
  // reports that; it is then called again with a fresh buffer and continues from this value.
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
  // Commands from the user-mode side. The driver checks them against CommandLength and translates
  // them into pDmaBuffer, a separate buffer with its own size.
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
  // Measured within pDmaBufferPrivateData, so it is independent of the DMA buffer offsets above.
  UINT DmaBufferPrivateDataSubmissionStartOffset;
  UINT DmaBufferPrivateDataSubmissionEndOffset;
  // Names this submission: the driver reports the id through DxgkCbNotifyInterrupt once the
  // hardware has finished the work.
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
  // Filled in by the driver with the last fence completed on the node and engine given below.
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
  // Signed because this is the shape's top-left corner: with a hot spot of (5, 5) at screen pixel
  // (0, 0), the position is (-5, -5).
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
  // The driver returns its number of sources and children here. The child count comes first
  // because it sizes the array that DxgkDdiQueryChildRelations fills.
  NTSTATUS (*DxgkDdiStartDevice)(PVOID context, DXGK_START_INFO* start, DXGKRNL_INTERFACE* kernel,
                                 ULONG* sources, ULONG* children);
  NTSTATUS (*DxgkDdiStopDevice)(PVOID context);
  NTSTATUS (*DxgkDdiRemoveDevice)(PVOID context);
  NTSTATUS (*DxgkDdiDispatchIoRequest)(PVOID context, ULONG source, PVOID request);
  // Returns TRUE only if this device raised the interrupt, since a line can be shared. Longer work
  // belongs in the DPC routine, which runs after DxgkCbQueueDpc.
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
  // Timeout recovery has two steps: this call stops the hardware and drops its pending work, and
  // DxgkDdiRestartFromTimeout makes it usable again.
  NTSTATUS (*DxgkDdiResetFromTimeout)(HANDLE adapter);
  NTSTATUS (*DxgkDdiRestartFromTimeout)(HANDLE adapter);
  // This entry and others typed PVOID have no argument record in this header, so the compiler
  // cannot check what is passed to them.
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
  // Takes the adapter where DxgkDdiRender takes the context; the context is found through
  // args->hContext.
  NTSTATUS (*DxgkDdiSubmitCommand)(HANDLE adapter, const DXGKARG_SUBMITCOMMAND* args);
  NTSTATUS (*DxgkDdiPreemptCommand)(HANDLE adapter, const DXGKARG_PREEMPTCOMMAND* args);
  NTSTATUS (*DxgkDdiQueryCurrentFence)(HANDLE adapter, DXGKARG_QUERYCURRENTFENCE* args);
  NTSTATUS (*DxgkDdiSetPointerShape)(HANDLE adapter, const DXGKARG_SETPOINTERSHAPE* args);
  NTSTATUS (*DxgkDdiSetPointerPosition)(HANDLE adapter, const DXGKARG_SETPOINTERPOSITION* args);
  // Asks whether a proposed topology could work and changes nothing on the device. The answer goes
  // into the record, which is why it is not const; DxgkDdiCommitVidPn is what applies a
  // configuration.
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
  // Draws on the screen that DxgkDdiSystemDisplayEnable set up after a system crash, so it must
  // not wait, allocate or depend on other threads.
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
// Goes into the table's Version. Both table names are one type, so the compiler cannot tell them
// apart; the version and the initialization function called make the difference.
#define DXGKDDI_INTERFACE_VERSION_WIN8 0x300E

typedef struct _D3DKMT_MOVE_RECT {
  // Only the corner of the source is given; the size of the moved area is that of DestRect.
  POINT SourcePoint;
  RECT DestRect;
} D3DKMT_MOVE_RECT;

typedef struct _DXGKARG_PRESENT_DISPLAYONLY {
  D3DDDI_VIDEO_PRESENT_SOURCE_ID VidPnSourceId;
  PVOID pSource;
  ULONG BytesPerPixel;
  // Signed bytes from one row to the next. Pixel (x, y) is at y * Pitch + x * BytesPerPixel: with
  // a pitch of 3200 and 4 bytes per pixel, (2, 1) is at byte 3208.
  LONG Pitch;
  struct {
    UINT Rotate : 1;
  } Flags;
  // Moves are applied before the dirty rectangles, because they copy pixels already on the screen
  // that a dirty rectangle might overwrite.
  ULONG NumMoves;
  D3DKMT_MOVE_RECT* pMoves;
  ULONG NumDirtyRects;
  RECT* pDirtyRect;
} DXGKARG_PRESENT_DISPLAYONLY;

#ifdef __cplusplus
extern "C" {
#endif
// Called from the driver's entry routine with the filled table. The display-only variant below
// differs in taking the table through a non-const pointer.
NTSTATUS DxgkInitialize(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath,
                        const DRIVER_INITIALIZATION_DATA* data);
NTSTATUS DxgkInitializeDisplayOnlyDriver(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath,
                                         KMDDOD_INITIALIZATION_DATA* data);
#ifdef __cplusplus
}
#endif
