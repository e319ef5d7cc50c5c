/*
 * Paints the illustrations of the seamless introduction in light or dark colours, without stored
 * artwork for the pages. make() builds a layer-backed view, and redraw() renders the current page
 * into a bitmap through draw() and gives the result to the layer. draw() flips the context so that
 * y grows downward, then has a Painter fill the background and run one page function, which
 * combines shared pieces such as windows, menus and the Dock. A new appearance or size triggers a
 * redraw; page and accentColor are only read while drawing, so they take effect at the next one.
 */
#include "pivla/seamless/start/CoherenceIntroArt.h"

#include <cmath>
#include <numbers>

#include "VMBrand/AppIcon.h"
#include "platform/graphics/NSFont.h"
#include "platform/ui/SymbolImage.h"

namespace pivla::seamless {

namespace {

using graphics::CGColor;
using graphics::CGContext;
using graphics::NSFont;
using graphics::SystemColor;
using Weight = NSFont::Weight;

// The inset applies to both sides, so a width of 100 with dx 5 becomes 90. Negative values enlarge
// the rectangle, which dock() uses to put its ring outside an icon.
CGRect insetBy(CGRect r, double dx, double dy) {
  return CGRect(r.minX() + dx, r.minY() + dy, r.width() - 2 * dx, r.height() - 2 * dy);
}

// One drawing pass: the context in flipped coordinates and the colours of one appearance.
struct Painter {
  // Borrowed, not owned: a Painter lives for one draw() call and must not outlast the context.
  CGContext& cx;
  CGSize size;
  bool dark;
  CGColor accent;

  // The view can override the accent, so controlAccent has to come from the field; resolving it
  // like the other colours would ignore the override.
  CGColor sys(SystemColor c) const {
    if (c == SystemColor::controlAccent) return accent;
    return graphics::resolve(c, dark ? graphics::Appearance::darkAqua : graphics::Appearance::aqua);
  }
  // Colours the layer's palette does not name.
  static CGColor purple() { return CGColor::rgb(0.69, 0.32, 0.87); }
  static CGColor teal() { return CGColor::rgb(0.35, 0.68, 0.80); }
  static CGColor gray() { return CGColor::rgb(0.56, 0.56, 0.58); }
  static CGColor indigo() { return CGColor::rgb(0.35, 0.34, 0.84); }
  CGColor pick(CGColor darkColor, CGColor lightColor) const { return dark ? darkColor : lightColor; }
  // The dark-mode level comes first: grey(0.24, 0.93) is a dark grey in dark mode and nearly white
  // in light mode.
  CGColor grey(double d, double l, double a = 1) const { return CGColor::white(dark ? d : l, a); }

  void fillPath(const graphics::CGPath& p, CGColor c) {
    cx.setFillColor(c);
    cx.addPath(p);
    cx.fillPath();
  }
  graphics::CGPath rounded(CGRect r, double radius) const {
    graphics::CGPath p;
    // Capped at half the shorter side so the corner arcs fit: a 7 x 7 box asked for radius 10 gets
    // 3.5.
    radius = std::min(radius, std::min(r.width(), r.height()) / 2);
    p.addRoundedRect(r, radius, radius);
    return p;
  }
  void fillRounded(CGRect r, double radius, CGColor c) { fillPath(rounded(r, radius), c); }
  void bar(double x, double y, double w, double h, double r, CGColor c) { fillRounded(CGRect(x, y, w, h), r, c); }
  void strokeRounded(CGRect r, double radius, CGColor c, double width) {
    cx.setStrokeColor(c);
    cx.setLineWidth(width);
    cx.addPath(rounded(r, radius));
    cx.strokePath();
  }
  // The shadow of the next fill only.
  template <typename Fill>
  void shadowed(double blur, double dy, Fill&& fill) {
    cx.saveGState();
    // In Core Graphics a shadow's offset ignores the current transform, so the negative dy that
    // callers pass drops the shadow downward even though y is flipped here.
    cx.setShadow(CGSize{0.0, double(dy)}, blur, CGColor::black(dark ? 0.5 : 0.22));
    fill();
    cx.restoreGState();
  }
  // A linear gradient over `r` at θ degrees in the flipped space (90: from the top edge down).
  void gradient(const graphics::CGPath& clip, CGRect r, CGColor c1, CGColor c2, double degrees) {
    auto g = graphics::CGGradient::create({c1, c2});
    if (!g) return;
    double t = degrees * std::numbers::pi / 180, dx = std::cos(t), dy = std::sin(t);
    // Half the rectangle's extent along the gradient's direction, so the end colours land on its
    // outer edges. For 100 x 40 this is 20 at 90 degrees and 50 at 0 degrees.
    double half = (std::abs(r.width() * dx) + std::abs(r.height() * dy)) / 2;
    cx.saveGState();
    cx.addPath(clip);
    cx.clip();
    cx.drawLinearGradient(*g, CGPoint{double(r.midX() - dx * half), double(r.midY() - dy * half)},
                          CGPoint{double(r.midX() + dx * half), double(r.midY() + dy * half)}, {true, true});
    cx.restoreGState();
  }
  void gradientRect(CGRect r, CGColor c1, CGColor c2, double degrees) {
    graphics::CGPath p;
    p.addRect(r);
    gradient(p, r, c1, c2, degrees);
  }
  // Text with the top-left corner of its box at `topLeft` (flipped space).
  CGSize text(const std::string& s, CGPoint topLeft, const NSFont& font, CGColor c) {
    CGSize box = graphics::textSize(s, font);
    cx.saveGState();
    // The flipped context would draw glyphs upside down, so the origin moves to the lower edge of
    // the box and y is turned back. Text placed at y 10 in a box 14 high has its local origin at
    // 24.
    cx.translateBy(topLeft.x, topLeft.y + box.height);
    cx.scaleBy(1, -1);
    cx.drawText(s, CGPoint{0.0, 0.0}, font, c);
    cx.restoreGState();
    return box;
  }
  void symbol(const std::string& name, CGColor c, CGRect r, double pointSize, ui::NSFontWeight weight) {
    CoherenceIntroArt::drawSymbol(cx, name, c, r, pointSize, weight);
  }
  void textCentred(const std::string& s, CGPoint centre, const NSFont& font, CGColor c) {
    CGSize box = graphics::textSize(s, font);
    text(s, CGPoint{double(centre.x - box.width / 2), double(centre.y - box.height / 2)}, font, c);
  }

