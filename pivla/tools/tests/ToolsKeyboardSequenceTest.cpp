// The keyboard install sequence against a fake Windows: a desktop drawn for the test whose
// picture follows the keys that reach it through a real xHCI controller's USB keyboard (read
// back from the report stream as the guest's HID driver would). Alt+keypad codes become typed
// characters only while the guest's NumLock is on, as in Windows. Pauses run on a virtual clock.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pivla/tools/ToolsKeyboardSequence.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace pivla {
namespace {

using Outcome = ToolsKeyboardSequence::Outcome;

struct RGB {
  uint8_t r, g, b;
};

// A 1280 x 800 picture (BGRX) drawn with rectangles.
struct Picture {
  static constexpr int w = 1280, h = 800;
  std::vector<uint8_t> px = std::vector<uint8_t>(size_t(w) * h * 4);
  void rect(int x, int y, int rw, int rh, RGB c) {
    for (int yy = std::max(0, y); yy < std::min(h, y + rh); ++yy)
      for (int xx = std::max(0, x); xx < std::min(w, x + rw); ++xx) {
        uint8_t* p = &px[(size_t(yy) * w + size_t(xx)) * 4];
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0;
      }
  }
  std::shared_ptr<const graphics::CGImage> image() const {
    return graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::bgrx, px);
  }
};

// The Windows desktop (gradient wallpaper, icons, light taskbar with buttons and the tray), the
// same with the Run dialog above the taskbar, and the dimmed secure desktop with the prompt.
Picture desktop(bool taskbar = true, bool dim = false) {
  Picture p;
  for (int y = 0; y < Picture::h; ++y)
    for (int x = 0; x < Picture::w; ++x) {
      RGB c{uint8_t(20 + y / 8), uint8_t(60 + x / 16), 160};
      if (dim) c = {uint8_t(c.r / 2), uint8_t(c.g / 2), uint8_t(c.b / 2)};
      p.rect(x, y, 1, 1, c);
    }
  for (int i = 0; i < 4; ++i) p.rect(24, 24 + i * 110, 64, 64, {230, 200, 60});
  if (taskbar) {
    p.rect(0, 752, 1280, 48, {238, 238, 242});
    for (int i = 0; i < 6; ++i) p.rect(520 + i * 44, 760, 32, 32, {30, 110, 200});
    p.rect(1130, 764, 120, 10, {20, 20, 20});
    p.rect(1130, 780, 90, 8, {20, 20, 20});
    p.rect(1090, 766, 20, 20, {40, 40, 40});
  }
  return p;
}

const std::shared_ptr<const graphics::CGImage>& desktopImage() {
  static auto image = desktop().image();
  return image;
}
const std::shared_ptr<const graphics::CGImage>& runImage() {
  static auto image = [] {
    Picture p = desktop();
    p.rect(12, 520, 460, 228, {250, 250, 250});
    p.rect(40, 640, 300, 26, {255, 255, 255});
    p.rect(40, 640, 300, 2, {0, 90, 200});
    return p.image();
  }();
  return image;
}
const std::shared_ptr<const graphics::CGImage>& uacImage() {
  static auto image = [] {
    Picture p = desktop(false, true);
    p.rect(400, 200, 480, 360, {243, 243, 243});
    return p.image();
  }();
  return image;
}

// HID usages the fake Windows reacts to.
constexpr uint8_t kR = 0x15, kEnter = 0x28, kEsc = 0x29, kLeft = 0x50, kNumLock = 0x53;
constexpr uint8_t kCtrl = 0x01, kShift = 0x02, kAlt = 0x04, kMeta = 0x08;

int keypadDigit(uint8_t usage) {
  if (usage == 0x62) return 0;
  if (usage >= 0x59 && usage <= 0x61) return usage - 0x58;
  return -1;
}

class FakeWindows {
 public:
  enum class Screen { desktop, run, uac };

  FakeWindows() {
    rig.driver.start();
    kbd = rig.driver.attach(1);
    rig.driver.drainEvents();
    rig.driver.queueInterruptIn(kbd, 8);
  }

