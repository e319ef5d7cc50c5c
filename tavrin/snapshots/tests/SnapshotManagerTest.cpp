#include "tavrin/snapshots/SnapshotManager.h"

#include <gtest/gtest.h>

#include "platform/ui/Accessibility.h"
#include "platform/ui/SplitView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewDisplay.h"

#include "core/creation/NewVMRequest.h"
#include "core/library/CloneSupport.h"
#include "core/library/tests/LibraryTestSupport.h"
#include "tavrin/assistant/FormLayout.h"
#include "platform/ui/VisualEffectView.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::SnapshotManagerWindowController;
using Clock = std::chrono::system_clock;

constexpr uint16_t kN = 45, kReturn = 36, kDelete = 51;

// A VM on an XFS volume with reflinks (the library clones, it never copies), its disk holding a
// known first block.
class SnapshotManagerTest : public TavrinUITest {
 protected:
  void SetUp() override {
    std::string why;
    volume = kelto::librarytest::LoopVolume::make("xfs", why);
    if (!volume) GTEST_SKIP() << "no XFS volume with reflinks here: " << why;
    kelto::VMStore library(volume->path(), nullptr, nullptr);
    kelto::VMConfig config = kelto::NewVMRequest("Deneme", kelto::NewVMSource::blank(), false, std::nullopt, 2, 4096,
                                                 1, kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt,
                                                 false, false)
                                 .makeConfig();
    bundle = library.create(config, 1);
    writeDisk("ilk durum");
  }