  // --- primitives -------------------------------------------------------------------------

  void background() {
    cx.setFillColor(sys(SystemColor::windowBackground));
    cx.fillRect(CGRect(0, 0, size.width, size.height));
    CGColor a = accent;
    gradientRect(CGRect(0, 0, size.width, size.height), a.withAlpha(dark ? 0.22 : 0.13), a.withAlpha(dark ? 0.04 : 0.02), 90);
    cx.setFillColor(sys(SystemColor::separator));
    cx.fillRect(CGRect(0, size.height - 1, size.width, 1));
  }

  // A title gives larger lights, set 11 below the top edge instead of 7. They advance by their
  // diameter plus 4, so with a title they start 7, 19 and 31 from the left.
  void windowFrame(const std::optional<std::string>& title, CGRect r) {
    shadowed(10, -3, [&] { fillRounded(r, 8, grey(0.24, 0.93)); });
    double t = title ? 8 : 5, y0 = r.minY() + (title ? 11 : 7);
    CGColor lights[] = {sys(SystemColor::systemRed), sys(SystemColor::systemYellow), sys(SystemColor::systemGreen)};
    for (int i = 0; i < 3; ++i) {
      cx.setFillColor(lights[i]);
      cx.fillEllipse(CGRect(r.minX() + 7 + i * (t + 4), y0 - t / 2, t, t));
    }
    if (title) textCentred(*title, CGPoint{double(r.midX()), double(y0)}, NSFont::systemFont(11, Weight::semibold), sys(SystemColor::label));
  }

