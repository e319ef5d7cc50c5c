/*
 * Holds line drawings for named symbols, described as stroke, fill and cut-out steps on a 24-unit
 * grid with y pointing down. Small helpers build the paths, D collects them in order, and shared
 * glyphs are reused at a smaller scale inside circles, squares and other drawings. table() runs
 * all the makers once, on first use; drawing() and names() read from that table. The order of
 * steps matters: a cut affects what was drawn before it, so anything meant to remain visible has
 * to follow.
 */
#include "platform/ui/SymbolDrawings.h"

#include <QTransform>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>

namespace ui::symbols {

namespace {

// --- Path pieces on the 24-unit grid ---------------------------------------------------------

QPainterPath line(double x1, double y1, double x2, double y2) {
  QPainterPath p(QPointF(x1, y1));
  p.lineTo(x2, y2);
  return p;
}

QPainterPath poly(std::initializer_list<QPointF> points, bool closed = false) {
  QPainterPath p;
  bool first = true;
  for (const auto& pt : points) {
    // The first point must be a move, since lineTo() on an empty path would draw a line from (0,
    // 0).
    if (first) p.moveTo(pt);
    else p.lineTo(pt);
    first = false;
  }
  if (closed) p.closeSubpath();
  return p;
}

QPainterPath circle(double cx, double cy, double r) {
  QPainterPath p;
  p.addEllipse(QPointF(cx, cy), r, r);
  return p;
}

QPainterPath rrect(double x, double y, double w, double h, double r) {
  QPainterPath p;
  p.addRoundedRect(QRectF(x, y, w, h), r, r);
  return p;
}

// Angles in degrees, counter-clockwise from three o'clock as seen on screen.
QPointF onCircle(double cx, double cy, double r, double degrees) {
  // Sine is subtracted because y grows downwards: 90 degrees gives (cx, cy - r), the top of the
  // circle.
  const double a = degrees * std::numbers::pi / 180;
  return {cx + r * std::cos(a), cy - r * std::sin(a)};
}

QPainterPath arc(double cx, double cy, double r, double start, double sweep) {
  // arcTo() joins the current position to the start of the arc with a line, so the path begins
  // exactly there. Its angles run the same way as onCircle()'s; a negative sweep goes clockwise.
  QPainterPath p(onCircle(cx, cy, r, start));
  p.arcTo(QRectF(cx - r, cy - r, 2 * r, 2 * r), start, sweep);
  return p;
}

// The two strokes of an arrow head whose tip is at `tip`, pointing along (dx, dy).
QPainterPath head(QPointF tip, double dx, double dy, double length = 5) {
  // Scales the direction to length 1, so dx and dy may be of any size but must not both be 0.
  const double n = std::hypot(dx, dy);
  dx /= n;
  dy /= n;
  // Each stroke leaves the tip backwards, turned 0.7 radians (about 40 degrees) to one side. For a
  // tip at (21, 12) pointing right with length 7, the ends are about (15.6, 7.5) and (15.6, 16.5).
  const double c = std::cos(0.7), s = std::sin(0.7);
  QPointF a(tip.x() - length * (dx * c - dy * s), tip.y() - length * (dy * c + dx * s));
  QPointF b(tip.x() - length * (dx * c + dy * s), tip.y() - length * (dy * c - dx * s));
  return poly({a, tip, b});
}

// The head sits at the second point and takes its direction from the line, so the two points must
// differ.
QPainterPath arrow(double x1, double y1, double x2, double y2, double headLength = 5) {
  QPainterPath p = line(x1, y1, x2, y2);
  p.addPath(head(QPointF(x2, y2), x2 - x1, y2 - y1, headLength));
  return p;
}

// An arc with a head at its end, following the arc's direction.
QPainterPath circularArrow(double cx, double cy, double r, double start, double sweep, double headLength = 4.5) {
  QPainterPath p = arc(cx, cy, r, start, sweep);
  const double end = (start + sweep) * std::numbers::pi / 180;
  const double dir = sweep > 0 ? 1 : -1;
  // The direction is the tangent of the circle at the end angle, reversed for a clockwise sweep.
  // Starting at 350 with a sweep of -290, the arc ends at 60 degrees and the head points along
  // (0.87, 0.5), to the right and down.
  p.addPath(head(onCircle(cx, cy, r, start + sweep), -std::sin(end) * dir, -std::cos(end) * dir, headLength));
  return p;
}

// --- Drawings ----------------------------------------------------------------------------------

struct D {
  Drawing steps;
  D& s(QPainterPath p) { return add(Step::Kind::stroke, std::move(p), false); }
  D& f(QPainterPath p) { return add(Step::Kind::fill, std::move(p), false); }
  D& dashed(QPainterPath p) {
    steps.push_back({Step::Kind::stroke, std::move(p), false, true});
    return *this;
  }
  // Another drawing scaled by `k` about the grid's centre, then moved by (dx, dy); `clear`
  // cuts all of it out.
  D& with(const D& other, double k = 1, double dx = 0, double dy = 0, bool clear = false) {
    // The last call acts on a point first: the grid's centre goes to the origin, the point is
    // scaled, then moved to its place. With k = 0.5 and dy = 2, (12, 21) becomes (12, 18.5).
    QTransform t;
    t.translate(12 + dx, 12 + dy);
    t.scale(k, k);
    t.translate(-12, -12);
    // Cuts inside the other drawing stay cuts, which keeps the gap around a badge when it is put
    // on something else. `other` must not be this same object, as steps would grow while it is
    // being read.
    for (const auto& st : other.steps) steps.push_back({st.kind, t.map(st.path), clear || st.clear, st.dashed});
    return *this;
  }
  D& cut(const D& other, double k = 1, double dx = 0, double dy = 0) { return with(other, k, dx, dy, true); }

