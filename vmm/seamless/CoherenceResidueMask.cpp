/*
 * Builds the regions where differences may be excused and judges single differences against them.
 * captionBand takes a strip along the top of a window from the best geometry at hand, plan
 * collects these strips and the taskbars, and judge weighs a difference by mode, region and path.
 * A second group writes the compositor geometry as one line of text and reads it back, with the
 * same rectangle helpers under both. The rest answers questions of window order from plain lists
 * of ids.
 */
#include "vmm/seamless/CoherenceResidueMask.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace davoz::CoherenceResidueMask {

namespace {

// A sum overflows only when both operands have the same sign, so the sign of b tells which limit
// was passed.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Here the direction is reversed: taking away a negative b can only overflow upwards.
int64_t subSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Overflow always gives the maximum, which holds for positive factors. The callers ensure that:
// area rules out empty rectangles, and dpiOf never goes below 100.
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<int64_t>::max();
  return r;
}

// A decimal integer with an optional leading "+" or "-", nothing else.
std::optional<int64_t> integer(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here; the second test keeps
  // "+-5" from passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a" is refused, as is a number too large for 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are dropped, so "a,,b" gives two. The pieces are views into the caller's text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Pieces that are not integers are skipped, not refused; what counts is that exactly four integers
// remain.
std::optional<Rect> fourIntegers(const std::vector<std::string_view>& pieces) {
  std::vector<int64_t> values;
  for (auto p : pieces)
    if (auto v = integer(p)) values.push_back(*v);
  if (values.size() != 4) return std::nullopt;
  return Rect(values[0], values[1], values[2], values[3]);
}

std::string field(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
         std::to_string(r.h);
}

// A percentage; a missing value or one below 100 counts as 100.
int64_t dpiOf(std::optional<int64_t> dpi) { return dpi && *dpi > 100 ? *dpi : 100; }

}  // namespace

int64_t Rect::maxX() const { return addSat(x, w); }
int64_t Rect::maxY() const { return addSat(y, h); }
int64_t Rect::area() const { return isEmpty() ? 0 : mulSat(w, h); }

// The right and bottom edges lie outside, so a point on the border of two adjoining rectangles
// belongs to one of them: 0,0 10x10 holds x 9.9 but not 10.
bool Rect::contains(double px, double py) const {
  return double(x) <= px && px < double(maxX()) && double(y) <= py && py < double(maxY());
}

// Rectangles that don't meet give zero width or height, not a negative one: spans 0-10 and 20-25
// yield x 20, width 0.
Rect Rect::intersection(const Rect& o) const {
  int64_t nx = std::max(x, o.x), ny = std::max(y, o.y);
  int64_t nw = std::max<int64_t>(0, subSat(std::min(maxX(), o.maxX()), nx));
  int64_t nh = std::max<int64_t>(0, subSat(std::min(maxY(), o.maxY()), ny));
  return Rect(nx, ny, nw, nh);
}

Rect Rect::offset(int64_t dx, int64_t dy) const { return Rect(addSat(x, dx), addSat(y, dy), w, h); }

std::string Rect::description() const {
  return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
         std::to_string(h);
}

std::optional<Rect> Rect::parse(const std::string& text) {
  std::string s = text;
  // Making both separators spaces lets the output of description be read back.
  for (char& c : s)
    if (c == 'x' || c == ',') c = ' ';
  return fourIntegers(split(s, ' '));
}

Window::Window(const GuestWindowInfo& info)
    : id(info.id), frame(info.x, info.y, info.width, info.height) {
  // Without compositor data the three optional members stay unset, and captionBand falls back to
  // the frame.
  if (!info.dwm) return;
  efb = Rect(info.dwm->frame);
  if (info.dwm->buttons) buttons = Rect(*info.dwm->buttons);
  if (info.dwm->caption) {
    // Set even when no rectangle follows, so an empty list stays distinct from no list.
    caption = std::vector<Rect>();
    for (const auto& c : *info.dwm->caption) caption->push_back(Rect(c));
  }
}

std::string toString(Source s) {
  switch (s) {
    case Source::dwm: return "dwm";
    case Source::cbb: return "cbb";
    case Source::fallback: return "fallback";
  }
  return "";
}

std::string toString(Mode m) {
  switch (m) {
    case Mode::off: return "off";
    case Mode::post: return "post";
    case Mode::hard: return "hard";
  }
  return "";
}

