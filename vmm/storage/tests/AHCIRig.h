#pragma once
// A machine for AHCI tests: guest RAM, the PCI host with its memory window, the controller at a
// slot with its INTx line logged, the test firmware and an AHCI driver; plus images whose every
// byte is known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "base/testing/ScratchDir.h"
#include "vmm/pci/PCIHost.h"
#include "vmm/storage/AHCIController.h"
#include "vmm/storage/AHCIDefs.h"
#include "vmm/testsupport/AHCIDriver.h"

namespace davoz::ahcitest {

inline constexpr uint64_t kRAM = 0x4000'0000;
inline constexpr uint64_t kRAMSize = 8 << 20;
inline constexpr int kSlot = 1;

// The byte at an image offset: differs between neighbouring sectors and within a sector.
inline uint8_t patternByte(uint64_t offset) {
  return static_cast<uint8_t>(offset ^ (offset >> 8) * 31 ^ (offset >> 16) * 7);
}

inline std::vector<uint8_t> patternBytes(uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = patternByte(offset + i);
  return out;
}

// An image file of `bytes` pattern bytes in a scratch folder.
struct Image {
  base::testing::ScratchDir dir{"ahci"};
  std::string path = dir / "disc.iso";
  explicit Image(size_t bytes) {
    auto content = patternBytes(0, bytes);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  // A sparse file of that size (reads as zeros).
  static std::unique_ptr<Image> sparse(uint64_t bytes) {
    auto image = std::make_unique<Image>(0);
    EXPECT_EQ(::truncate(image->path.c_str(), static_cast<off_t>(bytes)), 0);
    return image;
  }
};

struct Machine {
  testsupport::FakeGuestRAM memory{kRAM, kRAMSize};
  testsupport::GuestRAM ram{memory, kRAM, kRAM + kRAMSize};
  std::shared_ptr<PCIHost> host = std::make_shared<PCIHost>();
  testsupport::MMIOBus bus;
  testsupport::PCIDriver firmware{bus};
  std::shared_ptr<AHCIController> controller;
  std::vector<bool> lines;  // every change of the controller's INTx output
  std::shared_ptr<machinetest::LineLog> intx = machinetest::LineLog::make();
  std::unique_ptr<testsupport::AHCIDriver> driver;

  explicit Machine(const std::string& isoPath, bool trace = false) {
    bus.attach(host);
    bus.attach(std::make_shared<PCIMemoryWindow>(*host, PCIHost::mmioBase, PCIHost::mmioSize));
    intx->onLevel = [this](bool level) { lines.push_back(level); };
    controller = std::make_shared<AHCIController>(DiskImage::openISO(isoPath), memory, AHCIController::Config{trace},
                                                  intx->line());
    host->add(controller, kSlot);
    driver = std::make_unique<testsupport::AHCIDriver>(firmware, firmware.setUp(kSlot), ram);
  }
  testsupport::AHCIDriver& ahci() { return *driver; }
  bool lineHigh() const { return !lines.empty() && lines.back(); }
};

}  // namespace davoz::ahcitest
