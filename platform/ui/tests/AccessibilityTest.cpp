// The names and help texts a screen reader gets, read back through the toolkit's accessibility
// interface rather than the layer's own fields.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QWidget>
#include <functional>

#include "platform/ui/Accessibility.h"
#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/TableView.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

// Gives the tests a window already in front, so that the views they add have a native window
// behind them.
class AccessibilityTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 500, 400));
    w->makeKeyAndOrderFront();
  }
  // Held for the whole test: the window server keeps weak references and would not keep the window
  // alive.
  std::shared_ptr<NSWindow> w;
};

std::shared_ptr<NSImage> symbol(const std::string& name, const std::string& description) {
  return systemSymbolImage(name, description, {13}, 2);
}

// One row of the table below. The view is built by a function so that it is made inside the loop,
// just before it goes into the window; `what` names the row in a failure.
struct Case {
  std::string what;
  std::function<std::shared_ptr<NSView>()> make;
  std::string name, description;
};

// Covers where a spoken name comes from: a label that was set, else the button's title, else the
// description of the image. The expected description is empty except where a help text was set.
TEST_F(AccessibilityTest, WhatAScreenReaderReadsForEachKindOfView) {
  const std::vector<Case> cases{
      {"a view's label and help",
       [] {
         auto v = NSView::make(CGRect(0, 0, 60, 20));
         v->setAccessibilityLabel("Aygıt durumu");
         v->setAccessibilityHelp("Konuk aygıtları");
         return v;
       },
       "Aygıt durumu", "Konuk aygıtları"},
      {"a label set twice keeps the second",
       [] {
         auto v = NSTextField::labelWithString("CPU —");
         v->setAccessibilityLabel("CPU kullanımı ölçülüyor");
         // The second label must replace the first, not be ignored or added to it.
         v->setAccessibilityLabel("CPU kullanımı yüzde 7");
         return v;
       },
       "CPU kullanımı yüzde 7", ""},
      {"an image view reads its symbol's description",
       [] { return NSImageView::make(symbol("exclamationmark.triangle.fill", "Uyarı")); }, "Uyarı", ""},
      {"an image view's own label wins over its image",
       [] {
         auto v = NSImageView::make(symbol("camera", ""));
         v->setAccessibilityLabel("Küçük resim");
         // The image is changed after the label is set, so this also shows that a later image's
         // description does not overwrite the label.
         v->setImage(symbol("desktopcomputer", "Bilgisayar"));
         return v;
       },
       "Küçük resim", ""},
      {"an image-only button reads its image's description",
       [] {
         // With an empty title there is nothing else to read than the image's description.
         auto b = NSButton::make("");
         b->setImage(symbol("plus", "Anlık görüntü al"));
         return b;
       },
       "Anlık görüntü al", ""},
      {"a titled button reads its title, also after a change",
       [] {
         auto b = NSButton::make("Geri Dön");
         b->setImage(symbol("arrow.uturn.backward", ""));
         // The title is changed after the button is built, so a name taken once at the start would
         // still read the old one.
         b->setTitle("Sil");
         return b;
       },
       "Sil", ""},
      {"a pop-up button with a label",
       [] {
         auto p = NSPopUpButton::make({"1 çekirdek", "2 çekirdek"});
         p->setAccessibilityLabel("İşlemci");
         return p;
       },
       "İşlemci", ""},
  };
  for (const auto& c : cases) {
    auto view = c.make();
    w->contentView()->addSubview(view);
    auto read = accessibleText(*view);
    // Stops the test here, since the lines below look into the result.
    ASSERT_TRUE(read) << c.what;
    EXPECT_EQ(read->name, c.name) << c.what;
    EXPECT_EQ(read->description, c.description) << c.what;
  }
}

