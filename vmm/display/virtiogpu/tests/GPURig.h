#pragma once
// The virtio-gpu PCI function on a PCI host over memfd-backed guest RAM, enumerated and driven
// through the modern transport by the test-side drivers, with every frame and callback recorded.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/machine/tests/LineLog.h"
#include "vmm/display/virtiogpu/VirtioGPU.h"
#include "vmm/display/virtiogpu/VirtioGPUPCI.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/testsupport/VirtioGPUDriver.h"

namespace davoz::gputest {

using testsupport::VirtioGPUDriver;
using Entry = VirtioGPUDriver::Entry;

inline constexpr uint64_t kRAM = 0x4000'0000;
inline constexpr uint64_t kRAMSize = 64ull << 20;
inline constexpr int kSlot = 6;

struct Frame {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  std::optional<gpu::DirtyRect> dirty;  // set for onFrameDirty
};

struct Rig {
  struct Options {
    bool msix = false;
    int width = 1024, height = 768;
    bool requireEDID = false;
    bool renderOnly = false;
    std::optional<VirtioPCILayout> layout = VirtioPCILayout::compact;
    VirtioGPUSettings settings;
    VirtioGPU3D::Factory factory;  // none: no 3D layer
    uint64_t features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID;
  };

  testsupport::MemfdGuestRAM memory{kRAM, kRAMSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kRAMSize, 17};
  base::TestClock clock;
  std::shared_ptr<machinetest::LineLog> gic = machinetest::LineLog::make();  // the host's SPIs
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>(PCIHost::Options{.intx = gic->fourLines(PCIHost::firstSPI)});
  testsupport::MMIOBus bus;
  testsupport::PCIDriver firmware{bus};
  std::shared_ptr<VirtioGPU> device;
  std::shared_ptr<VirtioPCIWindow> window;  // the GPU's PCI function
  std::unique_ptr<testsupport::VirtioPCIDriver> driver;
  std::unique_ptr<VirtioGPUDriver> gpu;
  std::vector<Frame> frames;       // onFrame
  std::vector<Frame> dirtyFrames;  // onFrameDirty
  std::vector<bool> scanoutChanges, ownershipChanges, lines;

  Rig() : Rig(Options{}) {}
  explicit Rig(const Options& o) {
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    VirtioGPUSettings settings = o.settings;
    if (o.layout) settings.layout = *o.layout;
    device = VirtioGPU::make(o.width, o.height, 96, o.requireEDID, o.renderOnly, settings,
                             o.factory ? o.factory(settings.gpu3d, memory) : nullptr, clock);
    gic->onLevel = [this](bool level) { lines.push_back(level); };
    window = VirtioPCIWindow::make(memory, device, PCIInterrupts{host->intxLine(kSlot), {}},
                                   VirtioGPUPCI::placement(*device, settings, o.msix, 0x030000));
    host->add(window, kSlot);
    device->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> p, int w, int h) {
      frames.push_back({{p.begin(), p.end()}, w, h, std::nullopt});
    }));
    device->setOnFrameDirty([this](std::span<const uint8_t> p, int w, int h, gpu::DirtyRect d) {
      dirtyFrames.push_back({{p.begin(), p.end()}, w, h, d});
    });
    device->setOnScanoutChange([this](bool on) { scanoutChanges.push_back(on); });
    device->setOnDisplayOwnershipChange([this](bool on) { ownershipChanges.push_back(on); });
    driver = std::make_unique<testsupport::VirtioPCIDriver>(firmware, firmware.setUp(kSlot), ram);
    if (o.features) start(o.features);
  }

  // Feature negotiation, both queues, DRIVER_OK.
  void start(uint64_t features) {
    EXPECT_TRUE(driver->negotiate(features));
    auto& control = driver->setUpQueue(0, 64);
    driver->setUpQueue(1, 16);
    driver->driverOK();
    gpu = std::make_unique<VirtioGPUDriver>(ram, control, [this] { driver->kick(0); });
  }

  uint32_t run(const std::vector<uint8_t>& request) { return gpu->status(request); }

  // A resource of the given format with a scattered backing holding `pixels`, transferred and
  // shown over its whole size.
  std::vector<Entry> showResource(uint32_t id, uint32_t format, uint32_t w, uint32_t h,
                                  const std::vector<uint8_t>& pixels) {
    EXPECT_EQ(run(VirtioGPUDriver::create2D(id, format, w, h)), gpu::OK_NODATA);
    auto pages = gpu->scatteredPages(pixels.size());
    gpu->writeThrough(pages, 0, pixels);
    EXPECT_EQ(run(VirtioGPUDriver::attachBacking(id, pages)), gpu::OK_NODATA);
    EXPECT_EQ(run(VirtioGPUDriver::transfer(id, {0, 0, w, h}, 0)), gpu::OK_NODATA);
    EXPECT_EQ(run(VirtioGPUDriver::setScanout(id, {0, 0, w, h})), gpu::OK_NODATA);
    return pages;
  }
};

// Bytes that differ from pixel to pixel and channel to channel.
inline std::vector<uint8_t> pattern(size_t bytes, uint32_t seed = 1) {
  std::vector<uint8_t> p(bytes);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

// The host layout of guest pixels in a format: its blue, green and red bytes, then 255.
inline std::vector<uint8_t> toHost(const std::vector<uint8_t>& guest, uint32_t format) {
  const gpu::PixelFormat* f = gpu::pixelFormat(format);
  std::vector<uint8_t> out(guest.size());
  for (size_t i = 0; i + 3 < guest.size(); i += 4) {
    out[i] = guest[i + f->blue];
    out[i + 1] = guest[i + f->green];
    out[i + 2] = guest[i + f->red];
    out[i + 3] = 255;
  }
  return out;
}

}  // namespace davoz::gputest
