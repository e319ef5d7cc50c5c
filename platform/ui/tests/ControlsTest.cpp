/*
 * Drives AppKit-style controls that are backed by Qt widgets and checks both sides of that
 * pairing: the state the control reports and what the Qt widget holds or paints. A fixture opens a
 * fresh window for each test; controls go into its content view, and actions sent without a target
 * are caught by handlers set on that window. Input comes either from the shared driver, which acts
 * as a person would, or from direct calls, and several tests depend on the difference, because
 * changes made by code must stay silent. Appearance is judged by rendering widgets into images and
 * counting or locating pixels. Tests that touch process-wide state, such as the cursor, the status
 * bar, the badge and the application icon, put it back at their end so that later tests start
 * clean.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <QComboBox>
#include <QIcon>
#include <QLineEdit>
#include <QLabel>
#include <QTableWidget>
#include <QToolButton>
#include <optional>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Cursor.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/TableView.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

// GoogleTest constructs this fixture anew for each test, so controls and handlers added to the
// window by one test never reach the next.
class ControlsTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 500, 400));
    // Typing and focus tests need the window to be the one that receives keys, so it is made key
    // here and not only shown.
    w->makeKeyAndOrderFront();
  }
  // Tests set handlers on this window that capture their locals by reference. The window outlives
  // those locals, so no action may be sent once the test body has ended.
  std::shared_ptr<NSWindow> w;
};

// The two buttons differ in one respect: start has a target and check has none. The first action
// must go straight to the target, the second must travel up from the button until the window's
// handler takes it.
TEST_F(ControlsTest, ClicksSendActionsToTargetOrAlongTheChain) {
  auto target = std::make_shared<NSObject>();
  std::vector<std::string> log;
  // The cast is valid because a handler gets the sending control as its argument, and only an
  // NSButton sends this action here.
  target->setActionHandler("start:", [&](NSObject* s) { log.push_back("start " + static_cast<NSButton*>(s)->title()); });
  w->setActionHandler("toggle:", [&](NSObject* s) {
    log.push_back(std::string("toggle ") + (static_cast<NSButton*>(s)->state() == NSControlStateValue::on ? "on" : "off"));
  });
  auto start = NSButton::make("Başlat", "start:");
  start->target = target;
  start->setFrame(CGRect(10, 10, 100, 30));
  auto check = NSButton::checkbox("Otomatik", "toggle:");
  check->setFrame(CGRect(10, 50, 150, 30));
  w->contentView()->addSubview(start);
  w->contentView()->addSubview(check);

  // Points are in the button's own coordinates: {50, 15} is the middle of the 100 x 30 button,
  // {10, 15} lies near the left end of the checkbox. The two clicks on the checkbox flip its state
  // on and then off.
  driver.click(*start, {50, 15});
  driver.click(*check, {10, 15});
  driver.click(*check, {10, 15});
  // The click after this must leave no trace. Four clicks are made in all, yet the log below has
  // three entries.
  start->setEnabled(false);
  driver.click(*start, {50, 15});
  EXPECT_EQ(log, (std::vector<std::string>{"start Başlat", "toggle on", "toggle off"}));
}

TEST_F(ControlsTest, TextFieldTypingAndReturn) {
  auto field = NSTextField::make();
  field->setFrame(CGRect(10, 10, 200, 24));
  field->action = "submit:";
  std::string submitted;
  // The handler reads the field when the action arrives, so this also shows that the text is
  // already stored by the time Return sends the action.
  w->setActionHandler("submit:", [&](NSObject* s) { submitted = static_cast<NSTextField*>(s)->stringValue(); });
  std::vector<std::string> changes;
  field->onTextChange = [&](const std::string& t) { changes.push_back(t); };
  w->contentView()->addSubview(field);
  ASSERT_TRUE(w->makeFirstResponder(field));
  // The newline stands for the Return key: it sends the action and does not become part of the
  // text, which is why the value below is "Win11" without it.
  driver.type("Win11\n");
  EXPECT_EQ(field->stringValue(), "Win11");
  EXPECT_EQ(submitted, "Win11");
  // Only the last reported text is compared. How many reports the five letters cause is left open.
  EXPECT_EQ(changes.back(), "Win11");
  // A label never takes the keys.
  EXPECT_FALSE(w->makeFirstResponder(NSTextField::labelWithString("etiket")));
}

TEST_F(ControlsTest, PopUpItemsCarryTheirOwnPictures) {
  auto popup = NSPopUpButton::make({"Saat", "Pencere", "Tam Ekran"});
  // The Qt combo box is checked beside the control, since a picture could be stored in the control
  // and still never reach the list that is drawn.
  auto* combo = qobject_cast<QComboBox*>(popup->backing().widget.data());
  auto picture = NSImage::filled(16, 16, NSColor{0, 0, 1, 1});
  popup->setImageOfItemAtIndex(1, picture);
  popup->setImageOfItemAtIndex(7, picture);  // no such item: nothing
  EXPECT_EQ(popup->imageOfItemAtIndex(1), picture);
  EXPECT_EQ(popup->imageOfItemAtIndex(0), nullptr);
  EXPECT_EQ(popup->imageOfItemAtIndex(7), nullptr);
  EXPECT_TRUE(combo->itemIcon(0).isNull());
  EXPECT_FALSE(combo->itemIcon(1).isNull()) << "the picture reaches the toolkit's list";
  // A title added again moves to the end with its picture gone; the others keep theirs.
  popup->setImageOfItemAtIndex(2, picture);
  // Titles are unique, so adding "Saat" removes it from index 0 and appends it. The pictures of
  // "Pencere" and "Tam Ekran" must move with them from 1 and 2 to 0 and 1, while the new entry at
  // 2 starts without one. Pictures kept by index alone would end up on the wrong items.
  popup->addItemWithTitle("Saat");
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"Pencere", "Tam Ekran", "Saat"}));
  EXPECT_EQ(popup->imageOfItemAtIndex(0), picture);
  EXPECT_EQ(popup->imageOfItemAtIndex(1), picture);
  EXPECT_EQ(popup->imageOfItemAtIndex(2), nullptr);
  EXPECT_TRUE(combo->itemIcon(2).isNull());
  EXPECT_FALSE(combo->itemIcon(0).isNull());
  // The same title is added after the list is emptied, so a picture remembered by title would show
  // up again here.
  popup->removeAllItems();
  popup->addItemWithTitle("Pencere");
  EXPECT_EQ(popup->imageOfItemAtIndex(0), nullptr) << "removed items take their pictures along";
}

// Separators share the index space with real items in the control and in the Qt list, so an index
// means the same in both. The list built here is: 0 separator, 1 "Yok", 2 separator, 3 "F1", 4
// separator, 5 "A".
TEST_F(ControlsTest, PopUpSeparatorsTakeAnIndexButAreNeverSelected) {
  int changes = 0;
  w->setActionHandler("changed:", [&](NSObject*) { ++changes; });
  auto popup = NSPopUpButton::make();
  popup->action = "changed:";
  popup->addSeparatorItem();  // a list may start with one: the first real item is selected
  popup->addItemWithTitle("Yok");
  popup->addSeparatorItem();
  popup->addItemWithTitle("F1");
  popup->addSeparatorItem();
  popup->addItemWithTitle("A");
  auto* combo = qobject_cast<QComboBox*>(popup->backing().widget.data());
  EXPECT_EQ(popup->numberOfItems(), 6);
  EXPECT_EQ(combo->count(), 6) << "the toolkit's list has the same indexes";
  // Separators appear as empty strings, which keeps each position in this vector equal to the
  // item's index.
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"", "Yok", "", "F1", "", "A"}));
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  for (int i : {0, 2, 4}) {
    EXPECT_TRUE(popup->isSeparatorItemAtIndex(i)) << i;
    // The toolkit draws a separator line there and does not let it be picked.
    EXPECT_EQ(combo->itemData(i, Qt::AccessibleDescriptionRole).toString(), "separator") << i;
  }
  EXPECT_FALSE(popup->isSeparatorItemAtIndex(3));
  // An index past the end answers false instead of reading outside the list.
  EXPECT_FALSE(popup->isSeparatorItemAtIndex(9));

  // The two calls differ: selectItemAtIndex is a choice made by code and sends no action,
  // chooseItemAtIndex stands for the person's choice and sends one when it is accepted. That is
  // why the count is still 0 after both calls.
  popup->selectItemAtIndex(3);
  popup->chooseItemAtIndex(2);  // a separator: no choice, no action
  EXPECT_EQ(popup->indexOfSelectedItem(), 3);
  EXPECT_EQ(changes, 0);
  // The first accepted choice by the person: the selection moves from 3 to 5 and the action is
  // sent once.
  popup->chooseItemAtIndex(5);
  EXPECT_EQ(popup->titleOfSelectedItem(), "A");
  EXPECT_EQ(changes, 1);
  // Selecting a separator by code clears the selection to -1, while the attempt to choose one
  // above left index 3 selected.
  popup->selectItemAtIndex(4);
  EXPECT_EQ(popup->indexOfSelectedItem(), -1);
  EXPECT_EQ(popup->titleOfSelectedItem(), "");
  // Separators are not titles: an empty title is an item of its own and separators have none.
  popup->setImageOfItemAtIndex(2, NSImage::filled(4, 4, NSColor{1, 0, 0, 1}));
  // The index exists, but it is a separator's, so the picture set just before is dropped.
  EXPECT_EQ(popup->imageOfItemAtIndex(2), nullptr);
  // Separators read as "" in itemTitles, yet a search for the title "" must not match them, so the
  // selection stays at -1.
  popup->selectItemWithTitle("");
  EXPECT_EQ(popup->indexOfSelectedItem(), -1);
}

// One counter serves all three controls, so the expected numbers are running totals: 1 after the
// pop-up, 3 after the stepper reaches its top, 4 after it wraps and 5 after the first segment
// click.
TEST_F(ControlsTest, PopUpStepperAndSegmentsReportUserChanges) {
  int changes = 0;
  w->setActionHandler("changed:", [&](NSObject*) { ++changes; });
  // "İki" is given twice. The later one wins and the earlier one is removed, which leaves "Bir",
  // "Üç", "İki" and puts "Üç" at index 1.
  auto popup = NSPopUpButton::make({"Bir", "İki", "Üç", "İki"});
  popup->action = "changed:";
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"Bir", "Üç", "İki"}));
  popup->selectItemWithTitle("Üç");
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  EXPECT_EQ(changes, 0);  // choices made by code send nothing
  // QComboBox emits activated when a person picks an entry, not when code changes the index.
  // Emitting it by hand takes the path of a real choice; index 2 is "İki".
  emit qobject_cast<QComboBox*>(popup->backing().widget.data())->activated(2);
  EXPECT_EQ(popup->titleOfSelectedItem(), "İki");
  EXPECT_EQ(changes, 1);

  auto stepper = NSStepper::make(1, 3, 1);
  stepper->action = "changed:";
  // From 1, two steps reach 3 and send the action twice. The third step cannot change the value
  // and sends nothing, so the total is 1 + 2 = 3.
  stepper->step(true);
  stepper->step(true);
  stepper->step(true);  // at the top already
  EXPECT_EQ(stepper->doubleValue(), 3);
  EXPECT_EQ(changes, 3);
  // With wrapping on, a step up from the top value 3 lands on the bottom value 1. This step does
  // send the action and brings the total to 4.
  stepper->valueWraps = true;
  stepper->step(true);
  EXPECT_EQ(stepper->doubleValue(), 1);

  auto segments = NSSegmentedControl::make({"A", "B"});
  segments->action = "changed:";
  // Segment 1 is selected and sends the fifth action. Segment 5 does not exist, so the click on it
  // neither changes the selection nor adds to the count.
  segments->clickSegment(1);
  segments->clickSegment(5);
  EXPECT_EQ(segments->selectedSegment(), 1);
  EXPECT_EQ(changes, 5);
  // Each segment has its own tool tip, shown on its own button.
  segments->setToolTipForSegment("Ekle", 0);
  segments->setToolTipForSegment("Kaldır", 1);
  // There is no segment 2: the text is dropped, and asking for it below gives an empty string.
  segments->setToolTipForSegment("Yok", 2);
  EXPECT_EQ(segments->toolTipForSegment(0), "Ekle");
  EXPECT_EQ(segments->toolTipForSegment(1), "Kaldır");
  EXPECT_EQ(segments->toolTipForSegment(2), "");
  auto buttons = segments->backing().widget->findChildren<QToolButton*>();
  // The tests below index this list, so its size is asserted first. Index 0 must be the button of
  // segment 0 and index 1 that of segment 1.
  ASSERT_EQ(buttons.size(), 2);
  EXPECT_EQ(buttons[0]->toolTip().toStdString(), "Ekle");
  EXPECT_EQ(buttons[1]->toolTip().toStdString(), "Kaldır");

  // One segment switched off: drawn so, and its clicks go nowhere, while the other still works.
  segments->setEnabledForSegment(false, 1);
  EXPECT_FALSE(segments->isEnabledForSegment(1));
  EXPECT_TRUE(segments->isEnabledForSegment(0));
  // A segment that does not exist counts as disabled.
  EXPECT_FALSE(segments->isEnabledForSegment(2));
  EXPECT_FALSE(buttons[1]->isEnabled());
  EXPECT_TRUE(buttons[0]->isEnabled());
  // The counts that follow are relative to this value, so adding steps above does not change them.
  int before = changes;
  // Both ways in are tried: the Qt button, which ignores click() while disabled, and the control's
  // own clickSegment, which must check the segment's state itself.
  buttons[1]->click();
  segments->clickSegment(1);
  EXPECT_EQ(changes, before);
  buttons[0]->click();
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(segments->selectedSegment(), 0);
  // The whole control off and on again leaves the segment's own state as it was.
  segments->setEnabled(false);
  segments->setEnabled(true);
  EXPECT_FALSE(buttons[1]->isEnabled());
  segments->setEnabledForSegment(true, 1);
  EXPECT_TRUE(buttons[1]->isEnabled());
  // Enabling the segment again restores its clicks: with the one on segment 0 this is the second
  // counted change since before was read.
  buttons[1]->click();
  EXPECT_EQ(changes, before + 2);
}

// A small in-memory list that acts as both data source and delegate. Besides serving rows it
// records what the table reports back, the accepted edits and the number of selection changes, so
// tests can check the traffic as well as the outcome.
struct Rows : NSTableViewDataSource, NSTableViewDelegate {
  std::vector<std::string> names{"Windows 11", "Ubuntu", "Fedora"};
  int selectionChanges = 0;
  int numberOfRowsInTableView(NSTableView&) override { return int(names.size()); }
  // The "name" column shows the stored text and any other column shows the row number. The row
  // must lie within names, as there is no bounds check.
  std::string objectValueFor(NSTableView&, const NSTableColumn& c, int row) override {
    return c.identifier == "name" ? names[size_t(row)] : std::to_string(row);
  }
  // This is the text a dragged row carries; acceptDrop of the receiving table's source gets it.
  std::string pasteboardStringForRow(NSTableView&, int row) override { return names[size_t(row)]; }
  // The text is inserted before the given row. A row equal to the number of names appends, so a
  // drop at row 0 also works on an empty list.
  bool acceptDrop(NSTableView&, const std::string& text, int row) override {
    names.insert(names.begin() + row, text);
    return true;
  }
  // The edit is logged as column:row:text, for example "name:1:Debian", and then stored, so that a
  // later reload shows the new text.
  void setObjectValue(NSTableView&, const std::string& text, const NSTableColumn& c, int row) override {
    edits.push_back(c.identifier + ":" + std::to_string(row) + ":" + text);
    names[size_t(row)] = text;
  }
  // Row 2 refuses selection in every test that sets this object as the delegate.
  bool shouldSelectRow(NSTableView&, int row) override { return row != 2; }
  bool shouldEditTableColumn(NSTableView&, const NSTableColumn&, int row) override { return row != lockedRow; }
  void tableViewSelectionDidChange(NSTableView&) override { ++selectionChanges; }
  std::vector<std::string> edits;
  // Rows count from 0, so -1 locks none of them.
  int lockedRow = -1;
};

// Wrapping applies to labels alone, so the same call is made on a label and on an editable field
// and only the label may report it.
TEST_F(ControlsTest, WrappingLabelsBreakTheirTextIntoLines) {
  auto note = NSTextField::labelWithString("bir iki üç dört beş altı yedi sekiz dokuz on");
  auto field = NSTextField::make("tek satır");
  note->setWraps(true);
  field->setWraps(true);  // an editable field stays one line
  EXPECT_TRUE(note->wraps());
  EXPECT_FALSE(field->wraps());
  auto* label = qobject_cast<QLabel*>(note->backing().widget.data());
  // qobject_cast gives null when the widget is of another class, so the test must stop here before
  // the pointer is used.
  ASSERT_TRUE(label);
  EXPECT_TRUE(label->wordWrap());
  // At a narrow width the text needs more than one line's height.
  EXPECT_GT(label->heightForWidth(60), label->fontMetrics().height() * 2);
}

// Whether a picture of the widget holds a pixel close to `colour`.
bool showsColour(QWidget* widget, QColor colour) {
  // grab() paints the widget and its children into an off-screen picture, so the result does not
  // depend on other windows covering it.
  QImage picture = widget->grab().toImage();
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      QColor c = picture.pixelColor(x, y);
      // Each channel may differ by up to 39. Smoothed glyph edges blend with the background and
      // style shading shifts colours a little, so an exact match could fail; one pixel near the
      // wanted colour is enough.
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40)
        return true;
    }
  return false;
}

// The drawing is sorted by distance from the centre of a 32 x 32 frame into an open middle, a ring
// and the corners. Ink in the ring alone is what tells a spinner from a filled box or a bar.
TEST_F(ControlsTest, ASpinningIndicatorDrawsARingOfSpokesAndLeavesItsCornersEmpty) {
  auto spinner = NSProgressIndicator::make();
  spinner->setFrame(CGRect(0, 0, 32, 32));
  spinner->setStyle(NSProgressIndicator::Style::spinning);
  spinner->startAnimation();
  QWidget* widget = spinner->backing().widget.data();
  ASSERT_TRUE(widget);
  // The background must stay out of the picture: no automatic fill here, and a render call below
  // that passes DrawChildren without DrawWindowBackground. The white the image was filled with
  // then remains wherever the spinner draws nothing.
  widget->setAutoFillBackground(false);
  QImage picture(widget->size(), QImage::Format_ARGB32_Premultiplied);
  picture.fill(Qt::white);
  widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  // On white, a grey value below 200 counts as ink, so very faint smoothing at the edges is
  // ignored.
  auto inked = [&](int x, int y) { return qGray(picture.pixel(x, y)) < 200; };
  int ring = 0, corners = 0, middle = 0;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x) {
      if (!inked(x, y)) continue;
      // Adding 0.5 measures from the centre of the pixel. The corner pixel (0, 0) lies hypot(15.5,
      // 15.5), about 21.9, from the centre and counts as a corner; a pixel at the middle of an
      // edge lies about 15.5 away and belongs to the ring.
      const double r = std::hypot(x + 0.5 - 16, y + 0.5 - 16);
      if (r > 16.5) ++corners;
      else if (r < 5) ++middle;
      else ++ring;
    }
  EXPECT_GT(ring, 60) << "the spokes";
  EXPECT_EQ(corners, 0) << "a square was drawn";
  EXPECT_EQ(middle, 0) << "the spokes leave the middle open";
  EXPECT_EQ(spinner->style(), NSProgressIndicator::Style::spinning);
  EXPECT_TRUE(spinner->isAnimating());
}

// Two sizes hang on the control size: side is the diameter of a spinner, thickness the height of a
// bar. For each case the spinner is first drawn in a frame that is too large and then fitted.
TEST_F(ControlsTest, AnIndicatorTakesTheSizeOfItsControlSize) {
  struct Case {
    NSControlSize size;
    double side, thickness;
  };
  for (const Case& c : {Case{NSControlSize::regular, 32, 20}, Case{NSControlSize::small, 16, 12},
                        Case{NSControlSize::mini, 10, 10}}) {
    // Adds the diameter to failure messages, which tells the three cases apart.
    SCOPED_TRACE(c.side);
    // In a frame larger than its size, a spinner draws at its own diameter, centred.
    auto spinner = NSProgressIndicator::make();
    spinner->setStyle(NSProgressIndicator::Style::spinning);
    spinner->setControlSize(c.size);
    EXPECT_EQ(spinner->controlSize(), c.size);
    // The frame is 40 x 40 for every case, larger than the largest spinner, so the drawing cannot
    // owe its size to the frame.
    spinner->setFrame(CGRect(0, 0, 40, 40));
    spinner->startAnimation();
    QWidget* widget = spinner->backing().widget.data();
    ASSERT_TRUE(widget);
    widget->setAutoFillBackground(false);
    QImage picture(widget->size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    // The distance of the farthest inked pixel from (20, 20), the middle of the frame. A spinner
    // that is off centre reaches too far on one side and fails the upper limit.
    double reach = 0;
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x)
        if (qGray(picture.pixel(x, y)) < 200) reach = std::max(reach, std::hypot(x + 0.5 - 20, y + 0.5 - 20));
    // For the small size of 16 the ink must reach between 5.6 and 9 pixels from the centre. The
    // upper limit allows one pixel of smoothing; the lower one catches a spinner drawn too small
    // or not at all.
    EXPECT_LE(reach, c.side / 2 + 1);
    EXPECT_GE(reach, c.side * 0.35);
    // Fitting comes after the drawing check because it shrinks the frame from 40 to the diameter
    // itself.
    spinner->sizeToFit();
    EXPECT_EQ(spinner->frame().size.width, c.side);
    EXPECT_EQ(spinner->frame().size.height, c.side);
    // A bar keeps its width and takes its size's thickness.
    auto bar = NSProgressIndicator::make();
    // The height of 30 matches none of the expected thicknesses, so sizeToFit must change it in
    // each case while the width of 200 stays.
    bar->setFrame(CGRect(0, 0, 200, 30));
    bar->setControlSize(c.size);
    bar->sizeToFit();
    EXPECT_EQ(bar->frame().size.width, 200);
    EXPECT_EQ(bar->frame().size.height, c.thickness);
  }
}

// The uncoloured label has the same text as the coloured one, so finding orange in one and not in
// the other can only come from setTextColor.
TEST_F(ControlsTest, LabelsAndFieldsDrawTheirTextInTheirColour) {
  // Components run from 0 to 1: 0.584 x 255 is about 149, which gives the QColor(255, 149, 0)
  // searched for below.
  const NSColor orange{1, 0.584, 0, 1};
  auto plain = NSTextField::labelWithString("Uyarı: 3D hızlandırma");
  auto warning = NSTextField::labelWithString("Uyarı: 3D hızlandırma");
  auto field = NSTextField::make("Ayar");
  EXPECT_EQ(warning->textColor(), NSColor::black());
  warning->setTextColor(orange);
  field->setTextColor(orange);
  EXPECT_EQ(warning->textColor(), orange);
  // Each control gets a real size before it is drawn, so that its text has room to show.
  for (auto& v : {plain, warning, field}) {
    v->setFrameSize({240, 24});
    w->contentView()->addSubview(v);
  }
  const QColor qtOrange(255, 149, 0);
  EXPECT_TRUE(showsColour(warning->backing().widget, qtOrange));
  EXPECT_TRUE(showsColour(field->backing().widget, qtOrange));
  EXPECT_FALSE(showsColour(plain->backing().widget, qtOrange));
  // Back to black: the orange is gone.
  warning->setTextColor(NSColor::black());
  // Checks that the colour is replaced in the widget too, and does not linger from the earlier
  // setting.
  EXPECT_FALSE(showsColour(warning->backing().widget, qtOrange));
}

// Three buttons are compared: an untouched one, one with a coloured bezel, and a borderless one
// with a coloured title. The untouched one shows that neither colour belongs to the normal look.
TEST_F(ControlsTest, ButtonsDrawTheirBezelAndTitleInTheirColours) {
  const NSColor green{0.2, 0.78, 0.35, 1}, orange{1, 0.584, 0, 1};
  // The same colours in Qt's 0 to 255 range: 0.2, 0.78 and 0.35 become 51, 199 and 89.
  const QColor qtGreen(51, 199, 89), qtOrange(255, 149, 0);
  auto plain = NSButton::make("Aç");
  auto filled = NSButton::make("Aç");
  auto link = NSButton::make("Ayrıntılar");
  // An empty optional means that no colour was chosen and the platform's look applies, which
  // differs from any real colour, black included.
  EXPECT_EQ(filled->bezelColor(), std::nullopt);
  EXPECT_EQ(link->contentTintColor(), std::nullopt);
  filled->setBezelColor(green);
  // The border is taken off before the title is coloured, so the isBordered check below would
  // notice if colouring the title brought it back.
  link->setBordered(false);
  link->setContentTintColor(orange);
  EXPECT_EQ(filled->bezelColor(), green);
  EXPECT_EQ(link->contentTintColor(), orange);
  for (auto& b : {plain, filled, link}) {
    b->setFrameSize({140, 28});
    w->contentView()->addSubview(b);
  }
  EXPECT_TRUE(showsColour(filled->backing().widget, qtGreen));
  EXPECT_FALSE(showsColour(plain->backing().widget, qtGreen));
  EXPECT_TRUE(showsColour(link->backing().widget, qtOrange)) << "the title is not drawn in its colour";
  EXPECT_FALSE(showsColour(plain->backing().widget, qtOrange));
  EXPECT_FALSE(link->isBordered()) << "a coloured title keeps the button borderless";
  // Taken back: the platform's own look again.
  filled->setBezelColor(std::nullopt);
  link->setContentTintColor(std::nullopt);
  EXPECT_FALSE(showsColour(filled->backing().widget, qtGreen));
  EXPECT_FALSE(showsColour(link->backing().widget, qtOrange));
}

// Two labels with the same text get the same drag, and only the selectable one may react. The
// comparison shows that the selection comes from the setting and not from labels in general.
TEST_F(ControlsTest, ASelectableLabelIsSelectedWithTheMouseAndDrawsItsSelection) {
  const std::string text = "12 Haziran 2025, 14:30";
  auto selectable = NSTextField::labelWithString(text);
  auto plain = NSTextField::labelWithString(text);
  selectable->setSelectable(true);
  EXPECT_TRUE(selectable->isSelectable());
  EXPECT_FALSE(plain->isSelectable());
  selectable->setFrame(CGRect(10, 100, 240, 20));
  plain->setFrame(CGRect(10, 60, 240, 20));
  w->contentView()->addSubview(selectable);
  w->contentView()->addSubview(plain);
  // The selection colour is read from the widget's own palette, so the test follows whatever style
  // and theme Qt runs with.
  const QColor highlight = selectable->backing().widget->palette().color(QPalette::Highlight);
  // Without this check before the drag, finding the colour afterwards would prove nothing.
  EXPECT_FALSE(showsColour(selectable->backing().widget, highlight));
  // A person drags across the whole text of each.
  for (auto& l : {selectable, plain}) driver.drag(*l, {1, 10}, {238, 10});
  // The drag runs from x 1 to x 238 in a label 240 wide, past both ends of the text, so the whole
  // text must be selected.
  EXPECT_EQ(selectable->selectedText(), text);
  EXPECT_EQ(plain->selectedText(), "");
  EXPECT_TRUE(showsColour(selectable->backing().widget, highlight));
  EXPECT_FALSE(showsColour(plain->backing().widget, highlight));
  // It is still a label: it takes no typing and no first responder.
  EXPECT_FALSE(w->makeFirstResponder(selectable));
  EXPECT_EQ(selectable->stringValue(), text);
  // Giving up selectability must also drop the selection that is there, not only stop new ones.
  selectable->setSelectable(false);
  EXPECT_EQ(selectable->selectedText(), "");
}

// Supplies one picture case per row in the "thumb" column: row 0 fits its cell, row 1 is far too
// large and row 2 has none. In the "name" column only row 1 has a colour of its own.
struct PictureRows : NSTableViewDataSource {
  int numberOfRowsInTableView(NSTableView&) override { return 3; }
  std::string objectValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    return column.identifier == "thumb" ? "" : "Satır " + std::to_string(row);
  }
  std::shared_ptr<NSImage> imageValueFor(NSTableView&, const NSTableColumn& column, int row) override {
    // Null means that the cell has no picture. After this line the column is "thumb" and the row
    // is 0 or 1.
    if (column.identifier != "thumb" || row == 2) return nullptr;
    if (column.identifier == "thumb" && row == 1) {
      // Larger than its 90 x 60 cell: drawn 86 points wide, its proportions kept.
      auto big = NSImage::filled(1280, 800, NSColor{0.9, 0.1, 0.1, 1});
      // Size in points equal to size in pixels gives a picture of 1280 x 800 points, so the table
      // has to scale it down to fit.
      big->setSize({1280, 800});
      return big;
    }
    // A 2x picture: 144 x 90 pixels shown as 72 x 45 points.
    auto image = NSImage::filled(144, 90, NSColor{0.9, 0.1, 0.1, 1});
    // The size in points decides how large the picture is drawn. Left at its pixel size, 144 x 90
    // would not fit the 90 x 60 cell.
    image->setSize({72, 45});
    return image;
  }
  std::optional<NSColor> textColorFor(NSTableView&, const NSTableColumn& column, int row) override {
    if (column.identifier == "name" && row == 1) return NSColor{1, 0.231, 0.188, 1};
    // No value leaves the cell in the table's normal text colour.
    return std::nullopt;
  }
};

TEST_F(ControlsTest, TableCellsShowTheirPicturesAndTextColours) {
  auto rows = std::make_shared<PictureRows>();
  auto table = NSTableView::make(CGRect(0, 0, 300, 250));
  table->addTableColumn({"thumb", "", 90});
  table->addTableColumn({"name", "Ad", 150});
  // The height of 60 and the column width of 90 form the cell that the picture sizes below are
  // worked out from.
  table->setRowHeight(60);
  table->dataSource = rows;
  w->contentView()->addSubview(table);
  table->reloadData();
  // The arguments are row, then column. This picture is smaller than its cell, so it keeps its 72
  // x 45 points and is not enlarged.
  EXPECT_EQ(table->cellImageSize(0, 0), (CGSize{72, 45}));
  // The large picture is limited by the width: 86 / 1280 is about 0.067, and 800 times that gives
  // 53.75, hence a height near 54 and below the 60 available.
  EXPECT_NEAR(table->cellImageSize(1, 0).width, 86, 1);
  EXPECT_NEAR(table->cellImageSize(1, 0).height, 54, 1);
  EXPECT_EQ(table->cellImageSize(2, 0), (CGSize{0, 0}));  // this row gives none
  EXPECT_EQ(table->cellImageSize(0, 1), (CGSize{0, 0}));
  auto colour = table->cellTextColor(1, 1);
  // Stops the test before the empty optional would be read.
  ASSERT_TRUE(colour);
  EXPECT_NEAR(colour->red, 1, 0.01);
  EXPECT_NEAR(colour->green, 0.231, 0.01);
  EXPECT_NEAR(colour->blue, 0.188, 0.01);
  EXPECT_FALSE(table->cellTextColor(0, 1));
  EXPECT_EQ(table->rowHeight(), 60);
  EXPECT_NEAR(table->rectOfRow(1).height(), 60, 1);

  // The picture is drawn in its cell, at its size in points.
  auto* qt = qobject_cast<QTableWidget*>(table->backing().widget.data());
  ASSERT_TRUE(qt);
  // visualRect answers in viewport coordinates. Grabbing the viewport and not the whole table
  // keeps header and frame out, so the rectangle can be used as pixel positions.
  QImage shot = qt->viewport()->grab().toImage();
  QRect cell = qt->visualRect(qt->model()->index(0, 0));
  int red = 0;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x) {
      QColor c = shot.pixelColor(x, y);
      // The fill of 0.9, 0.1, 0.1 is about 230, 26, 26 in 0 to 255, well inside these limits.
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
    }
  // At 72 x 45 the picture covers 3240 pixels, and 2592 to 3888 are accepted. A picture stretched
  // over the whole 90 x 60 cell would give 5400 and fail.
  EXPECT_GT(red, 72 * 45 * 8 / 10);
  EXPECT_LT(red, 72 * 45 * 12 / 10);
  // Row 2 has no picture, so the middle of its cell must not be red. This catches a picture
  // carried over from another row.
  QRect empty = qt->visualRect(qt->model()->index(2, 0));
  EXPECT_FALSE(shot.copy(empty).pixelColor(empty.width() / 2, empty.height() / 2).red() > 200 &&
               shot.copy(empty).pixelColor(empty.width() / 2, empty.height() / 2).green() < 60);
}

// An edit has to pass several gates: the table is enabled, the row exists, the column is editable
// and the delegate agrees. The calls below fail one gate at a time, and the log in Rows shows that
// a refused edit never reaches the data source.
TEST_F(ControlsTest, TableCellsOfEditableColumnsAreEditedInPlace) {
  auto rows = std::make_shared<Rows>();
  auto table = NSTableView::make(CGRect(0, 0, 300, 200));
  NSTableColumn name{"name", "Ad", 150};
  // Editing must be asked for per column. The "index" column added below leaves the flag alone and
  // refuses its edit.
  name.editable = true;
  table->addTableColumn(name);
  table->addTableColumn({"index", "Sıra", 50});
  table->dataSource = rows;
  table->delegate = rows;
  // Locks the row before any edit is tried; shouldEditTableColumn then answers false for row 2 and
  // true for the rest.
  rows->lockedRow = 2;
  std::vector<std::pair<int, int>> clicks;
  table->action = "clicked:";
  w->setActionHandler("clicked:", [&](NSObject* s) {
    auto* t = static_cast<NSTableView*>(s);
    clicks.emplace_back(t->clickedRow(), t->clickedColumn());
  });
  w->contentView()->addSubview(table);
  table->reloadData();
  EXPECT_TRUE(table->editCell(1, 0, "Debian"));
  EXPECT_FALSE(table->editCell(1, 1, "9"));   // not an editable column
  EXPECT_FALSE(table->editCell(7, 0, "yok"));  // no such row
  EXPECT_FALSE(table->editCell(2, 0, "Arch"));  // the delegate keeps row 2
  EXPECT_EQ(rows->edits, (std::vector<std::string>{"name:1:Debian"}));
  // A reload does not count as an edit.
  table->reloadData();
  // Filling the cells again changes their contents in the Qt table, and that must not be mistaken
  // for typing, or each reload would write back to the data source.
  EXPECT_EQ(rows->edits.size(), 1u);
  // The new text survives the reload because setObjectValue stored it in names, which the table
  // has just read again.
  EXPECT_EQ(table->cellText(1, 0), "Debian");
  // A disabled table takes no edit.
  table->setEnabled(false);
  // The reload sets up the cells anew, so this also checks that doing so does not make them
  // editable while the table is disabled.
  table->reloadData();
  EXPECT_FALSE(table->editCell(0, 0, "x"));
  table->setEnabled(true);
  // A click on a cell names its column; a row click names none.
  table->clickCell(0, 1);
  table->clickRow(1);
  table->clickCell(0, 9);
  // Each pair is clicked row and clicked column. The last click names column 9, which does not
  // exist: the row is still reported, with -1 for the column.
  EXPECT_EQ(clicks, (std::vector<std::pair<int, int>>{{0, 1}, {1, -1}, {0, -1}}));
}

// Follows one table through selecting, opening, reloading and dragging. Each part starts from the
// state the previous one left, so the order of the steps matters.
TEST_F(ControlsTest, TableShowsItsDataSourceAndSelectsAsClicked) {
  auto rows = std::make_shared<Rows>();
  auto table = NSTableView::make(CGRect(0, 0, 300, 200));
  table->addTableColumn({"name", "Ad", 150});
  table->addTableColumn({"index", "Sıra", 50});
  table->dataSource = rows;
  table->delegate = rows;
  table->allowsMultipleSelection = true;
  table->doubleAction = "openRow:";
  int opened = -1;
  w->setActionHandler("openRow:", [&](NSObject* s) { opened = static_cast<NSTableView*>(s)->clickedRow(); });
  w->contentView()->addSubview(table);
  table->reloadData();
  EXPECT_EQ(table->numberOfRows(), 3);
  EXPECT_EQ(table->cellText(1, 0), "Ubuntu");
  EXPECT_EQ(table->cellText(2, 1), "2");

  table->clickRow(0);
  // With the command key the click adds to the selection instead of replacing it, which gives rows
  // 0 and 1.
  table->clickRow(1, NSEventModifierFlag::command);
  EXPECT_EQ(table->selectedRowIndexes(), (std::set<int>{0, 1}));
  table->clickRow(2);  // the delegate refuses row 2: the selection empties
  EXPECT_TRUE(table->selectedRowIndexes().empty());
  // The last argument is the click count: two clicks send doubleAction, and clickedRow still names
  // the row when the handler runs.
  table->clickRow(1, 0, 2);
  EXPECT_EQ(opened, 1);
  // The four changes are {0}, then {0, 1}, then empty through the refused row, then {1} through
  // the double click.
  EXPECT_EQ(rows->selectionChanges, 4);
  // The Qt table shows the same selection.
  auto* qt = qobject_cast<QTableWidget*>(table->backing().widget.data());
  // After the double click only row 1 is selected, so the Qt selection must hold exactly one row
  // as well.
  EXPECT_EQ(qt->selectionModel()->selectedRows().size(), 1);

  // Rows removed by a reload leave the selection.
  rows->names.resize(1);
  table->reloadData();
  EXPECT_TRUE(table->selectedRowIndexes().empty());

  // Dragging a row into another table.
  auto other = std::make_shared<Rows>();
  other->names = {};
  auto otherTable = NSTableView::make(CGRect(0, 0, 100, 100));
  otherTable->addTableColumn({"name", "Ad", 100});
  otherTable->dataSource = other;
  otherTable->reloadData();
  // The dragged text comes from this table's pasteboardStringForRow and goes to the other source's
  // acceptDrop, which inserts it at row 0 of an empty list. The cell check that follows shows that
  // the receiving table picks up the new row.
  EXPECT_TRUE(table->dragRow(0, *otherTable, 0));
  EXPECT_EQ(otherTable->cellText(0, 0), "Windows 11");
  // Row 7 does not exist, so there is nothing to drag and the call reports failure.
  EXPECT_FALSE(table->dragRow(7, *otherTable, 0));
}

// A list around a table picks its context menu by the row under the click.
class RowMenuView : public NSView, public NSMenuDelegate {
 public:
  static std::shared_ptr<RowMenuView> make(CGRect frame) {
    auto v = std::shared_ptr<RowMenuView>(new RowMenuView());
    // The frame has to be set before the table is made, because the table takes its size from
    // bounds(). It fills the view, so a click in the view lands on the table.
    v->init(frame);
    v->table = NSTableView::make(v->bounds());
    v->table->addTableColumn({"name", "Ad", 200});
    v->addSubview(v->table);
    return v;
  }
  // The event carries a window position, so it is converted into the table's coordinates before
  // the row is looked up. The row is recorded even when no menu is returned, which lets a test
  // tell a refusal from never being asked.
  std::shared_ptr<NSMenu> menuForEvent(const NSEvent& event) override {
    rowsAsked.push_back(table->rowAtPoint(table->convertPointFromView(event.locationInWindow, nullptr)));
    return rowsAsked.back() == refusedRow ? nullptr : menu;
  }
  // Runs when the menu is about to open and names the row asked for last. menuForEvent must have
  // run before, since back() needs at least one entry.
  void menuNeedsUpdate(NSMenu& m) override {
    m.removeAllItems();
    m.addItemWithTitle("Satır " + std::to_string(rowsAsked.back()), "");
  }
  std::shared_ptr<NSTableView> table;
  std::vector<int> rowsAsked;
  // rowAtPoint gives -1 for an empty area, so -2 is a value that no click produces and nothing is
  // refused by default.
  int refusedRow = -2;
};

TEST_F(ControlsTest, ARightClickOnATableAsksTheViewsAroundItForTheMenuOfThatPoint) {
  auto rows = std::make_shared<Rows>();
  auto list = RowMenuView::make(CGRect(10, 10, 300, 300));
  list->table->dataSource = rows;
  list->table->delegate = rows;
  auto menu = NSMenu::make();
  // The surrounding view plays two parts: it hands out the menu and, as its delegate, fills it.
  // The menu's title therefore shows whether the menu really got as far as updating.
  menu->delegate = list;
  list->menu = menu;
  w->contentView()->addSubview(list);
  list->table->reloadData();
  auto& table = *list->table;
  // The middle of a row in the table's coordinates, which keeps the clicks clear of the borders
  // between rows.
  auto centre = [&](int row) {
    CGRect r = table.rectOfRow(row);
    return CGPoint{r.midX(), r.midY()};
  };
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(table.rowAtPoint(centre(row)), row);
  }
  // A row past the end has an empty rectangle; height 0 is how a caller can tell.
  EXPECT_EQ(table.rectOfRow(3).height(), 0);
  CGRect bounds = table.bounds();
  // A point four units above the table's lower edge, where no row is. The lower edge is maxY in a
  // flipped view and minY otherwise.
  CGPoint empty{bounds.midX(), table.isFlipped() ? bounds.maxY() - 4 : bounds.minY() + 4};
  EXPECT_EQ(table.rowAtPoint(empty), -1);

  // The table has no menu: the view around it decides, by the row, and the menu opens (its
  // update runs). The press never reaches the table itself, so it selects nothing.
  driver.click(table, centre(1), 1);
  // Lets pending events run before the result is read, as the menu is filled on its way open.
  driver.settle();
  EXPECT_EQ(list->rowsAsked, (std::vector<int>{1}));
  ASSERT_EQ(menu->numberOfItems(), 1);
  EXPECT_EQ(menu->items()[0]->title, "Satır 1");
  EXPECT_TRUE(table.selectedRowIndexes().empty());
  driver.click(table, empty, 1);
  driver.settle();
  // The empty area asks as well, with -1, so a list can offer a menu that belongs to no row.
  EXPECT_EQ(list->rowsAsked, (std::vector<int>{1, -1}));
  EXPECT_EQ(menu->items()[0]->title, "Satır -1");
  // A view that gives no menu for the point: nothing opens.
  list->refusedRow = 0;
  // The view is asked about row 0 and returns null. The title still reads "Satır -1" afterwards,
  // which proves that the menu was not updated and so did not open.
  driver.click(table, centre(0), 1);
  driver.settle();
  EXPECT_EQ(list->rowsAsked.back(), 0);
  EXPECT_EQ(menu->items()[0]->title, "Satır -1");
  // The table's own menu comes first; the view around it is not asked.
  auto own = NSMenu::make();
  own->addItemWithTitle("Tablonun", "");
  int opened = 0;
  // Counts openings through a pointer to the local variable, so opened has to outlive every use of
  // the menu.
  struct Count : NSMenuDelegate {
    int* n;
    explicit Count(int* n) : n(n) {}
    void menuWillOpen(NSMenu&) override { ++*n; }
  };
  auto counter = std::make_shared<Count>(&opened);
  own->delegate = counter;
  table.menu = own;
  driver.click(table, centre(2), 1);
  driver.settle();
  EXPECT_EQ(opened, 1);
  // The three entries come from the earlier clicks on row 1, the empty area and row 0. The table's
  // own menu was found first, so no fourth was added.
  EXPECT_EQ(list->rowsAsked.size(), 3u);
}

TEST_F(ControlsTest, AViewScrollsItsScrollViewOnlyAsFarAsItNeedsToShow) {
  // Eight rows of 50 points in a document of 400 seen through 100: the top one is row 0, in a
  // document that counts from its top (flipped) or from its bottom.
  for (bool flipped : {true, false}) {
    auto scroll = NSScrollView::make(CGRect(0, 0, 200, 100));
    w->contentView()->addSubview(scroll);
    auto document = NSView::make(CGRect(0, 0, 200, 400));
    document->setFlipped(flipped);
    std::vector<std::shared_ptr<NSView>> rows;
    for (int i = 0; i < 8; ++i) {
      // Row 0 must be the top row in both kinds of document. Flipped, row i starts at 50 * i;
      // otherwise it starts at 400 - 50 * (i + 1), which puts row 0 at 350 and row 7 at 0.
      rows.push_back(NSView::make(CGRect(0, flipped ? 50 * i : 400 - 50 * (i + 1), 200, 50)));
      document->addSubview(rows.back());
    }
    scroll->setDocumentView(document);
    driver.settle();
    // The row's lower and upper edges in the scroll view, whose visible part is 0 to 100.
    auto edges = [&](int i) {
      CGRect r = rows[size_t(i)]->convertRectToView(rows[size_t(i)]->bounds(), scroll.get());
      return std::pair{r.minY(), r.maxY()};
    };
    EXPECT_EQ(edges(0), (std::pair{50.0, 100.0})) << flipped;
    // Row 6 spans 300 to 350 counted from the top. The least movement that shows it is 250, which
    // leaves 250 to 350 visible and the row in the lower half, at 0 to 50.
    EXPECT_TRUE(rows[6]->scrollRectToVisible(rows[6]->bounds()));
    EXPECT_EQ(edges(6), (std::pair{0.0, 50.0})) << "down: at the bottom edge " << flipped;
    // Row 1 spans 50 to 100 from the top, above what is visible now. Moving back to 50 is just
    // enough and puts it in the upper half, at 50 to 100.
    EXPECT_TRUE(rows[1]->scrollRectToVisible(rows[1]->bounds()));
    EXPECT_EQ(edges(1), (std::pair{50.0, 100.0})) << "up: at the top edge " << flipped;
    // Row 2 spans 100 to 150 and is inside the visible 50 to 150. The call still returns true, and
    // row 1 is measured again to show that nothing moved.
    EXPECT_TRUE(rows[2]->scrollRectToVisible(rows[2]->bounds()));
    EXPECT_EQ(edges(1), (std::pair{50.0, 100.0})) << "shown already: nothing moves " << flipped;
    scroll->removeFromSuperview();
  }
  // The content view has no scroll view around it, so nothing can scroll and the answer is false.
  EXPECT_FALSE(w->contentView()->scrollRectToVisible(CGRect(0, 0, 10, 10)));
}

TEST_F(ControlsTest, TheSearchFieldKeepsTheFocusWhileTheToolbarChanges) {
  // The items are members so that the test can go on changing them after the toolbar has taken
  // them from the delegate.
  struct Delegate : NSToolbarDelegate {
    std::shared_ptr<NSSearchToolbarItem> search = NSSearchToolbarItem::make("search");
    std::shared_ptr<NSToolbarItem> power = NSToolbarItem::make("power");
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return {"power", "search"}; }
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      if (id == "power") return power;
      return id == "search" ? std::static_pointer_cast<NSToolbarItem>(search) : nullptr;
    }
  };
  auto d = std::make_shared<Delegate>();
  d->search->placeholder = "Ara";
  d->search->toolTip = "Sanal makinelerde ara";
  d->search->preferredWidthForSearchField = 200;
  d->search->action = "search:";
  std::vector<std::string> sent;
  w->setActionHandler("search:", [&](NSObject* s) { sent.push_back(static_cast<NSToolbarItem*>(s)->searchText); });
  auto toolbar = NSToolbar::make("test.search");
  toolbar->setDelegate(d);
  w->setToolbar(toolbar);
  // Looked up again on each call on purpose: a change to an item can replace the line edit, and a
  // pointer kept from before would then refer to a deleted widget.
  auto field = [&] { return toolbar->backing().bar->findChild<QLineEdit*>("search"); };
  ASSERT_TRUE(field());
  EXPECT_EQ(field()->placeholderText(), "Ara");
  EXPECT_EQ(field()->toolTip(), "Sanal makinelerde ara");
  EXPECT_EQ(field()->width(), 200);

  // Set by the program, the text shows without being sent as typed.
  d->search->setSearchText("wi");
  EXPECT_EQ(field()->text(), "wi");
  // Text set through the item must not send the action, which is reserved for what a person types.
  EXPECT_TRUE(sent.empty());

  d->search->beginSearchInteraction();
  // focusWidget() asks the window's widget which of its children holds the focus, so the check
  // does not rely on the window being active on the desktop.
  EXPECT_EQ(w->backing().widget->focusWidget(), field());
  EXPECT_EQ(field()->selectedText(), "wi");
  // Puts the cursor between the two letters and drops the selection. Position 1 is neither the
  // start nor the end, so finding it again below shows that it was carried over and not just
  // reset.
  field()->setCursorPosition(1);
  // Another item's enablement changes while the person types: the field is made anew.
  d->power->setEnabled(false);
  ASSERT_TRUE(field());
  EXPECT_EQ(w->backing().widget->focusWidget(), field());
  EXPECT_EQ(field()->text(), "wi");
  EXPECT_EQ(field()->cursorPosition(), 1);
  // Filling the new field with the old text is not typing either, so the rebuild must send
  // nothing.
  EXPECT_TRUE(sent.empty());
}

// Tab runs through the content's fields and, going round past the first, through the tool bar's
// search field; Shift+Tab the other way. Typed keys then go into the search.
TEST_F(ControlsTest, TabReachesTheToolbarsSearchFieldAndLeavesIt) {
  struct Delegate : NSToolbarDelegate {
    std::shared_ptr<NSSearchToolbarItem> search = NSSearchToolbarItem::make("search");
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return {"search"}; }
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      return id == "search" ? std::static_pointer_cast<NSToolbarItem>(search) : nullptr;
    }
  };
  auto d = std::make_shared<Delegate>();
  auto toolbar = NSToolbar::make("test.tab");
  toolbar->setDelegate(d);
  w->setToolbar(toolbar);
  // With the toolbar's field these two form a ring of three: top, bottom, search, and back to top.
  auto top = NSTextField::make("");
  auto bottom = NSTextField::make("");
  top->setFrame(CGRect(20, 300, 200, 24));
  bottom->setFrame(CGRect(20, 200, 200, 24));
  w->contentView()->addSubview(top);
  w->contentView()->addSubview(bottom);
  // The order of the fields is left to the window to work out; the test links none of them by
  // hand.
  w->autorecalculatesKeyViewLoop = true;
  NSApplication::shared().pump();
  // This pointer is kept for the whole test, which holds only while nothing makes the bar's items
  // anew.
  auto* field = toolbar->backing().bar->findChild<QLineEdit*>("search");
  ASSERT_TRUE(field);
  auto focus = [&] { return w->backing().widget->focusWidget(); };
  w->makeFirstResponder(top);
  // Key code 48 is Tab, which moves from top to bottom first, then on to the search field.
  driver.pressKey(48);
  EXPECT_EQ(focus(), bottom->backing().widget);
  driver.pressKey(48);
  ASSERT_EQ(focus(), field) << "Tab from the last field does not reach the search field";
  driver.type("win");
  // The typed letters land in the item's own text, so the search field has real keyboard focus and
  // is not merely marked as focused.
  EXPECT_EQ(d->search->searchText, "win");
  driver.pressKey(48);
  EXPECT_EQ(focus(), top->backing().widget);
  // Qt's focus and the window's first responder are two records. Both must name the upper field
  // again once Tab leaves the toolbar.
  EXPECT_EQ(w->firstResponder(), top);
  // Backwards round the ring: from top to the search field, then from there to bottom.
  driver.pressKey(48, NSEventModifierFlag::shift);
  EXPECT_EQ(focus(), field);
  driver.pressKey(48, NSEventModifierFlag::shift);
  EXPECT_EQ(focus(), bottom->backing().widget);
}

TEST_F(ControlsTest, ToolbarItemsComeFromTheDelegateAndValidate) {
  struct Delegate : NSToolbarDelegate {
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override {
      // Four identifiers are offered, but the delegate makes no item for "unknown". The flexible
      // space is not made by the delegate either, and it still counts as one of the three items.
      return {NSToolbarFlexibleSpaceItemIdentifier, "power", "unknown", "search"};
    }
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      if (id == "power") {
        auto item = NSToolbarItem::make(id);
        item->label = "Güç";
        item->action = "powerOff:";
        return item;
      }
      if (id == "search") {
        auto item = NSSearchToolbarItem::make(id);
        item->action = "search:";
        return item;
      }
      return nullptr;
    }
  };
  auto d = std::make_shared<Delegate>();
  auto toolbar = NSToolbar::make("test.toolbar");
  toolbar->setDelegate(d);
  w->setToolbar(toolbar);
  ASSERT_EQ(toolbar->items().size(), 3u);  // the unknown identifier is skipped
  int powered = 0;
  // The validator below reads this by reference, so changing it alters the next answer. The items
  // take it up when validateVisibleItems runs, which is why that call follows the change.
  bool allowed = false;
  w->setActionHandler("powerOff:", [&](NSObject*) { ++powered; });
  w->setToolbarItemValidator([&](NSToolbarItem&) { return allowed; });
  toolbar->validateVisibleItems();
  // A refused item is disabled, so the click reports failure and powerOff: is not sent; the count
  // of 1 further down confirms it.
  EXPECT_FALSE(driver.clickToolbarItem("power"));
  allowed = true;
  toolbar->validateVisibleItems();
  EXPECT_TRUE(driver.clickToolbarItem("power"));
  EXPECT_EQ(powered, 1);

  std::vector<std::string> searches;
  w->setActionHandler("search:", [&](NSObject* s) { searches.push_back(static_cast<NSToolbarItem*>(s)->searchText); });
  auto* field = toolbar->backing().bar->findChild<QLineEdit*>();
  ASSERT_TRUE(field);
  // Text put straight into the Qt field counts as input and sends the action, unlike text set
  // through the item's setSearchText.
  field->setText("win");
  EXPECT_EQ(searches, std::vector<std::string>{"win"});
  // The content area gave room to the toolbar.
  EXPECT_LT(w->contentView()->frame().height(), w->frame().height());
  // Hidden and shown again, the bar takes its room from the window, not from the content: the
  // content keeps its size and fills the window, with no empty band where the bar was.
  const CGSize content = w->contentView()->frame().size;
  // The upper edge is the fixed point: the window gives up or takes the bar's height at its lower
  // edge, so the title bar does not jump.
  const double top = w->frame().maxY();
  // Hides the bar first and then shows it again; the same size and upper edge must hold after both
  // steps.
  for (bool shown : {false, true}) {
    toolbar->setVisible(shown);
    EXPECT_EQ(w->contentView()->frame().size, content) << shown;
    EXPECT_EQ(w->contentRectForFrameRect(w->frame()).size, content) << shown;
    EXPECT_EQ(w->frame().maxY(), top) << shown;
  }
}

TEST_F(ControlsTest, CentredTextLiesInTheMiddleOfItsField) {
  for (auto field : {NSTextField::labelWithString("Duraklatıldı"), NSTextField::make("yazı")}) {
    EXPECT_EQ(field->alignment(), NSTextField::Alignment::natural);
    // A label is backed by a QLabel and an editable field by a QLineEdit. The two classes have no
    // common base that offers alignment(), so the lambda tries one and falls back to the other.
    auto alignmentOf = [&] {
      if (auto* l = qobject_cast<QLabel*>(field->backing().widget.data())) return l->alignment();
      return qobject_cast<QLineEdit*>(field->backing().widget.data())->alignment();
    };
    // For text written from left to right, natural alignment comes out as left.
    EXPECT_TRUE(alignmentOf() & Qt::AlignLeft);
    field->setAlignment(NSTextField::Alignment::center);
    EXPECT_EQ(field->alignment(), NSTextField::Alignment::center);
    EXPECT_TRUE(alignmentOf() & Qt::AlignHCenter);
    // Qt alignments are flags that can be combined, so the old one has to be cleared and not
    // merely joined by the new.
    EXPECT_FALSE(alignmentOf() & Qt::AlignLeft);
  }
}

// Where the text's ink lies across the drawn field: its first and last dark columns, or none.
std::optional<std::pair<int, int>> inkColumns(QWidget* w) {
  // Only the middle half of the height is scanned, which keeps horizontal frame lines at the top
  // and bottom from counting as text. Both returned columns are inclusive, and a column counts as
  // soon as one of its pixels is dark.
  QImage shot = w->grab().toImage();
  int first = -1, last = -1;
  for (int x = 0; x < shot.width(); ++x)
    for (int y = shot.height() / 4; y < shot.height() * 3 / 4; ++y)
      if (qGray(shot.pixel(x, y)) < 110) {
        if (first < 0) first = x;
        last = x;
        break;
      }
  if (first < 0) return std::nullopt;
  return std::pair{first, last};
}

TEST_F(ControlsTest, AlignedTextIsDrawnAtItsSideOfTheField) {
  using A = NSTextField::Alignment;
  // The side where the ink is expected, kept apart from the alignment asked for because natural
  // alignment can lead to either side.
  enum class Side { left, middle, right };
  struct Case {
    A alignment;
    std::string text;
    Side side;
  };
  const std::string hebrew = "\u05e9\u05dc\u05d5\u05dd";  // written right to left
  const std::vector<Case> cases{
      {A::natural, "Disk:", Side::left}, {A::left, "Disk:", Side::left},
      {A::center, "Disk:", Side::middle}, {A::right, "Disk:", Side::right},
      // Natural follows the text's writing direction; left and right do not.
      {A::natural, hebrew, Side::right}, {A::left, hebrew, Side::left},
      {A::right, hebrew, Side::right},
  };
  for (bool editable : {false, true}) {
    for (auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (editable ? "field" : "label") << " alignment " << int(c.alignment)
                                        << " text " << c.text);
      auto field = editable ? NSTextField::make(c.text) : NSTextField::labelWithString(c.text);
      // The field is 300 wide and the texts are short. Left means the last ink column lies before
      // 100, right means the first lies after 200, and middle means that all of it lies between
      // the two.
      field->setFrame(CGRect(10, 10, 300, 24));
      w->contentView()->addSubview(field);
      field->setAlignment(c.alignment);
      EXPECT_EQ(field->alignment(), c.alignment);
      QWidget* qt = field->backing().widget;
      auto ink = inkColumns(qt);
      // Without ink there are no columns to compare, so the test stops before the empty optional
      // is read.
      ASSERT_TRUE(ink);
      const int width = qt->width();
      switch (c.side) {
        case Side::left: EXPECT_LT(ink->second, width / 3); break;
        case Side::right: EXPECT_GT(ink->first, width * 2 / 3); break;
        case Side::middle:
          EXPECT_GT(ink->first, width / 3);
          EXPECT_LT(ink->second, width * 2 / 3);
          break;
      }
      // Each case uses the same frame, so the field is taken out before the next one goes in.
      field->removeFromSuperview();
    }
  }
}

// Tabs in a toolbar: the selectable items show which one is selected, a click selects before
// the action runs, and the other items take no part.
TEST_F(ControlsTest, SelectableToolbarItemsShowTheSelectedOne) {
  struct Delegate : NSToolbarDelegate {
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return {"a", "b", "other"}; }
    std::vector<std::string> toolbarSelectableItemIdentifiers(NSToolbar&) override { return {"a", "b"}; }
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      auto item = NSToolbarItem::make(id);
      item->label = id;
      item->action = "picked:";
      return item;
    }
  };
  // Hides the fixture's window of the same name; from here on w is this one, and the toolbar and
  // the handler belong to it.
  auto w = window(CGRect(100, 100, 400, 300));
  w->makeKeyAndOrderFront();
  auto d = std::make_shared<Delegate>();
  auto toolbar = NSToolbar::make("tabs.toolbar");
  toolbar->setDelegate(d);
  w->setToolbar(toolbar);
  std::vector<std::string> seen;
  // Records the selection at the moment the action runs, not after it. An entry of "b" therefore
  // proves that the selection changed before the action was sent.
  w->setActionHandler("picked:", [&](NSObject*) { seen.push_back(toolbar->selectedItemIdentifier()); });
  // The Qt buttons are found by object name, which is the item's identifier.
  auto button = [&](const char* id) { return toolbar->backing().bar->findChild<QToolButton*>(id); };
  ASSERT_TRUE(button("a") && button("b") && button("other"));
  // Nothing is selected until code or a click does it, even though selectable items are present.
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "");
  EXPECT_TRUE(button("a")->isCheckable());
  EXPECT_FALSE(button("other")->isCheckable());
  toolbar->setSelectedItemIdentifier("a");
  EXPECT_TRUE(button("a")->isChecked());
  EXPECT_FALSE(button("b")->isChecked());
  // A user's click on the other tab: selected when its action runs; clicking it again keeps it.
  button("b")->click();
  // A checkable Qt button on its own would switch off at the second click, so this checks that a
  // selected tab stays selected. The action is still sent again.
  button("b")->click();
  // Compared before the click on "other", whose item has the same action and could add a further
  // entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(button("b")->isChecked());
  EXPECT_FALSE(button("a")->isChecked());
  // An item that is no tab neither takes nor clears the selection.
  button("other")->click();
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "b");
  // Setting an identifier that is not selectable clears the selection, whereas a click on the same
  // item above left "b" in place.
  toolbar->setSelectedItemIdentifier("other");
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "");
  EXPECT_FALSE(button("b")->isChecked());
}

TEST_F(ControlsTest, ToolbarButtonsShowPictureAndLabelAsTheDisplayModeSays) {
  // One item has a picture and the other does not, so each display mode is seen with both kinds.
  struct Delegate : NSToolbarDelegate {
    std::vector<std::string> toolbarDefaultItemIdentifiers(NSToolbar&) override { return {"pictured", "plain"}; }
    std::shared_ptr<NSToolbarItem> itemForItemIdentifier(NSToolbar&, const std::string& id, bool) override {
      auto item = NSToolbarItem::make(id);
      item->label = id == "pictured" ? "Güç" : "Yapılandırma";
      if (id == "pictured") item->image = systemSymbolImage("power", "Güç", {15, NSSymbolWeight::medium});
      item->action = "noop:";
      return item;
    }
  };
  struct Case {
    std::optional<NSToolbarDisplayMode> mode;  // none: the toolbar's default
    Qt::ToolButtonStyle pictured;
    // Whether the button has an icon at all. Without one the icon itself must be null, not just
    // hidden by the button style.
    bool pictureShown;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Qt::ToolButtonTextUnderIcon, true},
      {NSToolbarDisplayMode::iconAndLabel, Qt::ToolButtonTextUnderIcon, true},
      {NSToolbarDisplayMode::iconOnly, Qt::ToolButtonIconOnly, true},
      {NSToolbarDisplayMode::labelOnly, Qt::ToolButtonTextOnly, false},
  };
  for (const auto& c : cases) {
    // Shows the mode in failure messages, with -1 for the case that sets none.
    SCOPED_TRACE(c.mode ? int(*c.mode) : -1);
    auto d = std::make_shared<Delegate>();
    auto toolbar = NSToolbar::make("modes.toolbar");
    // Left unset in the first case, so that the toolbar's own default is what gets tested; it must
    // behave like iconAndLabel.
    if (c.mode) toolbar->setDisplayMode(*c.mode);
    toolbar->setDelegate(d);
    w->setToolbar(toolbar);
    auto* pictured = toolbar->backing().bar->findChild<QToolButton*>("pictured");
    auto* plain = toolbar->backing().bar->findChild<QToolButton*>("plain");
    ASSERT_TRUE(pictured && plain);
    EXPECT_EQ(pictured->toolButtonStyle(), c.pictured);
    EXPECT_EQ(pictured->icon().isNull(), !c.pictureShown);
    // The label stays on the button in every mode, icon only included, and so does the accessible
    // name. A button without visible text can still be named by a screen reader.
    EXPECT_EQ(pictured->text().toStdString(), "Güç");
    EXPECT_EQ(pictured->accessibleName().toStdString(), "Güç");
    if (c.pictureShown) {
      EXPECT_EQ(pictured->iconSize(), QSize(18, 18));  // a fifth over 15 points
    }
    // Without a picture the label shows whatever the mode.
    EXPECT_EQ(plain->toolButtonStyle(), Qt::ToolButtonTextOnly);
  }
}

// Hiding is counted: two hides need two unhides. The count never goes below zero, so a surplus
// unhide does not cancel a later hide.
TEST_F(ControlsTest, CursorHidingBalancesAndHotSpotsStayInside) {
  EXPECT_FALSE(NSCursor::isHidden());
  NSCursor::hide();
  NSCursor::hide();
  NSCursor::unhide();
  EXPECT_TRUE(NSCursor::isHidden());
  NSCursor::unhide();
  NSCursor::unhide();  // one too many: ignored
  EXPECT_FALSE(NSCursor::isHidden());
  NSCursor::hide();
  EXPECT_TRUE(NSCursor::isHidden());  // the extra unhide did not bank a credit
  // The hidden state belongs to the whole process, so the last hide is balanced before the test
  // goes on.
  NSCursor::unhide();

  auto custom = std::make_shared<NSCursor>(NSImage::filled(16, 16, NSColor::black()), CGPoint{40, 3});
  // The hot spot must lie on the picture. In a 16 x 16 image the largest position is 15, so x is
  // cut from 40 to 15 while y stays 3.
  EXPECT_EQ(custom->hotSpot(), (CGPoint{15, 3}));
  custom->push();
  EXPECT_EQ(NSCursor::currentCursor(), custom);
  // set() replaces the current cursor on top of the pushed one. pop() then goes back to what was
  // there before the push, so the custom cursor must be gone.
  NSCursor::IBeamCursor()->set();
  NSCursor::pop();
  EXPECT_NE(NSCursor::currentCursor(), custom);
}

TEST_F(ControlsTest, StandardCursorsShowTheDesktopsShapes) {
  using P = NSCursorFrameResizePosition;
  using D = NSCursorFrameResizeDirections;
  // what names the case in failure messages, where a shape's number alone would say little.
  struct Case {
    const char* what;
    std::shared_ptr<NSCursor> cursor;
    Qt::CursorShape shape;
  };
  // Opposite edges and opposite corners share a shape, because a desktop cursor shows an axis and
  // not a direction. Bottom right and top left use the falling diagonal, bottom left and top right
  // the rising one.
  const std::vector<Case> cases = {
      {"arrow", NSCursor::arrowCursor(), Qt::ArrowCursor},
      {"I-beam", NSCursor::IBeamCursor(), Qt::IBeamCursor},
      {"pointing hand", NSCursor::pointingHandCursor(), Qt::PointingHandCursor},
      {"crosshair", NSCursor::crosshairCursor(), Qt::CrossCursor},
      {"open hand", NSCursor::openHandCursor(), Qt::OpenHandCursor},
      {"operation not allowed", NSCursor::operationNotAllowedCursor(), Qt::ForbiddenCursor},
      {"right edge", NSCursor::frameResizeCursorFromPosition(P::right, D::all), Qt::SizeHorCursor},
      {"left edge inwards", NSCursor::frameResizeCursorFromPosition(P::left, D::inward), Qt::SizeHorCursor},
      {"bottom edge", NSCursor::frameResizeCursorFromPosition(P::bottom, D::all), Qt::SizeVerCursor},
      {"top edge outwards", NSCursor::frameResizeCursorFromPosition(P::top, D::outward), Qt::SizeVerCursor},
      {"bottom-right corner", NSCursor::frameResizeCursorFromPosition(P::bottomRight, D::all), Qt::SizeFDiagCursor},
      {"top-left corner", NSCursor::frameResizeCursorFromPosition(P::topLeft, D::all), Qt::SizeFDiagCursor},
      {"bottom-left corner", NSCursor::frameResizeCursorFromPosition(P::bottomLeft, D::all), Qt::SizeBDiagCursor},
      {"top-right corner", NSCursor::frameResizeCursorFromPosition(P::topRight, D::all), Qt::SizeBDiagCursor},
  };
  for (const auto& c : cases) {
    c.cursor->set();
    // overrideCursor() is null when none is set, so this has to hold before the shape is read.
    ASSERT_TRUE(QGuiApplication::overrideCursor()) << c.what;
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), c.shape) << c.what;
  }
  // Each is one object for the process.
  EXPECT_EQ(NSCursor::frameResizeCursorFromPosition(P::right, D::all),
            NSCursor::frameResizeCursorFromPosition(P::right, D::all));
  // Inward and all show the same shape at the right edge, yet they are separate objects: the
  // directions are part of what identifies a cursor.
  EXPECT_NE(NSCursor::frameResizeCursorFromPosition(P::right, D::all),
            NSCursor::frameResizeCursorFromPosition(P::right, D::inward));
  // The arrow carries its picture, tip at the hot spot, for cursors drawn over it.
  auto arrow = NSCursor::arrowCursor()->image();
  ASSERT_TRUE(arrow);
  EXPECT_EQ(arrow->size(), (CGSize{12, 18}));
  EXPECT_EQ(NSCursor::arrowCursor()->hotSpot(), (CGPoint{1, 1}));
  // Points at the pixel in row 6, column 2, with four bytes per pixel. Rows are stepped with
  // bytesPerRow because a row may be longer than its width times four.
  const uint8_t* inside = arrow->bytes().data() + 6 * arrow->bytesPerRow() + 2 * 4;
  // Byte 3 is the alpha: the pixel is fully opaque, and the other three bytes together stay under
  // 60, so the body of the arrow is nearly black.
  EXPECT_EQ(inside[3], 255);
  EXPECT_LT(inside[0] + inside[1] + inside[2], 60);
  // The loop above leaves the last diagonal cursor in force for the whole application, so the
  // arrow is set again for the tests that follow.
  NSCursor::arrowCursor()->set();
}

TEST_F(ControlsTest, StatusItemMenuUpdatesWhenClicked) {
  struct Filler : NSMenuDelegate {
    int updates = 0;
    void menuNeedsUpdate(NSMenu&) override { ++updates; }
  };
  auto filler = std::make_shared<Filler>();
  auto item = NSStatusBar::systemStatusBar().statusItemWithLength(-1);
  auto menu = NSMenu::make();
  menu->delegate = filler;
  int shown = 0;
  // A status item sits in no window, so its action is caught by a handler on the application
  // object and not on the fixture's window.
  NSApplication::shared().setActionHandler("showWindow:", [&](NSObject*) { ++shown; });
  menu->addItemWithTitle("Pencereyi Göster", "showWindow:");
  item->setMenu(menu);
  EXPECT_TRUE(driver.clickStatusItem(*item, "Pencereyi Göster"));
  EXPECT_EQ(shown, 1);
  // At least one update is required. More are allowed, since the menu may be asked to update again
  // on its way open.
  EXPECT_GE(filler->updates, 1);
  // The status bar and the application outlive the test. The item is removed, and the handler is
  // cleared because it captures the local variable shown.
  NSStatusBar::systemStatusBar().removeStatusItem(item);
  NSApplication::shared().setActionHandler("showWindow:", nullptr);
}

TEST_F(ControlsTest, DockBadgeShowsInWindowTitles) {
  w->setTitle("Windows 11");
  // The counter belongs to the process and may already have been raised by other tests, so only
  // the difference is checked.
  int sets = NSApplication::shared().dockTile().badgeLabelSets;
  NSApplication::shared().setBadgeLabel("2");
  EXPECT_EQ(NSApplication::shared().dockTile().badgeLabelSets, sets + 1);
  // The badge is added to the title of the Qt window only, as a space and the label in brackets.
  EXPECT_EQ(w->backing().widget->windowTitle().toStdString(), "Windows 11 [2]");
  // An empty label removes the badge with its brackets, and also leaves no badge behind for other
  // tests.
  NSApplication::shared().setBadgeLabel("");
  EXPECT_EQ(w->backing().widget->windowTitle().toStdString(), "Windows 11");
}

// Two icons are kept apart: a standard one and one set on top of it. Blue and red pictures make it
// visible in the Qt window icon which of them is in force.
TEST_F(ControlsTest, ApplicationIconFallsBackToTheStandardIcon) {
  auto& app = NSApplication::shared();
  auto standard = NSImage::filled(16, 16, NSColor{0, 0, 1, 1});
  auto guest = NSImage::filled(32, 32, NSColor{1, 0, 0, 1});
  app.setStandardApplicationIcon(standard);
  EXPECT_EQ(app.applicationIconImage(), standard);
  // The set picture takes precedence but does not replace the standard one, which is needed again
  // further down.
  app.setApplicationIconImage(guest);
  EXPECT_EQ(app.applicationIconImage(), guest);
  // The window system shows the set picture: red at 32 pixels.
  QImage shown = qApp->windowIcon().pixmap(32, 32).toImage();
  // A null image has no pixels, so the test stops here before one is read.
  ASSERT_FALSE(shown.isNull());
  EXPECT_EQ(shown.pixelColor(16, 16), QColor(255, 0, 0));
  // Null means that no picture is set any more, so the standard icon comes back, in the
  // application object and in Qt.
  app.setApplicationIconImage(nullptr);
  EXPECT_EQ(app.applicationIconImage(), standard);
  EXPECT_EQ(qApp->windowIcon().pixmap(16, 16).toImage().pixelColor(8, 8), QColor(0, 0, 255));
  // With both gone there is no icon left to fall back on. This also clears the process-wide icon
  // before the next test.
  app.setStandardApplicationIcon(nullptr);
  EXPECT_EQ(app.applicationIconImage(), nullptr);
  EXPECT_TRUE(qApp->windowIcon().isNull());
}

TEST_F(ControlsTest, AnImageViewFitsItsImageAsItsScalingSays) {
  // A red 40 x 20 picture and a 10 x 10 one, in a 20 x 20 view and a 40 x 40 one.
  struct Case {
    NSImageScaling scaling;
    CGSize image, view;
    // The expected rectangle in the view's coordinates. A 40 x 20 picture in a 20 x 20 view is
    // halved to 20 x 10 and centred, which leaves (20 - 10) / 2 = 5 below it. A 10 x 10 picture
    // kept at its size in a 40 x 40 view starts at (40 - 10) / 2 = 15 on both axes.
    CGRect drawn;
  } cases[] = {
      {NSImageScaling::scaleProportionallyDown, {40, 20}, {20, 20}, CGRect(0, 5, 20, 10)},
      {NSImageScaling::scaleProportionallyDown, {10, 10}, {40, 40}, CGRect(15, 15, 10, 10)},
      {NSImageScaling::scaleProportionallyUpOrDown, {10, 10}, {40, 40}, CGRect(0, 0, 40, 40)},
      {NSImageScaling::scaleProportionallyUpOrDown, {40, 20}, {20, 20}, CGRect(0, 5, 20, 10)},
      {NSImageScaling::scaleNone, {10, 10}, {40, 40}, CGRect(15, 15, 10, 10)},
      {NSImageScaling::scaleAxesIndependently, {40, 20}, {20, 20}, CGRect(0, 0, 20, 20)},
  };
  auto w = window(CGRect(0, 0, 200, 200));
  w->orderFront();
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.scaling));
    auto view = NSImageView::make(NSImage::filled(int(c.image.width), int(c.image.height), NSColor{1, 0, 0, 1}));
    view->setFrame(CGRect(10, 10, c.view.width, c.view.height));
    view->setImageScaling(c.scaling);
    w->contentView()->addSubview(view);
    EXPECT_EQ(view->imageRect(), c.drawn);
    // What the screen shows: red inside the drawn rectangle, nothing outside it.
    QImage shown = view->backing().widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // Pixels per point of the grabbed picture, so that the probes hit the right place on displays
    // with more than one pixel per point.
    const double sx = shown.width() / c.view.width, sy = shown.height() / c.view.height;
    // Takes a point measured from the lower left and turns it into a pixel row counted from the
    // top: y 10 in a view 20 high becomes row 9 at one pixel per point. A y too close to the top
    // edge would give row -1. The alpha test keeps transparent pixels from counting as red.
    auto red = [&](double x, double y) {
      QColor p = shown.pixelColor(int(x * sx), int((c.view.height - y) * sy) - 1);
      return p.red() > 200 && p.green() < 50 && p.alpha() > 200;
    };
    EXPECT_TRUE(red(c.drawn.midX(), c.drawn.midY()));
    // There is an area to probe only when the picture leaves a gap. With a lower edge at 5 the
    // probe lies at 2.5, halfway into the gap; the check on the left works the same way.
    if (c.drawn.minY() > 1) {
      EXPECT_FALSE(red(c.view.width / 2, c.drawn.minY() / 2)) << "drawn below its rectangle";
    }
    if (c.drawn.minX() > 1) {
      EXPECT_FALSE(red(c.drawn.minX() / 2, c.view.height / 2)) << "drawn left of its rectangle";
    }
    view->removeFromSuperview();
  }
}

// The control size supplies a font only while none has been set. Both orders are tried, because a
// font given by hand has to win whether it comes before the size or after it.
TEST_F(ControlsTest, AControlSizeSetsTheTextSizeOfAControlWhoseFontNobodySet) {
  struct Case {
    NSControlSize size;
    double points;
  };
  for (const Case& c : {Case{NSControlSize::regular, 13}, Case{NSControlSize::small, 11},
                        Case{NSControlSize::mini, 9}, Case{NSControlSize::large, 13}}) {
    auto b = NSButton::make("Düzenle…", "edit:");
    w->contentView()->addSubview(b);
    b->setControlSize(c.size);
    EXPECT_EQ(b->controlSize(), c.size);
    EXPECT_DOUBLE_EQ(b->font().pointSize(), c.points);
    // The widget draws in what a font of that size set by hand gives it.
    auto reference = NSButton::make("Düzenle…", "edit:");
    // The widget's font is compared with that of a button given the same size by hand, not with a
    // fixed number, since the size Qt ends up with need not equal the points asked for.
    w->contentView()->addSubview(reference);
    reference->setFont(NSFont::systemFontOfSize(c.points));
    EXPECT_DOUBLE_EQ(b->backing().widget->font().pointSizeF(), reference->backing().widget->font().pointSizeF());
  }
  // A font of its own stays, set before the size or after it.
  auto before = NSButton::make("Geri Dön", "revert:");
  before->setFont(NSFont::systemFontOfSize(12, NSFontWeight::semibold));
  before->setControlSize(NSControlSize::small);
  EXPECT_DOUBLE_EQ(before->font().pointSize(), 12);
  // The weight is checked as well: a font rebuilt at the old size but without its weight would
  // pass the size check alone.
  EXPECT_EQ(before->font().weight(), NSFontWeight::semibold);
  auto after = NSButton::make("Pencereyi Göster", "show:");
  after->setControlSize(NSControlSize::mini);
  after->setFont(NSFont::systemFontOfSize(11));
  EXPECT_DOUBLE_EQ(after->font().pointSize(), 11);
  // Setting a font afterwards changes only the font; the control size stays as chosen.
  EXPECT_EQ(after->controlSize(), NSControlSize::mini);
  // A smaller size asks for less room.
  auto regular = NSButton::make("Varsayılanlara Dön", "restore:"), small = NSButton::make("Varsayılanlara Dön", "restore:");
  w->contentView()->addSubview(regular);
  w->contentView()->addSubview(small);
  small->setControlSize(NSControlSize::small);
  // Both buttons have the same title, so the difference in width can only come from the control
  // size.
  EXPECT_LT(small->fittingSize().width, regular->fittingSize().width);
}

}  // namespace
