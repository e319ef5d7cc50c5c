// The guest cursor: pictures checked from their header before decoding, the system cursor
// hidden exactly while captured input draws no guest cursor, and animated cursors played only
// while the pointer can see them.
#include "pivla/window/GuestCursor.h"
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla::windowtest {
namespace {

std::vector<uint8_t> png(int w, int h, uint8_t fill = 0x80) {
  std::vector<uint8_t> px(size_t(w) * h * 4, fill);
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
    cursor().forceAnimation = false;
  }
  GuestCursor& cursor() { return *guestCursor; }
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


// Frames of one size, each filled with its own grey level (frame i: 0x10 * (i + 1)).
GuestCursor::Frames frames(size_t count, int w = 16, int h = 16) {
  GuestCursor::Frames out;
  for (size_t i = 0; i < count; ++i) out.push_back(png(w, h, uint8_t(0x10 * (i % 15 + 1))));
  return out;
}

// The grey level of the cursor's picture (its first byte).
int shownLevel(const std::shared_ptr<ui::NSCursor>& c) {
  if (!c || !c->image() || c->image()->bytes().empty()) return -1;
  return c->image()->bytes()[0];
}

TEST_F(GuestCursorTest, AnimationFramesAreCheckedBeforeTheyPlay) {
  open();
  cursor().setRequested(true);
  struct Case {
    const char* name;
    GuestCursor::Frames frames;
    std::optional<int64_t> frameMs;
    std::optional<davoz::CursorAnimation> expected;
  };
  auto oddSize = frames(3);
  oddSize[1] = png(16, 17, 0x20);
  auto broken = frames(3);
  broken[2] = std::vector<uint8_t>(64, 7);
  auto tooBig = frames(3);
  tooBig[0] = png(300, 16);
  const Case cases[] = {
      {"70 frames at 5 ms", frames(70), 5, davoz::CursorAnimation{64, 16}},
      {"no frame time", frames(4), std::nullopt, davoz::CursorAnimation{4, 100}},
      {"slow", frames(2), 5000, davoz::CursorAnimation{2, 2000}},
      {"one frame", frames(1), 100, std::nullopt},
      {"a frame of another size", oddSize, 100, std::nullopt},
      {"an undecodable frame", broken, 100, std::nullopt},
      {"an oversized frame", tooBig, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cursor().update(true, png(16, 16, 0xf0), 0, 0, std::nullopt, c.frames, c.frameMs);
    EXPECT_EQ(cursor().animation(), c.expected);
    // A static cursor shows the picture itself; an animated one its first frame.
    EXPECT_EQ(shownLevel(cursor().currentCursor()), c.expected ? 0x10 : 0xf0);
  }
  // A refused picture keeps the animation that plays.
  cursor().update(true, png(16, 16, 0xf0), 0, 0, std::nullopt, frames(4), 100);
  cursor().update(true, png(300, 16), 0, 0, std::nullopt, frames(2), 100);
  EXPECT_EQ(cursor().animation(), (davoz::CursorAnimation{4, 100}));
}

TEST_F(GuestCursorTest, TheAnimationPlaysWhileThePointerIsOverTheView) {
  open();
  cursor().setRequested(true);
  cursor().update(true, png(16, 16, 0xf0), 0, 0, std::nullopt, frames(4), 100);
  // Not over the view yet: no timer, a monitor waits for the pointer.
  EXPECT_FALSE(cursor().animationTimerRunning());
  EXPECT_TRUE(cursor().waitsForPointer());
  loop.advance(0.4);
  EXPECT_EQ(cursor().advances(), 0);

  // The frames keep time from their arrival: at 0.65 s, frame 6 of a 4-frame round.
  driver.moveMouse(*parts.view, {100, 100});
  loop.runUntilIdle();
  EXPECT_TRUE(cursor().animationTimerRunning());
  EXPECT_FALSE(cursor().waitsForPointer());
  loop.advance(0.25);
  EXPECT_EQ(cursor().frameIndex(), 2);
  EXPECT_EQ(shownLevel(cursor().currentCursor()), 0x30);
  EXPECT_EQ(shownLevel(ui::NSCursor::currentCursor()), 0x30);  // set as it changed
  EXPECT_NE(cursor().debugDescription(std::nullopt).find(" kare=3/4x100ms zamanlayıcı=açık ilerleme=2 "),
            std::string::npos)
      << cursor().debugDescription(std::nullopt);
  loop.advance(0.2);
  EXPECT_EQ(cursor().frameIndex(), 0);  // round again

  // Out over the status bar: the next tick stops the timer and the monitor comes back.
  driver.moveMouse(*parts.controller->content->bar, {5, 5});
  loop.advance(0.1);
  EXPECT_FALSE(cursor().animationTimerRunning());
  EXPECT_TRUE(cursor().waitsForPointer());
  const int64_t advanced = cursor().advances();
  loop.advance(1);
  EXPECT_EQ(cursor().advances(), advanced);

  driver.moveMouse(*parts.view, {50, 50});
  loop.runUntilIdle();
  EXPECT_TRUE(cursor().animationTimerRunning());
}

TEST_F(GuestCursorTest, APointerArrivingMidFrameSeesTheNextFrameWhenItBegins) {
  open();
  cursor().setRequested(true);
  cursor().update(true, png(16, 16, 0xf0), 0, 0, std::nullopt, frames(4), 100);
  loop.advance(0.65);
  driver.moveMouse(*parts.view, {100, 100});
  loop.runUntilIdle();
  ASSERT_TRUE(cursor().animationTimerRunning());
  // Frame 7 of the animation's clock begins at 0.7 s, half a frame after the pointer came.
  loop.advance(0.05);
  EXPECT_EQ(cursor().advances(), 1);
  EXPECT_EQ(cursor().frameIndex(), 3);
  EXPECT_EQ(shownLevel(ui::NSCursor::currentCursor()), 0x40);
  // The ticks stay on the frame grid: each frame is shown from its start.
  loop.advance(0.1);
  EXPECT_EQ(cursor().advances(), 2);
  EXPECT_EQ(cursor().frameIndex(), 0);
  loop.advance(0.099);
  EXPECT_EQ(cursor().frameIndex(), 0);
  loop.advance(0.001);
  EXPECT_EQ(cursor().frameIndex(), 1);
}

TEST_F(GuestCursorTest, NoAnimationForAMacShapeOrAHiddenPointerAndNoneLeftAfterTheModeEnds) {
  open();
  cursor().setRequested(true);
  driver.moveMouse(*parts.view, {100, 100});
  cursor().update(true, png(16, 16), 0, 0, "ibeam", frames(4), 100);
  EXPECT_FALSE(cursor().animationTimerRunning());
  cursor().update(true, png(16, 16), 0, 0, "wait", frames(4), 100);
  EXPECT_TRUE(cursor().animationTimerRunning());
  cursor().update(false, std::nullopt, 0, 0, std::nullopt);
  loop.advance(0.2);
  EXPECT_FALSE(cursor().animationTimerRunning());
  cursor().update(true, std::nullopt, 0, 0, std::nullopt);
  EXPECT_TRUE(cursor().animationTimerRunning());

  cursor().setRequested(false);
  EXPECT_FALSE(cursor().animationTimerRunning());
  EXPECT_FALSE(cursor().waitsForPointer());
  EXPECT_FALSE(cursor().animation());
}

// Seamless mode as a cursor is made with it: whether the pointer is over one of its windows.
class PointerOverSeamless final : public SeamlessPointer {
 public:
  bool over = false;
  bool pointerOverSeamlessWindow() const override { return over; }
};

TEST_F(GuestCursorTest, TheAnimationPlaysOverTheSeamlessWindowsOfTheModeItWasMadeWith) {
  auto seamless = std::make_shared<PointerOverSeamless>();
  guestCursor = std::make_shared<GuestCursor>(seamless);
  open();
  cursor().setRequested(true);
  cursor().update(true, png(16, 16, 0xf0), 0, 0, std::nullopt, frames(4), 100);
  // Over neither the view nor a seamless window.
  EXPECT_FALSE(cursor().animationTimerRunning());
  seamless->over = true;
  cursor().updateAnimation();
  EXPECT_TRUE(cursor().animationTimerRunning());
  loop.advance(0.1);
  EXPECT_GE(cursor().advances(), 1);
  // Off the seamless window: the next tick stops the timer.
  seamless->over = false;
  loop.advance(0.1);
  EXPECT_FALSE(cursor().animationTimerRunning());
  EXPECT_TRUE(cursor().waitsForPointer());
}

TEST_F(GuestCursorTest, AForcedAnimationPlaysWithoutThePointer) {
  open();
  cursor().forceAnimation = true;
  cursor().setRequested(true);
  cursor().update(true, png(16, 16), 0, 0, std::nullopt, frames(3), 50);
  EXPECT_TRUE(cursor().animationTimerRunning());
  loop.advance(0.125);
  EXPECT_EQ(cursor().frameIndex(), 2);
}

}  // namespace
}  // namespace pivla::windowtest

namespace pivla::windowtest {
namespace {

TEST_F(GuestCursorTest, SeamlessWindowsGetTheGuestCursorAtTheirOwnScale) {
  open();
  EXPECT_FALSE(cursor().seamlessCursor(1)) << "no guest cursor known yet";
  cursor().setRequested(true);
  cursor().update(true, png(16, 16), 3, 4, std::nullopt);
  auto overView = cursor().currentCursor();
  ASSERT_TRUE(overView);
  struct Case {
    double pointsPerPixel;
    double side, hotX, hotY;
  } cases[] = {{0.5, 8, 1.5, 2}, {2, 32, 6, 8}, {1, 16, 3, 4}};
  for (const auto& c : cases) {
    auto shown = cursor().seamlessCursor(c.pointsPerPixel);
    ASSERT_TRUE(shown) << c.pointsPerPixel;
    EXPECT_EQ(shown->image()->size().width, c.side) << c.pointsPerPixel;
    EXPECT_EQ(shown->image()->size().height, c.side) << c.pointsPerPixel;
    EXPECT_EQ(shown->hotSpot().x, c.hotX) << c.pointsPerPixel;
    EXPECT_EQ(shown->hotSpot().y, c.hotY) << c.pointsPerPixel;
  }
  // Built once per scale, and the view's own cursor is left as it was.
  EXPECT_EQ(cursor().seamlessCursor(1), cursor().seamlessCursor(1));
  EXPECT_EQ(cursor().currentCursor(), overView);
  // A new picture replaces the seamless windows' cursor too.
  cursor().update(true, png(8, 8), 0, 0, std::nullopt);
  EXPECT_EQ(cursor().seamlessCursor(1)->image()->size().width, 8);
  // A hidden guest pointer, a kind with a Mac shape, and the mode's end.
  cursor().update(false, std::nullopt, 0, 0, std::nullopt);
  EXPECT_EQ(cursor().seamlessCursor(1)->image()->pixelsWide(), 1);
  cursor().update(true, std::nullopt, 0, 0, std::string("ibeam"));
  EXPECT_EQ(cursor().seamlessCursor(1), ui::NSCursor::IBeamCursor());
  cursor().setRequested(false);
  EXPECT_FALSE(cursor().seamlessCursor(1));
}

TEST_F(GuestCursorTest, EveryGuestKindShowsItsHostCursor) {
  open();
  cursor().setRequested(true);
  const auto arrow = ui::NSCursor::arrowCursor();
  ASSERT_TRUE(arrow->image());
  ASSERT_EQ(arrow->image()->size(), (CGSize{12, 18}));
  // A named cursor is the desktop's own shape; a drawn one has its picture; the guest's own
  // 16-pixel picture stands where the host has nothing of its own.
  struct Drawn {
    CGSize size;
    CGPoint hotSpot;
  };
  struct Case {
    const char* kind;
    std::optional<std::string> named;
    std::optional<Drawn> drawn;
  };
  const std::vector<Case> cases = {
      {"arrow", "arrow", {}},
      {"ibeam", "IBeam", {}},
      {"wait", {}, {}},
      {"cross", "crosshair", {}},
      {"uparrow", {}, Drawn{{12, 20}, {6, 1}}},
      {"sizenwse", "frameResize.bottomRight.all", {}},
      {"sizenesw", "frameResize.bottomLeft.all", {}},
      {"sizewe", "frameResize.right.all", {}},
      {"sizens", "frameResize.bottom.all", {}},
      {"sizeall", "openHand", {}},
      {"no", "operationNotAllowed", {}},
      {"hand", "pointingHand", {}},
      {"appstarting", {}, {}},
      {"help", {}, Drawn{{19.4, 23}, {1, 1}}},
      {"pin", {}, {}},
      {"person", {}, {}},
  };
  ASSERT_EQ(cases.size(), davoz::GuestCursorKinds::rawValues.size());
  for (const auto& c : cases) {
    cursor().update(true, png(16, 16), 3, 4, std::string(c.kind));
    auto shown = cursor().currentCursor();
    ASSERT_TRUE(shown) << c.kind;
    if (c.named) {
      EXPECT_EQ(shown->name(), *c.named) << c.kind;
    } else if (c.drawn) {
      EXPECT_EQ(shown->name(), "") << c.kind;
      ASSERT_TRUE(shown->image()) << c.kind;
      EXPECT_NEAR(shown->image()->size().width, c.drawn->size.width, 1e-9) << c.kind;
      EXPECT_EQ(shown->image()->size().height, c.drawn->size.height) << c.kind;
      EXPECT_EQ(shown->hotSpot(), c.drawn->hotSpot) << c.kind;
      EXPECT_EQ(cursor().currentCursor(), shown) << c.kind << ": made once";
    } else {
      EXPECT_EQ(shown->name(), "") << c.kind;
      ASSERT_TRUE(shown->image()) << c.kind;
      EXPECT_EQ(shown->image()->pixelsWide(), 16) << c.kind << ": the guest's picture";
    }
    // With the guest's own cursors asked for, every kind shows the guest's picture.
    cursor().style = davoz::HostCursorStyle::windows;
    cursor().update(true, png(16, 16), 3, 4, std::string(c.kind));
    auto guests = cursor().currentCursor();
    ASSERT_TRUE(guests && guests->image()) << c.kind;
    EXPECT_EQ(guests->name(), "") << c.kind;
    EXPECT_EQ(guests->image()->pixelsWide(), 16) << c.kind;
    cursor().style = davoz::HostCursorStyle::mac;
  }
}

TEST_F(GuestCursorTest, TheHelpArrowIsTheArrowWithABlueDiscAndTheUpArrowIsDrawn) {
  open();
  cursor().setRequested(true);
  auto pixel = [](const ui::NSImage& image, int x, int row) {
    const uint8_t* p = image.bytes().data() + size_t(row) * image.bytesPerRow() + size_t(x) * 4;
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};  // blue, green, red, alpha
  };
  cursor().update(true, std::nullopt, 0, 0, std::string("help"));
  auto help = cursor().currentCursor();
  ASSERT_TRUE(help && help->image());
  // Inside the arrow, near its tip: black and opaque.
  auto tip = pixel(*help->image(), 2, 6);
  EXPECT_EQ(tip[3], 255);
  EXPECT_LT(tip[0] + tip[1] + tip[2], 60);
  // The disc's left half, beside the "?": blue.
  auto disc = pixel(*help->image(), 7, 15);
  EXPECT_EQ(disc[3], 255);
  EXPECT_GT(disc[0], 200);
  EXPECT_LT(disc[2], 60);
  // Beyond the disc and the arrow: clear.
  EXPECT_EQ(pixel(*help->image(), 18, 1)[3], 0);
  // The white "?" near the disc's centre (0.45 w + 6.5, 0.5 h + 6.5 of the 12 x 18 arrow).
  int glyph = 0;
  for (int row = 0; row < help->image()->pixelsHigh(); ++row) {
    for (int x = 0; x < help->image()->pixelsWide(); ++x) {
      const double dx = x + 0.5 - 11.9, dy = row + 0.5 - 15.5;
      const auto p = pixel(*help->image(), x, row);
      if (dx * dx + dy * dy < 3.5 * 3.5 && p[3] > 200 && p[0] > 200 && p[1] > 200 && p[2] > 200) ++glyph;
    }
  }
  EXPECT_GT(glyph, 3) << "the question mark";

  cursor().update(true, std::nullopt, 0, 0, std::string("uparrow"));
  auto up = cursor().currentCursor();
  ASSERT_TRUE(up && up->image());
  // The shaft's middle is black, the rim beside it white, the corners clear.
  auto shaft = pixel(*up->image(), 6, 12);
  EXPECT_EQ(shaft, (std::array<uint8_t, 4>{0, 0, 0, 255}));
  auto rim = pixel(*up->image(), 3, 12);
  EXPECT_EQ(rim, (std::array<uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*up->image(), 0, 19)[3], 0);
}

}  // namespace
}  // namespace pivla::windowtest
