// Command buffer pool, id counters, the control queue and the cursor queue.
#include "guest/sorvan3d/sorvan/common/sorvan_common.h"

namespace {

// Takes no lock, so the caller must hold the one that guards the list. The entry's own links stay
// stale afterwards; it has to be pushed again or freed.
void unlink(LIST_ENTRY* e) {
  // A corrupted neighbour stops the system rather than being followed.
  if (e->Flink->Blink != e || e->Blink->Flink != e) KeBugCheckEx(0x139, 3, (ULONG_PTR)e, 0, 0);
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
}
void pushTail(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h;
  e->Blink = h->Blink;
  h->Blink->Flink = e;
  h->Blink = e;
}
// An entry carries two separate links, so a buffer can sit on the pool's in-use list and on the
// staging list at once. Each link needs its own conversion back to the buffer.
SorvanBufEntry* fromList(LIST_ENTRY* e) {
  return reinterpret_cast<SorvanBufEntry*>(reinterpret_cast<UCHAR*>(e) - offsetof(SorvanBufEntry, list));
}
SorvanBufEntry* fromStaging(LIST_ENTRY* e) {
  return reinterpret_cast<SorvanBufEntry*>(reinterpret_cast<UCHAR*>(e) - offsetof(SorvanBufEntry, staging));
}

// A command that can never reach the device: the display would stay stale, so the system stops.
void bugCheckSubmitFailure(SorvanBufEntry* b, LONG result) {
  // The command type is read only when the buffer holds a full header; otherwise, and for a null
  // buffer, 0 is reported.
  const GPU_CTRL_HDR* h = b && b->size >= sizeof(GPU_CTRL_HDR) ? static_cast<GPU_CTRL_HDR*>(b->buf) : nullptr;
  SorvanPrint(1, "<--> %s permanent ctrlq submit failure buf=%p command_type=0x%x ret=0x%x -> bugcheck\n",
              "CtrlQueue::BugCheckCtrlQueueSubmitFailure", b, h ? h->type : 0, result);
  KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5152536B /* "kSRQ" */, (ULONG_PTR)b, h ? h->type : 0,
               (ULONG_PTR)(LONGLONG)result);
}

// The queue and pool locks are spin locks, taken up to dispatch level (at dispatch level without
// raising). Above it no spin lock may be taken: nothing is, an attached debugger is stopped, and
// the caller gets its own level back so that the release takes nothing either.
KIRQL acquireAtLevel(KSPIN_LOCK* lock) {
  const KIRQL level = KeGetCurrentIrql();
  if (level > DISPATCH_LEVEL) {
    SorvanBreak();
    return level;
  }
  return KeAcquireSpinLockRaiseToDpc(lock);
}

void releaseAtLevel(KSPIN_LOCK* lock, KIRQL old) {
  if (old > DISPATCH_LEVEL) return;
  KeReleaseSpinLock(lock, old);
}

// The control queue's paged methods: they allocate, wait or serve paged callers only.
void assertBelowDispatch() {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) RtlAssert("KeGetCurrentIrql() < DISPATCH_LEVEL", __FILE__, __LINE__, nullptr);
}

}  // namespace

// Succeeds with at least one buffer. The number really made, not the number asked for, becomes the
// limit up to which FreeBuf keeps returned buffers.
bool SorvanBuf::Init(ULONG count) {
  KeInitializeSpinLock(&m_Lock);
  InitializeListHead(&m_Free);
  InitializeListHead(&m_InUse);
  m_Prealloc = m_Current = 0;
  for (ULONG i = 0; i < count; ++i) {
    auto* b = static_cast<SorvanBufEntry*>(SorvanAlloc(sizeof(SorvanBufEntry)));
    if (!b) continue;
    // Close looks at resp_size and data_buf even in buffers that were never handed out. Without
    // this, the 0xCD fill would be taken for pointers and freed.
    RtlZeroMemory(b, sizeof *b);
    pushTail(&m_Free, &b->list);
    ++m_Current;
  }
  // A buffer that could not be made is skipped; the pool still works with fewer.
  if (m_Current != count) RtlAssert("m_uCount == cnt", __FILE__, __LINE__, nullptr);
  m_Prealloc = m_Current;
  return m_Current > 0;
}

// Frees buffers on both lists, including those still in use, without calling their completions. No
// lock is taken, so neither the device nor another thread may still be using the pool.
void SorvanBuf::Close() {
  LIST_ENTRY* lists[2] = {&m_Free, &m_InUse};
  for (LIST_ENTRY* h : lists) {
    while (h->Flink && !IsListEmpty(h)) {
      SorvanBufEntry* b = fromList(h->Flink);
      unlink(&b->list);
      // A response of up to 24 bytes lives inside the entry itself; only a larger one is a block
      // of its own.
      if (b->resp_size > MAX_INLINE_RESP_SIZE) SorvanFree(b->resp_buf);
      SorvanFree(b->data_buf);
      SorvanFree(b);
      --m_Current;
    }
  }
  if (m_Current != 0) RtlAssert("m_uCount == 0", __FILE__, __LINE__, nullptr);
  m_Prealloc = m_Current = 0;
  m_InUseCount = 0;
}

// On success the buffer takes over respBlock and FreeBuf will free it. On failure the block still
// belongs to the caller. An empty free list is no failure: the pool grows by one entry.
SorvanBufEntry* SorvanBuf::GetBuf(ULONG size, ULONG respSize, void* respBlock) {
  if (size > MAX_INLINE_CMD_SIZE) {
    RtlAssert("size <= MAX_INLINE_CMD_SIZE", __FILE__, __LINE__, nullptr);
    return nullptr;
  }
  KIRQL old = acquireAtLevel(&m_Lock);
  SorvanBufEntry* b;
  if (!IsListEmpty(&m_Free)) {
    b = fromList(m_Free.Flink);
    unlink(&b->list);
  } else {
    b = static_cast<SorvanBufEntry*>(SorvanAlloc(sizeof(SorvanBufEntry)));
    if (!b) {
      releaseAtLevel(&m_Lock, old);
      RtlAssert("pbuf", __FILE__, __LINE__, nullptr);
      return nullptr;
    }
    ++m_Current;
  }
  // A reused entry still holds its last command and completion. Wiping it here also gives every
  // command builder zeroed reserved fields, and it must come before the links are set below.
  RtlZeroMemory(b, sizeof *b);
  b->buf = b->buf_inline;
  b->size = size;
  // The default for commands nobody reads back. QueueBufferAndWait turns it off to keep the
  // response for its caller.
  b->auto_release = true;
  b->resp_size = respSize;
  if (respSize <= MAX_INLINE_RESP_SIZE) {
    if (respBlock) RtlAssert("resp_buf == NULL", __FILE__, __LINE__, nullptr);
    // A response size of 0 leaves the pointer null, and BuildSGList then adds no element for the
    // device to write.
    b->resp_buf = respSize ? b->resp_inline : nullptr;
  } else {
    if (!respBlock) RtlAssert("pbuf->resp_buf", __FILE__, __LINE__, nullptr);
    b->resp_buf = respBlock;
  }
  // Buffers that are out stay on this list so that Close can find them.
  pushTail(&m_InUse, &b->list);
  InterlockedIncrement(&m_InUseCount);
  releaseAtLevel(&m_Lock, old);
  return b;
}