  // What the sequence gets; each call acts at once (the test is the main thread).
  ToolsKeyboardSequence::Guest guest() {
    return {[this](uint16_t code, bool down) {
              keyTimes.push_back(now);
              codes.push_back(down ? code : -int(code));
              rig.xhci->sendKey(code, down);
              readReports();
              if (abortAfterKeys && codes.size() == *abortAfterKeys) sequence->abortFlag = true;
            },
            [this]() -> std::optional<bool> {
              if (!rig.xhci->keyboardLEDsKnown()) return std::nullopt;
              return (rig.xhci->keyboardLEDs() & 1) != 0;
            },
            [this]() -> std::shared_ptr<const graphics::CGImage> {
              ++pictures;
              if (!hasPicture) return nullptr;
              if (screen == Screen::desktop && runAskedAt && now >= *runAskedAt + runDelayMs) screen = Screen::run;
              return screen == Screen::run ? runImage() : screen == Screen::uac ? uacImage() : desktopImage();
            }};
  }
  std::function<void(int)> sleep() {
    return [this](int ms) { now += ms; };
  }
  // The guest writes its LEDs (NumLock is bit 0).
  void writeLEDs(bool numLock) {
    std::vector<uint8_t> leds{uint8_t(numLock ? 1 : 0)};
    rig.driver.control(kbd, {0x21, 9, 0x0200, 0, 1}, leds);
    guestNumLock = numLock;
  }

  davoz::XHCIRig rig;
  int kbd = 0;
  ToolsKeyboardSequence* sequence = nullptr;
  int64_t now = 0;
  std::vector<int64_t> keyTimes;
  std::vector<int> codes;  // Linux codes as sent, releases negative
  std::optional<size_t> abortAfterKeys;
  bool hasPicture = true;
  bool answersNumLock = true;  // the guest writes its LEDs when NumLock is pressed
  bool uacEnabled = true;
  int64_t runDelayMs = 1000;
  int pictures = 0;
  Screen screen = Screen::desktop;
  std::optional<int64_t> runAskedAt;
  bool guestNumLock = false;
  std::string typed;         // what reached the Run dialog's field
  std::string command;       // what was submitted
  bool uacAccepted = false;
  std::vector<std::vector<uint8_t>> reports;

 private:
  // One transfer stays queued, as a HID driver keeps its interrupt IN request posted; each
  // report is answered with the next request.
  void readReports() {
    while (auto r = rig.driver.nextReport(kbd)) {
      react(*r);
      rig.driver.queueInterruptIn(kbd, 8);
    }
  }
  // One keyboard report: modifiers, reserved, up to six usages.
  void react(const std::vector<uint8_t>& r) {
    reports.push_back(r);
    const uint8_t mods = r[0];
    std::set<uint8_t> keys;
    for (size_t i = 2; i < r.size(); ++i)
      if (r[i]) keys.insert(r[i]);
    std::set<uint8_t> pressed;
    for (uint8_t k : keys)
      if (!held_.count(k)) pressed.insert(k);
    const bool altReleased = (heldMods_ & kAlt) && !(mods & kAlt);
    held_ = keys;
    heldMods_ = mods;

    if (pressed.count(kNumLock) && answersNumLock) writeLEDs(!guestNumLock);
    if (screen == Screen::desktop && (mods & kMeta) && pressed.count(kR)) runAskedAt = now;
    if (screen == Screen::run) {
      for (uint8_t k : pressed) {
        const int d = keypadDigit(k);
        if (d >= 0 && (mods & kAlt) && guestNumLock) altCode_ = altCode_ * 10 + d;
      }
      if (altReleased && altCode_ > 0) {
        typed += char(altCode_);
        altCode_ = 0;
      }
      if (pressed.count(kEsc)) {
        screen = Screen::desktop;
        runAskedAt.reset();
      }
      if (pressed.count(kEnter) && (mods & kCtrl) && (mods & kShift)) {
        command = typed;
        screen = uacEnabled ? Screen::uac : Screen::desktop;
      }
    } else if (screen == Screen::uac) {
      if (pressed.count(kLeft)) uacLeft_ = true;
      if (pressed.count(kEnter) && uacLeft_) {
        uacAccepted = true;
        screen = Screen::desktop;
      }
    }
  }
  std::set<uint8_t> held_;
  uint8_t heldMods_ = 0;
  int altCode_ = 0;
  bool uacLeft_ = false;
};

