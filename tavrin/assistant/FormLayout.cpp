/*
 * Builds labels and fixed layouts by computing frames at the time of the call, and formats the
 * byte counts, paths and names shown in them. Labels are sized by fitLabel first, because column
 * and row read the frame sizes their views have then and do not follow later changes. Both skip
 * null views, so callers can leave an optional one empty in its place. The one changing value kept
 * between calls is the beep count.
 */
#include "tavrin/assistant/FormLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/PathRules.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/text/Text.h"
#include "platform/ui/Sound.h"
#include "tavrin/assistant/CaptionGridView.h"

namespace tavrin {

AppearanceObservation::AppearanceObservation(std::function<void()> refresh)
    : token_(notify::NotificationCenter::defaultCenter().addObserver(
          ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
          [refresh = std::move(refresh)](const notify::Notification&) { refresh(); })) {}

// Without this the notification centre would go on calling refresh for an owner that is gone.
AppearanceObservation::~AppearanceObservation() { notify::NotificationCenter::defaultCenter().removeObserver(token_); }

std::shared_ptr<ui::NSTextField> label(const std::string& text, double maxWidth) {
  auto l = ui::NSTextField::labelWithString(text);
  fitLabel(*l, maxWidth);
  return l;
}

std::shared_ptr<ui::NSTextField> label(const std::string& text, const ui::NSFont& font, double maxWidth,
                                       ui::NSLineBreakMode mode) {
  auto l = ui::NSTextField::labelWithString(text);
  l->setFont(font);
  if (mode != ui::NSLineBreakMode::byWordWrapping) l->setLineBreakMode(mode);
  fitLabel(*l, maxWidth);
  return l;
}

void fitLabel(ui::NSTextField& l, double maxWidth) {
  const auto mode = l.lineBreakMode();
  const bool truncates = mode == ui::NSLineBreakMode::byTruncatingHead || mode == ui::NSLineBreakMode::byTruncatingTail ||
                         mode == ui::NSLineBreakMode::byTruncatingMiddle;
  // Wrapping is switched off first so that a label that had wrapped can shrink back to one line.
  // With a maxWidth of 400, text 380 wide keeps 380; text 520 wide is measured again with wrapping
  // for its height and gets width 400.
  l.setWraps(false);
  l.setPreferredMaxLayoutWidth(maxWidth > 0 ? maxWidth : 0);
  CGSize size = l.fittingSize();
  if (maxWidth > 0 && size.width > maxWidth) {
    // Text longer than its width goes on in further lines, unless the label shortens it.
    if (!truncates) {
      l.setWraps(true);
      size = l.fittingSize();
    }
    size.width = maxWidth;
  }
  l.setFrameSize(size);
}

std::shared_ptr<ui::NSView> column(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing,
                                   double inset) {
  double width = 0, height = inset;
  for (auto& v : views) {
    if (!v) continue;
    width = std::max(width, v->frame().width());
    height += v->frame().height() + spacing;
  }
  // Takes off the spacing counted after the last view; with no views just the two insets remain.
  if (height > inset) height -= spacing;
  height += inset;
  auto c = ui::NSView::make(CGRect(0, 0, width + 2 * inset, height));
  double top = inset;
  for (auto& v : views) {
    if (!v) continue;
    // Coordinates grow upwards. With heights 20 and 30, spacing 10 and inset 20 the column is 100
    // high and the origins are 60 and 20, so the last view ends one inset above the bottom.
    v->setFrameOrigin({inset, height - top - v->frame().height()});
    c->addSubview(v);
    top += v->frame().height() + spacing;
  }
  return c;
}

std::shared_ptr<ui::NSView> row(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing) {
  double width = 0, height = 0;
  for (auto& v : views) {
    if (!v) continue;
    height = std::max(height, v->frame().height());
    width += v->frame().width() + spacing;
  }
  if (width > 0) width -= spacing;
  auto r = ui::NSView::make(CGRect(0, 0, width, height));
  double x = 0;
  for (auto& v : views) {
    if (!v) continue;
    v->setFrameOrigin({x, (height - v->frame().height()) / 2});
    r->addSubview(v);
    x += v->frame().width() + spacing;
  }
  return r;
}

std::shared_ptr<ui::NSView> captionGrid(
    const std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>>& rows,
    double rowSpacing, double columnSpacing, double captionWidth, const std::map<size_t, double>& spaceAfter) {
  return CaptionGridView::make(rows, rowSpacing, columnSpacing, captionWidth, spaceAfter);
}

namespace {
int& beeps() {
  static int n = 0;
  return n;
}
}  // namespace

void beep() {
  ++beeps();
  ui::NSBeep();
}
int beepCount() { return beeps(); }

std::string abbreviatingWithTilde(const std::string& path) {
  std::string h = base::paths::homeFolder();
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (path == h) return "~";
  // The slash check keeps a sibling folder out: with home /Users/u, /Users/u/vm becomes ~/vm and
  // /Users/u2/vm stays whole.
  if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/')
    return "~" + path.substr(h.size());
  return path;
}

std::string binaryByteCount(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " bayt";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = double(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  char buf[32];
  // Whole values and those from 100 up get no decimal: 1536 bytes give "1,5 KB", 1024 give "1 KB",
  // and 150.5 MB gives "151 MB".
  if (v >= 100 || std::fmod(v, 1.0) == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", std::floor(v + 0.5), units[u]);
  else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    for (char* p = buf; *p; ++p)
      if (*p == '.') *p = ',';
  }
  return buf;
}

std::string fileByteCount(int64_t bytes) { return text::byteCount(bytes); }

std::string trimBlanks(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  // Text of blanks alone ends here; further down, both positions are known to exist.
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace tavrin
