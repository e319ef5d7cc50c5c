// Guest accesses to the PCI bus: configuration space through the ECAM window (headers, BARs,
// the MSI and MSI-X capabilities, the virtio capabilities) and the functions' BARs, both directly
// and through the memory window's routes, over rings in RAM the input fills. On the bus: NVMe
// (MSI-X), HD Audio (MSI), and the virtio file system, network, serial and GPU functions with
// their PCI transport register files. Whatever state the guest reached must save and restore
// into a fresh bus unchanged.
//
// Input: byte 0 bit 0 assigns the BARs, enables decoding and MSI/MSI-X and sets every virtio
// queue 0 up first. Then records, a kind byte each (kind % 6), the function picked by a byte:
//   0 config write: function, register (2), size (1), value (4);  1 config read: function,
//   register, size;  2 BAR write: function, BAR (1), offset (3), size, value (8);  3 BAR read:
//   function, BAR, offset, size;  4 RAM write: slot (2) + 16 bytes;  5 memory-window write:
//   address (4) inside the first 64 MiB of the 32-bit window, size, value (8).
#include <cstdint>
#include <cstring>
#include <vector>

#include "vmm/assembly/fuzz/FuzzDevices.h"

using namespace davoz;
using namespace davoz::fuzz;

namespace {

constexpr int kSlots[] = {2, 3, 4, 5, 6, 7};
constexpr int kSizes[] = {1, 2, 4, 8};

struct Bus {
  Rig rig;
  std::shared_ptr<base::SerialQueue> fsQueue = queue(rig, "fuzz.fs");
  std::shared_ptr<base::SerialQueue> serialQueue = queue(rig, "fuzz.serial");
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>();
  std::vector<std::shared_ptr<PCIFunction>> functions;
  std::shared_ptr<PCIMemoryWindow> window;

  Bus() {
    onOwnImage([&](const std::string& image) {
      functions.push_back(std::make_shared<NVMeController>(DiskImage::open(image, {.cloneWarmup = true}), *rig.ram));
    });
    functions.push_back(
        std::make_shared<HDAudioController>(*rig.ram, nullptr, nullptr, true, false, rig.clock));
    functions.push_back(VirtioPCIWindow::make(*rig.ram, VirtioFSPCI::create("Mac", shareServer(), fsQueue), {},
                                              {.classCode = 0x018000, .msixVectors = 3}));
    functions.push_back(VirtioPCIWindow::make(*rig.ram, VirtioNet::create(kMAC, -1), {}, virtioNetOnPCI(true)));
    auto serial = VirtioSerialPCI::create({{1, "org.kelto.agent.0", false}, {2, "con", true}}, serialQueue);
    const int serialVectors = serial->virtioShape().numQueues + 1;
    functions.push_back(VirtioPCIWindow::make(*rig.ram, std::move(serial), {},
                                              {.classCode = 0x078000, .msixVectors = serialVectors}));
    const VirtioGPUSettings compact{.layout = VirtioPCILayout::compact};
    auto gpu = VirtioGPU::make(640, 480, 96, false, false, compact, nullptr, rig.clock);
    functions.push_back(VirtioPCIWindow::make(*rig.ram, gpu, {}, VirtioGPUPCI::placement(*gpu, compact, true, 0x030000)));
    for (size_t i = 0; i < functions.size(); ++i) host->add(functions[i], kSlots[i]);
    window = std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize);
  }
  // Work the devices left on their queues (a file-system reply pumping the next request) holds
  // the devices and reaches guest RAM: it runs out before the RAM goes with the rig.
  ~Bus() {
    window.reset();
    host.reset();
    functions.clear();
    for (int round = 0; round < 64; ++round) {
      fsQueue->sync([] {});
      serialQueue->sync([] {});
      if (fsQueue.use_count() <= 2 && serialQueue.use_count() <= 2) break;
    }
  }
  uint64_t cfg(size_t fn) const { return static_cast<uint64_t>(kSlots[fn]) << 15; }

