#pragma once
// The on-screen walk: every view a window shows, checked as a person would see it. A view that
// draws something (a text, a control, an image, a filled layer) must have a size, lie inside
// the window's content and inside each view it sits in (up to the document of a scroll view,
// which scrolls), lie under no opaque view drawn above it (a filled background, a material, or
// another text), and show its text whole unless it shortens or wraps it by design (then a
// wrapped text must still fit its height). The window must lie on its screen.
//
// Main thread only.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/geometry/CGGeometry.h"

namespace ui {
class NSView;
class NSWindow;
}  // namespace ui

namespace testkit {

struct ViewFault {
  std::string window;  // its title
  std::string view;    // the path from the content view, with each view's text
  std::string fault;
};

struct WalkResult {
  std::vector<ViewFault> faults;
  size_t viewsChecked = 0;  // views that draw something
  size_t textsChecked = 0;
};

// Walks `window` (its views and its frame on `screen`, the visible area of its screen).
WalkResult walkWindow(const ui::NSWindow& window, CGRect screen);
// What a walk of every shown window has found so far: one line per window walked ("<what>:
// <title> (N views, M texts)"), the faults (their window named "<what> / <title>"), and the
// titles of walks that found no window or a window with nothing drawn.
struct ShownWalk {
  std::vector<std::string> walked;
  std::vector<ViewFault> faults;
  std::vector<std::string> empty;
};
// Walks every visible window, on the visible area of its screen (else the first screen's); `what`
// names what was opened.
void walkShownWindows(const std::string& what, ShownWalk& into);

// "NSTextField \"Bu Mac: …\"": the view's class and what it shows.
std::string describeView(const ui::NSView& view);
// One line per fault, for a test's failure message.
std::string faultText(const std::vector<ViewFault>& faults);

}  // namespace testkit
