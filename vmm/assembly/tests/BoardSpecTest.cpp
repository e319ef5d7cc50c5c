// The Linux board built from its settings: each device on its slot of the map, and only the
// devices the settings ask for.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/ScratchDir.h"
#include "vmm/assembly/BoardSpec.h"
#include "vmm/assembly/LinuxBoard.h"
#include "vmm/machine/FwCfg.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/VirtMap.h"
#include "vmm/storage/SparseDisk.h"

namespace davoz {
namespace {

bool attached(const HVMachine& machine, const std::shared_ptr<MMIODevice>& device) {
  const auto list = machine.devices();
  return device && std::find(list.begin(), list.end(), device) != list.end();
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
  EXPECT_TRUE(attached(*machine, board->disk()));
  EXPECT_EQ(board->disk()->base(), M::virtioMMIOBase(M::MMIOSlot::disk));
  EXPECT_EQ(board->disk()->spi(), M::SPI::virtioMMIO(M::MMIOSlot::disk));
  EXPECT_FALSE(board->network()) << "no frame socket, no network";
  const auto& display = board->display();
  ASSERT_TRUE(display.gpu && display.keyboard && display.tablet);
  for (const auto& [device, slot] : std::vector<std::pair<std::shared_ptr<VirtioMMIODevice>, int>>{
           {display.gpu, M::MMIOSlot::gpu},
           {display.keyboard, M::MMIOSlot::keyboard},
           {display.tablet, M::MMIOSlot::tablet},
           {board->agentSerial(), M::MMIOSlot::agentPort}}) {
    SCOPED_TRACE(slot);
    ASSERT_TRUE(device);
    EXPECT_TRUE(attached(*machine, device));
    EXPECT_EQ(device->base(), M::virtioMMIOBase(slot));
    EXPECT_EQ(device->spi(), M::SPI::virtioMMIO(slot));
  }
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
  EXPECT_EQ(machine->devices().size(), before);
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
