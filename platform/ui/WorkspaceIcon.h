#pragma once
// The icon the file manager shows for a file or folder, as the workspace gives it: the desktop's
// icon theme for the file's kind (a folder, a disk image, a document), or the style's generic
// file or folder picture where the theme has none.
//
// Main thread only (the drawing needs the Qt application).
#include <memory>
#include <string>

#include "platform/ui/Layer.h"

namespace ui {

// The icon of what is at `path`, drawn `points` wide and high at the main screen's backing
// scale; a path that does not exist takes the generic file icon. Never none.
std::shared_ptr<NSImage> iconForFile(const std::string& path, double points = 16);

}  // namespace ui
