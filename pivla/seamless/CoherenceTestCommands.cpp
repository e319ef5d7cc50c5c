/*
 * Carries out the test sub-commands on a running controller: state dumps, made-up clicks and
 * drags, window moves, Dock menu choices and option changes. testCommand picks the action from the
 * first word and hands words it does not know to the switches. Mouse actions go through
 * injectTestMouse, which calls the window's view directly. Multi-step actions are queued on the
 * main queue with weak references, and each delayed block ends quietly if the controller or window
 * is gone. Coordinates change direction on the way: arguments count down from the top, Mac screen
 * points count up from the bottom.
 */
#include "pivla/seamless/CoherenceTestCommands.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/Log.h"
#include "pivla/seamless/CoherenceController.h"
#include "pivla/seamless/CoherenceSwitches.h"
#include "pivla/seamless/CoherenceText.h"
#include "pivla/window/GuestView.h"
#include "platform/ui/Application.h"
#include "vmm/seamless/CoherenceCaption.h"
#include "vmm/seamless/CoherenceOcclusion.h"
#include "vmm/seamless/CoherenceGeometry.h"
#include "vmm/seamless/CoherenceResidueMask.h"

namespace pivla {

using davoz::GuestWindowAction;
using davoz::GuestWindowInfo;

CoherenceTestCommands::CoherenceTestCommands(std::shared_ptr<CoherenceController> controller)
    : c_(std::move(controller)) {}

// Builds the lines without printing them. Until a guest window list has arrived only the two
// application lines are returned, because the rest reads lastList.
std::vector<std::string> CoherenceTestCommands::dumpState() const {
  std::vector<std::string> out;
  auto& sw = c_->switches;
  auto& app = ui::NSApplication::shared();
  // A key window of another type, or none, fails the cast and shows as "nil".
  auto key = std::dynamic_pointer_cast<CoherenceWindow>(app.keyWindow());
  out.push_back("[coh-test] active=" + boolText(c_->active) + " appActive=" + boolText(app.isActive()) +
                " fg=" + optText(c_->lastList ? c_->lastList->foreground : std::nullopt) +
                " key=" + (key ? std::to_string(key->guestID) : "nil") +
                " fggate=" + boolText(sw.on("HV_COHERENCE_FG_GATE")) + " fgack=" + boolText(c_->guestHasFgAckCapability) +
                " fgpt=" + boolText(sw.on("HV_COHERENCE_FG_POINT")) + "/" + boolText(c_->guestHasFgPointCapability));
  const auto& badge = app.dockTile().badgeLabel;
  std::vector<int64_t> flashing(c_->attention.flashing().begin(), c_->attention.flashing().end());
  out.push_back("[coh-test] dikkat=" + idsText(flashing) + " rozet=" + (badge.empty() ? std::string("nil") : badge) +
                " zıplat=" + boolText(c_->options.bounceOnFlash));
  if (!c_->lastList) return out;
  std::vector<int64_t> guestZ;
  const auto visible = davoz::CoherencePlan::visibleBottomToTop(*c_->lastList);
  // The plan lists windows bottom to top, so it is walked backwards to get front to back, the
  // order in which the Mac's window numbers come. Guest windows without a Mac window are left out,
  // or the two lists could not be compared.
  for (auto it = visible.rbegin(); it != visible.rend(); ++it)
    if (c_->windows.count(it->id)) guestZ.push_back(it->id);
  std::map<int, int64_t> byNumber;
  for (auto& [id, p] : c_->windows) byNumber.emplace(p->windowNumber(), id);
  std::vector<int64_t> macZ;
  // Windows of the application that show no guest window are missing from byNumber and skipped.
  for (int n : ui::NSWindow::windowNumbers())
    if (auto f = byNumber.find(n); f != byNumber.end()) macZ.push_back(f->second);
  // Matches only with the same ids in the same order: 7,3 against 3,7 is false.
  out.push_back("[coh-test] guestZ=" + idsText(guestZ) + " macZ=" + idsText(macZ) + " match=" + boolText(guestZ == macZ));
  out.push_back("[coh-test] taskbar=[" + rectsText(c_->lastList->taskbars) + "] work=[" + rectsText(c_->lastList->workAreas) +
                "] dpi=" + optText(c_->lastList->dpi) + " guess=" + boolText(sw.on("HV_COHERENCE_TASKBAR_GUESS")));
  for (int64_t id : guestZ) {
    // at() finds the id, because guestZ took only ids present in c_->windows.
    const auto& p = c_->windows.at(id);
    const GuestWindowInfo* info = nullptr;
    for (auto& w : c_->lastList->windows)
      if (w.id == id) info = &w;
    std::string dwm;
    if (info)
      if (auto field = davoz::CoherenceResidueMask::dwmField(info->dwm)) dwm = " dwm=" + *field;
    std::string mask = "nil";
    // No region prints "nil", while a region without rectangles prints "[]"; the two states stay
    // distinguishable.
    if (auto& region = p->surfaceView->visibleRegion) {
      mask = "[";
      for (size_t i = 0; i < region->size(); ++i) mask += (i ? ", \"" : "\"") + macRectText((*region)[i]) + "\"";
      mask += "]";
    }
    out.push_back("[coh-test] win id=" + std::to_string(id) + " kind=" + davoz::toString(p->kind) + " title=\"" +
                  (info ? info->title : "") + "\" wid=" + std::to_string(p->windowNumber()) +
                  " guest=" + (info ? rectText(info->x, info->y, info->width, info->height) : "nil") +
                  " mac=" + macRectText(p->frame()) + " mask=" + mask +
                  " layerMask=" + boolText(p->surfaceView->layer() && p->surfaceView->layer()->mask) + dwm);
  }
  // The remaining guest windows, those with no Mac window, so that the dump accounts for the whole
  // list.
  for (auto& w : c_->lastList->windows) {
    if (c_->windows.count(w.id)) continue;
    out.push_back("[coh-test] list id=" + std::to_string(w.id) + " kind=" + davoz::toString(w.kind) +
                  " ntf=" + boolText(w.notification) + " proc=" + w.process.value_or("?") + " title=\"" + w.title +
                  "\" guest=" + rectText(w.x, w.y, w.width, w.height) + " state=" + davoz::toString(w.state));
  }
  // The map is ordered by window id, which is the order the lines want.
  for (const auto& [id, entry] : c_->frameState.popupCards) {
    using Kind = davoz::CoherencePopupCard::Result::Kind;
    std::string result;
    switch (entry.result.kind) {
      case Kind::full: result = "full"; break;
      case Kind::unknown: result = "unknown"; break;
      case Kind::blank: result = "blank"; break;
      case Kind::cards:
        // Several cards are joined with "; ".
        for (size_t i = 0; i < entry.result.list.size(); ++i) {
          const auto& r = entry.result.list[i];
          result += (i ? "; " : "") + rectText(r.x, r.y, r.width, r.height);
        }
        break;
    }
    out.push_back("[coh-test] popupcard id=" + std::to_string(id) + " checks=" + std::to_string(entry.checks) + " " +
                  result);
  }
  return out;
}

// Without an offset the last argument of screenPoint becomes true and the two zeros stand in for
// coordinates. When no screen point is found nothing is pressed.
void CoherenceTestCommands::synthesizeClick(int64_t id, std::optional<std::pair<double, double>> at) {
  auto it = c_->windows.find(id);
  if (it == c_->windows.end()) {
    base::logInfo(base::LogTag::coherenceTest, "pencere yok: " + std::to_string(id));
    return;
  }
  auto panel = it->second;
  auto sp = c_->screenPoint(*panel, at ? at->first : 0, at ? at->second : 0, !at);
  if (!sp) return;
  base::logInfo(base::LogTag::coherenceTest, "click id=" + std::to_string(id) + " screen=" + std::to_string(int64_t(sp->x)) + "," +
      std::to_string(int64_t(sp->y)));
  injectTestMouse(*panel, ui::NSEventType::leftMouseDown, *sp);
  std::weak_ptr<CoherenceController> weak = c_;
  std::weak_ptr<CoherenceWindow> wp = panel;
  const CGPoint p = *sp;
  // The release comes 0.08 seconds later at the point of the press, even if the window has moved
  // since. Only after it is the test pointer position cleared, so the view's handlers have it
  // throughout the click.
  runloop::DispatchQueue::main()->asyncAfter(0.08, [weak, wp, p] {
    auto self = weak.lock();
    auto panel = wp.lock();
    if (!self || !panel) return;
    CoherenceTestCommands(self).injectTestMouse(*panel, ui::NSEventType::leftMouseUp, p);
    if (auto v = self->guestView()) v->testPointerScreen.reset();
  });
}

// Looks along the row of (x, y) for a column where the window is visible and its caption may be
// grabbed. Returns nothing when geometry, list or window is missing, or when the search fails.
std::optional<CGPoint> CoherenceTestCommands::testClickPoint(const CoherenceWindow& panel, double x, double y) const {
  if (!c_->geometry || !c_->lastList) return std::nullopt;
  auto it = std::find_if(c_->lastList->windows.begin(), c_->lastList->windows.end(),
                         [&](const GuestWindowInfo& w) { return w.id == panel.guestID; });
  if (it == c_->lastList->windows.end()) return std::nullopt;
  const auto& g = *c_->geometry;
  // Mac points to guest pixels, with the vertical axis flipped: at scale 2, with the visible
  // area's left edge at 0 and its top at 900, the point 300,850 becomes 600,100. Fractions are cut
  // off.
  const int64_t gx = int64_t(g.scale * (x - g.visible.minX())), gy = int64_t(g.scale * (g.visible.maxY() - y));
  // Guest pixels per Mac point, rounded and at least 1, so the search distances below never shrink
  // to zero: scale 1.5 gives 2, scale 0.4 gives 1.
  const int64_t unit = std::max<int64_t>(1, std::llround(g.scale));
  const bool dwm = c_->switches.on("HV_COHERENCE_DWM_CAPTION");
  using Verdict = davoz::CoherenceCaptionGuess::Verdict;
  const GuestWindowInfo& w = *it;
  const std::optional<int64_t> dpi = c_->lastList->dpi;
  // The verdict for one column of the fixed row. The search gets two tests from it: a loose one
  // that passes everything but `no`, and a strict one for `learned` alone.
  auto verdictAt = [&](int64_t px) {
    return davoz::CoherenceCaptionRule::verdict(w, px, gy, dpi, c_->dragState.caption, dwm).first;
  };
  auto found = davoz::CoherenceOcclusion::visiblePoint(
      w.id, gx, gy, davoz::CoherencePlan::visibleBottomToTop(*c_->lastList), {}, 4 * unit, 8 * unit, 8 * unit,
      [&](int64_t px) { return verdictAt(px) != Verdict::no; },
      [&](int64_t px) { return verdictAt(px) == Verdict::learned; });
  if (!found) return std::nullopt;
  // Only the column moves: the search keeps to the given row.
  CGPoint p{x, y};
  // Converted back only if the column moved. A round trip would lose the fraction (300.3 at scale
  // 2 becomes 600, then 300.0), and synthesizeDrag would take that for a new start point.
  if (found->first != gx) p.x = double(found->first) / g.scale + g.visible.minX();
  return p;
}

// x and y are measured from the window's top left corner, and a positive dy drags downwards. The
// press happens at once; the moves and the release are queued.
void CoherenceTestCommands::synthesizeDrag(int64_t id, double x, double y, double dx, double dy, int steps, double ms,
                                         bool visible) {
  auto it = c_->windows.find(id);
  if (it == c_->windows.end()) {
    base::logInfo(base::LogTag::coherenceTest, "pencere yok: " + std::to_string(id));
    return;
  }
  auto panel = it->second;
  // With the frame's bottom at 200 and its height 300, a y of 10 gives 490 on the screen.
  CGPoint start{panel->frame().minX() + x, panel->frame().maxY() - y};
  if (visible) {
    const std::string head = "[coh-test] drag vis id=" + std::to_string(id);
    // Finding no visible point is only logged; the drag still runs from the requested start.
    if (auto v = testClickPoint(*panel, start.x, start.y); !v) {
      base::logLine(head + " görünür nokta yok");
    } else if (v->x != start.x || v->y != start.y) {
      base::logLine(head + " " + std::to_string(int64_t(start.x)) + "," + std::to_string(int64_t(start.y)) + " → " +
          std::to_string(int64_t(v->x)) + "," + std::to_string(int64_t(v->y)));
      start = *v;
    }
  }
  base::logInfo(base::LogTag::coherenceTest, "drag id=" + std::to_string(id) + " from=" + std::to_string(int64_t(start.x)) + "," +
      std::to_string(int64_t(start.y)) + " by=" + std::to_string(int64_t(dx)) + "," + std::to_string(int64_t(dy)) +
      " steps=" + std::to_string(steps));
  injectTestMouse(*panel, ui::NSEventType::leftMouseDown, start);
  std::weak_ptr<CoherenceController> weak = c_;
  std::weak_ptr<CoherenceWindow> wp = panel;
  // All moves are queued up front, each computed from the start point, so rounding does not add up
  // and a late block does not shift the others. With 4 steps of 10 ms and dx 100 the offsets are
  // 25, 50, 75 and 100 at 10, 20, 30 and 40 ms.
  for (int i = 1; i <= steps; ++i) {
    const double f = double(i) / steps;
    const CGPoint p{start.x + f * dx, start.y - f * dy};
    const bool last = i == steps;
    runloop::DispatchQueue::main()->asyncAfter(i * ms / 1000, [weak, wp, p, last, id] {
      auto self = weak.lock();
      auto panel = wp.lock();
      if (!self || !panel) return;
      CoherenceTestCommands(self).injectTestMouse(*panel, ui::NSEventType::leftMouseDragged, p);
      if (!last) return;
      // Queued from inside the last move, so the release cannot overtake it. It comes 0.1 seconds
      // later at the same point.
      runloop::DispatchQueue::main()->asyncAfter(0.1, [weak, wp, p, id] {
        auto self = weak.lock();
        auto panel = wp.lock();
        if (!self || !panel) return;
        CoherenceTestCommands(self).injectTestMouse(*panel, ui::NSEventType::leftMouseUp, p);
        if (auto v = self->guestView()) v->testPointerScreen.reset();
        base::logInfo(base::LogTag::coherenceTest, "drag bitti id=" + std::to_string(id));
      });
    });
  }
}

// Moves the Mac window itself through setFrame, with no mouse events, as if the frame had changed
// on the Mac side.
void CoherenceTestCommands::synthesizeMacMove(int64_t id, double dx, double dy, double dw, double dh, int steps,
                                            double ms) {
  auto it = c_->windows.find(id);
  if (it == c_->windows.end()) {
    base::logInfo(base::LogTag::coherenceTest, "pencere yok: " + std::to_string(id));
    return;
  }
  const CGRect from = it->second->frame();
  base::logInfo(base::LogTag::coherenceTest, "macmove id=" + std::to_string(id) + " by=" + std::to_string(int64_t(dx)) + "," +
      std::to_string(int64_t(dy)) + " size+=" + std::to_string(int64_t(dw)) + "," + std::to_string(int64_t(dh)) +
      " steps=" + std::to_string(steps));
  std::weak_ptr<CoherenceController> weak = c_;
  std::weak_ptr<CoherenceWindow> wp = it->second;
  for (int i = 1; i <= steps; ++i) {
    // Each frame is a fraction of the way from the frame at the call. From bottom 200 and height
    // 300, dy 10 and dh 20 end at bottom 170 and height 320: the top edge goes from 500 to 490.
    const double f = double(i) / steps;
    // The offsets count down from the top: a positive dy or dh lowers the bottom edge.
    const CGRect frame(from.minX() + dx * f, from.minY() - dy * f - dh * f, from.width() + dw * f,
                       from.height() + dh * f);
    runloop::DispatchQueue::main()->asyncAfter(i * ms / 1000, [weak, wp, frame, i, steps, id] {
      auto self = weak.lock();
      auto panel = wp.lock();
      if (!self || !panel) return;
      panel->setFrame(frame, false);
      self->switches.traceLine("macmove id=" + std::to_string(id) + " step=" + std::to_string(i));
      if (i == steps) base::logInfo(base::LogTag::coherenceTest, "macmove bitti id=" + std::to_string(id));
    });
  }
}

// Always lists the whole menu first; an index then triggers that item as well.
void CoherenceTestCommands::dockMenu(std::optional<int> index) {
  auto& app = ui::NSApplication::shared();
  auto delegate = app.delegate();
  auto menu = delegate ? delegate->applicationDockMenu() : nullptr;
  if (!menu) {
    base::logInfo(base::LogTag::coherenceTest, "Dock menüsü yok");
    return;
  }
  const auto& items = menu->items();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = *items[i];
    std::string line = "[coh-test] dock[" + std::to_string(i) + "] ";
    if (item.isSeparatorItem()) {
      line += "---";
    } else {
      // A negative level is raised to 0 before the cast, since it would turn into a huge unsigned
      // count. Level 2 indents by four spaces.
      line += std::string(size_t(std::max(0, item.indentationLevel)) * 2, ' ') + item.title;
      // The star marks items that have an action, which are the ones an index can trigger.
      if (!item.action.empty()) line += " *";
    }
    if (item.image) line += " [simge]";
    base::logLine(line);
  }
  // An index outside the list ends here, so the cast and the lookup below stay in range.
  if (!index || *index < 0 || *index >= int(items.size())) return;
  auto item = items[size_t(*index)];
  if (item->isSeparatorItem() || item->action.empty()) return;
  base::logInfo(base::LogTag::coherenceTest, "dock seç: " + item->title);
  // The target is held weakly, so a target that has gone is passed as null.
  app.sendAction(item->action, item->target.lock(), item.get());
}

