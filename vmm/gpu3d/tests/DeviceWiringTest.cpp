// The virtio-gpu PCI device with the real 3D layer behind it, driven through its control queue.
#include <gtest/gtest.h>

#include "vmm/display/virtiogpu/tests/GPURig.h"
#include "vmm/gpu3d/VirtioGPU3DLayer.h"

namespace davoz::gputest {
namespace {

using D = VirtioGPUDriver;
using namespace gpu;

TEST(GPU3DDevice, GuestBlobsShowThroughTheLayer) {
  Rig::Options o;
  o.settings.gpu3d.enabled = true;
  o.settings.gpu3d.hostVisibleMiB = 16;
  o.factory = VirtioGPU3D::make;
  o.features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureEDID | 0x1 | 0x8;
  Rig rig(o);
  // The device hands out its 3D layer through a more general type; the cast confirms that the
  // factory set above really produced this class and gives access to owns() and stats().
  auto layer = std::dynamic_pointer_cast<VirtioGPU3DLayer>(rig.device->gpu3d());
  ASSERT_TRUE(layer);
  EXPECT_EQ(rig.window->barSizes()[2], 16u << 20);
  EXPECT_EQ(rig.driver->deviceConfig(12, 4), 0u) << "the loopback renderer offers no capsets";
  auto info = D::header(GET_CAPSET_INFO);
  info.resize(32, 0);
  EXPECT_EQ(rig.run(info), 0x1205u);

  auto pages = rig.gpu->scatteredPages(16384);
  auto guest = pattern(16384);
  // The pattern is written through scattered pages, so a correct frame shows that the layer
  // gathers the blob's pages in order. The 32 by 32 scan-out has a stride of 128, 4 bytes a pixel,
  // and so takes the first 32 * 128 = 4096 bytes.
  rig.gpu->writeThrough(pages, 0, guest);
  ASSERT_EQ(rig.run(D::createBlob(9, pages, 16384)), OK_NODATA);
  EXPECT_TRUE(layer->owns(9));
  ASSERT_EQ(rig.run(D::setScanoutBlob({9, 32, 32, 1, 128, 0, {0, 0, 32, 32}})), OK_NODATA);
  ASSERT_EQ(rig.run(D::flush(9, {0, 0, 32, 32})), OK_NODATA);
  ASSERT_EQ(rig.frames.size(), 1u);
  EXPECT_TRUE(std::equal(rig.frames[0].pixels.begin(), rig.frames[0].pixels.end(), guest.begin()));
  ASSERT_EQ(rig.run(D::unref(9)), OK_NODATA);
  // One unref has to take effect on both sides: the device stops scanning out and the layer gives
  // up the id.
  EXPECT_FALSE(rig.device->isScanoutActive());
  EXPECT_FALSE(layer->owns(9));
  EXPECT_EQ(layer->stats().ok.at(0x10c), 1);
}

}  // namespace
}  // namespace davoz::gputest
