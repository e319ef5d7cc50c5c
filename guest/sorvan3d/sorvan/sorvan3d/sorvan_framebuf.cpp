// The scan-out frame buffer, the flip queue, the driver-made vertical sync and the system display.
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_adapter.h"

namespace {

// D3DDDIFORMAT of a source to the virtio-gpu format of its host resource.
ULONG ColorFormat(ULONG format) {
  switch (format) {
    case D3DDDIFMT_A8R8G8B8: return 1;    // B8G8R8A8_UNORM
    case D3DDDIFMT_X8R8G8B8: return 2;    // B8G8R8X8_UNORM
    case D3DDDIFMT_A8B8G8R8: return 67;   // R8G8B8A8_UNORM
    case D3DDDIFMT_X8B8G8R8: return 134;  // R8G8B8X8_UNORM
    default:
      SorvanPrint(2, "---> %s Unsupported color format %d\n", "ColorFormat", format);
      return 1;
  }
}

struct MemEntry {
  ULONGLONG addr;
  ULONG length;
  ULONG padding;
};
static_assert(sizeof(MemEntry) == 16, "virtio-gpu memory entry");

}  // namespace

void SorvanVidPN::CreateFrameBufferObj(const VIDEO_MODE_INFORMATION* mode, SourceModeState* state) {
  if (m_FrameBuf) {
    RtlAssert("m_pFrameBuf == NULL", __FILE__, __LINE__, nullptr);
    return;
  }
  SorvanPrint(4, "---> %s : (%d x %d)\n", "SorvanVidPN::CreateFrameBufferObj", mode->VisScreenWidth, mode->VisScreenHeight);
  ULONG size = mode->VisScreenHeight * mode->ScreenStride;
  ULONG format = ColorFormat(state->DispInfo.ColorFormat);
  SorvanPrint(4, "---> %s - (%d -> %d)\n", "SorvanVidPN::CreateFrameBufferObj", state->DispInfo.ColorFormat, format);
  ULONG id = m_Adapter->ResourceIds().GetId();
  CtrlQueue& ctrl = m_Adapter->Ctrl();
  ctrl.CreateResource(id, format, mode->VisScreenWidth, mode->VisScreenHeight);
  auto* obj = new SorvanObj;
  if (!obj || !obj->Init(size, &m_Adapter->FrameBufferSegment())) {
    SorvanPrint(1, "<--- %s Failed to init obj size = %d\n", "SorvanVidPN::CreateFrameBufferObj", size);
    delete obj;
    // The id and the host resource are given back here, not left to leak until removal.
    ctrl.DestroyResource(id);
    m_Adapter->ResourceIds().PutId(id);
    return;
  }
  if (!GpuObjectAttach(id, obj)) {
    delete obj;
    ctrl.DestroyResource(id);
    m_Adapter->ResourceIds().PutId(id);
    return;
  }
  m_FrameBuf = obj;
  state->FrameBuffer = obj->Segment->VirtualAddress();
  state->DispInfo.PhysicAddress = obj->Segment->Pages()->Elements[0].Address;
  state->Flags |= SORVAN_SOURCE_FRAMEBUFFER_ACTIVE;
}

// The backing is every page of the object's segment, not only the object's size.
BOOLEAN SorvanVidPN::GpuObjectAttach(ULONG id, SorvanObj* obj) {
  const SCATTER_GATHER_LIST* pages = obj->Segment->Pages();
  const ULONG count = pages->NumberOfElements;
  auto* entries = static_cast<MemEntry*>(SorvanAlloc(SIZE_T{count} * sizeof(MemEntry)));
  if (!entries) {
    SorvanPrint(1, "<--- %s cannot allocate memory %x bytes numberofentries = %d\n", "SorvanVidPN::GpuObjectAttach",
                count * 16, count);
    return FALSE;
  }
  const SCATTER_GATHER_ELEMENT* e = pages->Elements;
  for (ULONG i = 0; i < count; ++i) entries[i] = {static_cast<ULONGLONG>(e[i].Address.QuadPart), e[i].Length, 0};
  int r = m_Adapter->Ctrl().AttachBacking(id, entries, count);
  SorvanFree(entries);  // the command keeps its own copy
  if (r != 0) return FALSE;
  obj->Id = id;
  return TRUE;
}