  // `s` scales the details inside the window but not `r`, so a caller that wants a smaller window
  // has to reduce both, as windowsPage() does with 0.6.
  void appWindow(CGColor accentOfApp, CGRect r, double s) {
    shadowed(8 * s, -3, [&] { fillRounded(r, 5 * s, grey(0.17, 1.0)); });
    // The clip gives the title bar and its contents the window's rounded corners although they are
    // drawn as plain rectangles; it lasts until the restore at the end.
    cx.saveGState();
    cx.addPath(rounded(r, 5 * s));
    cx.clip();
    CGRect b(r.minX(), r.minY(), r.width(), 13 * s);
    cx.setFillColor(grey(0.22, 0.94));
    cx.fillRect(b);
    bar(r.minX() + 5 * s, b.midY() - 3 * s, 6 * s, 6 * s, 1.5 * s, accentOfApp);
    bar(r.minX() + 14 * s, b.midY() - 1.5 * s, 26 * s, 3 * s, 1.5 * s, sys(SystemColor::label).withAlpha(0.4));
    double l = r.maxX() - 8 * s, m = b.midY(), o = 2.5 * s;
    cx.setStrokeColor(sys(SystemColor::label).withAlpha(0.55));
    // At scale 0.6 the lines would be 0.6 wide; the lower bound keeps them at 0.8.
    cx.setLineWidth(std::max(s, 0.8));
    // The cross, the square and the dash are collected in one path and stroked once, so they share
    // colour and width. They are placed from the right edge inward.
    cx.move(CGPoint{double(l - o), double(m - o)});
    cx.addLine(CGPoint{double(l + o), double(m + o)});
    cx.move(CGPoint{double(l + o), double(m - o)});
    cx.addLine(CGPoint{double(l - o), double(m + o)});
    cx.addRect(CGRect(l - 13 * s, m - o, 5 * s, 5 * s));
    cx.move(CGPoint{double(l - 23 * s), double(m)});
    cx.addLine(CGPoint{double(l - 18 * s), double(m)});
    cx.strokePath();
    // The height leaves out the title bar of 13 and margins of 6 above and below: a window 74 high
    // at scale 1 gets a sidebar of 49.
    CGRect side(r.minX() + 6 * s, b.maxY() + 6 * s, 0.32 * r.width(), r.height() - 13 * s - 12 * s);
    fillRounded(side, 3 * s, accentOfApp.withAlpha(dark ? 0.45 : 0.25));
    double x0 = side.maxX() + 6 * s, avail = r.maxX() - x0 - 6 * s, y = b.maxY() + 7 * s;
    for (double f : {0.9, 0.7, 0.8, 0.5, 0.65}) {
      // Stops before a row would touch the bottom margin. A window 40 high at scale 1 starts its
      // rows at 20 and needs y below 32, so it gets two, at 20 and 28.
      if (!(y + 3 * s < r.maxY() - 5 * s)) break;
      bar(x0, y, f * avail, 3.5 * s, 1.5 * s, sys(SystemColor::label).withAlpha(0.18));
      y += 8 * s;
    }
    cx.restoreGState();
  }

  // Returns the inner screen; the clip to it stays until `endScreen`.
  CGRect macScreen(bool menuItems, CGRect r) {
    shadowed(10, -3, [&] { fillRounded(r, 10, grey(0.06, 0.16)); });
    CGRect in = insetBy(r, 5, 5);
    // This save is undone by endScreen(), not here. Each call therefore needs one endScreen()
    // after it, or whatever is drawn later stays clipped to the screen.
    cx.saveGState();
    cx.addPath(rounded(in, 6));
    cx.clip();
    // In the flipped space -35 degrees runs from the lower left towards the upper right.
    gradientRect(in, pick(CGColor::rgb(0.16, 0.20, 0.36), CGColor::rgb(0.74, 0.82, 0.96)),
                 pick(CGColor::rgb(0.30, 0.22, 0.40), CGColor::rgb(0.93, 0.85, 0.94)), -35);
    CGRect mb(in.minX(), in.minY(), in.width(), 12);
    cx.setFillColor(CGColor::white(dark ? 0.08 : 1.0, dark ? 0.55 : 0.6));
    cx.fillRect(mb);
    if (menuItems) {
      CGColor c = sys(SystemColor::label).withAlpha(0.5);
      // The two arrays belong together by index: a menu title's offset from the left and its
      // width.
      double xs[] = {10, 33, 54, 79}, ws[] = {16, 14, 18, 14};
      for (int i = 0; i < 4; ++i) bar(in.minX() + xs[i], mb.midY() - 2, ws[i], 4, 2, c);
      for (double dx : {16, 28, 40}) bar(in.maxX() - dx, mb.midY() - 2, 6, 4, 1.5, c);
    }
    return in;
  }
  void endScreen() { cx.restoreGState(); }

  // Returns the rectangle of the highlighted icon so that a caller can place something above it.
  // Without a highlight, or with an index past the list, the result is a default rectangle.
  CGRect dock(const std::vector<CGColor>& icons, std::optional<size_t> highlight, CGRect in) {
    double n = double(icons.size());
    // Icons of 13, gaps of 4 and a margin of 5 at each end: four icons give 52 + 12 + 10 = 74. The
    // step of 17 below is one icon plus one gap and has to change with them.
    double w = 13 * n + 4 * (n - 1) + 10;
    CGRect d(in.midX() - w / 2, in.maxY() - 22, w, 19);
    fillRounded(d, 5, CGColor::white(dark ? 0.15 : 1.0, dark ? 0.55 : 0.5));
    CGRect found;
    for (size_t i = 0; i < icons.size(); ++i) {
      CGRect icon(d.minX() + 5 + 17 * double(i), d.minY() + 3, 13, 13);
      CGColor c = icons[i];
      // Moves each channel a quarter of the way to white, so 0.4 becomes 0.55; alpha is kept.
      CGColor light{c.red + (1 - c.red) * 0.25, c.green + (1 - c.green) * 0.25, c.blue + (1 - c.blue) * 0.25, c.alpha};
      gradient(rounded(icon, 3.5), icon, light, c, -90);
      if (highlight && *highlight == i) {
        cx.setFillColor(sys(SystemColor::label).withAlpha(0.7));
        cx.fillEllipse(CGRect(icon.midX() - 1, d.maxY() - 2.2, 2, 2));
        strokeRounded(insetBy(icon, -2, -2), 5, sys(SystemColor::controlAccent), 1.5);
        found = icon;
      }
    }
    return found;
  }

