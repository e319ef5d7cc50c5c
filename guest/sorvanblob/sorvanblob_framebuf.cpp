// The frame buffer (a blob over the guest pages, or a 2D resource with them as backing), the
// present copy and flush, blackout and the hardware cursor.
#include "guest/sorvanblob/sorvanblob.h"

// Returns 0 for a format that is not listed, so a caller has to treat 0 as unknown before it
// computes a pitch or a size with it.
ULONG BitsPerPixel(D3DDDIFORMAT format) {
  switch (format) {
    case D3DDDIFMT_R8G8B8: return 24;
    case D3DDDIFMT_A8R8G8B8:
    case D3DDDIFMT_X8R8G8B8: return 32;
    case D3DDDIFMT_R5G6B5: return 16;
    case D3DDDIFMT_P8: return 8;
    case D3DDDIFMT_A1: return 1;
    default: return 0;
  }
}

// The D3D names list channels from the highest bits down, the virtio names in memory byte order.
// On a little-endian guest A8R8G8B8 is stored as B, G, R, A and so maps to B8G8R8A8.
ULONG ColorFormat(D3DDDIFORMAT format) {
  switch (format) {
    case D3DDDIFMT_A8R8G8B8: return VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM;
    case D3DDDIFMT_X8R8G8B8: return VIRTIO_GPU_FORMAT_B8G8R8X8_UNORM;
    case D3DDDIFMT_A8B8G8R8: return VIRTIO_GPU_FORMAT_R8G8B8A8_UNORM;
    case D3DDDIFMT_X8B8G8R8: return VIRTIO_GPU_FORMAT_R8G8B8X8_UNORM;
    default:
      SBTRACE(2, "---> %s Unsupported color format %d\n", "ColorFormat", format);
      // An unknown format is traced and then treated as 32-bit BGRA, so the caller gets no sign of
      // failure in the result.
      return VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM;
  }
}

// Looks the mode up by its ModeIndex value, replaces the frame buffer and leaves the new one
// recorded in current. An index that is not in the list changes nothing and fails.
NTSTATUS SorvanAdapter::SetCurrentMode(ULONG mode, SorvanCurrentMode* current) {
  SBTRACE(2, "---> %s - %d: Mode = %d\n", "SorvanAdapter::SetCurrentMode", m_Id, mode);
  for (ULONG i = 0; i < m_ModeCount; ++i) {
    if (m_ModeInfo[i].ModeIndex != mode) continue;
    // The old frame buffer has to go first, because CreateFrameBufferObj refuses to run while one
    // exists. The scan-out is not reset, as the new buffer is set on it straight away. If creation
    // then fails, the flag stays clear and BlackOutScreen returns early.
    if (current->Flags & SORVANBLOB_FB_ACTIVE) {
      DestroyFrameBufferObj(false);
      current->Flags &= ~SORVANBLOB_FB_ACTIVE;
    }
    if (CreateFrameBufferObj(&m_ModeInfo[i], current)) {
      SBTRACE(2, "%s device %d: setting current mode %d (%d x %d)\n", "SorvanAdapter::SetCurrentMode", m_Id, mode,
              m_ModeInfo[i].VisScreenWidth, m_ModeInfo[i].VisScreenHeight);
      return STATUS_SUCCESS;
    }
    break;
  }
  SBTRACE(2, "<--- %s failed\n", "SorvanAdapter::SetCurrentMode");
  return STATUS_UNSUCCESSFUL;
}

