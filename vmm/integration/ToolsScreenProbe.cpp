#include "vmm/integration/ToolsScreenProbe.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <unordered_map>

namespace davoz {

namespace {

bool dark(const uint8_t* p) { return 3 * p[0] + 6 * p[1] + p[2] <= 69; }

struct Colour {
  int r, g, b;
};
bool matches(const uint8_t* p, const Colour& c) {
  return std::abs(p[0] - c.r) <= 10 && std::abs(p[1] - c.g) <= 10 && std::abs(p[2] - c.b) <= 10;
}
double matchFraction(const ToolsScreenSample& s, int y, const Colour& c) {
  int n = 0;
  for (int x = 0; x < s.width; ++x) n += matches(s.pixel(x, y), c);
  return double(n) / double(s.width);
}

}  // namespace

std::optional<ToolsScreenSample> ToolsScreenSample::make(int width, int height, std::vector<uint8_t> rgbx) {
  if (width < 1 || height < 1) return std::nullopt;
  if (rgbx.size() / 4 / size_t(width) < size_t(height)) return std::nullopt;
  return ToolsScreenSample{width, height, std::move(rgbx)};
}

ToolsScreenSample::Rect ToolsScreenSample::contentRect() const {
  const Rect whole{0, 0, width, height};
  auto columnHasLight = [&](int x, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      if (!dark(pixel(x, y))) return true;
    return false;
  };
  int left = 0;
  while (left < width && !columnHasLight(left, 0, height)) ++left;
  if (left == width) return whole;
  int right = width - 1;
  while (right > left && !columnHasLight(right, 0, height)) --right;
  const int rightBound = right + 1;
  auto rowHasLight = [&](int y) {
    for (int x = left; x < rightBound; ++x)
      if (!dark(pixel(x, y))) return true;
    return false;
  };
  int top = 0;
  while (top < height && !rowHasLight(top)) ++top;
  int bottom = height - 1;
  while (bottom > top && !rowHasLight(bottom)) --bottom;
  const int w = rightBound - left, h = bottom + 1 - top;
  if (4 * w >= width && 4 * h >= height) return {left, top, w, h};
  return whole;
}

ToolsScreenSample ToolsScreenSample::cropped(const Rect& r) const {
  if ((r.w == width && r.h == height) || r.x < 0 || r.y < 0 || r.w <= 0 || r.h <= 0 || r.x + r.w > width ||
      r.y + r.h > height)
    return *this;
  ToolsScreenSample out{r.w, r.h, std::vector<uint8_t>(size_t(r.w) * size_t(r.h) * 4)};
  for (int y = 0; y < r.h; ++y)
    std::copy_n(pixel(r.x, r.y + y), size_t(r.w) * 4, &out.rgbx[size_t(y) * size_t(r.w) * 4]);
  return out;
}

std::optional<ToolsScreenProbe::Taskbar> ToolsScreenProbe::taskbar(const ToolsScreenSample& sample) {
  const ToolsScreenSample s = sample.trimmingBlackBorders();
  const int W = s.width, H = s.height;
  if (W < 64 || H < 40) return std::nullopt;
  struct Bucket {
    int64_t count = 0, r = 0, g = 0, b = 0;
  };
  std::unordered_map<int, Bucket> buckets;
  for (int y = H - 2; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = s.pixel(x, y);
      auto& bk = buckets[(p[0] >> 3) << 10 | (p[1] >> 3) << 5 | (p[2] >> 3)];
      ++bk.count, bk.r += p[0], bk.g += p[1], bk.b += p[2];
    }
  const Bucket* best = nullptr;
  for (const auto& [key, bk] : buckets)
    if (!best || bk.count > best->count) best = &bk;
  if (best->count * 100 < int64_t(W) * 170) return std::nullopt;
  const Colour band{int(best->r / best->count), int(best->g / best->count), int(best->b / best->count)};
  if (matchFraction(s, H - 1, band) < 0.5) return std::nullopt;
  int m = H - 1;
  while (m >= 1 && matchFraction(s, m - 1, band) >= 0.5) --m;
  const int bandHeight = H - m;
  if (!(0.025 * H <= bandHeight && bandHeight <= 0.12 * H) || m < 2) return std::nullopt;
  if (matchFraction(s, m - 1, band) >= 0.35 || matchFraction(s, m - 2, band) >= 0.5) return std::nullopt;
  const int F = 15 * W / 100;
  int64_t i = 0, j = 0;
  for (int y = m; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (!matches(s.pixel(x, y), band)) {
        ++i;
        if (x >= W - F) ++j;
      }
  if (i * 1000 < int64_t(15) * W * bandHeight || j * 100 < int64_t(F) * bandHeight) return std::nullopt;
  return Taskbar{m, bandHeight};
}

bool ToolsScreenProbe::runDialogAppeared(const ToolsScreenSample& before, const ToolsScreenSample& after) {
  const auto rect = before.contentRect();
  const ToolsScreenSample B = before.cropped(rect), A = after.cropped(rect);
  if (B.width != A.width || B.height != A.height) return false;
  const int W = B.width, H = B.height;
  int e = W / 16;
  if (e < 2) e = 1;
  int n = H / e;
  if (n < 2) n = 1;
  std::vector<char> changed(size_t(n) * 16, 0);
  for (int ti = 0; ti < n; ++ti)
    for (int tj = 0; tj < 16; ++tj) {
      int pixels = 0, diff = 0;
      for (int y = e * ti; y < std::min(e * (ti + 1), H); ++y)
        for (int x = e * tj; x < std::min(e * (tj + 1), W); ++x) {
          const uint8_t *pb = B.pixel(x, y), *pa = A.pixel(x, y);
          ++pixels;
          if (std::abs(pb[0] - pa[0]) + std::abs(pb[1] - pa[1]) + std::abs(pb[2] - pa[2]) > 48) ++diff;
        }
      changed[size_t(ti) * 16 + size_t(tj)] = pixels > 0 && diff * 10 >= pixels;
    }
  const auto bar = taskbar(A);
  if (!bar) return false;
  int t = A.width / 16;
  if (t < 2) t = 1;
  int limit = std::min(n, bar->top / t);
  const int first = int((35LL * H + 100LL * t - 1) / (100LL * t));
  limit = std::min(limit, n);
  if (first >= limit) return false;
  constexpr int maxColumn = (7 * 16 + 9) / 10;  // 12: the left 70 %
  std::vector<char> region(changed.size(), 0);
  std::deque<std::pair<int, int>> todo;
  for (int r = first; r < limit; ++r)
    for (int c : {0, 1})
      if (changed[size_t(r) * 16 + size_t(c)] && !region[size_t(r) * 16 + size_t(c)]) {
        region[size_t(r) * 16 + size_t(c)] = 1;
        todo.emplace_back(r, c);
      }
  while (!todo.empty()) {
    auto [r, c] = todo.front();
    todo.pop_front();
    const int dr[] = {0, 0, 1, -1}, dc[] = {1, -1, 0, 0};
    for (int k = 0; k < 4; ++k) {
      int nr = r + dr[k], nc = c + dc[k];
      if (nr < first || nr >= limit || nc < 0 || nc >= maxColumn) continue;
      size_t idx = size_t(nr) * 16 + size_t(nc);
      if (changed[idx] && !region[idx]) {
        region[idx] = 1;
        todo.emplace_back(nr, nc);
      }
    }
  }
  int k = 0, s = 0, minR = n, maxR = -1, minC = 16, maxC = -1;
  for (int r = 0; r < limit; ++r)
    for (int c = 0; c < 16; ++c) {
      size_t idx = size_t(r) * 16 + size_t(c);
      if (!changed[idx]) continue;
      if (region[idx]) {
        ++k;
        minR = std::min(minR, r), maxR = std::max(maxR, r), minC = std::min(minC, c), maxC = std::max(maxC, c);
      } else {
        ++s;
      }
    }
  if (k < 3 || s > 2 || maxR < limit - 2) return false;
  const int w = maxC - minC + 1, h = maxR - minR + 1;
  if (k * 10 < w * h * 7) return false;
  return w * 10 >= h * 13;
}

bool ToolsScreenProbe::uacPrompt(const ToolsScreenSample& before, const ToolsScreenSample& after) {
  const auto rect = before.contentRect();
  const ToolsScreenSample B = before.cropped(rect), A = after.cropped(rect);
  const auto bar = taskbar(B);
  if (!bar || taskbar(A) || B.width != A.width || B.height != A.height) return false;
  auto sideBrightness = [&](const ToolsScreenSample& s) {
    const int M = 15 * s.width / 100;
    int64_t sum = 0, count = 0;
    for (int y = 0; y < std::min(s.height, bar->top); y += 2)
      for (int x = 0; x < s.width; x += 2) {
        if (!(x < M || x >= s.width - M)) continue;
        const uint8_t* p = s.pixel(x, y);
        sum += (int64_t(3 * p[0] + 6 * p[1] + p[2]) * 6554) / 65536;
        ++count;
      }
    return count ? double(sum) / double(count) : 0.0;
  };
  const double b = sideBrightness(B), a = sideBrightness(A);
  return b >= 8 && a <= 0.75 * b;
}

}  // namespace davoz
