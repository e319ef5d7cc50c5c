/*
 * Checks how fonts measure text and how controls use them, mostly by comparing one result with
 * another instead of with fixed pixel sizes, which depend on the installed fonts. The first tests
 * ask NSFont alone for widths, line heights, weights and fallback sizes. The later ones give fonts
 * to labels, fields, buttons and text views, then read back displayedLines, fittingSize, a grabbed
 * picture or the Qt widget's font. Setter order matters in several tests, since each step starts
 * from the frame, line limit and break mode the previous one left.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <cmath>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Font.h"
#include "platform/ui/TextView.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class FontTest : public UITest {};

// More than one byte in UTF-8, so it is kept as a string and looked for with find, not as a single
// char.
const std::string kEllipsis = "\u2026";

// Searching backwards from position 0 can match only at index 0, so the rest of the string is
// never scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test has to come first: with a suffix longer than s the unsigned subtraction would
  // wrap round, and compare would throw std::out_of_range for a start past the end.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Rows of the picture that hold dark ink (text drawn black on white).
int inkHeight(QWidget* widget) {
  QImage picture = widget->grab().toImage();
  // -1 stands for no dark row found yet.
  int top = -1, bottom = -1;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qGray(picture.pixel(x, y)) < 100) {
        // Only the first dark row sets top, while every dark row moves bottom down. The result is
        // the span between them, blank rows included: first ink in row 12 and last in row 20 give
        // 9.
        if (top < 0) top = y;
        bottom = y;
        // One dark pixel is enough for the row, so the rest of it is skipped; this leaves only the
        // loop over x.
        break;
      }
  return top < 0 ? 0 : bottom - top + 1;
}

TEST_F(FontTest, TextGrowsWithThePointSizeInEveryDesign) {
  const std::string text = "Duraklatıldı 0123";
  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list has no common element type to loop over.
  for (auto make : {+[](double s) { return NSFont::systemFontOfSize(s); },
                    +[](double s) { return NSFont::boldSystemFontOfSize(s); },
                    +[](double s) { return NSFont::monospacedDigitSystemFontOfSize(s); },
                    +[](double s) { return NSFont::monospacedSystemFontOfSize(s); },
                    +[](double s) { return NSFont::menuFontOfSize(s); }}) {
    const CGSize small = make(11).sizeOfString(text), large = make(26).sizeOfString(text);
    // 26 / 11 is about 2.36, so asking for more than double leaves some room for rounding of the
    // glyph sizes.
    EXPECT_GT(large.width, small.width * 2);
    EXPECT_GT(large.height, small.height * 2);
    EXPECT_GT(make(26).lineHeight(), make(11).lineHeight());
  }
  // One pixel per point: a 20-point line is about 20 pixels high, not Qt's points at 96 dpi.
  const double line = NSFont::systemFontOfSize(20).lineHeight();
  EXPECT_GE(line, 20);
  // Were points taken at 96 dpi, 20 of them would be 20 * 96 / 72, about 26.7 pixels, already past
  // this bound.
  EXPECT_LT(line, 26);
  // A newline stacks lines.
  const NSFont f = NSFont::systemFontOfSize(13);
  EXPECT_DOUBLE_EQ(f.sizeOfString("a\nb").height, 2 * f.sizeOfString("a").height);
}

TEST_F(FontTest, WeightsReachTheToolkitAndTheDrawing) {
  // Both columns run from lightest to heaviest. The names cross at the light end: ultraLight is
  // the lightest here and pairs with Qt's Thin, while thin pairs with ExtraLight.
  const std::pair<NSFontWeight, int> table[] = {
      {NSFontWeight::ultraLight, QFont::Thin}, {NSFontWeight::thin, QFont::ExtraLight},
      {NSFontWeight::light, QFont::Light},     {NSFontWeight::regular, QFont::Normal},
      {NSFontWeight::medium, QFont::Medium},   {NSFontWeight::semibold, QFont::DemiBold},
      {NSFontWeight::bold, QFont::Bold},       {NSFontWeight::heavy, QFont::ExtraBold},
      {NSFontWeight::black, QFont::Black},
  };
  for (auto [weight, qt] : table) EXPECT_EQ(int(toQFont(NSFont::systemFontOfSize(13, weight)).weight()), qt);
  EXPECT_EQ(NSFont::boldSystemFontOfSize(13).weight(), NSFontWeight::bold);
  // The bold face is really used: its strokes are wider.
  const std::string text = "Anlık Görüntü Al";
  EXPECT_GT(NSFont::boldSystemFontOfSize(15).sizeOfString(text).width,
            NSFont::systemFontOfSize(15).sizeOfString(text).width);
}

TEST_F(FontTest, MonospacedFontsKeepTheirWidths) {
  const NSFont digits = NSFont::monospacedDigitSystemFontOfSize(11);
  EXPECT_DOUBLE_EQ(digits.sizeOfString("CPU %11").width, digits.sizeOfString("CPU %00").width);
  EXPECT_DOUBLE_EQ(digits.sizeOfString("1").width, digits.sizeOfString("8").width);
  const NSFont mono = NSFont::monospacedSystemFontOfSize(12, NSFontWeight::medium);
  EXPECT_DOUBLE_EQ(mono.sizeOfString("iiii").width, mono.sizeOfString("MMMM").width);
  // The proportional system font is not monospaced.
  const NSFont plain = NSFont::systemFontOfSize(12);
  EXPECT_LT(plain.sizeOfString("iiii").width, plain.sizeOfString("MMMM").width);
}

TEST_F(FontTest, SizesOutsideReasonFallBack) {
  EXPECT_EQ(NSFont::systemFontSize(), 13);
  EXPECT_EQ(NSFont::menuFontOfSize(0).pointSize(), 14);
  EXPECT_EQ(NSFont::menuFontOfSize(12).pointSize(), 12);
  EXPECT_EQ(NSFont::systemFontOfSize(-3).pointSize(), 13);
  // NaN compares false with everything, so a check such as "size <= 0" does not catch it; it needs
  // its own handling, as infinity does.
  EXPECT_EQ(NSFont::systemFontOfSize(std::nan("")).pointSize(), 13);
  EXPECT_EQ(NSFont::systemFontOfSize(INFINITY).pointSize(), 13);
  // A huge but finite size is held to a limit, unlike the sizes above, which give way to the
  // default of 13.
  EXPECT_LE(NSFont::systemFontOfSize(1e9).pointSize(), 512);
}

TEST_F(FontTest, OneLineLabelsTruncateWhereTheirModeSays) {
  const std::string path = "/Users/ayse/Sanal Makineler/Windows 11 Pro ARM.vm/disk.img";
  // byClipping expects both ends kept and nothing shortened, because displayedLines then reports
  // the whole string even though it is wider than the frame.
  struct Case {
    NSLineBreakMode mode;
    bool keepsStart, keepsEnd, shortened;
  } cases[] = {
      {NSLineBreakMode::byTruncatingTail, true, false, true},
      {NSLineBreakMode::byTruncatingMiddle, true, true, true},
      {NSLineBreakMode::byTruncatingHead, false, true, true},
      {NSLineBreakMode::byClipping, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    auto label = NSTextField::labelWithString(path);
    label->setFont(NSFont::systemFontOfSize(11));
    label->setLineBreakMode(c.mode);
    label->setFrameSize({180, 16});
    auto lines = label->displayedLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(kEllipsis) != std::string::npos, c.shortened);
    EXPECT_EQ(startsWith(lines[0], "/Users"), c.keepsStart);
    EXPECT_EQ(endsWith(lines[0], "disk.img"), c.keepsEnd);
    if (c.shortened) {
      // Measured with the ellipsis included and in the label's own font, the line must be at most
      // 176 wide, four less than the frame.
      EXPECT_LE(NSFont::systemFontOfSize(11).sizeOfString(lines[0]).width, 180 - 4);
    }
    // Wide enough, nothing is shortened.
    label->setFrameSize({label->fittingSize().width, 16});
    EXPECT_EQ(label->displayedLines(), std::vector<std::string>{path});
  }
}

TEST_F(FontTest, AnEditableFieldShortensItsTextOnlyWhileNotEdited) {
  auto w = window(CGRect(0, 0, 400, 200));
  w->makeKeyAndOrderFront();
  const std::string path = "/Users/ayse/Sanal Makineler/Windows 11 Pro ARM.vm/disk.img";
  auto field = NSTextField::make(path);
  auto other = NSTextField::make("başka");
  field->setFrame(CGRect(10, 10, 160, 24));
  other->setFrame(CGRect(10, 50, 160, 24));
  w->contentView()->addSubview(field);
  w->contentView()->addSubview(other);
  EXPECT_EQ(field->displayedLines(), std::vector<std::string>{path});  // clipping until a mode is set
  field->setLineBreakMode(NSLineBreakMode::byTruncatingMiddle);
  auto shown = field->displayedLines();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find(kEllipsis), std::string::npos);
  // The field is narrower than the label in the test above, so fewer characters are asked for at
  // each end.
  EXPECT_TRUE(startsWith(shown[0], "/Us")) << shown[0];
  EXPECT_TRUE(endsWith(shown[0], ".img")) << shown[0];
  EXPECT_EQ(field->stringValue(), path);  // only the drawing is shortened
  // Being edited, the field shows its whole text.
  ASSERT_TRUE(w->makeFirstResponder(field));
  // Pending events run before the text is read, here and after the focus moves on.
  NSApplication::shared().pump();
  EXPECT_EQ(field->displayedLines(), std::vector<std::string>{path});
  // Giving the focus to the second field ends the editing of the first, which then shortens its
  // text again.
  ASSERT_TRUE(w->makeFirstResponder(other));
  NSApplication::shared().pump();
  EXPECT_NE(field->displayedLines()[0].find(kEllipsis), std::string::npos);
}

TEST_F(FontTest, WrappingLabelsKeepTheirLineLimitAndTruncateTheLastLine) {
  const std::string body =
      "Windows güncellemeleri yükleniyor. Bilgisayarınızı kapatmayın; bu işlem birkaç dakika sürebilir ve "
      "sanal makine bir kez yeniden başlayabilir.";
  auto label = NSTextField::labelWithString(body);
  label->setFont(NSFont::systemFontOfSize(12));
  label->setWraps(true);
  label->setLineBreakMode(NSLineBreakMode::byTruncatingTail);
  label->setFrameSize({270, 200});
  const auto all = label->displayedLines();
  // More than two lines are needed here, or the limit of two set below would cut nothing off.
  ASSERT_GT(all.size(), 2u);
  for (auto& line : all) EXPECT_EQ(line.find(kEllipsis), std::string::npos);

  label->setMaximumNumberOfLines(2);
  const auto two = label->displayedLines();
  ASSERT_EQ(two.size(), 2u);
  // The limit must not change how the text breaks: the first line stays as it was and only the
  // last one is altered.
  EXPECT_EQ(two[0], all[0]);
  EXPECT_TRUE(endsWith(two[1], kEllipsis)) << two[1];

  // A frame one line high shows one line, truncated, whatever the limit.
  label->setFrameSize({270, NSFont::systemFontOfSize(12).lineHeight()});
  const auto one = label->displayedLines();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(endsWith(one[0], kEllipsis));

  // A word-wrapping label over its limit cuts the rest off without a mark.
  label->setFrameSize({270, 200});
  label->setLineBreakMode(NSLineBreakMode::byWordWrapping);
  const auto cut = label->displayedLines();
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].find(kEllipsis), std::string::npos);
}

TEST_F(FontTest, FittingSizeFollowsFontWidthAndLineLimit) {
  auto small = NSTextField::labelWithString("Duraklatıldı");
  auto large = NSTextField::labelWithString("Duraklatıldı");
  small->setFont(NSFont::systemFontOfSize(11));
  large->setFont(NSFont::systemFontOfSize(26, NSFontWeight::semibold));
  const CGSize s = small->fittingSize(), l = large->fittingSize();
  EXPECT_GT(l.width, s.width * 2);
  EXPECT_GT(l.height, s.height * 2);
  EXPECT_GE(s.height, NSFont::systemFontOfSize(11).lineHeight());

  const std::string note =
      "Yeni bir seyrek disk oluşturulur; kurulum medyası takılmaz. İşletim sistemini sonra Yapılandırma > "
      "Donanım'dan bir ISO takarak ya da ağdan kurabilirsiniz.";
  auto wrapping = NSTextField::labelWithString(note);
  wrapping->setFont(NSFont::systemFontOfSize(11));
  // Without a preferred width a wrapping label asks for one line.
  wrapping->setWraps(true);
  // The fitting height is expected in whole points, rounded up.
  const double line = std::ceil(NSFont::systemFontOfSize(11).lineHeight());
  EXPECT_EQ(wrapping->fittingSize().height, line);
  wrapping->setPreferredMaxLayoutWidth(300);
  const CGSize wrapped = wrapping->fittingSize();
  EXPECT_LE(wrapped.width, 300);
  EXPECT_GE(wrapped.height, 2 * line);
  wrapping->setMaximumNumberOfLines(2);
  // The total is rounded once, not line by line: with a line height of 13.2, two lines give
  // ceil(26.4) = 27, not 2 * 14 = 28.
  EXPECT_LE(wrapping->fittingSize().height, std::ceil(2 * NSFont::systemFontOfSize(11).lineHeight()));
  // A one-line label ignores the preferred width.
  auto plain = NSTextField::labelWithString(note);
  plain->setFont(NSFont::systemFontOfSize(11));
  plain->setPreferredMaxLayoutWidth(300);
  EXPECT_GT(plain->fittingSize().width, 300);
  EXPECT_EQ(plain->fittingSize().height, line);

  // sizeToFit keeps the origin; the label then shows its text whole.
  large->setFrame(CGRect(10, 20, 40, 10));
  large->setLineBreakMode(NSLineBreakMode::byTruncatingTail);
  large->sizeToFit();
  EXPECT_EQ(large->frame().origin, (CGPoint{10, 20}));
  // l was measured before the frame and the truncating mode were set, so neither may influence the
  // fitting size.
  EXPECT_EQ(large->frame().size, l);
  EXPECT_EQ(large->displayedLines(), std::vector<std::string>{"Duraklatıldı"});
}

TEST_F(FontTest, LabelsButtonsAndTextViewsDrawInTheirFont) {
  auto w = window(CGRect(0, 0, 500, 300));
  w->makeKeyAndOrderFront();
  auto small = NSTextField::labelWithString("Duraklatıldı");
  auto large = NSTextField::labelWithString("Duraklatıldı");
  small->setFont(NSFont::systemFontOfSize(11));
  large->setFont(NSFont::systemFontOfSize(26, NSFontWeight::semibold));
  for (auto& l : {small, large}) {
    // 40 is high enough for the 26-point text, so the ink measured below is not cut by the frame.
    l->setFrameSize({300, 40});
    w->contentView()->addSubview(l);
  }
  const int smallInk = inkHeight(small->backing().widget), largeInk = inkHeight(large->backing().widget);
  // inkHeight gives 0 for an empty picture, and against 0 the comparison below would pass with
  // almost any ink.
  EXPECT_GT(smallInk, 5);
  EXPECT_GT(largeInk, smallInk * 2);

  auto button = NSButton::make("Pencereyi Göster");
  const double before = button->fittingSize().width;
  button->setFont(NSFont::systemFontOfSize(20));
  EXPECT_EQ(button->font(), NSFont::systemFontOfSize(20));
  EXPECT_GT(button->fittingSize().width, before);

  auto notes = NSTextView::make();
  notes->setFont(NSFont::systemFontOfSize(15, NSFontWeight::medium));
  auto* edit = qobject_cast<QPlainTextEdit*>(notes->backing().widget.data());
  // The cast gives null when the widget is of another class; stopping here keeps the next line
  // from dereferencing it.
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->font(), toQFont(NSFont::systemFontOfSize(15, NSFontWeight::medium)));
}

}  // namespace