  // `separatorAfter` is a zero-based row index. `bullets` may be shorter than `rows` or hold empty
  // entries; such rows get no square and their bar begins further left.
  void menu(int rows, const std::vector<std::optional<CGColor>>& bullets, std::optional<int> separatorAfter, CGRect r) {
    shadowed(6, -3, [&] { fillRounded(r, 5, grey(0.21, 0.99, 0.98)); });
    strokeRounded(insetBy(r, 0.5, 0.5), 5, sys(SystemColor::separator), 1);
    // The rows share the height that remains after margins of 4, so 62 with four rows gives 13.5
    // each. `rows` must be above zero.
    double h = (r.height() - 8) / rows;
    const double f[] = {0.85, 0.6, 0.75, 0.5};
    for (int i = 0; i < rows; ++i) {
      double y = r.minY() + 4 + i * h, x = r.minX() + 7;
      if (size_t(i) < bullets.size() && bullets[size_t(i)]) {
        bar(x, y + h / 2 - 3.5, 7, 7, 1.8, *bullets[size_t(i)]);
        x += 11;
      }
      bar(x, y + h / 2 - 1.5, (r.maxX() - 8 - x) * f[i % 4], 3, 1.5, sys(SystemColor::label).withAlpha(0.45));
      if (separatorAfter && *separatorAfter == i) {
        cx.setFillColor(sys(SystemColor::separator));
        cx.fillRect(CGRect(r.minX() + 6, y + h - 0.5, r.width() - 12, 1));
      }
    }
  }

  void keyCap(const std::string& label, CGRect r) {
    shadowed(3, -2, [&] { fillRounded(r, 10, grey(0.1, 0.78)); });
    // The face is 3 shorter than the cap, so the darker body shows below it as the key's edge. The
    // label is centred on the face, not on the whole cap.
    CGRect face(r.minX(), r.minY(), r.width(), r.height() - 3);
    gradient(rounded(face, 10), face, grey(0.3, 1.0), grey(0.24, 0.95), -90);
    strokeRounded(insetBy(r, 0.5, 0.5), 10, sys(SystemColor::separator), 1);
    textCentred(label, CGPoint{double(face.midX()), double(face.midY())}, NSFont::systemFont(24, Weight::medium), sys(SystemColor::label));
  }

  // The top corners stay square so that content meets the title bar without a gap. The radius is
  // used as given, without the cap that rounded() applies, so it has to fit the rectangle.
  static graphics::CGPath bottomRounded(CGRect r, double radius) {
    graphics::CGPath p;
    p.move(CGPoint{double(r.minX()), double(r.minY())});
    p.addLine(CGPoint{double(r.maxX()), double(r.minY())});
    p.addArcToPoint(CGPoint{double(r.maxX()), double(r.maxY())}, CGPoint{double(r.minX()), double(r.maxY())}, radius);
    p.addArcToPoint(CGPoint{double(r.minX()), double(r.maxY())}, CGPoint{double(r.minX()), double(r.minY())}, radius);
    p.closeSubpath();
    return p;
  }

  // Draws square corners; windowsPage() sets the rounded clip before calling it.
  void windowsDesktop(CGRect r) {
    gradientRect(r, CGColor::rgb(0.05, 0.20, 0.48), CGColor::rgb(0.22, 0.55, 0.90), -30);
    CGRect glow = insetBy(r, 0.15 * r.width(), 0.05 * r.height());
    auto g = graphics::CGGradient::create({CGColor::rgb(0.6, 0.85, 1.0, 0.55), CGColor::rgb(0.6, 0.85, 1.0, 0)});
    if (!g) return;
    cx.saveGState();
    cx.addEllipse(glow);
    cx.clip();
    // The oval's own radial gradient: scaled from a circle so it reaches the oval's edge.
    cx.translateBy(glow.midX(), glow.midY());
    // For a desktop of 170 x 98 the glow is 119 x 88.2, so the unit circle is stretched by 59.5
    // and 44.1.
    cx.scaleBy(glow.width() / 2, glow.height() / 2);
    cx.drawRadialGradient(*g, CGPoint{0.0, 0.0}, 0, CGPoint{0.0, 0.0}, 1, {false, false});
    cx.restoreGState();
  }

