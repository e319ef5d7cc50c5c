/*
 * Fills the process-wide WindowEntryPoints with closures that create, find and close the real
 * window controllers. Settings and snapshot windows are registered by bundle path, the assistant
 * and the preferences in one slot each; the registry holds a strong reference and lets a second
 * request bring the open window forward. Closing a window takes it out of its registry, except for
 * the preferences window, which stays. The closures keep plain pointers to the control center, so
 * it has to outlive the windows. The demonstration scenes act on windows opened through these same
 * entries, while the settings demonstration makes its own window outside the registry.
 */
#include "tavrin/WindowWiring.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include "base/PathRules.h"
#include "core/creation/NewVMRequest.h"
#include "tavrin/ControlCenter.h"
#include "tavrin/DemoLibrary.h"
#include "tavrin/WindowEntryPoints.h"
#include "tavrin/assistant/NewVMAssistant.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "tavrin/settings/ConfigWindowController.h"
#include "tavrin/settings/PreferencesWindowController.h"
#include "tavrin/settings/SendKeyComboSheet.h"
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
// Returned by reference so that callers can fill or reset the slot; it is null while no assistant
// is open.
std::shared_ptr<NewVMAssistant>& assistantWindow() {
  static auto* assistant = new std::shared_ptr<NewVMAssistant>;
  return *assistant;
}

std::shared_ptr<PreferencesWindowController>& preferencesWindow() {
  static auto* window = new std::shared_ptr<PreferencesWindowController>;
  return *window;
}

// The one preferences window, made on first use from the context and then only brought forward
// (closing it hides it).
PreferencesWindowController& showPreferences(const PreferencesContext& context) {
  // Only the first call reads the context. A later call with another vmFolder or onChange still
  // shows the window made from the first one.
  auto& window = preferencesWindow();
  if (!window) {
    window = PreferencesWindowController::make(context.prefs, context.vmFolder);
    window->onChange = context.onChange;
    window->notifications = context.notifications;
    window->environment = context.environment;
  }
  window->show();
  return *window;
}