// The panel must be owned by a shared_ptr, because the event keeps a shared reference to it.
void CoherenceTestCommands::injectTestMouse(CoherenceWindow& panel, ui::NSEventType type, CGPoint screen) {
  // Set before the handler runs, so that the view already has the made-up position when the event
  // reaches it. The callers clear it after the release.
  if (auto v = c_->guestView()) v->testPointerScreen = screen;
  c_->switches.traceLine("mouse " + std::to_string(int(type)) + " id=" + std::to_string(panel.guestID) + " " +
                 std::to_string(int64_t(screen.x)) + "," + std::to_string(int64_t(screen.y)));
  ui::NSEvent e;
  e.type = type;
  e.window = std::static_pointer_cast<ui::NSWindow>(panel.shared_from_this());
  e.windowNumber = panel.windowNumber();
  // Relative to the window's bottom left corner: the screen point 350,490 in a frame at 100,200
  // becomes 250,290.
  e.locationInWindow = CGPoint{screen.x - panel.frame().minX(), screen.y - panel.frame().minY()};
  e.timestamp = coherenceUptime();
  e.clickCount = 1;
  // Called directly on the view, past the application's event queue, so the effect is complete on
  // return. Other event types set the position and the trace line but deliver nothing.
  switch (type) {
    case ui::NSEventType::leftMouseDown: panel.surfaceView->mouseDown(e); break;
    case ui::NSEventType::leftMouseDragged: panel.surfaceView->mouseDragged(e); break;
    case ui::NSEventType::leftMouseUp: panel.surfaceView->mouseUp(e); break;
    default: break;
  }
}

