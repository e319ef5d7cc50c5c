/*
 * Checks the driver's packet stream of a DMA buffer, turns each packet into control queue work and
 * works out when the buffer's fence may be reported. SubmitCommand takes the prepared command out
 * of the private-data slot, or makes an empty one, then binds it with PrepareSubmit, has the
 * adapter track it and calls Run. Run validates the whole stream before it queues the first
 * packet. Two counters then follow the packets: m_IsrPendingPackets decides when the fence is
 * reported, m_Pending when the command is freed. The command deletes itself, so a caller must not
 * touch it after Run.
 */
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_command.h"

#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_bytes.h"

SorvanCommand::SorvanCommand(SorvanAdapter* adapter) : m_Adapter(adapter) {}

// Walks the headers without running anything. Each packet is a type word, a size word and size
// payload bytes, so a NOP of size 0 followed by a flip of size 40 takes 8 + 48 = 56 bytes and
// gives 2. *count is written only when the whole stream is valid.
bool SorvanCommand::CountDmaCompletionPackets(const UCHAR* cursor, const UCHAR* end, ULONG fence, ULONG* count) {
  const char* me = "SorvanCommand::CountDmaCompletionPackets";
  ULONG n = 0;
  while (cursor < end) {
    if (static_cast<size_t>(end - cursor) < 8) {
      SorvanPrint(3, "%s fence_id=%u truncated command header: cmd=%p end=%p\n", me, fence, cursor, end);
      return false;
    }
    ULONG type = rd32(cursor), size = rd32(cursor + 4);
    // Compares with what is left after the header, so the cursor can never step past end: with 48
    // bytes left, a size of 40 passes and 41 is refused.
    if (static_cast<size_t>(end - cursor - 8) < size) {
      SorvanPrint(3, "%s fence_id=%u invalid command size=%u cmd=%p end=%p\n", me, fence, size, cursor, end);
      return false;
    }
    // Queue reads ten 32-bit words of a flip, the last at payload offset 36, hence at least 40
    // bytes.
    if (type == SORVAN_DMA_PRESENT_FLIP && size < 40) {
      SorvanPrint(3, "%s fence_id=%u invalid present flip size=%u\n", me, fence, size);
      return false;
    }
    // Render lets only scan-out formats into a blob flip; a buffer that holds another was not
    // made by it, and the scan-out command would stop the system on it.
    if (type == SORVAN_DMA_PRESENT_FLIP && rd32(cursor + 8 + 24) && !SorvanIsScanoutFormat(rd32(cursor + 8 + 28)))
      return false;
    // The payload starts with 8 bytes of ring and reserved words; at least one byte of stream must
    // follow, so Queue's size - 8 cannot wrap or give zero.
    if (type == SORVAN_DMA_SUBMIT_3D_RING && size <= 8) {
      SorvanPrint(3, "%s fence_id=%u invalid command size=%u cmd=%p end=%p\n", me, fence, size, cursor, end);
      return false;
    }
    // Render checked the ring in the user-mode driver's buffer, which that driver can still
    // change while it is copied: the copy that runs is checked again.
    if (type == SORVAN_DMA_SUBMIT_3D_RING) {
      ULONG ring = rd32(cursor + 8), reserved = rd32(cursor + 12);
      // Ring 0 is refused here because a plain SORVAN_DMA_SUBMIT_3D packet is what goes to it.
      if (ring < 1 || ring > 63 || reserved != 0) {
        SorvanPrint(3, "%s fence_id=%u invalid ring=%u reserved=%u\n", me, fence, ring, reserved);
        return false;
      }
    }
    // Queue hands a transfer payload on without its size, so its length has to be proved here.
    if ((type == SORVAN_DMA_TRANSFER_TO_HOST || type == SORVAN_DMA_TRANSFER_FROM_HOST) && size < 48) {
      SorvanPrint(3, "%s fence_id=%u invalid command size=%u cmd=%p end=%p\n", me, fence, size, cursor, end);
      return false;
    }
    // Relies on this being the highest packet type. A type added after it needs a new bound here
    // and a case in Queue.
    if (type > SORVAN_DMA_SUBMIT_3D_RING) {
      SorvanPrint(3, "%s fence_id=%u unsupported command type=%u size=%u\n", me, fence, type, size);
      return false;
    }
    // One packet is one completion, even for a flip, which queues several commands but passes the
    // callback only with its flush.
    ++n;
    cursor += 8 + size;
  }
  *count = n;
  return true;
}