Outcome runOn(FakeWindows& w, std::optional<bool> numLock, bool gpu = false) {
  ToolsKeyboardSequence sequence(w.guest(), w.sleep());
  w.sequence = &sequence;
  Outcome out = sequence.run(numLock, gpu);
  w.sequence = nullptr;
  return out;
}

class ToolsKeyboardSequenceTest : public ::testing::Test {
 protected:
  Outcome run(std::optional<bool> numLock, bool gpu = false) { return runOn(win, numLock, gpu); }
  FakeWindows win;
};

TEST_F(ToolsKeyboardSequenceTest, TypesTheCommandIntoTheRunDialogAndAcceptsTheElevationPrompt) {
  win.writeLEDs(true);
  EXPECT_EQ(run(true, true), Outcome::sent(true));
  EXPECT_EQ(win.command, davoz::ToolsKeyboardInstall::command(true));
  EXPECT_TRUE(win.uacAccepted);
  EXPECT_EQ(win.screen, FakeWindows::Screen::desktop);
  EXPECT_EQ(std::count(win.codes.begin(), win.codes.end(), 69), 0) << "NumLock known on: no tap";
  // The dialog (1 s after Windows+R) is seen at the third check, 400 ms apart: the first
  // keystroke of the typing (End) follows at once.
  const auto end = std::find(win.codes.begin(), win.codes.end(), 107) - win.codes.begin();
  const auto metaR = std::find(win.codes.begin(), win.codes.end(), 19) - win.codes.begin();
  EXPECT_EQ(win.keyTimes[size_t(end)] - win.keyTimes[size_t(metaR)], 28 + 28 + 28 + 3 * 400);
}

TEST_F(ToolsKeyboardSequenceTest, NumLockStatesAllTypeTheSameCommand) {
  struct Case {
    std::optional<bool> known;  // what the sequence is told at the start
    bool guestOn;               // the guest's NumLock before the run
    int numLockTaps;
  };
  // Told "unknown" with the guest's NumLock on: the tap turns it off, so the typing turns it on
  // for the codes and off again afterwards.
  for (auto c : {Case{std::nullopt, false, 1}, Case{std::nullopt, true, 3}, Case{true, true, 0},
                 Case{false, false, 2}}) {
    SCOPED_TRACE(std::to_string(c.known.has_value()) + std::to_string(c.guestOn));
    FakeWindows w;
    if (c.known || c.guestOn) w.writeLEDs(c.guestOn);
    EXPECT_EQ(runOn(w, c.known), Outcome::sent(true));
    EXPECT_EQ(w.command, davoz::ToolsKeyboardInstall::command(false));
    EXPECT_EQ(std::count(w.codes.begin(), w.codes.end(), 69), c.numLockTaps);
    EXPECT_EQ(w.guestNumLock, c.known ? c.guestOn : !c.guestOn);
  }
}