// Checks a role both ways: as the toolkit reports it to a screen reader and as the view's own
// getter returns it. The label set after the role must still be read as the name.
TEST_F(AccessibilityTest, ViewsTakeTheRoleTheyAreGiven) {
  const std::vector<NSAccessibilityRole> roles{NSAccessibilityRole::group, NSAccessibilityRole::image,
                                               NSAccessibilityRole::staticText, NSAccessibilityRole::menuButton};
  for (auto role : roles) {
    // A new view for each role, so that no role is left over from the round before.
    auto v = NSView::make(CGRect(0, 0, 40, 20));
    w->contentView()->addSubview(v);
    ASSERT_TRUE(accessibleText(*v));  // asked once before: the role must still change
    v->setAccessibilityRole(role);
    v->setAccessibilityLabel("Aygıt durumu");
    auto read = accessibleText(*v);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role, role) << int(role);
    EXPECT_EQ(read->name, "Aygıt durumu") << int(role);
    EXPECT_EQ(v->accessibilityRole(), role);
  }
  // Without one a view keeps the toolkit's own role.
  auto plain = NSButton::make("Tamam");
  w->contentView()->addSubview(plain);
  EXPECT_EQ(accessibleText(*plain)->role, NSAccessibilityRole::button);
}

// Segments are read by index through their parent control. Their labels are bare signs, so a
// reader needs the description of the image instead.
TEST_F(AccessibilityTest, SegmentsReadTheirImagesDescriptions) {
  auto s = NSSegmentedControl::make({"+", "−"}, NSSegmentedControl::Tracking::momentary);
  s->setImageForSegment(symbol("plus", "Klasör ekle"), 0);
  s->setImageForSegment(symbol("minus", "Seçili klasörü kaldır"), 1);
  s->setImageForSegment(symbol("plus", "yok"), 5);  // no such segment: nothing changes
  w->contentView()->addSubview(s);
  ASSERT_TRUE(accessibleText(*s, 0));
  EXPECT_EQ(accessibleText(*s, 0)->name, "Klasör ekle");
  EXPECT_EQ(accessibleText(*s, 1)->name, "Seçili klasörü kaldır");
  // Index 2 is the first one past the two segments and reads as nothing, not as an empty name;
  // setting an image for index 5 above must not have added any.
  EXPECT_FALSE(accessibleText(*s, 2));
  EXPECT_EQ(s->imageForSegment(1)->accessibilityDescription, "Seçili klasörü kaldır");
  EXPECT_EQ(s->imageForSegment(5), nullptr);
  // Taking the image away gives the segment its label back.
  s->setImageForSegment(nullptr, 1);
  // The label given at the start was kept while the image was shown.
  EXPECT_EQ(accessibleText(*s, 1)->name, "−");
}

// Two rows that differ in what they offer: row 0 has a spoken label besides its text, row 1 gives
// an empty one and so falls back to its text.
class SpokenRows : public NSTableViewDataSource {
 public:
  int numberOfRowsInTableView(NSTableView&) override { return 2; }
  std::string objectValueFor(NSTableView&, const NSTableColumn&, int row) override {
    return row == 0 ? "Şimdi" : "Kurulumdan sonra";
  }
  std::string accessibilityLabelFor(NSTableView&, const NSTableColumn&, int row) override {
    return row == 0 ? "Şimdi, geçerli durum" : "";
  }
};

TEST_F(AccessibilityTest, TableCellsReadTheirSpokenLabelOrTheirText) {
  auto rows = std::make_shared<SpokenRows>();
  auto table = NSTableView::make(CGRect(0, 0, 300, 200));
  table->addTableColumn({"snap", "", 280});
  table->dataSource = rows;
  table->setAccessibilityLabel("Anlık görüntü ağacı");
  w->contentView()->addSubview(table);
  // The rows are loaded once the data source is set and the table is in the window; the cells are
  // read after that.
  table->reloadData();
  EXPECT_EQ(accessibleText(*table)->name, "Anlık görüntü ağacı");
  ASSERT_TRUE(accessibleText(*table, 0, 0));
  // The spoken label wins over the cell's plain text "Şimdi".
  EXPECT_EQ(accessibleText(*table, 0, 0)->name, "Şimdi, geçerli durum");
  EXPECT_EQ(accessibleText(*table, 1, 0)->name, "Kurulumdan sonra");
  // The table has rows 0 and 1 and a single column, so row 2 and column 1 are the first ones
  // outside.
  EXPECT_FALSE(accessibleText(*table, 2, 0));
  EXPECT_FALSE(accessibleText(*table, 0, 1));
}

