/*
 * Crops, copies and patches 4-byte-pixel surfaces in guest pixels. Each crop is first cut to the
 * surface by clipTo, and pixels are touched only after the scoped locks report success. A failed
 * check ends the work early with a null or empty result, or with nothing copied. copyRects is the
 * one function that writes into a surface handed to it; refreshedUnderlaySurface gives it a
 * surface it has just made.
 */
#include "pivla/seamless/CoherenceSurfaces.h"

#include <algorithm>
#include <cstring>

#include "vmm/seamless/CoherenceDragTaint.h"

namespace pivla {

namespace {

struct Clip {
  int64_t x0, y0, x1, y1;
  int64_t width() const { return x1 - x0; }
  int64_t height() const { return y1 - y0; }
  // Tests below 1 and not equal to 0, because a rectangle wholly outside the surface gives a
  // negative size: x 120, width 10 on a surface 100 wide yields x0 120, x1 100, width -20.
  bool empty() const { return width() < 1 || height() < 1; }
};

// The right and bottom edges are summed in 64 bits, so a large int position plus size cannot
// overflow. With x -10 and width 50 on a surface 100 wide the clip runs from 0 to 40.
Clip clipTo(const SurfaceRect& r, int64_t w, int64_t h) {
  return {std::max<int64_t>(r.x, 0), std::max<int64_t>(r.y, 0), std::min<int64_t>(int64_t(r.x) + r.width, w),
          std::min<int64_t>(int64_t(r.y) + r.height, h)};
}

// A read lock held for the scope; the surface's pixels are null without it.
class ReadLock {
 public:
  // The lock's result is remembered so that the destructor unlocks only what was locked, with the
  // same read-only flag.
  explicit ReadLock(surface::IOSurface& s) : s_(s), ok_(s.lock(true)) {}
  ~ReadLock() {
    if (ok_) s_.unlock(true);
  }
  bool ok() const { return ok_ && s_.baseAddress(); }

 private:
  surface::IOSurface& s_;
  bool ok_;
};

// The writing counterpart of ReadLock. Callers must test ok() before touching pixels, since it
// also covers a null base address.
class WriteLock {
 public:
  explicit WriteLock(surface::IOSurface& s) : s_(s), ok_(s.lock(false)) {}
  ~WriteLock() {
    if (ok_) s_.unlock(false);
  }
  bool ok() const { return ok_ && s_.baseAddress(); }

