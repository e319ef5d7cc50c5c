// The runner's toast banner on a real X display with a window manager: the manager draws no
// frame around it (it has no title bar), it shows its texts with the long body cut short, it
// stays drawn when the person moves to another desktop, and a click closes it as clicked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing/ReadFile.h"
#include "platform/testkit/RealDisplay.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealDisplayToastTest, TheBannerIsUnframedOnEveryDesktopAndClosesOnAClick) {
  testkit::RealDisplay x;
  std::string why;
  ASSERT_TRUE(x.start(&why)) << why;
  const fs::path dir = fs::path(KELTO_BINARY_DIR) / "toast-real-display";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string out = dir / "demo.out";
  const auto before = x.windows();
  ASSERT_GT(x.spawn({PIVLA_TOAST_DEMO}, out, {{"HOME", dir}}), 0);
  ASSERT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("ready\n") != std::string::npos; }, 120s))
      << base::testing::readText(out);
  // The manager's window around the banner is the banner's own size: no title bar, no border.
  std::optional<testkit::ScreenRect> frame;
  testkit::waitUntil(
      [&] {
        frame.reset();
        for (const auto& [id, r] : x.windows())
          if (!before.count(id) && r.width > 100 && r.height > 50) frame = r;
        return frame.has_value();
      },
      60s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 340);
  EXPECT_EQ(frame->height, 84);
  EXPECT_EQ(frame->x, 1280 - 10 - 340);
  auto readBanner = [&](const std::string& name, const std::string& word) {
    std::string text;
    std::optional<testkit::Screenshot> shot;
    testkit::waitUntil(
        [&] {
          shot = x.screenshot();
          if (!shot) return false;
          text = x.readText(*shot, *frame, (dir / (name + ".png")).string());
          return text.find(word) != std::string::npos;
        },
        60s);
    if (shot) shot->writePNG((fs::path(KELTO_BINARY_DIR) / ("toast-" + name + ".png")).string(), *frame);
    return text;
  };
  const std::string text = readBanner("shown", "Windows");
  EXPECT_NE(text.find("Windows"), std::string::npos) << "tesseract read: " << text;
  EXPECT_NE(text.find("ileti"), std::string::npos) << "tesseract read: " << text;
  // The body's second line ends with an ellipsis; the end of the text never shows.
  EXPECT_EQ(text.find("yazın"), std::string::npos) << "tesseract read: " << text;

  x.xdotool({"set_desktop", "2"});
  ASSERT_TRUE(testkit::waitUntil([&] { return x.xdotool({"get_desktop"}).starts_with("2"); }, 30s));
  const std::string elsewhere = readBanner("other-desktop", "Windows");
  EXPECT_NE(elsewhere.find("Windows"), std::string::npos) << "not drawn on another desktop; read: " << elsewhere;

  x.xdotool({"mousemove", "--sync", std::to_string(frame->x + frame->width / 2), std::to_string(frame->y + frame->height / 2)});
  x.xdotool({"click", "1"});
  EXPECT_TRUE(testkit::waitUntil([&] { return base::testing::readText(out).find("clicked\n") != std::string::npos; }, 30s))
      << base::testing::readText(out);
}

}  // namespace