  void writeDisk(const std::string& text) {
    std::fstream f(bundle.diskURL(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(text.c_str(), std::streamsize(text.size() + 1));
  }
  std::string readDisk() {
    std::ifstream f(bundle.diskURL(), std::ios::binary);
    std::string s(32, '\0');
    f.read(s.data(), 32);
    return s.c_str();
  }

  std::shared_ptr<SnapshotManagerWindowController> open() {
    auto m = SnapshotManagerWindowController::make(
        bundle, [this] { return active; }, [this](const std::string& message) { changes.push_back(message); });
    m->onClose = [this] { ++closes; };
    m->showWindow();
    driver.settle();
    return m;
  }

  // Takes a snapshot directly through the library, `seconds` after a fixed time.
  kelto::VMSnapshot take(int seconds, const std::string& suffix = "", std::optional<std::string> title = std::nullopt,
                         const std::string& notes = "") {
    return bundle.takeSnapshot(Clock::from_time_t(1750000000 + seconds), suffix, title, notes);
  }

  // A right click on the middle of a row, as a person makes it; the outline's context menu.
  std::shared_ptr<ui::NSMenu> rightClickRow(SnapshotManagerWindowController& m, int row) {
    CGRect r = m.outline->table->rectOfRow(row);
    EXPECT_GT(r.height(), 0) << "row " << row << " is not on screen";
    driver.click(*m.outline->table, {r.midX(), r.midY()}, 1);
    driver.settle();
    return m.outline->menu;
  }

  void waitIdle(SnapshotManagerWindowController& m) { ASSERT_TRUE(run([&] { return !m.busy; })); }

  std::string detail(SnapshotManagerWindowController& m, const std::string& key) {
    for (auto& [k, v] : m.detailRows)
      if (k == key) return v;
    return "(yok)";
  }

  std::unique_ptr<kelto::librarytest::LoopVolume> volume;
  kelto::VMBundle bundle;
  bool active = false;
  std::vector<std::string> changes;
  int closes = 0;
};

TEST_F(SnapshotManagerTest, AVMWithoutSnapshotsShowsTheEmptyState) {
  auto m = open();
  EXPECT_EQ(m->window()->title(), "Anlık Görüntü Yöneticisi");
  EXPECT_EQ(m->window()->subtitle(), "Deneme");
  // The empty state lies on the sidebar, a sidebar material behind the window.
  auto sidebar = std::dynamic_pointer_cast<ui::NSVisualEffectView>(m->emptyState->superview());
  ASSERT_TRUE(sidebar);
  EXPECT_EQ(sidebar->material(), ui::NSVisualEffectMaterial::sidebar);
  EXPECT_EQ(sidebar->blendingMode(), ui::NSVisualEffectBlendingMode::behindWindow);
  EXPECT_EQ(sidebar->state(), ui::NSVisualEffectState::followsWindowActiveState);
  EXPECT_EQ(sidebar->layer()->backgroundColor, sidebar->backingColor());
  EXPECT_FALSE(m->emptyState->isHidden());
  EXPECT_TRUE(m->outline->isHidden());
  EXPECT_TRUE(m->outline->rows().empty());
  EXPECT_TRUE(m->detailEmpty->isHidden());
  EXPECT_EQ(m->statusLabel->stringValue(), "Anlık görüntü yok");
  EXPECT_TRUE(m->takeButton->isEnabled());
  EXPECT_FALSE(m->revertButton->isEnabled());
  m->window()->close();
  EXPECT_EQ(closes, 1);
}

// The gap from the bottom of `upper` to the top of `lower`, both in window coordinates.
double gapBetween(const ui::NSView& upper, const ui::NSView& lower) {
  return upper.convertRectToView(upper.bounds(), nullptr).minY() -
         lower.convertRectToView(lower.bounds(), nullptr).maxY();
}

// Wider gaps set the picture apart from the text and the buttons from the notes; the empty
// state's symbol stands apart from its two lines.
TEST_F(SnapshotManagerTest, TheDetailPaneAndTheEmptyStateSpaceTheirParts) {
  {
    auto m = open();
    auto& parts = m->emptyState->subviews();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(gapBetween(*parts[0], *parts[1]), 14);
    // The symbol, the title and the hint stand centred on one another, not on a leading edge.
    auto centre = [](const ui::NSView& v) { return v.convertRectToView(v.bounds(), nullptr).midX(); };
    ASSERT_EQ(parts[1]->subviews().size(), 2u);
    EXPECT_EQ(centre(*parts[0]), centre(*parts[1]));
    EXPECT_EQ(centre(*parts[1]->subviews()[0]), centre(*parts[1]->subviews()[1]));
    EXPECT_LT(parts[1]->subviews()[0]->frame().width(), parts[1]->subviews()[1]->frame().width());
    m->window()->close();
  }
  take(0, "", "Temel", "Notlar");
  auto m = open();
  ASSERT_TRUE(m->selectedEntry());
  ASSERT_FALSE(m->detailButtons.empty());
  EXPECT_EQ(gapBetween(*m->detailThumb, *m->detailTitle->superview()), 18);
  EXPECT_EQ(gapBetween(*m->detailNotes, *m->detailButtons[0]->superview()), 16);
}

// The status bar under the detail: a small grey line that is cut at its end rather than run
// past the bar, beside its symbol or the spinner that stands in the symbol's place; the hint
// for an empty selection is greyer still.
TEST_F(SnapshotManagerTest, TheStatusLineIsSmallGreyAndCutAtItsEnd) {
  take(0, "", "Temel");
  auto m = open();
  auto bar = m->statusLabel->superview();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->frame().height(), 36);
  EXPECT_EQ(m->statusLabel->font().pointSize(), 11);
  EXPECT_EQ(m->statusLabel->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
  EXPECT_EQ(m->statusLabel->lineBreakMode(), ui::NSLineBreakMode::byTruncatingTail);
  EXPECT_EQ(m->detailEmpty->textColor(), tavrin::SystemColor::tertiaryLabel.resolved());
  // Symbol, spinner and text on the bar's middle line; the text 6 points after the symbol.
  EXPECT_EQ(m->statusIcon->frame().minX(), 16);
  EXPECT_EQ(m->spinner->frame().minX(), 14);
  EXPECT_EQ(m->statusLabel->frame().minX(), m->statusIcon->frame().maxX() + 6);
  for (auto* v : std::initializer_list<const ui::NSView*>{m->statusIcon.get(), m->spinner.get(), m->statusLabel.get()})
    EXPECT_EQ(v->frame().midY(), 18);
  m->updateStatus(std::string(300, 'x'));
  EXPECT_LE(m->statusLabel->frame().maxX(), bar->frame().width() - 16);
}

TEST_F(SnapshotManagerTest, RowsBadgesAndTheCurrentStateRow) {
  take(0, "", "Temiz kurulum", "Windows yeni kuruldu.");
  take(60, "-otomatik");
  take(120, "-guncelleme");
  auto m = open();
  ASSERT_EQ(m->outline->rows().size(), 4u);
  // A chain: each snapshot under the one it was taken from, the present state under the last.
  auto& views = m->outline->rowViews;
  EXPECT_EQ(views[0].title, "Temiz kurulum");
  EXPECT_TRUE(views[0].subtitleVisible);
  EXPECT_EQ(views[0].badgeText, "Elle");
  EXPECT_EQ(views[1].badgeText, "Otomatik");
  EXPECT_TRUE(views[1].badgeAutomatic);
  EXPECT_FALSE(views[1].subtitleVisible);  // a date title shows one line
  EXPECT_EQ(views[2].badgeText, "Güncelleme");
  EXPECT_TRUE(views[2].currentMarkVisible);
  EXPECT_EQ(views[2].depth, 2);
  EXPECT_EQ(views[3].title, "Şimdi");
  EXPECT_EQ(views[3].subtitle, "Geçerli durum");
  EXPECT_EQ(views[3].depth, 3);
  EXPECT_FALSE(views[3].badgeVisible);
  EXPECT_EQ(m->currentStateRow(), 3);
  // Opening selects the current snapshot's row.
  EXPECT_EQ(m->outline->selectedRow(), 2);
  EXPECT_EQ(m->statusLabel->stringValue(), "3 anlık görüntü (1 otomatik)");
  EXPECT_EQ(m->outline->table->cellText(0, 0), views[0].cellText());
  // Each row shows two lines: the title (with the current mark), then the subtitle and the
  // badge. The table indents the whole cell by its depth, not the text.
  ASSERT_FALSE(views[0].subtitle.empty());
  const std::vector<std::pair<std::string, std::string>> lines{
      {"Temiz kurulum", views[0].subtitle + "  ·  Elle"},
      {views[1].title, "Otomatik"},
      {views[2].title + " ◉", "Güncelleme"},
      {"Şimdi", "Geçerli durum"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string text = views[i].cellText();
    auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << i;
    EXPECT_EQ(text.substr(0, nl), lines[i].first) << i;
    EXPECT_EQ(text.substr(nl + 1), lines[i].second) << i;
  }
  // The current mark's tool tip is the tool tip of the row that shows it.
  for (int row = 0; row < 4; ++row)
    EXPECT_EQ(m->outline->table->cellToolTip(row, 0), row == 2 ? "Sanal makine bu görüntüden devam ediyor" : "")
        << row;

  // The detail pane of the first snapshot.
  m->outline->table->clickRow(0);
  EXPECT_EQ(m->detailTitle->stringValue(), "Temiz kurulum");
  EXPECT_EQ(m->detailBadge->label->stringValue(), "Elle");
  EXPECT_EQ(detail(*m, "Tür:"), "Elle alındı");
  EXPECT_EQ(detail(*m, "Önceki görüntü:"), "— (ilk görüntü)");
  EXPECT_EQ(detail(*m, "Sonraki görüntüler:"), "2");
  EXPECT_EQ(detail(*m, "Klasör:"), "snapshots/" + m->entries.back().name());
  EXPECT_NE(detail(*m, "Disk üzerinde:").find(" (dosya klonu, paylaşılan bloklar dahil)"), std::string::npos);
  EXPECT_EQ(m->detailNotes->stringValue(), "Windows yeni kuruldu.");
  // Title, notes and values can be selected for copying; captions are grey and end at their
  // column's trailing edge; values are shortened in the middle within 380 points.
  EXPECT_TRUE(m->detailTitle->isSelectable());
  EXPECT_TRUE(m->detailNotes->isSelectable());
  std::function<std::shared_ptr<ui::NSTextField>(const ui::NSView&, const std::string&)> labelShowing =
      [&](const ui::NSView& v, const std::string& text) -> std::shared_ptr<ui::NSTextField> {
    for (auto& sub : v.subviews()) {
      if (auto l = std::dynamic_pointer_cast<ui::NSTextField>(sub); l && l->stringValue() == text) return l;
      if (auto l = labelShowing(*sub, text)) return l;
    }
    return nullptr;
  };
  ASSERT_FALSE(m->detailRows.empty());
  for (auto& [caption, value] : m->detailRows) {
    SCOPED_TRACE(caption);
    auto c = labelShowing(*m->detailStack, caption);
    auto v = labelShowing(*m->detailStack, value);
    ASSERT_TRUE(c && v);
    EXPECT_EQ(c->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
    EXPECT_EQ(c->alignment(), ui::NSTextField::Alignment::right);
    EXPECT_FALSE(c->isSelectable());
    EXPECT_TRUE(v->isSelectable());
    EXPECT_EQ(v->lineBreakMode(), ui::NSLineBreakMode::byTruncatingMiddle);
    EXPECT_LE(v->frame().width(), 380);
  }
  // The automatic one reads its kind and its predecessor; a badge colours by kind.
  m->outline->table->clickRow(1);
  EXPECT_EQ(detail(*m, "Tür:"), "Otomatik (Yapılandırma > Yedekleme)");
  EXPECT_EQ(detail(*m, "Önceki görüntü:"), "Temiz kurulum");
  EXPECT_EQ(m->detailBadge->color(), tavrin::SystemColor::systemPurple);
  EXPECT_EQ(m->detailNotes->stringValue(), "Açıklama yok.");
  // The present state.
  m->outline->table->clickRow(3);
  EXPECT_EQ(m->detailTitle->stringValue(), "Şimdi");
  EXPECT_TRUE(m->detailBadge->isHidden());
  EXPECT_EQ(detail(*m, "Durum:"), "Kapalı");
  ASSERT_EQ(m->detailButtons.size(), 1u);
  EXPECT_EQ(m->detailButtons[0]->title(), "Anlık Görüntü Al…");
  EXPECT_FALSE(m->revertButton->isEnabled());
}

TEST_F(SnapshotManagerTest, RowsShowPicturesAndEveryPartReadsToAScreenReader) {
  take(0, "", "Temiz kurulum");
  take(60, "-otomatik");
  active = true;
  auto m = open();
  auto spoken = [](ui::NSView& v) { return ui::accessibleText(v).value_or(ui::AccessibleText{}).name; };
  auto& table = *m->outline->table;
  ASSERT_EQ(table.numberOfRows(), 3);
  EXPECT_EQ(spoken(table), "Anlık görüntü ağacı");
  EXPECT_EQ(ui::accessibleText(table, 0, 0)->name, "Temiz kurulum, Elle");
  EXPECT_EQ(ui::accessibleText(table, 1, 0)->name, m->outline->rowViews[1].title + ", Otomatik, geçerli");
  EXPECT_EQ(ui::accessibleText(table, 2, 0)->name, "Şimdi, geçerli durum");
  // Without previews every row draws its placeholder symbol before its text, in a 60-point row.
  for (int row = 0; row < 3; ++row) {
    EXPECT_GT(table.cellImageSize(row, 0).width, 0) << row;
    EXPECT_NEAR(table.rectOfRow(row).height(), 60, 1) << row;
  }
  // A source list: no header band above the first row, and each level's whole cell (its
  // picture first) drawn 12 points further in.
  EXPECT_FALSE(table.headerView());
  const CGRect bounds = table.bounds();
  EXPECT_EQ(table.rowAtPoint({bounds.midX(), table.isFlipped() ? bounds.minY() + 2 : bounds.maxY() - 2}), 0);
  auto shot = ui::cacheDisplay(table);
  ASSERT_TRUE(shot);
  // The first column of a row that differs from the row's own background at its right end.
  auto firstInk = [&](int row) {
    const CGRect r = table.rectOfRow(row);
    const int y = int(table.isFlipped() ? r.midY() : bounds.height() - r.midY());
    auto px = [&](int x) { return &shot->bytes()[size_t(y) * size_t(shot->bytesPerRow()) + size_t(x) * 4]; };
    const uint8_t* ground = px(shot->pixelsWide() - 4);
    // Past the table's own frame.
    for (int x = 3; x < shot->pixelsWide() - 4; ++x) {
      const uint8_t* p = px(x);
      if (std::abs(p[0] - ground[0]) + std::abs(p[1] - ground[1]) + std::abs(p[2] - ground[2]) > 60) return x;
    }
    return -1;
  };
  // Rows 0 and 1 are both snapshots without a preview: the same placeholder, one level apart.
  ASSERT_GE(firstInk(0), 0);
  EXPECT_NEAR(firstInk(1) - firstInk(0), 12, 1) << firstInk(0) << " " << firstInk(1);
  EXPECT_EQ(spoken(*m->takeButton), "Anlık görüntü al");
  EXPECT_EQ(spoken(*m->deleteButton), "Sil");
  EXPECT_EQ(spoken(*m->statusIcon), "Uyarı");  // the running VM's warning
  EXPECT_EQ(spoken(*m->detailThumb), "Küçük resim");
  EXPECT_EQ(ui::accessibleText(*m->detailThumb)->role, ui::NSAccessibilityRole::image);
  EXPECT_EQ(ui::accessibleText(*m->detailBadge)->role, ui::NSAccessibilityRole::staticText);
  m->outline->table->clickRow(0);
  EXPECT_EQ(spoken(*m->detailBadge), "Elle alınmış anlık görüntü");
  m->outline->table->clickRow(1);
  EXPECT_EQ(spoken(*m->detailBadge), "Otomatik anlık görüntü");
}

TEST_F(SnapshotManagerTest, TheSidebarDividerIsKeptBetweenOpenings) {
  take(0);
  auto m = open();
  auto split = std::dynamic_pointer_cast<ui::NSSplitView>(m->window()->contentView());
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->isVertical());
  EXPECT_EQ(split->positionOfDivider(0), 340);
  // The sidebar keeps between 320 and 460 points; its tree follows it.
  split->setPosition(600, 0);
  EXPECT_EQ(split->positionOfDivider(0), 460);
  EXPECT_EQ(m->outline->table->frame().width(), 460);
  split->setPosition(410, 0);
  EXPECT_EQ(m->outline->table->frame().width(), 410);
  EXPECT_EQ(UserDefaults::standard()->stringForKey(ui::NSSplitView::defaultsKey("kelto.snapshotManager.split")),
            "410");
  m->window()->close();
  m.reset();
  auto again = open();
  auto split2 = std::dynamic_pointer_cast<ui::NSSplitView>(again->window()->contentView());
  ASSERT_TRUE(split2);
  EXPECT_EQ(split2->positionOfDivider(0), 410);
  EXPECT_EQ(again->outline->table->frame().width(), 410);
}

// A saved frame gives the window its place, not its size; only a window at the origin is
// centred.
TEST_F(SnapshotManagerTest, ARestoredFrameKeepsItsPlaceButNotItsSize) {
  take(0);
  struct Case {
    std::string saved;
    bool centred;
  };
  const Case cases[] = {{"200 150 1300 900", false}, {"0 0 800 620", true}};
  for (const auto& c : cases) {
    UserDefaults::standard()->set(c.saved, "NSWindow Frame kelto.snapshotManager");
    auto m = open();
    auto w = m->window();
    CGRect content = w->contentRectForFrameRect(w->frame());
    EXPECT_EQ(content.size, (CGSize{980, 660})) << c.saved;
    if (c.centred) {
      EXPECT_FALSE(w->frame().origin.x == 0 && w->frame().origin.y == 0) << c.saved;
    } else {
      EXPECT_EQ(w->frame().origin, (CGPoint{200, 150})) << c.saved;
    }
    w->close();
  }
}

// A place saved on a larger screen: at its designed size the window comes back wholly on this
// one, title bar included.
TEST_F(SnapshotManagerTest, APlaceSavedOnALargerScreenComesBackOnThisOne) {
  take(0);
  ui::NSScreen laptop;
  laptop.frame = CGRect(0, 0, 1280, 800);
  laptop.visibleFrame = CGRect(0, 0, 1280, 775);
  laptop.displayID = 1;
  ui::NSScreen::setScreensForTesting({laptop});
  UserDefaults::standard()->set("300 260 760 600", "NSWindow Frame kelto.snapshotManager");
  auto m = open();
  auto w = m->window();
  const CGRect f = w->frame();
  EXPECT_GE(f.minX(), 0);
  EXPECT_GE(f.minY(), 0);
  EXPECT_LE(f.maxX(), 1280);
  EXPECT_LE(f.maxY() + ui::NSWindow::kManagerTitleRoom, 775) << "the title bar above the screen";
  w->close();
}

TEST_F(SnapshotManagerTest, TakeThroughThePropertiesSheet) {
  auto m = open();
  testkit::Responder responder;
  driver.pressKey(kN, ui::NSEventModifierFlag::command);
  auto sheet = m->window()->attachedSheet();
  ASSERT_TRUE(sheet);
  auto* panel = dynamic_cast<tavrin::KeyedPanel*>(sheet.get());
  ASSERT_TRUE(panel);
  // The offered name is the time; typing replaces it.
  auto field = std::dynamic_pointer_cast<ui::NSTextField>(panel->firstResponder());
  ASSERT_TRUE(field);
  EXPECT_EQ(ui::accessibleText(*field)->name, "Anlık görüntü adı");
  std::function<std::shared_ptr<ui::NSTextView>(const ui::NSView&)> notes = [&](const ui::NSView& v) {
    for (auto& sub : v.subviews()) {
      if (auto t = std::dynamic_pointer_cast<ui::NSTextView>(sub)) return t;
      if (auto t = notes(*sub)) return t;
    }
    return std::shared_ptr<ui::NSTextView>();
  };
  auto notesView = notes(*panel->contentView());
  ASSERT_TRUE(notesView);
  auto background = std::dynamic_pointer_cast<ui::NSVisualEffectView>(panel->contentView());
  ASSERT_TRUE(background) << "the form lies on the sheet material";
  EXPECT_EQ(background->material(), ui::NSVisualEffectMaterial::sheet);
  EXPECT_EQ(background->state(), ui::NSVisualEffectState::active);
  EXPECT_EQ(ui::accessibleText(*notesView)->name, "Açıklama");
  // Tab goes between the name and the notes, both ways round; the buttons take no keys.
  const uint16_t kTab = 48;
  driver.pressKey(kTab);
  EXPECT_EQ(panel->firstResponder(), notesView);
  driver.pressKey(kTab);
  EXPECT_EQ(panel->firstResponder(), field);
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  EXPECT_EQ(panel->firstResponder(), notesView);
  EXPECT_EQ(notesView->string(), "");  // Tab moved on, it typed nothing
  driver.pressKey(kTab);
  ASSERT_EQ(panel->firstResponder(), field);
  for (size_t i = 0, n = field->stringValue().size(); i < n; ++i) driver.pressKey(kDelete);
  driver.type("Oncesi");
  driver.pressKey(kReturn);
  EXPECT_FALSE(m->window()->attachedSheet());
  waitIdle(*m);
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].title(), "Oncesi");
  EXPECT_EQ(m->statusLabel->stringValue(), "Anlık görüntü alındı: Oncesi");
  EXPECT_EQ(changes, std::vector<std::string>{"Anlık görüntü alındı: Oncesi"});
  EXPECT_EQ(m->outline->selectedRow(), m->rowForSnapshotNamed(m->entries[0].name()));
  EXPECT_FALSE(m->emptyState->isHidden() == false && m->outline->isHidden());
  EXPECT_TRUE(kelto::librarytest::allExtentsShared(m->entries[0].snapshot.url + "/disk.raw") ||
              fs::file_size(m->entries[0].snapshot.url + "/disk.raw") > 0);
}

TEST_F(SnapshotManagerTest, RevertSavesTheCurrentStateFirstAndRestoresTheDisk) {
  auto first = take(0, "", "Temel");
  writeDisk("değişti");
  auto m = open();
  m->select(first.name);
  testkit::Responder responder;
  responder.answerAlert("\"Temel\" görüntüsüne geri dönülsün mü?", "Geri Dön");
  m->outline->table->clickRow(m->outline->selectedRow(), 0, 2);  // a double click on the row
  waitIdle(*m);
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText,
            "Deneme diski ve NVRAM'i bu görüntüdeki haline döner. Geçerli durumdaki kaydedilmemiş değişiklikler "
            "kaybolur.");
  EXPECT_EQ(readDisk(), "ilk durum");
  ASSERT_EQ(m->entries.size(), 2u);  // the safety snapshot of the state before
  bool safety = false;
  for (auto& e : m->entries) safety |= e.title().rfind("Geri dönmeden önce — ", 0) == 0;
  EXPECT_TRUE(safety);
  EXPECT_EQ(m->statusLabel->stringValue(), "\"Temel\" görüntüsüne geri dönüldü.");
  EXPECT_EQ(m->selectedEntry()->name(), first.name);
  EXPECT_EQ(UserDefaults::standard()->objectForKey(SnapshotManagerWindowController::saveBeforeRevertKey),
            std::optional<nlohmann::json>(true));
}