  // `centerX` is the middle of the text, while `y` is the top of its box rather than the baseline.
  void caption(const std::string& s, bool highlighted, double centerX, double y) {
    NSFont font = NSFont::systemFont(11, highlighted ? Weight::semibold : Weight::medium);
    CGSize box = graphics::textSize(s, font);
    text(s, CGPoint{double(centerX - box.width / 2), double(y)}, font,
         highlighted ? sys(SystemColor::controlAccent) : sys(SystemColor::secondaryLabel));
  }

  // The larger disc in the background colour goes down first and leaves a ring 2 wide around the
  // accent disc, which sets the marker off from the drawing beneath.
  void numberMarker(int n, CGPoint c) {
    cx.setFillColor(sys(SystemColor::windowBackground));
    cx.fillEllipse(CGRect(c.x - 11, c.y - 11, 22, 22));
    cx.setFillColor(sys(SystemColor::controlAccent));
    cx.fillEllipse(CGRect(c.x - 9, c.y - 9, 18, 18));
    textCentred(std::to_string(n), c, NSFont::systemFont(11, Weight::bold), CGColor::white(1));
  }

  // `at` is the top left corner, or the top right one with `alignRight`: text 40 wide at x 100
  // then starts at 60.
  void plainText(const std::string& s, CGColor c, bool semibold, bool alignRight, CGPoint at) {
    NSFont font = NSFont::systemFont(12, semibold ? Weight::semibold : Weight::regular);
    CGSize box = graphics::textSize(s, font);
    text(s, CGPoint{double(alignRight ? at.x - box.width : at.x), double(at.y)}, font, c);
  }

  // --- pages ------------------------------------------------------------------------------

  void windowsPage() {
    // Named cx0 because cx is the drawing context. The small window starts 250 left of this centre
    // and the Mac screen ends 228 right of it.
    double cx0 = size.width / 2, cy = size.height / 2 + 6;
    CGRect a(cx0 - 250, cy - 62, 170, 112);
    windowFrame(std::nullopt, a);
    // The title strip takes 14 of the frame's 112, so the desktop is 98 high and both end on the
    // same bottom edge.
    CGRect g(a.minX(), a.minY() + 14, 170, 98);
    cx.saveGState();
    cx.addPath(bottomRounded(g, 6));
    cx.clip();
    windowsDesktop(g);
    CGRect t(g.minX(), g.maxY() - 11, 170, 11);
    cx.setFillColor(CGColor::white(dark ? 0.12 : 0.95, 0.92));
    cx.fillRect(t);
    CGColor tb[] = {sys(SystemColor::systemBlue), sys(SystemColor::systemOrange), sys(SystemColor::systemGreen), purple(),
                    teal()};
    for (int i = 0; i < 5; ++i) bar(t.midX() - 27 + 11 * i, t.minY() + 2.5, 7, 6, 1.5, tb[i]);
    appWindow(sys(SystemColor::systemBlue), CGRect(g.minX() + 14, g.minY() + 10, 74, 50), 0.6);
    appWindow(sys(SystemColor::systemOrange), CGRect(g.minX() + 72, g.minY() + 30, 80, 50), 0.6);
    cx.restoreGState();
    symbol("arrow.right", sys(SystemColor::secondaryLabel), CGRect(a.maxX() + 14, cy - 16, 30, 22), 20,
           ui::NSFontWeight::semibold);
    CGRect s(a.maxX() + 58, cy - 82, 250, 152);
    CGRect in = macScreen(true, s);
    appWindow(sys(SystemColor::systemBlue), CGRect(in.minX() + 16, in.minY() + 22, 112, 74), 1);
    appWindow(sys(SystemColor::systemOrange), CGRect(in.minX() + 108, in.minY() + 46, 116, 72), 1);
    dock({sys(SystemColor::systemBlue), sys(SystemColor::systemOrange), gray(), sys(SystemColor::systemGreen)}, std::nullopt, in);
    // The captions lie below the screen, so its clip has to end before they are drawn.
    endScreen();
    caption("Pencere modu", false, a.midX(), s.maxY() + 10);
    caption("Kesintisiz", true, s.midX(), s.maxY() + 10);
  }

