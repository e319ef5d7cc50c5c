#pragma once
// The windows of the assistants, the snapshot manager and the settings live in their own folders
// (tavrin/assistant, tavrin/snapshots, tavrin/settings); the control center reaches them only
// through these calls, which the application wires once at launch. A missing call leaves its
// command without effect.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/creation/AppPreferences.h"
#include "core/library/VMBundle.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace ui {
class NSWindow;
}

namespace tavrin {

class ControlCenter;

// What the preferences window is made from: the application's preferences, the VM store's root,
// the hook that re-applies the preferences after a change, where the send-key editor posts its
// change (null: the session bus) and the environment its file is found in.
struct PreferencesContext {
  std::shared_ptr<kelto::AppPreferences> prefs;
  std::string vmFolder;
  std::function<void()> onChange;
  notify::DistributedNotificationCenter* notifications = nullptr;
  std::map<std::string, std::string> environment;
};

struct WindowEntryPoints {
  // The new-VM assistant: opens it (or brings the open one forward). It hands its request to
  // ControlCenter::createVM.
  std::function<void(ControlCenter&)> showNewVMAssistant;
  // The settings window of one VM, editable or read-only. It saves through
  // ControlCenter::saveConfig and asks for the tools through ControlCenter::installTools.
  std::function<void(ControlCenter&, const kelto::VMBundle&, bool editable)> showSettings;
  // An open settings window follows its VM's state (read-only while it runs).
  std::function<void(const std::string& bundlePath, bool editable)> setSettingsEditable;
  // The snapshot manager of one VM; `isActive` tells whether the VM runs now, `onChange`
  // takes the status text after each of its actions.
  std::function<void(ControlCenter&, const kelto::VMBundle&, std::function<bool()> isActive,
                     std::function<void(const std::string&)> onChange)>
      showSnapshotManager;
  // Every open snapshot manager reloads its tree.
  std::function<void()> refreshSnapshotManagers;
  // Closes the settings and snapshot windows of a deleted VM.
  std::function<void(const std::string& bundlePath)> closeWindowsOf;
  // The application preferences window (one for the application's lifetime, made on first use)
  // and its send-key editor.
  std::function<void(const PreferencesContext&)> showPreferences;
  std::function<void(const PreferencesContext&)> openSendKeysEditor;
  // The send-key scenes of the demonstration ("sendkeys", "sendkeys-edit", "sendkeys-add").
  std::function<void(const PreferencesContext&, const std::string& scene)> showSendKeysScene;
  // The snapshot scenes of the demonstration ("snapmgr", "snapmgr-take", ...): after the VM's
  // manager has been opened, centres it and selects or acts as the scene says.
  std::function<void(const std::string& bundlePath, const std::string& scene)> showSnapshotScene;
  // The new-VM assistant scenes ("wizard-<page>[-<variant>]"): on the open assistant, presses
  // Next until page `page` (1 to 5) and applies the variant ("blank", "disk", "err", "warn").
  // False when no assistant is open.
  std::function<bool(int page, const std::string& variant)> showWizardScene;
  // The settings-window demonstration (KELTO_UI_DEMO "config" or "config:<page>"): runs its own
  // application loop on that page and returns when its window closes.
  std::function<void(const std::string& page)> runConfigDemo;
};

// The process-wide entry points the application hands to its control center.
WindowEntryPoints& windowEntryPoints();

}  // namespace tavrin
