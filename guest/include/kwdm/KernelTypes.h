#pragma once
// Our own declarations of the kernel types and services the guest drivers call. Written for
// the drivers in this tree only: a freestanding header (compiler-provided stddef/stdint/stdarg
// only) so the driver sources also build for an arm64 Windows target with no SDK. On this
// machine the services are implemented by guest/harness.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef int32_t NTSTATUS;
typedef uint8_t UCHAR, BOOLEAN, KIRQL;
typedef uint16_t USHORT;
typedef char16_t WCHAR;
typedef uint32_t ULONG, UINT;
typedef int32_t LONG, INT;
typedef uint64_t ULONGLONG, ULONG64, ULONG_PTR, SIZE_T;
typedef int64_t LONGLONG, LONG64;
typedef void* PVOID;
typedef void* HANDLE;
typedef char CHAR;

#define TRUE 1
#define FALSE 0

#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017)
#define STATUS_ACCESS_VIOLATION ((NTSTATUS)0xC0000005)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009D)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206)
#define STATUS_INVALID_PARAMETER_1 ((NTSTATUS)0xC00000EF)
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0)
#define STATUS_INTERNAL_ERROR ((NTSTATUS)0xC00000E5)
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6)
#define STATUS_NOT_MAPPED_DATA ((NTSTATUS)0xC0000088)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000)

#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define DEVICE_LEVEL 5
#define HIGH_LEVEL 15

#define PAGE_SIZE 4096u

typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY* Flink;
  struct _LIST_ENTRY* Blink;
} LIST_ENTRY;

typedef struct _UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
} UNICODE_STRING;

typedef struct _ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  CHAR* Buffer;
} ANSI_STRING;

// Opaque kernel objects: the harness owns their layout, the driver only holds storage for them.
typedef struct _KEVENT {
  ULONG_PTR Opaque[4];
} KEVENT;
typedef ULONG_PTR KSPIN_LOCK;
typedef struct _FAST_MUTEX {
  ULONG_PTR Opaque[4];
} FAST_MUTEX;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT;
typedef struct _MDL MDL;
typedef struct _IRP IRP;
typedef ULONG_PTR PFN_NUMBER;
typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
#define MdlMappingNoExecute 0x40000000u
typedef struct _SCATTER_GATHER_ELEMENT {
  PHYSICAL_ADDRESS Address;
  ULONG Length;
  ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT;
typedef struct _SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST;

// A deferred procedure call and a kernel timer that queues one when it expires.
typedef struct _KDPC KDPC;
typedef void (*PKDEFERRED_ROUTINE)(KDPC* dpc, PVOID context, PVOID argument1, PVOID argument2);
struct _KDPC {
  PKDEFERRED_ROUTINE DeferredRoutine;
  PVOID DeferredContext;
  ULONG_PTR Opaque[2];
};
typedef struct _KTIMER {
  ULONG_PTR Opaque[8];
} KTIMER;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// Rundown protection: bit 0 set once rundown has begun, the rest counts holders (in steps of 2).
typedef struct _EX_RUNDOWN_REF {
  ULONG_PTR Count;
} EX_RUNDOWN_REF;

typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _POOL_TYPE { NonPagedPoolNx = 512 } POOL_TYPE;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;

#define POOL_FLAG_NON_PAGED 0x40ull
#define REG_SZ 1
#define REG_DWORD 4
#define KEY_READ 0x20019
#define KEY_SET_VALUE 0x0002
#define PLUGPLAY_REGKEY_DRIVER 2
#define MANUALLY_INITIATED_CRASH 0xE2

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION;
typedef enum _KEY_VALUE_INFORMATION_CLASS { KeyValuePartialInformation = 2 } KEY_VALUE_INFORMATION_CLASS;

typedef void (*PKSTART_ROUTINE)(PVOID context);

// Objects, handles and waits.
typedef ULONG ACCESS_MASK;
typedef CHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1
#define SYNCHRONIZE 0x00100000u
#define THREAD_ALL_ACCESS 0x001FFFFFu
typedef struct _OBJECT_ATTRIBUTES OBJECT_ATTRIBUTES;
typedef struct _OBJECT_HANDLE_INFORMATION OBJECT_HANDLE_INFORMATION;
typedef struct _CLIENT_ID {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
} CLIENT_ID;
typedef struct _OBJECT_TYPE* POBJECT_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;

#ifdef __cplusplus
extern "C" {
#endif

// Memory.
PVOID ExAllocatePool2(ULONG64 flags, SIZE_T size, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T size, PHYSICAL_ADDRESS lowest,
                                             PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS boundary,
                                             MEMORY_CACHING_TYPE cache);
PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest);
void MmFreeContiguousMemory(PVOID p);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID p);
BOOLEAN MmIsAddressValid(PVOID p);
PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T length, MEMORY_CACHING_TYPE cache);
#define PAGE_READWRITE 0x04
#define PAGE_NOCACHE 0x200
PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS pa, SIZE_T length, ULONG protect);
void MmUnmapIoSpace(PVOID va, SIZE_T length);

