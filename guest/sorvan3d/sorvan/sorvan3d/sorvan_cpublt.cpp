// The CPU-copy present: a blit of a Venus device (or between 2D surfaces on a host without
// virgl) staged in the DMA buffer's command, mapped before submission and copied when the
// buffer runs.
#include "guest/sorvan3d/sorvan/common/sorvan_cpucopy.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_allocation.h"

namespace {

// Kinds a CPU copy can read from. The argument is dereferenced, so callers test for null first.
bool sourceKind(const SorvanAllocation* a) { return a->IsBlob() || a->Is2D(); }

// Needs at least one rectangle. 0,0-10,10 and 20,5-30,40 give 0,0-30,40, which also covers pixels
// that neither holds.
RECT boundingBox(const RECT* rects, ULONG n) {
  RECT b = rects[0];
  for (ULONG i = 1; i < n; ++i) {
    if (rects[i].left < b.left) b.left = rects[i].left;
    if (rects[i].top < b.top) b.top = rects[i].top;
    if (rects[i].right > b.right) b.right = rects[i].right;
    if (rects[i].bottom > b.bottom) b.bottom = rects[i].bottom;
  }
  return b;
}

// Right and bottom are exclusive, so an empty rectangle such as 0,0-0,5 is bad too.
bool badRect(const RECT& r) { return r.left < 0 || r.top < 0 || r.right <= r.left || r.bottom <= r.top; }

}  // namespace

// Keeps the surfaces, rectangles and staged flag, so the same present can be mapped again.
void SorvanCommand::UnmapCpuCopyBlt() {
  // Kernel mappings belong to the allocations (needs-unmap is never set): only forget them.
  m_Copy.srcVa = m_Copy.dstVa = nullptr;
  m_Copy.srcSize = m_Copy.dstSize = 0;
  m_Copy.srcUnmap = m_Copy.dstUnmap = false;
  m_Copy.mapped = false;
}

// Also clears the tolerant flag, so SetCpuCopyTolerant has an effect only when called after
// SetCpuCopyBlt.
void SorvanCommand::ResetCpuCopyBlt() {
  UnmapCpuCopyBlt();
  RtlZeroMemory(&m_Copy, sizeof m_Copy);
}

// Records the blit without mapping or copying. Any earlier staging is dropped first, so a refused
// call leaves nothing staged. The shape of the rectangles is checked only when the copy runs.
NTSTATUS SorvanCommand::SetCpuCopyBlt(SorvanAllocation* src, SorvanAllocation* dst, const RECT* srcRect,
                                      const RECT* dstRect, const RECT* subRects, ULONG count) {
  ResetCpuCopyBlt();
  if (!src || !dst || !srcRect || !dstRect) return STATUS_INVALID_PARAMETER;
  if (!sourceKind(src) || dst->IsBlob()) return STATUS_NOT_SUPPORTED;
  m_Copy.src = src;
  m_Copy.dst = dst;
  m_Copy.srcRect = *srcRect;
  m_Copy.dstRect = *dstRect;
  // Without sub-rectangles rectCount stays 0, which the copy step reads as the whole destination
  // rectangle.
  if (subRects && count) {
    // 64 rectangles are stored as they are; 65 become a single one.
    if (count <= SORVAN_CPU_COPY_MAX_RECTS) {
      RtlCopyMemory(m_Copy.rects, subRects, sizeof(RECT) * count);
      m_Copy.rectCount = count;
    } else {
      // Bounded state per command: more rectangles collapse into their bounding box.
      m_Copy.rects[0] = boundingBox(subRects, count);
      m_Copy.rectCount = 1;
    }
  }
  // Set once the rest is filled in, as Run and MapCpuCopyBlt go by this flag.
  m_Copy.staged = true;
  SorvanPrint(5, "%s staged Venus BLT present src_res=0x%x dst_res=0x%x subrects=%u stored=%u src_rect=%ld,%ld-%ld,%ld dst_rect=%ld,%ld-%ld,%ld\n",
              "SorvanCommand::SetCpuCopyBlt", src->ResourceId(), dst->ResourceId(), count, m_Copy.rectCount,
              srcRect->left, srcRect->top, srcRect->right, srcRect->bottom, dstRect->left, dstRect->top,
              dstRect->right, dstRect->bottom);
  return STATUS_SUCCESS;
}

