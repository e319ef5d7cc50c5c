/*
 * Checks what a layer-backed view draws by giving its layer known contents, grabbing the Qt widget
 * behind the view and reading the pixels back. Surfaces are written through fill, which locks the
 * memory, asks a pixel function for the values and unlocks again; the grabbed picture is then
 * compared with the same values or with chosen sample points. The tests turn on wantsLayer before
 * they touch the layer. Some also read the layer's record of its last draw, which tells drawing
 * from the surface's own memory apart from drawing a copy or nothing.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>
#include <cstring>

#include "platform/ui/Backing.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class SurfaceViewTest : public UITest {
 protected:
  // Takes a plain function pointer, so a lambda passed here must not capture anything. A failed
  // lock returns from fill alone: the calling test is marked as failed but still runs on.
  static void fill(surface::IOSurface& s, uint32_t (*pixel)(int x, int y, int frame), int frame) {
    ASSERT_TRUE(s.lock(false));
    for (int y = 0; y < s.height(); ++y) {
      // Rows are found by the stride in bytes, before the cast to 32-bit pixels; stepping by width
      // would write into the padding of a padded surface.
      auto* row = reinterpret_cast<uint32_t*>(s.baseAddress() + size_t(y) * size_t(s.bytesPerRow()));
      for (int x = 0; x < s.width(); ++x) row[x] = pixel(x, y, frame);
    }
    s.unlock(false);
  }
  // The widget's picture as Qt renders it, in 0xXXRRGGBB.
  static QImage shown(NSView& view) {
    return view.backing().widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  // The blue channel mixes in the frame number, so a picture left over from the previous frame
  // cannot match. Pixel (1, 2) of frame 1 has red 7 + 31 = 38, green 26 and blue 1 ^ 2 ^ 1 = 2,
  // giving 0xff261a02.
  static uint32_t pattern(int x, int y, int frame) {
    return 0xff000000u | uint32_t((x * 7 + frame * 31) & 0xff) << 16 |
           uint32_t((y * 13) & 0xff) << 8 | uint32_t((x ^ y ^ frame) & 0xff);
  }
};

TEST_F(SurfaceViewTest, ShowsTheSurfacesOwnPixelsAfterEachChange) {
  auto s = surface::IOSurface::make({.width = 97, .height = 61, .pixelFormat = surface::IOSurface::formatBGRA});
  ASSERT_TRUE(s);
  ASSERT_GT(s->bytesPerRow(), 97 * 4);  // padded rows: the view must honour the stride
  auto w = window(CGRect(0, 0, 200, 200));
  auto view = NSView::make(CGRect(10, 10, 97, 61));
  view->setWantsLayer(true);
  w->contentView()->addSubview(view);
  w->orderFront();
  view->layer()->setContents(s);

  for (int frame = 0; frame < 3; ++frame) {
    fill(*s, pattern, frame);
    // The same surface stays attached for all three frames, so this call is how the layer hears
    // that the pixels in it are new.
    view->layer()->setContentsChanged();
    QImage img = shown(*view);
    ASSERT_EQ(img.width(), 97);
    ASSERT_EQ(img.height(), 61);
    int mismatches = 0;
    for (int y = 0; y < 61; ++y)
      for (int x = 0; x < 97; ++x)
        if ((img.pixel(x, y) & 0xffffff) != (pattern(x, y, frame) & 0xffffff)) ++mismatches;
    EXPECT_EQ(mismatches, 0) << "frame " << frame;
    // Drawn straight from the surface's memory, never from a copy.
    ASSERT_TRUE(s->lock(true));
    // The address is compared under a read lock, which is released again before the next frame's
    // fill asks for a write lock.
    EXPECT_EQ(view->layer()->lastDrawnPixels(), s->baseAddress());
    s->unlock(true);
    EXPECT_EQ(view->layer()->contentCopies(), 0u);
  }
  // Drawing holds a read lock only while it draws.
  EXPECT_FALSE(s->isLocked());
}

// Columns alternate black and white; drawn larger or smaller, a nearest filter keeps every
// pixel black or white, a smoothing one mixes neighbours into greys. The filter that applies is
// the magnification one when the picture grows and the minification one when it shrinks.
TEST_F(SurfaceViewTest, ContentsAreSampledWithTheFilterForTheirScale) {
  // In each case the two filters are ones with opposite results, so applying the wrong one turns
  // the greys answer around. A 2-pixel source drawn 40 wide with the nearest filter gives two
  // plain bands of 20; a linear filter blends where they meet.
  struct Case {
    const char* name;
    int sourceW, sourceH, viewW, viewH;
    const char* magnification;
    const char* minification;
    bool image;  // NSImage contents instead of a surface
    bool greys;
  } cases[] = {
      {"grown, nearest", 2, 1, 40, 20, kCAFilterNearest, kCAFilterLinear, false, false},
      {"grown, linear", 2, 1, 40, 20, kCAFilterLinear, kCAFilterNearest, false, true},
      {"grown image, nearest", 2, 1, 40, 20, kCAFilterNearest, kCAFilterLinear, true, false},
      {"grown image, linear", 2, 1, 40, 20, kCAFilterLinear, kCAFilterNearest, true, true},
      {"shrunk, nearest", 40, 20, 10, 5, kCAFilterLinear, kCAFilterNearest, false, false},
      {"shrunk, linear", 40, 20, 10, 5, kCAFilterNearest, kCAFilterLinear, false, true},
      {"shrunk, trilinear", 40, 20, 10, 5, kCAFilterNearest, kCAFilterTrilinear, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = window(CGRect(0, 0, 100, 100));
    auto view = NSView::make(CGRect(0, 0, c.viewW, c.viewH));
    view->setWantsLayer(true);
    w->contentView()->addSubview(view);
    w->orderFront();
    auto column = [](int x, int, int) { return x % 2 ? 0xffffffffu : 0xff000000u; };
    if (c.image) {
      // The shifts put the lowest byte first, so 0xff000000 becomes 0, 0, 0, 255: blue, green,
      // red, alpha, in rows without padding.
      std::vector<uint8_t> bgra;
      for (int y = 0; y < c.sourceH; ++y)
        for (int x = 0; x < c.sourceW; ++x)
          for (int i = 0; i < 4; ++i) bgra.push_back(uint8_t(column(x, y, 0) >> (8 * i)));
      view->layer()->setContents(std::make_shared<NSImage>(c.sourceW, c.sourceH, bgra));
    } else {
      auto s = surface::IOSurface::make(
          {.width = c.sourceW, .height = c.sourceH, .pixelFormat = surface::IOSurface::formatBGRA});
      ASSERT_TRUE(s);
      fill(*s, column, 0);
      view->layer()->setContents(s);
    }
    view->layer()->magnificationFilter = c.magnification;
    view->layer()->minificationFilter = c.minification;
    view->layer()->setNeedsDisplay();
    QImage img = shown(*view);
    ASSERT_EQ(img.width(), c.viewW);
    int greys = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const uint32_t p = img.pixel(x, y) & 0xffffff;
        if (p != 0 && p != 0xffffff) ++greys;
      }
    // Whether greys appear is compared, not how many, since the number depends on how the
    // smoothing is done.
    EXPECT_EQ(greys > 0, c.greys) << greys << " grey pixels";
  }
}

TEST_F(SurfaceViewTest, ContentsRectShowsPartOfTheSurfaceFromItsTopLeft) {
  auto s = surface::IOSurface::make({.width = 40, .height = 20, .pixelFormat = surface::IOSurface::formatBGRA});
  fill(*s, [](int x, int, int) { return x < 20 ? 0xffff0000u : 0xff0000ffu; }, 0);
  auto w = window(CGRect(0, 0, 100, 100));
  auto view = NSView::make(CGRect(0, 0, 20, 20));
  view->setWantsLayer(true);
  w->contentView()->addSubview(view);
  view->layer()->setContents(s);
  // The rectangle is in fractions of the contents: 0.5 of 40 columns starts at column 20, the
  // first blue one. The 20 columns left match the view's width, so nothing is scaled across and no
  // red should blend in.
  view->layer()->contentsRect = CGRect(0.5, 0, 0.5, 1);  // the right half
  QImage img = shown(*view);
  EXPECT_EQ(img.pixel(0, 0) & 0xffffff, 0x0000ffu);
  EXPECT_EQ(img.pixel(19, 19) & 0xffffff, 0x0000ffu);
}

TEST_F(SurfaceViewTest, BackgroundCornersBorderAndMask) {
  auto w = window(CGRect(0, 0, 100, 100));
  auto view = NSView::make(CGRect(0, 0, 40, 40));
  view->setWantsLayer(true);
  w->contentView()->addSubview(view);
  auto& layer = *view->layer();
  layer.backgroundColor = NSColor{1, 0, 0, 1};
  layer.cornerRadius = 10;
  layer.masksToBounds = true;
  layer.borderWidth = 2;
  layer.borderColor = NSColor{0, 0, 1, 1};
  // Kept in a format with alpha, because the RGB32 picture that shown returns could not tell a cut
  // corner from a black one.
  QImage img = view->backing().widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // With a radius of 10 the arc's centre is (10, 10); this pixel's middle lies about 13.4 away and
  // so outside the curve.
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "rounded corner";
  EXPECT_EQ(img.pixel(20, 20), 0xffff0000u) << "background";
  EXPECT_EQ(img.pixel(20, 0), 0xff0000ffu) << "border";

  // A mask keeps only its own (rounded) area.
  auto mask = CALayer::make();
  mask->setFrame(CGRect(0, 0, 20, 40));  // the left half
  mask->backgroundColor = NSColor::white();
  // Border and radius go back to zero so that the mask alone decides what is missing from the
  // second picture.
  layer.borderWidth = 0;
  layer.cornerRadius = 0;
  layer.mask = mask;
  img = view->backing().widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(img.pixel(5, 20), 0xffff0000u);
  EXPECT_EQ(qAlpha(img.pixel(30, 20)), 0);
}

TEST_F(SurfaceViewTest, ImageTooShortForItsSizeDrawsNothing) {
  // The size asks for 10 × 4 × 10 = 400 bytes and gets 360. Such an image reports no width instead
  // of letting a draw read past its end.
  NSImage bad(10, 10, std::vector<uint8_t>(10 * 4 * 9));  // one row short
  EXPECT_EQ(bad.pixelsWide(), 0);
  auto w = window(CGRect(0, 0, 100, 100));
  auto view = NSView::make(CGRect(0, 0, 10, 10));
  view->setWantsLayer(true);
  w->contentView()->addSubview(view);
  view->layer()->setContents(std::make_shared<NSImage>(bad));
  // The grab forces a drawing pass, so the null pointer below means that the pass found nothing to
  // draw, not that none took place.
  view->backing().widget->grab();
  EXPECT_EQ(view->layer()->lastDrawnPixels(), nullptr);
}

}  // namespace
