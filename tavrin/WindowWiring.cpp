#include "tavrin/WindowWiring.h"

#include <map>
#include <memory>

#include "core/creation/NewVMRequest.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/WindowEntryPoints.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/snapshots/SnapshotManager.h"

namespace tavrin {

namespace {

// One window of each kind per VM, kept while it is open (main thread only). Never destroyed:
// at exit the window system goes before function-local statics would.
std::map<std::string, std::shared_ptr<SnapshotManagerWindowController>>& snapshotWindows() {
  static auto* windows = new std::map<std::string, std::shared_ptr<SnapshotManagerWindowController>>;
  return *windows;
}
std::map<std::string, std::shared_ptr<ConfigWindowController>>& settingsWindows() {
  static auto* windows = new std::map<std::string, std::shared_ptr<ConfigWindowController>>;
  return *windows;
}
std::shared_ptr<NewVMAssistant>& assistantWindow() {
  static auto* assistant = new std::shared_ptr<NewVMAssistant>;
  return *assistant;
}

}  // namespace

void wireWindowEntryPoints() {
  WindowEntryPoints& w = windowEntryPoints();
  // The control center lives as long as the application; the windows call back into it.
  w.showSnapshotManager = [](ControlCenter&, const kelto::VMBundle& bundle, std::function<bool()> isActive,
                             std::function<void(const std::string&)> onChange) {
    auto& open = snapshotWindows();
    if (auto found = open.find(bundle.url); found != open.end()) {
      found->second->showWindow();
      return;
    }
    auto window = SnapshotManagerWindowController::show(bundle, std::move(isActive), std::move(onChange));
    window->onClose = [path = bundle.url] { snapshotWindows().erase(path); };
    open[bundle.url] = window;
  };
  w.refreshSnapshotManagers = [] {
    for (auto& [path, window] : snapshotWindows()) window->reloadTree();
  };
  w.showSettings = [](ControlCenter& cc, const kelto::VMBundle& bundle, bool editable) {
    auto& open = settingsWindows();
    if (auto found = open.find(bundle.url); found != open.end()) {
      found->second->setEditable(editable);
      found->second->showWindow();
      return;
    }
    ControlCenter* control = &cc;
    auto window = ConfigWindowController::show(bundle, editable);
    window->onSave = [control](const kelto::VMBundle& b, const kelto::VMConfig& config) {
      return control->saveConfig(b, config);
    };
    window->onInstallTools = [control, bundle] { control->installTools(bundle, nullptr); };
    window->onClose = [path = bundle.url] { settingsWindows().erase(path); };
    open[bundle.url] = window;
  };
  w.setSettingsEditable = [](const std::string& path, bool editable) {
    if (auto found = settingsWindows().find(path); found != settingsWindows().end()) {
      found->second->setEditable(editable);
    }
  };
  w.closeWindowsOf = [](const std::string& path) {
    // Taken out of the maps first: closing runs their onClose, which erases by path.
    if (auto found = snapshotWindows().find(path); found != snapshotWindows().end()) {
      auto window = found->second;
      snapshotWindows().erase(found);
      if (auto w = window->window()) w->close();
    }
    if (auto found = settingsWindows().find(path); found != settingsWindows().end()) {
      auto window = found->second;
      settingsWindows().erase(found);
      if (auto w = window->window()) w->close();
    }
  };
  w.showNewVMAssistant = [](ControlCenter& cc) {
    if (auto& open = assistantWindow()) {
      open->showWindow();
      return;
    }
    ControlCenter* control = &cc;
    auto assistant = NewVMAssistant::show(cc.store());
    assistant->onCreate = [control](const kelto::NewVMRequest& request) {
      try {
        control->didCreateVM(request.create(control->store()));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    };
    assistant->onClose = [] { assistantWindow().reset(); };
    assistantWindow() = assistant;
  };
}

}  // namespace tavrin
