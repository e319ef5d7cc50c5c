#include "vmm/input/InputRoute.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Device = InputRoute::Device;
using Board = InputRoute::Board;

const Board kFirmware{true, false, true};  // both on the board, the virtio driver not up
const Board kBothDriven{true, true, true};

TEST(InputRouteTest, EachBoardGivesTheInputToOneDevice) {
  struct Case {
    Board board;
    std::optional<Device> device;
  };
  const Case cases[] = {
      {kFirmware, Device::usb},
      {kBothDriven, Device::virtio},
      {{true, false, false}, Device::virtio},  // alone, it keeps the input for its driver
      {{true, true, false}, Device::virtio},
      {{false, false, true}, Device::usb},
      {{false, true, true}, Device::usb},
      {{false, false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "virtio " << c.board.virtio << " driven " << c.board.virtioDriven
                                    << " usb " << c.board.usb);
    EXPECT_EQ(InputRoute::choose(c.board), c.device);
    InputRoute route;
    EXPECT_EQ(route.key(30, true, c.board), c.device);
    EXPECT_EQ(route.key(30, false, c.board), c.device);
    EXPECT_EQ(route.pointer(1, c.board), c.device);
    EXPECT_EQ(route.pointer(0, c.board), c.device);
  }
}

TEST(InputRouteTest, AReleaseGoesWhereItsPressWentWhenTheDriverComesUpBetween) {
  InputRoute route;
  EXPECT_EQ(route.key(42, true, kFirmware), Device::usb);   // Shift held in the firmware
  EXPECT_EQ(route.key(30, true, kBothDriven), Device::virtio);
  EXPECT_EQ(route.key(42, false, kBothDriven), Device::usb);
  EXPECT_EQ(route.key(30, false, kFirmware), Device::virtio);
  // Nothing is held any more: the next press follows the board again.
  EXPECT_EQ(route.key(42, true, kBothDriven), Device::virtio);
  // A release of a key never pressed goes where a press would.
  EXPECT_EQ(route.key(50, false, kFirmware), Device::usb);
}

TEST(InputRouteTest, APointerWithButtonsHeldStaysOnItsDeviceUntilTheyAreUp) {
  InputRoute route;
  EXPECT_EQ(route.pointer(0, kFirmware), Device::usb);
  EXPECT_EQ(route.pointer(1, kFirmware), Device::usb);  // press
  EXPECT_EQ(route.pointer(1, kBothDriven), Device::usb);  // drag
  EXPECT_EQ(route.pointer(3, kBothDriven), Device::usb);
  EXPECT_EQ(route.pointer(0, kBothDriven), Device::usb);  // the release ends the drag there
  EXPECT_EQ(route.pointer(0, kBothDriven), Device::virtio);
  EXPECT_EQ(route.pointer(2, kBothDriven), Device::virtio);
  EXPECT_EQ(route.pointer(2, kFirmware), Device::virtio);
}

}  // namespace
}  // namespace davoz
