// The control pipe's keys on a board with both keyboards, the virtio one and the USB one behind
// the xHCI controller, each driven through its registers as a guest driver would: every key
// reaches exactly one of them, and a release follows its press.
#include <gtest/gtest.h>

#include "pivla/control/ControlFIFO.h"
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

}  // namespace
}  // namespace pivla