void SorvanVidPN::DestroyFrameBufferObj(BOOLEAN disable) {
  if (!m_FrameBuf) return;
  CtrlQueue& ctrl = m_Adapter->Ctrl();
  if (m_Adapter->IsHardwareReady()) {
    ctrl.DetachBacking(m_FrameBuf->Id);
    ctrl.DestroyResource(m_FrameBuf->Id);
    if (disable) ctrl.SetScanout(0, 0, 0, 0, 0, 0);
  }
  m_Adapter->ResourceIds().PutId(m_FrameBuf->Id);
  delete m_FrameBuf;
  m_FrameBuf = nullptr;
  m_SourceState.FrameBuffer = nullptr;
}

void SorvanVidPN::BlackOutScreen(SourceModeState* state) {
  if (!(state->Flags & SORVAN_SOURCE_FRAMEBUFFER_ACTIVE) || !m_FrameBuf) return;
  ULONG w = state->DispInfo.Width, h = state->DispInfo.Height;
  ULONGLONG bytes = static_cast<ULONGLONG>(h) * state->DispInfo.Pitch;
  // The state's size follows the committed mode; never clear past the memory behind it.
  if (bytes > m_FrameBuf->Size) bytes = m_FrameBuf->Size;
  if (state->FrameBuffer) RtlZeroMemory(state->FrameBuffer, bytes);
  CtrlQueue& ctrl = m_Adapter->Ctrl();
  ctrl.TransferToHost2D(m_FrameBuf->Id, 0, w, h, 0, 0);
  ctrl.SetScanout(0, m_FrameBuf->Id, w, h, 0, 0);
  ctrl.ResFlush(m_FrameBuf->Id, w, h, 0, 0, nullptr, nullptr);
}

void SorvanVidPN::ResetFlipQueue() {
  m_FlipHead = 0;
  m_FlipTail = 0;
  m_LastQueued = 0;
  m_Overflow = 0;
}

NTSTATUS SorvanVidPN::SetVidPnSourceAddress(const DXGKARG_SETVIDPNSOURCEADDRESS* args) {
  auto* allocation = static_cast<SorvanAllocation*>(args->hAllocation);
  if (allocation && allocation->IsBlob() && !SorvanIsScanoutFormat(allocation->Format())) {
    SorvanPrint(2, "%s ERROR owner=sorvan3d component=SetVidPnSourceAddress reason=unsupported_blob_scanout_format action=reject format=%u res_id=0x%x\n",
                "SorvanVidPN::SetVidPnSourceAddress", allocation->Format(), allocation->ResourceId());
    return STATUS_NOT_SUPPORTED;
  }
  m_CurrentSrcAddress = args->PrimaryAddress;
  __atomic_store_n(&m_CurrentSrcAllocation, allocation, __ATOMIC_RELEASE);
  ULONG tail = __atomic_load_n(&m_FlipTail, __ATOMIC_RELAXED);
  ULONG head = __atomic_load_n(&m_FlipHead, __ATOMIC_ACQUIRE);
  if (tail - head < SORVAN_FLIP_QUEUE) {
    m_FlipQueue[tail % SORVAN_FLIP_QUEUE] = static_cast<ULONGLONG>(args->PrimaryAddress.QuadPart);
    m_LastQueued = static_cast<ULONGLONG>(args->PrimaryAddress.QuadPart);
    __atomic_store_n(&m_FlipTail, tail + 1, __ATOMIC_RELEASE);
  } else {
    LONG n = InterlockedIncrement(&m_Overflow);
    SorvanPrint(3, "%s source queue full[%ld] source=0x%llx alloc=%p last_queued=0x%llx\n",
                "SorvanVidPN::SetVidPnSourceAddress", (long)n, (ULONGLONG)args->PrimaryAddress.QuadPart,
                args->hAllocation, m_LastQueued);
  }
  SorvanPrint(5, "%s source=0x%llx alloc=%p\n", "SorvanVidPN::SetVidPnSourceAddress",
              (ULONGLONG)args->PrimaryAddress.QuadPart, args->hAllocation);
  InterlockedExchange(&m_PendingScanout, 1);
  return STATUS_SUCCESS;
}

