// Suspend records written before the GPU stopped knowing its bus (OldGPURecords.h): the same
// states still save to exactly those bytes, and the old records restore through the windows.
#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
}  // namespace davoz
