// Register sequences from the guest into the board's memory-mapped devices: the virtio-mmio
// transports of the input, network, block, GPU and serial devices (queue set-up, config select,
// notifications over rings in RAM the input fills), the UART, the clock, the power button, the
// CFI flash command machine (writable and read-only) and code-flash writes. Host events (keys,
// pointer, received bytes, a button press, the link going down) come in between. Whatever state
// the guest reached must save and restore into a fresh device unchanged.
//
// Input: byte 0 picks the device (low 5 bits, over the memory-mapped ones) and, with bit 7, first
// sets its virtio queues up over fixed places in RAM. Then records, a kind byte each (kind % 4):
//   0 write: offset (2), size (1, 1/2/4/8 by its low 2 bits), value (8);  1 read: offset, size;
//   2 RAM write: slot (2) + 16 bytes;  3 host event: one byte.
#include <cstdint>
#include <cstring>
#include <vector>

#include "vmm/assembly/fuzz/FuzzDevices.h"

using namespace davoz;
using namespace davoz::fuzz;

namespace {

const std::vector<size_t>& mmioKinds() {
  static const std::vector<size_t> list = [] {
    std::vector<size_t> v;
    for (size_t k = 0; k < kinds().size(); ++k) {
      if (dynamic_cast<MMIODevice*>(rigFor(k)->device.get())) v.push_back(k);
    }
    return v;
  }();
  return list;
}

std::vector<uint8_t> save(Snapshotable& d) {
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

void hostEvent(Snapshotable& d, uint8_t e) {
  // A virtio device takes host events itself, behind its bus window.
  if (auto* window = dynamic_cast<VirtioMMIOWindow*>(&d)) {
    if (auto* input = dynamic_cast<VirtioInput*>(window->device().get())) {
      switch (e % 3) {
        case 0: input->sendKey(static_cast<uint16_t>(e * 3), (e & 0x80) != 0); break;
        case 1: input->sendPointer(e * 300 - 20000, 40000 - e * 200, e & 7); break;
        default: input->sendWheel(static_cast<int8_t>(e)); break;
      }
    } else if (auto* net = dynamic_cast<NetworkLinkControl*>(window->device().get())) {
      net->setLinkUp((e & 1) != 0);
    }
  } else if (auto* uart = dynamic_cast<PL011*>(&d)) {
    uart->receive(e);
  } else if (auto* ged = dynamic_cast<GEDPowerButton*>(&d)) {
    ged->press();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFiles("mmio-registers");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t kind = mmioKinds()[(data[0] & 0x1F) % mmioKinds().size()];
  auto rig = rigFor(kind);
  auto& device = dynamic_cast<MMIODevice&>(*rig->device);
  if (data[0] & 0x80) mmio::setUp(device, 4);

  static constexpr int kSizes[] = {1, 2, 4, 8};
  Input in{data, size, 1};
  uint8_t op;
  while (in.take(&op, 1)) {
    switch (op % 4) {
      case 0: {
        uint8_t raw[11];
        if (!in.take(raw, sizeof raw)) break;
        device.write(le(raw, 2) % device.size(), kSizes[raw[2] % 4], le(raw + 3, 8));
        break;
      }
      case 1: {
        uint8_t raw[3];
        if (!in.take(raw, sizeof raw)) break;
        device.read(le(raw, 2) % device.size(), kSizes[raw[2] % 4]);
        break;
      }
      case 2: {
        uint8_t raw[18];
        if (!in.take(raw, sizeof raw)) break;
        size_t slot = le(raw, 2) % (rig->ram->bytes.size() / 16);
        std::memcpy(rig->ram->bytes.data() + 16 * slot, raw + 2, 16);
        break;
      }
      case 3: {
        uint8_t e;
        if (!in.take(&e, 1)) break;
        hostEvent(*rig->device, e);
        break;
      }
    }
  }
  rig->device->snapshotQuiesce();
  const auto state = save(*rig->device);
  auto again = rigFor(kind);
  try {
    restoreSnapshotSection(*again->device, "dev:0@0:fuzz", again->device->snapshotVersion(), state);
  } catch (const SuspendError& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    check(false, "a state the guest reached was refused");
  }
  check(save(*again->device) == state, "a state the guest reached saved differently");
  return 0;
}
