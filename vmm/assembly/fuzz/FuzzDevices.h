/*
 * Keeps a table of device kinds, each pairing a function that builds a device into a Rig with one
 * that drives it through register writes or host events. rigFor runs only the build step; a caller
 * that wants a used state runs exercise on the same Rig afterwards. Builders take their paths from
 * the single Files object, so makeFiles has to run before a kind that opens a disk image or the
 * share. Two Rigs of one kind are built alike, which lets a state saved from one be restored into
 * the other.
 */
#pragma once
// The devices the device harnesses build, each as a fresh device of a fixed configuration in its
// own guest RAM, with a way to drive it into a state other than the fresh one. The files they
// need (a disk image, a shared folder) are made once by makeFiles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "vmm/assembly/CodeFlashWrites.h"
#include "vmm/audio/HDAudioController.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/machine/CFIPflash.h"
#include "vmm/machine/GEDPowerButton.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/PL031.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/sharedfs/ShareFS.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/testsupport/FuzzRAM.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioBlock.h"
#include "vmm/virtio/VirtioFSPCI.h"
#include "vmm/virtio/VirtioInput.h"
#include "vmm/virtio/VirtioMMIOPlacements.h"
#include "vmm/virtio/VirtioNet.h"
#include "vmm/virtio/VirtioNetPlacement.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/virtio/VirtioSerialPCI.h"

namespace davoz::fuzz {


// Ring and queue addresses below are offsets from this base. The highest one used here is base +
// 0xF000, the device ring of queue 3 in mmio::setUp with four queues.
constexpr uint64_t kRAMBase = 0x4000'0000;
using RAM = FuzzRAM<kRAMBase, 0x10'0000>;

// The first byte, 0x02, marks a locally administered unicast address.
inline const std::vector<uint8_t> kMAC{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

struct Files {
  // Empty until makeFiles has created the scratch folder; removeFiles tests for that.
  std::filesystem::path root;
  std::string image;  // a 1 MiB disk image, in root (read-only devices share it)
  std::string share;  // a shared folder with one file
};

// An inline function shares its static across translation units, so there is one Files per
// program, built on first use.
inline Files& files() {
  static Files f;
  return f;
}

// A writable disk device over an image of its own, made for it and unlinked once it is open:
// each device locks its image, and a harness keeps a second device of a kind alive to restore
// into. Starting from zeros every time, a run never depends on what earlier runs wrote.
template <class Make>
void onOwnImage(Make make) {
  // The counter belongs to the template instantiation, so each calling lambda counts from 0 and
  // two of them can both pick disk-0.img. That works because the name is unlinked before this
  // returns: the next O_CREAT makes a new file while an earlier device keeps its own open one.
  static int made = 0;
  const std::string path = (files().root / ("disk-" + std::to_string(made++) + ".img")).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // Growing an empty file with ftruncate gives 1,048,576 bytes that read as zeros. Without an
  // image no device can be built, so failure ends the process.
  if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) std::abort();
  ::close(fd);
  // make has to open the image before it returns, as the path is gone afterwards.
  make(path);
  ::unlink(path.c_str());
}

// Runs at exit, so it uses the error_code overload, which reports a failed removal without
// throwing. The share lies outside root and stays in place.
inline void removeFiles() {
  std::error_code ec;
  if (!files().root.empty()) std::filesystem::remove_all(files().root, ec);
}

// Aborting makes the fuzzer treat a broken contract as a crash and keep the input. Unlike assert,
// this also works in builds with NDEBUG.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "restore contract broken: %s\n", what);
    std::abort();
  }
}

// The shared-folder server's suspend record, as a device, so that one check serves it too.
class ShareFSRecord : public Snapshotable {
 public:
  explicit ShareFSRecord(std::shared_ptr<ShareFS> fs) : fs_(std::move(fs)) {}
  std::string snapshotKind() const override { return "sharefs"; }
  void snapshotSave(StateWriter& w) override { fs_->snapshotSave(w); }
  // The section version is dropped because the server's own restore takes only the reader.
  void snapshotRestore(StateReader& r, uint32_t) override { fs_->snapshotRestore(r); }
  ShareFS& fs() { return *fs_; }

 private:
  std::shared_ptr<ShareFS> fs_;
};

