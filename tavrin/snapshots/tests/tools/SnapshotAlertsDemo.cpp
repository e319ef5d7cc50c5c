// The snapshot manager's confirmations and error alert, and the assistant's disk-location list,
// on a real display for the display test. Each step is announced on standard output as a line
// and the program waits for a line on standard input before the next one; meanwhile the test
// looks at the screen and answers the alerts with real keys:
//   "manager <x> <y> <w> <h>"     the manager with "Temiz kurulum" selected; its tree's area
//                                  inside the window, then the top of each row there
//   "alert revert" ... "answered revert <snapshot count> <saved choice>"   the revert question
//   "alert delete" ... "answered delete <snapshot count>"                  the delete question
//   "alert error"  ... "answered error"                                    a refused take
//   "name <x> <y> <window title>"  the assistant's name page; x, y: the disk-location list's
//                                  centre inside the window
// Arguments: a scratch folder, then a folder on a volume that can clone files.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/creation/NewVMRequest.h"
#include "core/library/VMStore.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/snapshots/SnapshotManager.h"

using namespace tavrin;

namespace {
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs `next` once the test has written a line, without blocking the window's events meanwhile.
void afterLine(std::function<void()> next) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    // The line itself does not matter; the end of the input ends the program.
    char c = 0;
    ssize_t n;
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
    }
    if (n != 1) std::exit(2);
    next();
    return;
  }
  runloop::DispatchQueue::main()->asyncAfter(0.05, [next] { afterLine(next); });
}

// The distance of an area's top edge from the top of its view's window.
int topInWindow(const ui::NSView& view, CGRect r) {
  CGPoint a = view.convertPointToView(CGPoint{r.minX(), r.minY()}, nullptr);
  CGPoint b = view.convertPointToView(CGPoint{r.maxX(), r.maxY()}, nullptr);
  return int(std::lround(view.window()->frame().height() - std::max(a.y, b.y)));
}

// An area of a view as "x y width height" from the top left of its window.
std::string areaInWindow(const ui::NSView& view, CGRect r) {
  CGPoint a = view.convertPointToView(CGPoint{r.minX(), r.minY()}, nullptr);
  CGPoint b = view.convertPointToView(CGPoint{r.maxX(), r.maxY()}, nullptr);
  return std::to_string(int(std::lround(std::min(a.x, b.x)))) + " " + std::to_string(topInWindow(view, r)) + " " +
         std::to_string(int(std::lround(std::abs(b.x - a.x)))) + " " + std::to_string(int(std::lround(std::abs(b.y - a.y))));
}

// A view's centre from the top left of its window's content.
std::string pointInWindow(const ui::NSView& view) {
  CGPoint p = view.convertPointToView(CGPoint{view.bounds().midX(), view.bounds().midY()}, nullptr);
  return std::to_string(int(p.x)) + " " + std::to_string(int(view.window()->frame().height() - p.y));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::filesystem::path dir = argv[1];
  std::filesystem::path cloneDir = argv[2];
  UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
  auto& app = ui::NSApplication::shared();

  kelto::VMStore store(cloneDir.string(), nullptr, nullptr);
  kelto::VMConfig config = kelto::NewVMRequest("Ofis", kelto::NewVMSource::blank(), false, std::nullopt, 4, 8192, 1,
                                               kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt, false,
                                               false)
                               .makeConfig();
  auto bundle = store.create(config, 1);
  auto t = std::chrono::system_clock::from_time_t(1750000000);
  auto first = bundle.takeSnapshot(t, "", std::string("Temiz kurulum"), "Windows yeni kuruldu.");
  bundle.takeSnapshot(t + std::chrono::hours(24), "-otomatik", std::nullopt, "");

  bool active = false;
  auto manager = SnapshotManagerWindowController::make(bundle, [&active] { return active; }, [](const std::string&) {});
  manager->showWindow();
  manager->select(first.name);

  std::shared_ptr<NewVMAssistant> assistant;
  auto count = [&] { return std::to_string(bundle.snapshots().size()); };
  // Each alert is a dialog with its own event loop: its line goes out from inside that loop, once
  // it is drawn, and the answer comes back when the test's key has closed it.
  auto ask = [&](const std::string& name, std::function<void()> open) {
    runloop::DispatchQueue::main()->asyncAfter(0.8, [name] { say("alert " + name); });
    open();
  };
  std::function<void()> namePage = [&] {
    manager->window()->orderOut();
    std::filesystem::create_directories(dir / "diskler");
    std::ofstream(dir / "Win11_23H2.iso") << "iso";
    kelto::VMStore library((dir / "store").string(), nullptr, nullptr);
    std::filesystem::create_directories(dir / "store");
    assistant = NewVMAssistant::make(library, std::nullopt, std::nullopt, {8, 16384},
                                     {(dir / "Win11_23H2.iso").string()});
    assistant->diskFolder = (dir / "diskler").string();
    assistant->showWindow();
    assistant->showStep(NewVMAssistant::Step::name);
    runloop::DispatchQueue::main()->asyncAfter(0.8, [&] {
      say("name " + pointInWindow(*assistant->diskLocationPopup) + " " + assistant->window()->title());
      afterLine([&] {
        app.terminate();
        std::exit(0);
      });
    });
  };
  runloop::DispatchQueue::main()->asyncAfter(0.8, [&] {
    auto& tree = *manager->outline->table;
    std::string line = "manager " + areaInWindow(tree, tree.bounds());
    for (int row = 0; row < tree.numberOfRows(); ++row) line += " " + std::to_string(topInWindow(tree, tree.rectOfRow(row)));
    say(line);
    afterLine([&] {
      ask("revert", [&] { manager->revert(); });
      auto saved = UserDefaults::standard()->objectForKey(SnapshotManagerWindowController::saveBeforeRevertKey);
      say("answered revert " + count() + " " + (saved ? saved->dump() : std::string("none")));
      afterLine([&] {
        ask("delete", [&] { manager->deleteSelected(); });
        say("answered delete " + count());
        afterLine([&] {
          active = true;
          manager->refresh();
          ask("error", [&] { manager->takeSnapshot(); });
          say("answered error");
          afterLine(namePage);
        });
      });
    });
  });
  app.run();
  return 0;
}
