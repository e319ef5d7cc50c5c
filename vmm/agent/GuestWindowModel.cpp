#include "vmm/agent/GuestWindowModel.h"

#include <algorithm>

#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;

bool CoherencePixelRect::covers(const CoherencePixelRect& o, int64_t t) const {
  return x <= o.x + t && y <= o.y + t && maxX() >= o.maxX() - t && maxY() >= o.maxY() - t;
}

int64_t CoherencePixelRect::overlap(const CoherencePixelRect& o) const {
  int64_t w = std::min(maxX(), o.maxX()) - std::max(x, o.x);
  int64_t h = std::min(maxY(), o.maxY()) - std::max(y, o.y);
  return std::max<int64_t>(w, 0) * std::max<int64_t>(h, 0);
}

std::string toString(GuestWindowState s) {
  switch (s) {
    case GuestWindowState::normal: return "normal";
    case GuestWindowState::minimized: return "minimized";
    case GuestWindowState::maximized: return "maximized";
  }
  return "normal";
}

std::string toString(GuestWindowKind k) { return k == GuestWindowKind::app ? "app" : "popup"; }

std::optional<GuestWindowState> parseGuestWindowState(const std::string& raw) {
  if (raw == "normal") return GuestWindowState::normal;
  if (raw == "minimized") return GuestWindowState::minimized;
  if (raw == "maximized") return GuestWindowState::maximized;
  return std::nullopt;
}

std::optional<GuestWindowKind> parseGuestWindowKind(const std::string& raw) {
  if (raw == "app") return GuestWindowKind::app;
  if (raw == "popup") return GuestWindowKind::popup;
  return std::nullopt;
}

namespace {

// The integer value rule of the window model: not a boolean, finite, |v| <= 9e15.
std::optional<int64_t> intValue(const Json& v) { return boundedInt(v, false, true); }
std::optional<int64_t> intKey(const Json& o, const char* key) {
  return boundedInt(o, key, false, true);
}

enum class RectForm { lenient, cards, caption, single };

std::optional<std::vector<CoherencePixelRect>> rectList(const Json& o, const char* key,
                                                        RectForm form) {
  const Json* v = member(o, key);
  if (!v || !v->is_array()) return std::nullopt;
  size_t n = v->size();
  if (n % 4 != 0) return std::nullopt;
  switch (form) {
    case RectForm::lenient: break;
    case RectForm::cards:
      if (n < 8 || n > 128) return std::nullopt;
      break;
    case RectForm::caption:
      if (n > 128) return std::nullopt;
      break;
    case RectForm::single:
      if (n != 4) return std::nullopt;
      break;
  }
  std::vector<int64_t> nums;
  nums.reserve(n);
  for (const auto& e : *v) {
    auto i = intValue(e);
    if (!i) return std::nullopt;
    nums.push_back(*i);
  }
  std::vector<CoherencePixelRect> rects;
  for (size_t i = 0; i < n; i += 4) {
    CoherencePixelRect r(nums[i], nums[i + 1], nums[i + 2], nums[i + 3]);
    if (form == RectForm::lenient) {
      r.width = std::max<int64_t>(r.width, 0);
      r.height = std::max<int64_t>(r.height, 0);
    } else if (r.width < 1 || r.height < 1) {
      return std::nullopt;
    }
    rects.push_back(r);
  }
  return rects;
}

Json rectArray(const CoherencePixelRect& r) { return Json::array({r.x, r.y, r.width, r.height}); }

std::optional<GuestWindowInfo> readWindow(const Json& e, int64_t position) {
  if (!e.is_object()) return std::nullopt;
  auto id = intKey(e, "id");
  if (!id) return std::nullopt;
  GuestWindowInfo w;
  w.id = *id;
  w.x = intKey(e, "x").value_or(0);
  w.y = intKey(e, "y").value_or(0);
  w.width = std::max<int64_t>(intKey(e, "w").value_or(0), 0);
  w.height = std::max<int64_t>(intKey(e, "h").value_or(0), 0);
  w.title = string(e, "title").value_or("");
  w.z = intKey(e, "z").value_or(position);
  w.state = parseGuestWindowState(string(e, "state").value_or("")).value_or(GuestWindowState::normal);
  w.kind = parseGuestWindowKind(string(e, "kind").value_or("")).value_or(GuestWindowKind::app);
  w.owner = intKey(e, "owner");
  w.process = string(e, "proc");
  w.fullscreen = flag(e, "fs").value_or(false);
  w.topmost = flag(e, "top");
  w.notification = flag(e, "ntf").value_or(false);
  w.cards = rectList(e, "cards", RectForm::cards);
  if (auto frame = rectList(e, "efb", RectForm::single)) {
    GuestWindowDWM d;
    d.frame = (*frame)[0];
    if (auto b = rectList(e, "cbb", RectForm::single)) d.buttons = (*b)[0];
    d.caption = rectList(e, "cap", RectForm::caption);
    w.dwm = d;
  }
  return w;
}

Json writeWindow(const GuestWindowInfo& w) {
  Json e = {{"id", w.id},     {"x", w.x}, {"y", w.y},
            {"w", w.width},   {"h", w.height},
            {"title", w.title}, {"z", w.z},
            {"state", toString(w.state)}, {"kind", toString(w.kind)}};
  if (w.owner) e["owner"] = *w.owner;
  if (w.process) e["proc"] = *w.process;
  if (w.fullscreen) e["fs"] = true;
  if (w.topmost) e["top"] = *w.topmost;
  if (w.notification) e["ntf"] = true;
  if (w.cards) e["cards"] = GuestWindowJSON::writeRects(*w.cards);
  if (w.dwm) {
    e["efb"] = rectArray(w.dwm->frame);
    if (w.dwm->buttons) e["cbb"] = rectArray(*w.dwm->buttons);
    if (w.dwm->caption) e["cap"] = GuestWindowJSON::writeRects(*w.dwm->caption);
  }
  return e;
}

}  // namespace

