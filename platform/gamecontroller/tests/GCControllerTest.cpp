// Controllers are SDL virtual joysticks, so no device node is needed: the layer sees them
// through the same game-controller events as a real pad.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "platform/gamecontroller/GCController.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/TestLoop.h"

using namespace gamecontroller;

namespace {

// Sets bits 0 to 14, one per SDL button number; buttons numbered after DPAD_RIGHT, such as
// paddles, are left out.
constexpr uint32_t kAllButtons = (1u << 15) - 1;  // A ... DPAD_RIGHT
constexpr uint32_t kAllAxes = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;

// Works on its own copy of the mask; clearing a bit that is already clear changes nothing.
uint32_t without(uint32_t mask, std::initializer_list<int> bits) {
  for (int b : bits) mask &= ~(1u << b);
  return mask;
}

// A virtual pad; the joystick's button and axis numbers are the masked controller numbers in
// order, as SDL's virtual driver lays them out.
class VirtualPad {
 public:
  VirtualPad(const char* name, uint32_t buttons = kAllButtons, uint32_t axes = kAllAxes, uint16_t vendor = 0x1234,
             uint16_t product = 0x5678)
      : buttons_(buttons), axes_(axes) {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // The counts must agree with the masks, since slot numbers only the buttons and axes whose
    // bits are set.
    desc.naxes = static_cast<Uint16>(std::popcount(axes));
    desc.nbuttons = static_cast<Uint16>(std::popcount(buttons));
    desc.button_mask = buttons;
    desc.axis_mask = axes;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    // The index holds only until the device list changes, so the joystick is opened at once and
    // its lasting instance id kept for detach.
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_NE(joystick_, nullptr) << SDL_GetError();
    instance_ = SDL_JoystickInstanceID(joystick_);
  }
  ~VirtualPad() { detach(); }

  // SDL buffers the new state until its next joystick update, so the layer sees nothing until a
  // pump, explicit or from the timer.
  void button(SDL_GameControllerButton b, bool down) {
    ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick_, slot(buttons_, b), down ? 1 : 0), 0) << SDL_GetError();
  }
  void axis(SDL_GameControllerAxis a, int16_t value) {
    ASSERT_EQ(SDL_JoystickSetVirtualAxis(joystick_, slot(axes_, a), value), 0) << SDL_GetError();
  }
  // A second call returns at once, so a test may detach a pad that the destructor will detach
  // again. The index is searched afresh by instance id, as other pads may have moved it.
  void detach() {
    if (!joystick_) return;
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == instance_) SDL_JoystickDetachVirtual(i);
  }

 private:
  // Counts the set bits below this one. On a pad without Back, Guide and the stick buttons, START
  // is bit 6 with only A, B, X and Y present below it, so its slot is 4.
  static int slot(uint32_t mask, int bit) { return std::popcount(mask & ((1u << bit) - 1)); }
  uint32_t buttons_, axes_;
  SDL_Joystick* joystick_ = nullptr;
  SDL_JoystickID instance_ = -1;
};