void CoherenceTestCommands::applyShadowOption(bool on) {
  c_->options.windowShadow = on;
  // The windows already open are restyled at once; the border option is passed along unchanged
  // because applyStyle takes both.
  for (auto& [id, p] : c_->windows) p->applyStyle(c_->options.windowShadow, c_->options.windowBorder);
  base::logInfo(base::LogTag::coherenceTest, "gölge=" + boolText(on) + " pencere=" + std::to_string(c_->windows.size()));
}

void CoherenceTestCommands::dockMenuCommand(const std::vector<std::string>& sub) {
  std::optional<int> index;
  if (sub.size() >= 2) {
    // A number, taken toward zero, chooses; anything else lists the menu alone.
    const auto v = CoherenceSwitches::parseNumber(sub[1]);
    // parseNumber lets "inf" and "nan" through, and casting a double outside int's range is
    // undefined, so both are checked first. 2.9 chooses item 2, and -0.5 becomes 0 and chooses the
    // first.
    if (v && std::isfinite(*v) && std::trunc(*v) >= INT_MIN && std::trunc(*v) <= INT_MAX) index = int(std::trunc(*v));
  }
  dockMenu(index);
}

// Unknown words reach the switches last and do nothing when those do not answer either. An empty
// command is ignored.
void CoherenceTestCommands::testCommand(const std::vector<std::string>& sub) {
  if (sub.empty()) return;
  const std::string& w = sub[0];
  // The pipe has checked every argument an action uses; absent ones read as 0.
  auto num = [&](size_t i) { return i < sub.size() ? CoherenceSwitches::parseNumber(sub[i]).value_or(0.0) : 0.0; };
  // Logs the miss itself, so callers just return.
  auto known = [&](int64_t id) {
    if (c_->windows.count(id)) return true;
    base::logInfo(base::LogTag::coherenceTest, "pencere yok: " + std::to_string(id));
    return false;
  };
  if (w == "dump") {
    for (auto& line : dumpState()) base::logLine(line);
  } else if (w == "dockmenu") {
    dockMenuCommand(sub);
  } else if (w == "shadow") {
    applyShadowOption(num(1) != 0);
  } else if (w == "focus") {
    // Any window the guest knows, shown on the Mac or not.
    const auto id = int64_t(num(1));
    base::logInfo(base::LogTag::coherenceTest, "focus id=" + std::to_string(id));
    c_->sendFocus(id, true, std::nullopt);
  } else if (w == "max") {
    const auto id = int64_t(num(1));
    if (!known(id)) return;
    base::logInfo(base::LogTag::coherenceTest, "max id=" + std::to_string(id));
    c_->commandActiveWindow(GuestWindowAction::maximize);
  } else if (w == "click") {
    std::optional<std::pair<double, double>> at;
    // An offset only as a pair of numbers; anything else clicks the visible centre.
    auto given = [&](size_t i) { return CoherenceSwitches::parseNumber(sub[i]).has_value(); };
    // The size is tested first because `given` indexes the words unchecked. "click 5 10 20" uses
    // the offset, while "click 5 10" and "click 5 10 x" do not.
    if (sub.size() >= 4 && given(2) && given(3)) at = std::make_pair(num(2), num(3));
    synthesizeClick(int64_t(num(1)), at);
  } else if (w == "drag") {
    // The order is id, x, y, dx, dy, steps, milliseconds per step: "drag 7 40 10 200 0 20 16 vis"
    // moves 200 to the right in 20 steps over 320 ms, starting from a visible point.
    synthesizeDrag(int64_t(num(1)), num(2), num(3), num(4), num(5), int(num(6)), num(7),
                   sub.size() >= 9 && sub[8] == "vis");
  } else if (w == "macmove") {
    synthesizeMacMove(int64_t(num(1)), num(2), num(3), num(4), num(5), int(num(6)), num(7));
  } else if (w == "screens" && sub.size() >= 2) {
    // Taken as typed: only the environment's value is lower-cased.
    c_->screenState.screensMode = sub[1];
    base::logInfo(base::LogTag::coherenceTest, "ekranlar: " + sub[1]);
    // Posted after the mode is stored, so observers that run now find the new value, as they would
    // after a real display change.
    notify::NotificationCenter::defaultCenter().post(ui::NSApplicationDidChangeScreenParametersNotification,
                                                     &ui::NSApplication::shared());
  } else if (auto line = c_->switches.command(sub)) {
    base::logLine(*line);
  }
}

}  // namespace pivla
