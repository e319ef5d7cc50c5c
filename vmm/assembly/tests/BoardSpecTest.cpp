// The board's settings as the runner hands them in, and the Linux board built from them: each
// device on its slot of the map, and only the devices the settings ask for.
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

TEST(BoardSpecTest, ReadsEachSettingAndFallsBackOnUnusableText) {
  struct Case {
    const char* what;
    BoardSpec::Settings env;
    std::function<void(const BoardSpec&)> check;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, [](const BoardSpec& s) {
         EXPECT_FALSE(s.disk);
         EXPECT_FALSE(s.iso);
         EXPECT_FALSE(s.network.fd);
         EXPECT_FALSE(s.network.vmnet);
         EXPECT_FALSE(s.display.window);
         EXPECT_TRUE(s.input.usb);
         EXPECT_TRUE(s.agentPort);
       }},
      {"a disk with its size and read-only flag", {{"HV_DISK", "/d.img"}, {"HV_DISK_RO", "1"}, {"HV_DISK_GB", "8"}},
       [](const BoardSpec& s) {
         ASSERT_TRUE(s.disk);
         EXPECT_EQ(*s.disk, (BoardSpec::Disk{"/d.img", true, 8}));
       }},
      {"an empty disk and ISO are none", {{"HV_DISK", ""}, {"HV_ISO", ""}, {"HV_ISO2", "/b.iso"}},
       [](const BoardSpec& s) {
         EXPECT_FALSE(s.disk);
         EXPECT_FALSE(s.iso);
         EXPECT_EQ(s.iso2, "/b.iso");
       }},
      {"a size that is no number keeps 64 GB", {{"HV_DISK", "/d.img"}, {"HV_DISK_GB", "8x"}},
       [](const BoardSpec& s) {
         ASSERT_TRUE(s.disk);
         EXPECT_EQ(s.disk->sizeGB, 64);
         EXPECT_FALSE(s.disk->readOnly);
       }},
      {"a frame socket", {{"HV_NET_FD", "7"}, {"HV_VMNET", "shared"}}, [](const BoardSpec& s) {
         EXPECT_EQ(s.network.fd, 7);
         EXPECT_EQ(s.network.vmnet, "shared");
       }},
      {"a socket that is not a whole 32-bit number is none", {{"HV_NET_FD", "4294967296"}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.network.fd); }},
      {"a socket with trailing text is none", {{"HV_NET_FD", "3 "}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.network.fd); }},
      {"an address", {{"HV_NET_MAC", "02:11:22:33:44:55"}}, [](const BoardSpec& s) {
         EXPECT_EQ(s.network.mac, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
       }},
      {"a window with the guest on its GPU, no USB, no agent",
       {{"HV_WINDOW", "1"}, {"HV_DISPLAY", "virtio"}, {"HV_USB", "0"}, {"HV_AGENT", "0"}},
       [](const BoardSpec& s) {
         EXPECT_TRUE(s.display.window);
         EXPECT_TRUE(s.display.windowGPUOnBoard);
         EXPECT_FALSE(s.input.usb);
         EXPECT_FALSE(s.agentPort);
       }},
      {"the firmware's defaults", {}, [](const BoardSpec& s) {
         EXPECT_EQ(s.firmware, (BoardSpec::Firmware{true, true, false, std::nullopt, std::nullopt}));
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::both);
       }},
      {"no tables, no button, EDID, a resolution, the ISO on AHCI",
       {{"HV_ACPI", "0"}, {"HV_PWRBTN", "0"}, {"HV_EDID_ACPI", "1"}, {"HV_RESOLUTION", "1280x800"},
        {"HV_ISO_BUS", "ahci"}, {"HV_BOOT_MENU_WAIT", " 2500\t"}},
       [](const BoardSpec& s) {
         EXPECT_EQ(s.firmware,
                   (BoardSpec::Firmware{false, false, true, UEFIVarStore::Resolution{1280, 800}, 2500}));
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::ahci);
       }},
      {"an unusable resolution and an unknown bus are none and both",
       {{"HV_RESOLUTION", "huge"}, {"HV_ISO_BUS", "scsi"}, {"HV_BOOT_MENU_WAIT", "70000"}}, [](const BoardSpec& s) {
         EXPECT_FALSE(s.firmware.resolution);
         EXPECT_FALSE(s.firmware.bootMenuWait);
         EXPECT_EQ(s.isoBus, BoardSpec::ISOBus::both);
       }},
      {"the disk controllers' and the sound card's own settings",
       {{"HV_NVME_QUEUES", "4"}, {"HV_DISK_WARMUP", "0"}, {"HV_AUDIO", "out"}}, [](const BoardSpec& s) {
         EXPECT_EQ(s.storage, (StorageSettings{false, true, 3}));
         EXPECT_EQ(s.audio.mode, AudioMode::output);
       }},
      {"the game devices follow their setting, any case", {{"HV_GAME_USB", "On"}},
       [](const BoardSpec& s) { EXPECT_TRUE(s.input.usbGameDevices); }},
      {"an unknown game-device setting keeps them off", {{"HV_GAME_USB", "belki"}},
       [](const BoardSpec& s) { EXPECT_FALSE(s.input.usbGameDevices); }},
      {"the shared folders' device",
       {{"HV_SHARES", R"([{"name":"docs","path":"/s","readOnly":true}])"}, {"HV_TRACE_FS", "1"}},
       [](const BoardSpec& s) {
         EXPECT_EQ(s.sharedFolders, (VirtioFSSettings{true, true, {ShareSpec("docs", "/s", true)}}));
       }},
      {"only exactly 1 turns the window and the Linux GPU on", {{"HV_WINDOW", "yes"}, {"HV_GPU", "true"}},
       [](const BoardSpec& s) {
         EXPECT_FALSE(s.display.window);
         EXPECT_FALSE(s.display.linuxGPU);
       }},
      {"the display devices' defaults", {}, [](const BoardSpec& s) {
         EXPECT_EQ(s.uefiDisplay, UEFIDisplaySettings{});
         EXPECT_EQ(s.gpu, VirtioGPUSettings{});
         EXPECT_EQ(s.vdisplay, VDisplaySettings{});
       }},
      {"the UEFI display choice, the GPU's and the paravirtual display's own settings",
       {{"HV_GPU", "vdisplay"}, {"HV_GPU_SIZE", "1280x800"}, {"HV_GPU_CLASS", "0380"}, {"HV_GPU_REQUIRE_EDID", "0"},
        {"HV_GPU_BLOB", "1"}, {"HV_EDID_NATIVE", "2560x1600"}, {"HV_GPU3D", "1"}, {"HV_GPU3D_SPLIT", "1"},
        {"HV_VDISPLAY_CURSOR", "1"}, {"HV_VDISPLAY_STATS", "1"}},
       [](const BoardSpec& s) {
         EXPECT_EQ(s.uefiDisplay, (UEFIDisplaySettings{UEFIDisplayMode::vdisplay, {1280, 800}, 0x038000, false}));
         EXPECT_TRUE(s.gpu.blob);
         EXPECT_EQ(s.gpu.edidNative, EDID::Size(2560, 1600));
         EXPECT_TRUE(s.gpu.isSplit3D());
         EXPECT_FALSE(s.gpu.forDisplayFunction().gpu3d.enabled);
         EXPECT_TRUE(s.vdisplay.cursor);
         EXPECT_FALSE(s.vdisplay.trace);
         EXPECT_TRUE(s.vdisplay.stats.enabled);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto spec = BoardSpec::fromSettings(c.env);
    c.check(spec);
  }
}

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
TEST(BoardSpecTest, BootMenuWait) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint16_t> withImage, withoutImage;
  };
  const Case cases[] = {
      {" \t2500 ", 2500, 2500}, {"+7", 7, 7},           {"65535", 65535, 65535},
      {"-0", 0, 0},             {"70000", {}, 0},       {"-5", {}, 0},
      {"12ab", {}, 0},          {"", {}, 0},            {"  ", {}, 0},
      {"+", {}, 0},             {std::nullopt, {}, 0},  {"99999999999999999999", {}, 0},
  };
  for (const auto& c : cases) {
    BoardSpec::Settings env{{"OTHER", "1"}};
    if (c.value) env["HV_BOOT_MENU_WAIT"] = *c.value;
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto setting = BoardSpec::fromSettings(env).firmware.bootMenuWait;
    EXPECT_EQ(FwCfg::bootMenuWait(setting, true), c.withImage);
    EXPECT_EQ(FwCfg::bootMenuWait(setting, false), c.withoutImage);
  }
}

