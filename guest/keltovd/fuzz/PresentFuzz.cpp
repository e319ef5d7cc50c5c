// The present path with hostile lists: any rectangles and moves, any counts, against a started
// driver with a committed mode; nothing may be written outside the frame buffer and the ring.
#include <sanitizer/lsan_interface.h>

#include <cstring>
#include <vector>

#include "guest/keltovd/tests/KeltoMachine.h"

namespace {

constexpr UINT kW = 320, kH = 240;

keltotest::Machine& machine() {
  static keltotest::Machine* m = nullptr;
  if (!m) {
    __lsan_disable();
    m = new keltotest::Machine(kW, kH);
    if (m->boot() != STATUS_SUCCESS || m->display->setDisplayMode(kW, kH) != STATUS_SUCCESS) std::abort();
    __lsan_enable();
  }
  return *m;
}

int32_t take32(const uint8_t*& p, size_t& n) {
  int32_t v = 0;
  size_t k = n < 4 ? n : 4;
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keltotest::Machine& m = machine();
  m.forgetRecords();  // what earlier inputs left would pile up over a long run
  static std::vector<uint32_t> source(size_t(kW) * kH, 0x00336699u);
  if (size < 2) return 0;
  uint8_t moves = data[0] % 8, flags = data[1];
  data += 2;
  size -= 2;
  std::vector<D3DKMT_MOVE_RECT> moveList(moves);
  for (auto& mv : moveList) {
    mv.SourcePoint = {take32(data, size), take32(data, size)};
    mv.DestRect = {take32(data, size), take32(data, size), take32(data, size), take32(data, size)};
  }
  std::vector<RECT> dirty;
  while (size >= 16) dirty.push_back({take32(data, size), take32(data, size), take32(data, size), take32(data, size)});
  if (flags & 1) {
    DXGKARG_SETVIDPNSOURCEVISIBILITY v{0, static_cast<BOOLEAN>((flags & 2) ? TRUE : FALSE)};
    m.display->ddi().DxgkDdiSetVidPnSourceVisibility(m.display->context(), &v);
  }
  DXGKARG_PRESENT_DISPLAYONLY p{};
  p.pSource = source.data();
  p.BytesPerPixel = (flags & 4) ? 3 : 4;
  p.Pitch = kW * 4;
  p.Flags.Rotate = (flags >> 3) & 1;
  p.NumMoves = moves;
  p.pMoves = moveList.data();
  p.NumDirtyRects = static_cast<ULONG>(dirty.size());
  p.pDirtyRect = dirty.data();
  m.display->presentDisplayOnly(p);
  if (flags & 16) {
    INT x = static_cast<INT>(flags) * 3 - 200, y = static_cast<INT>(moves) * 40 - 100;
    m.display->systemDisplayWrite(source.data(), 64, 64, 64 * 4, x, y);
  }
  return 0;
}
