// fontconfig and pango keep their caches for the life of the process; the leak checker of the
// sanitizer build would count them. Released once, after the last test.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

namespace {

class FontCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    pango_cairo_font_map_set_default(nullptr);
    FcFini();
  }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new FontCleanup);

}  // namespace
