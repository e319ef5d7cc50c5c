/*
 * Decides whether the application is light or dark and keeps Qt's palette in step with that. One
 * shared State holds the appearance that was set, the host's palette while another replaces it,
 * and the last appearance announced. A set appearance wins; otherwise the host's window colour
 * decides. Setting an appearance and a palette change from the host both end in postIfChanged,
 * which notifies after the palette is in place and stays silent when the result is the same.
 */
#include "platform/ui/Appearance.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QStyle>

#include "platform/notify/NotificationCenter.h"

namespace ui {

namespace {

// Uses the overload that takes an appearance, so building a palette does not depend on the current
// State.
QColor qcolor(graphics::SystemColor c, NSAppearanceName a) {
  auto v = systemColor(c, a);
  return QColor::fromRgbF(float(v.red), float(v.green), float(v.blue), float(v.alpha));
}

QColor opaque(int grey) { return QColor(grey, grey, grey); }

// Qt's widgets in the dark appearance: the window and control backgrounds and the accent of the
// system colours, with light text.
QPalette darkPalette() {
  using graphics::SystemColor;
  const auto dark = NSAppearanceName::darkAqua;
  QPalette p;
  p.setColor(QPalette::Window, qcolor(SystemColor::windowBackground, dark));
  p.setColor(QPalette::Base, qcolor(SystemColor::controlBackground, dark));
  p.setColor(QPalette::AlternateBase, opaque(40));
  p.setColor(QPalette::Button, opaque(70));
  p.setColor(QPalette::Light, opaque(90));
  p.setColor(QPalette::Midlight, opaque(80));
  p.setColor(QPalette::Mid, opaque(45));
  p.setColor(QPalette::Dark, opaque(25));
  p.setColor(QPalette::Shadow, opaque(10));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
    p.setColor(role, opaque(235));
  p.setColor(QPalette::ToolTipBase, opaque(60));
  p.setColor(QPalette::ToolTipText, opaque(235));
  p.setColor(QPalette::PlaceholderText, opaque(140));
  p.setColor(QPalette::Highlight, qcolor(SystemColor::controlAccent, dark));
  p.setColor(QPalette::HighlightedText, opaque(255));
  p.setColor(QPalette::Link, qcolor(SystemColor::systemBlue, dark));
  // Must follow the loop above: setting a role without a group covers the disabled group too and
  // would overwrite these.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, opaque(120));
  return p;
}

struct State {
  std::optional<NSAppearanceName> set;
  std::optional<QPalette> hostPalette;  // the host's, kept while a set appearance replaces it
  NSAppearanceName last = NSAppearanceName::aqua;
  bool watching = false;
  // True while applyPalette sets a palette, so the event filter does not mistake that change for
  // the host's and store it as the host palette.
  bool applying = false;
};

State& state() {
  static State s;
  return s;
}

NSAppearanceName hostAppearance() {
  auto& s = state();
  if (!QGuiApplication::instance()) return NSAppearanceName::aqua;
  // While an appearance is set, Qt's current palette may be ours, so the saved one is judged
  // instead. Lightness runs 0 to 255: a window grey of 30 counts as dark, 236 as light.
  const QPalette p = s.hostPalette ? *s.hostPalette : QGuiApplication::palette();
  return p.color(QPalette::Window).lightness() < 128 ? NSAppearanceName::darkAqua : NSAppearanceName::aqua;
}

NSAppearanceName computed() { return state().set ? *state().set : hostAppearance(); }

void postIfChanged() {
  auto& s = state();
  const auto now = computed();
  if (now == s.last) return;
  // Stored before posting, so an observer that changes the appearance again is compared with the
  // new value.
  s.last = now;
  notify::NotificationCenter::defaultCenter().post(NSApplicationDidChangeEffectiveAppearanceNotification);
}

void applyPalette();

// The host's palette changing (a theme switch) while no appearance is set changes the
// effective one.
class PaletteWatcher : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* event) override {
    if (obj == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange &&
        !state().applying) {
      if (state().set) {
        // The host changed under a set appearance: remember its palette, keep ours.
        state().hostPalette = QGuiApplication::palette();
        applyPalette();
      }
      postIfChanged();
    }
    // The event is passed on, since Qt and the widgets still need it.
    return false;
  }
};

// Without an application object it returns unmarked, so a later call tries again. The current
// appearance becomes the baseline, so the first notification reports a real change.
void watchHost() {
  auto& s = state();
  if (s.watching || !QCoreApplication::instance()) return;
  s.watching = true;
  s.last = computed();
  QCoreApplication::instance()->installEventFilter(new PaletteWatcher());  // lives with the application
}

void applyPalette() {
  auto& s = state();
  // Palettes are set just for a widgets application; under any other the appearance is still
  // tracked.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  s.applying = true;
  // Saved once, when the first appearance is set. Going from dark to light must not save our dark
  // palette as the host's.
  if (s.set && !s.hostPalette) s.hostPalette = QApplication::palette();
  if (s.set == NSAppearanceName::darkAqua) {
    QApplication::setPalette(darkPalette());
  } else if (s.hostPalette) {
    // Light, or the host's again: the host's own palette when it is light, else the light one.
    QPalette light = s.hostPalette->color(QPalette::Window).lightness() < 128 && s.set
                         ? QApplication::style()->standardPalette()
                         : *s.hostPalette;
    QApplication::setPalette(light);
    // Dropped once it is back in place, so hostAppearance reads the live palette again and follows
    // theme switches.
    if (!s.set) s.hostPalette.reset();
  }
  s.applying = false;
}

}  // namespace

// The first query also starts the watch, so whoever reads the appearance can rely on later change
// notifications.
NSAppearanceName effectiveAppearance() {
  watchHost();
  return computed();
}

bool effectiveAppearanceIsDark() { return effectiveAppearance() == NSAppearanceName::darkAqua; }

void setAppearance(std::optional<NSAppearanceName> appearance) {
  // Comes before the assignment: it records the old appearance as the baseline, and afterwards the
  // first change would compare equal and go unannounced.
  watchHost();
  state().set = appearance;
  applyPalette();
  postIfChanged();
}

void setEffectiveAppearanceDark(bool dark) {
  setAppearance(dark ? NSAppearanceName::darkAqua : NSAppearanceName::aqua);
}

std::optional<NSAppearanceName> appearanceFromSetting(const std::optional<std::string>& value) {
  if (value == std::optional<std::string>("dark")) return NSAppearanceName::darkAqua;
  if (value == std::optional<std::string>("light")) return NSAppearanceName::aqua;
  return std::nullopt;
}

NSColor systemColor(graphics::SystemColor color) { return systemColor(color, effectiveAppearance()); }

NSColor systemColor(graphics::SystemColor color, NSAppearanceName appearance) {
  auto c = graphics::resolve(color, appearance == NSAppearanceName::darkAqua ? graphics::Appearance::darkAqua
                                                                             : graphics::Appearance::aqua);
  return {c.red, c.green, c.blue, c.alpha};
}

}  // namespace ui