  void integrationPage() {
    CGRect s(size.width / 2 - 190, 26, 380, 184);
    CGRect in = macScreen(false, s);
    CGRect mb(in.minX(), in.minY(), in.width(), 12);
    CGColor item = sys(SystemColor::label).withAlpha(0.55);
    bar(in.minX() + 10, mb.midY() - 2, 22, 4, 2, item);
    bar(in.minX() + 40, mb.midY() - 2, 16, 4, 2, item);
    bar(in.minX() + 64, mb.midY() - 2, 18, 4, 2, item);
    // The highlighted menu title and the menu under it share this left edge, so they have to move
    // together.
    double h = in.minX() + 87;
    CGRect title(h, mb.minY() + 1.5, 46, 9);
    fillRounded(title, 2.5, sys(SystemColor::controlAccent));
    bar(h + 4, title.midY() - 1.5, 38, 3, 1.5, CGColor::white(1, 0.95));
    CGRect m1(h, mb.maxY() + 2, 84, 62);
    menu(4, {sys(SystemColor::systemBlue), sys(SystemColor::systemOrange), sys(SystemColor::systemGreen), purple()},
         std::nullopt, m1);
    for (double dx : {18, 31, 44}) bar(in.maxX() - dx, mb.midY() - 2.5, 6, 5, 1.5, item);
    CGRect y(in.maxX() - 132, mb.minY() + 1, 12, 10);
    fillRounded(y, 2.5, sys(SystemColor::controlAccent));
    cx.setFillColor(CGColor::white(1));
    for (int k = 0; k < 3; ++k) cx.fillRect(CGRect(y.minX() + 2.5 + k * 2.6, y.midY() - 1, 1.8, 2.6));
    // Aligned by its right edge with the highlighted status item, so the menu hangs from that
    // item.
    CGRect m2(y.maxX() - 74, mb.maxY() + 2, 74, 50);
    menu(3, {teal(), sys(SystemColor::systemGreen), sys(SystemColor::systemRed)}, std::nullopt, m2);
    CGRect n(in.maxX() - 110, mb.maxY() + 6, 102, 32);
    shadowed(10, -3, [&] { fillRounded(n, 7, grey(0.22, 0.98, 0.96)); });
    bar(n.minX() + 7, n.midY() - 8, 16, 16, 4, sys(SystemColor::systemBlue));
    bar(n.minX() + 29, n.minY() + 9, 46, 4, 2, sys(SystemColor::label).withAlpha(0.75));
    bar(n.minX() + 29, n.minY() + 18, 64, 4, 2, sys(SystemColor::label).withAlpha(0.35));
    appWindow(sys(SystemColor::systemBlue), CGRect(in.minX() + 28, in.minY() + 82, 140, 62), 1);
    // Index 2 highlights the blue icon, the colour that the window above and the last entry of the
    // Dock menu also use.
    CGRect d = dock({gray(), indigo(), sys(SystemColor::systemBlue), sys(SystemColor::systemGreen),
                     sys(SystemColor::systemOrange)},
                    2, in);
    // Placed from the icon's rectangle: 48 high and starting 54 above the icon's top, the menu
    // ends 6 above it.
    CGRect m4(d.midX() - 6, d.minY() - 54, 78, 48);
    menu(3, {std::nullopt, std::nullopt, sys(SystemColor::systemBlue)}, 1, m4);
    endScreen();
    // The markers stand over the screen's edge, outside its clip.
    numberMarker(1, CGPoint{double(m1.minX() - 3), double(m1.minY() + 4)});
    numberMarker(2, CGPoint{double(m2.minX()), double(m2.minY() + 6)});
    numberMarker(3, CGPoint{double(n.midX()), double(n.maxY() + 2)});
    numberMarker(4, CGPoint{double(m4.maxX()), double(m4.minY() + 6)});
  }

