#pragma once
// Hands the control center's window entry points the windows of tavrin/assistant, snapshots and
// settings. Called once at launch, before the control center is made.
#include <memory>
#include <string>

#include "core/library/VMBundle.h"

namespace tavrin {

class ConfigWindowController;
class NewVMAssistant;
class SnapshotManagerWindowController;

void wireWindowEntryPoints();

// The settings-window demonstration: the fixture VM (its folder is never created) and its
// window on `page`, whose closing ends the application; the window's number goes to standard
// output 0.4 s after it is shown.
kelto::VMBundle configDemoBundle();
std::shared_ptr<ConfigWindowController> showConfigDemo(const std::string& page);

// The open settings window and snapshot manager of a VM, and the open new-VM assistant, or
// none: the one lookup of the entry points above, which tests use as well.
std::shared_ptr<ConfigWindowController> openSettingsWindow(const std::string& bundlePath);
std::shared_ptr<SnapshotManagerWindowController> openSnapshotManager(const std::string& bundlePath);
std::shared_ptr<NewVMAssistant> openAssistant();

}  // namespace tavrin