// Trailing slashes go so that a subfolder can be appended with its own slash: "/Users/a//" becomes
// "/Users/a". The length test keeps "/" whole and keeps back() away from an empty string.
std::string homeFolderPath() {
  std::string path = base::paths::homeFolder();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

kelto::VMBundle configDemoBundle() {
  kelto::VMConfig c;
  c.name = "Windows 11";
  c.cpus = 4;
  c.memoryMB = 8192;
  c.diskPath = "disk.raw";
  c.varsPath = "vars.fd";
  c.isoPaths = {"~/Downloads/Win11_ARM64.iso"};
  c.network = kelto::VMNetworkMode::shared;
  c.extraEnv = {};
  std::string home = homeFolderPath();
  // The three rows differ in their two flags, so the page shows more than one kind of share.
  c.sharedFolders = {{"Projeler", home + "/Documents", false, true},
                     {"Fotoğraflar", home + "/Pictures", true, true},
                     {"Arşiv", "/Volumes/Arşiv", true, false}};
  c.shareHomeFolders = true;
  c.sharedProfile = true;
  c.shareAllMacFiles = true;
  c.autostart = true;
  c.onWindowClose = kelto::VMWindowCloseAction::shutdown;
  c.autoPause = true;
  c.autoPauseMinutes = 15;
  c.autoSnapshotHours = 6;
  c.autoSnapshotKeep = 5;
  std::error_code ec;
  // With an error code the call reports failure instead of throwing; the path below then starts at
  // "/tmp" and ends as "/tmp/kelto-ui-demo/Windows 11.vm".
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The folder is never created: the mode writes nothing.
  kelto::VMBundle bundle;
  bundle.url = ((ec ? std::filesystem::path("/tmp") : tmp) / "kelto-ui-demo" / "Windows 11.vm").string();
  bundle.config = c;
  return bundle;
}

// The window is not put into settingsWindows, so openSettingsWindow does not find it and the
// caller must keep the returned pointer.
std::shared_ptr<ConfigWindowController> showConfigDemo(const std::string& page) {
  auto window = ConfigWindowController::make(configDemoBundle());
  // Save validates and then stores nothing: the window stays open.
  window->onSave = [](const kelto::VMBundle&, const kelto::VMConfig&) { return std::optional<kelto::VMBundle>(); };
  window->onClose = [] { ui::NSApplication::shared().terminate(); };
  window->showPage(page);  // a page id that names no page keeps "genel"
  window->showWindow();
  ui::NSApplication::shared().activate();
  // The delayed block must not keep the window alive; if it is gone within the 0.4 s, nothing is
  // printed.
  std::weak_ptr<ConfigWindowController> weak = window;
  runloop::DispatchQueue::main()->asyncAfter(0.4, [weak] {
    auto w = weak.lock();
    if (!w || !w->window()) return;
    std::printf("DEMO_WINDOW_ID=%d\n", w->window()->windowNumber());
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
    // would not see it while the loop runs.
    std::fflush(stdout);
  });
  return window;
}

// Uses find rather than the index operator, which would leave a null entry behind for a path
// without a window.
std::shared_ptr<ConfigWindowController> openSettingsWindow(const std::string& bundlePath) {
  auto found = settingsWindows().find(bundlePath);
  return found == settingsWindows().end() ? nullptr : found->second;
}

// A miss must add no entry here either: refreshSnapshotManagers dereferences each one.
std::shared_ptr<SnapshotManagerWindowController> openSnapshotManager(const std::string& bundlePath) {
  auto found = snapshotWindows().find(bundlePath);
  return found == snapshotWindows().end() ? nullptr : found->second;
}

std::shared_ptr<NewVMAssistant> openAssistant() { return assistantWindow(); }

void wireWindowEntryPoints() {
  WindowEntryPoints& w = windowEntryPoints();
  // The control center lives as long as the application; the windows call back into it.
  w.showSnapshotManager = [](ControlCenter& cc, const kelto::VMBundle& bundle, std::function<bool()> isActive,
                             std::function<void(const std::string&)> onChange) {
    // An open manager keeps the callbacks it was made with; the isActive and onChange of this call
    // are dropped.
    if (auto open = openSnapshotManager(bundle.url)) {
      open->showWindow();
      return;
    }
    auto window = SnapshotManagerWindowController::show(bundle, std::move(isActive), std::move(onChange));
    // The refusal is set after show, so the tree is loaded again with it in place.
    if (!cc.clonesSupported()) {
      window->cloneRefusal = kelto::CloneSupport::unsupportedText;
      window->reloadTree();
    }
    // The path is copied because the bundle reference is good only for this call, while the window
    // closes much later.
    window->onClose = [path = bundle.url] { snapshotWindows().erase(path); };
    snapshotWindows()[bundle.url] = window;
  };
  w.refreshSnapshotManagers = [] {
    // Walks the registry itself, so nothing called here may close a manager: its onClose would
    // erase the entry the loop stands on.
    for (auto& [path, window] : snapshotWindows()) window->reloadTree();
  };
  w.showSettings = [](ControlCenter& cc, const kelto::VMBundle& bundle, bool editable) {
    // An open window takes over only the new editable state; the bundle passed in is not handed to
    // it.
    if (auto open = openSettingsWindow(bundle.url)) {
      open->setEditable(editable);
      open->showWindow();
      return;
    }
    ControlCenter* control = &cc;
    auto window = ConfigWindowController::show(
        bundle, editable,
        cc.clonesSupported() ? std::nullopt : std::optional<std::string>(kelto::CloneSupport::unsupportedText));
    window->onSave = [control](const kelto::VMBundle& b, const kelto::VMConfig& config) {
      return control->saveConfig(b, config);
    };
    // The VM as it stands on disk now, not as the window was opened on it; the messages go on
    // the settings window while it is there.
    std::weak_ptr<ConfigWindowController> weakWindow = window;
    // The window owns this closure, so a strong pointer to the window in it would be a cycle that
    // keeps both alive.
    window->onInstallTools = [control, weakWindow, path = bundle.url] {
      auto settings = weakWindow.lock();
      // The window's own bundle gives the path while the window exists; the captured path serves
      // once it is gone.
      std::string url = settings ? settings->bundle.url : path;
      // A VM that is no longer in the store matches nothing, and the command ends without effect.
      for (const auto& current : control->store().list()) {
        if (current.url != url) continue;
        control->installTools(current, settings ? settings->window() : nullptr);
        return;
      }
    };
    // Erases under the path the window was opened with, which is its key in the map even if the
    // window's bundle later carries another url.
    window->onClose = [path = bundle.url] { settingsWindows().erase(path); };
    settingsWindows()[bundle.url] = window;
  };
  w.setSettingsEditable = [](const std::string& path, bool editable) {
    // A path without an open window is ignored, so callers need not check first.
    if (auto open = openSettingsWindow(path)) open->setEditable(editable);
  };
  w.closeWindowsOf = [](const std::string& path) {
    // Taken out of the maps first: closing runs their onClose, which erases by path.
    if (auto found = snapshotWindows().find(path); found != snapshotWindows().end()) {
      // This local pointer keeps the controller alive through close() now that the map has let go
      // of it. The erase in its onClose then finds no entry and does nothing.
      auto window = found->second;
      snapshotWindows().erase(found);
      if (auto w = window->window()) w->close();
    }
    // Looked up only after the snapshot window has closed, so this iterator is not held across the
    // callbacks of that close.
    if (auto found = settingsWindows().find(path); found != settingsWindows().end()) {
      auto window = found->second;
      settingsWindows().erase(found);
      if (auto w = window->window()) w->close();
    }
  };
  w.showNewVMAssistant = [](ControlCenter& cc) {
    if (auto open = openAssistant()) {
      open->showWindow();
      return;
    }
    ControlCenter* control = &cc;
    std::shared_ptr<NewVMAssistant> assistant;
    // A list is present only in the demonstration; otherwise the assistant is made from the store
    // alone.
    if (const auto& demoISOs = demoISOList()) {
      // The demonstration offers its own fixture images, not the user's downloads.
      auto locator = kelto::ResourceLocator::current();
      assistant = NewVMAssistant::make(cc.store(), locator.setupISO(), locator.toolsISO(),
                                       kelto::HostResources::current(), *demoISOs);
      assistant->showWindow();
    } else {
      assistant = NewVMAssistant::show(cc.store());
    }
    std::weak_ptr<NewVMAssistant> weakAssistant = assistant;
    // The assistant owns onCreate, hence the weak pointer again; createVM gets a null assistant if
    // it has gone by then.
    assistant->onCreate = [control, weakAssistant](const kelto::NewVMRequest& request) {
      return control->createVM(request, weakAssistant.lock());
    };
    // Emptying the slot makes the next command build a fresh assistant instead of bringing back
    // the closed one.
    assistant->onClose = [] { assistantWindow().reset(); };
    assistantWindow() = assistant;
  };
  // Needs a manager opened beforehand through showSnapshotManager; without one it does nothing. A
  // scene name not listed below only centres the window.
  w.showSnapshotScene = [](const std::string& bundlePath, const std::string& scene) {
    auto manager = openSnapshotManager(bundlePath);
    if (!manager) return;
    if (auto window = manager->window()) window->center();
    // A title the manager does not show selects the row of the present state.
    auto selectTitled = [&](const std::string& title) {
      // Titles are what the scenes know, but select takes the entry's name. If two entries share a
      // title, the first one wins.
      for (const auto& entry : manager->entries)
        if (entry.title() == title) return manager->select(entry.name());
      manager->select(std::nullopt);
    };
    if (scene == "snapmgr" || scene == "snapmgr-running") {
      selectTitled("Geliştirici araçları");
    } else if (scene == "snapmgr-now") {
      manager->select(std::nullopt);
    } else if (scene == "snapmgr-take") {
      manager->takeSnapshot();
    } else if (scene == "snapmgr-props") {
      selectTitled("Office kuruldu");
      manager->properties();
    } else if (scene == "snapmgr-revert") {
      selectTitled("Office kuruldu");
      manager->revert();
    } else if (scene == "snapmgr-delete") {
      selectTitled("Temiz kurulum");
      manager->deleteSelected();
    }
  };
  // Presses are counted from the page the assistant is on, so it should be freshly opened. Page 3
  // means two presses; 0 is clamped to 1 and means none, 9 is clamped to 5 and means four.
  w.showWizardScene = [](int page, const std::string& variant) {
    auto assistant = openAssistant();
    if (!assistant) return false;
    using Step = NewVMAssistant::Step;
    // The source kind is set before any press, because the pages that follow are reached with it;
    // showStep then draws the current page again.
    if (variant == "blank" || variant == "disk") {
      assistant->kind = variant == "blank" ? NewVMAssistant::SourceKind::blank : NewVMAssistant::SourceKind::disk;
      assistant->showStep(assistant->step);
    }
    // A page that does not validate keeps its message and stays; later presses try again. The
    // summary page is never confirmed: the scene creates nothing.
    for (int press = 1; press < std::clamp(page, 1, 5); ++press)
      if (assistant->step != Step::summary) assistant->next();
    // The variant goes by the page actually reached, not the one asked for: if validation stopped
    // on the name page on the way to a later one, the name is what changes.
    if (assistant->step == Step::name && (variant == "err" || variant == "warn")) {
      assistant->name = variant == "err" ? "Windows 11" : " Oyun VM ";
      // Marks the name as the user's own, in line with its being set here by hand.
      assistant->nameEdited = true;
      assistant->showStep(Step::name);
    } else if (assistant->step == Step::resources && (variant == "err" || variant == "warn")) {
      assistant->diskGB = variant == "err" ? 8000 : 40;
      // The text has to follow the number, as the assistant keeps both: 8000 becomes "8000".
      assistant->diskText = std::to_string(assistant->diskGB);
      assistant->preset = kelto::VMPreset::custom;
      assistant->showStep(Step::resources);
    }
    return true;
  };
  w.showPreferences = [](const PreferencesContext& context) { showPreferences(context); };
  w.openSendKeysEditor = [](const PreferencesContext& context) { showPreferences(context).openSendKeysEditor(); };
  w.showSendKeysScene = [](const PreferencesContext& context, const std::string& scene) {
    auto& prefs = showPreferences(context);
    // The editor must be opened before sendKeysEditor is read below; if there is still none, the
    // scene ends there.
    prefs.openSendKeysEditor();
    auto editor = prefs.sendKeysEditor;
    if (!editor) return;
    // Rows count from 0, so this edits the first combination; "sendkeys" and names not listed
    // select the second.
    if (scene == "sendkeys-edit") {
      editor->select(0);
      editor->editSelected();
    } else if (scene == "sendkeys-add") {
      // A new, empty combination on the editor's sheet; finished, the editor appends it.
      editor->add();
    } else {
      editor->select(1);
    }
  };
  w.runConfigDemo = [](const std::string& page) {
    auto& app = ui::NSApplication::shared();
    app.activationPolicy = ui::NSApplicationActivationPolicy::regular;
    // This local is the reference that holds the unregistered window for as long as the loop runs;
    // the window's onClose ends the loop through terminate().
    auto window = showConfigDemo(page);
    app.run();
  };
}

}  // namespace tavrin