// Binds the command to one submission and resets its counters, so it must come before tracking and
// Run. A command without a DMA buffer, or with an end offset beyond it, gets a null range, which
// Run completes with a NOP.
void SorvanCommand::PrepareSubmit(const DXGKARG_SUBMITCOMMAND* a, SorvanDevice* context) {
  InterlockedExchange(&m_Pending, 0);
  InterlockedExchange(&m_IsrPendingPackets, 0);
  InterlockedExchange(&m_Reported, 0);
  m_Fence = a->SubmissionFenceId;
  m_Node = a->NodeOrdinal;
  m_Engine = a->EngineOrdinal;
  m_Flags = a->Flags;
  // Only picks the trace that Run prints for an empty range; the NOP is queued either way.
  m_FenceOnly = a->DmaBufferSubmissionStartOffset == a->DmaBufferSubmissionEndOffset && (a->Flags & 0x79);
  m_Context = context;
  m_ContextId = context ? context->ContextId() : 0;
  m_OwnerPid = context ? context->OwnerPid() : nullptr;
  if (m_Dma && a->DmaBufferSubmissionEndOffset <= m_DmaSize) {
    m_Cursor = m_Dma + a->DmaBufferSubmissionStartOffset;
    m_End = m_Dma + a->DmaBufferSubmissionEndOffset;
  } else {
    m_Cursor = m_End = nullptr;
  }
  SorvanPrint(5, "%s cmd=%p fence=%u node=%u engine=%u hContext=%p ctx_id=%u dma=%p start=0x%x end=0x%x\n",
              "SorvanCommand::PrepareSubmit", this, m_Fence, m_Node, m_Engine, context, m_ContextId, m_Dma,
              a->DmaBufferSubmissionStartOffset, a->DmaBufferSubmissionEndOffset);
}

void SorvanCommand::PacketCompleted(SorvanBufEntry*, void* context) {
  static_cast<SorvanCommand*>(context)->SorvanCommandDone();
}