// The buffer must come from GetBuf and be released once: it is taken off the in-use list first.
// Its data block and any large response block go with it, so neither may be used afterwards.
void SorvanBuf::FreeBuf(SorvanBufEntry* b) {
  KIRQL old = acquireAtLevel(&m_Lock);
  unlink(&b->list);
  InterlockedDecrement(&m_InUseCount);
  // The size decides whether the response is a separate block, so it must be unchanged since
  // GetBuf and is cleared only after this test.
  if (b->resp_size > MAX_INLINE_RESP_SIZE) SorvanFree(b->resp_buf);
  SorvanFree(b->data_buf);
  // Close walks the free list too and would free these blocks a second time if the pointers
  // stayed.
  b->resp_buf = b->data_buf = nullptr;
  b->resp_size = b->data_size = 0;
  // Shrinks a pool that grew under load. With 4 preallocated and 5 existing, the first buffer
  // returned is freed and the next ones are kept.
  if (m_Current <= m_Prealloc) {
    pushTail(&m_Free, &b->list);
  } else {
    SorvanFree(b);
    --m_Current;
  }
  releaseAtLevel(&m_Lock, old);
}

// Returns the value before the increment, so after Init(1) the first id is 1. The interlocked step
// keeps ids distinct between threads without a lock.
ULONG SorvanIdr::GetId() {
  ULONG id = static_cast<ULONG>(InterlockedIncrement(&m_Next) - 1);
  SorvanPrint(5, "[%s] id = %d\n", "SorvanIdr::GetId", id);
  return id;
}

// Ids are not recycled; returning one is only logged. A value comes round again only when the
// 32-bit counter wraps.
void SorvanIdr::PutId(ULONG id) { SorvanPrint(5, "[%s] id = %d\n", "SorvanIdr::PutId", id); }

// The pool is stored before the ring is checked, so ReleaseBuffer has its pool even when this
// returns false.
bool SorvanQueue::Init(VirtIODevice* dev, virtqueue* vq, SorvanBuf* pool, ULONG index) {
  KeInitializeSpinLock(&m_Lock);
  m_Pool = pool;
  if (!dev || !vq) return false;
  m_Dev = dev;
  m_Vq = vq;
  m_Index = index;
  // A ring taken over with its interrupts suppressed would never report a completion.
  vq->ops->enable_cb(vq);
  return true;
}

// The lock waits for a cursor call already on the ring, and later ones find it null. The pool
// pointer stays, so outstanding buffers can still be released.
void SorvanQueue::Close() {
  KIRQL old = Lock();
  m_Vq = nullptr;
  Unlock(old);
}

// Only the number of ring entries is passed on; the two memory sizes are dropped. A failed query
// gives 0.
ULONG SorvanQueue::QueryAllocation(VirtIODevice* dev, ULONG index) {
  USHORT size = 0;
  ULONG ring = 0, control = 0;
  NTSTATUS s = virtio_query_queue_allocation(dev, index, &size, &ring, &control);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(1, "[%s] virtio_query_queue_allocation(%d) failed with error %x\n", "SorvanQueue::QueryAllocation",
                int(index), s);
    return 0;
  }
  return size;
}

KIRQL SorvanQueue::Lock() { return acquireAtLevel(&m_Lock); }
void SorvanQueue::Unlock(KIRQL old) { releaseAtLevel(&m_Lock, old); }

void SorvanQueue::ReleaseBuffer(SorvanBufEntry* buf) {
  if (buf) m_Pool->FreeBuf(buf);
}

// The first fence is 1, because the new value of a counter that starts at 0 is returned. It wraps
// at 32 bits, so order is to be tested with SorvanFenceAfter and not with a plain comparison.
ULONG CtrlQueue::NextFence() { return static_cast<ULONG>(InterlockedIncrement(&m_Fence)); }

// The answer is the 24-byte inline response, enough for a bare header. A buffer obtained here must
// be either queued or released, otherwise it stays on the in-use list.
void* CtrlQueue::AllocCmd(SorvanBufEntry** out, ULONG size) {
  *out = nullptr;
  if (size == 0) return nullptr;
  SorvanBufEntry* b = m_Pool->GetBuf(size, MAX_INLINE_RESP_SIZE, nullptr);
  if (!b) return nullptr;
  *out = b;
  return b->buf;
}

void* CtrlQueue::AllocCmdResp(SorvanBufEntry** out, ULONG size, void* respBlock, ULONG respSize) {
  *out = nullptr;
  if (size == 0) return nullptr;
  // GetBuf expects a block only for a response above 24 bytes. For a smaller one the block is not
  // passed on and remains the caller's.
  SorvanBufEntry* b = m_Pool->GetBuf(size, respSize, respSize > MAX_INLINE_RESP_SIZE ? respBlock : nullptr);
  if (!b) return nullptr;
  *out = b;
  return b->buf;
}

namespace {

// Carries the arguments of one ring insertion through the single pointer a synchronized routine
// receives, and the result back out.
struct AddContext {
  virtqueue* vq;
  VirtIOBufferDescriptor* sg;
  unsigned out, in;
  void* opaque;
  int result;
};

// Runs either synchronized with the interrupt or under the queue lock, so it must stay short and
// must not wait. The outcome travels in the context; the return value says nothing about it.
BOOLEAN addAndKick(PVOID c) {
  auto* a = static_cast<AddContext*>(c);
  if (!a->vq) {
    a->result = -1;
    return TRUE;
  }
  // The buffer itself is the opaque token, which is how DequeueBufferFromIsr gets it back from
  // get_buf.
  a->result = a->vq->ops->add_buf(a->vq, a->sg, a->out, a->in, a->opaque, nullptr, 0);
  // The device is notified only after a successful insertion and only if it asked for
  // notifications.
  if (a->result == 0 && a->vq->ops->kick_prepare(a->vq)) a->vq->ops->kick_always(a->vq);
  return TRUE;
}

}  // namespace