TEST(LinuxBoardTest, PutsEachRequestedDeviceOnItsSlotOfTheMap) {
  namespace M = VirtMap;
  base::testing::ScratchDir dir("linux-board");
  const std::string image = dir / "disk.img";
  SparseDisk::create(image, 1);
  auto machine = HVMachine::create(M::ram, 256, true, 1);
  auto board = LinuxBoard::build(machine, BoardSpec::fromSettings({{"HV_DISK", image}, {"HV_GPU", "1"}}), nullptr);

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
    auto board = LinuxBoard::build(
        machine, BoardSpec::fromSettings({{"HV_AGENT", "0"}, {"HV_NET_FD", std::to_string(fds[0])}}), nullptr);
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
  auto board = LinuxBoard::build(machine, BoardSpec::fromSettings({{"HV_AGENT", "0"}, {"HV_VMNET", "bridged"}}),
                                 nullptr);
  EXPECT_FALSE(board->disk());
  EXPECT_FALSE(board->network());
  EXPECT_FALSE(board->display().gpu);
  EXPECT_FALSE(board->agentSerial());
  EXPECT_EQ(machine->devices().size(), before);
}

TEST(LinuxBoardTest, AnImageThatCannotBeOpenedFailsTheBuild) {
  base::testing::ScratchDir dir("linux-board");
  auto machine = HVMachine::create(VirtMap::ram, 256, true, 1);
  EXPECT_THROW(LinuxBoard::build(machine, BoardSpec::fromSettings({{"HV_DISK", dir / "missing.img"}}), nullptr),
               HVError);
}

}  // namespace
}  // namespace davoz