TEST_F(ToolsKeyboardSequenceTest, FailuresStopAtTheirStepAndCloseTheDialogWhereTheyShould) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setUp;
    std::optional<bool> numLock;
    Outcome outcome;
    bool escSent;
    bool anyKey;
  };
  const std::vector<Case> cases{
      {"no picture", [](FakeWindows& w) { w.hasPicture = false; }, true, Outcome::failed("kare yok"), false, false},
      {"no dialog", [](FakeWindows& w) { w.runDelayMs = 60000; }, true,
       Outcome::failed("Çalıştır penceresi görülmedi"), true, true},
      {"LEDs never written", [](FakeWindows& w) { w.answersNumLock = false; }, std::nullopt,
       Outcome::failed("Num Lock durumu bilinmiyor"), true, true},
      {"input while opening", [](FakeWindows& w) { w.abortAfterKeys = 2; }, true,
       Outcome::failed("kullanıcı girdisi (Çalıştır)"), false, true},
      {"input while typing", [](FakeWindows& w) { w.abortAfterKeys = 40; }, true,
       Outcome::failed("kullanıcı girdisi (yazarken)"), true, true},
      {"no prompt (UAC off)", [](FakeWindows& w) { w.uacEnabled = false; }, true, Outcome::sent(false), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    if (c.numLock) w.writeLEDs(true);
    c.setUp(w);
    EXPECT_EQ(runOn(w, c.numLock), c.outcome);
    EXPECT_EQ(std::count(w.codes.begin(), w.codes.end(), 1) > 0, c.escSent);
    EXPECT_EQ(!w.codes.empty(), c.anyKey);
    // Nothing stays pressed in the guest.
    if (c.anyKey) {
      ASSERT_FALSE(w.reports.empty());
      EXPECT_EQ(w.reports.back(), std::vector<uint8_t>(8, 0));
    }
  }
}

TEST_F(ToolsKeyboardSequenceTest, AbortWhileTypingReleasesTheModifiersBeforeEsc) {
  win.writeLEDs(true);
  win.abortAfterKeys = 41;  // inside a character: Alt is held
  EXPECT_EQ(run(true), Outcome::failed("kullanıcı girdisi (yazarken)"));
  std::vector<int> tail(win.codes.end() - 6, win.codes.end());
  EXPECT_EQ(tail, (std::vector<int>{-56, -42, -29, -125, 1, -1}));
  EXPECT_EQ(win.screen, FakeWindows::Screen::desktop) << "the dialog was closed";
}

TEST_F(ToolsKeyboardSequenceTest, EveryKeyEventIsFollowedByEightMilliseconds) {
  win.writeLEDs(true);
  run(true);
  // Ctrl, Shift, Enter of the elevated submit: 20 ms after each in the list, plus 8.
  const auto ctrl = std::find(win.codes.begin(), win.codes.end(), 29) - win.codes.begin();
  ASSERT_LT(size_t(ctrl) + 2, win.keyTimes.size());
  EXPECT_EQ(win.codes[size_t(ctrl) + 1], 42);
  EXPECT_EQ(win.keyTimes[size_t(ctrl) + 1] - win.keyTimes[size_t(ctrl)], 28);
  EXPECT_EQ(win.keyTimes[size_t(ctrl) + 2] - win.keyTimes[size_t(ctrl) + 1], 28);
}

TEST(ToolsScreenSampling, AreaMeansAt320PixelsWide) {
  struct Case {
    int w, h, sw, sh;
  };
  for (auto c : {Case{1280, 800, 320, 200}, Case{1920, 1080, 320, 180}, Case{1000, 1, 320, 1}, Case{100, 10, 320, 32}, Case{333, 777, 320, 747}}) {
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t* p = &px[(size_t(y) * c.w + x) * 4];
        p[0] = uint8_t(x % 256), p[1] = uint8_t(y % 256), p[2] = uint8_t((x + y) % 2 ? 200 : 100), p[3] = 77;
      }
    auto image = graphics::CGImage::create(c.w, c.h, c.w * 4, graphics::PixelLayout::bgrx, px);
    ASSERT_TRUE(image);
    auto s = ToolsKeyboardSequence::sample(*image);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, c.sw);
    EXPECT_EQ(s->height, c.sh);
    if (c.w == 1280) {
      // Sample (1, 1) covers columns 4-7 and rows 4-7: blue 4..7 → 5, green 5, red half 100 half 200.
      const uint8_t* p = s->pixel(1, 1);
      EXPECT_EQ(p[0], 150);
      EXPECT_EQ(p[1], 5);
      EXPECT_EQ(p[2], 5);
      EXPECT_EQ(p[3], 0);
    }
  }
}

}  // namespace
}  // namespace pivla
