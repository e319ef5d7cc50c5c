#pragma once
// Our declarations of the user-mode side of the Windows display kernel that the guest's
// graphics components call: gdi32's D3DKMT thunks (looked up by name at run time), the module
// and screen device-context calls they need to find them, and the records those thunks take.
// Only the members our components use exist; the layouts are our own.
#include <stddef.h>
#include <stdint.h>

#include "guest/include/kwdm/KernelTypes.h"

#ifndef NT_SUCCESS
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#endif

typedef UINT D3DKMT_HANDLE;
typedef void* HMODULE;
typedef void* HDC;
typedef void* HWND;
typedef int BOOL;
typedef void (*FARPROC)(void);

typedef struct _D3DKMT_LUID {
  uint32_t LowPart;
  int32_t HighPart;
} D3DKMT_LUID;

#ifdef __cplusplus
extern "C" {
#endif
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);
uint32_t GetCurrentThreadId(void);
#ifdef __cplusplus
}
#endif

typedef enum _KMTQUERYADAPTERINFOTYPE { KMTQAITYPE_UMDRIVERPRIVATE = 0 } KMTQUERYADAPTERINFOTYPE;

typedef struct _D3DKMT_OPENADAPTERFROMHDC {
  HDC hDc;
  D3DKMT_HANDLE hAdapter;
  D3DKMT_LUID AdapterLuid;
  UINT VidPnSourceId;
} D3DKMT_OPENADAPTERFROMHDC;

typedef struct _D3DKMT_CLOSEADAPTER {
  D3DKMT_HANDLE hAdapter;
} D3DKMT_CLOSEADAPTER;

// 20 bytes: handle, LUID, source count, present-move-regions flag.
typedef struct _D3DKMT_ADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  D3DKMT_LUID AdapterLuid;
  UINT NumOfSources;
  BOOL bPrecisePresentRegionsPreferred;
} D3DKMT_ADAPTERINFO;
static_assert(sizeof(D3DKMT_ADAPTERINFO) == 20, "enumeration entry");

typedef struct _D3DKMT_ENUMADAPTERS2 {
  UINT NumAdapters;
  D3DKMT_ADAPTERINFO* pAdapters;
} D3DKMT_ENUMADAPTERS2;

typedef struct _D3DKMT_QUERYADAPTERINFO {
  D3DKMT_HANDLE hAdapter;
  KMTQUERYADAPTERINFOTYPE Type;
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
} D3DKMT_QUERYADAPTERINFO;

// The request is 64 bytes; the device handle comes back in it.
typedef struct _D3DKMT_CREATEDEVICE {
  D3DKMT_HANDLE hAdapter;
  UINT Flags;
  D3DKMT_HANDLE hDevice;
  UINT Reserved[13];
} D3DKMT_CREATEDEVICE;
static_assert(sizeof(D3DKMT_CREATEDEVICE) == 64, "device request");

typedef struct _D3DKMT_DESTROYDEVICE {
  D3DKMT_HANDLE hDevice;
} D3DKMT_DESTROYDEVICE;

#define D3DKMT_ESCAPE_DRIVERPRIVATE 0u

typedef struct _D3DKMT_ESCAPE {
  D3DKMT_HANDLE hAdapter;
  D3DKMT_HANDLE hDevice;
  UINT Type;
  UINT Flags;
  void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  D3DKMT_HANDLE hContext;
} D3DKMT_ESCAPE;

typedef struct _D3DDDI_ALLOCATIONINFO2 {
  D3DKMT_HANDLE hAllocation;
  const void* pSystemMem;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
} D3DDDI_ALLOCATIONINFO2;

#define D3DKMT_CREATEALLOCATION_CREATERESOURCE 0x1u

typedef struct _D3DKMT_CREATEALLOCATION {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hResource;
  const void* pPrivateRuntimeData;
  UINT PrivateRuntimeDataSize;
  const void* pPrivateDriverData;  // resource-level
  UINT PrivateDriverDataSize;
  UINT NumAllocations;
  D3DDDI_ALLOCATIONINFO2* pAllocationInfo2;
  UINT Flags;
} D3DKMT_CREATEALLOCATION;