bool SorvanAdapter::CreateFrameBufferObj(const VIDEO_MODE_INFORMATION* mode, SorvanCurrentMode* current) {
  SBTRACE(4, "---> %s - %d: (%d x %d)\n", "SorvanAdapter::CreateFrameBufferObj", m_Id, mode->VisScreenWidth,
          mode->VisScreenHeight);
  // One frame buffer at a time: overwriting the pointer would lose the old object together with
  // its resource id.
  if (m_pFrameBuf) {
    RtlAssert("m_pFrameBuf == NULL", __FILE__, __LINE__, nullptr);
    return false;
  }
  ULONGLONG bytes = ULONGLONG{mode->ScreenStride} * mode->VisScreenHeight;
  // The product is computed in 64 bits and capped, so a huge mode cannot wrap to a small size. For
  // 1920 x 1080 at 4 bytes per pixel it is 7680 * 1080 = 8294400 bytes.
  ULONG size = bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(bytes);
  ULONG format = ColorFormat(current->DispInfo.ColorFormat);
  SBTRACE(4, "---> %s - (%d -> %d)\n", "SorvanAdapter::CreateFrameBufferObj", current->DispInfo.ColorFormat, format);
  ULONG id = NewResourceId();
  ULONG w = mode->VisScreenWidth, h = mode->VisScreenHeight;
  auto* obj = new SorvanObj();
  // With a blob the host reads the guest pages directly, so no transfer is queued. The 2D path
  // needs backing attached and a transfer before the flush can show anything.
  if (m_BlobScanout) {
    // The tests run in order, so the blob is requested only for an object whose segment was set
    // up. On failure the object is deleted and the id goes back to the pool.
    if (!obj || !obj->Init(size, &m_FbSegment) || !CreateFrameBufferBlob(id, obj, size)) {
      SBTRACE(1, "<--- %s Failed to create blob frame buffer size = %d\n", "SorvanAdapter::CreateFrameBufferObj", size);
      delete obj;
      m_Idr.PutId(id);
      return false;
    }
    // The scan-out ignores alpha: the desktop's alpha byte need not be meaningful, so the format
    // with an unused fourth byte is named instead.
    ULONG scanFormat = format == VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM ? VIRTIO_GPU_FORMAT_B8G8R8X8_UNORM : format;
    m_CtrlQueue.SetScanoutBlob(0, id, w, h, 0, 0, scanFormat, mode->ScreenStride, 0);
    m_CtrlQueue.ResFlush(id, w, h, 0, 0, nullptr, nullptr);
    SBTRACE(1, "<--- %s blob res %u %ux%u stride %u\n", "SorvanAdapter::CreateFrameBufferObj", id, w, h,
            mode->ScreenStride);
  } else {
    m_CtrlQueue.CreateResource(id, format, w, h);
    if (!obj || !obj->Init(size, &m_FbSegment)) {
      SBTRACE(1, "<--- %s Failed to init obj size = %d\n", "SorvanAdapter::CreateFrameBufferObj", size);
      delete obj;
      // The host resource made above is released with its id.
      m_CtrlQueue.DestroyResource(id);
      m_Idr.PutId(id);
      return false;
    }
    GpuObjectAttach(id, obj);
    m_CtrlQueue.SetScanout(0, id, w, h, 0, 0);
    // Copies the whole image from the attached guest pages into the host resource, starting at
    // offset 0; the flush after it makes that copy visible.
    m_CtrlQueue.TransferToHost2D(id, 0, w, h, 0, 0);
    m_CtrlQueue.ResFlush(id, w, h, 0, 0, nullptr, nullptr);
  }
  m_pFrameBuf = obj;
  // The pointer recorded is the segment's own address. The segment belongs to the adapter rather
  // than to the object, and BlackOutScreen compares against this address to know when its size
  // limit applies.
  current->FrameBuffer = m_FbSegment.VirtualAddress();
  current->Flags |= SORVANBLOB_FB_ACTIVE;
  return true;
}