// Each call makes a separate server over the same host folder, so a saved record and the server it
// is restored into see the same files.
inline std::shared_ptr<ShareFS> shareServer() {
  return std::make_shared<ShareFS>(std::vector<ShareSpec>{{"docs", files().share, false}}, 1 << 20,
                                   [](const std::string&) {});
}

// One device under test with what it needs kept alive beside it.
struct Rig {
  // Members are destroyed in reverse order: keep, device, clock, then ram. Keep ram and clock
  // declared before device, since devices are built with references to them.
  std::unique_ptr<RAM> ram = std::make_unique<RAM>();
  base::TestClock clock;
  std::shared_ptr<Snapshotable> device;
  // shared_ptr<void> erases the type but still runs the right destructor, so unlike helpers can
  // share one list.
  std::vector<std::shared_ptr<void>> keep;
};

// The bytes run 3, 10, 17 and so on modulo 256 (index 37 gives 262, stored as 6). As 7 is odd, 256
// successive bytes are all different, so a shifted copy shows. The vector is static, so pointers
// into it stay valid for devices built on it.
inline const std::vector<uint8_t>& flashImage() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> v(0x10000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
  }();
  return image;
}

// The Rig keeps a reference of its own, so the queue lives at least until the Rig's keep list is
// destroyed.
inline std::shared_ptr<base::SerialQueue> queue(Rig& rig, const char* label) {
  auto q = std::make_shared<base::SerialQueue>(label);
  rig.keep.push_back(q);
  return q;
}

// Virtio-mmio registers the seed states are driven through.
namespace mmio {
inline constexpr uint64_t DeviceFeaturesSel = 0x014, DriverFeatures = 0x020, DriverFeaturesSel = 0x024,
                   QueueSel = 0x030, QueueNum = 0x038, QueueReady = 0x044, Status = 0x070,
                   QueueDescLow = 0x080, QueueDescHigh = 0x084, QueueDriverLow = 0x090,
                   QueueDeviceLow = 0x0A0, QueueDeviceHigh = 0x0A4;
inline void setUp(MMIODevice& d, int queues) {
  // 0xF is ACKNOWLEDGE (1), DRIVER (2), DRIVER_OK (4) and FEATURES_OK (8) in one write.
  d.write(Status, 4, 0xF);
  d.write(DeviceFeaturesSel, 4, 1);
  d.write(DriverFeaturesSel, 4, 1);
  // With the selector at 1 this word covers feature bits 32 to 63, so the value 1 accepts bit 32,
  // VIRTIO_F_VERSION_1.
  d.write(DriverFeatures, 4, 1);
  for (int i = 0; i < queues; ++i) {
    // The queue registers that follow act on the selected queue, so this write comes first in each
    // round.
    d.write(QueueSel, 4, static_cast<uint64_t>(i));
    // Sizes are 8, 16, 32 and 64 for queues 0 to 3: powers of two, and different, so state mixed
    // up between queues shows.
    d.write(QueueNum, 4, 8u << i);
    // Each queue has 16 KiB, with its three rings a page apart: queue 1 gets 0x40005000,
    // 0x40006000 and 0x40007000. A descriptor takes 16 bytes, so the table fits its page up to 256
    // entries, which is queue 5.
    d.write(QueueDescLow, 4, kRAMBase + 0x1000 + 0x4000 * static_cast<uint64_t>(i));
    d.write(QueueDescHigh, 4, 0);
    d.write(QueueDriverLow, 4, kRAMBase + 0x2000 + 0x4000 * static_cast<uint64_t>(i));
    d.write(QueueDeviceLow, 4, kRAMBase + 0x3000 + 0x4000 * static_cast<uint64_t>(i));
    d.write(QueueDeviceHigh, 4, 0);
    // Comes last, because the device may use the size and addresses once the queue is ready.
    d.write(QueueReady, 4, 1);
  }
}
}  // namespace mmio