  void windowModePage() {
    // The keys and the menu together are 428 wide, so starting 214 left of the middle centres
    // them.
    double x0 = size.width / 2 - 214, cy = size.height / 2 + 4;
    const char* keys[] = {"⌃", "⌘", "C"};
    for (int k = 0; k < 3; ++k) keyCap(keys[k], CGRect(x0 + 64 * k, cy - 27, 54, 54));
    // Three keys of 54 at a step of 64 span 182, so their middle, where the caption is centred, is
    // 91 from the first key's left edge.
    caption("Kesintisiz'i aç / kapat", false, x0 + 91, cy + 41);
    CGRect v(x0 + 228, cy - 64, 200, 128);
    shadowed(10, -3, [&] { fillRounded(v, 8, grey(0.2, 0.985, 0.98)); });
    strokeRounded(insetBy(v, 0.5, 0.5), 8, sys(SystemColor::separator), 1);
    text("Görünüm", CGPoint{double(v.minX() + 12), double(v.minY() + 6)}, NSFont::systemFont(12, Weight::semibold),
         sys(SystemColor::secondaryLabel));
    struct Item {
      const char* title;
      const char* shortcut;
      bool ticked;
    } items[] = {{"Pencere", "⌘9", false}, {"Tam Ekran", "⌃⌘F", false}, {"Gerçek Boyut", "⌘0", false},
                 {"Kesintisiz", "⌃⌘C", true}};
    for (int k = 0; k < 4; ++k) {
      // The rows are 22 high at a step of 23; the last one starts at 97 and ends at 119, inside
      // the panel's height of 128.
      CGRect row(v.minX() + 5, v.minY() + 28 + 23 * k, 190, 22);
      const Item& it = items[k];
      if (it.ticked) {
        fillRounded(row, 5, sys(SystemColor::controlAccent));
        text("✓", CGPoint{double(row.minX() + 6), double(row.minY() + 3)}, NSFont::systemFont(12, Weight::semibold), CGColor::white(1));
      }
      text(it.title, CGPoint{double(row.minX() + 20), double(row.minY() + 3)}, NSFont::systemFont(12),
           it.ticked ? CGColor::white(1) : sys(SystemColor::label));
      plainText(it.shortcut, it.ticked ? CGColor::white(1) : sys(SystemColor::secondaryLabel), false, true,
                CGPoint{double(row.maxX() - 8), double(row.minY() + 3)});
    }
  }