// A revert that fails after the safety snapshot: the error is shown, the live disk is as it was,
// the safety snapshot stays and is listed, and the owner hears of no change.
TEST_F(SnapshotManagerTest, AFailedRevertKeepsTheDiskAndTheSafetySnapshot) {
  auto first = take(0, "", "Temel");
  fs::remove(first.url + "/disk.raw");
  writeDisk("güncel");
  auto m = open();
  m->select(first.name);
  testkit::Responder responder;
  responder.answerAlert("\"Temel\" görüntüsüne geri dönülsün mü?", "Geri Dön");
  responder.answerAlert("İşlem tamamlanamadı", "OK");
  m->revert();
  waitIdle(*m);
  ASSERT_EQ(responder.alertsSeen().size(), 2u);
  EXPECT_EQ(responder.alertsSeen()[1].informativeText, "Anlık görüntüde disk.raw yok.");
  EXPECT_TRUE(responder.alertsSeen()[1].asSheet);
  EXPECT_EQ(readDisk(), "güncel");
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->outline->rows().size(), 3u);  // both snapshots and the present state
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(m->busy);
  EXPECT_EQ(m->statusLabel->stringValue(), "2 anlık görüntü (0 otomatik)");
  EXPECT_TRUE(m->takeButton->isEnabled());
}