void SorvanVidPN::ForgetSourceAllocation(SorvanAllocation* allocation) {
  SorvanAllocation* expected = allocation;
  if (__atomic_compare_exchange_n(&m_CurrentSrcAllocation, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    KeFlushQueuedDpcs();
}

BOOLEAN SorvanVidPN::DequeueSourceAddress(PHYSICAL_ADDRESS* address) {
  ULONG head = __atomic_load_n(&m_FlipHead, __ATOMIC_ACQUIRE);
  ULONG tail = __atomic_load_n(&m_FlipTail, __ATOMIC_ACQUIRE);
  if (tail != head) {
    address->QuadPart = static_cast<LONGLONG>(m_FlipQueue[head % SORVAN_FLIP_QUEUE]);
    // Another reader may have moved the head first; the value read is still the answer.
    __atomic_compare_exchange_n(&m_FlipHead, &head, head + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  } else {
    *address = m_CurrentSrcAddress;
  }
  return TRUE;
}

ULONGLONG SorvanVidPN::Now() const {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONGLONG>(t.QuadPart);
}

void SorvanVidPN::ArmLocked(ULONGLONG delay) {
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(delay);
  KeSetTimer(&m_Timer, due, &m_VSyncDpc);
}

void SorvanVidPN::StartVSync() {
  if (m_Adapter->RenderOnly()) return;
  if (!m_TimerResolution) m_TimerResolution = ExSetTimerResolution(10000, TRUE);
  ULONG rate = m_Adapter->RefreshRate();
  m_Period = rate ? 10000000ull / rate : 0;
  m_NextDue = Now() + m_Period;
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_TimerLock);
  InterlockedExchange(&m_TimerStopped, 0);
  ArmLocked(m_Period);
  KeReleaseSpinLock(&m_TimerLock, old);
}

void SorvanVidPN::StopVSync() {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&m_TimerLock);
  InterlockedExchange(&m_TimerStopped, 1);
  KeCancelTimer(&m_Timer);
  KeReleaseSpinLock(&m_TimerLock, old);
  KeFlushQueuedDpcs();
  if (m_TimerResolution) {
    ExSetTimerResolution(0, FALSE);
    m_TimerResolution = 0;
  }
}

void SorvanVidPN::VSyncDpc(KDPC*, PVOID context, PVOID, PVOID) {
  auto* v = static_cast<SorvanVidPN*>(context);
  if (v->m_TimerStopped) return;
  const ULONGLONG p = v->m_Period;
  const ULONGLONG now = v->Now();
  // Catch up on a little lateness; re-base on `now` after a late or a runaway tick.
  ULONGLONG candidate = v->m_NextDue + p;
  v->m_NextDue = (now <= candidate && candidate <= now + 2 * p) ? candidate : now + p;
  ULONGLONG delay = v->m_NextDue - now;
  if (delay == 0 || delay > 2 * p) delay = p;

  CtrlQueue& ctrl = v->m_Adapter->Ctrl();
  if (InterlockedExchange(&v->m_PendingScanout, 0)) {
    // The flipped allocation is shown whole; without one the scan-out is blank.
    if (SorvanAllocation* a = __atomic_load_n(&v->m_CurrentSrcAllocation, __ATOMIC_ACQUIRE))
      a->FlushToScanout(0);
    else
      ctrl.SetScanout(0, 0, 0, 0, 0, 0);
  }
  InterlockedExchange(&v->m_VSyncPending, 1);
  ctrl.SubmitNop(nullptr, nullptr, false);

  KIRQL old = KeAcquireSpinLockRaiseToDpc(&v->m_TimerLock);
  if (!v->m_TimerStopped) v->ArmLocked(delay);
  KeReleaseSpinLock(&v->m_TimerLock, old);
}

NTSTATUS SorvanVidPN::SystemDisplayEnable(D3DDDI_VIDEO_PRESENT_TARGET_ID target, DXGKARG_SYSTEM_DISPLAY_ENABLE_FLAGS*,
                                          UINT* width, UINT* height, D3DDDIFORMAT* format) {
  if (target != 0 && target != D3DDDI_ID_UNINITIALIZED)
    RtlAssert("TargetId == 0 || TargetId == D3DDDI_ID_UNINITIALIZED", __FILE__, __LINE__, nullptr);
  if (!m_SourceState.FrameBuffer) return STATUS_UNSUCCESSFUL;
  m_SystemDisplaySourceId = 0;
  const SourceModeState& st = m_SourceState;
  bool swapped = st.Rotation == D3DKMDT_VPPR_ROTATE90 || st.Rotation == D3DKMDT_VPPR_ROTATE270;
  *width = swapped ? st.DispInfo.Height : st.DispInfo.Width;
  *height = swapped ? st.DispInfo.Width : st.DispInfo.Height;
  *format = st.DispInfo.ColorFormat;
  SorvanPrint(4, "<--- %s ColorFormat = %d\n", "SorvanVidPN::SystemDisplayEnable", st.DispInfo.ColorFormat);
  return STATUS_SUCCESS;
}

void SorvanVidPN::SystemDisplayWrite(PVOID source, UINT width, UINT height, UINT stride, INT x, INT y) {
  if (m_SystemDisplaySourceId != 0 || !m_SourceState.FrameBuffer || !source) return;
  const SourceModeState& st = m_SourceState;
  BltInfo dst{};
  dst.pBits = st.FrameBuffer;
  dst.Pitch = st.DispInfo.Pitch;
  dst.BitsPerPel = BppFromPixelFormat(st.DispInfo.ColorFormat);
  dst.Rotation = st.Rotation ? st.Rotation : D3DKMDT_VPPR_IDENTITY;
  dst.Width = st.DispInfo.Width;
  dst.Height = st.DispInfo.Height;
  // Only the part that lies on the screen is drawn: the frame buffer is exactly one screen.
  bool swapped = dst.Rotation == D3DKMDT_VPPR_ROTATE90 || dst.Rotation == D3DKMDT_VPPR_ROTATE270;
  LONGLONG screenW = swapped ? dst.Height : dst.Width, screenH = swapped ? dst.Width : dst.Height;
  LONGLONG left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
  LONGLONG right = static_cast<LONGLONG>(x) + width, bottom = static_cast<LONGLONG>(y) + height;
  if (right > screenW) right = screenW;
  if (bottom > screenH) bottom = screenH;
  if (left >= right || top >= bottom) return;
  // The source starts at its first visible pixel, so no offset needs the full range of x.
  BltInfo src{};
  src.pBits = static_cast<UCHAR*>(source) + (top - y) * static_cast<LONGLONG>(stride) + (left - x) * 4;
  src.Pitch = stride;
  src.BitsPerPel = 32;
  src.OffsetX = static_cast<LONG>(-left);
  src.OffsetY = static_cast<LONG>(-top);
  src.Rotation = D3DKMDT_VPPR_IDENTITY;
  src.Width = width;
  src.Height = height;
  RECT rect{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(right), static_cast<LONG>(bottom)};
  BltBits(&dst, &src, &rect);
}