bool SorvanAdapter::CreateFrameBufferBlob(ULONG id, SorvanObj* obj, ULONG size) {
  // Rounds up to whole pages in 64 bits, so a size near the 32-bit limit does not wrap. For 1366 x
  // 768 the size is 5464 * 768 = 4196352 bytes, which is 1024.5 pages and gives 1025.
  ULONG pages = static_cast<ULONG>((ULONGLONG{size} + PAGE_SIZE - 1) / PAGE_SIZE);
  SorvanMemSegment* seg = obj->Segment();
  if (!seg || seg->PageCount() < pages) {
    SBTRACE(1, "%s segment too small: %u pages needed\n", "SorvanAdapter::CreateFrameBufferBlob", pages);
    return false;
  }
  // Sized for the worst case, in which no two pages are adjacent and each needs its own entry.
  auto* entries = static_cast<virtio_gpu_mem_entry*>(SorvanAlloc(sizeof(virtio_gpu_mem_entry) * pages));
  if (!entries) return false;
  ULONG count = 0;
  const SorvanPage* list = seg->Pages();
  for (ULONG i = 0; i < pages; ++i) {
    // Physically adjacent pages are merged to keep the list short. Pages of 0x1000 bytes at
    // 0x10000, 0x11000 and 0x20000 give two entries: 0x10000 with length 0x2000, and 0x20000 with
    // length 0x1000. The length limit keeps the sum well inside the 32-bit field.
    if (count && entries[count - 1].addr + entries[count - 1].length == list[i].pa &&
        ULONGLONG{entries[count - 1].length} + list[i].length <= 0x7FFFFFFFull) {
      entries[count - 1].length += list[i].length;
      continue;
    }
    entries[count++] = {list[i].pa, list[i].length, 0};
  }
  // A command's data may span at most 254 pages of entries (the queue's scatter-gather limit).
  SorvanBufEntry* b = nullptr;
  // The command is 56 bytes: a 24-byte header, four 32-bit words at 24, the blob id at 40 and the
  // blob size at 48.
  auto* c = static_cast<UCHAR*>(m_CtrlQueue.AllocCmd(&b, 56));
  if (!c) {
    // The entries are not yet tied to a buffer here, so they must be freed by hand; once data_buf
    // is set, ReleaseBuffer frees them.
    SorvanFree(entries);
    return false;
  }
  auto* hdr = reinterpret_cast<GPU_CTRL_HDR*>(c);
  hdr->type = VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB;
  hdr->flags = VIRTIO_GPU_FLAG_FENCE;
  hdr->fence_id = m_CtrlQueue.NextFence();
  hdr->ctx_id = 0;
  // In order: resource id, memory type, blob flags and the number of entries that follow in the
  // data buffer. The count is the merged one, not the number of pages.
  ULONG words[4] = {id, VIRTIO_GPU_BLOB_MEM_GUEST, 0, count};
  RtlCopyMemory(c + 24, words, sizeof words);
  // The blob covers whole pages, so it can be larger than the image: 1025 pages make 4198400 bytes
  // in the 1366 x 768 case.
  ULONGLONG blobId = 0, blobSize = ULONGLONG{pages} * PAGE_SIZE;
  RtlCopyMemory(c + 40, &blobId, 8);
  RtlCopyMemory(c + 48, &blobSize, 8);
  b->data_buf = entries;
  b->data_size = count * sizeof(virtio_gpu_mem_entry);
  if (m_CtrlQueue.QueueBuffer(b) != 0) {
    m_CtrlQueue.ReleaseBuffer(b);  // frees the entries with the buffer
    return false;
  }
  // The id is recorded only after the command was queued, so a failed creation leaves the object
  // without this id.
  obj->SetId(id);
  SBTRACE(1, "%s res %u size 0x%x entries %u\n", "SorvanAdapter::CreateFrameBufferBlob", id, pages * PAGE_SIZE, count);
  return true;
}

// Gives a 2D resource its guest memory, with one entry per segment page record and no merging.
// Used for both the frame buffer and the cursor.
bool SorvanAdapter::GpuObjectAttach(ULONG id, SorvanObj* obj) {
  SorvanMemSegment* seg = obj->Segment();
  ULONG n = seg->PageCount();
  // At least one entry is allocated, so an empty segment does not turn into a request for zero
  // bytes that could look like a failure.
  auto* entries = static_cast<virtio_gpu_mem_entry*>(SorvanAlloc(sizeof(virtio_gpu_mem_entry) * (n ? n : 1)));
  if (!entries) {
    SBTRACE(1, "<--- %s cannot allocate memory %x bytes numberofentries = %d\n", "SorvanAdapter::GpuObjectAttach",
            static_cast<ULONG>(sizeof(virtio_gpu_mem_entry) * n), n);
    return false;
  }
  for (ULONG i = 0; i < n; ++i) entries[i] = {seg->Pages()[i].pa, seg->Pages()[i].length, 0};
  m_CtrlQueue.AttachBacking(id, entries, n);
  SorvanFree(entries);  // the command holds its own copy
  obj->SetId(id);
  return true;
}

