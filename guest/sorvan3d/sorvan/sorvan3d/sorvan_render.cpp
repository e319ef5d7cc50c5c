// The render DDI of a D3D device: the user-mode driver's packet stream copied into the DMA
// buffer packet by packet, with the checks that keep a malformed or foreign stream off the host,
// its patch locations, and the allocations it references marked busy until it completes.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_bytes.h"

NTSTATUS SorvanDevice::Render(DXGKARG_RENDER* a) {
  const char* me = "SorvanDevice::Render";
  SorvanPrint(5, "<--- %s\n", me);
  if (!a->pDmaBufferPrivateData || a->DmaBufferPrivateDataSize < 8) return STATUS_INVALID_PARAMETER;
  if (a->CommandLength) {
    if (!a->pCommand) return STATUS_INVALID_USER_BUFFER;
    if (!a->pDmaBuffer) return STATUS_INVALID_PARAMETER;
  }
  if (a->PatchLocationListInSize > a->PatchLocationListOutSize) return STATUS_INVALID_PARAMETER;

  if (a->PatchLocationListInSize) {
    if (!a->pPatchLocationListIn || !a->pPatchLocationListOut || a->MultipassOffset != 0)
      return STATUS_INVALID_USER_BUFFER;
    for (UINT i = 0; i < a->PatchLocationListInSize; ++i) {
      const D3DDDI_PATCHLOCATIONLIST& in = a->pPatchLocationListIn[i];
      D3DDDI_PATCHLOCATIONLIST& out = a->pPatchLocationListOut[i];
      out.AllocationIndex = in.AllocationIndex;
      out.SlotId = (out.SlotId & 0xFF000000u) | (i & 0x00FFFFFFu);
      out.AllocationOffset = in.AllocationOffset;
      out.PatchOffset = in.PatchOffset;
      out.SplitOffset = 0;
    }
    a->pPatchLocationListOut += a->PatchLocationListInSize;
  } else if (a->MultipassOffset != 0) {
    return STATUS_INVALID_USER_BUFFER;
  }

  // The command buffer belongs to the user-mode driver, which may unmap or change it while it is
  // read: it is read only through the guarded copy, every header and payload bounded by what is
  // left of it before it is read and by what is left of the DMA buffer before it is written, and
  // the checks look at the copy, which is what runs.
  const auto* in = static_cast<const UCHAR*>(a->pCommand);
  auto* out = static_cast<UCHAR*>(a->pDmaBuffer);
  ULONG inLeft = a->CommandLength, outLeft = a->DmaSize, copied = 0;
  auto userCopyFailed = [&](void* to, const UCHAR* from, ULONG n) {
    if (NT_SUCCESS(SorvanHarnessCopyFromUser(to, from, n))) return false;
    SorvanPrint(1, "<---> %s Usermode copy exception", me);
    return true;
  };
  while (inLeft) {
    if (inLeft < 8) return STATUS_INVALID_USER_BUFFER;
    UCHAR header[8];
    if (userCopyFailed(header, in, 8)) return STATUS_INVALID_PARAMETER;
    ULONG type = rd32(header), size = rd32(header + 4);
    if (size > inLeft - 8) return STATUS_INVALID_USER_BUFFER;
    if (outLeft < 8 || size > outLeft - 8) return STATUS_INVALID_USER_BUFFER;
    UCHAR* payload = out + 8;
    if (userCopyFailed(payload, in + 8, size)) return STATUS_INVALID_PARAMETER;
    if (type == SORVAN_DMA_PRESENT_FLIP) {
      if (size < 40) return STATUS_INVALID_USER_BUFFER;
      ULONG format = rd32(payload + 28);
      if (rd32(payload + 24) && !SorvanIsScanoutFormat(format)) {
        SorvanPrint(2, "%s ERROR owner=sorvan3d component=Render reason=unsupported_blob_scanout_format action=reject format=%u res_id=0x%x\n",
                    me, format, rd32(payload + 4));
        return STATUS_NOT_SUPPORTED;
      }
    } else if (type == SORVAN_DMA_SUBMIT_3D_RING) {
      if (!IsVenusContext() || !HasContext() || size <= 8) {
        SorvanPrint(2, "%s rejected GPU timeline packet: invalid Venus context or size\n", me);
        return STATUS_INVALID_PARAMETER;
      }
      ULONG ring = rd32(payload), reserved = rd32(payload + 4);
      if (ring < 1 || ring > 63 || reserved != 0) {
        SorvanPrint(2, "%s rejected GPU timeline packet: ring=%u reserved=%u\n", me, ring, reserved);
        return STATUS_INVALID_PARAMETER;
      }
    }
    // The header as read, so what was checked is what runs.
    wr32(out, type);
    wr32(out + 4, size);
    in += 8 + size;
    out += 8 + size;
    inLeft -= 8 + size;
    outLeft -= 8 + size;
    copied += 8 + size;
  }

  auto* cmd = new SorvanCommand(m_Adapter);
  if (!cmd) return STATUS_INSUFFICIENT_RESOURCES;
  // The stream stays the command's own: the scheduler may reuse the DMA buffer before the DPC.
  if (copied) {
    cmd->m_Dma = static_cast<UCHAR*>(SorvanAlloc(copied));
    if (!cmd->m_Dma) {
      delete cmd;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(cmd->m_Dma, a->pDmaBuffer, copied);
    cmd->m_DmaSize = copied;
  }
  auto** slot = static_cast<void**>(a->pDmaBufferPrivateData);
  void* old = __atomic_exchange_n(slot, static_cast<void*>(cmd), __ATOMIC_SEQ_CST);
  if (old) {
    // A command left from an earlier render of this buffer was never submitted.
    auto* stale = static_cast<SorvanCommand*>(old);
    stale->m_PrivSlot = nullptr;
    stale->Discard();
  }
  cmd->m_PrivSlot = reinterpret_cast<void* volatile*>(slot);
  NTSTATUS s = cmd->AttachAllocations(a->pAllocationList, a->AllocationListSize);
  if (!NT_SUCCESS(s)) {
    cmd->Discard();
    return s;
  }
  if (a->pDmaBuffer) {
    a->pDmaBuffer = static_cast<UCHAR*>(a->pDmaBuffer) + copied;
    a->DmaSize -= copied;
  }
  SorvanPrint(5, "---> %s\n", me);
  return STATUS_SUCCESS;
}