Json GuestWindowJSON::writeRects(const std::vector<CoherencePixelRect>& rects) {
  Json a = Json::array();
  for (const auto& r : rects)
    for (int64_t v : {r.x, r.y, r.width, r.height}) a.push_back(v);
  return a;
}

GuestWindowList GuestWindowJSON::readWindowList(const Json& o) {
  GuestWindowList l;
  l.seq = intKey(o, "seq").value_or(0);
  l.screenW = intKey(o, "screenW").value_or(0);
  l.screenH = intKey(o, "screenH").value_or(0);
  l.foreground = intKey(o, "fg");
  if (const Json* ws = member(o, "windows"); ws && ws->is_array()) {
    int64_t position = 0;
    for (const auto& e : *ws)
      if (auto w = readWindow(e, position++)) l.windows.push_back(std::move(*w));
  }
  l.taskbars = rectList(o, "tb", RectForm::lenient);
  l.workAreas = rectList(o, "work", RectForm::lenient);
  if (auto dpi = intKey(o, "dpi"); dpi && *dpi >= 1) l.dpi = dpi;
  return l;
}

void GuestWindowJSON::writeWindowList(const GuestWindowList& l, Json& into) {
  into["seq"] = l.seq;
  into["screenW"] = l.screenW;
  into["screenH"] = l.screenH;
  Json ws = Json::array();
  for (const auto& w : l.windows) ws.push_back(writeWindow(w));
  into["windows"] = std::move(ws);
  if (l.foreground) into["fg"] = *l.foreground;
  if (l.taskbars) into["tb"] = writeRects(*l.taskbars);
  if (l.workAreas) into["work"] = writeRects(*l.workAreas);
  if (l.dpi) into["dpi"] = *l.dpi;
}

std::optional<GuestApp> GuestWindowJSON::readApp(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto name = string(e, "name");
  auto target = string(e, "target");
  if (!name || !target) return std::nullopt;
  GuestApp a{*name, *target, string(e, "icon"), std::nullopt};
  if (const Json* x = member(e, "exts"); x && x->is_array()) {
    std::vector<std::string> exts;
    for (const auto& s : *x)
      if (s.is_string()) exts.push_back(s.get<std::string>());
    a.exts = std::move(exts);
  }
  return a;
}

Json GuestWindowJSON::writeApp(const GuestApp& a) {
  Json e = {{"name", a.name}, {"target", a.target}};
  if (a.icon) e["icon"] = *a.icon;
  if (a.exts) e["exts"] = *a.exts;
  return e;
}

CoherenceGuestConfig GuestWindowJSON::readConfig(const Json& o) {
  static const Json empty = Json::object();
  const Json& c = o.is_object() ? o : empty;
  auto inset = [&](const char* key) {
    return std::clamp<int64_t>(intKey(c, key).value_or(0), 0, 16384);
  };
  CoherenceGuestConfig cfg;
  cfg.insets = {inset("l"), inset("t"), inset("r"), inset("b")};
  cfg.showTaskbar = flag(c, "taskbar").value_or(false);
  cfg.detectFullscreen = flag(c, "fs").value_or(true);
  cfg.dark = flag(c, "dark");
  if (const Json* scr = member(c, "scr"); scr && scr->is_array()) {
    std::vector<int64_t> nums;
    size_t count = std::min<size_t>(scr->size(), 128);
    for (size_t i = 0; i < count; ++i) {
      auto v = intValue((*scr)[i]);
      int64_t n = v && *v >= 0 ? *v : -1;
      if (n > 16383) n = 16384;
      nums.push_back(n);
    }
    for (size_t g = 0; g + 8 <= nums.size(); g += 8) {
      const int64_t* n = &nums[g];
      if (std::any_of(n, n + 8, [](int64_t v) { return v == -1; })) continue;
      if (n[2] < 1 || n[3] < 1 || n[6] < 1 || n[7] < 1) continue;
      cfg.screens.push_back({{n[0], n[1], n[2], n[3]}, {n[4], n[5], n[6], n[7]}});
    }
  }
  return cfg;
}

Json GuestWindowJSON::writeConfig(const CoherenceGuestConfig& c) {
  Json o = {{"l", c.insets.left},    {"t", c.insets.top},
            {"r", c.insets.right},   {"b", c.insets.bottom},
            {"taskbar", c.showTaskbar}, {"fs", c.detectFullscreen}};
  if (!c.screens.empty()) {
    Json scr = Json::array();
    for (const auto& s : c.screens)
      for (int64_t v : {s.frame.x, s.frame.y, s.frame.width, s.frame.height, s.work.x, s.work.y,
                        s.work.width, s.work.height})
        scr.push_back(v);
    o["scr"] = std::move(scr);
  }
  if (c.dark) o["dark"] = *c.dark;
  return o;
}

}  // namespace davoz
