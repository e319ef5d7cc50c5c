// A D3D device's per-device allocation views and its presents: a flip written as one packet,
// a blit of a Venus device (or between 2D surfaces on a host without virgl) staged as a CPU
// copy behind a no-op packet, other blits on a virgl host as copy-region commands.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_bytes.h"

namespace {

// A missing list, an index past its end and an empty handle all come back as null, so callers have
// one case to test.
SorvanAllocation* listEntry(const DXGKARG_PRESENT* a, UINT index) {
  if (!a->pAllocationList || a->AllocationListSize <= index) return nullptr;
  auto* d = static_cast<SorvanDeviceAllocation*>(a->pAllocationList[index].hDeviceSpecificAllocation);
  return d ? d->GetAllocation() : nullptr;
}

// Parks `cmd` in the buffer's private data; false when there is no room for it.
bool park(DXGKARG_PRESENT* a, SorvanCommand* cmd) {
  // The private data has to hold one 64-bit pointer, hence the 8 bytes.
  if (!a->pDmaBufferPrivateData || a->DmaBufferPrivateDataSize < 8) return false;
  auto** slot = static_cast<void**>(a->pDmaBufferPrivateData);
  if (*slot) RtlAssert("*privateData == NULL", __FILE__, __LINE__, nullptr);
  *slot = cmd;
  // The command remembers its slot so that unpark can empty it again.
  cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(slot);
  return true;
}

// Undoes park on a failure path. The slot is emptied only while it still holds this command, so a
// pointer stored there since then survives.
void unpark(SorvanCommand* cmd) {
  if (cmd->m_PrivSlot && *cmd->m_PrivSlot == cmd) *cmd->m_PrivSlot = nullptr;
  SorvanFree(cmd->m_Dma);
  delete cmd;
}

// Appends `bytes` to the DMA buffer and to the command's own copy of its stream (the
// scheduler may reuse the DMA buffer before the submission's DPC runs).
bool append(DXGKARG_PRESENT* a, SorvanCommand* cmd, const UCHAR* bytes, ULONG n) {
  // The allocation comes first, so a failure leaves the DMA buffer, its remaining size and the
  // command as they were. DmaSize must be at least n on entry; each caller checks its room
  // beforehand.
  auto* grown = static_cast<UCHAR*>(SorvanAlloc(cmd->m_DmaSize + n));
  if (!grown) return false;
  if (cmd->m_DmaSize) RtlCopyMemory(grown, cmd->m_Dma, cmd->m_DmaSize);
  RtlCopyMemory(grown + cmd->m_DmaSize, bytes, n);
  SorvanFree(cmd->m_Dma);
  cmd->m_Dma = grown;
  cmd->m_DmaSize += n;
  RtlCopyMemory(a->pDmaBuffer, bytes, n);
  // The moved pointer is how the display kernel learns how much of the buffer was used.
  a->pDmaBuffer = static_cast<UCHAR*>(a->pDmaBuffer) + n;
  a->DmaSize -= n;
  return true;
}

}  // namespace

SorvanDeviceAllocation::SorvanDeviceAllocation(SorvanDevice* device, SorvanAllocation* allocation)
    : m_Allocation(allocation), m_Device(device) {
  SorvanPrint(5, "<---> %s res_id=%d ctx_id=%d\n", "SorvanDeviceAllocation::SorvanDeviceAllocation",
              allocation->ResourceId(), device->ContextId());
  // A blob is attached whatever the context is; another resource only when it is neither 2D nor
  // opened on a Venus context. m_Attached records the outcome so that the destructor detaches
  // exactly what was attached here.
  bool attach = allocation->IsBlob() || (!allocation->Is2D() && !device->IsVenusContext());
  if (attach) {
    device->Adapter()->Ctrl().CtxResource(VIRTIO_GPU_CMD_CTX_ATTACH_RESOURCE, device->ContextId(),
                                          allocation->ResourceId());
    m_Attached = true;
  }
}

