/*
 * Checks how notification windows are filtered, cut into cards, masked and revealed. The mask test
 * compares two independent answers: cardMaskPath builds a path, cairo draws it into an image, and
 * the path's own contains must agree with the pixels. Pixels too close to a rounded corner are
 * left out, and a minimum count makes sure enough remain. The last test follows the short delay
 * before a window is revealed, with the time passed in.
 */
#include "vmm/seamless/CoherenceToast.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>

namespace davoz {
namespace {

namespace T = CoherenceToast;
using Rects = std::vector<CGRect>;

GuestWindowInfo toast(int64_t id, bool notification) {
  GuestWindowInfo w;
  w.id = id;
  w.x = 100, w.y = 100, w.width = 300, w.height = 100;
  w.notification = notification;
  return w;
}

TEST(CoherenceToast, MacWindowsHideNotificationsUnlessForeground) {
  std::vector<GuestWindowInfo> list{toast(1, false), toast(2, true)};
  EXPECT_EQ(T::macWindows(list, false, std::nullopt).size(), 2u);
  EXPECT_EQ(T::macWindows(list, true, std::nullopt).size(), 1u);
  // The notification stays in the list when its id is the foreground window, even with hiding
  // turned on.
  EXPECT_EQ(T::macWindows(list, true, 2).size(), 2u);
}

TEST(CoherenceToast, CornerRadiusAndOccludingRects) {
  auto w = toast(1, true);
  EXPECT_EQ(T::cornerRadiusFor(w), 14);
  w.cards = std::vector<CoherencePixelRect>{};
  // A card list, even an empty one, removes the rounding that a plain notification gets.
  EXPECT_EQ(T::cornerRadiusFor(w), 0);
  EXPECT_EQ(T::cornerRadiusFor(toast(2, false)), 0);
  w.cards = std::vector<CoherencePixelRect>{{0, 0, 10, 10}};
  // The only card lies outside the window, so the whole frame is used instead of leaving it
  // without any rectangle.
  EXPECT_EQ(T::occludingRects(w), (Rects{{100, 100, 300, 100}}));
  w.cards = std::vector<CoherencePixelRect>{{0, 0, 10, 10}, {150, 90, 50, 50}};
  // The card starts 10 above the window and is cut there: y moves to 100 and the height falls from
  // 50 to 40.
  EXPECT_EQ(T::occludingRects(w), (Rects{{150, 100, 50, 40}}));
  // Relative to the window the cut card is 50,0 50x40, and the scale of 2 halves it.
  EXPECT_EQ(T::localCards(w, CGRect(100, 100, 300, 100), 2), (Rects{{25, 0, 25, 20}}));
  EXPECT_EQ(T::localCards(w, CGRect(0, 0, 10, 10), 1), std::nullopt);
  EXPECT_EQ(T::localCards(toast(3, true), CGRect(100, 100, 300, 100), 1), std::nullopt);
}

TEST(CoherenceToast, MaskPathData) {
  auto path = T::cardMaskPath({CGRect(0, 0, 10, 40), CGRect(20, 0, 30, 0)}, 14, std::nullopt);
  ASSERT_EQ(path.shapes.size(), 1u);
  // The second card has no height and is dropped. The radius of 14 is limited to half the shorter
  // side, here 10 / 2 = 5.
  EXPECT_EQ(path.shapes[0].radius, 5);
  path = T::cardMaskPath({CGRect(0, 0, 10, 40)}, 14, Rects{});
  // An empty visible list hides the mask completely, whereas no list at all means no clipping.
  EXPECT_FALSE(path.contains({5, 20}));
}

// Fills the mask with cairo (no antialiasing: a pixel is in when its centre is) into an A8
// image and reads which pixels were set.
std::vector<uint8_t> rasterise(const CoherenceMaskPath& path, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // The clip has to be in place before the shapes are filled. With an empty list the path is
  // empty, and cairo then clips away everything.
  if (path.clip) {
    for (const auto& r : *path.clip) cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_clip(cr);
  }
  for (const auto& s : path.shapes) {
    const CGRect& r = s.rect;
    double rad = s.radius;
    // Starting a new subpath keeps cairo from drawing a line from the previous card to this one.
    cairo_new_sub_path(cr);
    // Cairo joins each arc to the end of the one before with a straight line, so four quarter arcs
    // also give the sides. Angles grow clockwise here because y points down.
    cairo_arc(cr, r.maxX() - rad, r.minY() + rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, r.maxX() - rad, r.maxY() - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, r.minX() + rad, r.maxY() - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, r.minX() + rad, r.minY() + rad, rad, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
  }
  // The cards are all drawn in the same direction, so the winding rule keeps their overlaps
  // filled; the even-odd rule would leave a hole there.
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_fill(cr);
  // Pending drawing must be flushed before the image memory is read directly.
  cairo_surface_flush(surface);
  std::vector<uint8_t> out(size_t(width * height));
  const uint8_t* data = cairo_image_surface_get_data(surface);
  // Rows may be padded for alignment, so the stride is used to step between them instead of the
  // width.
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out[size_t(y * width + x)] = data[y * stride + x] ? 1 : 0;
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return out;
}

// Pixel centres within half a pixel of a corner arc are left out: there cairo's curve
// approximation and the exact circle may round differently.
bool nearArc(const CoherenceMaskPath& path, CGPoint p) {
  for (const auto& s : path.shapes) {
    const CGRect& r = s.rect;
    // A square corner has no arc, so there is nothing to leave out.
    if (s.radius <= 0) continue;
    for (CGPoint c : {CGPoint{r.minX() + s.radius, r.minY() + s.radius},
                      CGPoint{r.maxX() - s.radius, r.minY() + s.radius},
                      CGPoint{r.minX() + s.radius, r.maxY() - s.radius},
                      CGPoint{r.maxX() - s.radius, r.maxY() - s.radius}}) {
      double d = std::hypot(p.x - c.x, p.y - c.y);
      // The distance is taken to the full circle, not just the quarter at the corner, so a few
      // pixels inside the card are skipped as well.
      if (std::fabs(d - s.radius) < 0.5) return true;
    }
  }
  return false;
}

TEST(CoherenceToast, CardMaskRasterisedByCairoCoversExpectedPixels) {
  struct Row {
    Rects cards;
    std::optional<Rects> visible;
  };
  const Row rows[] = {
      {{CGRect(4, 4, 60, 30)}, std::nullopt},
      {{CGRect(4, 4, 60, 30), CGRect(40, 20, 50, 50)}, std::nullopt},  // overlapping: still filled
      {{CGRect(4, 4, 10, 40)}, std::nullopt},                          // radius 5
      {{CGRect(4, 4, 60, 30), CGRect(10, 50, 70, 40)}, Rects{CGRect(0, 0, 30, 100), CGRect(50, 60, 40, 10)}},
      {{CGRect(4, 4, 60, 30)}, Rects{CGRect(70, 70, 10, 10)}},  // cards outside visible vanish
      {{CGRect(4, 4, 60, 30)}, Rects{}},
  };
  const int W = 100, H = 100;
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto path = T::cardMaskPath(rows[i].cards, 14, rows[i].visible);
    auto pixels = rasterise(path, W, H);
    int inside = 0, compared = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Cairo decides by pixel centres without antialiasing, so the path has to be asked about
        // the same points.
        CGPoint centre{x + 0.5, y + 0.5};
        if (nearArc(path, centre)) continue;
        bool expected = path.contains(centre);
        ASSERT_EQ(pixels[size_t(y * W + x)], expected ? 1 : 0) << "row " << i << " at " << x << "," << y;
        inside += expected;
        ++compared;
      }
    // More than 9000 of the 10000 pixels must have been compared, otherwise the skipping could
    // hide a wrong mask.
    EXPECT_GT(compared, W * H * 9 / 10);
    // In the last two rows the visible area misses the card or is empty, so no pixel may be set.
    // The other rows must set some, which rules out agreement between two empty masks.
    if (i >= 4) {
      EXPECT_EQ(inside, 0) << "row " << i;
    } else {
      EXPECT_GT(inside, 0) << "row " << i;
    }
  }
}

TEST(CoherenceReveal, PendingNextCheckAndForgetting) {
  CoherenceReveal reveal(0.035);
  reveal.update({1, 2}, {1, 5}, 10.0);
  EXPECT_EQ(reveal.seen(5), 10.0);  // recorded although not in ids: forgetting comes first
  // Both ids first seen at 10.0 stay pending until 10.035, and at that moment they are released.
  // Id 2 has no recorded time and so is not pending.
  EXPECT_EQ(reveal.pending(10.01), (std::set<int64_t>{1, 5}));
  EXPECT_EQ(reveal.nextCheck(10.01), 10.035);
  EXPECT_EQ(reveal.pending(10.035), std::set<int64_t>{});
  EXPECT_EQ(reveal.nextCheck(10.035), std::nullopt);
  reveal.update({1}, {}, 11);
  // Id 5 is missing from the ids of this update and is forgotten, while id 1 keeps its first time
  // of 10.0.
  EXPECT_EQ(reveal.seen(5), std::nullopt);
  EXPECT_EQ(reveal.seen(1), 10.0);
}

}  // namespace
}  // namespace davoz
