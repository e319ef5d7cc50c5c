// The 3D driver's mode table from a host EDID: any 256 bytes (base block and one extension) give
// at most 64 distinct sizes of at least 640 x 480, and the same bytes give the same table whether
// or not the built-in block was prepared first. Byte 256, when present, turns the
// flexible-resolution rule on before the custom mode is set from bytes 257-260.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest/harness/FuzzKernel.h"
#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_edid.h"

namespace {

std::vector<SorvanModeSize> table(const UCHAR* edid, bool builtinFirst) {
  auto parser = std::make_unique<SorvanEdid>();
  if (builtinFirst) parser->FixDefaultEdid();
  parser->SetHostEdid(edid);
  ULONG n = parser->AddEdidModes();
  if (n != parser->ModeCount() || n > SORVAN_MAX_MODES) std::abort();
  std::vector<SorvanModeSize> out;
  for (ULONG i = 0; i < n; ++i) out.push_back(parser->Mode(i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  guestharness::fuzzKernelForInput();
  UCHAR edid[256] = {};
  std::memcpy(edid, data, size < sizeof edid ? size : sizeof edid);
  const auto modes = table(edid, false);
  for (size_t i = 0; i < modes.size(); ++i) {
    if (modes[i].width < 640 || modes[i].height < 480) std::abort();
    for (size_t j = 0; j < i; ++j) {
      if (modes[j].width == modes[i].width && modes[j].height == modes[i].height) std::abort();
    }
  }
  const auto again = table(edid, true);
  if (again.size() != modes.size()) std::abort();
  for (size_t i = 0; i < modes.size(); ++i) {
    if (again[i].width != modes[i].width || again[i].height != modes[i].height) std::abort();
  }
  if (size > 260) {
    SorvanEdid parser;
    parser.SetFlexResolution(data[256] & 1);
    parser.SetCustomDisplay(static_cast<USHORT>(data[257] | data[258] << 8),
                            static_cast<USHORT>(data[259] | data[260] << 8));
    (void)parser.GetCustomMode();
  }
  return 0;
}
