// Linked into a test program, runs its tests without a display: Qt's offscreen platform, chosen
// before any test creates the Qt application.
#include "platform/testkit/UIDriver.h"

namespace {
[[maybe_unused]] const bool kOffscreen = [] {
  testkit::UIDriver::useOffscreenPlatform();
  return true;
}();
}  // namespace

// Fontconfig keeps a few allocations of its own cache to the end of the process; they are the
// system library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