std::string Region::description() const {
  if (!kind.caption) return "taskbar " + rect.description();
  return "cap id=" + std::to_string(kind.id) + " src=" + toString(kind.source) + " " +
         rect.description() + (clamped ? " clamped" : "");
}

// The first hit wins. plan lists caption bands before taskbars, so where they overlap the caption
// is reported.
std::optional<size_t> Plan::regionAt(double px, double py) const {
  for (size_t i = 0; i < regions.size(); ++i)
    if (regions[i].rect.contains(px, py)) return i;
  return std::nullopt;
}

bool Plan::inPath(double px, double py) const {
  return std::any_of(path.begin(), path.end(), [&](const Rect& r) { return r.contains(px, py); });
}

// The largest overlap with a single path rectangle, not the sum, so path rectangles that overlap
// each other don't count twice. Zero for an empty path; an index out of range throws.
int64_t Plan::pathOverlap(size_t index) const {
  int64_t best = 0;
  for (const auto& p : path) {
    Rect i = regions.at(index).rect.intersection(p);
    best = std::max(best, i.area());
  }
  return best;
}

std::string Plan::describe(Mode mode) const {
  if (mode == Mode::off) return "mask=off";
  std::string out = "mask=" + toString(mode) + " regions=" + std::to_string(regions.size()) +
                    " path=" + std::to_string(path.size()) + " [";
  for (size_t i = 0; i < regions.size(); ++i) {
    if (i) out += "; ";
    out += regions[i].description() + " inPath=" + std::to_string(pathOverlap(i));
  }
  return out + "]";
}

std::optional<std::string> dwmField(const std::optional<GuestWindowDWM>& dwm) {
  if (!dwm) return std::nullopt;
  std::optional<Rect> buttons;
  if (dwm->buttons) buttons = Rect(*dwm->buttons);
  std::optional<std::vector<Rect>> caption;
  if (dwm->caption) {
    caption = std::vector<Rect>();
    for (const auto& c : *dwm->caption) caption->push_back(Rect(c));
  }
  return formatDWMField(Rect(dwm->frame), buttons, caption);
}

// Gives for example "efb:0,0,800,600|cbb:700,0,100,30|cap:-". The dash marks an empty caption
// list, while no list leaves the piece out. Plus can separate the rectangles because negative
// numbers carry a minus and positive ones no sign.
std::string formatDWMField(const Rect& efb, const std::optional<Rect>& buttons,
                           const std::optional<std::vector<Rect>>& caption) {
  std::string out = "efb:" + field(efb);
  if (buttons) out += "|cbb:" + field(*buttons);
  if (caption) {
    out += "|cap:";
    if (caption->empty()) out += "-";
    for (size_t i = 0; i < caption->size(); ++i) out += (i ? "+" : "") + field((*caption)[i]);
  }
  return out;
}

// Pieces may come in any order, unknown ones are ignored and the last of a repeated kind counts.
// Only efb is required; an unreadable caption rectangle is left out and the others stay.
std::optional<DWMField> parseDWMField(const std::string& text) {
  std::optional<Rect> efb, buttons;
  std::optional<std::vector<Rect>> caption;
  for (auto piece : split(text, '|')) {
    if (piece.starts_with("efb:")) {
      efb = fourIntegers(split(piece.substr(4), ','));
    } else if (piece.starts_with("cbb:")) {
      buttons = fourIntegers(split(piece.substr(4), ','));
    } else if (piece.starts_with("cap:")) {
      auto rest = piece.substr(4);
      std::vector<Rect> list;
      if (rest != "-")
        for (auto part : split(rest, '+'))
          if (auto r = fourIntegers(split(part, ','))) list.push_back(*r);
      caption = std::move(list);
    }
  }
  if (!efb) return std::nullopt;
  return DWMField{*efb, buttons, caption};
}

// Pixels at the given percentage: 40 at 100 and 60 at 150, against a maximum of 64 and 96 below.
int64_t fallbackCaptionHeight(std::optional<int64_t> dpi) { return mulSat(dpiOf(dpi), 40) / 100; }
int64_t maxCaptionHeight(std::optional<int64_t> dpi) { return mulSat(dpiOf(dpi), 64) / 100; }

