/*
 * Builds font values from a size, a weight and a design, turns them into Qt fonts, and measures
 * and breaks text with the result. The factory methods pass their size through saneSize before the
 * private constructor stores it, and toQFont is where such a value meets Qt. lineHeight and
 * sizeOfString convert again on each call and keep nothing between calls. layoutTextLines takes a
 * ready QFont, so a caller converts first and then lays out.
 */
#include "platform/ui/Font.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QScreen>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "platform/ui/Backing.h"

namespace ui {

namespace {

constexpr double kSystemFontSize = 13;
constexpr double kMenuFontSize = 14;
// Beyond this a size is a caller's mistake; Qt would try to build glyphs of any size.
constexpr double kMaxPointSize = 512;

// Negating the comparison also catches NaN, which compares false with everything. Zero, -3, NaN
// and infinity give the fallback, while 900 is cut to 512.
double saneSize(double size, double fallback) {
  if (!(size > 0) || !std::isfinite(size)) return fallback;
  return std::min(size, kMaxPointSize);
}

// The two lightest names cross over between the scales: ultraLight is the lightest weight here and
// Thin is the lightest in Qt, so the order from light to heavy is kept.
QFont::Weight qtWeight(NSFontWeight weight) {
  switch (weight) {
    case NSFontWeight::ultraLight: return QFont::Thin;
    case NSFontWeight::thin: return QFont::ExtraLight;
    case NSFontWeight::light: return QFont::Light;
    case NSFontWeight::regular: return QFont::Normal;
    case NSFontWeight::medium: return QFont::Medium;
    case NSFontWeight::semibold: return QFont::DemiBold;
    case NSFontWeight::bold: return QFont::Bold;
    case NSFontWeight::heavy: return QFont::ExtraBold;
    case NSFontWeight::black: return QFont::Black;
  }
  return QFont::Normal;
}

// Whether the family's ten digits share one advance (most sans faces use tabular figures).
bool digitsAreTabular(const QFont& font) {
  // The tolerance below absorbs rounding in fractional advances, so digits that differ by less
  // than a hundredth of a pixel still count as equal.
  QFontMetricsF metrics(font);
  const double first = metrics.horizontalAdvance(QLatin1Char('0'));
  for (char c = '1'; c <= '9'; ++c)
    if (std::abs(metrics.horizontalAdvance(QLatin1Char(c)) - first) > 0.01) return false;
  return true;
}

}  // namespace

NSFont::NSFont(double size, NSFontWeight weight, Design design) : pointSize_(size), weight_(weight), design_(design) {}

double NSFont::systemFontSize() { return kSystemFontSize; }

double NSFont::systemFontSizeForControlSize(NSControlSize size) {
  switch (size) {
    case NSControlSize::small: return 11;
    case NSControlSize::mini: return 9;
    // Both sizes leave the switch and take the standard size returned below it.
    case NSControlSize::regular:
    case NSControlSize::large: break;
  }
  return kSystemFontSize;
}

NSFont NSFont::systemFontOfSize(double size, NSFontWeight weight) {
  return NSFont(saneSize(size, kSystemFontSize), weight, Design::system);
}

NSFont NSFont::boldSystemFontOfSize(double size) { return systemFontOfSize(size, NSFontWeight::bold); }

NSFont NSFont::monospacedDigitSystemFontOfSize(double size, NSFontWeight weight) {
  return NSFont(saneSize(size, kSystemFontSize), weight, Design::monospacedDigit);
}

NSFont NSFont::monospacedSystemFontOfSize(double size, NSFontWeight weight) {
  return NSFont(saneSize(size, kSystemFontSize), weight, Design::monospaced);
}

NSFont NSFont::menuFontOfSize(double size) {
  return NSFont(saneSize(size, kMenuFontSize), NSFontWeight::regular, Design::menu);
}

QFont toQFont(const NSFont& font) {
  // The application has to exist before its default font, the font database or the screen is asked
  // for.
  ensureQtApplication();
  QFont system = QApplication::font();
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // A fixed-pitch family is asked for by name; fontconfig may answer with a proportional one.
  fixed.setFixedPitch(true);
  fixed.setStyleHint(QFont::Monospace);
  QFont q = font.design() == NSFont::Design::monospaced ? fixed : system;
  // The system face is kept when its digits already line up; the fixed-pitch face stands in just
  // for a face whose digits differ in width.
  if (font.design() == NSFont::Design::monospacedDigit && !digitsAreTabular(q)) q = fixed;
  // Points of the layer are pixels; Qt's points follow the screen's dots per inch.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96;
  // Undoes Qt's scaling by dots per inch: 13 at 96 dpi becomes 13 * 72 / 96 = 9.75 Qt points,
  // which Qt draws 13 pixels high.
  q.setPointSizeF(font.pointSize() * 72.0 / dpi);
  q.setWeight(qtWeight(font.weight()));
  return q;
}

double NSFont::lineHeight() const { return QFontMetricsF(toQFont(*this)).height(); }

CGSize NSFont::sizeOfString(const std::string& text) const {
  QFontMetricsF metrics(toQFont(*this));
  // Empty parts are kept, so an empty text measures as one line of width 0, and "a\n" is two lines
  // high.
  const QStringList lines = qs(text).split(QLatin1Char('\n'));
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  return CGSize{width, metrics.height() * double(lines.size())};
}

// Returns the lines to draw, from the top, with at most maxLines of them when that is positive.
// Newlines always end a line; wrapping inside a paragraph needs both the request's flag and a
// positive width.
std::vector<QString> layoutTextLines(const QString& text, const QFont& font, const TextLayoutRequest& request) {
  QFontMetricsF metrics(font);
  const double width = request.width;
  const bool wraps = request.wraps && width > 0;
  // Zero or a negative count means no limit.
  const size_t maxLines = request.maxLines > 0 ? size_t(request.maxLines) : SIZE_MAX;
  auto elide = [&](const QString& line, NSLineBreakMode mode) {
    // Without a positive width there is nothing to fit into, so the line comes back whole.
    if (width <= 0 || metrics.horizontalAdvance(line) <= width) return line;
    switch (mode) {
      case NSLineBreakMode::byTruncatingHead: return metrics.elidedText(line, Qt::ElideLeft, width);
      case NSLineBreakMode::byTruncatingTail: return metrics.elidedText(line, Qt::ElideRight, width);
      case NSLineBreakMode::byTruncatingMiddle: return metrics.elidedText(line, Qt::ElideMiddle, width);
      default: return line;  // clipped by the drawing
    }
  };

  std::vector<QString> out;
  const QStringList paragraphs = text.split(QLatin1Char('\n'));
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    const QString& paragraph = paragraphs[p];
    if (!wraps) {
      // Each paragraph is one line here, and the limit is tested before adding, so paragraphs past
      // it are dropped.
      if (out.size() == maxLines) break;
      out.push_back(elide(paragraph, request.mode));
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(request.mode == NSLineBreakMode::byCharWrapping ? QTextOption::WrapAnywhere
                                                                        : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width decides where the line ends, so it must be set before the line's length is read
      // or the next line is created.
      line.setLineWidth(width);
      // True for the last line allowed: with maxLines 2 this holds once one line is stored.
      if (out.size() + 1 == maxLines) {
        // The last line the label may show: the rest of the text, shortened as the mode says
        // (a wrapping mode cuts it off).
        QString rest = paragraph.mid(line.textStart());
        // Later paragraphs are joined on with spaces, so a shortened last line can run on past a
        // newline until the width is used up.
        for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
        // Asking for one more line shows whether this paragraph has text left; the extra line
        // itself is not used.
        const bool more = layout.createLine().isValid() || p + 1 < paragraphs.size();
        if (more) {
          // The last of several wrapped lines continues the one above, so shortening at the head
          // or the middle becomes shortening at the tail.
          const NSLineBreakMode mode =
              request.mode == NSLineBreakMode::byTruncatingHead || request.mode == NSLineBreakMode::byTruncatingMiddle
                  ? NSLineBreakMode::byTruncatingTail
                  : request.mode;
          out.push_back(mode == NSLineBreakMode::byTruncatingTail ? elide(rest, mode)
                                                                  : paragraph.mid(line.textStart(), line.textLength()));
        } else {
          out.push_back(paragraph.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        return out;
      }
      // The space a line was broken at is not drawn.
      QString shown = paragraph.mid(line.textStart(), line.textLength());
      while (!shown.isEmpty() && shown.back().isSpace()) shown.chop(1);
      out.push_back(shown);
    }
    layout.endLayout();
    if (out.size() >= maxLines) break;
  }
  return out;
}

}  // namespace ui
