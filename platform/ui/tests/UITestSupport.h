/*
 * Gives each UI test a fresh set of process-wide state and the means to drive it. The fixture's
 * constructor swaps in an empty defaults store, one screen and an application with no delegate or
 * menu; tests then open windows, add recording views and send input through the driver. The
 * destructor orders the windows out and pumps once.
 */
#pragma once
// Shared by the layer's tests: offscreen Qt, a virtual loop, one known screen and a driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace uitest {

inline ui::NSScreen screen(double x, double y, double w, double h, uint32_t id = 1) {
  ui::NSScreen s;
  s.frame = CGRect(x, y, w, h);
  // Only the height shrinks because y grows upward: a 1080-high screen at y 0 keeps 0 to 1055
  // visible.
  s.visibleFrame = CGRect(x, y, w, h - 25);  // the menu bar at the top
  s.backingScaleFactor = 2;
  s.displayID = id;
  s.localizedName = "Test " + std::to_string(id);
  return s;
}

// A responder that records what reaches it.
class Recorder : public ui::NSView {
 public:
  static std::shared_ptr<Recorder> make(CGRect frame) {
    // std::make_shared could not reach the protected constructor.
    auto r = std::shared_ptr<Recorder>(new Recorder());
    r->init(frame);
    return r;
  }
  // Holds copies in arrival order, all kinds mixed. The handlers don't call the base class, so a
  // recorded event climbs no further.
  std::vector<ui::NSEvent> events;
  bool acceptsFirstResponder() const override { return true; }
  void keyDown(const ui::NSEvent& e) override { events.push_back(e); }
  void keyUp(const ui::NSEvent& e) override { events.push_back(e); }
  void flagsChanged(const ui::NSEvent& e) override { events.push_back(e); }
  void mouseDown(const ui::NSEvent& e) override { events.push_back(e); }
  void mouseUp(const ui::NSEvent& e) override { events.push_back(e); }
  void mouseDragged(const ui::NSEvent& e) override { events.push_back(e); }
  void rightMouseDown(const ui::NSEvent& e) override { events.push_back(e); }
  void scrollWheel(const ui::NSEvent& e) override { events.push_back(e); }
  void mouseEntered(const ui::NSEvent& e) override { events.push_back(e); }
  void mouseExited(const ui::NSEvent& e) override { events.push_back(e); }

 protected:
  Recorder() = default;
};

class UITest : public ::testing::Test {
 protected:
  // Done here rather than in SetUp, so a derived fixture may override SetUp without calling the
  // base.
  UITest() {
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    ui::NSScreen::setScreensForTesting({screen(0, 0, 1920, 1080)});
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
  }
  ~UITest() override {
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    // Members are destroyed after this body, so loop still exists while pumping.
    ui::NSApplication::shared().pump();
  }

  // The window is not shown yet; tests needing key input call makeKeyAndOrderFront themselves.
  std::shared_ptr<ui::NSWindow> window(CGRect frame, ui::NSWindowStyleMask style =
                                                          ui::NSWindowStyle::titled |
                                                          ui::NSWindowStyle::closable |
                                                          ui::NSWindowStyle::resizable |
                                                          ui::NSWindowStyle::miniaturizable) {
    auto w = ui::NSWindow::make(frame, style);
    w->setFrame(frame);
    return w;
  }

  // Declared before driver, so it is built first and destroyed last.
  runloop::TestLoop loop;
  testkit::UIDriver driver;
};

}  // namespace uitest