// Describes the command, then its data, then its response, and puts them on the ring as one chain.
// Virtio requires the parts the device reads to come before those it writes. VIRTIO_ENOSPC means
// try again later; Flush treats any other non-zero result as fatal, which is why QueueBuffer
// checks sizes beforehand.
int CtrlQueue::BuildSGList(SorvanBufEntry* buf) {
  VirtIOBufferDescriptor sg[256];
  unsigned n = 0;
  if (!MmIsAddressValid(buf->buf)) {
    SorvanPrint(2, "<--> %s failed to build command sg element\n", "CtrlQueue::BuildCtrlQueueSGList");
    return -1;
  }
  sg[n++] = {static_cast<ULONGLONG>(MmGetPhysicalAddress(buf->buf).QuadPart),
             buf->size < PAGE_SIZE ? buf->size : PAGE_SIZE};
  // One element per page-sized step: with 4096-byte pages, 10000 bytes give steps of 4096, 4096
  // and 1808.
  for (ULONG off = 0; buf->data_buf && off < buf->data_size;) {
    ULONG step = buf->data_size - off < PAGE_SIZE ? buf->data_size - off : PAGE_SIZE;
    UCHAR* p = static_cast<UCHAR*>(buf->data_buf) + off;
    if (!MmIsAddressValid(p)) {
      SorvanPrint(2, "<--> %s failed to build data sg element\n", "CtrlQueue::BuildCtrlQueueSGList");
      return -1;
    }
    if (n >= 256) {
      SorvanPrint(2, "<--> %s no more sg element spots left %u\n", "CtrlQueue::BuildCtrlQueueSGList", n);
      return -1;
    }
    sg[n++] = {static_cast<ULONGLONG>(MmGetPhysicalAddress(p).QuadPart), step};
    off += step;
  }
  // Everything counted so far is read by the device; only the response added below is written by
  // it.
  unsigned out = n, in = 0;
  if (buf->resp_size) {
    if (n >= 256) {
      SorvanPrint(2, "<--> %s no more sg element spots left for response\n", "CtrlQueue::BuildCtrlQueueSGList");
      return -1;
    }
    if (!MmIsAddressValid(buf->resp_buf)) {
      SorvanPrint(2, "<--> %s failed to build response sg element\n", "CtrlQueue::BuildCtrlQueueSGList");
      return -1;
    }
    sg[n++] = {static_cast<ULONGLONG>(MmGetPhysicalAddress(buf->resp_buf).QuadPart), buf->resp_size};
    in = 1;
  }
  SorvanPrint(5, "<--> %s sgleft %d\n", "CtrlQueue::BuildCtrlQueueSGList", int(256 - n));
  AddContext a{m_Vq, sg, out, in, buf, -1};
  // DequeueBufferFromIsr touches the same ring without taking the queue lock, so insertion has to
  // exclude the interrupt routine itself. The spin lock serves only when no synchronizer was set.
  if (m_Sync) {
    m_Sync->SynchronizeExecution(addAndKick, &a);
  } else {
    KIRQL old = Lock();
    addAndKick(&a);
    Unlock(old);
  }
  return a.result;
}

// Decides who owns the buffer. A non-zero result means it was never staged and the caller must
// release it. Zero means it was handed over, even if the ring is full and it is still waiting in
// staging.
int CtrlQueue::QueueBuffer(SorvanBufEntry* buf) {
  if (!buf) return -1;
  if (buf->size > PAGE_SIZE) {
    SorvanPrint(2, "<--> %s size is too big %d\n", "CtrlQueue::ValidateCtrlQueueBuffer", buf->size);
    return -1;
  }
  if (buf->resp_size > PAGE_SIZE) {
    SorvanPrint(2, "<--> %s resp_size is too big %d\n", "CtrlQueue::ValidateCtrlQueueBuffer", buf->resp_size);
    return -1;
  }
  // Counted wide: a data size within a page of 4 GiB must not wrap to a handful of elements.
  const ULONGLONG elements =
      ULONGLONG{buf->size != 0} + (buf->resp_size != 0) + (ULONGLONG{buf->data_size} + PAGE_SIZE - 1) / PAGE_SIZE;
  // With a command and a response, 254 elements remain for data, or 1040384 bytes in 4096-byte
  // pages. Refusing here keeps an oversized buffer from reaching Flush, where failure stops the
  // system.
  if (elements > 256) {
    SorvanPrint(2, "<--> %s no more sg element spots left cmd=%u data=%u resp=%u\n",
                "CtrlQueue::ValidateCtrlQueueBuffer", buf->size, buf->data_size, buf->resp_size);
    return -1;
  }
  // From here the command can complete and its buffer can be released before this method returns,
  // so it is not touched again.
  ExInterlockedInsertTailList(&m_Staging, &buf->staging, &m_StagingLock);
  InterlockedExchange(&m_FlushPending, 1);
  Flush();
  return 0;
}

// Moves staged commands to the ring in order, with one caller at a time doing the work. A full
// ring returns VIRTIO_ENOSPC and leaves the rest staged; another call is needed once completions
// have freed entries.
int CtrlQueue::Flush() {
  InterlockedExchange(&m_FlushPending, 1);
  int result = 0;
  // A caller that loses this exchange leaves at once. Its pending flag, set just before, tells the
  // current owner to look again.
  while (InterlockedCompareExchange(&m_FlushOwner, 1, 0) == 0) {
    // Cleared before draining, so that a command staged during the drain sets it again and is not
    // missed.
    InterlockedExchange(&m_FlushPending, 0);
    result = 0;
    while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&m_Staging, &m_StagingLock)) {
      SorvanBufEntry* b = fromStaging(e);
      int r = BuildSGList(b);
      if (r == 0) continue;
      if (r == VIRTIO_ENOSPC) {
        LONG total = InterlockedIncrement(&m_Requeues);
        SorvanPrint(4, "<--> %s ctrl vq full (ret=0x%x) re-staging buf=%p total_requeues=%ld\n",
                    "CtrlQueue::Flush", r, b, total);
        // Back to the head, not the tail: later commands may depend on this one, so the order must
        // hold.
        ExInterlockedInsertHeadList(&m_Staging, &b->staging, &m_StagingLock);
        result = r;
        break;
      }
      InterlockedExchange(&m_FlushOwner, 0);
      // QueueBuffer has already reported success for this command, so no caller is left who could
      // handle the error.
      bugCheckSubmitFailure(b, r);
    }
    InterlockedExchange(&m_FlushOwner, 0);
    // Checked after ownership is given up. A command staged between the last empty look and the
    // release would otherwise lie there until the next flush. A full ring ends the loop
    // regardless, since retrying at once would only spin.
    if (!__atomic_load_n(&m_FlushPending, __ATOMIC_SEQ_CST) || result == VIRTIO_ENOSPC) break;
  }
  return result;
}

