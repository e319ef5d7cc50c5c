// The Tavrin windows on a real display, for the display test: each scene is shown, announced on
// standard output as "scene <name>" and held until the test writes a line on standard input
// (it takes its screenshot meanwhile). On the sharing page the folder table's header areas are
// announced too, and the page stays responsive after the go-ahead until the test, having dragged
// two column edges, writes again; on the send-key editor's two scenes (as opened, and grown) its
// table's header, first rows and area are announced. The last scene is the new-VM assistant left
// to the test, which completes it with xdotool; "created <name>" reports the request.
//
// Arguments: a scratch folder for the library, then optionally a folder on a volume that can
// clone files (for snapshots).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/creation/NewVMRequest.h"
#include "core/library/VMStore.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/settings/PreferencesWindowController.h"
#include "tavrin/snapshots/SnapshotManager.h"

using namespace tavrin;

namespace {
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Announces the scene once it has been drawn (after `before`, which may tell the test more of
// it), then waits for the test's go-ahead.
void scene(const std::string& name, std::function<void()> next, std::function<void()> before = {}) {
  runloop::DispatchQueue::main()->asyncAfter(0.8, [name, next, before] {
    if (before) before();
    say("scene " + name);
    std::string line;
    if (!std::getline(std::cin, line)) std::exit(2);
    next();
  });
}

// Centre of a view in X screen coordinates (origin at the top left of a screen `height` high).
// The view's centre from the top left of its window's area: a window manager places the window
// where it likes, so the test adds where the window really is.
std::string pointInWindow(const ui::NSView& view) {
  CGPoint p = view.convertPointToView(CGPoint{view.bounds().midX(), view.bounds().midY()}, nullptr);
  return std::to_string(int(p.x)) + " " + std::to_string(int(view.window()->frame().height() - p.y));
}

// A rectangle of a view as " x y width height" from the top left of its window's area.
std::string inWindow(const ui::NSView& view, CGRect r) {
  const double height = view.window()->frame().height();
  CGPoint a = view.convertPointToView({r.minX(), r.minY()}, nullptr);
  CGPoint b = view.convertPointToView({r.maxX(), r.maxY()}, nullptr);
  return " " + std::to_string(int(std::lround(std::min(a.x, b.x)))) + " " +
         std::to_string(int(std::lround(height - std::max(a.y, b.y)))) + " " +
         std::to_string(int(std::lround(std::abs(b.x - a.x)))) + " " +
         std::to_string(int(std::lround(std::abs(b.y - a.y))));
}

// `word` ("headers") and, for each column, its title's area in the band.
void sayHeaders(const ui::NSTableView& table, const std::string& word = "headers") {
  std::string line = word;
  for (int c = 0; c < int(table.tableColumns().size()); ++c) line += inWindow(table, table.headerRectOfColumn(c));
  say(line);
}

// "rows" and the area of each of the first `count` rows, then "table" and the table's area.
void sayRows(const ui::NSTableView& table, int count) {
  std::string line = "rows";
  for (int r = 0; r < count; ++r) line += inWindow(table, table.rectOfRow(r));
  say(line);
  say("table" + inWindow(table, table.bounds()));
}

// Keeps the loop running (so the window takes the test's pointer) until the test writes a line.
void whenTestWrites(std::function<void()> next) {
  runloop::DispatchQueue::main()->asyncAfter(0.1, [next] {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 0) <= 0) return whenTestWrites(next);
    std::string line;
    if (!std::getline(std::cin, line)) std::exit(2);
    next();
  });
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::path dir = argv[1];
  std::optional<std::filesystem::path> cloneDir;
  if (argc > 2) cloneDir = argv[2];
  UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
  auto& app = ui::NSApplication::shared();

  kelto::VMStore store((dir / "store").string(), nullptr, nullptr);
  std::filesystem::create_directories(dir / "store");
  std::ofstream(dir / "Win11_23H2.iso") << "iso";
  auto assistant = NewVMAssistant::make(store, std::nullopt, std::nullopt, {8, 16384}, {(dir / "Win11_23H2.iso").string()});
  assistant->showWindow();

