// The application's tests run without a display: Qt's offscreen platform, chosen before any test
// creates the Qt application.
#include "platform/testkit/UIDriver.h"

namespace {
[[maybe_unused]] const bool kOffscreen = [] {
  testkit::UIDriver::useOffscreenPlatform();
  return true;
}();
}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