class GCControllerTest : public ::testing::Test {
 protected:
  // Takes in the events left over from starting before counting, so pads already on the machine go
  // into before_ and tests look only at what they add.
  void SetUp() override {
    GCController::controllers();  // starts SDL and the polling timer on the virtual loop
    GCController::pumpEvents();
    before_ = GCController::controllers().size();
  }
  // By now the test body's vectors are gone, so observers and handlers that refer to them are
  // removed before the pads. The pump then lets the layer see the pads leave, and shutdown makes
  // the next test start afresh.
  void TearDown() override {
    for (auto t : tokens_) notify::NotificationCenter::defaultCenter().removeObserver(t);
    // The handlers point at the test's locals; a pad taken away releases its buttons first.
    for (auto& c : GCController::controllers())
      if (c->extendedGamepad()) c->extendedGamepad()->valueChangedHandler = nullptr;
    pads_.clear();
    GCController::pumpEvents();
    GCController::shutdown();
  }
  VirtualPad& attach(const char* name, uint32_t buttons = kAllButtons, uint32_t axes = kAllAxes) {
    // SDL keeps one mapping per device model: each pad here is its own model.
    static uint16_t product = 0x5000;
    // Product numbers start at 0x5001 and grow across all the tests in the process, because the
    // counter is static.
    pads_.push_back(std::make_unique<VirtualPad>(name, buttons, axes, 0x1234, ++product));
    GCController::pumpEvents();
    return *pads_.back();
  }
  // Relies on the layer appending new controllers at the end. Null means nothing was added beyond
  // the starting count, which the callers assert against.
  std::shared_ptr<GCController> newest() {
    auto list = GCController::controllers();
    return list.size() > before_ ? list.back() : nullptr;
  }
  // The vector is captured by reference and must outlive every notification up to TearDown's
  // removal. Only object addresses are stored, so they keep no controller alive.
  void observe(const char* name, std::vector<const void*>& into) {
    tokens_.push_back(notify::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [&into](const notify::Notification& n) { into.push_back(n.object); }));
  }

  // Declared first and so destroyed last, after the pads and tokens.
  runloop::TestLoop loop_;
  size_t before_ = 0;
  std::vector<std::unique_ptr<VirtualPad>> pads_;
  std::vector<notify::ObserverToken> tokens_;
};

struct Event {
  std::string element;
  bool pressed;
  bool operator==(const Event&) const = default;
};

// Needs a controller with an extended profile. A direction pad isn't a button, so the cast gives
// null and its event is recorded with pressed false.
void record(GCController& c, std::vector<Event>& events) {
  c.extendedGamepad()->valueChangedHandler = [&events](GCExtendedGamepad&, GCControllerElement& e) {
    auto* b = dynamic_cast<GCControllerButtonInput*>(&e);
    events.push_back({e.localizedName(), b ? b->isPressed() : false});
  };
}

}  // namespace

TEST_F(GCControllerTest, ButtonPressesReachTheHandlerInOrder) {
  VirtualPad& pad = attach("Kelto Test Pad");
  auto c = newest();
  ASSERT_TRUE(c && c->extendedGamepad());
  std::vector<Event> events;
  record(*c, events);
  const std::vector<std::pair<SDL_GameControllerButton, bool>> script = {
      {SDL_CONTROLLER_BUTTON_A, true},     {SDL_CONTROLLER_BUTTON_B, true},  {SDL_CONTROLLER_BUTTON_A, false},
      {SDL_CONTROLLER_BUTTON_START, true}, {SDL_CONTROLLER_BUTTON_Y, true},  {SDL_CONTROLLER_BUTTON_B, false},
  };
  // Pumping after each step keeps the order of the script. A virtual button holds only its current
  // state, so a press and release between two pumps would leave no change to report.
  for (auto [b, down] : script) {
    pad.button(b, down);
    GCController::pumpEvents();
  }
  const std::vector<Event> want = {{"Button A", true},    {"Button B", true}, {"Button A", false},
                                   {"Button Menu", true}, {"Button Y", true}, {"Button B", false}};
  EXPECT_EQ(events, want);
  EXPECT_FALSE(c->extendedGamepad()->buttonA().isPressed());
  EXPECT_TRUE(c->extendedGamepad()->buttonY().isPressed());
  EXPECT_EQ(c->extendedGamepad()->buttonY().value(), 1.0f);
}

TEST_F(GCControllerTest, TheMainLoopTimerTakesInEventsWithoutAnExplicitPump) {
  VirtualPad& pad = attach("Kelto Timer Pad");
  auto c = newest();
  ASSERT_TRUE(c && c->extendedGamepad());
  std::vector<Event> events;
  record(*c, events);
  pad.button(SDL_CONTROLLER_BUTTON_X, true);
  // attach has already pumped, which moved the timer to its fast interval of 8 ms. The 50 ms cover
  // several polls but would fall well short of the idle interval.
  loop_.advance(0.05);
  EXPECT_EQ(events, (std::vector<Event>{{"Button X", true}}));
}

