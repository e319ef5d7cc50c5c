/*
 * Finds the colour most samples share, marks where it forms runs in the rows of the grid, joins
 * rows with steady edges into bands and turns those into rectangles in guest pixels. detect runs
 * this whole chain and answers unknown when the evidence is thin, which shown turns into the whole
 * window. localCards then moves the rectangles into the coordinates of the cropped picture. No
 * state is kept between calls.
 */
#include "vmm/seamless/CoherencePopupCard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

namespace davoz::CoherencePopupCard {

namespace {

// The three colour channels are compared one by one and the top byte is ignored. With t 4,
// 0x101010 matches 0x141014 but not 0x151010.
bool matches(uint32_t sample, uint32_t color, int64_t t) {
  for (int shift : {16, 8, 0}) {
    int64_t a = (sample >> shift) & 0xFF, b = (color >> shift) & 0xFF;
    if (std::llabs(a - b) > t) return false;
  }
  return true;
}

// Sample columns, both ends inclusive; left and right mean nothing until filled is set.
struct Span {
  bool filled = false;
  int64_t left = 0, right = 0;
};

// Sample rows first to last and columns left to right, all inclusive.
struct Band {
  int64_t first = 0, last = 0, left = 0, right = 0;
};

}  // namespace

std::optional<std::vector<Rect>> Result::cards() const {
  if (kind != Kind::cards) return std::nullopt;
  return list;
}

std::optional<std::vector<Rect>> Result::shown(bool final) const {
  switch (kind) {
    case Kind::cards: return list;
    // Until the final look a blank popup shows nothing, as an empty list; at the final one it gets
    // the whole window.
    case Kind::blank: return final ? std::nullopt : std::optional<std::vector<Rect>>(std::vector<Rect>{});
    default: return std::nullopt;
  }
}

bool applies(const GuestWindowInfo& w) {
  if (w.notification) return !w.cards;
  return w.kind == GuestWindowKind::popup;
}

int64_t step(std::optional<int64_t> dpi) {
  if (!dpi) return 2;
  // The dpi is a percentage, and a missing one acts like 100: 100 gives 2, 125 rounds up to 3, 200
  // gives 4.
  int64_t s = int64_t(std::round(2.0 * double(*dpi) / 100.0));
  return s < 3 ? 2 : s;
}

// The winner is picked by exact value, but its share also counts samples within the tolerance: 5,
// 5, 6, 9 with tolerance 1 give colour 5 and share 0.75.
std::optional<Dominant> dominant(const std::vector<uint32_t>& samples, int64_t tolerance) {
  if (samples.empty()) return std::nullopt;
  std::map<uint32_t, size_t> counts;
  for (uint32_t s : samples) counts[s] += 1;
  uint32_t color = counts.begin()->first;
  size_t best = 0;
  for (const auto& [value, n] : counts)  // ascending: a tie keeps the smaller value
    if (n > best) color = value, best = n;
  size_t near = 0;
  for (uint32_t s : samples) near += matches(s, color, tolerance);
  return Dominant{color, double(near) / double(samples.size())};
}

Result detect(const Grid& grid, const Rect& frame, int64_t tolerance, double minShare,
              int64_t gapRows, int64_t rowTolerance) {
  const int64_t cols = grid.cols, rows = grid.rows, step = grid.step;
  // The size must fit exactly, since samples are looked up by row and column further down.
  if (cols < 4 || rows < 4 || step < 1 || int64_t(grid.rgb.size()) != cols * rows)
    return Result::unknown();
  auto dom = dominant(grid.rgb, tolerance);
  if (!dom || dom->share < minShare) return Result::unknown();
  if (dom->color == 0 && dom->share >= 0.97) return Result::blank();
  auto match = [&](int64_t c, int64_t r) { return matches(grid(c, r), dom->color, tolerance); };

  std::vector<Span> spans(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    Span& s = spans[size_t(r)];
    for (int64_t c = 0; c < cols;) {
      if (!match(c, r)) {
        ++c;
        continue;
      }
      int64_t begin = c;
      while (c < cols && match(c, r)) ++c;
      // A lone matching sample is taken as noise. Left stays at the first run and right moves to
      // the last, so holes between are covered: runs 2-5 and 9-12 give the span 2-12.
      if (c - begin < 2) continue;
      if (!s.filled) s.left = begin;
      s.filled = true;
      s.right = c - 1;
    }
  }

  // Bridges short gaps between two filled rows with the union of their spans. Starting at row 1
  // keeps begin - 1 valid; a gap that reaches the last row stays open.
  for (int64_t r = 1; r < rows;) {
    if (spans[size_t(r)].filled) {
      ++r;
      continue;
    }
    int64_t begin = r;
    while (r < rows && !spans[size_t(r)].filled) ++r;
    if (r < rows && r - begin <= gapRows && spans[size_t(begin - 1)].filled) {
      const Span& above = spans[size_t(begin - 1)];
      const Span& below = spans[size_t(r)];
      for (int64_t g = begin; g < r; ++g)
        spans[size_t(g)] = Span{true, std::min(above.left, below.left), std::max(above.right, below.right)};
    }
  }

  std::vector<Band> bands;
  for (int64_t r = 0; r < rows; ++r) {
    const Span& s = spans[size_t(r)];
    if (!s.filled) continue;
    // Edges are compared with the row just above, not with the band's extremes, so a slanted edge
    // may drift: with tolerance 1, left edges 5, 4, 3 stay in one band.
    if (r > 0 && spans[size_t(r - 1)].filled && !bands.empty() && bands.back().last == r - 1 &&
        std::llabs(s.left - spans[size_t(r - 1)].left) <= rowTolerance &&
        std::llabs(s.right - spans[size_t(r - 1)].right) <= rowTolerance) {
      Band& b = bands.back();
      b.last = r;
      b.left = std::min(b.left, s.left);
      b.right = std::max(b.right, s.right);
    } else {
      bands.push_back(Band{r, r, s.left, s.right});
    }
  }

  std::vector<Band> kept;
  for (size_t i = 0; i < bands.size(); ++i) {
    Band b = bands[i];
    // Bands under three rows don't stand alone: they join the kept band touching them above, else
    // the band touching them below, else they are dropped.
    if (b.last - b.first + 1 >= 3) {
      kept.push_back(b);
    } else if (!kept.empty() && b.first == kept.back().last + 1) {
      Band& k = kept.back();
      k.last = b.last;
      k.left = std::min(k.left, b.left);
      k.right = std::max(k.right, b.right);
    } else if (i + 1 < bands.size() && bands[i + 1].first == b.last + 1) {
      // Changes the list itself, so the next round judges the enlarged band: rows 0-1 above rows
      // 2-10 become 0-10.
      Band& next = bands[i + 1];
      next.first = b.first;
      next.left = std::min(next.left, b.left);
      next.right = std::max(next.right, b.right);
    }
  }

  std::vector<Rect> cards;
  int64_t boxSamples = 0, boxMatches = 0, area = 0;
  for (const auto& b : kept) {
    // Widens the band by one sample on each side, as the true edge lies between samples, and clips
    // it to the frame. With x0 100 and step 2, columns 5 to 20 give 108 to 142.
    int64_t left = std::max<int64_t>(grid.x0 + step * (b.left - 1), frame.x);
    int64_t top = std::max<int64_t>(grid.y0 + step * (b.first - 1), frame.y);
    int64_t right = std::min<int64_t>(grid.x0 + step * (b.right + 1), int64_t(frame.x) + frame.width);
    int64_t bottom = std::min<int64_t>(grid.y0 + step * (b.last + 1), int64_t(frame.y) + frame.height);
    if (right - left < 2 * step || bottom - top < 2 * step) continue;
    cards.push_back(Rect{int(left), int(top), int(right - left), int(bottom - top)});
    area += (right - left) * (bottom - top);
    for (int64_t r = b.first; r <= b.last; ++r)
      for (int64_t c = b.left; c <= b.right; ++c) {
        ++boxSamples;
        boxMatches += match(c, r);
      }
  }
  // The test for no cards comes first, as boxSamples would then be zero in the division.
  if (cards.empty() || double(boxMatches) / double(boxSamples) < 0.5) return Result::unknown();
  double coverage = double(area) / double(std::max<int64_t>(1, int64_t(frame.width) * frame.height));
  if (coverage < 0.25) return Result::unknown();
  int64_t minX = cards[0].x, minY = cards[0].y;
  int64_t maxX = int64_t(cards[0].x) + cards[0].width, maxY = int64_t(cards[0].y) + cards[0].height;
  for (const auto& c : cards) {
    minX = std::min<int64_t>(minX, c.x);
    minY = std::min<int64_t>(minY, c.y);
    maxX = std::max<int64_t>(maxX, int64_t(c.x) + c.width);
    maxY = std::max<int64_t>(maxY, int64_t(c.y) + c.height);
  }
  // Sum of the four gaps between the frame and the box around all cards; two steps or less in
  // total count as a full window.
  int64_t margins = (minX - frame.x) + (int64_t(frame.x) + frame.width - maxX) + (minY - frame.y) +
                    (int64_t(frame.y) + frame.height - maxY);
  if (coverage >= 0.97 || margins <= 2 * step) return Result::full();
  return Result::makeCards(std::move(cards));
}

std::optional<std::vector<CGRect>> localCards(const std::vector<Rect>& cards, const CGRect& crop,
                                              CGFloat scale) {
  // No cards means show nothing, while cards that all miss the crop give no value at all.
  if (cards.empty()) return std::vector<CGRect>{};
  CGFloat s = std::isfinite(scale) && scale > 0 ? scale : 1;
  std::vector<CGRect> out;
  for (const auto& c : cards) {
    CGRect i = CGRect(c.x, c.y, c.width, c.height).intersection(crop);
    if (i.isEmpty()) continue;
    // With the crop at x 100 and scale 2, a card at x 120 of width 40 lands at x 10 with width 20.
    out.emplace_back((i.minX() - crop.minX()) / s, (i.minY() - crop.minY()) / s, i.width() / s,
                     i.height() / s);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace davoz::CoherencePopupCard
