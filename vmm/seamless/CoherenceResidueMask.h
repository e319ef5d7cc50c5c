#pragma once
// Residue of a seamless drag (pixel differences left in the picture) is judged against regions
// where differences are excused: the caption bands of the other windows and the taskbars. Also
// the one-line text form of a window's compositor (DWM) geometry, and window-stack orderings.
// The runner only writes dwmField into its test report; the rest is the engine's interface for
// the residue checks and has no caller in the system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vmm/agent/GuestWindowModel.h"

namespace davoz::CoherenceResidueMask {

struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;

  Rect() = default;
  Rect(int64_t x, int64_t y, int64_t w, int64_t h) : x(x), y(y), w(w), h(h) {}
  explicit Rect(const CoherencePixelRect& r) : x(r.x), y(r.y), w(r.width), h(r.height) {}

  // Edges and areas saturate instead of overflowing for rectangles read from text.
  int64_t maxX() const;
  int64_t maxY() const;
  bool isEmpty() const { return w < 1 || h < 1; }
  int64_t area() const;
  bool contains(double px, double py) const;
  Rect intersection(const Rect& o) const;
  Rect offset(int64_t dx, int64_t dy) const;
  // "10,20 300x40"
  std::string description() const;
  // Any text whose "x"- and ","-separated integers are exactly four.
  static std::optional<Rect> parse(const std::string& text);
  bool operator==(const Rect&) const = default;
};

struct Window {
  int64_t id = 0;
  Rect frame;
  std::optional<Rect> efb;
  std::optional<Rect> buttons;
  std::optional<std::vector<Rect>> caption;

  Window(int64_t id, Rect frame, std::optional<Rect> efb = std::nullopt,
         std::optional<Rect> buttons = std::nullopt,
         std::optional<std::vector<Rect>> caption = std::nullopt)
      : id(id), frame(frame), efb(efb), buttons(buttons), caption(std::move(caption)) {}
  explicit Window(const GuestWindowInfo& info);
  bool operator==(const Window&) const = default;
};

enum class Source { dwm, cbb, fallback };
std::string toString(Source s);

struct Kind {
  bool caption = false;  // else taskbar
  int64_t id = 0;
  Source source = Source::fallback;
  static Kind captionOf(int64_t id, Source s) { return {true, id, s}; }
  static Kind taskbar() { return {false, 0, Source::fallback}; }
  bool operator==(const Kind&) const = default;
};

struct Region {
  Kind kind;
  Rect rect;
  bool clamped = false;
  std::string description() const;
  bool operator==(const Region&) const = default;
};

enum class Mode { off, post, hard };
std::string toString(Mode m);

struct Plan {
  std::vector<Region> regions;
  std::vector<Rect> path;

  std::optional<size_t> regionAt(double px, double py) const;
  bool inPath(double px, double py) const;
  int64_t pathOverlap(size_t index) const;
  std::string describe(Mode mode) const;
  bool operator==(const Plan&) const = default;
};

enum class Verdict { clean, counted, excused };

struct DWMField {
  Rect efb;
  std::optional<Rect> buttons;
  std::optional<std::vector<Rect>> caption;
  bool operator==(const DWMField&) const = default;
};

std::optional<std::string> dwmField(const std::optional<GuestWindowDWM>& dwm);
std::string formatDWMField(const Rect& efb, const std::optional<Rect>& buttons,
                           const std::optional<std::vector<Rect>>& caption);
std::optional<DWMField> parseDWMField(const std::string& text);
int64_t fallbackCaptionHeight(std::optional<int64_t> dpi);
int64_t maxCaptionHeight(std::optional<int64_t> dpi);
Region captionBand(const Window& win, std::optional<int64_t> dpi);
Plan plan(const std::vector<Window>& others, int64_t dragged, const std::vector<Rect>& taskbars,
          std::optional<int64_t> dpi, const std::vector<Rect>& path);
Verdict judge(Mode mode, bool region, bool inPath, int64_t diffPrimary,
              const std::vector<int64_t>& diffAlts, int64_t thr);
std::vector<int64_t> zOrder(const std::vector<int64_t>& base, const std::vector<int64_t>& raised);
bool isAbove(int64_t a, int64_t b, const std::vector<int64_t>& z);
std::vector<uint32_t> captureOrder(const std::vector<uint32_t>& onScreen,
                                   const std::vector<uint32_t>& all);

}  // namespace davoz::CoherenceResidueMask