TEST_F(GCControllerTest, ConnectAndDisconnectAreNotifiedWithTheController) {
  std::vector<const void*> connected, disconnected;
  observe(GCControllerDidConnectNotification, connected);
  observe(GCControllerDidDisconnectNotification, disconnected);
  attach("Kelto First Pad");
  // Holding the shared_ptr keeps the address valid and unused by another controller, so the
  // comparison after the disconnect is reliable.
  auto first = newest();
  attach("Kelto Second Pad");
  auto second = newest();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(connected, (std::vector<const void*>{first.get(), second.get()}));
  // The list keeps connection order: a second pad does not take the first place.
  auto list = GCController::controllers();
  EXPECT_EQ(list[before_].get(), first.get());
  EXPECT_EQ(first->vendorName(), "Kelto First Pad");

  // The pad object stays in pads_; its later destruction finds it already detached.
  pads_.front()->detach();
  GCController::pumpEvents();
  EXPECT_EQ(disconnected, (std::vector<const void*>{first.get()}));
  list = GCController::controllers();
  ASSERT_EQ(list.size(), before_ + 1);
  EXPECT_EQ(list.back().get(), second.get());
}

TEST_F(GCControllerTest, SticksAndTriggersAreMappedToTheProfileRanges) {
  VirtualPad& pad = attach("Kelto Axis Pad");
  auto c = newest();
  ASSERT_TRUE(c && c->extendedGamepad());
  GCExtendedGamepad& g = *c->extendedGamepad();
  struct Case {
    SDL_GameControllerAxis axis;
    int16_t raw;
    std::function<float()> read;
    float want;
  };
  // The cases run in order on one pad, and each leaves its axis where it set it. Repeating a raw
  // value, as for LEFTY, checks a second element derived from the same input.
  const std::vector<Case> cases = {
      {SDL_CONTROLLER_AXIS_LEFTX, 32767, [&] { return g.leftThumbstick().xAxis().value(); }, 1.0f},
      {SDL_CONTROLLER_AXIS_LEFTX, -32768, [&] { return g.leftThumbstick().xAxis().value(); }, -1.0f},
      // SDL's y grows downwards; the profile's grows upwards.
      {SDL_CONTROLLER_AXIS_LEFTY, -32768, [&] { return g.leftThumbstick().yAxis().value(); }, 1.0f},
      {SDL_CONTROLLER_AXIS_LEFTY, -32768, [&] { return g.leftThumbstick().up().value(); }, 1.0f},
      {SDL_CONTROLLER_AXIS_RIGHTY, 32767, [&] { return g.rightThumbstick().yAxis().value(); }, -1.0f},
      {SDL_CONTROLLER_AXIS_RIGHTY, 32767, [&] { return g.rightThumbstick().down().value(); }, 1.0f},
      {SDL_CONTROLLER_AXIS_RIGHTX, 16384, [&] { return g.rightThumbstick().xAxis().value(); }, 0.5f},
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, [&] { return g.rightTrigger().value(); }, 1.0f},
      {SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768, [&] { return g.leftTrigger().value(); }, 0.0f},
  };
  for (const Case& k : cases) {
    pad.axis(k.axis, k.raw);
    GCController::pumpEvents();
    // The tolerance is needed because 16384 / 32767 is slightly more than 0.5.
    EXPECT_NEAR(k.read(), k.want, 0.001) << "axis " << k.axis << " raw " << k.raw;
  }
  // Pressed follows from the last values set above: 1 counts as pressed, 0 does not.
  EXPECT_TRUE(g.rightTrigger().isPressed());
  EXPECT_FALSE(g.leftTrigger().isPressed());
}

