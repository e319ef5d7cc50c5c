#pragma once
// The fixture VM library the demonstration scenes show instead of the user's: four real bundles
// made through the ordinary library operations in a fresh temporary folder, with drawn previews,
// a snapshot history for the snapshot-manager scenes and installer images for the wizard scenes.
// It writes only inside its own folder.
#include <optional>
#include <string>
#include <vector>

#include "core/creation/NewVMRequest.h"
#include "core/library/VMStore.h"
#include "platform/graphics/CGColor.h"

namespace tavrin {

// KELTO_UI_DEMO when it begins with "cc", "wizard", "snapmgr", "prefs" or "sendkeys".
std::optional<std::string> demoStoreScene(const std::optional<std::string>& demo);
// The fixture library in "<temporary folder>/kelto-cc-demo-<pid>", or none when no scene wants one.
std::optional<kelto::VMStore> makeDemoStoreIfRequested(const std::optional<std::string>& demo,
                                                       const std::string& temporaryFolder, int pid);
// A 1280 × 800 picture of a desktop with a window, the label in the middle; false when not written.
bool drawDemoPreview(const std::string& path, const std::string& label, graphics::CGColor start, graphics::CGColor end);
void addDemoSnapshots(const kelto::VMBundle& bundle);
// The installer images the wizard scenes offer, when the fixture made them.
std::optional<std::vector<std::string>>& demoISOList();

}  // namespace tavrin