// Drops one reference, held either by a queued packet or by Run itself. With two packets the count
// reaches 3, and whichever of the three releases comes last frees the command.
void SorvanCommand::SorvanCommandDone() {
  if (InterlockedDecrement(&m_Pending) != 0) return;
  SorvanPrint(5, "%s cmd=%p finished fence_id=%d\n", "SorvanCommand::SorvanCommandDone", this, m_Fence);
  ReleaseAllocations();
  if (m_PrivSlot) {
    void* expected = this;
    // Clears the slot only if it still holds this command, so that another command stored there
    // since is not lost.
    __atomic_compare_exchange_n(const_cast<void**>(m_PrivSlot), &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  SorvanFree(m_Dma);
  delete this;
}

// Keeps one entry per list position. An allocation listed twice is marked busy twice and later
// unmarked twice, so the marks stay balanced.
NTSTATUS SorvanCommand::AttachAllocations(const DXGK_ALLOCATIONLIST* list, UINT count) {
  if (count == 0) return STATUS_SUCCESS;
  if (!list) return STATUS_INVALID_PARAMETER;
  m_Allocations = static_cast<SorvanAllocation**>(SorvanAlloc(SIZE_T{count} * sizeof(SorvanAllocation*)));
  if (!m_Allocations) {
    SorvanPrint(2, "%s failed to allocate allocation array (count=%u)\n", "SorvanCommand::AttachAllocations", count);
    m_AllocationCount = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Entries without a handle stay null, and ReleaseAllocations relies on that to skip them.
  RtlZeroMemory(m_Allocations, SIZE_T{count} * sizeof(SorvanAllocation*));
  m_AllocationCount = count;
  for (UINT i = 0; i < count; ++i) {
    auto* d = static_cast<SorvanDeviceAllocation*>(list[i].hDeviceSpecificAllocation);
    if (!d) continue;
    m_Allocations[i] = d->GetAllocation();
    m_Allocations[i]->MarkBusy();
  }
  return STATUS_SUCCESS;
}

void SorvanCommand::ReleaseAllocations() {
  for (ULONG i = 0; i < m_AllocationCount; ++i)
    if (m_Allocations[i]) m_Allocations[i]->UnmarkBusy();
  SorvanFree(m_Allocations);
  // With the count at zero too, a second call finds nothing to unmark.
  m_Allocations = nullptr;
  m_AllocationCount = 0;
}

// Frees at once without looking at m_Pending, so it must not be used after a packet was queued:
// the completion would be called with a freed command.
void SorvanCommand::Discard() {
  if (m_PrivSlot) {
    void* expected = this;
    __atomic_compare_exchange_n(const_cast<void**>(m_PrivSlot), &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
  ReleaseAllocations();
  SorvanFree(m_Dma);
  delete this;
}

// Returns true for the completion that brings the count to zero, and only then fills the outputs.
// With three packets the first two calls return false and the third gives the fence.
bool SorvanCommand::OnPacketCompletedFromIsr(ULONG* fence, ULONG* node, ULONG* engine) {
  LONG left = InterlockedDecrement(&m_IsrPendingPackets);
  if (left > 0) return false;
  if (left < 0) {
    SorvanPrint(3, "%s cmd=%p WARNING m_isrPendingPackets underflow fence_id=%u\n", "SorvanCommand::OnPacketCompletedFromIsr", this, m_Fence);
    InterlockedExchange(&m_IsrPendingPackets, 0);
    return false;
  }
  // The exchange lets one caller through per submission; PrepareSubmit sets the flag back to 0.
  if (InterlockedExchange(&m_Reported, 1)) {
    SorvanPrint(3, "%s cmd=%p duplicate DMA completion suppressed fence_id=%u node=%u engine=%u ctx_id=%u owner_pid=%p\n",
                "SorvanCommand::OnPacketCompletedFromIsr", this, m_Fence, m_Node, m_Engine, m_ContextId, m_OwnerPid);
    return false;
  }
  *fence = m_Fence;
  *node = m_Node;
  *engine = m_Engine;
  return true;
}

// Gives a submission without runnable packets one completion, so its fence is still reported.
void SorvanCommand::QueueNop() {
  InterlockedExchange(&m_IsrPendingPackets, 1);
  // Counted before the submit, since an early completion would otherwise use up Run's reference
  // and free the command.
  InterlockedIncrement(&m_Pending);
  int r = m_Adapter->Ctrl().SubmitNop(PacketCompleted, this, true);
  if (r != 0) {
    SorvanPrint(1, "%s cmd=%p permanent ctrlq submit failure fence=%u node=%u engine=%u packet_type=%u ret=0x%x -> bugcheck\n",
                "SorvanCommand::BugCheckDmaQueueSubmitFailure", this, m_Fence, m_Node, m_Engine, 0u, r);
    // A packet that was not queued never completes and its fence would stay open, so a failed
    // submit is fatal.
    KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5152536B, (ULONG_PTR)this, m_Fence, 0);
  }
}

// Trusts the sizes that CountDmaCompletionPackets checked. There is no default case: a type
// without one would queue nothing and leave both counters waiting.
void SorvanCommand::Queue(ULONG type, const UCHAR* payload, ULONG size) {
  CtrlQueue& q = m_Adapter->Ctrl();
  int r = 0;
  switch (type) {
    case SORVAN_DMA_NOP:
      r = q.SubmitNop(PacketCompleted, this, true);
      break;
    case SORVAN_DMA_SUBMIT_3D:
    case SORVAN_DMA_SUBMIT_3D_RING: {
      // For a ring packet of size 24 the ring is the first word and the stream is the 16 bytes
      // from payload + 8.
      ULONG ring = type == SORVAN_DMA_SUBMIT_3D_RING ? rd32(payload) : 0;
      const UCHAR* stream = type == SORVAN_DMA_SUBMIT_3D_RING ? payload + 8 : payload;
      ULONG n = type == SORVAN_DMA_SUBMIT_3D_RING ? size - 8 : size;
      void* copy = nullptr;
      // An empty plain submit keeps a null copy but is still queued, because its completion has
      // been counted.
      if (n) {
        copy = SorvanAlloc(n);
        if (!copy) {
          SorvanPrint(1, "%s fence_id=%u OOM allocating submit buffer (size=%u) -> bugcheck\n", "SorvanCommand::Run", m_Fence, n);
          KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x4F52536B, m_Fence, n, (ULONG_PTR)this);
        }
        RtlCopyMemory(copy, stream, n);
      }
      r = q.SubmitCommand(copy, n, m_ContextId, PacketCompleted, this, ring);
      break;
    }
    case SORVAN_DMA_TRANSFER_TO_HOST:
    case SORVAN_DMA_TRANSFER_FROM_HOST:
      r = q.TransferHostCmd(type == SORVAN_DMA_TRANSFER_TO_HOST ? 1 : 0, m_ContextId, payload, PacketCompleted, this);
      break;
    case SORVAN_DMA_PRESENT_FLIP: {
      ULONG scanout = rd32(payload), res = rd32(payload + 4), w = rd32(payload + 8), h = rd32(payload + 12);
      ULONG x = rd32(payload + 16), y = rd32(payload + 20);
      // Each command of the flip must reach the host: a scan-out left unset or stale is no
      // flip, so the first that cannot be queued stops the system like the flush would.
      if (rd32(payload + 24)) {
        r = q.SetScanoutBlob(scanout, res, w, h, x, y, rd32(payload + 28), rd32(payload + 32), rd32(payload + 36));
      } else {
        // The offset takes rows of w pixels at 4 bytes each: w 1920, x 5, y 10 give (19200 + 5) *
        // 4 = 76820. The 64-bit product keeps large surfaces from wrapping.
        if (!(m_Adapter->CapsetMask() & 6)) r = q.TransferToHost2D(res, (ULONGLONG{w} * y + x) * 4, w, h, x, y);
        if (r == 0) r = q.SetScanout(scanout, res, w, h, x, y);
      }
      if (r == 0) r = q.ResFlush(res, w, h, x, y, PacketCompleted, this);
      break;
    }
  }
  if (r != 0) {
    SorvanPrint(1, "%s cmd=%p permanent ctrlq submit failure fence=%u node=%u engine=%u packet_type=%u ret=0x%x -> bugcheck\n",
                "SorvanCommand::BugCheckDmaQueueSubmitFailure", this, m_Fence, m_Node, m_Engine, type, r);
    KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5152536B, (ULONG_PTR)this, m_Fence, type);
  }
}

void SorvanCommand::Run() {
  SorvanPrint(5, "<---> %s\n", "SorvanCommand::Run");
  // Run's own reference: without it the first completion could free the command while the loop
  // still reads the stream.
  InterlockedIncrement(&m_Pending);
  // The CPU copy of a present comes before the buffer's packets, which still run if it fails.
  if (m_Copy.staged) SorvanCpuCopyBltPresent();
  if (!m_Cursor || m_Cursor >= m_End) {
    if (m_FenceOnly)
      SorvanPrint(5, "%s cmd=%p empty dma submit (fence-only) fence=%u node=%u engine=%u submit_flags=0x%x paging=%u hContext=%p ctx_id=%u owner_pid=%p cmd_ptr=%p end_ptr=%p\n",
                  "SorvanCommand::Run", this, m_Fence, m_Node, m_Engine, m_Flags, m_Node == 1, m_Context, m_ContextId, m_OwnerPid, m_Cursor, m_End);
    else
      SorvanPrint(3, "%s cmd=%p WARNING unexpected empty dma buffer fence=%u node=%u engine=%u submit_flags=0x%x paging=%u hContext=%p ctx_id=%u owner_pid=%p cmd_ptr=%p end_ptr=%p\n",
                  "SorvanCommand::Run", this, m_Fence, m_Node, m_Engine, m_Flags, m_Node == 1, m_Context, m_ContextId, m_OwnerPid, m_Cursor, m_End);
    QueueNop();
  } else {
    ULONG count = 0;
    // A malformed packet anywhere means that none of the stream runs, not even the valid packets
    // before it.
    if (!CountDmaCompletionPackets(m_Cursor, m_End, m_Fence, &count)) {
      SorvanPrint(3, "%s cmd=%p fence=%u invalid DMA command stream, completing with fenced NOP\n", "SorvanCommand::Run", this, m_Fence);
      QueueNop();
    } else {
      // The full count is set before the first submit; otherwise an early completion could report
      // the fence while packets remain.
      InterlockedExchange(&m_IsrPendingPackets, static_cast<LONG>(count));
      while (m_Cursor < m_End) {
        const UCHAR* p = m_Cursor;
        ULONG type = rd32(p), size = rd32(p + 4);
        m_Cursor = p + 8 + size;
        SorvanPrint(5, "%s fence_id=%d running command=%d", "SorvanCommand::Run", m_Fence, type);
        InterlockedIncrement(&m_Pending);
        Queue(type, p + 8, size);
      }
    }
  }
  // Drops Run's reference and may delete this object, so nothing may follow.
  SorvanCommandDone();
}

NTSTATUS SorvanCommander::SubmitCommand(const DXGKARG_SUBMITCOMMAND* a) {
  const char* me = "SorvanCommander::SubmitCommand";
  if (a->DmaBufferSubmissionStartOffset != 0)
    RtlAssert("pSubmitCommand->DmaBufferSubmissionStartOffset == 0", __FILE__, __LINE__, nullptr);
  SorvanPrint(5, "---> %s fence_id=%u node=%u engine=%u hContext=%p start=0x%x end=0x%x priv=%p\n", me,
              a->SubmissionFenceId, a->NodeOrdinal, a->EngineOrdinal, a->hContext, a->DmaBufferSubmissionStartOffset,
              a->DmaBufferSubmissionEndOffset, a->pDmaBufferPrivateData);
  SorvanCommand* cmd = nullptr;
  // The exchange empties the slot in one step, so a command can be taken by one submission only.
  if (a->pDmaBufferPrivateData && a->DmaBufferPrivateDataSize >= 8)
    cmd = static_cast<SorvanCommand*>(
        __atomic_exchange_n(static_cast<void**>(a->pDmaBufferPrivateData), nullptr, __ATOMIC_SEQ_CST));
  if (cmd) {
    // From here the command no longer clears the slot when it ends.
    cmd->m_PrivSlot = nullptr;
    SorvanPrint(5, "%s consumed private command cmd=%p fence_id=%u hContext=%p priv_slot=%p\n", me, cmd,
                a->SubmissionFenceId, a->hContext, a->pDmaBufferPrivateData);
  } else {
    bool fenceOnly = a->DmaBufferSubmissionStartOffset == a->DmaBufferSubmissionEndOffset && (a->Flags & 0x79);
    if (fenceOnly)
      SorvanPrint(5, "%s private slot empty for fence-only submit fence_id=%u node=%u engine=%u flags=0x%x hContext=%p priv_slot=%p\n",
                  me, a->SubmissionFenceId, a->NodeOrdinal, a->EngineOrdinal, a->Flags, a->hContext,
                  a->pDmaBufferPrivateData);
    else
      SorvanPrint(3, "%s private slot already empty fence_id=%u node=%u engine=%u flags=0x%x hContext=%p start=0x%x end=0x%x priv_slot=%p\n",
                  me, a->SubmissionFenceId, a->NodeOrdinal, a->EngineOrdinal, a->Flags, a->hContext,
                  a->DmaBufferSubmissionStartOffset, a->DmaBufferSubmissionEndOffset, a->pDmaBufferPrivateData);
    // This command has no DMA buffer, so PrepareSubmit leaves its range empty and Run queues a NOP
    // for the fence.
    cmd = new SorvanCommand(m_Adapter);
    if (!cmd) {
      SorvanPrint(2, "%s failed to allocate command object fence_id=%u hContext=%p\n", me, a->SubmissionFenceId, a->hContext);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    SorvanPrint(5, "%s created command object cmd=%p fence_id=%u hContext=%p submit_flags=0x%x start=0x%x end=0x%x priv=%p\n",
                me, cmd, a->SubmissionFenceId, a->hContext, a->Flags, a->DmaBufferSubmissionStartOffset,
                a->DmaBufferSubmissionEndOffset, a->pDmaBufferPrivateData);
  }
  cmd->PrepareSubmit(a, static_cast<SorvanDevice*>(a->hContext));
  // Tracking comes before Run because completions can arrive as soon as packets are queued. On
  // failure nothing has been queued yet, so Discard is allowed.
  if (!m_Adapter->TrackCommand(cmd)) {
    SorvanPrint(2, "%s cannot track DMA retirement fence=%u\n", me, a->SubmissionFenceId);
    cmd->Discard();
    return STATUS_UNSUCCESSFUL;
  }
  // Reads the command's fields before Run, after which it may already be freed.
  m_Adapter->RecordDmaSubmittedForPreemption(cmd->m_Fence, cmd->m_Node, cmd->m_Engine, cmd->m_ContextId, cmd->m_OwnerPid);
  cmd->Run();
  return STATUS_SUCCESS;
}