TEST_F(SnapshotManagerTest, RefusalsWhileTheVMRuns) {
  take(0, "", "Temel");
  active = true;
  auto m = open();
  EXPECT_EQ(m->statusLabel->stringValue(), "VM çalışıyor — geri dönmek ve elle görüntü almak için önce kapatın.");
  EXPECT_FALSE(m->takeButton->isEnabled());
  EXPECT_EQ(m->takeButton->toolTip(), "VM çalışırken elle anlık görüntü alınamaz — önce kapatın.");
  EXPECT_FALSE(m->revertButton->isEnabled());
  testkit::Responder responder;
  responder.answerAlert("İşlem tamamlanamadı", "OK");
  m->takeSnapshot();
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText, "VM çalışırken elle anlık görüntü alınamaz — önce kapatın.");
  // Deleting is allowed while it runs.
  m->outline->table->clickRow(0);
  responder.answerAlert("\"Temel\" silinsin mi?", "Vazgeç");
  driver.pressKey(kDelete);
  EXPECT_EQ(responder.alertsSeen().size(), 2u);
  EXPECT_EQ(m->entries.size(), 1u);
}

TEST_F(SnapshotManagerTest, WithoutFileClonesTakingAndGoingBackAreRefusedWithTheReason) {
  take(0, "", "Temel");
  auto m = open();
  const std::string why = kelto::CloneSupport::unsupportedText;
  m->cloneRefusal = why;
  m->reloadTree();
  EXPECT_EQ(m->takeButton->toolTip(), why);
  m->outline->table->clickRow(0);
  driver.settle();
  EXPECT_FALSE(m->revertButton->isEnabled());
  // "+" is pressed as a person presses it, and says why nothing is taken.
  testkit::Responder responder;
  responder.answerAlert("İşlem tamamlanamadı", "OK");
  ASSERT_TRUE(m->takeButton->isEnabled());
  m->takeButton->performClick();
  driver.settle();
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText, why);
  EXPECT_EQ(bundle.snapshots().size(), 1u);
  // Deleting needs no clone.
  responder.answerAlert("\"Temel\" silinsin mi?", "Vazgeç");
  driver.pressKey(kDelete);
  EXPECT_EQ(responder.alertsSeen().size(), 2u);
}

