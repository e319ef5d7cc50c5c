// The pointer as a 64 x 64 host cursor, scaled down by the cursor scale setting.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

// Draws the guest pointer through one 64 x 64 host resource backed by guest memory.
// SetPointerShape creates that resource on first use, has the shape scaled into the shared
// segment, transfers it to the host and then sends a cursor command; SetPointerPosition only
// shows, moves or hides what is loaded. A zero m_CursorId means no resource exists, and a command
// with resource id 0 hides the cursor.
constexpr ULONG kCursorSize = 64;
constexpr ULONG kFormatB8G8R8A8 = 1;

struct CursorCmd {
  GPU_CTRL_HDR hdr;
  ULONG scanout, x, y, padding0;
  ULONG resource_id, hot_x, hot_y, padding1;
};
static_assert(sizeof(CursorCmd) == 56, "update-cursor request");

// Side length of the source block behind one cursor pixel: scale 100 gives 1, 50 to 99 gives 2,
// less gives 4.
ULONG scaleFactor(ULONG scale) { return scale >= 100 ? 1 : scale >= 50 ? 2 : 4; }

}  // namespace

BOOLEAN SorvanAdapter::CreateCursor() {
  ULONG id = m_ResourceIds.GetId();
  auto* obj = new SorvanObj;
  // The tests run in order: host resource, guest memory, then attaching one to the other. Any
  // failure undoes the lot, including the id.
  if (m_CtrlQueue.CreateResource(id, kFormatB8G8R8A8, kCursorSize, kCursorSize) != 0 || !obj ||
      !obj->Init(kCursorSize * kCursorSize * 4, &m_CursorSegment) || !m_VidPN.GpuObjectAttach(id, obj)) {
    SorvanPrint(2, "<--- %s failed to create cursor resource %u\n", "SorvanAdapter::CreateCursor", id);
    delete obj;
    m_CtrlQueue.DestroyResource(id);
    m_ResourceIds.PutId(id);
    return FALSE;
  }
  m_CursorObj = obj;
  m_CursorId = id;
  return TRUE;
}

void SorvanAdapter::DestroyCursor() {
  if (!m_CursorId) return;
  // The host is told only while the hardware is ready; the id and memory are released either way.
  if (IsHardwareReady()) m_CtrlQueue.DestroyResource(m_CursorId);
  m_ResourceIds.PutId(m_CursorId);
  delete m_CursorObj;
  m_CursorObj = nullptr;
  m_CursorId = 0;
  m_CursorVisible = false;
}

BOOLEAN SorvanAdapter::ConvertPointerShape(const DXGKARG_SETPOINTERSHAPE* s) {
  if (!m_CursorSegment.VirtualAddress() || !s->pPixels) return FALSE;
  const ULONG f = scaleFactor(m_CursorScale);
  const bool mono = s->Flags.Monochrome;
  // A monochrome shape stacks the AND mask over the XOR mask, so a Height of 64 means a 32-row
  // pointer.
  const ULONG H = mono ? s->Height / 2 : s->Height;
  ULONG w = s->Width / f, h = H / f;
  if (w > kCursorSize) w = kCursorSize;
  if (h > kCursorSize) h = kCursorSize;
  auto* out = static_cast<ULONG*>(m_CursorSegment.VirtualAddress());
  RtlZeroMemory(out, kCursorSize * kCursorSize * 4);
  if (f > H || f > s->Width) return TRUE;
  const auto* px = static_cast<const UCHAR*>(s->pPixels);
  auto source = [&](ULONG sx, ULONG sy) -> ULONG {
    if (!mono) {
      const UCHAR* p = px + static_cast<size_t>(sy) * s->Pitch + sx * 4;
      return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24;
    }
    UCHAR bit = static_cast<UCHAR>(0x80 >> (sx % 8));
    bool andBit = px[static_cast<size_t>(sy) * s->Pitch + sx / 8] & bit;
    bool xorBit = px[static_cast<size_t>(H + sy) * s->Pitch + sx / 8] & bit;
    // AND alone is transparent, XOR alone is opaque white, and the other two combinations give
    // opaque black.
    if (andBit && !xorBit) return 0;
    return (!andBit && xorBit) ? 0xFFFFFFFFu : 0xFF000000u;
  };
  for (ULONG y = 0; y < h; ++y) {
    for (ULONG x = 0; x < w; ++x) {
      ULONG sum[4] = {0, 0, 0, 0};
      for (ULONG j = 0; j < f; ++j)
        for (ULONG i = 0; i < f; ++i) {
          ULONG v = source(x * f + i, y * f + j);
          for (int c = 0; c < 4; ++c) sum[c] += (v >> (8 * c)) & 0xFF;
        }
      ULONG pixel = 0;
      // Each channel, alpha included, is averaged over the block: with f = 2, samples 255, 255, 0,
      // 0 give 510 / 4 = 127.
      for (int c = 0; c < 4; ++c) pixel |= (sum[c] / (f * f)) << (8 * c);
      out[y * kCursorSize + x] = pixel;
    }
  }
  return TRUE;
}