// Memory descriptor lists (the harness owns their layout). `IoAllocateMdl` describes
// [va, va + length); `MmProbeAndLockPages` locks the pages and fills the page-frame array
// (guest page numbers); a system mapping is made by `MmMapLockedPagesSpecifyCache` (kernel
// mode only here) or `MmGetSystemAddressForMdlSafe` (priority may carry MdlMappingNoExecute)
// and is released by `MmUnmapLockedPages` or by `MmUnlockPages`.
MDL* IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
void IoFreeMdl(MDL* mdl);
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(MDL* mdl);
PVOID MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID base, MDL* mdl);
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);
PFN_NUMBER* MmGetMdlPfnArray(MDL* mdl);
ULONG MmGetMdlByteCount(MDL* mdl);

// Device registers: addresses from the display kernel's memory mapping.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* r);
USHORT READ_REGISTER_USHORT(volatile USHORT* r);
ULONG READ_REGISTER_ULONG(volatile ULONG* r);
void WRITE_REGISTER_UCHAR(volatile UCHAR* r, UCHAR v);
void WRITE_REGISTER_USHORT(volatile USHORT* r, USHORT v);
void WRITE_REGISTER_ULONG(volatile ULONG* r, ULONG v);

// IRQL, locks, events, threads.
KIRQL KeGetCurrentIrql(void);
void KeInitializeSpinLock(KSPIN_LOCK* lock);
KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old);
void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* e, LONG increment, BOOLEAN wait);
void KeClearEvent(KEVENT* e);
// Waits on dispatcher objects: events, and thread objects (signalled once the thread ended).
// `timeout100ns`: null waits for ever; a negative value is relative, a positive one absolute
// system time, as the kernel's. Answers STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(PVOID object, int reason, int mode, BOOLEAN alertable,
                               const LONGLONG* timeout100ns);
NTSTATUS KeDelayExecutionThread(int mode, BOOLEAN alertable, const LONGLONG* interval100ns);
void KeStallExecutionProcessor(ULONG microseconds);
// Returns once every queued DPC has run.
void KeFlushQueuedDpcs(void);
// A system thread: `thread` receives a handle to its thread object (close it with ZwClose).
NTSTATUS PsCreateSystemThread(HANDLE* thread, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                              HANDLE process, CLIENT_ID* client, PKSTART_ROUTINE routine, PVOID context);
// Ends the calling system thread; does not return to it.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);
extern POBJECT_TYPE* PsThreadType;
// A referenced pointer to the object a handle names; ObDereferenceObject gives it back.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* information);
void ObDereferenceObject(PVOID object);
// One more reference on an object the caller already holds (a process from PsGetCurrentProcess);
// ObDereferenceObject gives it back.
void ObReferenceObject(PVOID object);
NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, const LONGLONG* timeout100ns);
typedef struct _KTHREAD* PKTHREAD;
typedef LONG KPRIORITY;
PKTHREAD KeGetCurrentThread(void);
// Returns the thread's previous priority.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
void ExInitializeFastMutex(FAST_MUTEX* m);
void ExAcquireFastMutex(FAST_MUTEX* m);
void ExReleaseFastMutex(FAST_MUTEX* m);
LONGLONG KeQueryPerformanceCounter(LONGLONG* frequency);