TEST_F(SnapshotManagerTest, DeleteReattachesChildrenAndTheSubtreeDeleteCounts) {
  auto a = take(0, "", "A");
  auto b = take(60, "", "B");
  take(120, "", "C");
  take(180, "", "D");
  auto m = open();
  testkit::Responder responder;
  m->select(b.name);
  EXPECT_EQ(m->descendantCount(), 2);
  // The context menu of a snapshot: eleven items, three of them separators.
  auto menu = rightClickRow(*m, m->rowForSnapshotNamed(b.name));
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->numberOfItems(), 11);
  int separators = 0;
  for (auto& item : menu->items()) {
    separators += item->isSeparatorItem();
    // Every item carries its symbol.
    EXPECT_TRUE(item->isSeparatorItem() || item->image) << item->title;
  }
  EXPECT_EQ(separators, 3);
  responder.answerAlert("\"B\" ve sonraki 2 görüntü silinsin mi?", "Tümünü Sil");
  ASSERT_TRUE(driver.pickMenuItem(*menu, "Bu ve Sonraki Görüntüleri Sil…"));
  waitIdle(*m);
  EXPECT_EQ(responder.alertsSeen().back().informativeText,
            "Toplam 3 anlık görüntü kalıcı olarak silinir. Bu işlem geri alınamaz.");
  EXPECT_EQ(m->statusLabel->stringValue(), "3 anlık görüntü silindi.");
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->selectedEntry()->name(), a.name);  // the parent is selected
  // A snapshot without followers: refused.
  responder.answerAlert("İşlem tamamlanamadı", "OK");
  m->deleteSubtree();
  EXPECT_EQ(responder.alertsSeen().back().informativeText, "Bu görüntünün sonraki görüntüsü yok.");
  // The current-state row's menu holds only the take item.
  auto nowMenu = rightClickRow(*m, m->currentStateRow());
  ASSERT_EQ(nowMenu->numberOfItems(), 1);
  EXPECT_EQ(nowMenu->items()[0]->title, "Anlık Görüntü Al…");
}

