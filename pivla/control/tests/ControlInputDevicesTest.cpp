// The control pipe's keys on a board with both keyboards, the virtio one and the USB one behind
// the xHCI controller, each driven through its registers as a guest driver would: every key
// reaches exactly one of them, and a release follows its press.
#include <gtest/gtest.h>

#include "pivla/control/ControlFIFO.h"
#include "vmm/input/PointerMapping.h"
#include "vmm/usb/tests/XHCIRig.h"
#include "vmm/virtio/tests/VirtioInputRig.h"

namespace pivla {
namespace {

using USBReport = std::vector<uint8_t>;
using VirtioEvent = davoz::testing::InputRig::Event;
using VirtioEvents = std::vector<VirtioEvent>;

constexpr uint32_t kVirtioDriverOK = 1 | 2 | 8 | 4;  // acknowledge, driver, features OK, driver OK

struct TwoKeyboards {
  davoz::XHCIRig usb;
  davoz::testing::InputRig virtio;
  int slot = 0;
  std::shared_ptr<ControlInput> input;

  TwoKeyboards() {
    usb.driver.start();
    slot = usb.driver.attach(1);
    // Not owned: the rig keeps the device.
    input = ControlInput::devices(usb.xhci, std::shared_ptr<davoz::VirtioInput>(std::shared_ptr<void>(), &virtio.device));
    virtio.setUpQueue(0, 16);
  }
  void virtioDriverUp() { virtio.set(davoz::virtiommio::Status, kVirtioDriverOK); }
  // The USB keyboard's reports waiting for the guest.
  std::vector<USBReport> usbReports() {
    std::vector<USBReport> out;
    for (;;) {
      usb.driver.queueInterruptIn(slot, 8);
      auto report = usb.driver.nextReport(slot);
      if (!report) return out;
      out.push_back(*report);
    }
  }
};

const USBReport kUSBReportA{0, 0, 4, 0, 0, 0, 0, 0}, kUSBReportNone{0, 0, 0, 0, 0, 0, 0, 0};

TEST(ControlInputDevicesTest, KeysGoToTheVirtioKeyboardOnlyWhileItsDriverIsUpElseToTheUSBOne) {
  {
    TwoKeyboards b;  // the firmware: only the USB keyboard is read
    b.input->key(30, true);
    b.input->key(30, false);
    EXPECT_EQ(b.usbReports(), (std::vector<USBReport>{kUSBReportA, kUSBReportNone}));
    b.virtioDriverUp();
    EXPECT_EQ(b.virtio.deliver(8), VirtioEvents{}) << "the virtio keyboard kept nothing for its driver";
  }
  {
    TwoKeyboards b;  // a guest that drives both
    b.virtioDriverUp();
    b.input->key(30, true);
    b.input->key(30, false);
    EXPECT_EQ(b.virtio.deliver(8), (VirtioEvents{{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}));
    EXPECT_EQ(b.usbReports(), std::vector<USBReport>{});
  }
}

TEST(ControlInputDevicesTest, AKeyPressedBeforeTheVirtioDriverCameUpIsReleasedOnTheUSBKeyboard) {
  TwoKeyboards b;
  b.input->key(42, true);  // Shift, in the firmware
  b.virtioDriverUp();
  b.input->key(30, true);
  b.input->key(42, false);
  b.input->key(30, false);
  EXPECT_EQ(b.usbReports(), (std::vector<USBReport>{{2, 0, 0, 0, 0, 0, 0, 0}, kUSBReportNone}));
  EXPECT_EQ(b.virtio.deliver(8), (VirtioEvents{{1, 30, 1}, {0, 0, 0}, {1, 30, 0}, {0, 0, 0}}));
}

// The right half of a guest desktop two monitors wide, shown in the window.
const davoz::PointerLayout kRightMonitor{{0, 0, 2560, 800}, {1280, 0, 1280, 800}};

TEST(ControlInputDevicesTest, PositionsMapThroughTheGivenLayoutStoreOnly) {
  const auto unmapped = [](int x, int y) {
    const auto p = davoz::PointerMapping::map(x / 32767.0, y / 32767.0, std::nullopt);
    return std::pair<int, int>{static_cast<int>(p.x), static_cast<int>(p.y)};
  };
  davoz::PointerLayoutStore on(true), off(false);
  on.set(kRightMonitor);
  off.set(kRightMonitor);
  const std::pair<int, int> centre{16383, 16383}, corner{0, 32767};
  // The top left corner lands on the centre of the shown monitor's first pixel, just right of
  // the middle of the absolute range: (1280.5 / 2560, 0.5 / 800) of it.
  EXPECT_EQ(ControlInput::devices(nullptr, nullptr, &on)->mapPointer(0, 0), (std::pair<int, int>{16390, 20}));
  struct Case {
    const char* name;
    const davoz::PointerLayoutStore* store;
    bool mapped;
  };
  for (const Case& c : {Case{"mapping on", &on, true}, Case{"mapping off", &off, false}, Case{"no store", nullptr, false}}) {
    auto input = ControlInput::devices(nullptr, nullptr, c.store);
    for (const auto& [x, y] : {centre, corner}) {
      const auto got = input->mapPointer(x, y);
      if (c.mapped) {
        const auto want = on.map(x / 32767.0, y / 32767.0);
        EXPECT_EQ(got, (std::pair<int, int>{static_cast<int>(want.x), static_cast<int>(want.y)})) << c.name;
        EXPECT_NE(got, unmapped(x, y)) << c.name;
      } else {
        EXPECT_EQ(got, unmapped(x, y)) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace pivla