NTSTATUS SorvanAdapter::UpdateCursor(ULONG type, ULONG id, LONG x, LONG y) {
  SorvanBufEntry* b = nullptr;
  auto* c = static_cast<CursorCmd*>(m_CrsrQueue.AllocCursor(&b));
  if (!c) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(c, sizeof *c);
  c->hdr.type = type;
  // The request's coordinates are unsigned, so a negative position is clamped to 0 instead of
  // wrapping to a huge one.
  c->x = x < 0 ? 0 : static_cast<ULONG>(x);
  c->y = y < 0 ? 0 : static_cast<ULONG>(y);
  c->resource_id = id;
  c->hot_x = m_HotX;
  c->hot_y = m_HotY;
  if (m_CrsrQueue.QueueCursor(b) != 0) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS SorvanAdapter::SetPointerShape(const DXGKARG_SETPOINTERSHAPE* s) {
  const ULONG f = scaleFactor(m_CursorScale);
  // The height limit is doubled because a monochrome Height counts both masks.
  bool drawable = (s->Flags.Monochrome || s->Flags.Color) && !s->Flags.MaskedColor && s->Width / f <= kCursorSize &&
                  s->Height / f <= 2 * kCursorSize;
  if (!drawable) {
    if (m_CursorId && m_CursorVisible) {
      m_CursorVisible = false;
      UpdateCursor(VIRTIO_GPU_CMD_UPDATE_CURSOR, 0, 0, 0);
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (!m_CursorId && !CreateCursor()) return STATUS_UNSUCCESSFUL;
  if (!ConvertPointerShape(s)) return STATUS_UNSUCCESSFUL;
  // The transfer is queued before the cursor command so that the host has the new pixels when it
  // is told to show them.
  m_CtrlQueue.TransferToHost2D(m_CursorId, 0, kCursorSize, kCursorSize, 0, 0);
  m_HotX = s->XHot / f;
  m_HotY = s->YHot / f;
  return UpdateCursor(VIRTIO_GPU_CMD_UPDATE_CURSOR, m_CursorVisible ? m_CursorId : 0, m_CursorX, m_CursorY);
}

NTSTATUS SorvanAdapter::SetPointerPosition(const DXGKARG_SETPOINTERPOSITION* p) {
  if (!m_CursorId) return STATUS_UNSUCCESSFUL;
  if (!p->Flags.Visible) {
    if (!m_CursorVisible) return STATUS_SUCCESS;
    m_CursorVisible = false;
    return UpdateCursor(VIRTIO_GPU_CMD_UPDATE_CURSOR, 0, 0, 0);
  }
  m_CursorX = p->X;
  m_CursorY = p->Y;
  if (m_CursorVisible) return UpdateCursor(VIRTIO_GPU_CMD_MOVE_CURSOR, m_CursorId, p->X, p->Y);
  m_CursorVisible = true;
  // A move command is used only for a cursor already shown; becoming visible takes a full update.
  return UpdateCursor(VIRTIO_GPU_CMD_UPDATE_CURSOR, m_CursorId, p->X, p->Y);
}