// The toolbar shows only symbols: each default item carries its tool's symbol and tip, follows
// the selection and the busy state, and the detail pane's buttons carry their symbols too.
TEST_F(SnapshotManagerTest, TheToolbarShowsSymbolsAndFollowsTheSelection) {
  auto a = take(0, "", "A");
  auto m = open();
  auto toolbar = m->window()->toolbar();
  ASSERT_TRUE(toolbar);
  EXPECT_EQ(toolbar->displayMode(), ui::NSToolbarDisplayMode::iconOnly);
  // The bottom bar's busy sign is a spinning indicator, not a bar.
  EXPECT_EQ(m->spinner->style(), ui::NSProgressIndicator::Style::spinning);
  EXPECT_EQ(m->spinner->controlSize(), ui::NSControlSize::small);
  std::vector<std::string> ids;
  for (auto& item : toolbar->items()) ids.push_back(item->itemIdentifier());
  EXPECT_EQ(ids, (std::vector<std::string>{"take", "revert", ui::NSToolbarFlexibleSpaceItemIdentifier, "rename",
                                           "notes", "delete"}));
  for (auto& tool : SnapshotManagerWindowController::tools()) {
    if (tool.id == "finder") continue;  // allowed, not shown by default
    auto item = toolbar->itemWithIdentifier(tool.id);
    ASSERT_TRUE(item) << tool.id;
    ASSERT_TRUE(item->image) << tool.id;
    EXPECT_EQ(item->image->accessibilityDescription, tool.label);
    EXPECT_EQ(item->toolTip, tool.tip);
  }
  EXPECT_FALSE(m->itemForItemIdentifier(*toolbar, "bilinmeyen", true));

  // The present state: nothing but taking applies.
  m->select(std::nullopt);
  toolbar->validateVisibleItems();
  EXPECT_TRUE(toolbar->itemWithIdentifier("take")->isEnabled());
  for (const char* id : {"revert", "rename", "notes", "delete"})
    EXPECT_FALSE(toolbar->itemWithIdentifier(id)->isEnabled()) << id;
  m->select(a.name);
  toolbar->validateVisibleItems();
  for (const char* id : {"take", "revert", "rename", "notes", "delete"})
    EXPECT_TRUE(toolbar->itemWithIdentifier(id)->isEnabled()) << id;
  ASSERT_EQ(m->detailButtons.size(), 3u);
  for (auto& b : m->detailButtons) EXPECT_TRUE(b->image) << b->title();
  EXPECT_TRUE(m->revertButton->image);
  m->busy = true;
  toolbar->validateVisibleItems();
  for (const char* id : {"take", "revert", "rename", "notes", "delete"})
    EXPECT_FALSE(toolbar->itemWithIdentifier(id)->isEnabled()) << id;
  m->busy = false;
}

// The strongest colour of an alert's icon, as it is drawn (the pixels are premultiplied).
std::optional<ui::NSColor> iconColour(const ui::NSImage& image) {
  const auto& px = image.bytes();
  int best = -1;
  size_t at = 0;
  for (int y = 0; y < image.pixelsHigh(); ++y)
    for (int x = 0; x < image.pixelsWide(); ++x) {
      size_t i = size_t(y) * size_t(image.bytesPerRow()) + size_t(x) * 4;
      if (px[i + 3] > best) best = px[i + 3], at = i;
    }
  if (best <= 0) return std::nullopt;
  double a = px[at + 3];
  return ui::NSColor{px[at + 2] / a, px[at + 1] / a, px[at] / a, 1};
}

