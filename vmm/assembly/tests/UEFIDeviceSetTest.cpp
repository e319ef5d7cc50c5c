// The device half of the UEFI assembly without firmware: which display devices each mode makes
// and how they are wired to the framebuffer, the slots and log lines of the PCI set, and INTx
// lines shared between slots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/testing/ScratchDir.h"
#include "vmm/assembly/UEFIDeviceSet.h"
#include "vmm/audio/AudioSettings.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/ImageLock.h"
#include "vmm/storage/NVMeController.h"
#include "vmm/storage/SparseDisk.h"
#include "vmm/testsupport/AHCIDriver.h"
#include "vmm/testsupport/GuestRAM.h"
#include "vmm/testsupport/MMIOBus.h"
#include "vmm/testsupport/NVMeDriver.h"
#include "vmm/testsupport/PCIDriver.h"

namespace davoz {
namespace {

using UEFIDeviceSet::Displays;

// Two of these can't be alive at once, because each creates a VM. The machine is declared first
// since the other members are built from it, in declaration order. The fwcfg and ramfb devices get
// weak pointers, so they don't keep the machine alive themselves.
struct Board {
  std::shared_ptr<HVMachine> machine = HVMachine::create(VirtMap::ram, 16, true, 1);
  std::shared_ptr<FwCfg> fwcfg = std::make_shared<FwCfg>(0x0902'0000, std::weak_ptr<GuestMemory>(machine));
  std::shared_ptr<Ramfb> ramfb = std::make_shared<Ramfb>(std::weak_ptr<GuestMemory>(machine));
  BoardBuilder board{machine};

  // Searches the raw bytes of the fw_cfg file directory instead of parsing its entries. The string
  // is built from an iterator range, so zero bytes inside the directory don't cut the search
  // short.
  bool publishesRamfb() const {
    const auto dir = fwcfg->itemBytes(FwCfg::Selector::fileDir);
    return std::string(dir.begin(), dir.end()).find("etc/ramfb") != std::string::npos;
  }
};

// A board in display mode `mode`, with the GPU's 3D layer on and split off when asked.
BoardSpec displayBoardSpec(UEFIDisplayMode mode, bool split3D = false, bool gpu3d = false) {
  BoardSpec spec;
  spec.uefiDisplay.mode = mode;
  spec.gpu.split3D = split3D;
  spec.gpu.gpu3d.enabled = gpu3d;
  return spec;
}

// Runs selectDisplay alone, without buildPCI, so the table covers the choice of devices and not
// their slots. The Ramfb object exists on each Board; what differs by mode is whether its fw_cfg
// file is published.
TEST(UEFIDeviceSet, DisplayModesMakeTheirDevices) {
  struct Case {
    BoardSpec spec;
    UEFIDisplayMode mode;
    bool ramfbFile, gpu, renderGPU, vdisplay;
  };
  using M = UEFIDisplayMode;
  // A render GPU needs a virtio GPU, split3D and the 3D layer together: virtio with both switches
  // gets one, both with split3D alone doesn't. Mode vdisplay makes neither GPU even with both
  // switches on. The empty spec in the first row shows that ramfb is the default mode.
  const Case cases[] = {
      {{}, M::ramfb, true, false, false, false},
      {displayBoardSpec(M::virtio), M::virtio, false, true, false, false},
      {displayBoardSpec(M::both), M::both, true, true, false, false},
      {displayBoardSpec(M::vdisplay), M::vdisplay, true, false, false, true},
      {displayBoardSpec(M::virtio, true, true), M::virtio, false, true, true, false},
      {displayBoardSpec(M::both, true), M::both, true, true, false, false},
      {displayBoardSpec(M::vdisplay, true, true), M::vdisplay, true, false, false, true},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that each row's VM is gone before the next row creates its own. The
    // Displays value below is declared later and is therefore destroyed first.
    Board b;
    const Displays d = UEFIDeviceSet::selectDisplay(c.spec, true, b.machine, b.board, b.ramfb, *b.fwcfg);
    const std::string at = std::string(UEFIDisplayModes::rawValue(c.spec.uefiDisplay.mode)) +
                           (c.spec.gpu.split3D ? " split" : "") + (c.spec.gpu.gpu3d.enabled ? " 3D" : "");
    EXPECT_EQ(d.mode, c.mode) << at;
    EXPECT_EQ(b.publishesRamfb(), c.ramfbFile) << at;
    EXPECT_EQ(d.gpu != nullptr, c.gpu) << at;
    EXPECT_EQ(d.renderGPU != nullptr, c.renderGPU) << at;
    EXPECT_EQ(d.vdisplay != nullptr, c.vdisplay) << at;
  }
}

// One machine at a time: the hypervisor has one VM per process.
TEST(UEFIDeviceSet, SizesClassAndTheRenderOnlyFunction) {
  {
    Board b;
    BoardSpec spec = displayBoardSpec(UEFIDisplayMode::virtio, true, true);
    spec.uefiDisplay.size = {2560, 1440};
    // The class code is expected on both functions below, while the size set above reaches the
    // display GPU alone: the render-only one stays at 1920x1200.
    spec.uefiDisplay.gpuClassCode = 0x038000;
    const Displays d = UEFIDeviceSet::selectDisplay(spec, true, b.machine, b.board, b.ramfb, *b.fwcfg);
    ASSERT_TRUE(d.gpu && d.renderGPU);
    EXPECT_EQ(d.gpu->preferredSize(), (std::pair<int, int>{2560, 1440}));
    EXPECT_EQ(d.renderGPU->preferredSize(), (std::pair<int, int>{1920, 1200}));
    EXPECT_FALSE(d.gpu->renderOnly());
    EXPECT_TRUE(d.renderGPU->renderOnly());
    EXPECT_EQ(d.gpuFunction.classCode, 0x038000u);
    EXPECT_EQ(d.renderGPUFunction.classCode, 0x038000u);
    // 3D lives only on the render-only function, whose host-visible memory maps into the guest.
    EXPECT_EQ(d.gpu->gpu3d(), nullptr);
    ASSERT_TRUE(d.renderGPU->gpu3d());
    // Both callbacks must already be there after selectDisplay, since no PCI set is built in this
    // test.
    EXPECT_TRUE(d.renderGPU->gpu3d()->mapper && d.renderGPU->gpu3d()->unmapper);
  }
  Board v;
  BoardSpec vspec = displayBoardSpec(UEFIDisplayMode::vdisplay);
  vspec.uefiDisplay.size = {1280, 800};
  vspec.vdisplay.cursor = true;
  const Displays vd = UEFIDeviceSet::selectDisplay(vspec, true, v.machine, v.board, v.ramfb, *v.fwcfg);
  ASSERT_TRUE(vd.vdisplay);
  EXPECT_EQ(vd.vdisplay->preferredSize(), (std::pair<int, int>{1280, 800}));
  EXPECT_TRUE(vd.vdisplay->cursorSupported());
}

// The spec asks for a 64-bit BAR in both rows, so the pciWindow64 argument alone makes the
// difference. With the window the region is 1024 MiB (0x4000'0000 bytes); without it the request
// is overruled and the region shrinks to 256 MiB (0x1000'0000 bytes) in a 32-bit BAR.
TEST(UEFIDeviceSet, WithoutA64BitWindowThe3DRegionStaysLow) {
  struct Case {
    bool pciWindow64;
    uint64_t bytes;
    bool bar64;
  } cases[] = {{true, 1024ull << 20, true}, {false, 256ull << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pciWindow64 ? "with a 64-bit window" : "without a 64-bit window");
    Board b;
    // Split is off here, so the 3D layer sits on the display GPU itself and is read from d.gpu
    // below.
    BoardSpec spec = displayBoardSpec(UEFIDisplayMode::virtio, false, true);
    spec.gpu.gpu3d.bar64 = true;
    const Displays d = UEFIDeviceSet::selectDisplay(spec, c.pciWindow64, b.machine, b.board, b.ramfb, *b.fwcfg);
    ASSERT_TRUE(d.gpu && d.gpu->gpu3d());
    EXPECT_EQ(d.gpu->gpu3d()->config().hostVisibleBytes, c.bytes);
    EXPECT_EQ(d.gpu->gpu3d()->config().hostVisibleBAR64, c.bar64);
    auto function = VirtioPCIWindow::make(*b.machine, d.gpu, {}, d.gpuFunction);
    // Checks the PCI function built from the GPU as well as the configuration, because the two
    // must agree. The count is 1 when the host-visible BAR is among the 64-bit prefetchable ones,
    // otherwise 0.
    EXPECT_EQ(function->prefetchable64BitBARs().count(VirtioGPUPCI::hostVisibleBAR) == 1, c.bar64);
  }
}

// The spec asks for ramfb with split 3D, so the result shows that a passed GPU overrides both: the
// mode becomes both and no render-only function is added.
TEST(UEFIDeviceSet, APassedGPUMeansBothWithoutWiringOrRenderFunction) {
  Board b;
  auto passed = VirtioGPU::make(800, 600, 96, false, false, {}, nullptr);
  const Displays d = UEFIDeviceSet::selectDisplay(displayBoardSpec(UEFIDisplayMode::ramfb, true, true), true, b.machine,
                                                  b.board, b.ramfb, *b.fwcfg, passed);
  EXPECT_EQ(d.mode, UEFIDisplayMode::both);
  EXPECT_EQ(d.gpu, passed);
  EXPECT_EQ(d.renderGPU, nullptr);
  EXPECT_FALSE(passed->frameSink()) << "a passed GPU is taken without the framebuffer wiring";
}

TEST(UEFIDeviceSet, GPUFramesGoToTheFramebufferSinkAndTheParavirtualDisplayTakesOver) {
  {
    Board b;
    std::vector<std::tuple<size_t, int, int>> seen;
    // The sink is on the framebuffer before selectDisplay runs, and the GPU must come out holding
    // that same object. Each frame is recorded as its byte count, width and height.
    b.ramfb->setFrameSink(FrameSink::calling([&](std::span<const uint8_t> p, int w, int h) {
      seen.emplace_back(p.size(), w, h);
    }));
    const Displays d =
        UEFIDeviceSet::selectDisplay(displayBoardSpec(UEFIDisplayMode::virtio), true, b.machine, b.board, b.ramfb, *b.fwcfg);
    ASSERT_TRUE(d.gpu);
    ASSERT_EQ(d.gpu->frameSink(), b.ramfb->frameSink()) << "one sink for both devices";
    // A 3 by 2 frame at 4 bytes a pixel is 24 bytes, which is the first number expected in the
    // record.
    const std::vector<uint8_t> pixels(4 * 3 * 2, 7);
    d.gpu->frameSink()->frame(pixels, 3, 2);
    EXPECT_EQ(seen, (std::vector<std::tuple<size_t, int, int>>{{24, 3, 2}}));
  }
  Board v;
  const Displays vd =
      UEFIDeviceSet::selectDisplay(displayBoardSpec(UEFIDisplayMode::vdisplay), true, v.machine, v.board, v.ramfb, *v.fwcfg);
  ASSERT_TRUE(vd.vdisplay && vd.vdisplay->onModeChange);
  EXPECT_FALSE(v.ramfb->paused());
  // The callback is called by hand in place of a guest setting a mode. The third value is the row
  // length: 640 pixels of 4 bytes make 2560.
  vd.vdisplay->onModeChange(VDisplayPCI::Mode{640, 480, 2560, VDisplayPCI::formatXR24, 0});
  EXPECT_TRUE(v.ramfb->paused()) << "an active head hands the screen over";
}

// The USB and audio controllers are made here through addPCI and handed over in the inputs, while
// the displays come from selectDisplay. buildPCI then has to put all of them behind one host,
// which is read back through configuration space.
TEST(UEFIDeviceSet, PCISetPlacesEachDeviceAtItsSlotAndLogsIt) {
  {
    Board b;
    UEFIDeviceSet::Inputs in;
    in.machine = b.machine;
    BoardSpec spec = displayBoardSpec(UEFIDisplayMode::both, true, true);
    spec.uefiDisplay.size = {1024, 768};
    spec.audio.mode = AudioMode::duplex;
    in.displays = UEFIDeviceSet::selectDisplay(spec, true, b.machine, b.board, b.ramfb, *b.fwcfg);
    // addPCI hands the factory the interrupts for the slot. The USB controller takes just the INTx
    // line from them; the sound controller below gets the whole set.
    in.usb = b.board.addPCI(VirtMap::PCISlot::usb,
                            [&](PCIInterrupts irq) { return std::make_shared<XHCIController>(*b.machine, false, false, irq.intx); });
    const auto audio = spec.audio;
    in.audio = b.board.addPCI(VirtMap::PCISlot::audio,
                              [&](PCIInterrupts irq) { return HDAudioController::make(audio, *b.machine, false, irq); });
    in.audioMode = audio.mode;
    ASSERT_TRUE(in.audio);
    // Capturing starts after the devices are made, so the log holds what is written during
    // buildPCI.
    testing::internal::CaptureStderr();
    auto host = UEFIDeviceSet::buildPCI(in, b.board);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(host);
    // The first configuration dword has the vendor in its low half and the device in its high
    // half: 0x1050'1AF4 is device 1050 of vendor 1AF4.
    const std::pair<int, uint32_t> ids[] = {{6, 0x1050'1AF4}, {8, 0x000D'1B36}, {11, 0x0030'1B36}, {13, 0x1050'1AF4}};
    // In configuration space the device number starts at bit 15, so slot 6 on bus 0, function 0 is
    // at offset 6 << 15 = 0x30000.
    for (const auto& [slot, id] : ids) EXPECT_EQ(host->read(uint64_t(slot) << 15, 4), id) << slot;
    // A read from an empty slot returns all ones, which no real vendor and device pair uses.
    EXPECT_EQ(host->read(uint64_t(12) << 15, 4), 0xFFFF'FFFFu) << "no paravirtual display in mode both";
    // The closing bracket and newline belong to the searched text, so an extra word at the end of
    // the line fails the check too.
    EXPECT_NE(log.find("[virtio-gpu pci slot 6 1024x768 mod=both msix]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[virtio-gpu pci slot 13 render-only gpu3d=true msix]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[hda pci slot 11 inout intx]\n"), std::string::npos) << log;
    // Stops the sound device while the machine it was made on still exists.
    in.audio->shutdown();
  }
  Board v;
  UEFIDeviceSet::Inputs only;
  only.machine = v.machine;
  // No size is set, so the log line below must show the default 1920x1200. The cursor switch adds
  // the last word of that line.
  BoardSpec cursorSpec = displayBoardSpec(UEFIDisplayMode::vdisplay);
  cursorSpec.vdisplay.cursor = true;
  only.displays = UEFIDeviceSet::selectDisplay(cursorSpec, true, v.machine, v.board, v.ramfb, *v.fwcfg);
  testing::internal::CaptureStderr();
  auto alone = UEFIDeviceSet::buildPCI(only, v.board);
  const std::string vlog = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(alone) << "the paravirtual display alone needs the PCI host";
  EXPECT_EQ(alone->read(uint64_t(12) << 15, 4), 0x10F7'1AF4u);
  EXPECT_NE(vlog.find("[vdisplay pci slot 12 1af4:10f7 1920x1200 msix cursor]\n"), std::string::npos) << vlog;
}

// The disk's clone warm-up follows the board's configuration, whatever the process environment
// says. A warming disk waits for the image's lock, which the test holds while the set is built.
TEST(UEFIDeviceSet, TheDiskWarmsAsTheBoardConfigurationSays) {
  // The last three rows set the variable against the expected result: "0" where the disk must warm
  // and "1" where it must not. A set that read the environment would fail there.
  struct Case {
    std::optional<bool> board;           // the board configuration's warm-up switch
    std::optional<std::string> process;  // HV_DISK_WARMUP in the process environment
    bool warms;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {false, std::nullopt, false},
      {std::nullopt, "0", true},
      {true, "0", true},
      {false, "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board ? (*c.board ? "on" : "off") : "-") + " / " + c.process.value_or("-"));
    // The variable is set or cleared in each round, so neither the caller's environment nor the
    // row before decides the result. This happens before the building thread starts, so nothing
    // reads the environment while it changes.
    if (c.process) {
      ::setenv("HV_DISK_WARMUP", c.process->c_str(), 1);
    } else {
      ::unsetenv("HV_DISK_WARMUP");
    }
    base::testing::ScratchDir dir("uefi-warm");
    const std::string image = dir / "disk.img";
    SparseDisk::create(image, 1);
    Board b;
    UEFIDeviceSet::Inputs in;
    in.machine = b.machine;
    in.disk = BoardSpec::Disk{image};
    // An empty switch leaves the default of the storage settings in place, and the first row
    // expects that default to warm.
    if (c.board) in.storage.cloneWarmup = *c.board;

    // A flock lock belongs to the open file description, so this separate open blocks the disk's
    // own open even inside one process. LOCK_EX works on a descriptor opened for reading and
    // conflicts with shared locks as well.
    const int holder = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    testing::internal::CaptureStderr();
    // A warming disk blocks inside buildPCI, so the call needs its own thread: this one must stay
    // free to release the lock. With a deferred launch, wait_for would report neither timeout nor
    // ready.
    auto built = std::async(std::launch::async, [&] { return UEFIDeviceSet::buildPCI(in, b.board); });
    if (c.warms) {
      // A timeout is the success here, so each warming row costs the full 200 ms.
      EXPECT_EQ(built.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
          << "the disk did not wait for the image's lock: no warm-up";
    } else {
      // The 20 seconds are just an upper limit for a slow host; wait_for returns as soon as the
      // set is built.
      EXPECT_EQ(built.wait_for(std::chrono::seconds(20)), std::future_status::ready)
          << "the disk waits for the image's lock: it warms";
    }
    ::flock(holder, LOCK_UN);
    ::close(holder);
    // get() must come after the unlock, because in a warming row the thread can't finish before
    // it. The capture ends after get(), when the thread has stopped writing.
    EXPECT_TRUE(built.get()) << "the disk needs the PCI host";
    testing::internal::GetCapturedStderr();
  }
  ::unsetenv("HV_DISK_WARMUP");
}

// HV_DISK_RO holds on this board too: the guest's system disk is a write-protected namespace
// whose writes fail, over an image opened for reading only and shared with other readers, and a
// missing read-only image is not made. Each NVMe controller has a serial of its own.
TEST(UEFIDeviceSet, AReadOnlyDiskIsAWriteProtectedNamespace) {
  base::testing::ScratchDir dir("uefi-ro");
  const std::string image = dir / "disk.img";
  // The install image is blank as well, since the test reads its controller's data and not its
  // content.
  const std::string iso = dir / "install.iso";
  SparseDisk::create(image, 1);
  SparseDisk::create(iso, 1);
  BoardSpec spec;
  spec.disk = BoardSpec::Disk{.path = image, .readOnly = true};
  spec.iso = iso;
  spec.isoBus = BoardSpec::ISOBus::nvme;
  ASSERT_TRUE(spec.disk);
  Board b;
  UEFIDeviceSet::Inputs in;
  in.machine = b.machine;
  in.disk = spec.disk;
  in.isoPath = spec.iso;
  in.isoBus = spec.isoBus;
  testing::internal::CaptureStderr();
  auto host = UEFIDeviceSet::buildPCI(in, b.board);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(host);

  // Collects the access mode of each descriptor whose /proc/self/fd link names the image.
  // Comparing the whole list checks the number of opens along with the mode: a second read-only
  // open would give two entries. A link that can't be read yields an empty path and is skipped.
  std::vector<int> modes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != image) continue;
    modes.push_back(::fcntl(std::stoi(entry.path().filename().string()), F_GETFL) & O_ACCMODE);
  }
  EXPECT_EQ(modes, std::vector<int>{O_RDONLY}) << "the image is opened once, for reading only";

  // The host answers configuration accesses and the memory window covers the BAR addresses. The
  // PCIDriver plays the firmware, setting up a slot before its BAR can be used.
  testsupport::MMIOBus bus;
  bus.attach(host);
  bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
  testsupport::PCIDriver firmware(bus);
  testsupport::GuestRAM ram(*b.machine, b.machine->ramBase(), b.machine->ramBase() + uint64_t(b.machine->ramSize()), 3);
  // Sets up the function in a slot and returns an NVMe driver whose register accesses go through
  // BAR 0. The callbacks copy dev but refer to firmware, so firmware must outlive the drivers.
  auto driverAt = [&](int slot) {
    const auto dev = firmware.setUp(slot);
    EXPECT_EQ(dev.classCode, 0x010802u) << slot;
    return std::make_unique<testsupport::NVMeDriver>(
        [&firmware, dev](uint64_t o, int size) { return firmware.barRead(dev, 0, o, size); },
        [&firmware, dev](uint64_t o, int size, uint64_t v) { firmware.barWrite(dev, 0, o, size, v); }, ram);
  };
  auto disk = driverAt(VirtMap::PCISlot::disk);
  // The order matters: the controller has to be enabled before it takes admin commands, and block
  // commands need the queue pair created next.
  ASSERT_TRUE(disk->enable());
  ASSERT_EQ(disk->createQueuePair(1, 8), 0);
  std::vector<uint8_t> ns, ctrl;
  // The first argument selects the structure: 0 with namespace 1 reads the namespace's data, 1
  // reads the controller's.
  ASSERT_EQ(disk->identify(0, 1, &ns).status, 0);
  EXPECT_EQ(ns[99], 1) << "NSATTR: write protected";
  ASSERT_EQ(disk->identify(1, 0, &ctrl).status, 0);
  EXPECT_EQ(ctrl[525], 0) << "no volatile write cache";
  // The pattern is non-zero while the new image reads as zeros, so the read after the refused
  // write would reveal any byte that got through.
  const std::vector<uint8_t> data(512, 0xA5);
  EXPECT_EQ(disk->writeBlocks(1, 0, data, 512).status, nvme::status::writeToReadOnly);
  std::vector<uint8_t> back;
  EXPECT_EQ(disk->readBlocks(1, 0, 1, 512, back).status, 0);
  EXPECT_EQ(back, std::vector<uint8_t>(512, 0));

  auto install = driverAt(VirtMap::PCISlot::isoNVMe);
  ASSERT_TRUE(install->enable());
  std::vector<uint8_t> isoCtrl;
  ASSERT_EQ(install->identify(1, 0, &isoCtrl).status, 0);
  // The serial number is the 20 bytes at offsets 4 to 23 of the controller data.
  const std::string diskSerial(ctrl.begin() + 4, ctrl.begin() + 24), isoSerial(isoCtrl.begin() + 4, isoCtrl.begin() + 24);
  EXPECT_EQ(diskSerial, NVMeController::serialFor(image, VirtMap::PCISlot::disk));
  EXPECT_NE(diskSerial, isoSerial);

  // Another machine (another open of the image) may read it, none may write it.
  auto another = [&](bool readOnly) -> std::string {
    // A new open counts as another holder of the lock, although it is in the same process. The
    // result is the refusal text, or an empty string when the lock is granted; closing the
    // descriptor gives the lock back.
    const int fd = ::open(image.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::string refusal;
    try {
      ImageLock::hold(fd, image, readOnly);
    } catch (const HVError& e) {
      refusal = e.description();
    }
    ::close(fd);
    return refusal;
  };
  EXPECT_EQ(another(true), "");
  EXPECT_EQ(another(false), ImageLock::refusal(image));
}

// One machine a process: this board needs the other's gone.
TEST(UEFIDeviceSet, AMissingReadOnlyDiskIsNotCreated) {
  base::testing::ScratchDir dir("uefi-ro");
  const std::string missing = dir / "missing.img";
  Board m;
  UEFIDeviceSet::Inputs absent;
  absent.machine = m.machine;
  absent.disk = BoardSpec::Disk{missing, true};
  // The throw alone isn't enough: an image created before the failure would still be left behind,
  // so the path is checked afterwards.
  EXPECT_THROW(UEFIDeviceSet::buildPCI(absent, m.board), HVError);
  EXPECT_FALSE(std::filesystem::exists(missing)) << "a read-only disk is never created";
}


// The open descriptors of this process on `path`.
int descriptorsOn(const std::string& path) {
  // Counts the /proc/self/fd links equal to the path. The kernel reports absolute, resolved paths,
  // so a relative path or one through a symbolic link would count as 0.
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) ++n;
  }
  return n;
}

// Whether another machine could open `path` for writing now: the refusal it would get, or "".
std::string writerRefusal(const std::string& path) {
  // The probe takes a real lock for writing and drops it by closing the descriptor, so it doesn't
  // disturb later checks.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string refusal;
  try {
    ImageLock::hold(fd, path, false);
  } catch (const HVError& e) {
    refusal = e.description();
  }
  ::close(fd);
  return refusal;
}

// An ISO on both buses is opened once: the NVMe drive and the DVD drive read the same bytes
// through that one descriptor, which keeps the ISO locked until the board lets both go.
TEST(UEFIDeviceSet, AnISOOnBothBusesIsOneOpenThatBothDrivesRead) {
  base::testing::ScratchDir dir("uefi-iso");
  const std::string iso = dir / "install.iso";
  std::vector<uint8_t> content(8 * 2048);
  // Without the second term the pattern would repeat every 256 bytes and all sectors would look
  // alike. Adding the sector number tells them apart: sector 3 starts with byte 3, sector 4 with
  // byte 4, so a read from the wrong sector shows.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + i / 2048);
  std::ofstream(iso, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  {
    Board b;
    UEFIDeviceSet::Inputs in;
    in.machine = b.machine;
    in.isoPath = iso;
    in.isoBus = BoardSpec::ISOBus::both;
    testing::internal::CaptureStderr();
    auto host = UEFIDeviceSet::buildPCI(in, b.board);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(host);
    // Counted before writerRefusal, which briefly opens the ISO itself.
    EXPECT_EQ(descriptorsOn(iso), 1);
    EXPECT_EQ(writerRefusal(iso), ImageLock::refusal(iso));

    testsupport::MMIOBus bus;
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    testsupport::PCIDriver firmware(bus);
    testsupport::GuestRAM ram(*b.machine, b.machine->ramBase(), b.machine->ramBase() + uint64_t(b.machine->ramSize()), 3);
    // Bytes 6144 to 10239 of the ISO. Both drives are asked for the same range, block 3 and a
    // length of 2 blocks of 2048 bytes.
    const std::vector<uint8_t> sectors3and4(content.begin() + 3 * 2048, content.begin() + 5 * 2048);

    const auto nvmeDev = firmware.setUp(VirtMap::PCISlot::isoNVMe);
    ASSERT_EQ(nvmeDev.classCode, NVMeController::kClassCode);
    testsupport::NVMeDriver nvme(
        [&firmware, nvmeDev](uint64_t o, int size) { return firmware.barRead(nvmeDev, 0, o, size); },
        [&firmware, nvmeDev](uint64_t o, int size, uint64_t v) { firmware.barWrite(nvmeDev, 0, o, size, v); }, ram);
    ASSERT_TRUE(nvme.enable());
    ASSERT_EQ(nvme.createQueuePair(1, 8), 0);
    std::vector<uint8_t> viaNVMe;
    EXPECT_EQ(nvme.readBlocks(1, 3, 2, 2048, viaNVMe).status, 0);
    EXPECT_EQ(viaNVMe, sectors3and4);

    const auto ahciDev = firmware.setUp(VirtMap::PCISlot::isoAHCI);
    ASSERT_EQ(ahciDev.classCode, 0x010601u);
    testsupport::AHCIDriver dvd(firmware, ahciDev, ram);
    dvd.start();
    EXPECT_EQ(dvd.packet(testsupport::AHCIDriver::read10(3, 2), {2 * 2048}).data(), sectors3and4);
    // The medium has 8 sectors, 0 to 7, so sector 8 is the first one outside it.
    EXPECT_FALSE(dvd.packet(testsupport::AHCIDriver::read10(8, 1), {2048}).ok()) << "past the medium's end";

    host.reset();
  }
  // The block has ended, so the bus, the inputs and the board are gone too, and with them the
  // holders of the descriptor. The count must drop to 0 and a writer must get the lock.
  EXPECT_EQ(descriptorsOn(iso), 0);
  EXPECT_EQ(writerRefusal(iso), "");
}

// A bad ISO is refused by its one open, in the words of the first bus that opens it: NVMe's on
// both buses, the DVD drive's on AHCI alone.
TEST(UEFIDeviceSet, ABadISOIsRefusedInTheWordsOfItsFirstBus) {
  base::testing::ScratchDir dir("uefi-iso");
  const std::string missing = dir / "absent.iso";
  const std::string small = dir / "small.iso";
  std::ofstream(small, std::ios::binary) << std::string(1000, 'x');
  const std::string written = dir / "written.iso";
  // Two whole blocks of 2048 bytes, so the size is acceptable and the lock is what causes the
  // refusal.
  std::ofstream(written, std::ios::binary) << std::string(4096, 'x');
  const int writer = ::open(written.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The descriptor stays open until after the loop, because closing it would release the lock that
  // the last two rows depend on.
  ImageLock::hold(writer, written, false);  // another machine writes it
  using Bus = BoardSpec::ISOBus;
  // The lock refusal is the same text on either bus, unlike the refusals for a file that can't be
  // opened.
  const struct {
    Bus bus;
    std::string path;
    std::string refusal;
  } cases[] = {
      {Bus::both, missing, "NVMe imajı açılamadı: " + missing + " (No such file or directory)"},
      {Bus::nvme, missing, "NVMe imajı açılamadı: " + missing + " (No such file or directory)"},
      {Bus::ahci, missing, "ISO açılamadı: " + missing},
      {Bus::both, small, "NVMe imajı açılamadı: " + small + " (bir bloktan küçük: 1000 bayt, blok 2048 bayt)"},
      {Bus::both, written, ImageLock::refusal(written)},
      {Bus::ahci, written, ImageLock::refusal(written)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.bus == Bus::both ? " on both buses" : c.bus == Bus::nvme ? " on NVMe" : " on AHCI"));
    Board b;
    UEFIDeviceSet::Inputs in;
    in.machine = b.machine;
    in.isoPath = c.path;
    in.isoBus = c.bus;
    // Stays in place if buildPCI throws nothing, so an ISO that is wrongly taken shows up as
    // "accepted" in the failure.
    std::string refusal = "accepted";
    try {
      UEFIDeviceSet::buildPCI(in, b.board);
    } catch (const HVError& e) {
      refusal = e.description();
    }
    EXPECT_EQ(refusal, c.refusal);
    // The 1 for the written ISO is the test's own writer descriptor.
    EXPECT_EQ(descriptorsOn(c.path), c.path == written ? 1 : 0) << "a refused open leaves nothing open";
  }
  ::close(writer);
}

}  // namespace
}  // namespace davoz