// May be called repeatedly, each time replacing the pointers. STATUS_NOT_FOUND means that nothing
// is staged, which Patch takes as success. After a failed mapping the blit stays staged but
// unmapped.
NTSTATUS SorvanCommand::MapCpuCopyBlt(ULONG contextId) {
  const char* me = "SorvanCommand::MapCpuCopyBlt";
  if (!m_Copy.staged) return STATUS_NOT_FOUND;
  UnmapCpuCopyBlt();
  if (!m_Copy.src || !m_Copy.dst) return STATUS_INVALID_PARAMETER;
  NTSTATUS s = m_Copy.src->MapForCpuCopy(contextId, &m_Copy.srcVa, &m_Copy.srcSize, &m_Copy.srcUnmap);
  if (!NT_SUCCESS(s)) {
    SorvanPrint(3, "%s source map failed status=0x%x src_res=0x%x ctx=%u\n", me, s, m_Copy.src->ResourceId(), contextId);
    return s;
  }
  s = m_Copy.dst->MapForCpuCopy(contextId, &m_Copy.dstVa, &m_Copy.dstSize, &m_Copy.dstUnmap);
  if (!NT_SUCCESS(s)) {
    // Forgets the source pointer as well, so a half-mapped pair is never kept.
    UnmapCpuCopyBlt();
    SorvanPrint(3, "%s destination map failed status=0x%x dst_res=0x%x ctx=%u\n", me, s, m_Copy.dst->ResourceId(),
                contextId);
    return s;
  }
  m_Copy.mapped = true;
  SorvanPrint(5, "%s mapped Venus BLT present ctx=%u src_res=0x%x dst_res=0x%x src_va=%p dst_va=%p src_size=0x%llx dst_size=0x%llx src_io=%u dst_io=%u\n",
              me, contextId, m_Copy.src->ResourceId(), m_Copy.dst->ResourceId(), m_Copy.srcVa, m_Copy.dstVa,
              m_Copy.srcSize, m_Copy.dstSize, m_Copy.srcUnmap, m_Copy.dstUnmap);
  return STATUS_SUCCESS;
}