SorvanDeviceAllocation::~SorvanDeviceAllocation() {
  if (m_Attached)
    m_Device->Adapter()->Ctrl().CtxResource(VIRTIO_GPU_CMD_CTX_DETACH_RESOURCE, m_Device->ContextId(),
                                            m_Allocation->ResourceId());
}

// Opens all the allocations or none. If entry 2 fails, entries 0 and 1 are deleted again and their
// handles set to null, so the caller is not left with half a list.
NTSTATUS SorvanDevice::OpenAllocation(const DXGKARG_OPENALLOCATION* args) {
  const char* me = "SorvanDevice::OpenAllocation";
  SorvanPrint(5, "---> %s num=%u device=%p adapter=%p\n", me, args->NumAllocations, this, m_Adapter);
  NTSTATUS s = STATUS_SUCCESS;
  UINT done = 0;
  for (; done < args->NumAllocations; ++done) {
    DXGK_OPENALLOCATIONINFO& e = args->pOpenAllocation[done];
    SorvanPrint(5, "     %s [%u] hAllocation=%p privData=%p privSize=%u\n", me, done, (void*)(ULONG_PTR)e.hAllocation,
                e.pPrivateDriverData, e.PrivateDriverDataSize);
    SorvanAllocationReference ref(m_Adapter, e.hAllocation);
    SorvanAllocation* a = ref.Get();
    if (!a) {
      SorvanPrint(2, "%s missing allocation handle=%p\n", me, (void*)(ULONG_PTR)e.hAllocation);
      s = STATUS_INVALID_HANDLE;
      break;
    }
    // The blob has to exist by now, because the SorvanDeviceAllocation constructor below attaches
    // it by its resource id.
    s = a->EnsureBlobCreated(m_CtxId);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(2, "%s blob create failed status=0x%x res_id=0x%x\n", me, s, a->ResourceId());
      break;
    }
    auto* d = new SorvanDeviceAllocation(this, a);
    if (!d) {
      SorvanPrint(2, "%s failed to create device allocation\n", me);
      s = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    e.hDeviceSpecificAllocation = d;
  }
  if (!NT_SUCCESS(s)) {
    for (UINT i = 0; i < done; ++i) {
      delete static_cast<SorvanDeviceAllocation*>(args->pOpenAllocation[i].hDeviceSpecificAllocation);
      args->pOpenAllocation[i].hDeviceSpecificAllocation = nullptr;
    }
    SorvanPrint(2, "<--- %s failed\n", me);
    return s;
  }
  SorvanPrint(5, "<--- %s\n", me);
  return STATUS_SUCCESS;
}

