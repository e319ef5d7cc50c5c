#pragma once
// The windows of the assistants, the snapshot manager and the settings live in their own folders
// (tavrin/assistant, tavrin/snapshots, tavrin/settings); the control center reaches them only
// through these calls, which the application wires once at launch. A missing call leaves its
// command without effect.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/library/VMBundle.h"

namespace ui {
class NSWindow;
}

namespace tavrin {

class ControlCenter;

struct WindowEntryPoints {
  // The new-VM assistant: opens it (or brings the open one forward). It hands a created bundle
  // back through ControlCenter::didCreateVM.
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
  // The application preferences window and its send-key editor.
  std::function<void()> showPreferences;
  std::function<void()> openSendKeysEditor;
  // The settings-window demonstration (KELTO_UI_DEMO "config" or "config:<page>"): runs its own
  // application loop on that page and returns when its window closes.
  std::function<void(const std::string& page)> runConfigDemo;
};

// The process-wide entry points the application hands to its control center.
WindowEntryPoints& windowEntryPoints();

}  // namespace tavrin
