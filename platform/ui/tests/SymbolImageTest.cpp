/*
 * Checks the drawn symbol images twice over: first as raw pixels, then as icons in real menus,
 * buttons and toolbars. Images come from systemSymbolImage and are measured through alphaAt, inkOf
 * and pixelsOf, which read the BGRA bytes directly; inkColour does the same job for pictures that
 * Qt hands back. The list kUsedNames has to agree with systemSymbolNames, so a symbol added to or
 * dropped from one must be changed in the other too. The final test also saves a picture of the
 * symbols in the build folder.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

// The names the programs ask for: the control centre's toolbar, cards, menus and status menu,
// the assistants and the snapshot manager, the runner window's toolbar, device bar, power and
// send-keys menus, the guest integration's toasts and menus.
const char* const kUsedNames[] = {
    "app.badge", "app.dashed", "arrow.clockwise", "arrow.clockwise.circle.fill", "arrow.counterclockwise",
    "arrow.down.circle", "arrow.down.circle.fill", "arrow.down.doc", "arrow.down.right.and.arrow.up.left",
    "arrow.right", "arrow.up.doc", "arrow.up.left.and.arrow.down.right", "arrow.uturn.backward",
    "arrow.uturn.backward.circle", "arrow.uturn.backward.circle.fill", "bell.badge", "briefcase", "camera",
    "camera.on.rectangle", "camera.viewfinder", "chart.bar.xaxis", "checkmark", "checkmark.circle.fill",
    "chevron.left.forwardslash.chevron.right", "chevron.up", "chevron.up.chevron.down", "circle.lefthalf.filled",
    "clock", "clock.arrow.circlepath", "command", "command.square", "cpu", "cursorarrow.rays", "desktopcomputer", "doc.text",
    "dock.arrow.up.rectangle", "ellipsis", "exclamationmark.arrow.circlepath", "exclamationmark.circle.fill",
    "exclamationmark.triangle", "exclamationmark.triangle.fill", "externaldrive.badge.plus", "folder",
    "folder.badge.person.crop", "gamecontroller", "gearshape", "hand.raised", "info.circle", "info.circle.fill",
    "internaldrive", "keyboard", "leaf", "leaf.fill", "line.3.horizontal.decrease.circle", "link", "list.bullet",
    "list.clipboard", "location.fill", "lock", "macwindow", "macwindow.on.rectangle", "magnifyingglass",
    "menubar.dock.rectangle", "minus", "moon.zzz", "network", "network.slash", "opticaldisc", "pause.circle.fill",
    "pause.fill", "pencil", "play.fill", "playpause.fill", "plus", "plus.rectangle.on.rectangle",
    "plus.square.on.square", "power", "questionmark.circle", "rectangle.grid.1x2", "rectangle.on.rectangle",
    "shippingbox", "slider.horizontal.3", "square.grid.2x2", "stop.fill", "text.alignleft", "textformat", "trash",
    "trash.circle.fill", "trash.square", "tray.and.arrow.down", "wand.and.stars", "wrench.and.screwdriver",
    "xmark", "xmark.octagon", "xmark.square",
};

// Alpha is the fourth byte of a BGRA pixel. There is no bounds check, so x and y must lie inside
// the image.
uint8_t alphaAt(const NSImage& image, int x, int y) {
  return image.bytes()[size_t(y) * size_t(image.bytesPerRow()) + size_t(x) * 4 + 3];
}

// The limits start inside out, so the first inked pixel sets all four. If nothing is drawn, maxX -
// minX stays far below zero and a check for a minimum span fails as it should.
struct Ink {
  int pixels = 0;  // with any coverage
  long total = 0;  // summed alpha
  int minX = 1 << 30, minY = 1 << 30, maxX = -1, maxY = -1;
};

// Any alpha above zero counts towards pixels and the limits, even a faint edge, while total weighs
// each pixel by its coverage. One solid pixel and one of alpha 55 give pixels 2 and total 310.
Ink inkOf(const NSImage& image) {
  Ink ink;
  for (int y = 0; y < image.pixelsHigh(); ++y)
    for (int x = 0; x < image.pixelsWide(); ++x)
      if (uint8_t a = alphaAt(image, x, y)) {
        ++ink.pixels;
        ink.total += a;
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
      }
  return ink;
}

// Copies the visible part of each row and leaves out the padding, whose bytes could make two equal
// pictures look different. The size is not part of the result, so compare only pictures of the
// same dimensions.
std::string pixelsOf(const NSImage& image) {
  std::string s;
  for (int y = 0; y < image.pixelsHigh(); ++y)
    s.append(reinterpret_cast<const char*>(image.bytes().data()) + size_t(y) * size_t(image.bytesPerRow()),
             size_t(image.pixelsWide()) * 4);
  return s;
}

class SymbolImageTest : public UITest {};

TEST_F(SymbolImageTest, EveryUsedNameDrawsAVisibleTemplateInsideItsSquare) {
  for (const char* name : kUsedNames) {
    SCOPED_TRACE(name);
    auto image = systemSymbolImage(name, "açıklama", {16, NSSymbolWeight::regular}, 2);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->isTemplate);
    EXPECT_EQ(image->accessibilityDescription, "açıklama");
    // The exact product is 38.4, and the side is rounded to whole pixels.
    ASSERT_EQ(image->pixelsWide(), 38);  // 16 points × 1.2 × 2
    ASSERT_EQ(image->pixelsHigh(), 38);
    const Ink ink = inkOf(*image);
    // The square has 1444 pixels, so the summed alpha must lie between 12274, a thirtieth of full
    // coverage, and 276165, three quarters of it.
    const int area = 38 * 38;
    // A mark, not a speck and not a filled square: some of the square is drawn, most is not.
    EXPECT_GT(ink.total, 255L * area / 30);
    EXPECT_LT(ink.total, 255L * area * 3 / 4);
    // It reaches across most of the square in at least one direction.
    EXPECT_GE(std::max(ink.maxX - ink.minX, ink.maxY - ink.minY), 38 / 2);
    // The picture is black: only its alpha carries the drawing.
    for (size_t i = 0; i < image->bytes().size(); i += 4) {
      // The bitwise or of blue, green and red is zero just when all three are.
      ASSERT_EQ(image->bytes()[i] | image->bytes()[i + 1] | image->bytes()[i + 2], 0) << "pixel " << i / 4;
    }
  }
}

TEST_F(SymbolImageTest, NoTwoNamesDrawTheSamePicture) {
  // Small 1× pictures are where two drawings most easily come out alike.
  for (auto [pointSize, scale] : {std::pair{13.0, 1.0}, {28.0, 2.0}}) {
    // Maps a picture's bytes to the first name that drew it. It starts empty for each size, since
    // pictures of different sizes are not meant to be compared.
    std::map<std::string, std::string> seen;
    for (const auto& name : systemSymbolNames()) {
      auto image = systemSymbolImage(name, {}, {pointSize, NSSymbolWeight::regular}, scale);
      ASSERT_TRUE(image) << name;
      // On a clash emplace keeps the earlier entry, so it->second names the other symbol in the
      // failure message.
      auto [it, fresh] = seen.emplace(pixelsOf(*image), name);
      EXPECT_TRUE(fresh) << name << " draws like " << it->second << " at " << pointSize << " pt, " << scale << "×";
    }
  }
}

TEST_F(SymbolImageTest, TheListedNamesAreExactlyTheDrawnOnes) {
  std::set<std::string> used(std::begin(kUsedNames), std::end(kUsedNames));
  // Comparing sets catches a name missing on either side and ignores order and repeats. The two
  // iterators come from separate calls, so systemSymbolNames must return a reference to one
  // lasting container, not a fresh copy.
  EXPECT_EQ(std::set<std::string>(systemSymbolNames().begin(), systemSymbolNames().end()), used);
}

// Names have to match exactly: another case, a stray space or dot, a shortened name or an extra
// suffix each give a null image, never the nearest symbol.
TEST_F(SymbolImageTest, UnknownNamesGiveNoImage) {
  for (const char* name : {"", "play", "PLAY.FILL", "play.fill.", " play.fill", "play.fill.circle", "no.such.symbol"})
    EXPECT_FALSE(systemSymbolImage(name, "x")) << '"' << name << '"';
}

TEST_F(SymbolImageTest, SizeFollowsPointSizeAndScale) {
  // pixels is pointSize × 1.2 × scale, rounded, and points is that whole number divided by the
  // scale again. For 11 points at 3×, 39.6 becomes 40 pixels, which is 13.33 points and not the
  // 13.2 that the unrounded size would give.
  struct Case {
    double pointSize, scale;
    int pixels;
    double points;
  } cases[] = {
      {13, 1, 16, 16},      // 15.6 rounds up
      {13, 2, 31, 15.5},    //
      {40, 2, 96, 48},      //
      {11, 3, 40, 40 / 3.0} //
  };
  for (const auto& c : cases) {
    auto image = systemSymbolImage("gearshape", {}, {c.pointSize, NSSymbolWeight::regular}, c.scale);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelsWide(), c.pixels) << c.pointSize << " pt at " << c.scale;
    EXPECT_EQ(image->pixelsHigh(), c.pixels);
    EXPECT_DOUBLE_EQ(image->size().width, c.points);
  }
  // No scale given: the main screen's (the test screen is 2×).
  EXPECT_EQ(systemSymbolImage("gearshape", {}, {13, NSSymbolWeight::regular})->pixelsWide(), 31);
  // A size nobody could mean falls back to the default instead of an empty or huge picture.
  for (double bad : {0.0, -5.0, std::nan("")})
    EXPECT_EQ(systemSymbolImage("plus", {}, {bad, NSSymbolWeight::regular}, 1)->pixelsWide(), 16) << bad;
  // The size must be limited while it is still a double: converting a value beyond int's range is
  // undefined, and a picture of such a side could not be allocated.
  for (double huge : {1e9, 1e300, std::numeric_limits<double>::infinity()})
    EXPECT_LE(systemSymbolImage("plus", {}, {huge, NSSymbolWeight::regular}, 1)->pixelsWide(), 4096) << huge;
  // The scale can overflow the size just as the point size can, so the limit has to apply to their
  // product.
  EXPECT_LE(systemSymbolImage("plus", {}, {13, NSSymbolWeight::regular}, 1e300)->pixelsWide(), 4096);
}

TEST_F(SymbolImageTest, HeavierWeightsDrawThickerLines) {
  // Starting from zero also makes the lightest weight prove that it draws something.
  long previous = 0;
  for (auto weight : {NSSymbolWeight::ultraLight, NSSymbolWeight::thin, NSSymbolWeight::light, NSSymbolWeight::regular,
                      NSSymbolWeight::medium, NSSymbolWeight::semibold, NSSymbolWeight::bold, NSSymbolWeight::heavy,
                      NSSymbolWeight::black}) {
    // Summed alpha is compared, not the number of inked pixels, because a line that grows by a
    // fraction of a pixel may only darken pixels it already touched. The weights must stay listed
    // from lightest to heaviest for the strict comparison to hold.
    const long ink = inkOf(*systemSymbolImage("magnifyingglass", {}, {32, weight}, 1)).total;
    EXPECT_GT(ink, previous) << int(weight);
    previous = ink;
  }
}

TEST_F(SymbolImageTest, TintPaintsTheTemplateInTheColour) {
  auto image = systemSymbolImage("exclamationmark.triangle.fill", "Uyarı", {20, NSSymbolWeight::regular}, 2);
  ASSERT_TRUE(image);
  struct Case {
    NSColor color;
    // Given as straight values, before alpha is applied: 0.2 and 0.6 of 255 are 51 and 153.
    int r, g, b;  // the colour's channels at full coverage, 0…255
    double alpha;
  } cases[] = {
      {{1, 0, 0, 1}, 255, 0, 0, 1},
      {{0.2, 0.6, 1, 1}, 51, 153, 255, 1},
      {{1, 1, 1, 0.28}, 255, 255, 255, 0.28},
  };
  for (const auto& c : cases) {
    auto tinted = tintedImage(image, c.color);
    ASSERT_TRUE(tinted);
    EXPECT_FALSE(tinted->isTemplate);
    EXPECT_EQ(tinted->accessibilityDescription, "Uyarı");
    EXPECT_EQ(tinted->size(), image->size());
    ASSERT_EQ(tinted->pixelsWide(), image->pixelsWide());
    int covered = 0;
    for (int y = 0; y < image->pixelsHigh(); ++y)
      for (int x = 0; x < image->pixelsWide(); ++x) {
        // Expected coverage is the template's alpha times the colour's own. A solid pixel tinted
        // with alpha 0.28 should come out near 71.4, and the tolerance of 1 allows for rounding
        // either way.
        const double a = alphaAt(*image, x, y) / 255.0 * c.alpha;
        const uint8_t* px = tinted->bytes().data() + size_t(y) * size_t(tinted->bytesPerRow()) + size_t(x) * 4;
        ASSERT_NEAR(px[3], a * 255, 1) << x << "," << y;
        // Premultiplied: each channel is the colour's times the coverage.
        ASSERT_NEAR(px[2], c.r * a, 1);
        // Bytes run blue, green, red, alpha, so the colour's channels are compared in reverse
        // order.
        ASSERT_NEAR(px[1], c.g * a, 1);
        ASSERT_NEAR(px[0], c.b * a, 1);
        // Counts solid pixels of the source, so that the comparisons above cannot pass on a
        // picture that is nearly empty.
        covered += alphaAt(*image, x, y) == 255;
      }
    EXPECT_GT(covered, 100);  // the solid triangle has a body of full coverage
  }
  // The cut-out mark stays clear: the centre of the exclamation bar is empty.
  EXPECT_EQ(alphaAt(*image, image->pixelsWide() / 2, image->pixelsHigh() / 2), 0);

  // A picture that is not a template keeps its own colours.
  auto photo = NSImage::filled(4, 4, NSColor{0, 1, 0, 1});
  // Compares pointers: the very same image comes back, not an equal copy.
  EXPECT_EQ(tintedImage(photo, NSColor{1, 0, 0, 1}), photo);
  // No image in gives no image out, so a symbol that was not found can be passed straight on to
  // tinting.
  EXPECT_FALSE(tintedImage(nullptr, NSColor{1, 0, 0, 1}));
}

// Soft edge pixels lose precision when their colour is divided by a small alpha, so the most
// covered pixel is the one to trust. Among equals the first wins, and a fully clear picture
// returns alpha 0.
QColor inkColour(const QImage& picture) {
  // The colour of the most opaque pixel, unpremultiplied.
  QColor best(0, 0, 0, 0);
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      QColor c = picture.pixelColor(x, y);
      if (c.alpha() > best.alpha()) best = c;
    }
  return best;
}

TEST_F(SymbolImageTest, MenusToolbarsAndButtonsPaintTemplatesInTheirTextColour) {
  auto menu = NSMenu::make("Görünüm");
  auto item = NSMenuItem::make("Ada Göre");
  item->image = systemSymbolImage("textformat");
  auto photoItem = NSMenuItem::make("Renkli");
  photoItem->image = NSImage::filled(8, 8, NSColor{0, 1, 0, 1});
  menu->addItem(item);
  menu->addItem(photoItem);
  QMenu* qmenu = menu->backing().ensure();
  // The actions are built here by hand because the menu is never opened in this test; the count
  // below relies on it.
  menu->backing().rebuild();
  ASSERT_EQ(qmenu->actions().size(), 2);
  QColor text = qmenu->palette().color(QPalette::Text);
  // A QIcon may give back a smaller pixmap than asked for but does not enlarge one, so a generous
  // 64 avoids scaling the drawing down and blurring its colour.
  QColor shown = inkColour(qmenu->actions()[0]->icon().pixmap(QSize(64, 64)).toImage());
  EXPECT_EQ(shown.rgb(), text.rgb());
  EXPECT_EQ(shown.alpha(), 255);
  // The green picture is no template and has to stay green beside a tinted neighbour.
  EXPECT_EQ(inkColour(qmenu->actions()[1]->icon().pixmap(QSize(8, 8)).toImage()).rgb(), QColor(0, 255, 0).rgb());

  auto button = NSButton::make("");
  // With no scale given the 2× test screen applies: 13 × 1.2 × 2 rounds to 31 pixels, or 15.5
  // points, which the button's icon size below shows as 16.
  button->setImage(systemSymbolImage("play.fill", "Başlat", {13, NSSymbolWeight::medium}));
  auto* qbutton = qobject_cast<QAbstractButton*>(button->backing().widget.data());
  ASSERT_TRUE(qbutton);
  ASSERT_FALSE(qbutton->icon().isNull());
  // Shown at its size in points, whatever the pixels per point.
  EXPECT_EQ(qbutton->iconSize(), QSize(16, 16));
  // Buttons take the palette's ButtonText colour where menus take Text; the two can differ, so
  // each is checked against its own role.
  EXPECT_EQ(inkColour(qbutton->icon().pixmap(QSize(16, 16)).toImage()).rgb(),
            qbutton->palette().color(QPalette::ButtonText).rgb());
  // Setting no image has to clear the old icon, not leave it in place.
  button->setImage(nullptr);
  EXPECT_TRUE(qbutton->icon().isNull());
}

TEST_F(SymbolImageTest, ToolbarOfSymbolsIsKeptAsAPicture) {
  // A toolbar and a row of image buttons drawn offscreen; the picture stays in the build
  // folder (ui-symbols.png) so a person can look at the drawings as a window shows them.
  struct Delegate : NSToolbarDelegate {
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return ids; }
    std::vector<std::string> toolbarAllowedItemIdentifiers(NSToolbar&) override { return ids; }
    // The identifier serves as label, symbol name and description at once, so an entry in ids that
    // is not a known symbol would leave its item without a picture and fail the icon check at the
    // end.
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      auto item = NSToolbarItem::make(id);
      item->label = id;
      item->image = systemSymbolImage(id, id);
      return item;
    }
    std::vector<std::string> ids = {"plus", "play.fill", "pause.fill", "moon.zzz", "stop.fill", "arrow.clockwise",
                                    "gearshape", "plus.square.on.square", "camera.on.rectangle"};
  };
  auto w = window(CGRect(0, 0, 900, 420));
  auto d = std::make_shared<Delegate>();
  auto toolbar = NSToolbar::make("symbols.toolbar");
  toolbar->setDelegate(d);
  w->setToolbar(toolbar);
  const auto& names = systemSymbolNames();
  for (size_t i = 0; i < names.size(); ++i) {
    auto b = NSButton::make("");
    b->setImage(systemSymbolImage(names[i], names[i], {18, NSSymbolWeight::regular}));
    // Sixteen buttons to a row: index 17 is column 1 of row 1, at (64, 54). The last column ends
    // at 10 + 15 × 54 + 48 = 868, inside the 900-point window.
    b->setFrame(CGRect(10 + double(i % 16) * 54, 10 + double(i / 16) * 44, 48, 38));
    w->contentView()->addSubview(b);
  }
  w->makeKeyAndOrderFront();
  // Waiting events are handled before the grab, so that the picture shows the window after its
  // layout.
  NSApplication::shared().pump();
  QImage shot = w->backing().widget->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  // The folder comes from a macro that the build must define, and a later run replaces the
  // picture.
  const std::string path = std::string(KELTO_BINARY_DIR) + "/ui-symbols.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
  // Every toolbar button carries its drawing.
  for (const auto& id : d->ids) {
    // Looks the button up by its Qt object name, so this relies on the toolbar naming each button
    // after its item's identifier.
    auto* b = toolbar->backing().bar->findChild<QToolButton*>(QString::fromStdString(id));
    ASSERT_TRUE(b) << id;
    EXPECT_FALSE(b->icon().isNull()) << id;
  }
}

}  // namespace