// Takes no lock and relies on BuildSGList synchronizing its insertions with the interrupt. Null
// means that no command has finished; the length is the number of bytes the device wrote.
SorvanBufEntry* CtrlQueue::DequeueBufferFromIsr(ULONG* len) {
  if (!m_Vq) return nullptr;
  unsigned l = 0;
  auto* b = static_cast<SorvanBufEntry*>(m_Vq->ops->get_buf(m_Vq, &l));
  if (len) *len = l;
  return b;
}

namespace {

// The waiter and the completion each hold one reference and may finish in either order, so the
// later one frees the block.
void dropWait(CtrlQueueWait* w) {
  if (InterlockedDecrement(&w->refs) == 0) SorvanFree(w);
}

// A host that never answers keeps the caller here, reported every five seconds.
void waitForCompletion(CtrlQueueWait* w, SorvanBufEntry* buf) {
  // A relative time in units of 100 ns: 50000000 units are 5 seconds.
  LONGLONG step = -5000ll * 10000;
  for (ULONG steps = 1;; ++steps) {
    NTSTATUS s = KeWaitForSingleObject(&w->event, 0, 0, FALSE, &step);
    if (s == STATUS_SUCCESS) return;
    if (s == STATUS_TIMEOUT) {
      SorvanPrint(3, "%s ctrlq request still pending after %lu x %u ms vbuf=%p command_type=0x%x ctx_id=%u\n",
                  "CtrlQueue::CtrlQueueWaitForCompletion", steps, 5000u, buf, w->type, w->ctx_id);
      continue;
    }
    SorvanPrint(1, "%s permanent ctrlq wait failure status=0x%x vbuf=%p -> bugcheck\n",
                "CtrlQueue::CtrlQueueWaitForCompletion", s, buf);
    KeBugCheckEx(MANUALLY_INITIATED_CRASH, 0x5752536B /* "kSRW" */, (ULONG_PTR)buf,
                 (ULONG_PTR)(LONGLONG)s, steps);
  }
}

// Boils the response down to one status for the waiter. An answer too short for a header fails.
// With expected at 0, any type below 0x1200 passes, such as 0x1101; with expected at 0x1100, only
// that type does. A fence check also wants the fence flag and the same id echoed.
void waitComplete(SorvanBufEntry* buf, void* ctx) {
  auto* w = static_cast<CtrlQueueWait*>(ctx);
  NTSTATUS s = STATUS_SUCCESS;
  const GPU_CTRL_HDR* r = buf && buf->resp_buf && buf->resp_size >= sizeof(GPU_CTRL_HDR)
                              ? static_cast<GPU_CTRL_HDR*>(buf->resp_buf)
                              : nullptr;
  if (!r)
    s = STATUS_UNSUCCESSFUL;
  else if (!w->expected && r->type >= VIRTIO_GPU_RESP_ERR_UNSPEC)
    s = STATUS_UNSUCCESSFUL;
  else if (w->expected && r->type != w->expected)
    s = STATUS_UNSUCCESSFUL;
  else if (w->check_fence && (!(r->flags & VIRTIO_GPU_FLAG_FENCE) || r->fence_id != w->fence_id))
    s = STATUS_UNSUCCESSFUL;
  // The status must be in place before the event is set, because the waiter reads it as soon as it
  // wakes.
  InterlockedExchange(&w->status, s);
  KeSetEvent(&w->event, 0, FALSE);
  // Has to be the last use of the block: the waiter may already have dropped its own reference.
  dropWait(w);
}

}  // namespace

// Sends a command and blocks until the host has answered. On success the caller holds the buffer
// with its response and must release it. On every failure the buffer is already released, so the
// caller must not touch it. Any response that is not an error counts as success, so callers who
// need a certain type check it themselves.
NTSTATUS CtrlQueue::QueueBufferAndWait(SorvanBufEntry* buf) {
  assertBelowDispatch();
  auto* w = static_cast<CtrlQueueWait*>(SorvanAlloc(sizeof(CtrlQueueWait)));
  if (!w) {
    ReleaseBuffer(buf);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(w, sizeof *w);
  KeInitializeEvent(&w->event, NotificationEvent, FALSE);
  w->status = STATUS_PENDING;
  // One reference for this thread and one for waitComplete.
  w->refs = 2;
  w->buf = buf;
  if (buf->size >= sizeof(GPU_CTRL_HDR)) {
    w->type = static_cast<GPU_CTRL_HDR*>(buf->buf)->type;
    w->ctx_id = static_cast<GPU_CTRL_HDR*>(buf->buf)->ctx_id;
  }
  buf->complete = waitComplete;
  buf->complete_ctx = w;
  // The response has to outlive the completion, since the caller reads it after the wait.
  buf->auto_release = false;
  if (QueueBuffer(buf) != 0) {
    ReleaseBuffer(buf);
    // Never queued, so the completion will not run and drop its reference; the block is freed
    // directly.
    SorvanFree(w);
    return STATUS_UNSUCCESSFUL;
  }
  waitForCompletion(w, buf);
  // Read before the reference is dropped, after which the block may be gone.
  NTSTATUS status = w->status;
  dropWait(w);
  if (!NT_SUCCESS(status)) {
    ReleaseBuffer(buf);
    return status;
  }
  return STATUS_SUCCESS;
}

namespace {

// Sets the type only. The other header fields are zero from GetBuf until a caller fills them.
GPU_CTRL_HDR* header(void* cmd, ULONG type) {
  auto* h = static_cast<GPU_CTRL_HDR*>(cmd);
  h->type = type;
  return h;
}

}  // namespace

// Starts a command that carries the next fence. Through the sign extension, counter value
// 0x80000000 goes out as 0xFFFFFFFF80000000.
void* CtrlQueue::FencedCmd(SorvanBufEntry** out, ULONG size, ULONG type) {
  void* cmd = AllocCmd(out, size);
  if (!cmd) return nullptr;
  GPU_CTRL_HDR* h = header(cmd, type);
  // The id is the counter's new value, stored as a signed 32-bit number widened to 64 bits.
  h->fence_id = static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<LONG>(NextFence())));
  h->flags |= VIRTIO_GPU_FLAG_FENCE;
  return cmd;
}

