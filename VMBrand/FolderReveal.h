#pragma once
// Showing a file's folder in the file manager, the same in the control center and the runner:
// when no program can show it, the person gets one alert with the reason, never silence.
#include <memory>
#include <string>

#include "platform/ui/Window.h"
#include "platform/workspace/Workspace.h"

namespace vmbrand::FolderReveal {

// "Finder'da gösterilemedi" with the reason and, when given, the path under it (so the person can
// go there by hand): a sheet on `window`, or an alert of its own without one.
void showFailure(const std::shared_ptr<ui::NSWindow>& window, const std::string& why, const std::string& path = "");

// Hands `path` to the file manager and shows the failure as above; true when it was handed over.
bool reveal(workspace::Workspace& workspace, const std::string& path, const std::shared_ptr<ui::NSWindow>& window);

}  // namespace vmbrand::FolderReveal
