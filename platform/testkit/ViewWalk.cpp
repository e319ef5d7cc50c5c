#include "platform/testkit/ViewWalk.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <variant>

#include "platform/ui/Controls.h"
#include "platform/ui/ShownText.h"
#include "platform/ui/TextView.h"
#include "platform/ui/View.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace testkit {

namespace {

// Rounding of frames to whole points is no fault.
constexpr double kSlack = 1;

std::string className(const ui::NSView& view) {
  const char* mangled = typeid(view).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  std::free(plain);
  const size_t colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

CGRect inWindow(const ui::NSView& view) { return view.convertRectToView(view.bounds(), nullptr); }

bool inside(CGRect inner, CGRect outer) {
  return inner.minX() >= outer.minX() - kSlack && inner.minY() >= outer.minY() - kSlack &&
         inner.maxX() <= outer.maxX() + kSlack && inner.maxY() <= outer.maxY() + kSlack;
}

// The area two rectangles share beyond rounding.
bool overlap(CGRect a, CGRect b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  return w > 2 && h > 2;
}

bool shown(const ui::NSView& view) { return !view.isHidden() && view.alphaValue() > 0.01; }

bool drawsText(const ui::NSView& view) {
  return dynamic_cast<const ui::NSTextField*>(&view) || dynamic_cast<const ui::NSButton*>(&view) ||
         dynamic_cast<const ui::NSPopUpButton*>(&view) || dynamic_cast<const ui::NSTextView*>(&view);
}

// A view whose drawing covers its whole frame: what lies below it there is not seen.
bool opaque(const ui::NSView& view) {
  if (dynamic_cast<const ui::NSVisualEffectView*>(&view)) return true;
  auto layer = view.layer();
  return layer && layer->backgroundColor && layer->backgroundColor->alpha >= 0.99 && layer->cornerRadius <= 0;
}

// What draws something of its own (containers only hold what does).
bool draws(const ui::NSView& view) {
  if (dynamic_cast<const ui::NSControl*>(&view) || dynamic_cast<const ui::NSTextView*>(&view) ||
      dynamic_cast<const ui::NSImageView*>(&view))
    return true;
  auto layer = view.layer();
  return layer && ((layer->backgroundColor && layer->backgroundColor->alpha > 0.01) ||
                   !std::holds_alternative<std::monostate>(layer->contents()));
}

// What a person reads or uses: a text, a control, an image (a plain fill is a background).
bool carriesContent(const ui::NSView& view) {
  if (dynamic_cast<const ui::NSControl*>(&view) || dynamic_cast<const ui::NSTextView*>(&view) ||
      dynamic_cast<const ui::NSImageView*>(&view))
    return true;
  auto layer = view.layer();
  return layer && !std::holds_alternative<std::monostate>(layer->contents());
}

// The document view of a scroll view: it may reach beyond the scroll view, which scrolls it.
bool scrolledDocument(const ui::NSView& view) {
  auto parent = view.superview();
  auto* scroll = dynamic_cast<const ui::NSScrollView*>(parent.get());
  return scroll && scroll->documentView().get() == &view;
}

// Whether `view` or a shown view inside it draws text where `area` (window coordinates) is.
bool textUnder(const ui::NSView& view, CGRect area) {
  if (!shown(view)) return false;
  if (drawsText(view)) {
    auto text = ui::shownText(view);
    if ((text || dynamic_cast<const ui::NSTextView*>(&view)) && overlap(inWindow(view), area)) return true;
  }
  for (auto& sub : view.subviews())
    if (textUnder(*sub, area)) return true;
  return false;
}

class Walker {
 public:
  Walker(const ui::NSWindow& window, WalkResult& result) : window_(window), result_(result) {}

  void walk(const ui::NSView& content) {
    content_ = inWindow(content);
    visit(content, "");
  }

 private:
  void fault(const std::string& path, const std::string& what) {
    result_.faults.push_back({window_.title(), path, what});
  }

  void visit(const ui::NSView& view, const std::string& parentPath) {
    if (!shown(view)) return;
    const std::string path = parentPath.empty() ? describeView(view) : parentPath + " > " + describeView(view);
    if (draws(view)) check(view, path);
    for (auto& sub : view.subviews()) visit(*sub, path);
  }

  void check(const ui::NSView& view, const std::string& path) {
    ++result_.viewsChecked;
    const CGRect r = inWindow(view);
    if (r.width() < 1 || r.height() < 1) {
      fault(path, "of zero size");
      return;
    }
    // Inside every view it sits in, up to a scrolled document (which scrolls it into view),
    // else up to the window's content.
    bool scrolls = false;
    for (auto v = view.superview(); v; v = v->superview()) {
      if (!v->window() || v.get() == window_.contentView().get()) break;
      if (!inside(r, inWindow(*v))) {
        fault(path, "cut by " + describeView(*v) + " " + rectText(inWindow(*v)) + ", is " + rectText(r));
        break;
      }
      if (scrolledDocument(*v)) {
        scrolls = true;
        break;
      }
    }
    if (!scrolls && !inside(r, content_))
      fault(path, "outside the window's content " + rectText(r) + " in " + rectText(content_));
    // Under nothing drawn above it: the later siblings of it and of each view it sits in. A
    // background fill is meant to lie under what is drawn on it.
    const ui::NSView* node = &view;
    for (auto parent = carriesContent(view) ? view.superview() : nullptr; parent;
         node = parent.get(), parent = parent->superview()) {
      const auto& subs = parent->subviews();
      auto at = std::find_if(subs.begin(), subs.end(), [&](auto& s) { return s.get() == node; });
      for (auto s = at == subs.end() ? subs.end() : at + 1; s != subs.end(); ++s) {
        if (!shown(**s)) continue;
        const CGRect above = inWindow(**s);
        if (!overlap(r, above)) continue;
        // An overlay over the whole of its container (a splash over the guest's screen) covers
        // what lies below by design; a view over part of it hides what the layout meant to show.
        if (inside(inWindow(*parent), above)) continue;
        if (opaque(**s)) fault(path, "under " + describeView(**s) + " " + rectText(above));
        else if (drawsText(view) && textUnder(**s, r)) fault(path, "under the text of " + describeView(**s));
      }
      if (parent.get() == window_.contentView().get() || scrolledDocument(*node)) break;
    }
    if (auto text = ui::shownText(view)) {
      ++result_.textsChecked;
      if (!text->shortens && text->needed > text->room + kSlack)
        fault(path, "text cut: needs " + num(text->needed) + " wide, has " + num(text->room));
      if (!text->whole) fault(path, "wrapped text cut at its height " + num(text->height));
      if (text->lineHeight > text->height + 2) fault(path, "text taller than its view: " + num(text->lineHeight) + " in " + num(text->height));
    }
  }

  static std::string num(double v) {
    std::ostringstream s;
    s << std::round(v * 10) / 10;
    return s.str();
  }
  static std::string rectText(CGRect r) {
    return "(" + num(r.minX()) + "," + num(r.minY()) + " " + num(r.width()) + "×" + num(r.height()) + ")";
  }

  const ui::NSWindow& window_;
  WalkResult& result_;
  CGRect content_;
};

}  // namespace

std::string describeView(const ui::NSView& view) {
  std::string d = className(view);
  std::string text;
  if (auto shown = ui::shownText(view)) text = shown->text;
  else if (auto* tv = dynamic_cast<const ui::NSTextView*>(&view)) text = tv->string();
  if (text.empty()) text = view.accessibilityLabel();
  if (text.size() > 40) {
    size_t cut = 40;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text.empty() ? d : d + " \"" + text + "\"";
}

WalkResult walkWindow(const ui::NSWindow& window, CGRect screen) {
  WalkResult result;
  const CGRect f = window.frame();
  if (!inside(f, screen))
    result.faults.push_back({window.title(), "(window)",
                             "not on its screen: (" + std::to_string(int(f.minX())) + "," + std::to_string(int(f.minY())) +
                                 " " + std::to_string(int(f.width())) + "×" + std::to_string(int(f.height())) + ")"});
  if (auto content = window.contentView()) Walker(window, result).walk(*content);
  return result;
}

std::string faultText(const std::vector<ViewFault>& faults) {
  std::string out;
  for (const auto& f : faults) out += "  [" + f.window + "] " + f.view + ": " + f.fault + "\n";
  return out;
}

void walkShownWindows(const std::string& what, ShownWalk& into) {
  size_t windows = 0;
  for (const auto& w : ui::NSWindow::orderedWindows()) {
    if (!w->isVisible()) continue;
    ++windows;
    auto screen = w->screen();
    const CGRect area = screen ? screen->visibleFrame : ui::NSScreen::screens().front().visibleFrame;
    auto result = walkWindow(*w, area);
    into.walked.push_back(what + ": " + w->title() + " (" + std::to_string(result.viewsChecked) + " views, " +
                          std::to_string(result.textsChecked) + " texts)");
    if (result.viewsChecked == 0) into.empty.push_back(what + ": " + w->title());
    for (auto& f : result.faults) f.window = what + " / " + f.window;
    into.faults.insert(into.faults.end(), result.faults.begin(), result.faults.end());
  }
  if (windows == 0) into.empty.push_back(what);
}

}  // namespace testkit
