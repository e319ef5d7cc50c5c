// Reads arbitrary bytes as a suspend image, and the "vcpus" and "ram" payloads of an image that
// decodes as the machine would. Whatever decodes must encode back to the same bytes; everything
// else must fail with SuspendError. The first byte picks the input's form, so that most inputs
// get past the checksums: 0 a whole file, 1 a file whose checksum is made to fit, 2 a "vcpus"
// payload, 3 a "ram" payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/machine/SuspendImage.h"
#include "vmm/machine/SuspendRAM.h"
#include "vmm/machine/VCPUSnapshot.h"
#include "vmm/snapshot/XXH64.h"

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
  if (size == 0) return 0;
  const uint8_t form = data[0] % 4;
  std::vector<uint8_t> bytes(data + 1, data + size);
  try {
    if (form == 2) {
      vcpus(bytes);
      return 0;
    }
    if (form == 3) {
      const auto again = SuspendRAM::Summary::decode(bytes).encode();
      check(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(again.size())) ==
            again);
      return 0;
    }
  } catch (const SuspendError&) {
    return 0;
  }
  if (form == 1 && bytes.size() >= 8) {
    bytes.resize(bytes.size() - 8);
    const uint64_t h = XXH64::hash(bytes);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(h >> (8 * i)));
  }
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