// Flips are dealt with first and return; the rest is sorted by flag, context and host capability.
// The command is parked in the private data before any packet is written, so a later failure has
// to go through unpark and not a plain delete.
NTSTATUS SorvanDevice::Present(DXGKARG_PRESENT* a) {
  const char* me = "SorvanDevice::Present";
  if (a->Flags & (DXGK_PRESENTFLAGS_FLIP | DXGK_PRESENTFLAGS_FLIPWITHNOWAIT)) {
    // With no DMA buffer there is nothing to write, so no command is created either.
    if (!a->pDmaBuffer || a->DmaSize == 0) return STATUS_SUCCESS;
    if (a->DmaSize < 48) return STATUS_INVALID_USER_BUFFER;
    SorvanAllocation* src = listEntry(a, DXGK_PRESENT_SOURCE_INDEX);
    if (!src) return STATUS_INVALID_PARAMETER;
    // Render applies the same format rule to flip packets that arrive in the user-mode stream, so
    // a change here belongs there too.
    if (src->IsBlob() && !SorvanIsScanoutFormat(src->Format())) {
      SorvanPrint(2, "%s ERROR owner=sorvan3d component=Present reason=unsupported_blob_scanout_format action=reject format=%u res_id=0x%x\n",
                  me, src->Format(), src->ResourceId());
      return STATUS_NOT_SUPPORTED;
    }
    auto* cmd = new SorvanCommand(m_Adapter);
    if (!cmd) return STATUS_INSUFFICIENT_RESOURCES;
    if (!park(a, cmd)) {
      delete cmd;
      return STATUS_INVALID_PARAMETER;
    }
    // Eight bytes of header (type, then payload size 40) and 40 of payload. The words at 8, 24 and
    // 28 stay zero. Render reads the same layout from the payload: its offsets 24 and 28 are the
    // blob flag and the format at 32 and 36 here.
    UCHAR packet[48] = {};
    wr32(packet, SORVAN_DMA_PRESENT_FLIP);
    wr32(packet + 4, 40);
    wr32(packet + 12, src->ResourceId());
    wr32(packet + 16, src->Width());
    wr32(packet + 20, src->Height());
    wr32(packet + 32, src->IsBlob());
    wr32(packet + 36, src->Format());
    wr32(packet + 40, src->GetStride());
    wr32(packet + 44, src->IsBlob() ? src->ImageOffset() : 0);
    if (!append(a, cmd, packet, sizeof packet)) {
      unpark(cmd);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
  }

  static const char* const kNames[8] = {"Blt", "ColorFill", "", "", "SrcColorKey", "DstColorKey", "LinearToSrgb", "Rotate"};
  const char* n[8];
  // Each flag bit picks the name at its own position, so Flags 0x81 prints Blt and Rotate.
  for (int i = 0; i < 8; ++i) n[i] = (a->Flags >> i & 1) ? kNames[i] : "";
  SorvanPrint(5, "<---> %s Flags=%s %s %s %s %s %s %s %s)\n", me, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
  auto* cmd = new SorvanCommand(m_Adapter);
  if (!cmd) return STATUS_INSUFFICIENT_RESOURCES;
  if (!park(a, cmd)) {
    delete cmd;
    return STATUS_INVALID_PARAMETER;
  }
  SorvanAllocation* src = listEntry(a, DXGK_PRESENT_SOURCE_INDEX);
  SorvanAllocation* dst = listEntry(a, DXGK_PRESENT_DESTINATION_INDEX);
  if (a->pDmaBuffer) {
    // The display kernel patches the source and destination entries of the list.
    const UINT indexes[2] = {DXGK_PRESENT_SOURCE_INDEX, DXGK_PRESENT_DESTINATION_INDEX};
    const SorvanAllocation* present[2] = {src, dst};
    for (int i = 0; i < 2; ++i) {
      if (!present[i] || !a->pPatchLocationListOut || a->PatchLocationListOutSize == 0) continue;
      D3DDDI_PATCHLOCATIONLIST* p = a->pPatchLocationListOut;
      // The top byte of SlotId is not the driver's to change, so it is carried over and only the
      // low 24 bits are replaced.
      UINT reserved = p->SlotId & 0xFF000000u;
      p->AllocationIndex = indexes[i];
      p->SlotId = reserved | indexes[i];
      p->DriverId = indexes[i];
      p->AllocationOffset = p->PatchOffset = p->SplitOffset = 0;
      // Pointer and count move only for an entry that was written, so a null source or destination
      // leaves no gap in the list.
      ++a->pPatchLocationListOut;
      --a->PatchLocationListOutSize;
    }
  }
  auto noop = [&]() -> NTSTATUS {
    // The no-op is eight zero bytes, a header with type 0 and no payload. Without a DMA buffer the
    // command simply stays parked with an empty stream.
    if (!a->pDmaBuffer) return STATUS_SUCCESS;
    if (a->DmaSize < 8) {
      unpark(cmd);
      return STATUS_INVALID_USER_BUFFER;
    }
    static const UCHAR zero[8] = {};
    if (!append(a, cmd, zero, 8)) {
      unpark(cmd);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
  };
  // A present that is neither flip nor blit, such as a colour fill, is accepted but draws nothing.
  if (!(a->Flags & DXGK_PRESENTFLAGS_BLT)) {
    NTSTATUS s = noop();
    if (NT_SUCCESS(s)) SorvanPrint(5, "---> %s Unsupported PRESENT\n", me);
    return s;
  }
  if (IsVenusContext()) {
    // From here on src and dst are used without a null test, so this step has to fail when either
    // is missing; only its own log line allows for null.
    NTSTATUS s = cmd->SetCpuCopyBlt(src, dst, &a->SrcRect, &a->DstRect, a->pDstSubRects, a->SubRectCnt);
    if (!NT_SUCCESS(s)) {
      SorvanPrint(3, "%s Venus/Quellin BLT CPU-copy setup failed status=0x%x ctx=0x%x src_res=0x%x dst_res=0x%x\n", me, s,
                  m_CtxId, src ? src->ResourceId() : 0, dst ? dst->ResourceId() : 0);
      unpark(cmd);
      return s;
    }
    // Segment 0 in the allocation list means that the allocation is not placed in memory yet. The
    // copy is mapped now only if both ends are placed or both already have a kernel address.
    bool resident = a->pAllocationList && a->AllocationListSize > DXGK_PRESENT_DESTINATION_INDEX &&
                    a->pAllocationList[DXGK_PRESENT_SOURCE_INDEX].SegmentId != 0 &&
                    a->pAllocationList[DXGK_PRESENT_DESTINATION_INDEX].SegmentId != 0;
    if (resident || (src->HasKernelAddress() && dst->HasKernelAddress())) {
      s = cmd->MapCpuCopyBlt(m_CtxId);
      // STATUS_NOT_FOUND is not fatal: the command keeps its copy and the present goes on to the
      // no-op packet.
      if (!NT_SUCCESS(s) && s != STATUS_NOT_FOUND) {
        SorvanPrint(3, "%s Venus/Quellin BLT CPU-copy resident map failed status=0x%x ctx=0x%x src_res=0x%x dst_res=0x%x\n",
                    me, s, m_CtxId, src->ResourceId(), dst->ResourceId());
        unpark(cmd);
        return s;
      }
    }
    return noop();
  }
  // Mask 6 covers two capset bits, and either one is enough to send the blit to the copy-region
  // path below instead.
  if (!(m_Adapter->CapsetMask() & 6) && src && dst && (src->IsBlob() || src->Is2D()) && dst->Is2D()) {
    if (NT_SUCCESS(cmd->SetCpuCopyBlt(src, dst, &a->SrcRect, &a->DstRect, a->pDstSubRects, a->SubRectCnt))) {
      // Unlike the Venus path, a failed setup or mapping here does not fail the present: a copy
      // that cannot be mapped is reset, and the no-op is still written.
      cmd->SetCpuCopyTolerant();
      if (src->HasKernelAddress() && dst->HasKernelAddress() && !NT_SUCCESS(cmd->MapCpuCopyBlt(m_CtxId)))
        cmd->ResetCpuCopyBlt();
    }
  }
  if (m_Adapter->CapsetMask() & 6) {
    if (!src || !dst || !a->pDmaBuffer) return STATUS_SUCCESS;
    NTSTATUS s = BuildCopyRegionPackets(a, cmd, src, dst);
    if (!NT_SUCCESS(s)) unpark(cmd);
    return s;
  }
  return noop();
}

// Writes up to three parts in a fixed order: an upload of the source, one submit holding a copy
// per rectangle, and a download of the destination. The transfers are made only for resources
// flagged as having guest contents, and each covers the bounding box of all the rectangles. On
// failure the command is left to the caller.
NTSTATUS SorvanDevice::BuildCopyRegionPackets(DXGKARG_PRESENT* a, SorvanCommand* cmd, SorvanAllocation* src,
                                              SorvanAllocation* dst) {
  if (!a->pDmaBuffer || !a->pDstSubRects || a->SubRectCnt == 0) return STATUS_INVALID_PARAMETER;
  // 312 is 256 + 56, so fit is at least 1. A buffer of 1000 bytes gives (1000 - 256) / 56 = 13
  // copies.
  if (a->DmaSize < 312) return STATUS_INVALID_USER_BUFFER;
  // The room for the copies is taken from the whole buffer; 256 bytes stay for the transfers.
  const ULONG fit = (a->DmaSize - 256) / 56;
  const RECT* r = a->pDstSubRects;
  // The box grows to hold every rectangle: (0,0)-(10,10) and (20,5)-(30,40) give (0,0)-(30,40).
  RECT box = r[0];
  for (UINT i = 1; i < a->SubRectCnt; ++i) {
    if (r[i].left < box.left) box.left = r[i].left;
    if (r[i].top < box.top) box.top = r[i].top;
    if (r[i].right > box.right) box.right = r[i].right;
    if (r[i].bottom > box.bottom) box.bottom = r[i].bottom;
  }
  // The rectangles are the caller's and may hold any coordinates: offsets, moved origins and
  // extents are taken 64 bits wide, and only their low 32 bits go into the commands (the host
  // refuses a box outside its resource), so no sum or difference can overflow.
  auto u32 = [](LONGLONG v) { return static_cast<ULONG>(static_cast<ULONGLONG>(v)); };
  // This is the shift from destination to source. With SrcRect.left 100 and DstRect.left 40, dx is
  // 60, and a rectangle starting at 50 is read from 110. Only the origin moves; the size is the
  // destination's, so nothing is scaled.
  const LONGLONG dx = LONGLONG{a->SrcRect.left} - a->DstRect.left, dy = LONGLONG{a->SrcRect.top} - a->DstRect.top;
  auto transfer = [&](ULONG type, SorvanAllocation* res, LONGLONG ox, LONGLONG oy) -> bool {
    UCHAR packet[56] = {};
    wr32(packet, type);
    wr32(packet + 4, 48);
    wr32(packet + 8, res->ResourceId());
    wr32(packet + 12, u32(box.left + ox));
    wr32(packet + 16, u32(box.top + oy));
    wr32(packet + 24, u32(LONGLONG{box.right} - box.left));
    wr32(packet + 28, u32(LONGLONG{box.bottom} - box.top));
    wr32(packet + 32, 1);
    return append(a, cmd, packet, sizeof packet);
  };
  // The upload must precede the copy that reads it. The box is in destination coordinates, so it
  // is shifted by dx and dy here, while the download at the end uses it unshifted.
  if ((src->ResourceFlags() & SORVAN_RESOURCE_FLAG_GUEST_CONTENTS) &&
      !transfer(SORVAN_DMA_TRANSFER_TO_HOST, src, dx, dy))
    return STATUS_INSUFFICIENT_RESOURCES;
  // What does not fit in the buffer (beside the two transfers) is dropped.
  const ULONG n = a->SubRectCnt < fit ? a->SubRectCnt : fit;
  // Three rectangles take 8 + 3 * 56 = 176 bytes.
  const ULONG bytes = 8 + n * 56;
  auto* submit = static_cast<UCHAR*>(SorvanAlloc(bytes));
  if (!submit) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(submit, bytes);
  wr32(submit, SORVAN_DMA_SUBMIT_3D);
  wr32(submit + 4, n * 56);
  for (ULONG i = 0; i < n; ++i) {
    // virgl RESOURCE_COPY_REGION: 13 dwords after the header.
    const ULONG words[14] = {0x000D0011u,
                             dst->ResourceId(), 0, u32(r[i].left), u32(r[i].top), 0,
                             src->ResourceId(), 0, u32(r[i].left + dx), u32(r[i].top + dy),
                             0, u32(LONGLONG{r[i].right} - r[i].left), u32(LONGLONG{r[i].bottom} - r[i].top), 1};
    // Copy i starts at byte 8 + 56 * i, so word 3 of copy 1 lands at byte 76.
    for (int w = 0; w < 14; ++w) wr32(submit + 8 + i * 56 + w * 4, words[w]);
  }
  // append makes its own copy of the bytes, so submit is freed whether or not it succeeded.
  bool ok = append(a, cmd, submit, bytes);
  SorvanFree(submit);
  if (!ok) return STATUS_INSUFFICIENT_RESOURCES;
  if ((dst->ResourceFlags() & SORVAN_RESOURCE_FLAG_GUEST_CONTENTS) &&
      !transfer(SORVAN_DMA_TRANSFER_FROM_HOST, dst, 0, 0))
    return STATUS_INSUFFICIENT_RESOURCES;
  return STATUS_SUCCESS;
}