  void startupPage() {
    CGRect w(size.width / 2 - 170, 30, 340, 170);
    windowFrame(std::string("Yapılandırma"), w);
    // The content starts 22 below the frame's top and takes the remaining 148 of its 170.
    CGRect e(w.minX(), w.minY() + 22, 340, 148);
    fillPath(bottomRounded(e, 8), grey(0.16, 0.97));
    const char* labels[] = {"Genel", "Donanım", "Başlangıç/Kapanış", "Kesintisiz"};
    const char* symbols[] = {"gearshape", "cpu", "power", "macwindow.on.rectangle"};
    for (int k = 0; k < 4; ++k) {
      // Four tabs of 72 at a step of 78 span 306, and half of that, 153, centres the row.
      CGRect tab(e.midX() - 153 + 78 * k, e.minY() + 6, 72, 40);
      // The third tab is the one whose settings are drawn below, so the index has to follow the
      // order of the labels.
      bool selected = k == 2;
      if (selected) fillRounded(tab, 6, sys(SystemColor::label).withAlpha(0.09));
      CGColor c = selected ? sys(SystemColor::controlAccent) : sys(SystemColor::secondaryLabel);
      symbol(symbols[k], c, CGRect(tab.midX() - 10, tab.minY() + 4, 20, 18), 14, ui::NSFontWeight::regular);
      NSFont font = NSFont::systemFont(9.5, selected ? Weight::semibold : Weight::regular);
      CGSize box = graphics::textSize(labels[k], font);
      text(labels[k], CGPoint{double(tab.midX() - box.width / 2), double(tab.minY() + 24)}, font, c);
    }
    cx.setFillColor(sys(SystemColor::separator));
    cx.fillRect(CGRect(e.minX(), e.minY() + 52, 340, 1));
    // The form's dividing column: labels end 8 to the left of it and controls begin on it.
    double x = e.minX() + 134;
    plainText("Otomatik başlatma:", sys(SystemColor::label), false, true, CGPoint{double(x - 8), double(e.minY() + 66)});
    CGRect box(x, e.minY() + 67, 13, 13);
    fillRounded(box, 3, sys(SystemColor::controlBackground));
    strokeRounded(insetBy(box, 0.5, 0.5), 3, sys(SystemColor::separator), 1);
    plainText("Açılış görünümü:", sys(SystemColor::label), false, true, CGPoint{double(x - 8), double(e.minY() + 96)});
    CGRect p(x, e.minY() + 92, 150, 24);
    // The translucent halo is drawn first and 3 larger on every side, so only its rim shows around
    // the pop-up button.
    fillRounded(insetBy(p, -3, -3), 8, sys(SystemColor::controlAccent).withAlpha(0.35));
    shadowed(10, -3, [&] { fillRounded(p, 5, grey(0.32, 1.0)); });
    symbol("macwindow.on.rectangle", sys(SystemColor::label), CGRect(p.minX() + 7, p.minY() + 4, 18, 16), 12,
           ui::NSFontWeight::regular);
    text("Kesintisiz", CGPoint{double(p.minX() + 29), double(p.minY() + 4)}, NSFont::systemFont(12), sys(SystemColor::label));
    symbol("chevron.up.chevron.down", sys(SystemColor::secondaryLabel), CGRect(p.maxX() - 18, p.minY() + 5, 12, 14), 9,
           ui::NSFontWeight::semibold);
    text("Windows oturumu açılınca Kesintisiz Mod başlar.", CGPoint{double(x), double(e.minY() + 124)}, NSFont::systemFont(10),
         sys(SystemColor::secondaryLabel));
  }
};

}  // namespace

void CoherenceIntroArt::drawSymbol(graphics::CGContext& cx, const std::string& name, graphics::CGColor colour, CGRect rect,
                                   double pointSize, ui::NSFontWeight weight) {
  auto image = ui::tintedImage(ui::systemSymbolImage(name, {}, {pointSize, weight}, 1),
                               ui::NSColor{colour.red, colour.green, colour.blue, colour.alpha});
  if (!image) return;
  auto picture = graphics::CGImage::create(image->pixelsWide(), image->pixelsHigh(), image->bytesPerRow(),
                                           graphics::PixelLayout::premultipliedBGRA, image->bytes());
  if (!picture) return;
  const CGSize s = image->size();
  // Only the centre of `rect` counts. The symbol keeps the size that follows from its point size,
  // so a larger rectangle does not enlarge it and a smaller one does not clip it.
  const CGRect at(rect.midX() - s.width / 2, rect.midY() - s.height / 2, s.width, s.height);
  // Upright in the flipped context: the image's first row at the top.
  cx.saveGState();
  cx.translateBy(at.minX(), at.maxY());
  cx.scaleBy(1, -1);
  cx.drawImage(*picture, CGRect(0, 0, at.width(), at.height()));
  cx.restoreGState();
}

// redraw() comes last because it takes its size from the bounds that init() sets.
std::shared_ptr<CoherenceIntroArt> CoherenceIntroArt::make(CGRect frame) {
  auto v = std::shared_ptr<CoherenceIntroArt>(new CoherenceIntroArt());
  v->init(frame);
  v->setWantsLayer(true);
  // A picture for screen readers; the panel gives it its label per page.
  v->setAccessibilityRole(ui::NSAccessibilityRole::image);
  v->redraw();
  return v;
}

void CoherenceIntroArt::setAppearance(graphics::Appearance appearance) {
  if (appearance_ == appearance) return;
  appearance_ = appearance;
  redraw();
}

void CoherenceIntroArt::setFrame(CGRect frame) {
  // Compared before the base class stores the new frame, after which both sizes would be equal. A
  // pure move keeps the existing picture.
  bool resized = frame.size != this->frame().size;
  ui::NSView::setFrame(frame);
  if (resized && layer()) redraw();
}

void CoherenceIntroArt::draw(graphics::CGContext& context, CGSize size) const {
  bool dark = appearance_ == graphics::Appearance::darkAqua;
  // An explicit accentColor wins; otherwise the system accent is resolved for the current
  // appearance, which is why a change of appearance needs a redraw.
  graphics::CGColor accent = accentColor.value_or(
      graphics::resolve(graphics::SystemColor::controlAccent, appearance_));
  // The flip is undone by the restore at the end, so the caller gets its context back with the old
  // coordinates.
  context.saveGState();
  // Flipped: y grows downward from the top edge.
  context.translateBy(0, size.height);
  context.scaleBy(1, -1);
  Painter p{context, size, dark, accent};
  p.background();
  switch (page) {
    case davoz::CoherenceIntro::Page::windows: p.windowsPage(); break;
    case davoz::CoherenceIntro::Page::integration: p.integrationPage(); break;
    case davoz::CoherenceIntro::Page::windowMode: p.windowModePage(); break;
    case davoz::CoherenceIntro::Page::startup: p.startupPage(); break;
  }
  context.restoreGState();
}

// The bitmap has whole pixels while draw() keeps the exact size: a width of 460.4 gives 460
// pixels. If no bitmap can be created, the previous picture stays in place.
void CoherenceIntroArt::redraw() {
  CGSize size = bounds().size;
  int w = int(std::lround(size.width)), h = int(std::lround(size.height));
  auto bitmap = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::premultipliedBGRA);
  if (!bitmap) return;
  draw(*bitmap, size);
  picture_ = vmbrand::AppIcon::imageFrom(*bitmap->makeImage());
  // A redraw may come before the view has a layer, so one is requested here before the contents
  // are set.
  if (!layer()) setWantsLayer(true);
  layer()->setContents(picture_);
  layer()->setNeedsDisplay();
}

}  // namespace pivla::seamless