// Releases the host resource, the object and the id. The ACTIVE flag is left alone, so a caller
// that keeps a mode record clears it itself, as SetCurrentMode does. Without a frame buffer the
// call does nothing.
void SorvanAdapter::DestroyFrameBufferObj(bool reset) {
  if (!m_pFrameBuf) return;
  ULONG id = m_pFrameBuf->Id();
  if (m_BlobScanout) {
    // Resource id 0 turns the scan-out off. In SetCurrentMode reset is false, because a new
    // resource takes over the same scan-out.
    if (reset) m_CtrlQueue.SetScanout(0, 0, 0, 0, 0, 0);
    m_CtrlQueue.DestroyResource(id);
  } else {
    m_CtrlQueue.DetachBacking(id);
    m_CtrlQueue.DestroyResource(id);
    if (reset) m_CtrlQueue.SetScanout(0, 0, 0, 0, 0, 0);
  }
  delete m_pFrameBuf;
  m_pFrameBuf = nullptr;
  // The id is read before the delete and given back last, so it cannot be handed out again until
  // the destroy command has been issued.
  m_Idr.PutId(id);
}

// Copies the moved and dirty rectangles into the frame buffer, then sends the host one rectangle
// that encloses them all. Two copies at {0,0,10,10} and {100,50,120,60} give {0,0,120,60}.
NTSTATUS SorvanAdapter::ExecutePresentDisplayOnly(UCHAR* dst, ULONG dstBpp, UCHAR* src, ULONG srcBytesPerPixel,
                                                  LONG srcPitch, ULONG numMoves, const D3DKMT_MOVE_RECT* moves,
                                                  ULONG numDirty, const RECT* dirty,
                                                  D3DKMDT_VIDPN_PRESENT_PATH_ROTATION rotation,
                                                  const SorvanCurrentMode* current) {
  ULONG sw = current->SrcModeWidth, sh = current->SrcModeHeight;
  SBTRACE(5, "SrcBytesPerPixel = %d DstBitPerPixel = %d (%dx%d)\n", srcBytesPerPixel, dstBpp, sw, sh);
  bool swap = rotation == D3DKMDT_VPPR_ROTATE90 || rotation == D3DKMDT_VPPR_ROTATE270;
  // The destination always has the mode's size and carries the rotation; the source is described
  // unrotated with its sides exchanged for a quarter turn. In a 1920 x 1080 mode turned by 90
  // degrees the source is 1080 x 1920.
  BltInfo d{dst, current->DispInfo.Pitch, dstBpp, 0, 0, static_cast<ULONG>(rotation), sw, sh};
  BltInfo s{src, static_cast<ULONG>(srcPitch), srcBytesPerPixel * 8, 0, 0, D3DKMDT_VPPR_IDENTITY, swap ? sh : sw,
            swap ? sw : sh};
  // Rectangles are in the source image and clipped to it, which a quarter turn makes sh wide
  // and sw tall: the blitter copies what it is given, into the frame buffer as well.
  auto clip = [&](RECT r) {
    if (r.left < 0) r.left = 0;
    if (r.top < 0) r.top = 0;
    if (r.right > static_cast<LONG>(s.Width)) r.right = static_cast<LONG>(s.Width);
    if (r.bottom > static_cast<LONG>(s.Height)) r.bottom = static_cast<LONG>(s.Height);
    return r;
  };
  bool any = false;
  RECT bound{0, 0, 0, 0};
  auto copy = [&](const RECT& given) {
    RECT r = clip(given);
    // Rectangles that are empty, or become empty by clipping, neither copy nor widen the bound.
    if (r.right <= r.left || r.bottom <= r.top) return;
    BltBits(&d, &s, &r);
    if (!any) {
      bound = r;
      any = true;
      return;
    }
    if (r.left < bound.left) bound.left = r.left;
    if (r.top < bound.top) bound.top = r.top;
    if (r.right > bound.right) bound.right = r.right;
    if (r.bottom > bound.bottom) bound.bottom = r.bottom;
  };
  // The new image already holds moved content: a move copies its destination from it.
  for (ULONG i = 0; moves && i < numMoves; ++i) copy(moves[i].DestRect);
  for (ULONG i = 0; dirty && i < numDirty; ++i) copy(dirty[i]);
  if (!any) {
    // With nothing copied, the whole screen is sent, so a present without rectangles still
    // refreshes the host's picture.
    bound = {0, 0, static_cast<LONG>(sw), static_cast<LONG>(sh)};
  } else {
    // The host is told the rectangle where the copies landed in the frame buffer.
    const LONG W = static_cast<LONG>(sw), H = static_cast<LONG>(sh);
    const RECT b = bound;
    switch (rotation) {
      // Worked case for W = 1920 and H = 1080: source {0,0,100,50} lands at {0,980,50,1080} for 90
      // degrees, {1820,1030,1920,1080} for 180 and {1870,0,1920,100} for 270. Width and height
      // change places in the quarter turns.
      case D3DKMDT_VPPR_ROTATE90: bound = {b.top, H - b.right, b.bottom, H - b.left}; break;
      case D3DKMDT_VPPR_ROTATE180: bound = {W - b.right, H - b.bottom, W - b.left, H - b.top}; break;
      case D3DKMDT_VPPR_ROTATE270: bound = {W - b.bottom, b.left, W - b.top, b.right}; break;
      default: break;
    }
  }
  ULONG bytesPerPixel = (dstBpp + 7) / 8;
  // Byte position of the rectangle's top left pixel in guest memory, from which the host starts
  // reading. With a pitch of 7680, top 980 and left 0 it is 7526400.
  ULONGLONG offset = ULONGLONG{current->DispInfo.Pitch} * static_cast<ULONG>(bound.top) +
                     ULONGLONG{static_cast<ULONG>(bound.left)} * bytesPerPixel;
  ULONG w = static_cast<ULONG>(bound.right - bound.left), h = static_cast<ULONG>(bound.bottom - bound.top);
  SBTRACE(5, "offset = %lu (XxYxWxH) (%dx%dx%dx%d) vs (%dx%dx%dx%d)\n", static_cast<ULONG>(offset), bound.left,
          bound.top, w, h, 0, 0, sw, sh);
  // The pixels are already in guest memory at this point, so a missing frame buffer object only
  // skips the host commands and still counts as success.
  if (!m_pFrameBuf || !w || !h) return STATUS_SUCCESS;
  if (!m_BlobScanout)
    m_CtrlQueue.TransferToHost2D(m_pFrameBuf->Id(), offset, w, h, static_cast<ULONG>(bound.left),
                                 static_cast<ULONG>(bound.top));
  m_CtrlQueue.ResFlush(m_pFrameBuf->Id(), w, h, static_cast<ULONG>(bound.left), static_cast<ULONG>(bound.top), nullptr,
                       nullptr);
  return STATUS_SUCCESS;
}