// The common configuration of a modern virtio PCI function in BAR 0 (the compact layout).
inline void setUpVirtioPCI(PCIFunction& f) {
  // Offset 20 is the device status. It grows in the order a driver follows: ACKNOWLEDGE and DRIVER
  // (3), FEATURES_OK once features are written (11), and DRIVER_OK once the queue is up (15).
  f.barWrite(0, 20, 1, 1 | 2);
  // Offset 12 is the driver feature word chosen by offset 8. The low word is written as 0, then
  // word 1 as 1, which accepts only VIRTIO_F_VERSION_1.
  f.barWrite(0, 12, 4, 0);
  f.barWrite(0, 8, 4, 1);
  f.barWrite(0, 12, 4, 1);
  f.barWrite(0, 20, 1, 1 | 2 | 8);
  // Selects queue 0, gives it 16 entries and places its rings on three separate pages; offset 28
  // enables it only after that.
  f.barWrite(0, 22, 2, 0);
  f.barWrite(0, 24, 2, 16);
  f.barWrite(0, 32, 8, kRAMBase + 0x1000);
  f.barWrite(0, 40, 8, kRAMBase + 0x2000);
  f.barWrite(0, 48, 8, kRAMBase + 0x3000);
  f.barWrite(0, 28, 2, 1);
  f.barWrite(0, 20, 1, 1 | 2 | 4 | 8);
}

struct Kind {
  const char* name;
  // Must set rig.device; exercise and as rely on it.
  std::function<void(Rig&)> make;
  // Drives the device into a state other than the fresh one, for the seeds.
  std::function<void(Rig&)> exercise;
};

// The cast to a reference throws std::bad_cast if an entry's two functions disagree on the type.
// It needs a device already in the Rig.
template <class T>
T& as(Rig& rig) {
  return dynamic_cast<T&>(*rig.device);
}