// Tries the caption rectangles and buttons first, and uses the frame with a fixed height when efb
// is missing or nothing usable remains.
Region captionBand(const Window& win, std::optional<int64_t> dpi) {
  if (win.efb) {
    std::vector<Rect> collected;
    bool anyCaption = false;
    if (win.caption)
      for (const auto& c : *win.caption)
        if (c.w > 0 && c.h > 0) {
          collected.push_back(c);
          anyCaption = true;
        }
    if (win.buttons) collected.push_back(*win.buttons);
    if (!collected.empty()) {
      // The lowest edge becomes the height of the band, so these rectangles are read as relative
      // to the top of efb, not to the screen.
      int64_t bottom = collected[0].maxY();
      for (const auto& r : collected) bottom = std::max(bottom, r.maxY());
      if (bottom >= 1) {
        int64_t maxH = maxCaptionHeight(dpi);
        int64_t height = std::min(win.efb->h, std::min(maxH, bottom));
        // The clamped flag tells that the edge lay beyond the maximum: at 150 percent an edge of
        // 120 is cut to 96 and flagged, while 32 stays. A low efb alone doesn't set it.
        return Region{Kind::captionOf(win.id, anyCaption ? Source::dwm : Source::cbb),
                      Rect(win.efb->x, win.efb->y, win.efb->w, height), maxH < bottom};
      }
    }
  }
  return Region{Kind::captionOf(win.id, Source::fallback),
                Rect(win.frame.x, win.frame.y, win.frame.w,
                     std::min(win.frame.h, fallbackCaptionHeight(dpi))),
                false};
}

Plan plan(const std::vector<Window>& others, int64_t dragged, const std::vector<Rect>& taskbars,
          std::optional<int64_t> dpi, const std::vector<Rect>& path) {
  Plan p;
  for (const auto& w : others) {
    // The dragged window gets no band, so differences on its own caption are not excused through
    // it.
    if (w.id == dragged || w.frame.w <= 0 || w.frame.h <= 0) continue;
    Region band = captionBand(w, dpi);
    if (band.rect.w > 0 && band.rect.h > 0) p.regions.push_back(band);
  }
  for (const auto& t : taskbars)
    if (t.w > 0 && t.h > 0) p.regions.push_back(Region{Kind::taskbar(), t, false});
  p.path = path;
  return p;
}

// The order of tests matters: a difference within thr is clean wherever it lies, and outside a
// region a larger one counts. Hard mode excuses a region off the path outright; otherwise an
// alternative must come within thr. With thr 8 and primary 40, alternatives 50 and 6 excuse it,
// but 50 alone or none does not.
Verdict judge(Mode mode, bool region, bool inPath, int64_t diffPrimary,
              const std::vector<int64_t>& diffAlts, int64_t thr) {
  if (diffPrimary <= thr) return Verdict::clean;
  if (!region || mode == Mode::off) return Verdict::counted;
  if (mode == Mode::hard && !inPath) return Verdict::excused;
  return std::any_of(diffAlts.begin(), diffAlts.end(), [&](int64_t d) { return d <= thr; })
             ? Verdict::excused
             : Verdict::counted;
}

// Lists run from front to back. Each raised id moves to the front in turn, so the last one ends on
// top: 1, 2, 3 with 3 then 2 raised gives 2, 3, 1. An id not in base is added.
std::vector<int64_t> zOrder(const std::vector<int64_t>& base, const std::vector<int64_t>& raised) {
  std::vector<int64_t> out = base;
  for (int64_t id : raised) {
    std::erase(out, id);
    out.insert(out.begin(), id);
  }
  return out;
}

// False also when either id is absent from the list, so false doesn't prove that a is below b.
bool isAbove(int64_t a, int64_t b, const std::vector<int64_t>& z) {
  if (a == b) return false;
  auto ia = std::find(z.begin(), z.end(), a), ib = std::find(z.begin(), z.end(), b);
  return ia != z.end() && ib != z.end() && ia < ib;
}

// Order and duplicates come from onScreen; the other list only decides which ids stay.
std::vector<uint32_t> captureOrder(const std::vector<uint32_t>& onScreen,
                                   const std::vector<uint32_t>& all) {
  std::vector<uint32_t> out;
  for (uint32_t id : onScreen)
    if (std::find(all.begin(), all.end(), id) != all.end()) out.push_back(id);
  return out;
}

}  // namespace davoz::CoherenceResidueMask
