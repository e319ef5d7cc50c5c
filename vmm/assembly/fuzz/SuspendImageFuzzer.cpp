// Reads arbitrary bytes as a suspend image, and the "vcpus" and "ram" payloads of an image that
// decodes as the machine would. Whatever decodes must encode back to the same bytes; everything
// else must fail with SuspendError.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmm/assembly/StateReader.h"
#include "vmm/assembly/StateWriter.h"
#include "vmm/assembly/SuspendError.h"
#include "vmm/assembly/SuspendImage.h"
#include "vmm/assembly/SuspendRAM.h"
#include "vmm/assembly/VCPUSnapshot.h"

using namespace davoz;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void vcpus(const std::vector<uint8_t>& payload) {
  StateReader r(payload, "vcpus");
  StateWriter w;
  const uint32_t count = r.u32();
  w.u32(count);
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    w.u8(r.u8());
    const bool present = r.boolean();
    w.boolean(present);
    if (present) VCPUSnapshot::decode(r).encode(w);
  }
  if (count <= 64 && r.atEnd()) check(w.data == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  SuspendImage image;
  try {
    image = SuspendImage::decode(bytes);
  } catch (const SuspendError&) {
    return 0;
  }
  check(image.encode() == bytes);
  for (const auto& section : image.sections) {
    try {
      if (section.tag == "vcpus") vcpus(section.payload);
      if (section.tag == "ram") {
        const auto summary = SuspendRAM::Summary::decode(section.payload);
        const auto again = summary.encode();
        check(std::vector<uint8_t>(section.payload.begin(),
                                   section.payload.begin() + static_cast<long>(again.size())) ==
              again);
      }
    } catch (const SuspendError&) {
    }
  }
  return 0;
}
