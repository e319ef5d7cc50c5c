#pragma once
// The application preferences window: the seven on/off preferences of AppPreferences with a
// note each, the folder new VMs go to with a button that reveals it, and the reset of every
// warning hidden with "Bir daha gösterme" in the application's store and the runner's suite,
// and the send-key editor as a sheet on the window.
//
// A change writes all seven preferences in one locked step of the defaults store, so a runner
// reading them meanwhile sees either the old or the new set, never a half-written one.
//
// Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/creation/AppPreferences.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/workspace/Workspace.h"
#include "platform/ui/Controls.h"
#include "tavrin/assistant/KeyedWindow.h"
#include "tavrin/settings/SendKeysEditor.h"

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
  // Where the send-key editor posts its change (null: the session bus centre), and the
  // environment its file is found in.
  notify::DistributedNotificationCenter* notifications = nullptr;
  std::map<std::string, std::string> environment;

  std::shared_ptr<ui::NSButton> atLaunch, menuBar, welcome, bounce, keepPreview, winFiles, exeIcons;
  std::shared_ptr<ui::NSButton> revealButton, resetButton, keyboardButton;
  // The editor while its sheet is up.
  std::shared_ptr<SendKeysEditor> sendKeysEditor;
  std::shared_ptr<ui::NSTextField> resetNote, launchNote, folderLabel;
  // The folder's own icon before its path.
  std::shared_ptr<ui::NSImageView> folderIcon;
  // What holds the list when the screen is too low for it; none when it fits.
  std::shared_ptr<ui::NSScrollView> scroll;
  std::shared_ptr<KeyedWindow> window() const { return window_; }

  void refresh();
  void toggled();
  void resetWarnings();
  void reveal();
  // Shows the window and opens the send-key editor on it, unless a sheet is already up.
  void openSendKeysEditor();

 private:
  PreferencesWindowController() = default;
  void buildLayout();
  std::shared_ptr<KeyedWindow> window_;
};

}  // namespace tavrin