// Each confirmation and the error alert carry their own large symbol in the colour of what they
// ask or tell, not the application's icon.
TEST_F(SnapshotManagerTest, EveryAlertOfTheWindowCarriesItsSymbol) {
  auto a = take(0, "", "A");
  take(60, "", "B");
  active = true;  // taking is refused, which brings the error alert
  auto m = open();
  m->select(a.name);
  struct Seen {
    std::string message;
    std::shared_ptr<ui::NSImage> icon;
    std::vector<bool> destructive;  // per button
  };
  std::vector<Seen> seen;
  auto answerer = std::make_shared<ui::ModalAnswerer>();
  answerer->alert = [&](ui::NSAlert& alert, const std::shared_ptr<ui::NSWindow>& sheet) {
    EXPECT_EQ(sheet, m->window()) << alert.messageText;
    std::vector<bool> destructive;
    for (auto& b : alert.buttons()) destructive.push_back(b->hasDestructiveAction());
    seen.push_back({alert.messageText, alert.icon, destructive});
    // The cancelling button of a confirmation, the only one of a message.
    return ui::NSModalResponse(ui::NSAlertFirstButtonReturn + std::max<int>(0, int(alert.buttons().size()) - 1));
  };
  auto previous = ui::modalAnswerer();
  ui::setModalAnswerer(answerer);
  struct Case {
    std::function<void()> ask;
    std::string message;
    ui::NSColor colour;
    std::vector<bool> destructive;  // only the deleting buttons are drawn as destructive
  };
  const Case cases[] = {
      {[&] { m->takeSnapshot(); }, "İşlem tamamlanamadı", tavrin::SystemColor::systemOrange, {}},
      {[&] { m->deleteSelected(); }, "\"A\" silinsin mi?", tavrin::SystemColor::systemRed, {true, false}},
      {[&] { m->deleteSubtree(); }, "\"A\" ve sonraki 1 görüntü silinsin mi?", tavrin::SystemColor::systemRed,
       {true, false}},
      {[&] {
         active = false;
         m->refresh();
         m->revert();
       },
       "\"A\" görüntüsüne geri dönülsün mü?", tavrin::SystemColor::controlAccent, {false, false}},
  };
  for (const auto& c : cases) {
    size_t before = seen.size();
    c.ask();
    ASSERT_EQ(seen.size(), before + 1) << c.message;
    EXPECT_EQ(seen.back().message, c.message);
    ASSERT_TRUE(seen.back().icon) << c.message;
    EXPECT_GE(seen.back().icon->size().width, 48) << c.message;
    auto colour = iconColour(*seen.back().icon);
    ASSERT_TRUE(colour) << c.message;
    EXPECT_NEAR(colour->red, c.colour.red, 0.02) << c.message;
    EXPECT_NEAR(colour->green, c.colour.green, 0.02) << c.message;
    EXPECT_NEAR(colour->blue, c.colour.blue, 0.02) << c.message;
    EXPECT_EQ(seen.back().destructive, c.destructive) << c.message;
  }
  ui::setModalAnswerer(previous);
  EXPECT_EQ(m->entries.size(), 2u);  // every question was declined
}

