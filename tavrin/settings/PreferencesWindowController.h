#pragma once
// The application preferences window: the seven on/off preferences of AppPreferences with a
// note each, the folder new VMs go to with a button that reveals it, and the reset of every
// warning hidden with "Bir daha gösterme" in the application's store and the runner's suite.
//
// A change writes all seven preferences in one locked step of the defaults store, so a runner
// reading them meanwhile sees either the old or the new set, never a half-written one.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "core/creation/AppPreferences.h"
#include "platform/workspace/Workspace.h"
#include "platform/ui/Controls.h"
#include "tavrin/assistant/KeyedWindow.h"

namespace tavrin {

class PreferencesWindowController : public ui::NSWindowDelegate {
 public:
  static std::shared_ptr<PreferencesWindowController> make(std::shared_ptr<kelto::AppPreferences> prefs,
                                                           std::string vmFolder);
  // The control center's entry point: the window brought forward.
  void show();

  std::shared_ptr<kelto::AppPreferences> prefs;
  std::string vmFolder;
  std::function<void()> onChange;
  // Who reveals the folder (tests hand in one that records).
  std::shared_ptr<workspace::Workspace> workspace = workspace::Workspace::shared();

  std::shared_ptr<ui::NSButton> atLaunch, menuBar, welcome, bounce, keepPreview, winFiles, exeIcons;
  std::shared_ptr<ui::NSButton> revealButton, resetButton;
  std::shared_ptr<ui::NSTextField> resetNote, launchNote, folderLabel;
  std::shared_ptr<KeyedWindow> window() const { return window_; }

  void refresh();
  void toggled();
  void resetWarnings();
  void reveal();

 private:
  PreferencesWindowController() = default;
  void buildLayout();
  std::shared_ptr<KeyedWindow> window_;
};

}  // namespace tavrin