// The response is a 24-byte header and 16 scanouts of 24 bytes each, 408 in all. On success the
// caller reads it with GetDisplayInfo and then releases the buffer.
bool CtrlQueue::AskDisplayInfo(SorvanBufEntry** out) {
  assertBelowDispatch();
  *out = nullptr;
  void* resp = SorvanAlloc(408);
  if (!resp) {
    SorvanPrint(2, "---> %s Failed allocate %d bytes\n", "CtrlQueue::AskDisplayInfo", 408);
    return false;
  }
  SorvanBufEntry* b;
  // From here the response block belongs to the buffer. Only a failure of this call leaves it to
  // be freed by hand.
  void* cmd = AllocCmdResp(&b, sizeof(GPU_CTRL_HDR), resp, 408);
  if (!cmd) {
    SorvanFree(resp);
    return false;
  }
  header(cmd, VIRTIO_GPU_CMD_GET_DISPLAY_INFO);
  NTSTATUS s = QueueBufferAndWait(b);
  // Nothing to release on this path: QueueBufferAndWait has done so.
  if (!NT_SUCCESS(s)) {
    SorvanPrint(3, "%s display info request failed status=0x%x\n", "CtrlQueue::AskDisplayInfo", s);
    return false;
  }
  *out = b;
  return true;
}

// The response holds the header, a size, padding and 1024 bytes of EDID data, 1056 in all. The
// request itself stays readable in the returned buffer, and GetEdidInfo depends on that.
bool CtrlQueue::AskEdidInfo(SorvanBufEntry** out, ULONG scanout) {
  assertBelowDispatch();
  *out = nullptr;
  void* resp = SorvanAlloc(1056);
  if (!resp) {
    SorvanPrint(2, "---> %s Failed allocate %d bytes\n", "CtrlQueue::AskEdidInfo", 1056);
    return false;
  }
  SorvanBufEntry* b;
  void* cmd = AllocCmdResp(&b, 32, resp, 1056);
  if (!cmd) {
    SorvanFree(resp);
    return false;
  }
  header(cmd, VIRTIO_GPU_CMD_GET_EDID);
  static_cast<ULONG*>(cmd)[6] = scanout;
  NTSTATUS s = QueueBufferAndWait(b);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(3, "%s edid request failed for scanout=%u status=0x%x\n", "CtrlQueue::AskEdidInfo", scanout, s);
    return false;
  }
  *out = b;
  return true;
}

// The header is followed by the capset's id, version and size in words 6 to 8. On success the
// caller owns the buffer and must release it.
bool CtrlQueue::AskCapsetInfo(SorvanBufEntry** out, ULONG index) {
  assertBelowDispatch();
  *out = nullptr;
  void* resp = SorvanAlloc(40);
  if (!resp) {
    SorvanPrint(2, "---> %s Failed allocate %d bytes\n", "CtrlQueue::AskCapsetInfo", 40);
    return false;
  }
  SorvanBufEntry* b;
  void* cmd = AllocCmdResp(&b, 32, resp, 40);
  if (!cmd) {
    SorvanFree(resp);
    return false;
  }
  header(cmd, VIRTIO_GPU_CMD_GET_CAPSET_INFO);
  static_cast<ULONG*>(cmd)[6] = index;
  NTSTATUS s = QueueBufferAndWait(b);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(3, "%s capset info request failed for index=%lu status=0x%x\n", "CtrlQueue::AskCapsetInfo", index, s);
    return false;
  }
  if (!b->resp_buf) {
    SorvanPrint(2, "%s null response buffer for capset index=%lu\n", "CtrlQueue::AskCapsetInfo", index);
    ReleaseBuffer(b);
    return false;
  }
  const ULONG* r = static_cast<const ULONG*>(b->resp_buf);
  SorvanPrint(5, "%s id=%u version=%u size=%u\n", "CtrlQueue::AskCapsetInfo", r[6], r[7], r[8]);
  *out = b;
  return true;
}

// Fetches one capset into a block sized from the caller's value. With 4096-byte pages, a size of
// 4071 makes exactly 4096 and passes, while 4072 is refused.
bool CtrlQueue::AskCapset(SorvanBufEntry** out, ULONG id, ULONG version, ULONG size) {
  assertBelowDispatch();
  *out = nullptr;
  // The size is the host's: one near 4 GiB must not wrap to a small block the answer is then
  // read past. Anything above a page is refused by the queue anyway.
  if (ULONGLONG{size} + 25 > PAGE_SIZE) {
    SorvanPrint(2, "<--> %s resp_size is too big %d\n", "CtrlQueue::ValidateCtrlQueueBuffer", size + 25);
    return false;
  }
  // The test above rules out a wrap in this 32-bit sum.
  ULONG respSize = size + 25;
  void* resp = SorvanAlloc(respSize);
  if (!resp) {
    SorvanPrint(2, "---> %s Failed allocate %d bytes\n", "CtrlQueue::AskCapset", respSize);
    return false;
  }
  SorvanBufEntry* b;
  void* cmd = AllocCmdResp(&b, 32, resp, respSize);
  if (!cmd) {
    SorvanFree(resp);
    return false;
  }
  header(cmd, VIRTIO_GPU_CMD_GET_CAPSET);
  static_cast<ULONG*>(cmd)[6] = id;
  static_cast<ULONG*>(cmd)[7] = version;
  NTSTATUS s = QueueBufferAndWait(b);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(3, "%s capset request failed for id=%lu status=0x%x\n", "CtrlQueue::AskCapset", id, s);
    return false;
  }
  *out = b;
  return true;
}

// Takes a buffer from AskDisplayInfo and does not release it. Width and height are written only
// when the scanout is enabled.
bool CtrlQueue::GetDisplayInfo(SorvanBufEntry* buf, ULONG scanout, ULONG* width, ULONG* height) {
  assertBelowDispatch();
  const ULONG* r = static_cast<const ULONG*>(buf->resp_buf);
  if (r[0] != VIRTIO_GPU_RESP_OK_DISPLAY_INFO || scanout >= 16) {
    SorvanPrint(5, " %s type = %x: disabled\n", "CtrlQueue::GetDisplayInfo", r[0]);
    return false;
  }
  // Six words per scanout after the six-word header: scanout 1 starts at word 12, with its width
  // in word 14.
  const ULONG* mode = r + 6 + scanout * 6;  // rect(4), enabled, flags
  if (!mode[4]) {
    SorvanPrint(5, "output %d: disabled\n", scanout);
    return false;
  }
  *width = mode[2];
  *height = mode[3];
  return true;
}