TEST_F(SnapshotManagerTest, TheSelectedRowIsScrolledIntoView) {
  // A chain longer than the sidebar shows: the current snapshot is the last row of the chain.
  std::vector<kelto::VMSnapshot> chain;
  for (int i = 0; i < 16; ++i) chain.push_back(take(i * 60, "", "Görüntü " + std::to_string(i)));
  auto m = open();
  auto& table = *m->outline->table;
  auto visible = [&](int row) {
    auto rows = table.visibleRows();
    return std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  ASSERT_GT(table.numberOfRows(), 16);
  ASSERT_LT(table.visibleRows().size(), 16u) << "the sidebar shows every row; the test needs more";
  int last = m->rowForSnapshotNamed(chain.back().name);
  EXPECT_EQ(table.selectedRow(), last);
  EXPECT_TRUE(visible(last));
  EXPECT_FALSE(visible(0));

  // A reload that selects the first one brings it into view again.
  m->reloadTree(chain.front().name);
  driver.settle();
  EXPECT_EQ(table.selectedRow(), 0);
  EXPECT_TRUE(visible(0));
  EXPECT_FALSE(visible(last));

  // Selecting without a reload does not scroll.
  m->select(chain.back().name);
  driver.settle();
  EXPECT_EQ(table.selectedRow(), last);
  EXPECT_FALSE(visible(last));
}

TEST_F(SnapshotManagerTest, ARightClickSelectsTheUnselectedRowUnderItBeforeItsMenuOpens) {
  auto a = take(0, "", "A");
  auto b = take(60, "", "B");
  auto m = open();
  m->select(a.name);
  auto& table = *m->outline->table;
  // An unselected snapshot row: selected alone, and the menu is the one of a snapshot.
  auto menu = rightClickRow(*m, m->rowForSnapshotNamed(b.name));
  ASSERT_TRUE(menu);
  ASSERT_TRUE(m->selectedEntry());
  EXPECT_EQ(m->selectedEntry()->name(), b.name);
  EXPECT_EQ(table.selectedRowIndexes(), std::set<int>{m->rowForSnapshotNamed(b.name)});
  EXPECT_EQ(menu->numberOfItems(), 11);
  // The current-state row: selected, and its menu only takes a snapshot.
  menu = rightClickRow(*m, m->currentStateRow());
  EXPECT_FALSE(m->selectedEntry());
  EXPECT_EQ(table.selectedRowIndexes(), std::set<int>{m->currentStateRow()});
  EXPECT_EQ(menu->numberOfItems(), 1);
  // Beside every row: the selection stays and the menu opens for it.
  m->select(a.name);
  menu->removeAllItems();
  CGRect bounds = table.bounds();
  CGPoint empty{bounds.midX(), table.isFlipped() ? bounds.maxY() - 4 : bounds.minY() + 4};
  ASSERT_EQ(table.rowAtPoint(empty), -1);
  driver.click(table, empty, 1);
  driver.settle();
  ASSERT_TRUE(m->selectedEntry());
  EXPECT_EQ(m->selectedEntry()->name(), a.name);
  EXPECT_EQ(menu->numberOfItems(), 11);
  // A left click still selects through the table itself.
  driver.click(table, {table.rectOfRow(m->rowForSnapshotNamed(b.name)).midX(),
                       table.rectOfRow(m->rowForSnapshotNamed(b.name)).midY()});
  driver.settle();
  EXPECT_EQ(m->selectedEntry()->name(), b.name);
}

TEST_F(SnapshotManagerTest, PropertiesKeepADerivedTitleAndSaveNotes) {
  auto a = take(0);
  auto m = open();
  m->select(a.name);
  std::string derived = m->selectedEntry()->title();
  m->editNotes();
  auto panel = std::dynamic_pointer_cast<tavrin::KeyedPanel>(m->window()->attachedSheet());
  ASSERT_TRUE(panel);
  auto notes = std::dynamic_pointer_cast<ui::NSTextView>(panel->firstResponder());
  ASSERT_TRUE(notes);
  // Return in the notes starts a new line; Command-Return saves.
  driver.type("yeni not");
  driver.pressKey(kReturn);
  ASSERT_TRUE(m->window()->attachedSheet());
  driver.type("ikinci satir");
  driver.pressKey(kReturn, ui::NSEventModifierFlag::command);
  ASSERT_FALSE(m->window()->attachedSheet());
  auto entry = m->bundle.snapshotEntries().at(0);
  EXPECT_EQ(entry.notes(), "yeni not\nikinci satir");
  EXPECT_EQ(m->detailNotes->stringValue(), "yeni not\nikinci satir");
  EXPECT_FALSE(entry.hasCustomTitle());
  EXPECT_EQ(entry.title(), derived);
  EXPECT_EQ(changes.back(), "\"" + derived + "\" güncellendi.");
  // An emptied name blocks the sheet; Return only beeps.
  m->rename();
  panel = std::dynamic_pointer_cast<tavrin::KeyedPanel>(m->window()->attachedSheet());
  auto name = std::dynamic_pointer_cast<ui::NSTextField>(panel->firstResponder());
  ASSERT_TRUE(name);
  for (size_t i = 0, n = name->stringValue().size(); i < n; ++i) driver.pressKey(kDelete);
  int beeps = tavrin::beepCount();
  driver.pressKey(kReturn);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
  EXPECT_TRUE(m->window()->attachedSheet());
  driver.type("Adli");
  driver.pressKey(kReturn);
  EXPECT_EQ(m->bundle.snapshotEntries().at(0).title(), "Adli");
  // Editing notes again: typing goes on after the last character of the notes.
  m->editNotes();
  ASSERT_TRUE(m->window()->attachedSheet());
  driver.type(" ek");
  driver.pressKey(kReturn, ui::NSEventModifierFlag::command);
  ASSERT_FALSE(m->window()->attachedSheet());
  EXPECT_EQ(m->bundle.snapshotEntries().at(0).notes(), "yeni not\nikinci satir ek");
}

// A snapshot removed by another process while its properties were open: saving fails with the
// library's message, and the tree and the status line stay as they were.
TEST_F(SnapshotManagerTest, SavingThePropertiesOfAVanishedSnapshotOnlyTellsSo) {
  auto a = take(0, "", "Eski");
  auto m = open();
  m->select(a.name);
  std::string status = m->statusLabel->stringValue();
  m->rename();
  ASSERT_TRUE(m->window()->attachedSheet());
  fs::remove_all(a.url);
  testkit::Responder responder;
  responder.answerAlert("İşlem tamamlanamadı", "OK");
  driver.type("Yeni");
  driver.pressKey(kReturn);
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText, "Anlık görüntü bulunamadı: " + a.name);
  EXPECT_FALSE(fs::exists(a.url));  // nothing written in its place
  EXPECT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->selectedEntry()->name(), a.name);
  EXPECT_EQ(m->statusLabel->stringValue(), status);
  EXPECT_TRUE(changes.empty());
}

TEST_F(SnapshotManagerTest, AnotherProcessAddingASnapshotShowsWithinTwoSeconds) {
  auto m = open();
  take(0, "-otomatik");
  loop.advance(1.0);
  EXPECT_TRUE(m->entries.empty());
  loop.advance(1.1);
  EXPECT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->statusLabel->stringValue(), "1 anlık görüntü (1 otomatik)");
  active = true;
  loop.advance(2.1);
  EXPECT_FALSE(m->takeButton->isEnabled());
  EXPECT_EQ(m->statusLabel->stringValue(), "VM çalışıyor — geri dönmek ve elle görüntü almak için önce kapatın.");
}

TEST_F(SnapshotManagerTest, WithoutAFileManagerShowingTheSnapshotFolderSaysWhy) {
  auto a = take(0, "", "Temel");
  auto m = open();
  std::vector<std::vector<std::string>> launched;
  m->workspace = std::make_shared<workspace::Workspace>(nullptr, [&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return pid_t(1);
  });
  const std::string why = "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil.";
  m->workspace->folderViewerProblem = [why] { return std::optional<std::string>(why); };
  m->select(a.name);
  testkit::Responder responder;
  responder.answerAlert("Finder'da gösterilemedi", "OK");
  ASSERT_TRUE(m->canPerform("revealInFinder:"));
  m->revealInFinder();
  driver.settle();
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].messageText, "Finder'da gösterilemedi");
  EXPECT_EQ(responder.alertsSeen()[0].informativeText, why + "\n" + a.url);
  EXPECT_TRUE(launched.empty());
}

}  // namespace