  // Snapshots on the cloning volume when there is one.
  kelto::VMStore snapStore((cloneDir ? *cloneDir : dir / "store").string(), nullptr, nullptr);
  kelto::VMConfig config = kelto::NewVMRequest("Ofis", kelto::NewVMSource::blank(), false, std::nullopt, 4, 8192, 1,
                                               kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt, false,
                                               false)
                               .makeConfig();
  auto bundle = snapStore.create(config, 1);
  if (cloneDir) {
    auto t = std::chrono::system_clock::from_time_t(1750000000);
    bundle.takeSnapshot(t, "", std::string("Temiz kurulum"), "Windows yeni kuruldu.");
    bundle.takeSnapshot(t + std::chrono::hours(24), "-otomatik", std::nullopt, "");
    bundle.takeSnapshot(t + std::chrono::hours(48), "-guncelleme", std::nullopt, "");
  }
  std::shared_ptr<SnapshotManagerWindowController> manager;
  std::shared_ptr<ConfigWindowController> settings;
  std::shared_ptr<PreferencesWindowController> prefs;
  std::function<void(size_t)> settingsPage;
  std::function<void()> walkAssistant;

  std::function<void(int)> assistantStep = [&](int step) {
    if (step > 4) {
      assistant->window()->orderOut();
      manager = SnapshotManagerWindowController::make(bundle, [] { return false; }, [](const std::string&) {});
      manager->showWindow();
      scene("snapshots", [&] {
        manager->window()->orderOut();
        settings = ConfigWindowController::make(bundle);
        settings->showWindow();
        scene("settings-genel", [&] { settingsPage(1); });
      });
      return;
    }
    assistant->showStep(NewVMAssistant::Step(step));
    scene("assistant-" + std::to_string(step), [&, step] { assistantStep(step + 1); });
  };
  // The other settings pages in toolbar order, then the preferences window with the send-key
  // editor and its combination sheet, then the walk.
  settingsPage = [&](size_t index) {
    const auto& tabs = ConfigWindowController::tabs();
    if (index < tabs.size()) {
      settings->showPage(tabs[index].id);
      if (tabs[index].id == "paylasim") {
        // The folder table's header before and after the test drags two column edges in.
        auto headers = [&] { sayHeaders(*settings->shareTable); };
        scene(
            "settings-paylasim",
            [&, index, headers] {
              whenTestWrites([&, index, headers] {
                scene("settings-paylasim-columns", [&, index] { settingsPage(index + 1); }, headers);
              });
            },
            headers);
        return;
      }
      scene("settings-" + tabs[index].id, [&, index] { settingsPage(index + 1); });
      return;
    }
    settings->window()->orderOut();
    prefs = PreferencesWindowController::make(std::make_shared<kelto::AppPreferences>(UserDefaults::standard()),
                                              (dir / "store").string());
    prefs->environment = {{"KELTO_SENDKEYS_FILE", (dir / "sendkeys.json").string()}};
    prefs->show();
    scene("preferences", [&] {
      prefs->openSendKeysEditor();
      prefs->sendKeysEditor->select(1);
      // The editor as it opens, then grown by 200 points downwards (the table takes the height).
      auto table = [&] {
        sayHeaders(*prefs->sendKeysEditor->table, "keyheaders");
        sayRows(*prefs->sendKeysEditor->table, 6);
      };
      scene(
          "sendkeys",
          [&, table] {
            auto panel = prefs->sendKeysEditor->panel;
            CGRect f = panel->frame();
            panel->setFrame(CGRect(f.minX(), f.minY() - 200, f.width(), f.height() + 200));
            scene(
                "sendkeys-grown",
                [&] {
                  prefs->sendKeysEditor->addRemove->clickSegment(0);
                  scene("sendkeys-combo", [&] {
                    prefs->window()->orderOut();
                    walkAssistant();
                  });
                },
                table);
          },
          table);
    });
  };
  walkAssistant = [&] {
    // The walk: a fresh assistant completed by the test's keys and clicks.
    assistant = NewVMAssistant::make(store, std::nullopt, std::nullopt, {8, 16384}, {(dir / "Win11_23H2.iso").string()});
    assistant->onCreate = [&](const kelto::NewVMRequest& r) {
      say("created " + r.name + " " + std::to_string(int(r.source.kind)));
      app.terminate();
      std::exit(0);
      return true;
    };
    assistant->showWindow();
    runloop::DispatchQueue::main()->asyncAfter(0.8, [&] {
      say("walk blank " + pointInWindow(*assistant->sourceTiles[1].second) + " " +
          assistant->window()->title());
    });
  };
  runloop::DispatchQueue::main()->async([&] { assistantStep(0); });
  app.run();
  return 0;
}
