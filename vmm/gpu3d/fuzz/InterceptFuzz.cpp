// Guest control requests through the 3D layer over the loopback renderer. The input is a feature
// byte, then records of (u16 little-endian length, request bytes); between requests the harness
// offers completions, drains them and moves the window, as the device does.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"

using namespace davoz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto renderer = std::make_shared<LoopbackGPU3DRenderer>(
      std::vector<GPU3DCapset>{{1, 2, {1, 2, 3, 4}}, {4, 0, {5, 6}}}, 4096);
  renderer->retireImmediately = (data[0] & 0x80) == 0;
  auto layer = VirtioGPU3DLayer::create(GPU3DConfig{1 << 20, "loopback", std::nullopt, false},
                                        renderer, 4096);
  layer->log = base::Logger::toLines([](const std::string&) {});
  layer->logRejects = true;
  layer->mapper = [](uint8_t*, uint64_t, int64_t) { return true; };
  layer->unmapper = [](uint64_t, int64_t) {};
  layer->setHostVisibleBase(0x8'0000'0000);
  const uint64_t features = data[0] & 0x0F;
  auto isResource2D = [](uint32_t id) { return id % 97 == 3; };
  size_t at = 1;
  uint16_t head = 0;
  while (at + 2 <= size) {
    size_t length = size_t{data[at]} | size_t{data[at + 1]} << 8;
    at += 2;
    if (length > size - at) length = size - at;
    std::span<const uint8_t> req(data + at, length);
    at += length;
    auto answer = layer->intercept(req, features, isResource2D);
    const bool hold = (head & 7) == 0;
    layer->deferCompletion(req, answer ? answer->type : 0x1100, head, 24, hold);
    ++head;
    if ((head & 3) == 0) layer->takeCompleted();
    if ((head & 15) == 0) layer->releaseHeld(2);
    if ((head & 31) == 0) renderer->retireAll();
    if ((head & 63) == 0) {
      layer->setHostVisibleBase((head & 64) ? std::nullopt
                                            : std::optional<uint64_t>(0x9'0000'0000));
    }
    if (answer && !answer->body.empty()) (void)layer->blobSource(head);
  }
  layer->takeCompleted();
  layer->reset();
  return 0;
}
