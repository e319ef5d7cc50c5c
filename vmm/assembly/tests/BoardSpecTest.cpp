// The Linux board built from its settings: each device on its slot of the map, and only the
// devices the settings ask for.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/testing/ScratchDir.h"
#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/LinuxBoard.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/storage/SparseDisk.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"

namespace davoz {
namespace {

// The attached bus window carrying a virtio device; null when the device is on none.
std::shared_ptr<VirtioMMIOWindow> windowOf(const HVMachine& machine, const std::shared_ptr<VirtioDevice>& device) {
  for (const auto& attachedDevice : machine.devices()) {
    auto window = std::dynamic_pointer_cast<VirtioMMIOWindow>(attachedDevice);
    if (device && window && window->device() == device) return window;
  }
  return nullptr;
}

// The boot menu wait the board reads and the one fw_cfg then publishes, with and without an
// installation image.
TEST(LinuxBoardTest, PutsEachRequestedDeviceOnItsSlotOfTheMap) {
  namespace M = VirtMap;
  base::testing::ScratchDir dir("linux-board");
  const std::string image = dir / "disk.img";
  SparseDisk::create(image, 1);
  auto machine = HVMachine::create(M::ram, 256, true, 1);
  BoardSpec spec;
  spec.disk = BoardSpec::Disk{.path = image};
  spec.display.linuxGPU = true;
  auto board = LinuxBoard::build(machine, spec, nullptr);

  ASSERT_TRUE(board->disk());
  const auto disk = windowOf(*machine, board->disk());
  ASSERT_TRUE(disk) << "the disk is on the bus";
  EXPECT_EQ(disk->base(), M::virtioMMIOBase(M::MMIOSlot::disk));
  EXPECT_EQ(disk->spi(), M::SPI::virtioMMIO(M::MMIOSlot::disk));
  EXPECT_EQ(disk->typeName(), "VirtioBlk");
  EXPECT_FALSE(board->network()) << "no frame socket, no network";
  const auto& display = board->display();
  ASSERT_TRUE(display.gpu && display.keyboard && display.tablet);
  // Each window goes by the name its device has always had in the exit statistics.
  struct Placed {
    std::shared_ptr<VirtioDevice> device;
    int slot;
    const char* typeName;
  };
  for (const auto& [device, slot, typeName] : std::vector<Placed>{
           {display.gpu, M::MMIOSlot::gpu, "VirtioGPU"},
           {display.keyboard, M::MMIOSlot::keyboard, "VirtioInput"},
           {display.tablet, M::MMIOSlot::tablet, "VirtioInput"},
           {board->agentSerial(), M::MMIOSlot::agentPort, "VirtioSerialMMIO"}}) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(device);
    const auto window = windowOf(*machine, device);
    ASSERT_TRUE(window) << "the device is on the bus";
    EXPECT_EQ(window->base(), M::virtioMMIOBase(slot));
    EXPECT_EQ(window->spi(), M::SPI::virtioMMIO(slot));
    EXPECT_EQ(window->typeName(), typeName);
  }
}

TEST(LinuxBoardTest, TheNetworkCardTakesItsSlotWithTheFrameSocket) {
  namespace M = VirtMap;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  {
    auto machine = HVMachine::create(M::ram, 256, true, 1);
    BoardSpec spec;
    spec.agentPort = false;
    spec.network.fd = fds[0];
    auto board = LinuxBoard::build(machine, spec, nullptr);
    ASSERT_TRUE(board->network());
    EXPECT_EQ(board->network()->mac(), (std::vector<uint8_t>{0x02, 0x48, 0x56, 0x00, 0x00, 0x01}));
    const auto window = windowOf(*machine, board->network());
    ASSERT_TRUE(window) << "the card is on the bus";
    EXPECT_EQ(window->base(), M::virtioMMIOBase(M::MMIOSlot::network));
    EXPECT_EQ(window->spi(), M::SPI::virtioMMIO(M::MMIOSlot::network));
    EXPECT_EQ(window->typeName(), "VirtioNet");
    const auto links = NetworkLinkControl::linksAmong(machine->devices());
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].get(), static_cast<NetworkLinkControl*>(board->network().get()));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LinuxBoardTest, LeavesOutWhatTheSettingsDoNotAskFor) {
  auto machine = HVMachine::create(VirtMap::ram, 256, true, 1);
  const size_t before = machine->devices().size();
  // A vmnet mode the Linux board does not know is ignored, not refused.
  BoardSpec spec;
  spec.agentPort = false;
  spec.network.vmnet = "bridged";
  auto board = LinuxBoard::build(machine, spec, nullptr);
  EXPECT_FALSE(board->disk());
  EXPECT_FALSE(board->network());
  EXPECT_FALSE(board->display().gpu);
  EXPECT_FALSE(board->agentSerial());
  // Only the console, which every board has.
  ASSERT_EQ(machine->devices().size(), before + 1);
  EXPECT_EQ(machine->devices()[before], board->console());
}

TEST(LinuxBoardTest, AnImageThatCannotBeOpenedFailsTheBuild) {
  base::testing::ScratchDir dir("linux-board");
  auto machine = HVMachine::create(VirtMap::ram, 256, true, 1);
  BoardSpec spec;
  spec.disk = BoardSpec::Disk{.path = dir / "missing.img"};
  EXPECT_THROW(LinuxBoard::build(machine, spec, nullptr), HVError);
}

}  // namespace
}  // namespace davoz