// A screen reader hears an announcement as the name change of the window's announcer: what it
// reads there after each post is checked here (the offscreen platform has no bridge to send the
// change to, so the event itself is not observed).
QAccessibleInterface* announcerOf(NSView& view) {
  // The search starts at the native top-level window, not at the view: the announcer is a child of
  // the window.
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(view.backing().widget->window());
  if (!window) return nullptr;
  QAccessibleInterface* found = nullptr;
  for (int i = 0; i < window->childCount(); ++i)
    if (auto* child = window->child(i); child && child->object() && child->object()->objectName() == "keltoAnnouncer")
      found = found ? nullptr : child;  // exactly one
  return found;
}

// Posts from a label and follows each announcement to two places: the announcer's name, which a
// screen reader reads, and the recorded list, which keeps the text and priority as they were
// posted.
TEST_F(AccessibilityTest, AnnouncementsAreRecordedAndReadFromTheWindowsAnnouncer) {
  using namespace NSAccessibility;
  // The record is shared beyond this test, so it is emptied before and after; leftovers would
  // upset the count of 3 below.
  clearPosted();
  auto issue = NSTextField::labelWithString("Ad boş olamaz.");
  w->contentView()->addSubview(issue);
  // The announcer is made by the first post, so a window that never announces anything has no
  // extra child.
  EXPECT_FALSE(announcerOf(*issue)) << "an announcer before any announcement";

  struct Step {
    UserInfo info;
    std::string heard;  // what the announcer reads afterwards
  };
  // The order matters: the empty third step is expected to leave the words of the second one in
  // place.
  const std::vector<Step> steps{
      {{"Ad boş olamaz.", PriorityLevel::high}, "Ad boş olamaz."},
      {{"Disk çok küçük.", PriorityLevel::medium}, "Disk çok küçük."},
      // An empty announcement says nothing: the last words stay.
      {{"", PriorityLevel::low}, "Disk çok küçük."},
  };
  for (auto& step : steps) {
    post(*issue, Notification::announcementRequested, step.info);
    // Looked up again after each post, which also shows that repeated posts do not leave two
    // announcers in the window.
    QAccessibleInterface* announcer = announcerOf(*issue);
    ASSERT_TRUE(announcer) << step.info.announcement;
    EXPECT_EQ(ss(announcer->text(QAccessible::Name)), step.heard);
    EXPECT_EQ(announcer->role(), QAccessible::StaticText);
    // It draws nothing and is not in the way of clicks.
    auto* widget = qobject_cast<QWidget*>(announcer->object());
    // An empty size and mouse transparency together keep it out of the layout's sight and the
    // pointer's way.
    EXPECT_TRUE(widget->size().isEmpty());
    EXPECT_TRUE(widget->testAttribute(Qt::WA_TransparentForMouseEvents));
  }

  auto list = posted();
  // The empty announcement is recorded as well, though the announcer did not change for it: three
  // posts, three entries.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].userInfo.announcement, "Ad boş olamaz.");
  // The number behind the priority is checked, not just the name: 90 for high here and 50 for
  // medium below.
  EXPECT_EQ(int(list[0].userInfo.priority), 90);
  EXPECT_EQ(list[1].userInfo.announcement, "Disk çok küçük.");
  EXPECT_EQ(int(list[1].userInfo.priority), 50);
  EXPECT_EQ(list[2].notification, Notification::announcementRequested);
  clearPosted();
  EXPECT_TRUE(posted().empty());
}

}  // namespace
