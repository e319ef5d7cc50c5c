// The gamepad bridge between SDL virtual pads (seen through the platform's game-controller layer
// as real pads are) and the xHCI controller's USB gamepad, whose report stream a test driver
// reads as the guest's HID driver would.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "pivla/gamemode/GamepadBridge.h"
#include "platform/runloop/TestLoop.h"
#include "platform/ui/Application.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace pivla {
namespace {

using Bytes = std::vector<uint8_t>;
using gamecontroller::GCController;

constexpr uint32_t kAllButtons = (1u << 15) - 1;  // A ... DPAD_RIGHT
constexpr uint32_t kAllAxes = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;

// A virtual pad; the joystick's button and axis numbers are the masked controller numbers in
// order, as SDL's virtual driver lays them out.
class VirtualPad {
 public:
  VirtualPad(const char* name, uint16_t product, uint32_t buttons = kAllButtons)
      : buttons_(buttons) {
    SDL_VirtualJoystickDesc desc;
    // Clears the callbacks and the other fields that are not set below, which SDL would otherwise
    // read as garbage.
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = static_cast<Uint16>(std::popcount(kAllAxes));
    desc.nbuttons = static_cast<Uint16>(std::popcount(buttons));
    desc.button_mask = buttons;
    desc.axis_mask = kAllAxes;
    desc.vendor_id = 0x1234;
    desc.product_id = product;  // SDL keeps one mapping per model: each pad is its own
    desc.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    // The device index shifts when other pads come or go, while the instance id stays with this
    // pad. detach() needs the id to find the current index.
    instance_ = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() { detach(); }
  void button(SDL_GameControllerButton b, bool down) {
    // The slot is the number of buttons present below this one. With BACK (4) and GUIDE (5)
    // missing, START (6) has only 0 to 3 below it and gets slot 4; with the full mask it gets 6.
    const int slot = std::popcount(buttons_ & ((1u << b) - 1));
    ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick_, slot, down ? 1 : 0), 0) << SDL_GetError();
  }
  void axis(SDL_GameControllerAxis a, int16_t value) {
    ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick_, a, value), 0) << SDL_GetError();
  }
  void detach() {
    // Tests detach a pad by hand and the destructor does it again, so the second call must do
    // nothing.
    if (!joystick_) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == instance_) SDL_JoystickDetachVirtual(i);
  }

 private:
  uint32_t buttons_;
  SDL_Joystick* joystick_ = nullptr;
  SDL_JoystickID instance_ = -1;
};

class GamepadBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bridge drops input while the application is inactive, so each test has to begin with it
    // in front.
    ui::NSApplication::shared().activate();
    rig.driver.start();
    for (int port = 1; port <= 4; ++port) slots.push_back(rig.driver.attach(port));
    rig.driver.drainEvents();
    GCController::controllers();
    settle();
    ASSERT_TRUE(GCController::controllers().empty()) << "a pad of another test is still attached";
  }
  void TearDown() override {
    // The bridge goes before the pads, or their removal would make it bind the next one and send
    // reports. The detach events are then worked off before the controller layer shuts down, and
    // the application is made active again for the next test.
    bridge.reset();
    pads.clear();
    settle();
    GCController::shutdown();
    ui::NSApplication::shared().activate();
  }
  // SDL's events, then the notifications they posted to the main queue.
  void settle() {
    // The order matters: run the other way round, the notifications posted by these events would
    // wait in the queue until the next call.
    GCController::pumpEvents();
    loop.runUntilIdle();
  }
  VirtualPad& attach(const char* name, uint32_t buttons = kAllButtons) {
    // Static, so that the product number keeps rising across tests and no pad inherits the mapping
    // of an earlier one.
    static uint16_t product = 0x6000;
    pads.push_back(std::make_unique<VirtualPad>(name, ++product, buttons));
    settle();
    return *pads.back();
  }
  std::vector<Bytes> reports() {
    std::vector<Bytes> out;
    for (;;) {
      rig.driver.queueInterruptIn(slots[3], 16);
      auto r = rig.driver.nextReport(slots[3]);
      if (!r) return out;
      out.push_back(*r);
    }
  }
  void startBridge() {
    testing::internal::CaptureStderr();
    bridge = GamepadBridge::make(gameUSB(rig.xhci));
    log = testing::internal::GetCapturedStderr();
  }

  runloop::TestLoop loop;
  davoz::XHCIRig rig{true};
  std::vector<int> slots;
  // Holds pointers, so the references returned by attach() stay valid when the vector grows.
  std::vector<std::unique_ptr<VirtualPad>> pads;
  std::shared_ptr<GamepadBridge> bridge;
  std::string log;
};

