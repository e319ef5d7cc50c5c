/*
 * Asks the workspace to select a file in its folder and turns a refusal into a warning alert.
 */
#include "VMBrand/FolderReveal.h"

#include "platform/ui/Alert.h"

namespace vmbrand::FolderReveal {

void showFailure(const std::shared_ptr<ui::NSWindow>& window, const std::string& why, const std::string& path) {
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->messageText = "Finder'da gösterilemedi";
  alert->informativeText = path.empty() ? why : why + "\n" + path;
  if (window)
    alert->beginSheetModalForWindow(window, nullptr);
  else
    alert->runModal();
}

bool reveal(workspace::Workspace& workspace, const std::string& path, const std::shared_ptr<ui::NSWindow>& window) {
  // The result holds a reason only on failure, so an empty one means success and no alert appears.
  auto why = workspace.activateFileViewerSelectingURLs({path});
  if (why) showFailure(window, *why, path);
  return !why;
}

}  // namespace vmbrand::FolderReveal
