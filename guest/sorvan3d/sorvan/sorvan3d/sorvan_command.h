#pragma once
// DMA buffers: a stream of driver packets turned into control commands at submission, with the
// buffer's fence reported when its last completion arrives, in submission order per node/engine.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

enum : ULONG {
  SORVAN_DMA_NOP = 0,
  SORVAN_DMA_SUBMIT_3D = 1,
  SORVAN_DMA_TRANSFER_TO_HOST = 2,
  SORVAN_DMA_TRANSFER_FROM_HOST = 3,
  SORVAN_DMA_PRESENT_FLIP = 4,
  SORVAN_DMA_SUBMIT_3D_RING = 5,
};

class SorvanAdapter;
class SorvanDevice;
class SorvanAllocation;

#define SORVAN_CPU_COPY_MAX_RECTS 64

// A present copied by the CPU when the buffer runs: staged at present time, mapped at present
// or patch time (PASSIVE_LEVEL), copied at the start of Run.
struct SorvanCpuCopyStaging {
  bool staged, mapped, tolerant;
  RECT srcRect, dstRect;
  RECT rects[SORVAN_CPU_COPY_MAX_RECTS];
  ULONG rectCount;
  SorvanAllocation* src;
  SorvanAllocation* dst;
  UCHAR* srcVa;
  UCHAR* dstVa;
  ULONGLONG srcSize, dstSize;
  bool srcUnmap, dstUnmap;
};

class SorvanCommand : public SorvanObject {
 public:
  explicit SorvanCommand(SorvanAdapter* adapter);
  void PrepareSubmit(const DXGKARG_SUBMITCOMMAND* args, SorvanDevice* context);
  void Run();
  void SorvanCommandDone();
  bool OnPacketCompletedFromIsr(ULONG* fence, ULONG* node, ULONG* engine);
  static void PacketCompleted(SorvanBufEntry* buf, void* context);
  // Counts the completions a stream will give; false for a malformed stream.
  static bool CountDmaCompletionPackets(const UCHAR* cursor, const UCHAR* end, ULONG fence, ULONG* count);

  NTSTATUS SetCpuCopyBlt(SorvanAllocation* src, SorvanAllocation* dst, const RECT* srcRect, const RECT* dstRect,
                         const RECT* subRects, ULONG count);
  NTSTATUS MapCpuCopyBlt(ULONG contextId);
  void UnmapCpuCopyBlt();
  void ResetCpuCopyBlt();
  void SetCpuCopyTolerant() { m_Copy.tolerant = true; }
  // Marks every allocation of the list busy until the command is done with it.
  NTSTATUS AttachAllocations(const DXGK_ALLOCATIONLIST* list, UINT count);
  ULONG AttachedAllocations() const { return m_AllocationCount; }  // read by tests
  // Frees a command that never ran (or cannot be tracked): its allocations become idle again.
  void Discard();
  const SorvanCpuCopyStaging& CpuCopy() const { return m_Copy; }

  // Interrupt side (retirement lists).
  SorvanCommand* m_Next = nullptr;
  SorvanBufEntry* m_CompletionBuf = nullptr;
  ULONG m_CompletionLen = 0;
  volatile LONG m_TimelineFailed = 0;
  ULONG m_Fence = 0, m_Node = 0, m_Engine = 0;

  SorvanAdapter* m_Adapter;
  void* volatile* m_PrivSlot = nullptr;
  UCHAR* m_Dma = nullptr;
  ULONG m_DmaSize = 0;
  ULONG m_ContextId = 0;
  HANDLE m_OwnerPid = nullptr;
  SorvanDevice* m_Context = nullptr;  // the submitting context, for the traces

 private:
  void QueueNop();
  // The copy step of Run: the status of the copy; the staging is cleared either way.
  NTSTATUS SorvanCpuCopyBltPresent();
  void ReleaseAllocations();
  SorvanCpuCopyStaging m_Copy{};
  SorvanAllocation** m_Allocations = nullptr;
  ULONG m_AllocationCount = 0;
  void Queue(ULONG type, const UCHAR* payload, ULONG size);
  const UCHAR* m_Cursor = nullptr;
  const UCHAR* m_End = nullptr;
  ULONG m_Flags = 0;
  bool m_FenceOnly = false;
  volatile LONG m_Pending = 0;
  volatile LONG m_IsrPendingPackets = 0;
  volatile LONG m_Reported = 0;
};

class SorvanCommander {
 public:
  explicit SorvanCommander(SorvanAdapter* adapter) : m_Adapter(adapter) {}
  NTSTATUS SubmitCommand(const DXGKARG_SUBMITCOMMAND* args);
  NTSTATUS Patch(const DXGKARG_PATCH* args);

 private:
  SorvanAdapter* m_Adapter;
};