// The 13 bytes of a report: buttons (LE), hat, lx, ly, rx, ry (LE), lt, rt.
Bytes bytes(uint16_t buttons, uint8_t hat, int16_t lx = 0, int16_t ly = 0, uint8_t rt = 0) {
  // Splits a value into low and high byte. The cast to unsigned comes first so that the shift
  // brings in no sign bits: -32767 is 0x8001 and gives 0x01, 0x80.
  auto le = [](int16_t v) { return std::pair<uint8_t, uint8_t>(uint16_t(v) & 0xFF, uint16_t(v) >> 8); };
  auto [lx0, lx1] = le(lx);
  auto [ly0, ly1] = le(ly);
  return {uint8_t(buttons & 0xFF), uint8_t(buttons >> 8), hat, lx0, lx1, ly0, ly1, 0, 0, 0, 0, 0, rt};
}

TEST_F(GamepadBridgeTest, ButtonsSticksTriggersAndTheDPadArriveAsGamepadReports) {
  VirtualPad& pad = attach("Kelto Bridge Pad");
  startBridge();
  EXPECT_EQ(log, "[oyun] denetleyici: Kelto Bridge Pad → USB gamepad\n");
  ASSERT_TRUE(bridge->current());
  reports();

  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  // The virtual joystick's trigger axis spans the full signed range; SDL maps 1 to 16384 of 32767,
  // half way.
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 1);
  settle();
  // Half of the trigger's 0 to 255 range is 127.5, and 16384 of 32767 lies just above it, so it
  // rounds to 128.
  EXPECT_EQ(reports().back(), bytes(0x0001, 8, 0, 0, 128));
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  // The lowest axis value is the trigger at rest, not 0, which would be half pressed.
  pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  // Stick fully up and fully right (SDL's y grows downwards, the HID report's too).
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
  settle();
  // Full deflection is 32767 both ways, so up arrives as -32767 and -32768 does not occur.
  EXPECT_EQ(reports().back(), bytes(0, 8, 32767, -32767));
  pad.axis(SDL_CONTROLLER_AXIS_LEFTY, 0);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 0);

  struct Case {
    bool up, down, left, right;
    uint8_t hat;
  };
  // Hat values run clockwise from up at 0 in steps of 45 degrees: up and right give 1, left gives
  // 6. Up and down together cancel out and give 8, the centred position.
  for (auto c : {Case{true, false, false, true, 1}, Case{true, true, false, false, 8},
                 Case{false, false, true, false, 6}}) {
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, c.up);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, c.down);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, c.left);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, c.right);
    settle();
    auto got = reports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), bytes(0, c.hat)) << c.up << c.down << c.left << c.right;
  }
}