// The response does not name its scanout, so the number is compared with the one in the original
// request. The caller's array must hold 256 bytes, which is two EDID blocks.
bool CtrlQueue::GetEdidInfo(SorvanBufEntry* buf, ULONG scanout, UCHAR* edid) {
  assertBelowDispatch();
  const ULONG* r = static_cast<const ULONG*>(buf->resp_buf);
  const ULONG* req = static_cast<const ULONG*>(buf->buf);
  if (r[0] != VIRTIO_GPU_RESP_OK_EDID || req[6] != scanout) {
    SorvanPrint(5, " %s invalid scaout = %x\n", "CtrlQueue::GetEdidInfo", scanout);
    return false;
  }
  // Word 8 is byte 32, just past the header, the size and the padding.
  RtlCopyMemory(edid, r + 8, 256);
  return true;
}

// Zero means queued, not created: no completion is set, so the host's answer is not reported to
// the caller.
int CtrlQueue::CreateResource(ULONG resource, ULONG format, ULONG width, ULONG height) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 40, VIRTIO_GPU_CMD_RESOURCE_CREATE_2D));
  if (!c) return -1;
  c[6] = resource;
  c[7] = format;
  c[8] = width;
  c[9] = height;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// Sent without a fence and without a wait. It takes its turn behind commands queued earlier.
int CtrlQueue::DestroyResource(ULONG resource) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 32));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_RESOURCE_UNREF);
  c[6] = resource;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// Returns before the host has let go of the pages, so a zero result alone does not mean that the
// backing memory is free for other use.
int CtrlQueue::DetachBacking(ULONG resource) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 32));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING);
  c[6] = resource;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// The entries travel as a separate data block of 16 bytes each: 3 entries make 48 bytes. They are
// copied, so the caller's array may go away as soon as this returns.
int CtrlQueue::AttachBacking(ULONG resource, const void* entries, ULONG count) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 32, VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING));
  if (!c) return -1;
  c[6] = resource;
  c[7] = count;
  b->data_size = count * 16;
  b->data_buf = SorvanAlloc(b->data_size);
  if (!b->data_buf) {
    // Also correct without a data block, since freeing null does nothing.
    ReleaseBuffer(b);
    return -1;
  }
  RtlCopyMemory(b->data_buf, entries, b->data_size);
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// A buffer that cannot be allocated is reported with -1, but a command refused by the queue stops
// the system. The rectangle comes before the scanout and resource numbers in the command, unlike
// in the parameters.
int CtrlQueue::SetScanout(ULONG scanout, ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 48));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_SET_SCANOUT);
  c[6] = x;
  c[7] = y;
  c[8] = width;
  c[9] = height;
  c[10] = scanout;
  c[11] = resource;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(1, "%s failed to queue set_scanout scan=%u res=%u rect=%ux%u+%u+%u ret=%u\n",
                "CtrlQueue::SetScanout", scanout, resource, width, height, x, y, r);
    bugCheckSubmitFailure(b, r);
  }
  return r;
}

int CtrlQueue::TransferToHost2D(ULONG resource, ULONGLONG offset, ULONG width, ULONG height, ULONG x, ULONG y) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 56, VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D));
  if (!c) return -1;
  c[6] = x;
  c[7] = y;
  c[8] = width;
  c[9] = height;
  // The 64-bit offset goes out low word first: 0x100000010 becomes 0x10 and then 1.
  c[10] = static_cast<ULONG>(offset);
  c[11] = static_cast<ULONG>(offset >> 32);
  c[12] = resource;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(3, "%s failed to queue transfer2d res=%u offset=%lu rect=%ux%u+%u+%u ret=%u\n",
                "CtrlQueue::TransferToHost2D", resource, (ULONG)offset, width, height, x, y, r);
    ReleaseBuffer(b);
  }
  return r;
}

// The routine runs only for a command that was queued. After a non-zero return it will not be
// called, and the caller must clean up its own context.
int CtrlQueue::ResFlush(ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y, SorvanCompletion routine, void* ctx) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 48, VIRTIO_GPU_CMD_RESOURCE_FLUSH));
  if (!c) return -1;
  c[6] = x;
  c[7] = y;
  c[8] = width;
  c[9] = height;
  c[10] = resource;
  b->complete = routine;
  b->complete_ctx = ctx;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(3, "%s failed to queue flush res=%u rect=%ux%u+%u+%u ret=%u\n", "CtrlQueue::ResFlush", resource,
                width, height, x, y, r);
    ReleaseBuffer(b);
  }
  return r;
}

int CtrlQueue::CreateCtx(ULONG context, ULONG contextInit) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  // 96 bytes is the whole inline command: the header, two words and a 64-byte name field that
  // stays zero.
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 96));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_CTX_CREATE)->ctx_id = context;
  c[6] = 0;  // name length
  c[7] = contextInit;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

int CtrlQueue::CreateResource3D(ULONG resource, const void* params) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 72, VIRTIO_GPU_CMD_RESOURCE_CREATE_3D));
  if (!c) return -1;
  c[6] = resource;
  // Bytes 28 to 67 come straight from the caller in wire order; the last 4 of the 72 are padding
  // and stay zero.
  RtlCopyMemory(c + 7, params, 40);
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// The 64-bit id and size are copied to byte offsets 40 and 48. As with the other routines here, a
// non-zero return means the completion will not run.
int CtrlQueue::CreateResourceBlob(ULONG context, ULONG resource, ULONG blobMem, ULONG blobFlags, ULONGLONG blobId,
                                  ULONGLONG size, SorvanCompletion routine, void* ctx) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<UCHAR*>(FencedCmd(&b, 56, VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB));
  if (!c) return -1;
  reinterpret_cast<GPU_CTRL_HDR*>(c)->ctx_id = context;
  auto* w = reinterpret_cast<ULONG*>(c);
  w[6] = resource;
  w[7] = blobMem;
  w[8] = blobFlags;
  w[9] = 0;  // no memory entries
  RtlCopyMemory(c + 40, &blobId, 8);
  RtlCopyMemory(c + 48, &size, 8);
  b->complete = routine;
  b->complete_ctx = ctx;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// The buffer is released here on every path, and mapInfo is written only on success.