typedef struct _D3DKMT_DESTROYALLOCATION {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hResource;
  const D3DKMT_HANDLE* phAllocationList;
  UINT AllocationCount;
} D3DKMT_DESTROYALLOCATION;

typedef struct _D3DKMT_CREATECONTEXT {
  D3DKMT_HANDLE hDevice;
  UINT NodeOrdinal;
  UINT EngineAffinity;
  UINT Flags;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
  D3DKMT_HANDLE hContext;
  void* pCommandBuffer;
  UINT CommandBufferSize;
  void* pAllocationList;
  UINT AllocationListSize;
  void* pPatchLocationList;
  UINT PatchLocationListSize;
} D3DKMT_CREATECONTEXT;

typedef struct _D3DKMT_DESTROYCONTEXT {
  D3DKMT_HANDLE hContext;
} D3DKMT_DESTROYCONTEXT;

// Flags: bit 0 resize the command buffer, bit 1 the allocation list, bit 2 the patch list.
typedef struct _D3DKMT_RENDER {
  D3DKMT_HANDLE hContext;
  UINT CommandOffset;
  UINT CommandLength;
  UINT AllocationCount;
  UINT PatchLocationCount;
  void* pNewCommandBuffer;
  UINT NewCommandBufferSize;
  void* pNewAllocationList;
  UINT NewAllocationListSize;
  void* pNewPatchLocationList;
  UINT NewPatchLocationListSize;
  UINT Flags;
} D3DKMT_RENDER;

#define D3DDDI_MONITORED_FENCE 3u

typedef struct _D3DKMT_CREATESYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hDevice;
  UINT Type;
  uint64_t InitialFenceValue;
  D3DKMT_HANDLE hSyncObject;
} D3DKMT_CREATESYNCHRONIZATIONOBJECT2;

typedef struct _D3DKMT_DESTROYSYNCHRONIZATIONOBJECT {
  D3DKMT_HANDLE hSyncObject;
} D3DKMT_DESTROYSYNCHRONIZATIONOBJECT;

// Flags: bit 2 allows the fence value to move back.
#define D3DDDI_SIGNAL_ALLOW_FENCE_REWIND 0x4u

typedef struct _D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hContext;
  UINT ObjectCount;
  const D3DKMT_HANDLE* ObjectHandleArray;
  UINT Flags;
  uint64_t FenceValue;
} D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2;

typedef struct _D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2 {
  D3DKMT_HANDLE hContext;
  UINT ObjectCount;
  const D3DKMT_HANDLE* ObjectHandleArray;
  uint64_t FenceValue;
} D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2;

typedef NTSTATUS (*PFND3DKMT_OPENADAPTERFROMHDC)(D3DKMT_OPENADAPTERFROMHDC*);
typedef NTSTATUS (*PFND3DKMT_CLOSEADAPTER)(const D3DKMT_CLOSEADAPTER*);
typedef NTSTATUS (*PFND3DKMT_ENUMADAPTERS2)(D3DKMT_ENUMADAPTERS2*);
typedef NTSTATUS (*PFND3DKMT_QUERYADAPTERINFO)(const D3DKMT_QUERYADAPTERINFO*);
typedef NTSTATUS (*PFND3DKMT_CREATEDEVICE)(D3DKMT_CREATEDEVICE*);
typedef NTSTATUS (*PFND3DKMT_DESTROYDEVICE)(const D3DKMT_DESTROYDEVICE*);
typedef NTSTATUS (*PFND3DKMT_ESCAPE)(const D3DKMT_ESCAPE*);
typedef NTSTATUS (*PFND3DKMT_CREATEALLOCATION)(D3DKMT_CREATEALLOCATION*);
typedef NTSTATUS (*PFND3DKMT_DESTROYALLOCATION)(const D3DKMT_DESTROYALLOCATION*);
typedef NTSTATUS (*PFND3DKMT_CREATECONTEXT)(D3DKMT_CREATECONTEXT*);
typedef NTSTATUS (*PFND3DKMT_DESTROYCONTEXT)(const D3DKMT_DESTROYCONTEXT*);
typedef NTSTATUS (*PFND3DKMT_RENDER)(D3DKMT_RENDER*);
typedef NTSTATUS (*PFND3DKMT_CREATESYNCHRONIZATIONOBJECT2)(D3DKMT_CREATESYNCHRONIZATIONOBJECT2*);
typedef NTSTATUS (*PFND3DKMT_DESTROYSYNCHRONIZATIONOBJECT)(const D3DKMT_DESTROYSYNCHRONIZATIONOBJECT*);
typedef NTSTATUS (*PFND3DKMT_SIGNALSYNCHRONIZATIONOBJECT2)(const D3DKMT_SIGNALSYNCHRONIZATIONOBJECT2*);
typedef NTSTATUS (*PFND3DKMT_WAITFORSYNCHRONIZATIONOBJECT2)(const D3DKMT_WAITFORSYNCHRONIZATIONOBJECT2*);
// Sharing. An allocation opened in this process: the handle comes back, the driver's private
// data of the allocation points into the caller's total buffer when one was given.
typedef struct _D3DDDI_OPENALLOCATIONINFO2 {
  D3DKMT_HANDLE hAllocation;
  const void* pPrivateDriverData;
  UINT PrivateDriverDataSize;
} D3DDDI_OPENALLOCATIONINFO2;
typedef D3DDDI_OPENALLOCATIONINFO2 D3DDDI_OPENALLOCATIONINFO;