TEST_F(GamepadBridgeTest, OptionalButtonsMapToTheirBitsAndStayZeroWhenThePadLacksThem) {
  const std::vector<SDL_GameControllerButton> all{
      SDL_CONTROLLER_BUTTON_A,          SDL_CONTROLLER_BUTTON_B,           SDL_CONTROLLER_BUTTON_X,
      SDL_CONTROLLER_BUTTON_Y,          SDL_CONTROLLER_BUTTON_BACK,        SDL_CONTROLLER_BUTTON_GUIDE,
      SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_LEFTSTICK,   SDL_CONTROLLER_BUTTON_RIGHTSTICK,
      SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER};
  const uint32_t lacking = kAllButtons & ~((1u << SDL_CONTROLLER_BUTTON_BACK) | (1u << SDL_CONTROLLER_BUTTON_GUIDE) |
                                           (1u << SDL_CONTROLLER_BUTTON_LEFTSTICK) |
                                           (1u << SDL_CONTROLLER_BUTTON_RIGHTSTICK));
  struct Case {
    uint32_t mask;
    uint16_t buttons;  // with every button it has held
  };
  // 0x07FF is bits 0 to 10, one for each button in the list. Without view (6), the stick buttons
  // (8 and 9) and home (10), bits 0 to 5 and 7 remain: 0x3F + 0x80 = 0xBF.
  for (auto c : {Case{kAllButtons, 0x07FF}, Case{lacking, 0x00BF}}) {
    SCOPED_TRACE(c.mask);
    VirtualPad& pad = attach(c.mask == kAllButtons ? "Kelto Full Pad" : "Kelto Plain Pad", c.mask);
    startBridge();
    for (auto b : all)
      if (c.mask & (1u << b)) pad.button(b, true);
    settle();
    auto got = reports();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), bytes(c.buttons, 8));
    bridge.reset();
    pads.clear();
    settle();
    // Drains the stream so that the second round cannot take a report of the first for its own.
    reports();
  }
}

TEST_F(GamepadBridgeTest, ResignActiveReleasesEverythingAndBackgroundInputIsDropped) {
  VirtualPad& pad = attach("Kelto Focus Pad");
  startBridge();
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  settle();
  EXPECT_EQ(reports().back(), bytes(0x0001, 8));

  ui::NSApplication::shared().deactivate();
  settle();
  // Exactly one neutral report, although the pad still holds A: the guest must not keep a button
  // down while another application has the input.
  EXPECT_EQ(reports(), (std::vector<Bytes>{bytes(0, 8)}));
  pad.button(SDL_CONTROLLER_BUTTON_B, true);
  settle();
  EXPECT_TRUE(reports().empty()) << "input in the background belongs to another application";

  ui::NSApplication::shared().activate();
  pad.button(SDL_CONTROLLER_BUTTON_X, true);
  settle();
  // B was pressed in the background and its event dropped, but a report is built from the whole
  // profile, so the press of X brings A, B and X together: 1 + 2 + 4 = 7.
  EXPECT_EQ(reports().back(), bytes(0x0007, 8)) << "the profile's whole state goes out again";
}

TEST_F(GamepadBridgeTest, DisconnectingTheBoundPadBindsTheNextAndANewPadDoesNotTakeOver) {
  VirtualPad& first = attach("Kelto First Pad");
  VirtualPad& second = attach("Kelto Second Pad");
  startBridge();
  EXPECT_EQ(log, "[oyun] denetleyici: Kelto First Pad → USB gamepad\n");
  first.button(SDL_CONTROLLER_BUTTON_A, true);
  second.button(SDL_CONTROLLER_BUTTON_Y, true);
  settle();
  EXPECT_EQ(reports().back(), bytes(0x0001, 8)) << "only the bound pad is forwarded";

  testing::internal::CaptureStderr();
  first.detach();
  settle();
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[oyun] denetleyici: Kelto Second Pad → USB gamepad\n");
  // The second pad already holds Y, but binding does not send its state. Y (8) shows only with the
  // next change, when B (2) is pressed, which makes 0x000A.
  EXPECT_EQ(reports(), (std::vector<Bytes>{bytes(0, 8)})) << "a change of binding starts neutral";
  second.button(SDL_CONTROLLER_BUTTON_B, true);
  settle();
  EXPECT_EQ(reports().back(), bytes(0x000A, 8));

  testing::internal::CaptureStderr();
  VirtualPad& third = attach("Kelto Third Pad");
  log = testing::internal::GetCapturedStderr();
  // The connection does run rebind(), but the second pad is still the first in the list, so it
  // returns early, without a log line or a neutral report.
  EXPECT_EQ(log, "");
  third.button(SDL_CONTROLLER_BUTTON_X, true);
  settle();
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace pivla