NTSTATUS CtrlQueue::ResourceMapBlob(ULONG resource, ULONGLONG offset, ULONG* mapInfo) {
  assertBelowDispatch();
  const char* me = "CtrlQueue::ResourceMapBlob";
  void* resp = SorvanAlloc(32);
  if (!resp) {
    SorvanPrint(2, "---> %s ERROR Failed allocate %d bytes\n", me, 32);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  SorvanBufEntry* b;
  auto* c = static_cast<UCHAR*>(AllocCmdResp(&b, 40, resp, 32));
  if (!c) {
    SorvanFree(resp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  header(c, VIRTIO_GPU_CMD_RESOURCE_MAP_BLOB);
  reinterpret_cast<ULONG*>(c)[6] = resource;
  RtlCopyMemory(c + 32, &offset, 8);
  NTSTATUS s = QueueBufferAndWait(b);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(2, "---> %s ERROR map blob failed res_id=0x%x status=0x%x\n", me, resource, s);
    return s;
  }
  const auto* r = static_cast<const UCHAR*>(b->resp_buf);
  // The wait lets any non-error type through, so the exact type is checked before the word at byte
  // 24 is trusted as map info.
  const ULONG type = b->resp_size >= 28 ? reinterpret_cast<const GPU_CTRL_HDR*>(r)->type : 0;
  s = type == VIRTIO_GPU_RESP_OK_MAP_INFO ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(s))
    RtlCopyMemory(mapInfo, r + 24, 4);
  else
    SorvanPrint(2, "---> %s ERROR invalid response type 0x%x\n", me, type);
  ReleaseBuffer(b);
  return s;
}

// Only queues the request; the host may still have the blob mapped when this returns.
int CtrlQueue::ResourceUnmapBlob(ULONG resource) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 32));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_RESOURCE_UNMAP_BLOB);
  c[6] = resource;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// Formats 100 and 104 are rewritten to 1 and 67, others in the list pass unchanged, and a format
// outside it stops the system. As in SetScanout, a refused queue request does the same.
int CtrlQueue::SetScanoutBlob(ULONG scanout, ULONG resource, ULONG width, ULONG height, ULONG x, ULONG y,
                              ULONG format, ULONG stride, ULONG offset) {
  const char* me = "CtrlQueue::SetScanoutBlob";
  // The scan-out takes the 8-bit-per-channel layouts only, sRGB variants as their linear twins.
  switch (format) {
    case 1: case 100: format = 1; break;
    case 67: case 104: format = 67; break;
    case 2: case 3: case 4: case 68: case 121: case 134: break;
    default:
      SorvanPrint(1, "%s invalid accepted blob scanout format=%u scan=%u res=%u\n", me, format, scanout, resource);
      bugCheckSubmitFailure(nullptr, STATUS_NOT_SUPPORTED);
  }
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 96));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_SET_SCANOUT_BLOB);
  c[6] = x;
  c[7] = y;
  c[8] = width;
  c[9] = height;
  c[10] = scanout;
  c[11] = resource;
  // The size appears twice, once for the rectangle and once for the framebuffer, so both are given
  // the same extent here.
  c[12] = width;
  c[13] = height;
  c[14] = format;
  // Words 16 to 19 hold the strides of four planes and words 20 to 23 their offsets. Only the
  // first plane is used; the rest stay zero.
  c[16] = stride;
  c[20] = offset;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(1, "%s failed to queue set_scanout_blob scan=%u res=%u rect=%ux%u+%u+%u format=%u stride=%u offset=%u "
                "ret=%u\n", me, scanout, resource, width, height, x, y, format, stride, offset, r);
    bugCheckSubmitFailure(b, r);
  }
  return r;
}

// Serves attach and detach alike: the two commands differ only in type, with the context in the
// header and the resource in word 6.
int CtrlQueue::CtxResource(ULONG type, ULONG context, ULONG resource) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 32));
  if (!c) return -1;
  header(c, type)->ctx_id = context;
  c[6] = resource;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// A fenced attach on the context's ring 0: the host answers it only after the context's earlier
// work on that ring, so the return means that work is done.
NTSTATUS CtrlQueue::CtxResourceWait(ULONG type, ULONG context, ULONG resource) {
  assertBelowDispatch();
  const char* me = "CtrlQueue::CtxResourceWait";
  SorvanPrint(4, "---> %s ctx_id=0x%x res_id=0x%x\n", me, context, resource);
  // Allocated before the command, so that running out of memory is noticed while there is nothing
  // to undo.
  auto* w = static_cast<CtrlQueueWait*>(SorvanAlloc(sizeof(CtrlQueueWait)));
  if (!w) return STATUS_INSUFFICIENT_RESOURCES;
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 32, type));
  if (!c) {
    SorvanFree(w);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  GPU_CTRL_HDR* h = reinterpret_cast<GPU_CTRL_HDR*>(c);
  // Ring 0 has to be named explicitly: without this flag the host does not read ring_idx.
  h->flags |= VIRTIO_GPU_FLAG_INFO_RING_IDX;
  h->ring_idx = 0;
  h->ctx_id = context;
  c[6] = resource;
  RtlZeroMemory(w, sizeof *w);
  KeInitializeEvent(&w->event, NotificationEvent, FALSE);
  w->status = STATUS_PENDING;
  w->refs = 2;
  w->buf = b;
  w->type = type;
  w->ctx_id = context;
  // Stricter than QueueBufferAndWait: only a plain OK that echoes this very fence counts as done.
  w->expected = VIRTIO_GPU_RESP_OK_NODATA;
  w->check_fence = 1;
  w->fence_id = h->fence_id;
  // The DPC releases the buffer after the completion: the waiter needs only the status.
  b->complete = waitComplete;
  b->complete_ctx = w;
  int r = QueueBuffer(b);
  if (r != 0) {
    SorvanPrint(3, "%s failed to queue context wait ctx_id=0x%x res_id=0x%x ret=%u\n", me, context, resource, r);
    ReleaseBuffer(b);
    SorvanFree(w);
    return STATUS_UNSUCCESSFUL;
  }
  // The buffer may be gone at any moment from here on, so the wait uses its address only for log
  // and stop output.
  waitForCompletion(w, b);
  NTSTATUS status = w->status;
  dropWait(w);
  SorvanPrint(4, "<--- %s ctx_id=0x%x res_id=0x%x status=0x%x\n", me, context, resource, status);
  return status;
}