  // What firmware and a driver do first: BARs one after another, decoding on, MSI/MSI-X on, and
  // queue 0 of every virtio function over its own part of RAM.
  void setUp() {
    uint64_t next = PCIHost::mmioBase;
    for (size_t fn = 0; fn < functions.size(); ++fn) {
      auto sizes = functions[fn]->barSizes();
      for (int bar = 0; bar < 6; ++bar) {
        if (!sizes[static_cast<size_t>(bar)]) continue;
        uint64_t size = sizes[static_cast<size_t>(bar)];
        next = (next + size - 1) / size * size;
        host->write(cfg(fn) | (0x10 + 4 * static_cast<uint64_t>(bar)), 4, next);
        next += size;
      }
      host->write(cfg(fn) | 0x04, 2, 0x6);
      uint64_t cap = host->read(cfg(fn) | 0x34, 1);
      for (int hops = 0; cap >= 0x40 && cap < 0x100 && hops < 32; ++hops) {
        uint64_t id = host->read(cfg(fn) | cap, 1);
        if (id == 0x11) host->write(cfg(fn) | (cap + 2), 2, 0x8000);
        if (id == 0x05) {
          host->write(cfg(fn) | (cap + 4), 4, 0x0802'0040);
          host->write(cfg(fn) | (cap + 2), 2, 0x1);
        }
        cap = host->read(cfg(fn) | (cap + 1), 1);
      }
      if (fn >= 2) {
        auto& f = *functions[fn];
        const uint64_t at = kRAMBase + 0x4000 * fn;
        f.barWrite(0, 20, 1, 1 | 2);
        f.barWrite(0, 8, 4, 1);
        f.barWrite(0, 12, 4, 1);
        f.barWrite(0, 20, 1, 1 | 2 | 8);
        f.barWrite(0, 22, 2, 0);
        f.barWrite(0, 24, 2, 8);
        f.barWrite(0, 32, 8, at);
        f.barWrite(0, 40, 8, at + 0x1000);
        f.barWrite(0, 48, 8, at + 0x2000);
        f.barWrite(0, 28, 2, 1);
        f.barWrite(0, 20, 1, 1 | 2 | 4 | 8);
      }
    }
  }
};

std::vector<uint8_t> save(Snapshotable& d) {
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFiles("pci-functions");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bus bus;
  if (data[0] & 1) bus.setUp();
  const size_t count = bus.functions.size();
  Input in{data, size, 1};
  uint8_t op;
  while (in.take(&op, 1)) {
    switch (op % 6) {
      case 0: {
        uint8_t raw[8];
        if (!in.take(raw, sizeof raw)) break;
        bus.host->write(bus.cfg(raw[0] % count) | le(raw + 1, 2) % 4096, kSizes[raw[3] % 3],
                        le(raw + 4, 4));
        break;
      }
      case 1: {
        uint8_t raw[4];
        if (!in.take(raw, sizeof raw)) break;
        bus.host->read(bus.cfg(raw[0] % count) | le(raw + 1, 2) % 4096, kSizes[raw[3] % 3]);
        break;
      }
      case 2:
      case 3: {
        uint8_t raw[14];
        if (!in.take(raw, op % 6 == 2 ? 14 : 6)) break;
        auto& f = *bus.functions[raw[0] % count];
        const int bar = raw[1] % 6;
        const uint64_t barSize = f.barSizes()[static_cast<size_t>(bar)];
        if (!barSize) break;
        const int width = kSizes[raw[5] % 4];
        const uint64_t offset = le(raw + 2, 3) % barSize & ~uint64_t(width - 1);
        if (offset + static_cast<uint64_t>(width) > barSize) break;
        if (op % 6 == 2) f.barWrite(bar, offset, width, le(raw + 6, 8));
        else f.barRead(bar, offset, width);
        break;
      }
      case 4: {
        uint8_t raw[18];
        if (!in.take(raw, sizeof raw)) break;
        size_t slot = le(raw, 2) % (bus.rig.ram->bytes.size() / 16);
        std::memcpy(bus.rig.ram->bytes.data() + 16 * slot, raw + 2, 16);
        break;
      }
      case 5: {
        uint8_t raw[13];
        if (!in.take(raw, sizeof raw)) break;
        const int width = kSizes[raw[4] % 4];
        // The set-up puts the BARs at the start of the window.
        const uint64_t offset = le(raw, 4) % 0x0400'0000 & ~uint64_t(width - 1);
        bus.window->write(offset, width, le(raw + 5, 8));
        break;
      }
    }
  }
  bus.host->snapshotQuiesce();
  const auto state = save(*bus.host);
  Bus again;
  try {
    restoreSnapshotSection(*again.host, "dev:0@0:fuzz", again.host->snapshotVersion(), state);
  } catch (const SuspendError& e) {
    std::fprintf(stderr, "refused: %s\n", e.what());
    check(false, "a state the guest reached was refused");
  }
  check(save(*again.host) == state, "a state the guest reached saved differently");
  return 0;
}