 private:
  surface::IOSurface& s_;
  bool ok_;
};

// Packs the bytes B, G, R as 0xRRGGBB: bytes 0x10, 0x20, 0x30 give 0x302010. The fourth byte is
// left out.
uint32_t rgbAt(const uint8_t* p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

}  // namespace

std::shared_ptr<ui::NSImage> cropWindowImage(surface::IOSurface& surface, const SurfaceRect& rect,
                                             const std::vector<SurfaceRect>& paint, bool fast) {
  if (surface.bytesPerElement() != 4) return nullptr;
  const Clip c = clipTo(rect, surface.width(), surface.height());
  if (c.empty()) return nullptr;
  // The picture's rows are packed without padding, so its stride differs from the surface's
  // bytesPerRow, and the copy has to go row by row.
  const int64_t w = c.width(), h = c.height(), row = w * 4;
  std::vector<uint8_t> px(size_t(row * h));
  {
    // The lock covers only the copy. Colour choice and painting then work on the private buffer
    // with the surface already released.
    ReadLock lock(surface);
    if (!lock.ok()) return nullptr;
    const uint8_t* base = surface.baseAddress();
    for (int64_t y = 0; y < h; ++y)
      std::memcpy(&px[size_t(y * row)], base + (c.y0 + y) * surface.bytesPerRow() + c.x0 * 4, size_t(row));
  }
  // `paint` is local to the crop as asked for; the picture starts where the clip does.
  std::vector<SurfaceRect> local;
  // Moves each rectangle from the crop as asked for to the clipped picture. With rect.x -10 the
  // clip starts at 0, so a paint x of 15 becomes 5. Results may still be negative or reach past
  // the picture.
  for (auto r : paint) local.push_back({int(r.x - (c.x0 - rect.x)), int(r.y - (c.y0 - rect.y)), r.width, r.height});
  if (!local.empty()) {
    // Shadows the parameter on purpose of the calls below: they must get the shifted rectangles,
    // not the caller's.
    const auto& paint = local;
    if (fast) {
      if (auto color = davoz::CoherenceDragTaint::dominantColor(px.data(), w, h, row, paint))
        davoz::CoherenceDragTaint::paintFast(px.data(), w, h, row, paint, *color);
    } else {
      std::vector<ColorSample> samples;
      // Samples sit in the middle of 12-pixel cells: a picture 30 wide is read at columns 6 and
      // 18. Their coordinates are local to the picture, like the shifted paint.
      for (int64_t y = 6; y < h; y += 12)
        for (int64_t x = 6; x < (w > 6 ? w : 7); x += 12)
          if (x < w) samples.push_back({x, y, rgbAt(&px[size_t(y * row + x * 4)])});
      if (auto color = davoz::CoherenceDragTrail::fillColor(samples, paint))
        davoz::CoherenceDragTaint::paint(px.data(), w, h, row, paint, *color);
    }
  }
  // The ignored byte becomes opaque alpha: the image is drawn as premultiplied BGRA.
  for (size_t i = 3; i < px.size(); i += 4) px[i] = 0xff;
  return std::make_shared<ui::NSImage>(int(w), int(h), std::move(px), int(row));
}

// Failure gives a null surface and no samples, so callers test the first member. Samples are in
// the source surface's coordinates, unlike the picture-local ones of cropWindowImage.
std::pair<std::shared_ptr<surface::IOSurface>, std::vector<ColorSample>> copySurfaceCrop(surface::IOSurface& surface,
                                                                                       const SurfaceRect& rect,
                                                                                       int step) {
  if (surface.bytesPerElement() != 4) return {};
  const Clip c = clipTo(rect, surface.width(), surface.height());
  if (c.empty()) return {};
  auto copy = surface::IOSurface::make({int(c.width()), int(c.height()), 4, 0, 0, surface.pixelFormat()});
  if (!copy) return {};
  std::vector<ColorSample> samples;
  ReadLock in(surface);
  WriteLock out(*copy);
  if (!in.ok() || !out.ok()) return {};
  const uint8_t* src = surface.baseAddress();
  uint8_t* dst = copy->baseAddress();
  // A step below 1 counts as 1, which keeps the modulo below from dividing by zero and samples
  // every pixel. Step 12 reads rows and columns 6, 18, 30 and so on.
  const int64_t half = std::max(step, 1) / 2, stride = std::max(step, 1);
  for (int64_t i = 0; i < c.height(); ++i) {
    const uint8_t* line = src + (c.y0 + i) * surface.bytesPerRow() + c.x0 * 4;
    std::memcpy(dst + i * copy->bytesPerRow(), line, size_t(c.width() * 4));
    if (i % stride != half) continue;
    for (int64_t col = half; col < c.width(); col += stride) samples.push_back({c.x0 + col, c.y0 + i, rgbAt(line + col * 4)});
  }
  return {copy, samples};
}

// Both surfaces are placed in guest space by their origins, and the rects are in guest space too.
// Unusable formats, an empty list or a failed lock leave `to` unchanged.
void copyRects(surface::IOSurface& from, std::optional<std::pair<int64_t, int64_t>> fromOrigin,
               surface::IOSurface& to, std::optional<std::pair<int64_t, int64_t>> toOrigin,
               const std::vector<SurfaceRect>& rects) {
  if (from.bytesPerElement() != 4 || to.bytesPerElement() != 4 || rects.empty()) return;
  const auto [fx, fy] = fromOrigin.value_or(std::make_pair<int64_t, int64_t>(0, 0));
  const auto [tx, ty] = toOrigin.value_or(std::make_pair<int64_t, int64_t>(0, 0));
  ReadLock in(from);
  WriteLock out(to);
  if (!in.ok() || !out.ok()) return;
  for (const auto& r : rects) {
    // Intersects the rect with both placed surfaces, so neither memcpy side leaves its buffer.
    // With `from` 1000 wide at 0, `to` 300 wide at 200 and a rect at 150 of width 100, columns 200
    // to 249 are read and land in columns 0 to 49 of `to`.
    const int64_t x0 = std::max<int64_t>({r.x, fx, tx}), y0 = std::max<int64_t>({r.y, fy, ty});
    const int64_t x1 = std::min<int64_t>({int64_t(r.x) + r.width, fx + from.width(), tx + to.width()});
    const int64_t y1 = std::min<int64_t>({int64_t(r.y) + r.height, fy + from.height(), ty + to.height()});
    if (x1 <= x0 || y1 <= y0) continue;
    for (int64_t y = y0; y < y1; ++y)
      std::memcpy(to.baseAddress() + (y - ty) * to.bytesPerRow() + (x0 - tx) * 4,
                  from.baseAddress() + (y - fy) * from.bytesPerRow() + (x0 - fx) * 4, size_t((x1 - x0) * 4));
  }
}

std::shared_ptr<surface::IOSurface> refreshedUnderlaySurface(surface::IOSurface& old, const SurfaceRect& crop,
                                                             surface::IOSurface& guest,
                                                             const std::vector<SurfaceRect>& dirty) {
  if (old.bytesPerElement() != 4 || guest.bytesPerElement() != 4) return nullptr;
  auto fresh = surface::IOSurface::make({old.width(), old.height(), 4, old.bytesPerRow(), 0, old.pixelFormat()});
  if (!fresh) return nullptr;
  {
    ReadLock in(old);
    WriteLock out(*fresh);
    if (!in.ok() || !out.ok()) return nullptr;
    // The requested row length may not be the one obtained. Equal strides allow one block copy;
    // otherwise only the visible pixels of each row are moved.
    if (fresh->bytesPerRow() == old.bytesPerRow()) {
      std::memcpy(fresh->baseAddress(), old.baseAddress(), size_t(old.bytesPerRow()) * old.height());
    } else {
      for (int y = 0; y < old.height(); ++y)
        std::memcpy(fresh->baseAddress() + y * fresh->bytesPerRow(), old.baseAddress() + y * old.bytesPerRow(),
                    size_t(old.width()) * 4);
    }
  }
  // Runs after the block above has closed, so the write lock on the new surface is released before
  // copyRects takes its own.
  copyRects(guest, std::make_pair<int64_t, int64_t>(0, 0), *fresh, std::make_pair<int64_t, int64_t>(crop.x, crop.y),
            dirty);
  return fresh;
}

}  // namespace pivla
