#pragma once
// What a screen reader gets from a view: the name and description the toolkit's accessibility
// interface reports for the view's widget (not the layer's own copy), so a label that never
// reached the toolkit reads as empty.
//
// Main thread only.
#include <optional>
#include <string>
#include <vector>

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

// Notifications a view posts to assistive technology.
namespace NSAccessibility {
enum class Notification { announcementRequested };
enum class PriorityLevel { low = 10, medium = 50, high = 90 };
struct UserInfo {
  std::string announcement;
  PriorityLevel priority = PriorityLevel::medium;
};
struct Posted {
  Notification notification;
  UserInfo userInfo;
};
// Records the notification and hands an announcement to the host's accessibility: this Qt has
// no announcement event, so the text becomes the name of an announcer element of the view's
// window and its name change is reported (screen readers speak it).
void post(NSView& element, Notification notification, const UserInfo& userInfo);
// Everything posted so far, in order (what tests read), and its reset.
std::vector<Posted> posted();
void clearPosted();
}  // namespace NSAccessibility

}  // namespace ui