// A kind is known by its position here. Harness inputs pick a device by number, so inserting,
// removing or reordering entries can change which device an existing input reaches.
inline const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table{
      {"nvme",
       [](Rig& r) {
         onOwnImage([&](const std::string& image) {
           r.device = std::make_shared<NVMeController>(DiskImage::open(image, {.cloneWarmup = true}), *r.ram);
         });
       },
       [](Rig& r) {
         auto& n = as<NVMeController>(r);
         // Both admin queue sizes are zero-based, so 0x000F means 16 entries. Sizes and base
         // addresses go in before CC enables the controller, which works from them.
         n.barWrite(0, nvme::reg::AQA, 4, 0x000F'000F);
         n.barWrite(0, nvme::reg::ASQ, 8, kRAMBase);
         n.barWrite(0, nvme::reg::ACQ, 8, kRAMBase + 0x1000);
         // Bit 0 enables the controller; 6 and 4 in bits 16 to 23 are powers of two, giving
         // 64-byte submission and 16-byte completion entries.
         n.barWrite(0, nvme::reg::CC, 4, 0x0046'0001);
         n.barWrite(0, nvme::reg::INTMS, 4, 0x10);
       }},
      {"ahci", [](Rig& r) { r.device = std::make_shared<AHCIController>(DiskImage::openISO(files().image), *r.ram); },
       [](Rig& r) {
         // The command list (0x100) and received-FIS (0x108) addresses come before 0x11 sets the
         // start and FIS-receive bits in 0x118. The last write, to 0x138, issues command slot 0.
         auto& c = as<AHCIController>(r);
         // ABAR is BAR 5: the port registers of port 0 start at 0x100.
         auto set = [&](uint64_t o, uint32_t v) { c.barWrite(5, o, 4, v); };
         set(0x100, kRAMBase + 0x1000);
         set(0x108, kRAMBase + 0x2000);
         set(0x114, 1u << 30);
         set(0x12C, 0x300);
         set(0x118, 0x11);
         set(0x04, 2);
         set(0x138, 0x1);
       }},
      {"xhci", [](Rig& r) { r.device = std::make_shared<XHCIController>(*r.ram, true); },
       [](Rig& r) {
         auto& x = as<XHCIController>(r);
         x.sendKey(42, true);
         x.sendPointer(100, 200, 1);
       }},
      {"hda",
       [](Rig& r) {
         r.device = std::make_shared<HDAudioController>(*r.ram, nullptr, nullptr, true, false,
                                                        r.clock);
       },
       [](Rig& r) {
         auto& h = as<HDAudioController>(r);
         h.barWrite(0, 0x08, 4, 1);       // out of reset
         // Turns on the global and controller interrupt enables (bits 31 and 30) and those of
         // streams 4 to 7.
         h.barWrite(0, 0x20, 4, 0xC00000F0);
         h.barWrite(0, 0x40, 8, kRAMBase + 0x1000);  // CORB
         h.barWrite(0, 0x50, 8, kRAMBase + 0x2000);  // RIRB
         // Bit 1 starts the CORB DMA engine, and likewise the RIRB one at 0x5C, so both ring
         // addresses are written first.
         h.barWrite(0, 0x4C, 1, 2);
         h.barWrite(0, 0x5C, 1, 2);
       }},
      {"virtio-gpu-pci",
       [](Rig& r) {
         const VirtioGPUSettings settings{.layout = VirtioPCILayout::compact, .blob = true};
         auto gpu = VirtioGPU::make(1024, 768, 96, false, false, settings, nullptr, r.clock);
         r.device = VirtioPCIWindow::make(*r.ram, gpu, {}, VirtioGPUPCI::placement(*gpu, settings, true, 0x030000));
       },
       [](Rig& r) {
         auto& w = as<VirtioPCIWindow>(r);
         setUpVirtioPCI(w);
         // Differs from the 1024x768 the device was built with. The static cast is unchecked and
         // relies on make having wrapped a VirtioGPU.
         std::static_pointer_cast<VirtioGPU>(w.device())->setPreferredSize(1280, 800);
       }},
      {"virtio-gpu-mmio",
       [](Rig& r) {
         auto gpu = VirtioGPU::makeSimple2D(1024, 768);
         r.device = VirtioMMIOWindow::make(*r.ram, 0x0B01'0400, 4, gpu, {}, VirtioGPUMMIO::placement());
       },
       [](Rig& r) { mmio::setUp(as<VirtioMMIOWindow>(r), 2); }},
      {"vdisplay",
       [](Rig& r) { r.device = std::make_shared<VDisplayPCI>(640, 480, true, true, false, r.clock); },
       [](Rig& r) {
         auto& d = as<VDisplayPCI>(r);
         d.setPreferredSize(1280, 800, 150);
         // Gives video memory content as well, 128 KiB from its start.
         d.vram()[0x20000] = 9;
       }},
      {"virtio-net-mmio",
       [](Rig& r) {
         r.device = VirtioMMIOWindow::make(*r.ram, 0x0A00'0000, 3, VirtioNet::create(kMAC, -1), {}, virtioNetOnMMIO());
       },
       [](Rig& r) {
         auto& w = as<VirtioMMIOWindow>(r);
         mmio::setUp(w, 2);
         std::static_pointer_cast<VirtioNet>(w.device())->setLinkUp(false);
       }},
      {"virtio-net-pci",
       [](Rig& r) { r.device = VirtioPCIWindow::make(*r.ram, VirtioNet::create(kMAC, -1), {}, virtioNetOnPCI(true)); },
       [](Rig& r) {
         auto& w = as<VirtioPCIWindow>(r);
         setUpVirtioPCI(w);
         std::static_pointer_cast<VirtioNet>(w.device())->setLinkUp(false);
       }},
      {"virtio-blk-mmio",
       [](Rig& r) {
         onOwnImage([&](const std::string& image) {
           r.device = VirtioMMIOWindow::make(*r.ram, 0x0A00'0200, 2, std::make_shared<VirtioBlk>(DiskImage::open(image, {.device = DiskImage::Device::virtioBlock, .cloneWarmup = true})), {}, virtioBlockOnMMIO);
         });
       },
       [](Rig& r) { mmio::setUp(as<VirtioMMIOWindow>(r), 1); }},
      {"virtio-input-tablet",
       [](Rig& r) {
         r.device = VirtioMMIOWindow::make(*r.ram, 0x0A00'0400, 5,
                                           std::make_shared<VirtioInput>(VirtioInput::Mode::tablet), {},
                                           virtioInputOnMMIO);
       },
       [](Rig& r) { mmio::setUp(as<VirtioMMIOWindow>(r), 2); }},
      {"virtio-input-keyboard",
       [](Rig& r) {
         r.device = VirtioMMIOWindow::make(*r.ram, 0x0A00'0600, 6,
                                           std::make_shared<VirtioInput>(VirtioInput::Mode::keyboard), {},
                                           virtioInputOnMMIO);
       },
       [](Rig& r) { mmio::setUp(as<VirtioMMIOWindow>(r), 2); }},
      {"virtio-serial-mmio",
       [](Rig& r) {
         r.device = VirtioMMIOWindow::make(*r.ram,
             0x0A00'0800, 7,
             VirtioSerialPCI::create({{1, "org.kelto.agent.0", false}, {2, "con", true}},
                                     queue(r, "fuzz.serial")),
             {}, {.vendorID = 0x56484F4D});
       },
       [](Rig& r) { mmio::setUp(as<VirtioMMIOWindow>(r), 4); }},
      {"virtio-serial-pci",
       [](Rig& r) {
         auto serial = VirtioSerialPCI::create({{1, "org.kelto.agent.0", false}, {2, "con", true}},
                                               queue(r, "fuzz.serial"));
         // One MSI-X vector per queue and one for configuration changes. Read it before serial is
         // moved from on the next line, which leaves the pointer empty.
         const int vectors = serial->virtioShape().numQueues + 1;
         r.device = VirtioPCIWindow::make(*r.ram, std::move(serial), {}, {.classCode = 0x078000, .msixVectors = vectors});
       },
       [](Rig& r) { setUpVirtioPCI(as<VirtioPCIWindow>(r)); }},
      {"virtio-fs-pci",
       [](Rig& r) {
         r.device = VirtioPCIWindow::make(*r.ram, VirtioFSPCI::create("Mac", shareServer(), queue(r, "fuzz.fs")), {},
                                          {.classCode = 0x018000, .msixVectors = 3});
       },
       [](Rig& r) {
         auto& w = as<VirtioPCIWindow>(r);
         setUpVirtioPCI(w);
         std::static_pointer_cast<VirtioFSPCI>(w.device())->drainWorker();
       }},
      {"pcihost",
       [](Rig& r) {
         auto host = std::make_shared<PCIHost>();
         // MSI-X (NVMe), MSI (HD Audio) and a virtio transport's capabilities.
         onOwnImage([&](const std::string& image) {
           // Slots 2, 3 and 4 are repeated in the loops of exercise; change both together.
           host->add(std::make_shared<NVMeController>(DiskImage::open(image, {.cloneWarmup = true}), *r.ram), 2);
         });
         host->add(std::make_shared<HDAudioController>(*r.ram, nullptr, nullptr, true, false,
                                                       r.clock),
                   3);
         host->add(VirtioPCIWindow::make(*r.ram, VirtioNet::create(kMAC, -1), {}, virtioNetOnPCI(true)), 4);
         r.device = host;
       },
       [](Rig& r) {
         auto& h = as<PCIHost>(r);
         auto cfg = [&](int slot, uint64_t offset, int size, uint64_t v) {
           // ECAM puts the device number at bit 15, with bus and function 0 here: slot 3, register
           // 0x10 is 0x18010.
           h.write(static_cast<uint64_t>(slot) << 15 | offset, size, v);
         };
         for (int slot : {2, 3, 4}) {
           // BAR 0 of slots 2, 3 and 4 goes to 0x10200000, 0x10300000 and 0x10400000, 1 MiB apart.
           cfg(slot, 0x10, 4, 0x1000'0000u + static_cast<uint32_t>(slot) * 0x10'0000u);
           // Sets memory decoding (bit 1) and bus mastering (bit 2), after the BAR has its
           // address.
           cfg(slot, 0x04, 2, 0x6);
           cfg(slot, 0x3C, 1, 0x20 + static_cast<uint64_t>(slot));
         }
         // Enable MSI-X and MSI wherever the first capability is one of them.
         for (int slot : {2, 3, 4}) {
           uint64_t cap = h.read(static_cast<uint64_t>(slot) << 15 | 0x34, 1);
           // Follows the whole capability list, not just its head. A pointer below 0x40 would lie
           // in the standard header, and 0 ends the list; the hop limit stops a list that loops.
           for (int hops = 0; cap >= 0x40 && cap < 0x100 && hops < 16; ++hops) {
             uint64_t id = h.read(static_cast<uint64_t>(slot) << 15 | cap, 1);
             // 0x11 is MSI-X, whose enable is bit 15 of the control word at +2.
             if (id == 0x11) cfg(slot, cap + 2, 2, 0x8000);
             if (id == 0x05) {
               // 0x05 is MSI. Its message address is written before bit 0 of the control word
               // enables it.
               cfg(slot, cap + 4, 4, 0x0802'0040);
               cfg(slot, cap + 2, 2, 0x1);
             }
             cap = h.read(static_cast<uint64_t>(slot) << 15 | (cap + 1), 1);
           }
         }
       }},
      {"pl011", [](Rig& r) { r.device = std::make_shared<PL011>(0x0900'0000); },
       [](Rig& r) {
         auto& u = as<PL011>(r);
         // Sets a baud divisor of 26 + 3/64, then 8-bit words with FIFOs (0x70), then enables
         // UART, transmitter and receiver (0x301), and unmasks the receive and receive-timeout
         // interrupts (0x50). The byte arrives last, so it meets a running receiver.
         u.write(0x024, 4, 26);
         u.write(0x028, 4, 3);
         u.write(0x02C, 4, 0x70);
         u.write(0x030, 4, 0x301);
         u.write(0x038, 4, 0x50);
         u.receive('q');
       }},
      {"pl031",
       [](Rig& r) {
         r.device = std::make_shared<PL031>(PL031::defaultBase, [] {
           // A fixed time keeps the clock the same in every run and in both devices of a save and
           // restore.
           return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
         });
       },
       [](Rig& r) {
         auto& t = as<PL031>(r);
         // Loads the count with 5, sets the match to 3 and unmasks the interrupt, so none of the
         // three registers keeps a zero.
         t.write(PL031::LR, 4, 5);
         t.write(PL031::MR, 4, 3);
         t.write(PL031::IMSC, 4, 1);
       }},
      {"pflash",
       [](Rig& r) {
         r.device = std::make_shared<CFIPflash>(0x0400'0000, 0x40000,
                                                std::span<const uint8_t>(flashImage()), false);
       },
       [](Rig& r) {
         auto& f = as<CFIPflash>(r);
         // 0x20 then 0xD0 erases the block at 0x20000, which lies beyond the 64 KiB image but
         // within the 0x40000 given to the device.
         f.write(0x20000, 2, 0x20);
         f.write(0x20000, 2, 0xD0);
         f.write(0x200, 2, 0xE8);
         // The buffered-write count is one less than the number of words, so 3 announces four.
         // Only one follows, which leaves the command machine in the middle of a write.
         f.write(0x200, 2, 3);
         f.write(0x200, 2, 0x0F0F);
       }},
      {"pflash-read-only",
       [](Rig& r) {
         r.device = std::make_shared<CFIPflash>(0x0400'0000, 0x40000,
                                                std::span<const uint8_t>(flashImage()), true);
       },
       [](Rig& r) { as<CFIPflash>(r).write(0x200, 2, 0x90); }},
      {"ged",
       [](Rig& r) {
         r.device = std::make_shared<GEDPowerButton>(GEDPowerButton::defaultBase,
                                                     GEDPowerButton::defaultSPI);
       },
       [](Rig& r) { as<GEDPowerButton>(r).press(); }},
      {"codeflash",
       [](Rig& r) {
         // Passes a raw pointer, which the static flash image keeps valid.
         r.device = std::make_shared<CodeFlashWrites>(0, flashImage().size(), flashImage().data());
       },
       [](Rig& r) { as<CodeFlashWrites>(r).write(0x40, 8, ~0ull); }},
      {"sharefs", [](Rig& r) { r.device = std::make_shared<ShareFSRecord>(shareServer()); },
       [](Rig& r) { as<ShareFSRecord>(r).fs().rebuildNodes(); }},
  };
  return table;
}

// Returns the Rig by pointer because devices may refer to its clock, so it must not move. The
// index is not checked and has to be below kinds().size().
inline std::unique_ptr<Rig> rigFor(size_t kind) {
  auto rig = std::make_unique<Rig>();
  kinds()[kind].make(*rig);
  return rig;
}

// The disk image in a scratch folder removed at exit, and a shared folder whose path stays the
// same from run to run (beside the harness, so that seeds written at build time name it).
inline void makeFiles(const char* name) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  files().share = (exe.parent_path() / (std::string(name) + "-share")).string();
  std::filesystem::create_directories(files().share + "/sub");
  // The temporary stream is closed at the end of the statement, so the content is on file before a
  // server opens the folder.
  std::ofstream(files().share + "/a.txt") << "abc";
  // mkdtemp replaces the six X characters in place, so the string has to be writable and is copied
  // to root only afterwards.
  std::string root = "/tmp/" + std::string(name) + "-XXXXXX";
  if (!::mkdtemp(root.data())) std::abort();
  files().root = root;
  files().image = (files().root / "disk.img").string();
  int fd = ::open(files().image.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::ftruncate(fd, 1 << 20) != 0) std::abort();
  ::close(fd);
  // files() was first used above, so its object is destroyed after this handler has run and root
  // is still valid there.
  std::atexit(removeFiles);
}

}  // namespace davoz::fuzz
