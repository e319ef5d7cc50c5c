/*
 * Turns a window state into one text entry and back, and places a restored frame on a screen.
 * infoEntry and parse are a pair: nine comma-separated fields in a fixed order, with numbers
 * written by numberText so that they read back equal. appended and parse split the surrounding
 * text on ';' and test the same prefix, so what one writes the other finds. Parsing is strict: one
 * bad field among the nine discards the entry. ResumeDisplayHold::allows is independent of the
 * text and works on its own flag.
 */
#include "vmm/display/SuspendDisplayState.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>

namespace davoz {
namespace {

// The pieces are views into `text`, which must outlive them. With keepEmpty "a,,b" gives three
// pieces, without it two.
std::vector<std::string_view> split(std::string_view text, char sep, bool keepEmpty) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(sep, from);
    std::string_view piece =
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    if (keepEmpty || !piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) return pieces;
    // After a trailing separator `from` equals the text's size; find then fails and substr gives
    // an empty piece, so "a," ends with "".
    from = at + 1;
  }
}

// Whole numbers below 10^15 as integers ("1440", "-25"); others as the shortest text that reads
// back as the same double ("1.5").
std::string numberText(double v) {
  char buf[64];
  // The range test must come before the cast, because converting infinity, NaN or a double beyond
  // int64_t is undefined.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::optional<int64_t> readInteger(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus is stripped above; without this test "+-5"
  // would read as -5.
  if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing text such as "12x" as well as a number that overflows int64_t.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One floating-point literal in the C locale filling the whole piece.
std::optional<double> readDouble(std::string_view s) {
  // strtod_l skips leading blanks, and for empty text it would return 0 with `end` at the text's
  // end, which the test below would accept.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  static locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating zero, which a view into the info text does not have.
  std::string text(s);
  char* end = nullptr;
  double v = ::strtod_l(text.c_str(), &end, cLocale);
  // "inf" and "nan" pass here; parse refuses them later.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string toString(SuspendDisplayState::Mode mode) {
  switch (mode) {
    case SuspendDisplayState::Mode::actual:
      return "actual";
    case SuspendDisplayState::Mode::fit:
      return "fit";
    case SuspendDisplayState::Mode::full:
      return "full";
  }
  return "actual";
}

std::optional<SuspendDisplayState::Mode> parseSuspendDisplayMode(std::string_view raw) {
  if (raw == "actual") return SuspendDisplayState::Mode::actual;
  if (raw == "fit") return SuspendDisplayState::Mode::fit;
  if (raw == "full") return SuspendDisplayState::Mode::full;
  return std::nullopt;
}

// For version 1, frame 10,20 1440x900, fit, guest 1920x1080 and backing 2 this gives
// "display=1,10,20,1440,900,fit,1920,1080,2".
std::string SuspendDisplayState::infoEntry() const {
  std::string s = std::string(infoKey) + "=" + std::to_string(version);
  for (double v : {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height})
    s += "," + numberText(v);
  s += "," + toString(mode) + "," + std::to_string(guestWidth) + "," + std::to_string(guestHeight) +
       "," + numberText(backing);
  return s;
}

std::string SuspendDisplayState::appended(std::string_view info) const {
  const std::string prefix = std::string(infoKey) + "=";
  std::string out;
  for (std::string_view piece : split(info, ';', false)) {
    // Drops every earlier display entry, duplicates included, since parse would stop at the first
    // one. The prefix includes '=', so a key such as "displayX" is kept.
    if (piece.substr(0, prefix.size()) == prefix) continue;
    out.append(piece);
    out.push_back(';');
  }
  return out + infoEntry();
}

std::optional<SuspendDisplayState> SuspendDisplayState::parse(std::string_view info) {
  const std::string prefix = std::string(infoKey) + "=";
  std::optional<std::string_view> entry;
  for (std::string_view piece : split(info, ';', false)) {
    if (piece.substr(0, prefix.size()) == prefix) {
      entry = piece.substr(prefix.size());
      // The first display entry decides: when it is malformed, a later one is not tried.
      break;
    }
  }
  if (!entry) return std::nullopt;
  // Empty fields are kept so that a missing value fails in its own reader instead of shifting the
  // fields after it. Fields beyond the ninth are ignored.
  auto f = split(*entry, ',', true);
  if (f.size() < 9) return std::nullopt;
  auto version = readInteger(f[0]);
  auto x = readDouble(f[1]), y = readDouble(f[2]), w = readDouble(f[3]), h = readDouble(f[4]);
  auto mode = parseSuspendDisplayMode(f[5]);
  auto gw = readInteger(f[6]), gh = readInteger(f[7]);
  auto backing = readDouble(f[8]);
  if (!version || !x || !y || !w || !h || !mode || !gw || !gh || !backing) return std::nullopt;
  if (*version < 1) return std::nullopt;
  for (double v : {*x, *y, *w, *h, *backing})
    if (!std::isfinite(v)) return std::nullopt;
  if (!(*w > 0 && *w < 1e6 && *h > 0 && *h < 1e6)) return std::nullopt;
  if (!(std::fabs(*x) < 1e6 && std::fabs(*y) < 1e6)) return std::nullopt;
  if (*gw < 1 || *gw > 16384 || *gh < 1 || *gh > 16384) return std::nullopt;
  if (!(*backing > 0 && *backing <= 16)) return std::nullopt;
  return SuspendDisplayState(CGRect(*x, *y, *w, *h), *mode, *gw, *gh, *backing, *version);
}

std::optional<CGRect> SuspendDisplayState::bestScreen(const CGRect& frame,
                                                      const std::vector<CGRect>& among) {
  if (among.empty()) return std::nullopt;
  size_t best = 0;
  // Starts below zero so that the first screen is taken even with no overlap; the strict
  // comparison below then keeps the earlier screen on a tie.
  double bestArea = -1;
  for (size_t i = 0; i < among.size(); ++i) {
    CGRect common = frame.intersection(among[i]);
    double area = common.isNull() ? 0 : common.width() * common.height();
    if (area > bestArea) {
      best = i;
      bestArea = area;
    }
  }
  return bestArea > 0 ? among[best] : among.front();
}

CGRect SuspendDisplayState::clampedFrame(const CGRect& frame, const CGRect& visible,
                                         CGSize minSize) {
  if (!(visible.width() > 0 && visible.height() > 0)) return frame;
  // The outer min lets the visible size win over minSize, which the edge rules below rely on.
  double w = std::min(visible.width(), std::max(frame.width(), minSize.width));
  double h = std::min(visible.height(), std::max(frame.height(), minSize.height));
  double x = std::max(frame.minX(), visible.minX());
  // Since w is at most the visible width, this cannot push x left of the visible area. With
  // visible 0 to 1000 and a frame at 900, 300 wide, x becomes 700.
  if (x > visible.maxX() - w) x = visible.maxX() - w;
  double y = std::max(frame.minY(), visible.minY());
  if (y > visible.maxY() - h) y = visible.maxY() - h;
  return CGRect(x, y, w, h);
}

// An automatic trigger leaves `active` as it is, so it is refused again and again until a user
// trigger clears the flag.
bool ResumeDisplayHold::allows(Trigger trigger) {
  switch (trigger) {
    case Trigger::userResize:
    case Trigger::userFullScreen:
    case Trigger::userDisplaySetting:
      active = false;
      return true;
    case Trigger::restoredFullScreen:
    case Trigger::agentLogon:
      return !active;
  }
  return true;
}

}  // namespace davoz
