// The guest cursor: pictures checked from their header before decoding, and the system cursor
// hidden exactly while captured input draws no guest cursor.
#include "pivla/window/GuestCursor.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::windowtest {
namespace {

std::vector<uint8_t> png(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * h * 4, 0x80);
  auto image = graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::premultipliedBGRA, px);
  return *encodePNG(*image);
}

class GuestCursorTest : public WindowTest {
 protected:
  void SetUp() override {
    cursor().setRequested(false);
    cursor().policy = {};
  }
  void TearDown() override {
    cursor().setRequested(false);
    cursor().setCaptured(nullptr, false);
  }
  GuestCursor& cursor() { return GuestCursor::shared(); }
};

TEST_F(GuestCursorTest, HeaderDecidesBeforeAnyDecoding) {
  EXPECT_EQ(GuestCursor::pngSize(png(32, 20)), std::make_pair(32u, 20u));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  auto huge = png(8, 8);
  huge.resize(GuestCursor::maxPNGBytes + 1);
  // A header that claims a 100000 × 100000 picture in a few bytes.
  auto claims = png(8, 8);
  claims[16] = 0, claims[17] = 1, claims[18] = 0x86, claims[19] = 0xa0;
  claims[20] = 0, claims[21] = 1, claims[22] = 0x86, claims[23] = 0xa0;
  auto small = png(8, 8);
  const std::vector<uint8_t> truncated(small.begin(), small.begin() + 20);
  const Case cases[] = {
      {"256 square", png(256, 256), true},  {"257 wide", png(257, 4), false},
      {"257 high", png(4, 257), false},     {"over 1 MiB", huge, false},
      {"claims huge", claims, false},       {"not a PNG", std::vector<uint8_t>(64, 7), false},
      {"truncated header", truncated, false},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestCursor::acceptablePNG(c.bytes), c.ok) << c.name;
}

TEST_F(GuestCursorTest, ARefusedPictureKeepsThePreviousOne) {
  open();
  cursor().setRequested(true);
  cursor().update(true, png(16, 16), 3, 4, std::nullopt);
  auto first = cursor().currentCursor();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->image()->pixelsWide(), 16);
  cursor().update(true, png(300, 10), 0, 0, std::nullopt);
  ASSERT_TRUE(cursor().currentCursor());
  EXPECT_EQ(cursor().currentCursor()->image()->pixelsWide(), 16);
  // The guest hides its pointer: a blank cursor.
  cursor().update(false, std::nullopt, 0, 0, std::nullopt);
  EXPECT_EQ(cursor().currentCursor()->image()->pixelsWide(), 1);
}

TEST_F(GuestCursorTest, CapturedInputHidesTheSystemCursorUntilTheGuestDrawsOne) {
  open();
  ASSERT_FALSE(ui::NSCursor::isHidden());
  parts.view->setCaptured(true);
  EXPECT_TRUE(cursor().systemHidden());
  EXPECT_TRUE(ui::NSCursor::isHidden());
  cursor().setRequested(true);
  cursor().update(true, png(16, 16), 0, 0, std::nullopt);
  EXPECT_FALSE(ui::NSCursor::isHidden());
  parts.view->setCaptured(false);
  cursor().setRequested(false);
  EXPECT_FALSE(ui::NSCursor::isHidden());
  EXPECT_FALSE(cursor().systemHidden());
}

}  // namespace
}  // namespace pivla::windowtest