// Runs at the start of Run, which ignores the status: a failed copy is traced and the buffer's
// packets and fence go on.
NTSTATUS SorvanCommand::SorvanCpuCopyBltPresent() {
  const char* me = "SorvanCommand::SubmitCommand";
  SorvanAllocation* src = m_Copy.src;
  SorvanAllocation* dst = m_Copy.dst;
  ULONG srcRes = src ? src->ResourceId() : 0, dstRes = dst ? dst->ResourceId() : 0;
  NTSTATUS s = STATUS_SUCCESS;
  if (!m_Copy.mapped) {
    SorvanPrint(3, "%s Venus/Quellin BLT CPU-copy reached SubmitCommand without mapped pointers fence=%u src_res=0x%x dst_res=0x%x\n",
                me, m_Fence, srcRes, dstRes);
    ResetCpuCopyBlt();
    return STATUS_INVALID_PARAMETER;
  }
  ULONG mode = 0;
  if (!src || !dst || !m_Copy.srcVa || !m_Copy.dstVa) s = STATUS_INVALID_PARAMETER;
  else if (!sourceKind(src) || dst->IsBlob()) s = STATUS_NOT_SUPPORTED;
  else if (badRect(m_Copy.srcRect) || badRect(m_Copy.dstRect)) s = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(s)) {
    mode = SorvanCopyMode(src->Format(), dst->Format());
    if (mode == SORVAN_COPY_UNSUPPORTED) {
      SorvanPrint(3, "%s WARNING Venus/Quellin BLT conversion unavailable owner=sorvan3d reason=unsupported_format_pair src_res=0x%x dst_res=0x%x src_format=%u dst_format=%u\n",
                  me, srcRes, dstRes, src->Format(), dst->Format());
      s = STATUS_NOT_SUPPORTED;
    }
  }
  if (NT_SUCCESS(s)) {
    // Offset from a destination position to its source: source origin 10,20 and destination origin
    // 100,50 give dx -90 and dy -30, so destination pixel 100,50 maps to 10,20.
    LONG dx = m_Copy.srcRect.left - m_Copy.dstRect.left, dy = m_Copy.srcRect.top - m_Copy.dstRect.top;
    SorvanCopySurface from{m_Copy.srcVa, m_Copy.srcSize, src->GetStride(), src->Width(), src->Height(), srcRes};
    SorvanCopySurface to{m_Copy.dstVa, m_Copy.dstSize, dst->GetStride(), dst->Width(), dst->Height(), dstRes};
    LONGLONG frequency = 0;
    LONGLONG start = KeQueryPerformanceCounter(&frequency);
    ULONGLONG copied = 0;
    ULONG regions = 0;
    // No stored rectangles still means one pass, over dstRect.
    ULONG n = m_Copy.rectCount ? m_Copy.rectCount : 1;
    for (ULONG i = 0; i < n; ++i) {
      const RECT& region = m_Copy.rectCount ? m_Copy.rects[i] : m_Copy.dstRect;
      ULONGLONG bytes = SorvanBltCopyRegion(from, to, m_Copy.dstRect, dx, dy, mode, region, m_Fence);
      copied += bytes;
      // Counts only regions that copied something; if none did, the present fails below.
      regions += bytes != 0;
    }
    LONGLONG end = KeQueryPerformanceCounter(nullptr);
    // Ticks to microseconds: 25000 ticks at 10000000 per second give 2500. The test on frequency
    // avoids a division by zero.
    ULONGLONG us = end >= start && frequency >= 1
                       ? static_cast<ULONGLONG>(end - start) * 1000000ull / static_cast<ULONGLONG>(frequency)
                       : 0;
    SorvanPrint(5, "%s copied Venus BLT present fence=%u src_res=0x%x dst_res=0x%x src_format=%u dst_format=%u copy_mode=%u subrects=%u regions=%u bytes=0x%llx src_stride=%u dst_stride=%u duration_us=%llu\n",
                me, m_Fence, srcRes, dstRes, src->Format(), dst->Format(), mode, m_Copy.rectCount, regions, copied,
                from.stride, to.stride, us);
    if (regions == 0) {
      s = STATUS_INVALID_PARAMETER;
    } else if (dst->Is2D()) {
      // A 2D destination gets one flush for the whole present, so several rectangles are joined
      // into their bounding box.
      RECT flush = m_Copy.rectCount == 0   ? m_Copy.dstRect
                   : m_Copy.rectCount == 1 ? m_Copy.rects[0]
                                           : boundingBox(m_Copy.rects, m_Copy.rectCount);
      dst->FlushRect2D(flush);
    }
  }
  if (!NT_SUCCESS(s))
    SorvanPrint(3, "%s Venus/Quellin BLT CPU-copy failed in SubmitCommand status=0x%x fence=%u src_res=0x%x dst_res=0x%x\n",
                me, s, m_Fence, srcRes, dstRes);
  // The staging serves one run only, whether the copy worked or not.
  ResetCpuCopyBlt();
  return s;
}

// Maps the staged blit of the command in the private-data slot. A missing slot, an empty one or a
// command with nothing staged is a success, as there is nothing to map.
NTSTATUS SorvanCommander::Patch(const DXGKARG_PATCH* args) {
  if (!args) return STATUS_INVALID_PARAMETER;
  if (!args->pDmaBufferPrivateData || args->DmaBufferPrivateDataSize < 8) return STATUS_SUCCESS;
  // Only loads the pointer: the command stays in the slot for SubmitCommand to take.
  auto* cmd = static_cast<SorvanCommand*>(__atomic_load_n(static_cast<void**>(args->pDmaBufferPrivateData), __ATOMIC_SEQ_CST));
  if (!cmd) return STATUS_SUCCESS;
  auto* device = static_cast<SorvanDevice*>(args->hContext);
  ULONG ctx = device ? device->ContextId() : 0;
  NTSTATUS s = cmd->MapCpuCopyBlt(ctx);
  if (NT_SUCCESS(s) || s == STATUS_NOT_FOUND) return STATUS_SUCCESS;
  // A tolerant command gives up its copy: with the staging cleared, Run skips that step and still
  // runs the packets. For other commands the mapping error goes back to the caller.
  if (cmd->CpuCopy().tolerant) {
    cmd->ResetCpuCopyBlt();
    return STATUS_SUCCESS;
  }
  SorvanPrint(2, "%s ERROR owner=sorvan3d reason=cpu_blt_mapping_refresh_failed status=0x%x ctx=%u fence=%u priv=%p\n",
              "SorvanCommander::Patch", s, ctx, args->SubmissionFenceId, args->pDmaBufferPrivateData);
  return s;
}