// Clears the visible memory first and then tells the host. If the hardware is not ready the memory
// is still cleared, but no command is queued.
void SorvanAdapter::BlackOutScreen(SorvanCurrentMode* current) {
  if (!(current->Flags & SORVANBLOB_FB_ACTIVE) || !current->FrameBuffer) return;
  ULONG w = current->DispInfo.Width, h = current->DispInfo.Height;
  ULONGLONG bytes = ULONGLONG{h} * current->DispInfo.Pitch;
  // Never past the segment, whatever the record says.
  if (current->FrameBuffer == m_FbSegment.VirtualAddress() && bytes > m_FbSegment.Size()) bytes = m_FbSegment.Size();
  RtlZeroMemory(current->FrameBuffer, static_cast<size_t>(bytes));
  if (!m_pFrameBuf || !IsHardwareReady()) return;
  if (!m_BlobScanout) m_CtrlQueue.TransferToHost2D(m_pFrameBuf->Id(), 0, w, h, 0, 0);
  m_CtrlQueue.ResFlush(m_pFrameBuf->Id(), w, h, 0, 0, nullptr, nullptr);
}

// ---- Hardware cursor.

NTSTATUS SorvanAdapter::SetPointerShape(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode* current) {
  SBTRACE(4, "<--> %s flag = %d pitch = %d, pixels = %p, id = %d, w = %d, h = %d, x = %d, y = %d\n",
          "SorvanAdapter::SetPointerShape", args->Flags.Color | args->Flags.Monochrome << 1 | args->Flags.MaskedColor << 2,
          args->Pitch, args->pPixels, args->VidPnSourceId, args->Width, args->Height, args->XHot, args->YHot);
  // Only color shapes are supported: monochrome is refused here, before any resource is made, and
  // masked color is refused in UpdateCursor.
  if (args->Flags.Monochrome) {
    SorvanBlobBreak();
    return STATUS_UNSUCCESSFUL;
  }
  if (!UpdateCursor(args, current)) {
    SBTRACE(2, "<--- %s Failed to create cursor\n", "SorvanAdapter::SetPointerShape");
    return STATUS_UNSUCCESSFUL;
  }
  SorvanBufEntry* b = nullptr;
  auto* c = static_cast<ULONG*>(m_CursorQueue.AllocCursor(&b));
  // Starts as a failure, so a command that could not be allocated takes the same exit as one that
  // could not be queued.
  int ret = -1;
  if (c) {
    c[0] = VIRTIO_GPU_CMD_UPDATE_CURSOR;
    // The words are fields of the virtio cursor command: 10 is the resource id, 11 and 12 the hot
    // spot. The image itself was sent beforehand on the control queue by UpdateCursor.
    c[10] = m_pCursor->Id();
    c[11] = args->XHot;
    c[12] = args->YHot;
    ret = m_CursorQueue.QueueCursor(b);
  }
  SBTRACE(4, "<--- %s vbuf = %p, ret = %d\n", "SorvanAdapter::SetPointerShape", b, ret);
  if (ret != 0) {
    // A buffer that was queued belongs to the queue; one that was refused is still ours and must
    // be released here.
    if (b) m_CursorQueue.ReleaseBuffer(b);
    SorvanBlobBreak();
    SBTRACE(2, "<--- %s Failed to create cursor\n", "SorvanAdapter::SetPointerShape");
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

bool SorvanAdapter::UpdateCursor(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode* current) {
  // The cursor resource is made with the first shape and reused for later ones, which only replace
  // its pixels.
  if (!m_pCursor && !CreateCursor(args, current)) {
    SorvanBlobBreak();
    SBTRACE(2, "<--- %s Cannot create cursor\n", "SorvanAdapter::UpdateCursor");
    return false;
  }
  if (!args->Flags.Color) {
    SorvanBlobBreak();
    SBTRACE(2, "<--- %s Invalid cursor color %d\n", "SorvanAdapter::UpdateCursor",
            args->Flags.Color | args->Flags.Monochrome << 1 | args->Flags.MaskedColor << 2);
    return false;
  }
  // A zero rotation means that none has been set, and it is read as identity.
  ULONG rotation = current->Rotation ? static_cast<ULONG>(current->Rotation) : ULONG{D3DKMDT_VPPR_IDENTITY};
  // A quarter turn makes the image as wide as the shape is tall: a rectangle of the shape's own
  // size would read outside its rows. The image holds at most 64 x 64.
  bool swap = rotation == D3DKMDT_VPPR_ROTATE90 || rotation == D3DKMDT_VPPR_ROTATE270;
  // A 48 x 32 shape turned by 90 degrees becomes an image 32 wide and 48 tall. A 128 x 32 shape
  // without rotation is cut to 64 x 32.
  ULONG iw = swap ? args->Height : args->Width, ih = swap ? args->Width : args->Height;
  ULONG w = iw > SORVANBLOB_CURSOR_SIZE ? SORVANBLOB_CURSOR_SIZE : iw;
  ULONG h = ih > SORVANBLOB_CURSOR_SIZE ? SORVANBLOB_CURSOR_SIZE : ih;
  if (!args->pPixels || !w || !h) return false;
  BltInfo src{const_cast<void*>(args->pPixels), args->Pitch, 32, 0, 0, rotation, args->Width, args->Height};
  BltInfo dst{m_CursorSegment.VirtualAddress(), SORVANBLOB_CURSOR_SIZE * 4, 32, 0, 0, D3DKMDT_VPPR_IDENTITY,
              SORVANBLOB_CURSOR_SIZE, SORVANBLOB_CURSOR_SIZE};
  RECT r{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
  BltBits(&dst, &src, &r);
  m_CtrlQueue.TransferToHost2D(m_pCursor->Id(), 0, w, h, 0, 0);
  return true;
}

// Makes the fixed-size host resource and attaches the cursor segment to it. Every failure after
// the resource is made destroys it and returns the id; m_pCursor is set only at the end, so a
// non-null pointer means a complete cursor.
bool SorvanAdapter::CreateCursor(const DXGKARG_SETPOINTERSHAPE* args, const SorvanCurrentMode*) {
  SBTRACE(4, "---> %s - %d: (%d x %d - %d) (%d + %d)\n", "SorvanAdapter::CreateCursor", m_Id, args->Width,
          args->Height, args->Pitch, args->XHot, args->YHot);
  SBTRACE(4, "---> %s - (%x -> %x)\n", "SorvanAdapter::CreateCursor", args->Flags.Color, VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM);
  ULONG id = NewResourceId();
  m_CtrlQueue.CreateResource(id, VIRTIO_GPU_FORMAT_B8G8R8A8_UNORM, SORVANBLOB_CURSOR_SIZE, SORVANBLOB_CURSOR_SIZE);
  auto* obj = new SorvanObj();
  if (!obj || !obj->Init(SORVANBLOB_CURSOR_BYTES, &m_CursorSegment)) {
    SorvanBlobBreak();
    SBTRACE(1, "<--- %s Failed to init obj size = %d\n", "SorvanAdapter::CreateCursor", SORVANBLOB_CURSOR_BYTES);
    delete obj;
    m_CtrlQueue.DestroyResource(id);
    m_Idr.PutId(id);
    return false;
  }
  if (!GpuObjectAttach(id, obj)) {
    SorvanBlobBreak();
    SBTRACE(1, "<--- %s Failed to attach gpu object\n", "SorvanAdapter::CreateCursor");
    delete obj;
    m_CtrlQueue.DestroyResource(id);
    m_Idr.PutId(id);
    return false;
  }
  m_pCursor = obj;
  return true;
}

NTSTATUS SorvanAdapter::SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* args, const SorvanCurrentMode* current) {
  // Until a shape has been accepted there is no resource to move, so the call fails.
  if (!m_pCursor) return STATUS_UNSUCCESSFUL;
  SorvanBufEntry* b = nullptr;
  auto* c = static_cast<ULONG*>(m_CursorQueue.AllocCursor(&b));
  if (!c) return STATUS_UNSUCCESSFUL;
  c[0] = VIRTIO_GPU_CMD_MOVE_CURSOR;
  c[10] = m_pCursor->Id();
  bool inside = args->Flags.Visible && args->X >= 0 && args->Y >= 0 &&
                static_cast<ULONG>(args->X) <= current->SrcModeWidth && static_cast<ULONG>(args->Y) <= current->SrcModeHeight;
  if (inside) {
    // Words 7 and 8 hold the position in the cursor command. They are written only for a visible
    // pointer that lies within the source mode.
    c[7] = static_cast<ULONG>(args->X);
    c[8] = static_cast<ULONG>(args->Y);
    SBTRACE(5, "---> %s (%d - %d) Visiable = %d Value = %x VidPnSourceId = %d posX = %d, psY = %d\n",
            "SorvanAdapter::SetPointerPosition", args->X, args->Y, args->Flags.Visible, args->Flags.Visible,
            args->VidPnSourceId, args->X, args->Y);
  } else {
    SBTRACE(5, "---> %s (%d - %d) Visiable = %d Value = %x VidPnSourceId = %d\n", "SorvanAdapter::SetPointerPosition",
            args->X, args->Y, args->Flags.Visible, args->Flags.Visible, args->VidPnSourceId);
  }
  int ret = m_CursorQueue.QueueCursor(b);
  SBTRACE(5, "<--- %s vbuf = %p, ret = %d\n", "SorvanAdapter::SetPointerPosition", b, ret);
  if (ret != 0) {
    m_CursorQueue.ReleaseBuffer(b);
    SorvanBlobBreak();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Undoes CreateCursor: the backing is detached before the resource is destroyed, and the id goes
// back last. The null pointer left behind makes a second call do nothing and lets the next shape
// create a new cursor.
void SorvanAdapter::DestroyCursor() {
  if (!m_pCursor) return;
  ULONG id = m_pCursor->Id();
  m_CtrlQueue.DetachBacking(id);
  m_CtrlQueue.DestroyResource(id);
  delete m_pCursor;
  m_pCursor = nullptr;
  m_Idr.PutId(id);
}
