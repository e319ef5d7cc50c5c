#pragma once
// What a screen reader gets from a view: the name and description the toolkit's accessibility
// interface reports for the view's widget (not the layer's own copy), so a label that never
// reached the toolkit reads as empty.
//
// Main thread only.
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace ui {

class NSSegmentedControl;
class NSTableView;

struct AccessibleText {
  std::string name;
  std::string description;
  // `unknown` for a role outside NSAccessibilityRole.
  NSAccessibilityRole role = NSAccessibilityRole::unknown;
};

// None when the view has no widget the accessibility interface knows.
std::optional<AccessibleText> accessibleText(NSView& view);
// One segment of a segmented control; none for a segment outside the control.
std::optional<AccessibleText> accessibleText(NSSegmentedControl& control, int segment);
// One cell of a table as it stands after the last reload; none for a cell outside the table.
std::optional<AccessibleText> accessibleText(NSTableView& table, int row, int column);

}  // namespace ui