 private:
  D& add(Step::Kind kind, QPainterPath p, bool clear) {
    steps.push_back({kind, std::move(p), clear, false});
    return *this;
  }
};

// A dot that cuts out the stroke beneath it first, so it reads on lines it sits on.
D badge(double cx, double cy, double r) {
  D ring;
  // The cleared disc is 1.6 wider than the dot. For r = 3.8 it clears out to 5.4, leaving an empty
  // ring between the dot and the lines around it.
  ring.f(circle(cx, cy, r + 1.6));
  return D().cut(ring).f(circle(cx, cy, r));
}

// The factor 0.55 pulls a glyph drawn for the full grid inside the frame: the check mark, 5 to
// 19.5 wide, then spans about 8.2 to 16.1.
D inCircle(const D& inner) { return D().s(circle(12, 12, 10)).with(inner, 0.55); }
// The glyph is cut out of the disc and shows as a hole. The radius is 11 where the outlined circle
// has 10, because a stroke also extends outside its path and a fill does not.
D inCircleFilled(const D& inner) { return D().f(circle(12, 12, 11)).cut(inner, 0.55); }
D inSquare(const D& inner) { return D().s(rrect(2.5, 2.5, 19, 19, 4)).with(inner, 0.55); }

D playG() { return D().f(poly({{7, 3.5}, {7, 20.5}, {20.5, 12}}, true)); }
D pauseG() { return D().f(rrect(5.5, 4, 4.5, 16, 1)).f(rrect(14, 4, 4.5, 16, 1)); }
D checkG() { return D().s(poly({{5, 12.5}, {10, 17.5}, {19.5, 6}})); }
D xG() { return D().s(line(6, 6, 18, 18)).s(line(18, 6, 6, 18)); }
D plusG() { return D().s(line(12, 4, 12, 20)).s(line(4, 12, 20, 12)); }
D exclamationG() { return D().s(line(12, 4.5, 12, 14)).f(circle(12, 19, 1.9)); }
D infoG() { return D().f(circle(12, 5.5, 2)).s(line(12, 10, 12, 20)).s(line(9, 10, 12, 10)).s(line(9, 20, 15, 20)); }
D questionG() {
  // Runs clockwise from 160 degrees to -90, the lowest point of the circle at (12, 13.5). The stem
  // continues from there, so hook and stem are one unbroken stroke.
  QPainterPath p = arc(12, 8.5, 5, 160, -250);
  p.lineTo(12, 15);
  return D().s(p).f(circle(12, 20, 1.8));
}
D arrowDownG() { return D().s(arrow(12, 3, 12, 21, 7)); }
D arrowUpG() { return D().s(arrow(12, 21, 12, 3, 7)); }
D uturnG() {
  QPainterPath p(QPointF(19, 20));
  p.lineTo(19, 13);
  // Rounds the bend: the control point (19, 7) is the corner the two straight parts would meet in.
  p.quadTo(19, 7, 13, 7);
  p.lineTo(5, 7);
  return D().s(p).s(head(QPointF(5, 7), -1, 0, 5.5));
}
D clockwiseG() { return D().s(circularArrow(12, 12.5, 8.5, 350, -290)); }
// Ends at 190 + 290 = 480, the same as 120 degrees, so the gap and the head mirror those of
// clockwiseG().
D counterclockwiseG() { return D().s(circularArrow(12, 12.5, 8.5, 190, 290)); }
D trashG() {
  // The handle is an open shape whose ends rest on the lid at y = 6, and the can below narrows
  // from 13 units to 10.4.
  return D()
      .s(line(3.5, 6, 20.5, 6))
      .s(poly({{9, 6}, {9, 3}, {15, 3}, {15, 6}}))
      .s(poly({{5.5, 6}, {6.8, 21}, {17.2, 21}, {18.5, 6}}))
      .s(line(10, 10, 10, 17))
      .s(line(14, 10, 14, 17));
}
D cameraG() {
  // The hump on top is left open at the bottom; its ends lie on the body's upper edge at y = 7,
  // which already closes it.
  return D()
      .s(rrect(2, 7, 20, 13.5, 2.5))
      .s(poly({{7.5, 7}, {9.2, 4}, {14.8, 4}, {16.5, 7}}))
      .s(circle(12, 13.7, 3.6));
}
// The second path is the folded corner. It starts and ends on the slanted edge of the first, so
// the points (14, 2.5) and (19, 7.5) have to change in both.
D docG() { return D().s(poly({{5, 2.5}, {14, 2.5}, {19, 7.5}, {19, 21.5}, {5, 21.5}}, true)).s(poly({{14, 2.5}, {14, 7.5}, {19, 7.5}})); }
D windowG() { return D().s(rrect(2.5, 4.5, 19, 15, 2.5)).s(line(2.5, 9, 21.5, 9)); }
D folderG() { return D().s(poly({{2.5, 5}, {9, 5}, {11, 7.5}, {21.5, 7.5}, {21.5, 19.5}, {2.5, 19.5}}, true)); }
D driveG() { return D().s(rrect(2, 8, 20, 9, 2.5)).f(circle(17.5, 12.5, 1.3)); }
// The command key's sign: a square with a loop at each corner.
D commandG() {
  D d;
  d.s(rrect(8.5, 8.5, 7, 7, 0));
  // Naming std::pair in the first element gives the list its type; the remaining braces are
  // converted to it.
  for (auto [x, y] : {std::pair{5.5, 5.5}, {18.5, 5.5}, {5.5, 18.5}, {18.5, 18.5}}) d.s(circle(x, y, 3));
  return d;
}
D clockHandsG() { return D().s(poly({{12, 6}, {12, 12}, {16, 14.5}})); }
D leafShape() {
  QPainterPath p(QPointF(4, 20));
  p.cubicTo(2, 9, 10, 3, 21, 3);
  p.cubicTo(21, 14, 15, 21, 4, 20);
  p.closeSubpath();
  return D().f(p);
}
// The same curves as leafShape(), stroked instead of filled. Change both together, or "leaf" and
// "leaf.fill" no longer match.
D leafOutline() {
  QPainterPath p(QPointF(4, 20));
  p.cubicTo(2, 9, 10, 3, 21, 3);
  p.cubicTo(21, 14, 15, 21, 4, 20);
  p.closeSubpath();
  return D().s(p);
}
D personG() {
  QPainterPath shoulders(QPointF(5, 21));
  // An open curve, so no line is drawn along the bottom. It rises to about y = 15.8, clear of the
  // head, which ends at 11.5.
  shoulders.cubicTo(5, 14, 19, 14, 19, 21);
  return D().s(circle(12, 7.5, 4)).s(shoulders);
}
// The stubs at the left and the bottom are 3 units long. For (6, 3, 16, 12) the line starts at (6,
// 6) and ends at (19, 15), just clear of a front rectangle whose top is at 8 and right side at 18.
D rectBack(double x, double y, double w, double h) {
  // The edges of a rectangle behind another: only the top and the right side show.
  return D().s(poly({{x, y + 3}, {x, y}, {x + w, y}, {x + w, y + h}, {x + w - 3, y + h}}));
}
D gearG() {
  QPainterPath p;
  const int teeth = 8;
  // Four points make a tooth: two on the outer radius for its tip, two on the inner one for the
  // gap. With 8 teeth the points are 11.25 degrees apart, and the half step of 5.625 puts the
  // middle of a tooth at 11.25 degrees.
  for (int i = 0; i < teeth * 4; ++i) {
    const double a = 360.0 / (teeth * 4) * i + 360.0 / (teeth * 8);
    const double r = (i % 4 == 0 || i % 4 == 1) ? 10 : 7.5;
    QPointF pt = onCircle(12, 12, r, a);
    if (i == 0) p.moveTo(pt);
    else p.lineTo(pt);
  }
  p.closeSubpath();
  return D().s(p).s(circle(12, 12, 3.2));
}
D globeG() {
  QPainterPath meridian;
  meridian.addEllipse(QPointF(12, 12), 4.5, 10);
  // The upper and lower lines stay inside the outline: 5 units from the centre the circle of
  // radius 10 is about 8.7 wide to each side, and the lines reach 8.
  return D().s(circle(12, 12, 10)).s(meridian).s(line(2, 12, 22, 12)).s(line(4, 7, 20, 7)).s(line(4, 17, 20, 17));
}
D bellG() {
  QPainterPath p(QPointF(4, 17.5));
  p.lineTo(6, 15);
  p.lineTo(6, 10);
  // The curve does not reach its control points: with both at y = 2.5, the top of the bell is at
  // about 4.4.
  p.cubicTo(6, 2.5, 18, 2.5, 18, 10);
  p.lineTo(18, 15);
  p.lineTo(20, 17.5);
  p.closeSubpath();
  return D().s(p).s(line(10, 20.5, 14, 20.5));
}
D moonG() {
  QPainterPath moon = circle(10, 13, 8.5);
  // The crescent is one path with the second disc taken out of it, so it needs no cut step and
  // leaves nothing cleared around it.
  moon = moon.subtracted(circle(15.5, 9.5, 7));
  return D().f(moon);
}
D sparkle(double cx, double cy, double r) {
  // Eight points in turn, four tips at distance r and four waists between them. At r = 3.5 the
  // waists lie 1.05 from the centre in x and in y, which gives the thin points.
  return D().f(poly({{cx, cy - r}, {cx + r * 0.3, cy - r * 0.3}, {cx + r, cy}, {cx + r * 0.3, cy + r * 0.3},
                     {cx, cy + r}, {cx - r * 0.3, cy + r * 0.3}, {cx - r, cy}, {cx - r * 0.3, cy - r * 0.3}},
                    true));
}

using Maker = std::function<D()>;

const std::map<std::string, Drawing>& table() {
  // Built on the first call and unchanged after that, so pointers to its drawings stay valid while
  // the program runs.
  static const std::map<std::string, Drawing> t = [] {
    // Plain functions and lambdas both fit Maker. A new symbol needs one entry here; the key is
    // the exact, case-sensitive name that drawing() looks up.
    const std::vector<std::pair<std::string, Maker>> makers = {
        {"app.badge", [] { return D().s(rrect(2.5, 5.5, 16, 16, 4)).with(badge(18.5, 5.5, 3.8)); }},
        {"app.dashed", [] { return D().dashed(rrect(3, 3, 18, 18, 4.5)); }},
        {"arrow.clockwise", clockwiseG},
        {"arrow.clockwise.circle.fill", [] { return inCircleFilled(clockwiseG()); }},
        {"arrow.counterclockwise", counterclockwiseG},
        {"arrow.down.circle", [] { return inCircle(arrowDownG()); }},
        {"arrow.down.circle.fill", [] { return inCircleFilled(arrowDownG()); }},
        {"arrow.down.doc", [] { return docG().with(arrowDownG(), 0.5, 0, 2); }},
        {"arrow.down.right.and.arrow.up.left",
         [] { return D().s(arrow(3, 3, 10.5, 10.5)).s(arrow(21, 21, 13.5, 13.5)); }},
        {"arrow.right", [] { return D().s(arrow(3, 12, 21, 12, 7)); }},
        {"arrow.up.doc", [] { return docG().with(arrowUpG(), 0.5, 0, 2); }},
        {"arrow.up.left.and.arrow.down.right",
         [] { return D().s(arrow(10.5, 10.5, 3, 3)).s(arrow(13.5, 13.5, 21, 21)); }},
        {"arrow.uturn.backward", uturnG},
        {"arrow.uturn.backward.circle", [] { return inCircle(uturnG()); }},
        {"arrow.uturn.backward.circle.fill", [] { return inCircleFilled(uturnG()); }},
        {"bell.badge", [] { return bellG().with(badge(18.5, 5, 3.5)); }},
        {"briefcase",
         [] { return D().s(rrect(2, 7.5, 20, 13, 2.5)).s(poly({{8.5, 7.5}, {8.5, 4}, {15.5, 4}, {15.5, 7.5}})).s(line(2, 13, 22, 13)); }},
        {"camera", cameraG},
        {"camera.on.rectangle", [] { return D().s(rrect(1.5, 3.5, 21, 17, 2.5)).with(cameraG(), 0.55); }},
        {"camera.viewfinder",
         [] {
           // Four separate corners with open sides between them. The camera at half size takes up
           // x from 7 to 17, well inside the corners.
           return D()
               .s(poly({{2.5, 7.5}, {2.5, 2.5}, {7.5, 2.5}}))
               .s(poly({{16.5, 2.5}, {21.5, 2.5}, {21.5, 7.5}}))
               .s(poly({{21.5, 16.5}, {21.5, 21.5}, {16.5, 21.5}}))
               .s(poly({{7.5, 21.5}, {2.5, 21.5}, {2.5, 16.5}}))
               .with(cameraG(), 0.5);
         }},
        {"chart.bar.xaxis",
         [] { return D().f(rrect(4.5, 12, 3.5, 7, 0.8)).f(rrect(10.25, 5, 3.5, 14, 0.8)).f(rrect(16, 9, 3.5, 10, 0.8)).s(line(2.5, 21.5, 21.5, 21.5)); }},
        {"checkmark", checkG},
        {"checkmark.circle.fill", [] { return inCircleFilled(checkG()); }},
        {"chevron.left.forwardslash.chevron.right",
         [] { return D().s(poly({{7, 6.5}, {1.5, 12}, {7, 17.5}})).s(poly({{17, 6.5}, {22.5, 12}, {17, 17.5}})).s(line(14, 4.5, 10, 19.5)); }},
        {"chevron.up", [] { return D().s(poly({{4.5, 16}, {12, 8}, {19.5, 16}})); }},
        {"chevron.up.chevron.down", [] { return D().s(poly({{7, 9}, {12, 4}, {17, 9}})).s(poly({{7, 15}, {12, 20}, {17, 15}})); }},
        {"circle.lefthalf.filled",
         [] {
           QPainterPath half(QPointF(12, 2));
           // Sweeps 180 degrees counter-clockwise from the top, along the left side to (12, 22).
           // Closing the path adds the straight edge down the middle.
           half.arcTo(QRectF(2, 2, 20, 20), 90, 180);
           half.closeSubpath();
           return D().s(circle(12, 12, 10)).f(half);
         }},
        {"clock", [] { return D().s(circle(12, 12, 10)).with(clockHandsG()); }},
        {"clock.arrow.circlepath",
         [] { return D().s(circularArrow(12, 12, 10, 200, 310, 4)).with(clockHandsG(), 0.75); }},
        {"command", commandG},
        {"command.square", [] { return D().s(rrect(1.5, 1.5, 21, 21, 4.5)).with(commandG(), 0.7); }},
        {"cpu",
         [] {
           D d;
           d.s(rrect(5.5, 5.5, 13, 13, 2)).s(rrect(9.5, 9.5, 5, 5, 0.5));
           // Each value places one pin on all four sides. The pins run from the edge of the body,
           // at 5.5 or 18.5, out to 2 or 22.
           for (double v : {8.5, 12.0, 15.5}) {
             d.s(line(v, 2, v, 5.5)).s(line(v, 18.5, v, 22)).s(line(2, v, 5.5, v)).s(line(18.5, v, 22, v));
           }
           return d;
         }},
        {"cursorarrow.rays",
         [] {
           // The pointer's tip is at (9, 8) and the five rays point away from it. There are none
           // to the right, below or at the lower right, the side the pointer's body takes up.
           return D()
               .f(poly({{9, 8}, {9, 22}, {12.3, 18.8}, {14.6, 23}, {16.6, 22}, {14.4, 17.9}, {19, 17.6}}, true))
               .s(line(9, 1.5, 9, 4.5))
               .s(line(2, 8, 5, 8))
               .s(line(3.5, 2.5, 5.6, 4.6))
               .s(line(14.5, 2.5, 12.4, 4.6))
               .s(line(3.5, 13.5, 5.6, 11.4));
         }},
        {"desktopcomputer", [] { return D().s(rrect(2, 3, 20, 13.5, 2)).s(line(12, 16.5, 12, 20.5)).s(line(7.5, 20.5, 16.5, 20.5)); }},
        {"doc.text", [] { return docG().s(line(8, 11, 16, 11)).s(line(8, 14.5, 16, 14.5)).s(line(8, 18, 13, 18)); }},
        {"dock.arrow.up.rectangle",
         [] { return D().s(rrect(2, 3.5, 20, 17, 2.5)).s(line(6, 16.5, 18, 16.5)).s(arrow(12, 13, 12, 6.5, 3.5)); }},
        {"ellipsis", [] { return D().f(circle(4.5, 12, 2)).f(circle(12, 12, 2)).f(circle(19.5, 12, 2)); }},
        {"exclamationmark.arrow.circlepath",
         [] { return D().s(circularArrow(12, 12, 10, 110, -160, 4)).s(circularArrow(12, 12, 10, 290, -160, 4)).with(exclamationG(), 0.55); }},
        {"exclamationmark.circle.fill", [] { return inCircleFilled(exclamationG()); }},
        {"exclamationmark.triangle",
         [] { return D().s(poly({{12, 2.5}, {22, 20.5}, {2, 20.5}}, true)).with(exclamationG(), 0.55, 0, 2.5); }},
        {"exclamationmark.triangle.fill",
         [] { return D().f(poly({{12, 1.5}, {23, 21.5}, {1, 21.5}}, true)).cut(exclamationG(), 0.55, 0, 3); }},
        {"externaldrive.badge.plus",
         [] { return D().s(rrect(1.5, 9, 16, 9, 2.5)).f(circle(13.5, 13.5, 1.3)).s(line(19.5, 2, 19.5, 9)).s(line(16, 5.5, 23, 5.5)); }},
        {"folder", folderG},
        {"folder.badge.person.crop",
         [] { return folderG().cut(D().f(circle(17.5, 17, 6.5))).with(personG(), 0.4, 5.5, 5); }},
        {"gamecontroller",
         [] {
           // The outline is symmetrical about x = 12: for each point at x there is one at 24 - x.
           // A change on one side needs the same on the other to keep it even.
           QPainterPath body(QPointF(7, 6));
           body.lineTo(17, 6);
           body.cubicTo(22, 6, 23.5, 19, 20.5, 19.5);
           body.cubicTo(18.5, 20, 17, 16, 15.5, 15.5);
           body.lineTo(8.5, 15.5);
           body.cubicTo(7, 16, 5.5, 20, 3.5, 19.5);
           body.cubicTo(0.5, 19, 2, 6, 7, 6);
           body.closeSubpath();
           return D().s(body).s(line(7.5, 8.5, 7.5, 13)).s(line(5.25, 10.75, 9.75, 10.75)).f(circle(15.5, 9.5, 1.2)).f(circle(18, 12, 1.2));
         }},
        {"gearshape", gearG},
        {"hand.raised",
         [] {
           // The palm is an open path. Its right side runs on up to y = 7 and serves as the last
           // finger, the three lines are the others, and the thumb starts where the palm does, at
           // (6.5, 12).
           QPainterPath palm(QPointF(6.5, 12));
           palm.lineTo(6.5, 16);
           palm.cubicTo(6.5, 20, 9, 22, 12.5, 22);
           palm.cubicTo(16, 22, 18.5, 19.5, 18.5, 16);
           palm.lineTo(18.5, 7);
           return D()
               .s(palm)
               .s(line(9, 13, 9, 4.5))
               .s(line(12, 12, 12, 2.5))
               .s(line(15, 12, 15, 3.5))
               .s(line(6.5, 12, 3.5, 9.5));
         }},
        {"info.circle", [] { return inCircle(infoG()); }},
        {"info.circle.fill", [] { return inCircleFilled(infoG()); }},
        {"internaldrive", driveG},
        {"keyboard",
         [] {
           D d;
           d.s(rrect(1.5, 5.5, 21, 13, 2.5));
           for (double x : {5.5, 9.0, 12.5, 16.0, 19.0}) d.f(circle(x, 9.3, 1));
           // The second row has a key at each end alone, which leaves the middle clear above the
           // long bar at y = 15.
           for (double x : {5.5, 19.0}) d.f(circle(x, 12.3, 1));
           return d.s(line(8, 15, 16, 15));
         }},
        {"leaf", [] { return leafOutline().s(line(4, 20, 14, 10)); }},
        {"leaf.fill", [] { return leafShape().cut(D().s(line(4, 20, 14, 10))); }},
        {"line.3.horizontal.decrease.circle",
         [] { return D().s(circle(12, 12, 10)).s(line(6.5, 8.5, 17.5, 8.5)).s(line(8.5, 12, 15.5, 12)).s(line(10.5, 15.5, 13.5, 15.5)); }},
        {"link",
         [] {
           // Turns both links about the grid's centre. As y points down, -45 degrees lifts the
           // right end. The links are laid out flat and overlap from x = 10 to 14; their radius of
           // 3.5 is half the height, so the ends are fully round.
           QTransform t;
           t.translate(12, 12);
           t.rotate(-45);
           t.translate(-12, -12);
           return D().s(t.map(rrect(2, 8.5, 12, 7, 3.5))).s(t.map(rrect(10, 8.5, 12, 7, 3.5)));
         }},
        {"list.bullet",
         [] {
           D d;
           for (double y : {5.5, 12.0, 18.5}) d.f(circle(4, y, 1.7)).s(line(8.5, y, 21.5, y));
           return d;
         }},
        {"list.clipboard",
         [] {
           // The board's outline is open at the top from x = 8 to 16, where the clip sits, so no
           // line runs through the clip.
           return D()
               .s(poly({{8, 4}, {4.5, 4}, {4.5, 22}, {19.5, 22}, {19.5, 4}, {16, 4}}))
               .s(rrect(8, 2, 8, 4, 1.5))
               .f(circle(8, 11, 1))
               .s(line(11, 11, 16.5, 11))
               .f(circle(8, 16, 1))
               .s(line(11, 16, 16.5, 16));
         }},
        {"location.fill", [] { return D().f(poly({{21.5, 2.5}, {2.5, 11}, {11.5, 12.5}, {13, 21.5}}, true)); }},
        {"lock",
         [] { return D().s(rrect(4.5, 10.5, 15, 11, 2.5)).s(arc(12, 9.5, 5, 0, 180)).s(line(7, 9.5, 7, 10.5)).s(line(17, 9.5, 17, 10.5)).f(circle(12, 16, 1.5)); }},
        {"macwindow", windowG},
        {"macwindow.on.rectangle", [] { return rectBack(7, 2.5, 15, 12).with(windowG(), 0.72, -3, 3.5); }},
        {"magnifyingglass", [] { return D().s(circle(10, 10, 7)).s(line(15, 15, 21, 21)); }},
        {"menubar.dock.rectangle",
         [] { return D().s(rrect(2, 3.5, 20, 17, 2.5)).s(line(2, 7.5, 22, 7.5)).f(rrect(6.5, 15.5, 11, 2.5, 1)); }},
        {"minus", [] { return D().s(line(4, 12, 20, 12)); }},
        {"moon.zzz",
         [] { return moonG().s(poly({{14, 3}, {18, 3}, {14, 7}, {18, 7}})).s(poly({{19, 9.5}, {22, 9.5}, {19, 12.5}, {22, 12.5}})); }},
        {"network", globeG},
        {"network.slash", [] { return globeG().cut(D().s(line(3, 1, 23, 21))).s(line(3, 3, 21, 21)); }},
        {"opticaldisc", [] { return D().s(circle(12, 12, 10)).s(circle(12, 12, 2.5)).s(arc(12, 12, 6.5, 100, 70)); }},
        {"pause.circle.fill", [] { return inCircleFilled(pauseG()); }},
        {"pause.fill", pauseG},
        {"pencil",
         [] { return D().s(poly({{16, 3}, {21, 8}, {8, 21}, {3, 21}, {3, 16}}, true)).s(line(13.5, 5.5, 18.5, 10.5)); }},
        {"play.fill", playG},
        {"playpause.fill",
         [] { return D().f(poly({{1.5, 6}, {1.5, 18}, {11, 12}}, true)).f(rrect(13.5, 6, 3.5, 12, 0.8)).f(rrect(19, 6, 3.5, 12, 0.8)); }},
        {"plus", plusG},
        {"plus.rectangle.on.rectangle",
         [] { return rectBack(6, 3, 16, 12).s(rrect(2, 8, 16, 12, 2)).with(plusG(), 0.45, -2, 2); }},
        {"plus.square.on.square",
         [] { return rectBack(7.5, 2, 14.5, 14.5).s(rrect(2, 7.5, 14.5, 14.5, 2.5)).with(plusG(), 0.45, -2.75, 2.75); }},
        {"power", [] { return D().s(arc(12, 13, 8.5, 60, -300)).s(line(12, 2, 12, 11)); }},
        {"questionmark.circle", [] { return inCircle(questionG()); }},
        {"rectangle.grid.1x2", [] { return D().s(rrect(3, 3, 18, 8, 1.8)).s(rrect(3, 13, 18, 8, 1.8)); }},
        {"rectangle.on.rectangle", [] { return rectBack(6, 3, 16, 12).s(rrect(2, 8, 16, 12, 2)); }},
        {"shippingbox",
         [] {
           // The last line crosses the lid from the middle of one edge to the middle of the
           // opposite one: halfway between (3, 6.5) and (12, 2) is (7.5, 4.25), drawn as 4.3.
           return D()
               .s(poly({{12, 2}, {21, 6.5}, {21, 17.5}, {12, 22}, {3, 17.5}, {3, 6.5}}, true))
               .s(poly({{3, 6.5}, {12, 11}, {21, 6.5}}))
               .s(line(12, 11, 12, 22))
               .s(line(7.5, 4.3, 16.5, 8.8));
         }},
        {"slider.horizontal.3",
         [] {
           D d;
           // The pairs hold y first, then x. In each row the line comes first, the cut then opens
           // it around the knob, and the knob is filled last; the radii 3.4 and 2.4 leave a gap of
           // 1. Rows are 6.5 apart, so a cut does not reach the line of another row.
           for (auto [y, x] : {std::pair{5.5, 15.5}, {12.0, 8.0}, {18.5, 13.0}})
             d.s(line(2.5, y, 21.5, y)).cut(D().f(circle(x, y, 3.4))).f(circle(x, y, 2.4));
           return d;
         }},
        {"square.grid.2x2",
         [] {
           D d;
           // Squares of 8.5 starting at 2.5 and 13 leave 2 units between them and the same margin
           // on both sides of the grid.
           for (double y : {2.5, 13.0})
             for (double x : {2.5, 13.0}) d.s(rrect(x, y, 8.5, 8.5, 2));
           return d;
         }},
        {"stop.fill", [] { return D().f(rrect(4.5, 4.5, 15, 15, 2.5)); }},
        {"text.alignleft",
         [] { return D().s(line(3, 5, 21, 5)).s(line(3, 10, 15, 10)).s(line(3, 15, 21, 15)).s(line(3, 20, 12, 20)); }},
        {"textformat",
         [] {
           // The crossbar follows the slanted legs, which are at x = 3.75 and 11.25 when y is 14.
           // The stem of the small letter touches its bowl: 18.5 + 3.2 = 21.7.
           return D()
               .s(poly({{1.5, 20}, {7.5, 4}, {13.5, 20}}))
               .s(line(4, 14, 11, 14))
               .s(circle(18.5, 16.5, 3.2))
               .s(line(21.7, 12.5, 21.7, 20));
         }},
        {"trash", trashG},
        {"trash.circle.fill", [] { return inCircleFilled(trashG()); }},
        {"trash.square", [] { return inSquare(trashG()); }},
        {"tray.and.arrow.down",
         [] {
           // The inner lip begins and ends at the tray's upper corners and dips to 16.5 between
           // them, leaving room below the arrow's tip at y = 12.
           return D()
               .s(poly({{2.5, 13}, {2.5, 21}, {21.5, 21}, {21.5, 13}}))
               .s(poly({{2.5, 13}, {7.5, 13}, {9, 16.5}, {15, 16.5}, {16.5, 13}, {21.5, 13}}))
               .s(arrow(12, 2, 12, 12, 4.5));
         }},
        {"wand.and.stars",
         [] { return D().s(line(3, 21, 14.5, 9.5)).with(sparkle(18.5, 5, 3.5)).with(sparkle(9, 4.5, 2.5)).with(sparkle(19.5, 14.5, 2.5)); }},
        {"wrench.and.screwdriver",
         [] {
           // The arc is the wrench's jaw. It runs from 100 degrees through 280 to 20, which leaves
           // an opening of 80 degrees facing the upper right.
           return D()
               .s(line(4, 20, 13, 11))
               .s(arc(16, 8, 4.2, 100, 280))
               .s(line(20, 20, 11.5, 11.5))
               .f(poly({{9, 9}, {11.5, 11.5}, {10.5, 12.5}, {8, 10}}, true))
               .f(rrect(17, 17, 5, 5, 1.5));
         }},
        {"xmark", xG},
        {"xmark.octagon",
         [] {
           QPainterPath oct;
           for (int i = 0; i < 8; ++i) {
             // Starting at 22.5 degrees puts corners at 67.5 and 112.5, so the top edge is level;
             // starting at 0 would stand the shape on a corner.
             QPointF pt = onCircle(12, 12, 10.5, 22.5 + 45 * i);
             if (i == 0) oct.moveTo(pt);
             else oct.lineTo(pt);
           }
           oct.closeSubpath();
           return D().s(oct).with(xG(), 0.5);
         }},
        {"xmark.square", [] { return inSquare(xG()); }},
    };
    std::map<std::string, Drawing> m;
    // emplace() keeps the first entry for a name, so a second one with the same name would be
    // dropped without notice. Each maker runs once and its steps are stored.
    for (const auto& [name, make] : makers) m.emplace(name, make().steps);
    return m;
  }();
  return t;
}

}  // namespace

// Gives null for an unknown name, so check the result before use. The table keeps ownership of the
// drawing.
const Drawing* drawing(const std::string& name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

const std::vector<std::string>& names() {
  static const std::vector<std::string> n = [] {
    std::vector<std::string> v;
    // The map iterates in key order, so the names come out sorted whatever the order of the
    // entries above.
    for (const auto& [name, drawing] : table()) v.push_back(name);
    return v;
  }();
  return n;
}

}  // namespace ui::symbols
