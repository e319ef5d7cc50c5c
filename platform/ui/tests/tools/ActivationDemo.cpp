// Two programs for the real-display activation test. "main": a window and a red panel that hides
// while the application is inactive; prints "rect panel <x> <y> <w> <h>" and "ready", then one
// line per activation notification: its name, "active=" and whether the application is active,
// "panel=" and whether the panel is on screen. "other": a window of another program, green.
// "keys": a window under a menu bar with a "Yardım" menu and a view taking the keys, as the
// runner's guest view does; prints "rect keys <x> <y> <w> <h>", "ready", then "key <code>" for
// each key the view gets and "menu opened" each time the Yardım menu opens.
#include <cstring>

#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/tools/GalleryOutput.h"

using namespace ui;

namespace {

std::shared_ptr<NSView> filled(CGRect frame, NSColor colour) {
  auto v = NSView::make(frame);
  v->setWantsLayer(true);
  v->layer()->backgroundColor = colour;
  return v;
}

class KeyView : public NSView {
 public:
  static std::shared_ptr<KeyView> make(CGRect frame) {
    auto v = std::shared_ptr<KeyView>(new KeyView());
    v->init(frame);
    v->setAcceptsFirstResponder(true);
    v->setWantsLayer(true);
    v->layer()->backgroundColor = NSColor{0.1, 0.2, 0.8, 1};
    return v;
  }
  void keyDown(const NSEvent& event) override { gallery::say("key " + std::to_string(event.keyCode)); }
  void mouseDown(const NSEvent&) override { gallery::say("click"); }
};

class MenuReporter : public NSMenuDelegate {
 public:
  void menuWillOpen(NSMenu&) override { gallery::say("menu opened"); }
};

int keys(NSApplication& app) {
  auto mainMenu = NSMenu::make();
  auto help = mainMenu->addItemWithTitle("Yardım", "");
  auto helpMenu = NSMenu::make("Yardım");
  helpMenu->addItemWithTitle("Kılavuz", "");
  auto reporter = std::make_shared<MenuReporter>();
  helpMenu->delegate = reporter;
  help->setSubmenu(helpMenu);
  app.setMainMenu(mainMenu);
  auto window = NSWindow::make(CGRect(60, 300, 480, 320), NSWindowStyle::titled | NSWindowStyle::closable);
  window->setTitle("Tuş penceresi");
  auto view = KeyView::make(CGRect(0, 0, 480, 320));
  window->contentView()->addSubview(view);
  window->makeKeyAndOrderFront();
  window->makeFirstResponder(view);
  runloop::DispatchQueue::main()->asyncAfter(1.0, [view] {
    gallery::say("rect keys " + gallery::screenRect(*view));
    gallery::say("ready");
  });
  app.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto& app = NSApplication::shared();
  if (argc > 1 && std::strcmp(argv[1], "keys") == 0) return keys(app);
  const bool other = argc > 1 && std::strcmp(argv[1], "other") == 0;
  const auto titled = NSWindowStyle::titled | NSWindowStyle::closable;
  if (other) {
    auto window = NSWindow::make(CGRect(500, 80, 360, 240), titled);
    window->setTitle("Öteki program");
    window->contentView()->addSubview(filled(CGRect(0, 0, 360, 240), NSColor{0.1, 0.7, 0.2, 1}));
    window->makeKeyAndOrderFront();
    app.run();
    return 0;
  }

  auto window = NSWindow::make(CGRect(40, 500, 360, 240), titled);
  window->setTitle("Etkinlik penceresi");
  auto panel = NSPanel::make(CGRect(40, 160, 240, 160), titled);
  panel->setTitle("Gizlenen panel");
  panel->hidesOnDeactivate = true;
  auto red = filled(CGRect(0, 0, 240, 160), NSColor{0.9, 0.05, 0.05, 1});
  panel->contentView()->addSubview(red);

  auto& center = notify::NotificationCenter::defaultCenter();
  for (const char* name : {NSApplicationWillResignActiveNotification, NSApplicationDidResignActiveNotification,
                           NSApplicationWillBecomeActiveNotification, NSApplicationDidBecomeActiveNotification})
    center.addObserver(name, &app, nullptr, [&app, panel, name](const notify::Notification&) {
      gallery::say(std::string(name) + " active=" + (app.isActive() ? "1" : "0") +
                   " panel=" + (panel->isVisible() ? "1" : "0"));
    });

  window->makeKeyAndOrderFront();
  panel->orderFront();
  runloop::DispatchQueue::main()->asyncAfter(1.0, [&] {
    gallery::say("rect panel " + gallery::screenRect(*red));
    gallery::say("ready");
  });
  app.run();
  return 0;
}
