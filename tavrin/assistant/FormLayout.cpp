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

namespace tavrin {

namespace {
double textWidth(const std::string& text) {
  // Count code points, not bytes: Turkish letters take two bytes.
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return 7.0 * double(n) + 8;
}
}  // namespace

AppearanceObservation::AppearanceObservation(std::function<void()> refresh)
    : token_(notify::NotificationCenter::defaultCenter().addObserver(
          ui::NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, runloop::DispatchQueue::main(),
          [refresh = std::move(refresh)](const notify::Notification&) { refresh(); })) {}

AppearanceObservation::~AppearanceObservation() { notify::NotificationCenter::defaultCenter().removeObserver(token_); }

std::shared_ptr<ui::NSTextField> label(const std::string& text, double maxWidth) {
  auto l = ui::NSTextField::labelWithString(text);
  fitLabel(*l, maxWidth);
  return l;
}

void fitLabel(ui::NSTextField& l, double maxWidth) {
  double w = textWidth(l.stringValue());
  double h = 18;
  if (maxWidth > 0 && w > maxWidth) {
    h = 18 * std::ceil(w / maxWidth);
    w = maxWidth;
  }
  // Text longer than its width goes on in further lines instead of being cut.
  l.setWraps(maxWidth > 0 && h > 18);
  l.setFrameSize(CGSize{w, h});
}

std::shared_ptr<ui::NSView> column(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing,
                                   double inset) {
  double width = 0, height = inset;
  for (auto& v : views) {
    if (!v) continue;
    width = std::max(width, v->frame().width());
    height += v->frame().height() + spacing;
  }
  if (height > inset) height -= spacing;
  height += inset;
  auto c = ui::NSView::make(CGRect(0, 0, width + 2 * inset, height));
  double top = inset;
  for (auto& v : views) {
    if (!v) continue;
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
    double rowSpacing, double columnSpacing) {
  double captionWidth = 0, valueWidth = 0, height = 0;
  for (auto& [caption, value] : rows) {
    double h = 0;
    if (caption) captionWidth = std::max(captionWidth, caption->frame().width()), h = caption->frame().height();
    if (value) valueWidth = std::max(valueWidth, value->frame().width()), h = std::max(h, value->frame().height());
    height += h + rowSpacing;
  }
  if (height > 0) height -= rowSpacing;
  auto g = ui::NSView::make(CGRect(0, 0, captionWidth + columnSpacing + valueWidth, height));
  double top = 0;
  for (auto& [caption, value] : rows) {
    double h = std::max(caption ? caption->frame().height() : 0, value ? value->frame().height() : 0);
    // Captions sit at the trailing edge of their column, on the first line of the value.
    if (caption) {
      caption->setFrameOrigin({captionWidth - caption->frame().width(), height - top - caption->frame().height()});
      g->addSubview(caption);
    }
    if (value) {
      value->setFrameOrigin({captionWidth + columnSpacing, height - top - value->frame().height()});
      g->addSubview(value);
    }
    top += h + rowSpacing;
  }
  return g;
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
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace tavrin
