// Suspend records written before the GPU stopped knowing its bus (OldGPURecords.h): the same
// states still save to exactly those bytes, and the old records restore through the windows.
#include <gtest/gtest.h>

#include <vector>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/display/virtiogpu/tests/GPURig.h"
#include "vmm/display/virtiogpu/tests/OldGPURecords.h"

namespace davoz {
namespace {

using gputest::pattern;
using gputest::Rig;
using D = testsupport::VirtioGPUDriver;

Rig::Options blobRig(uint64_t features) {
  Rig::Options o;
  o.settings.blob = true;
  o.features = features;
  return o;
}

constexpr uint64_t kBlobFeatures = VirtioPCITransport::featureVersion1 | VirtioGPU::featureResourceBlob;

std::vector<uint8_t> saved(Snapshotable& record) {
  StateWriter w;
  record.snapshotSave(w);
  return w.data;
}

// The state kOldPCIRecord was saved from.
void buildOldPCIState(Rig& rig) {
  rig.showResource(3, 1, 4, 2, pattern(4 * 2 * 4, 7));
  auto pages = rig.gpu->scatteredPages(4096);
  ASSERT_EQ(rig.run(D::createBlob(9, pages, 4096)), gpu::OK_NODATA);
  rig.device->setPreferredSize(1280, 800);
}

TEST(OldGPURecords, APCIStateSavesTheBytesItAlwaysHad) {
  Rig rig(blobRig(kBlobFeatures));
  buildOldPCIState(rig);
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-gpu-blob");
  const std::vector<uint8_t> old(std::begin(gputest::kOldPCIRecord), std::end(gputest::kOldPCIRecord));
  EXPECT_EQ(saved(*rig.window), old);
}

TEST(OldGPURecords, AnOldPCIRecordRestoresTransportAndDevice) {
  Rig rig(blobRig(0));  // no driver yet: the transport is fresh
  ASSERT_EQ(rig.driver->status(), 0u);
  const std::vector<uint8_t> old(std::begin(gputest::kOldPCIRecord), std::end(gputest::kOldPCIRecord));
  StateReader reader(old, "virtio-gpu-blob");
  rig.window->snapshotRestore(reader, rig.window->snapshotVersion());
  EXPECT_TRUE(reader.atEnd());
  rig.window->snapshotResumed();

  // The transport's part: the driver's status, features and the configuration generation.
  EXPECT_EQ(rig.driver->status(), 0x0Fu);
  EXPECT_EQ(rig.device->negotiatedFeatures(), kBlobFeatures);
  EXPECT_EQ(rig.driver->common(21, 1), 1u) << "the display change counted once";
  // The device's part: the size, the pending display event and the picture shown again.
  EXPECT_EQ(rig.device->preferredSize(), EDID::Size(1280, 800));
  EXPECT_EQ(rig.driver->deviceConfig(0, 4), VirtioGPU::eventDisplay);
  EXPECT_TRUE(rig.device->isResource2D(3));
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_EQ(rig.frames[0].pixels, pattern(4 * 2 * 4, 7)) << "format 1 is the host's own order";
  EXPECT_EQ(saved(*rig.window), old);
}

// The state kOldMMIORecord was saved from, on a 640x480 GPU in its window.
struct OldMMIORig {
  testsupport::FakeGuestRAM memory{gputest::kRAM, 2 << 20};
  testsupport::GuestRAM ram{memory, gputest::kRAM, gputest::kRAM + (2 << 20), 5};
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();
  std::shared_ptr<VirtioGPU> card = VirtioGPU::makeSimple2D(640, 480);
  std::shared_ptr<VirtioMMIOWindow> window =
      VirtioMMIOWindow::make(memory, 0x0B01'0400, 4, card, line->line(4), VirtioGPUMMIO::placement());
  std::vector<std::vector<uint8_t>> frames;
  OldMMIORig() {
    card->setFrameSink(
        FrameSink::calling([this](std::span<const uint8_t> p, int, int) { frames.emplace_back(p.begin(), p.end()); }));
  }
  void buildOldState() {
    window->write(0x070, 4, 0);
    testsupport::VirtQueueDriver control(ram, 64);
    testsupport::setUpMMIOQueue(*window, 0, control);
    D g(ram, control, [&] { window->write(0x050, 4, 0); });
    ASSERT_EQ(g.status(D::create2D(5, 2, 4, 4)), gpu::OK_NODATA);
    auto pages = g.scatteredPages(64);
    g.writeThrough(pages, 0, pattern(64, 3));
    ASSERT_EQ(g.status(D::attachBacking(5, pages)), gpu::OK_NODATA);
    ASSERT_EQ(g.status(D::transfer(5, {0, 0, 4, 4}, 0)), gpu::OK_NODATA);
    ASSERT_EQ(g.status(D::setScanout(5, {1, 1, 2, 3})), gpu::OK_NODATA);
  }
};

TEST(OldGPURecords, AnMMIOStateSavesTheBytesItAlwaysHad) {
  OldMMIORig rig;
  rig.buildOldState();
  EXPECT_EQ(rig.window->snapshotKind(), "virtio-gpu-mmio");
  const std::vector<uint8_t> old(std::begin(gputest::kOldMMIORecord), std::end(gputest::kOldMMIORecord));
  EXPECT_EQ(saved(*rig.window), old);
}

TEST(OldGPURecords, AnOldMMIORecordRestoresRegistersAndDevice) {
  OldMMIORig rig;
  const std::vector<uint8_t> old(std::begin(gputest::kOldMMIORecord), std::end(gputest::kOldMMIORecord));
  StateReader reader(old, "virtio-gpu-mmio");
  rig.window->snapshotRestore(reader, rig.window->snapshotVersion());
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(rig.line->levels().empty()) << "nothing is raised before resume";
  rig.window->snapshotResumed();

  // The registers: the pending used-buffer interrupt, raised again on resume; queue 0's ring.
  EXPECT_EQ(rig.window->read(0x060, 4), 1u);  // InterruptStatus
  ASSERT_FALSE(rig.line->levels().empty());
  EXPECT_TRUE(rig.line->levels().back());
  rig.window->write(0x030, 4, 0);  // QueueSel
  EXPECT_EQ(rig.window->read(0x044, 4), 1u) << "queue 0 ready";
  // The device: the cropped scan-out of resource 5 shown again, 2x3 pixels of its rows 1-3.
  ASSERT_EQ(rig.frames.size(), 1u);
  const auto guest = pattern(64, 3);
  std::vector<uint8_t> crop;
  for (int row = 1; row <= 3; ++row) {
    crop.insert(crop.end(), guest.begin() + row * 16 + 4, guest.begin() + row * 16 + 12);
  }
  EXPECT_EQ(rig.frames[0], crop);
  EXPECT_EQ(saved(*rig.window), old);
}

}  // namespace
}  // namespace davoz