// The command is the header alone; its context id says which context goes.
int CtrlQueue::DestroyCtx(ULONG context) {
  assertBelowDispatch();
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(AllocCmd(&b, 24));
  if (!c) return -1;
  header(c, VIRTIO_GPU_CMD_CTX_DESTROY)->ctx_id = context;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// Takes over the stream whatever the outcome: it is freed here if no command can be had, and
// otherwise together with the buffer. It must therefore come from SorvanAlloc, and the caller must
// not free it after an error.
int CtrlQueue::SubmitCommand(void* stream, ULONG size, ULONG context, SorvanCompletion routine, void* ctx, ULONG ring) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(FencedCmd(&b, 32, VIRTIO_GPU_CMD_SUBMIT_3D));
  if (!c) {
    SorvanFree(stream);
    return -1;
  }
  auto* h = reinterpret_cast<GPU_CTRL_HDR*>(c);
  h->ctx_id = context;
  // Ring 0 leaves the flag clear here, so such a submission is not tied to a context ring, unlike
  // the wait above.
  if (ring) {
    h->ring_idx = static_cast<UCHAR>(ring);
    h->flags |= VIRTIO_GPU_FLAG_INFO_RING_IDX;
  }
  c[6] = size;
  b->data_buf = stream;
  b->data_size = size;
  b->complete = routine;
  b->complete_ctx = ctx;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(3, "%s failed to queue submit ctx_id=%lu size=%lu ret=%u\n", "CtrlQueue::SubmitCommand", context, size, r);
    ReleaseBuffer(b);
  }
  return r;
}

// A submission with no stream: the size word stays zero from GetBuf. It does no work on the host
// and exists for its completion, with a fence if asked.
int CtrlQueue::SubmitNop(SorvanCompletion routine, void* ctx, bool fenced) {
  SorvanBufEntry* b;
  auto* c = static_cast<ULONG*>(fenced ? FencedCmd(&b, 32, VIRTIO_GPU_CMD_SUBMIT_3D) : AllocCmd(&b, 32));
  if (!c) return -1;
  if (!fenced) header(c, VIRTIO_GPU_CMD_SUBMIT_3D);
  b->complete = routine;
  b->complete_ctx = ctx;
  int r = QueueBuffer(b);
  if (r) ReleaseBuffer(b);
  return r;
}

// Only bit 0 of toHost selects the direction. The caller's block starts with the resource, the
// wire format with the box, so the parts are moved: bytes 4 to 27 go to 24, 28 to 35 go to 48, 0
// to 3 go to 56, and 36 to 47 go to 60.
int CtrlQueue::TransferHostCmd(ULONG toHost, ULONG context, const void* transfer, SorvanCompletion routine, void* ctx) {
  SorvanBufEntry* b;
  ULONG type = (toHost & 1) ? VIRTIO_GPU_CMD_TRANSFER_TO_HOST_3D : VIRTIO_GPU_CMD_TRANSFER_FROM_HOST_3D;
  auto* c = static_cast<UCHAR*>(FencedCmd(&b, 72, type));
  if (!c) return -1;
  reinterpret_cast<GPU_CTRL_HDR*>(c)->ctx_id = context;
  const UCHAR* t = static_cast<const UCHAR*>(transfer);
  // virtio-gpu layout: box (24), offset (8), resource, level, stride, layer stride.
  RtlCopyMemory(c + 24, t + 4, 24);
  // Copied as bytes, because a 64-bit value at offset 28 is not naturally aligned.
  RtlCopyMemory(c + 48, t + 28, 8);
  RtlCopyMemory(c + 56, t, 4);
  RtlCopyMemory(c + 60, t + 36, 12);
  b->complete = routine;
  b->complete_ctx = ctx;
  int r = QueueBuffer(b);
  if (r) {
    SorvanPrint(3, "%s failed to queue %s ctx_id=%lu res_id=%u ret=%u\n", "CtrlQueue::TransferHostCmd",
                (toHost & 1) ? "transfer_to_host_3d" : "transfer_from_host_3d", context, *reinterpret_cast<const ULONG*>(t), r);
    ReleaseBuffer(b);
  }
  return r;
}

// Cursor commands ask for no response, so the device only reads the 56 bytes and writes nothing
// back.
void* CrsrQueue::AllocCursor(SorvanBufEntry** out) {
  SorvanBufEntry* b = m_Pool->GetBuf(56, 0, nullptr);
  *out = b;
  if (!b) {
    RtlAssert("vbuf", __FILE__, __LINE__, nullptr);
    return nullptr;
  }
  return b->buf;
}

int CrsrQueue::QueueCursor(SorvanBufEntry* buf) {
  VirtIOBufferDescriptor sg[1];
  unsigned outcnt = 0;
  if (buf->size > PAGE_SIZE) RtlAssert("buf->size <= PAGE_SIZE", __FILE__, __LINE__, nullptr);
  if (buf->size && buf->size <= PAGE_SIZE && MmIsAddressValid(buf->buf))
    sg[outcnt++] = {static_cast<ULONGLONG>(MmGetPhysicalAddress(buf->buf).QuadPart), buf->size};
  // An empty or unreadable command is a caller's fault: nothing goes to the device.
  if (!outcnt) RtlAssert("outcnt", __FILE__, __LINE__, nullptr);
  int ret = -1;
  KIRQL old = Lock();
  // The ring is tested under the lock, since Close may have cleared it in the meantime.
  if (m_Vq && outcnt) {
    ret = m_Vq->ops->add_buf(m_Vq, sg, outcnt, 0, buf, nullptr, 0);
    if (m_Vq->ops->kick_prepare(m_Vq)) m_Vq->ops->kick_always(m_Vq);
  }
  Unlock(old);
  SorvanPrint(5, "<--- %s vbuf = %p outcnt = %d, ret = %d\n", "CrsrQueue::QueueCursor", buf, outcnt, ret);
  return 0;
}

// Shares the queue lock with QueueCursor and Close. The length is 0 when nothing has finished; a
// buffer returned here still has to go back through ReleaseBuffer.
SorvanBufEntry* CrsrQueue::DequeueCursor(ULONG* len) {
  SorvanBufEntry* b = nullptr;
  unsigned l = 0;
  KIRQL old = Lock();
  if (m_Vq) b = static_cast<SorvanBufEntry*>(m_Vq->ops->get_buf(m_Vq, &l));
  Unlock(old);
  *len = b ? l : 0;
  SorvanPrint(5, "<--- %s buf %p len = %u\n", "CrsrQueue::DequeueCursor", b, *len);
  return b;
}
