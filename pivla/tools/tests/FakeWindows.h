#pragma once
// A fake Windows for the keyboard installer's tests: a desktop drawn for the test whose picture
// follows the keys that reach it through a real xHCI controller's USB keyboard (read back from
// the report stream as the guest's HID driver would). Alt+keypad codes become typed characters
// only while the guest's NumLock is on, as in Windows. Pauses run on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pivla/tools/ToolsKeyboardSequence.h"
#include "vmm/usb/tests/XHCIRig.h"

namespace pivla::toolstest {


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
inline Picture desktop(bool taskbar = true, bool dim = false) {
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

inline const std::shared_ptr<const graphics::CGImage>& desktopImage() {
  static auto image = desktop().image();
  return image;
}
inline const std::shared_ptr<const graphics::CGImage>& runImage() {
  static auto image = [] {
    Picture p = desktop();
    p.rect(12, 520, 460, 228, {250, 250, 250});
    p.rect(40, 640, 300, 26, {255, 255, 255});
    p.rect(40, 640, 300, 2, {0, 90, 200});
    return p.image();
  }();
  return image;
}
inline const std::shared_ptr<const graphics::CGImage>& uacImage() {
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

inline int keypadDigit(uint8_t usage) {
  if (usage == 0x62) return 0;
  if (usage >= 0x59 && usage <= 0x61) return usage - 0x58;
  return -1;
}

class FakeWindows : public ToolsKeyboardSequence::Guest {
 public:
  enum class Screen { desktop, run, uac };

  FakeWindows() {
    rig.driver.start();
    kbd = rig.driver.attach(1);
    rig.driver.drainEvents();
    rig.driver.queueInterruptIn(kbd, 8);
  }

  // What the sequence gets; each call acts at once (the test is the main thread).
  ToolsKeyboardSequence::Guest& guest() { return *this; }
  void sendKey(uint16_t code, bool down) override {
    keyTimes.push_back(now);
    codes.push_back(down ? code : -int(code));
    rig.xhci->sendKey(code, down);
    readReports();
    if (abortAfterKeys && codes.size() == *abortAfterKeys) sequence->abortFlag = true;
  }
  std::optional<bool> readNumLock() override {
    if (!rig.xhci->keyboardLEDsKnown()) return std::nullopt;
    return (rig.xhci->keyboardLEDs() & 1) != 0;
  }
  std::shared_ptr<const graphics::CGImage> picture() override {
    ++pictures;
    if (!hasPicture) return nullptr;
    if (screen == Screen::desktop && runAskedAt && now >= *runAskedAt + runDelayMs) screen = Screen::run;
    return screen == Screen::run ? runImage() : screen == Screen::uac ? uacImage() : desktopImage();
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

  // One transfer stays queued, as a HID driver keeps its interrupt IN request posted; each
  // report is answered with the next request.
  void readReports() {
    while (auto r = rig.driver.nextReport(kbd)) {
      react(*r);
      rig.driver.queueInterruptIn(kbd, 8);
    }
  }

 private:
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
        typed.clear();
        runAskedAt.reset();
        screen = uacEnabled ? Screen::uac : Screen::desktop;
      }
    } else if (screen == Screen::uac) {
      if (pressed.count(kLeft)) uacLeft_ = true;
      if (pressed.count(kEnter) && uacLeft_) {
        uacAccepted = true;
        uacLeft_ = false;
        screen = Screen::desktop;
      }
    }
  }
  std::set<uint8_t> held_;
  uint8_t heldMods_ = 0;
  int altCode_ = 0;
  bool uacLeft_ = false;
};

}  // namespace pivla::toolstest
