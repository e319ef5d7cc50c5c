#pragma once
// The application's own switches, handled before any window exists: help, the resource listing
// and the icon-set export. Only the first argument after the program path is a switch candidate;
// everything else is left to the launch sequence.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/library/ResourceLocator.h"

namespace tavrin {

std::string usageText();

// Continue (none) or the exit status. Writes to `out` and `err` itself.
std::optional<int> handleCommandLine(const std::vector<std::string>& arguments, const kelto::ResourceLocator& resources,
                                     std::ostream& out, std::ostream& err);

// Writes the ten PNGs of the icon set (base sizes 16, 32, 128, 256, 512 at scales 1 and 2) into
// `folder`, creating it. Throws on the first failure; files written before it stay.
void exportIconSet(const std::string& folder);
// "icon_<n>x<n>.png" or "icon_<n>x<n>@2x.png".
std::string iconFileName(int baseSize, int scale);

// The settings-window demonstration asked for by KELTO_UI_DEMO ("config" or "config:<page>"):
// the page to show, or none.
std::optional<std::string> configDemoPage(const std::optional<std::string>& demo);

// The one-time copy of the former product's user defaults; the log line to write, or none.
std::optional<std::string> migrateLegacyDefaults(const std::optional<std::string>& bundleIdentifier);

}  // namespace tavrin