// DPCs and timers. `dueTime` is in units of 100 ns: negative relative, positive absolute system
// time. A timer fires once; its DPC runs at DISPATCH_LEVEL on the kernel's DPC thread.
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID argument1, PVOID argument2);
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
BOOLEAN KeCancelTimer(KTIMER* timer);
// Requests (`set`) or releases a timer resolution in units of 100 ns; returns the one in force.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN set);
// The system time in units of 100 ns, as the shared user data page holds it.
void KeQuerySystemTime(LARGE_INTEGER* time);

// Rundown protection.
void ExInitializeRundownProtection(EX_RUNDOWN_REF* ref);
BOOLEAN ExAcquireRundownProtection(EX_RUNDOWN_REF* ref);
void ExReleaseRundownProtection(EX_RUNDOWN_REF* ref);
// Refuses new holders, then waits until every present holder has released.
void ExWaitForRundownProtectionRelease(EX_RUNDOWN_REF* ref);

// Interlocked lists (the spin lock guards the list).
void ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock);
void ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock);
LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock);

// Named events: `userWaitOnly` gives the event a security descriptor that lets non-system
// callers wait on it and nothing else.
PVOID SorvanHarnessCreateNamedEvent(const char* name, BOOLEAN userWaitOnly, HANDLE* handle);
void SorvanHarnessCloseNamedEvent(PVOID event, HANDLE handle);

// Registry.
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* pdo, ULONG keyType, ULONG access, HANDLE* key);
NTSTATUS ZwClose(HANDLE h);
NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* name, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID info, ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* name, ULONG titleIndex, ULONG type,
                       const void* data, ULONG size);
void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text);
#define RTL_REGISTRY_ABSOLUTE 0
// Writes `name` under the key at the absolute `path`, creating what is missing.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* name, ULONG type, PVOID data,
                               ULONG length);
void RtlInitAnsiString(ANSI_STRING* s, const CHAR* text);
NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* out, const ANSI_STRING* in, BOOLEAN allocate);
void RtlFreeUnicodeString(UNICODE_STRING* s);

// User buffers: probed and written under the kernel's exception guard. A range the calling
// process has not mapped writable gives STATUS_ACCESS_VIOLATION instead of a fault.
NTSTATUS SorvanHarnessCopyToUser(void* userDestination, const void* source, SIZE_T length);
// The other way: a range the calling process has not mapped gives STATUS_ACCESS_VIOLATION and
// leaves the destination as it was.
NTSTATUS SorvanHarnessCopyFromUser(void* destination, const void* userSource, SIZE_T length);
PVOID PsGetCurrentProcess(void);
HANDLE PsGetCurrentProcessId(void);
// Runs the calling thread in another process's address space until the matching detach; the
// state records what to go back to.
typedef struct _KAPC_STATE {
  ULONG_PTR Reserved[6];
} KAPC_STATE, *PRKAPC_STATE;
void KeStackAttachProcess(PVOID process, PRKAPC_STATE state);
void KeUnstackDetachProcess(PRKAPC_STATE state);

// Diagnostics.
ULONG vDbgPrintEx(ULONG component, ULONG level, const char* format, va_list args);
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
void RtlAssert(const char* what, const char* file, ULONG line, const char* message);
BOOLEAN SorvanHarnessDebuggerAttached(void);
void DbgBreakPoint(void);

#ifdef __cplusplus
}
#endif

// Atomic operations, barriers: compiler built-ins behave alike on every target we build for.
static inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
static inline LONG InterlockedCompareExchange(volatile LONG* p, LONG v, LONG cmp) {
  __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
static inline void KeMemoryBarrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static inline void RtlCopyMemory(void* d, const void* s, size_t n) { __builtin_memcpy(d, s, n); }
static inline void RtlZeroMemory(void* d, size_t n) { __builtin_memset(d, 0, n); }
static inline void RtlFillMemory(void* d, size_t n, int v) { __builtin_memset(d, v, n); }
static inline void InitializeListHead(LIST_ENTRY* h) { h->Flink = h->Blink = h; }
static inline BOOLEAN IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
