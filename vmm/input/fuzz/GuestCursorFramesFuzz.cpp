// Animated-cursor frames as the guest tools could send them: the input is split at newlines
// into the list of Base64 strings. Decoding must refuse or bound every frame, never overrun.
// The decoder is a Base64 reader and three bounds (frame count, empty frame, frame size): the
// seeds reach each of them and the padding and alphabet cases, which is why coverage stops
// growing in the first seconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vmm/input/GuestCursorRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> frames(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') frames.emplace_back();
    else frames.back().push_back(static_cast<char>(data[i]));
  }
  auto decoded = davoz::GuestCursorFrames::decode(frames);
  if (!decoded) return 0;
  if (decoded->size() < 2 || decoded->size() > size_t(davoz::CursorAnimation::maxFrames))
    std::abort();
  for (const auto& blob : *decoded)
    if (blob.empty() || blob.size() > davoz::GuestCursorFrames::maxFrameBytes) std::abort();
  return 0;
}