TEST_F(GCControllerTest, TheDpadButtonsDriveItsAxes) {
  VirtualPad& pad = attach("Kelto Dpad Pad");
  auto c = newest();
  ASSERT_TRUE(c && c->extendedGamepad());
  GCControllerDirectionPad& d = c->extendedGamepad()->dpad();
  std::vector<Event> events;
  record(*c, events);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  // Both presses arrive in one pump but as separate events, so the handler runs for each with the
  // whole d-pad as its element.
  GCController::pumpEvents();
  EXPECT_TRUE(d.up().isPressed());
  EXPECT_TRUE(d.right().isPressed());
  EXPECT_FALSE(d.left().isPressed());
  EXPECT_EQ(d.xAxis().value(), 1.0f);
  EXPECT_EQ(d.yAxis().value(), 1.0f);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().element, "Direction Pad");
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_DOWN, true);
  GCController::pumpEvents();
  // Up is released and down held, so y is 0 - 1 = -1.
  EXPECT_EQ(d.yAxis().value(), -1.0f);
  EXPECT_TRUE(d.down().isPressed());
  EXPECT_FALSE(d.up().isPressed());
}

TEST_F(GCControllerTest, OptionalButtonsExistOnlyWhenThePadHasThem) {
  attach("Kelto Full Pad");
  auto full = newest();
  // START stays in the mask, so only the four optional elements should be missing while the
  // profile itself still exists.
  attach("Kelto Plain Pad",
         without(kAllButtons, {SDL_CONTROLLER_BUTTON_BACK, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_LEFTSTICK,
                               SDL_CONTROLLER_BUTTON_RIGHTSTICK}));
  auto plain = newest();
  ASSERT_TRUE(full && full->extendedGamepad() && plain && plain->extendedGamepad());
  GCExtendedGamepad& f = *full->extendedGamepad();
  EXPECT_NE(f.buttonOptions(), nullptr);
  EXPECT_NE(f.buttonHome(), nullptr);
  EXPECT_NE(f.leftThumbstickButton(), nullptr);
  EXPECT_NE(f.rightThumbstickButton(), nullptr);
  GCExtendedGamepad& p = *plain->extendedGamepad();
  EXPECT_EQ(p.buttonOptions(), nullptr);
  EXPECT_EQ(p.buttonHome(), nullptr);
  EXPECT_EQ(p.leftThumbstickButton(), nullptr);
  EXPECT_EQ(p.rightThumbstickButton(), nullptr);
}

TEST_F(GCControllerTest, APadWithoutTriggersOrSticksHasNoExtendedProfile) {
  // Only the two triggers are taken away, and that is enough to lose the profile. The controller
  // is still listed and keeps its name.
  attach("Kelto Triggerless Pad", kAllButtons,
         without(kAllAxes, {SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT}));
  auto c = newest();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->extendedGamepad(), nullptr);
  EXPECT_EQ(c->vendorName(), "Kelto Triggerless Pad");
}

TEST_F(GCControllerTest, AClearedHandlerHearsNothingMore) {
  VirtualPad& pad = attach("Kelto Quiet Pad");
  auto c = newest();
  ASSERT_TRUE(c && c->extendedGamepad());
  std::vector<Event> events;
  record(*c, events);
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  GCController::pumpEvents();
  c->extendedGamepad()->valueChangedHandler = nullptr;
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  GCController::pumpEvents();
  // The one event is the press; the release came after the handler was cleared.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(c->extendedGamepad()->buttonA().isPressed());  // the value still follows the pad
}

TEST_F(GCControllerTest, APadPluggedInLaterIsNoticedByTheMainLoopAlone) {
  std::vector<const void*> connected;
  observe(GCControllerDidConnectNotification, connected);
  // Adds the pad directly because attach would pump, and here the timer must find it. The product
  // number lies below those attach hands out, so the two can't share a mapping.
  pads_.push_back(std::make_unique<VirtualPad>("Kelto Late Pad", kAllButtons, kAllAxes, 0x1234, 0x4fff));
  loop_.advance(0.6);  // longer than the idle poll
  ASSERT_EQ(connected.size(), 1u);
  auto c = newest();
  ASSERT_TRUE(c);
  EXPECT_EQ(connected[0], c.get());
  EXPECT_EQ(c->vendorName(), "Kelto Late Pad");
}