typedef struct _D3DKMT_OPENRESOURCEFROMNTHANDLE {
  D3DKMT_HANDLE hDevice;
  HANDLE hNtHandle;
  UINT NumAllocations;
  D3DDDI_OPENALLOCATIONINFO2* pOpenAllocationInfo2;
  UINT PrivateRuntimeDataSize;
  void* pPrivateRuntimeData;
  UINT ResourcePrivateDriverDataSize;
  void* pResourcePrivateDriverData;
  UINT TotalPrivateDriverDataBufferSize;
  void* pTotalPrivateDriverDataBuffer;
  D3DKMT_HANDLE hResource;  // out
} D3DKMT_OPENRESOURCEFROMNTHANDLE;

// A legacy shared resource named by its global share handle: the sizes its opening needs.
typedef struct _D3DKMT_QUERYRESOURCEINFO {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hGlobalShare;
  void* pPrivateRuntimeData;
  UINT PrivateRuntimeDataSize;         // in/out
  UINT TotalPrivateDriverDataSize;     // out
  UINT ResourcePrivateDriverDataSize;  // out
  UINT NumAllocations;                 // out
} D3DKMT_QUERYRESOURCEINFO;

typedef struct _D3DKMT_OPENRESOURCE {
  D3DKMT_HANDLE hDevice;
  D3DKMT_HANDLE hGlobalShare;
  UINT NumAllocations;
  D3DDDI_OPENALLOCATIONINFO* pOpenAllocationInfo;
  void* pPrivateRuntimeData;
  UINT PrivateRuntimeDataSize;
  void* pResourcePrivateDriverData;
  UINT ResourcePrivateDriverDataSize;
  void* pTotalPrivateDriverDataBuffer;
  UINT TotalPrivateDriverDataBufferSize;
  D3DKMT_HANDLE hResource;  // out
} D3DKMT_OPENRESOURCE;

// The object-attributes record D3DKMTShareObjects takes: 48 bytes, zero for an unnamed handle.
typedef struct _KMT_OBJECT_ATTRIBUTES {
  uint8_t bytes[48];
} KMT_OBJECT_ATTRIBUTES;
#define KMT_SHARED_ALL_ACCESS 0xF0001u

typedef NTSTATUS (*PFND3DKMT_SHAREOBJECTS)(UINT count, const D3DKMT_HANDLE* objects, KMT_OBJECT_ATTRIBUTES* attributes,
                                           uint32_t access, HANDLE* shared);
typedef NTSTATUS (*PFND3DKMT_OPENRESOURCEFROMNTHANDLE)(D3DKMT_OPENRESOURCEFROMNTHANDLE*);
typedef NTSTATUS (*PFND3DKMT_QUERYRESOURCEINFO)(D3DKMT_QUERYRESOURCEINFO*);
typedef NTSTATUS (*PFND3DKMT_OPENRESOURCE)(D3DKMT_OPENRESOURCE*);
// Entry points resolved but never called by our components: any signature.
typedef NTSTATUS (*PFND3DKMT_UNUSED)(const void*);
