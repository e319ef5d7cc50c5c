// The sharing, startup, backup and seamless pages: controls built from the configuration, their
// rules, the edits saved into the bundle that the library reads back, and the refusals.
#include "core/library/CloneSupport.h"
#include <gtest/gtest.h>

#include "core/library/VMSnapshot.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/SymbolImage.h"
#include "core/library/VMStore.h"
#include "tavrin/assistant/AssistantViews.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"
#include "tavrin/settings/ConfigWindowController.h"

namespace {

using namespace tavrintest;
using tavrin::ConfigWindowController;
using tavrin::SharedFolderTableSource;
using On = ui::NSControlStateValue;

bool on(const std::shared_ptr<ui::NSButton>& b) { return b->state() == On::on; }

class ConfigPagesTest : public TavrinUITest {
 protected:
  void SetUp() override {
    // A screen the tallest page stands on whole: the clicks reach its controls unscrolled.
    ui::NSScreen tall = ui::NSScreen::screens().front();
    tall.frame = tall.visibleFrame = CGRect(0, 0, 1920, 2400);
    ui::NSScreen::setScreensForTesting({tall});
    fs::create_directories(dir / "home" / "Projeler");
    config.name = "Ofis";
    config.sharedFolders = {{"Projeler", (dir / "home" / "Projeler").string(), false, true},
                            {"Eski", (dir / "yok").string(), true, false}};
    config.sharedProfile = true;
    config.sharedProfileFolders = {kelto::VMSharedProfileFolder::documents, kelto::VMSharedProfileFolder::music};
    config.shareAllMacFiles = false;
    config.autoPause = false;
    config.autoPauseMinutes = 45;
    config.autoSnapshotHours = 0;
    config.autoSnapshotKeep = 5;
    config.updateGuardKeep = 3;
    config.onWindowClose = kelto::VMWindowCloseAction::forceStop;
    config.startupView = kelto::VMStartupView::coherence;
    config.coherence.maxStartFailures = 4;
    config.coherence.cursorStyle = kelto::CoherenceSettings::CursorStyle::windows;
    bundle = store().create(config, 1);
    // A hand-edited file may hold a count the library would not write.
    bundle.config.autoSnapshotKeep = 80;
  }

  std::shared_ptr<ConfigWindowController> open(bool editable = true) {
    auto w = ConfigWindowController::make(bundle);
    w->setEditable(editable);
    w->onSave = [this](const kelto::VMBundle& b, const kelto::VMConfig& c) -> std::optional<kelto::VMBundle> {
      saved.push_back(c);
      return store().save(b, c);
    };
    w->showWindow();
    driver.settle();
    return w;
  }

  void click(const std::shared_ptr<ui::NSButton>& b) { driver.click(*b, {8, 11}); }

  kelto::VMConfig config;
  kelto::VMBundle bundle;
  std::vector<kelto::VMConfig> saved;
};

TEST_F(ConfigPagesTest, SharingPageShowsTheFoldersAndItsRules) {
  auto w = open();
  w->showPage("paylasim");
  EXPECT_EQ(w->window()->title(), "Ofis — Paylaşım");
  auto& table = *w->shareTable;
  ASSERT_EQ(table.numberOfRows(), 2);
  std::vector<std::string> headers;
  for (auto& c : table.tableColumns()) headers.push_back(c.title);
  EXPECT_EQ(headers, (std::vector<std::string>{"Etkin", "Windows'ta adı", "Mac klasörü", "Salt okunur"}));
  EXPECT_EQ(table.cellText(0, 0), SharedFolderTableSource::checkedText);
  EXPECT_EQ(table.cellText(0, 1), "Projeler");
  EXPECT_EQ(table.cellText(1, 2), tavrin::abbreviatingWithTilde((dir / "yok").string()) + " (bulunamadı)");
  EXPECT_EQ(table.cellText(1, 3), SharedFolderTableSource::checkedText);
  EXPECT_EQ(w->shareSource->textColor("path", 1), tavrin::SystemColor::systemRed);
  EXPECT_EQ(w->shareSource->textColor("name", 1), tavrin::SystemColor::secondaryLabel);
  EXPECT_EQ(w->shareSource->textColor("path", 0), tavrin::SystemColor::label);
  // The table draws them so: the missing folder's path in red, the disabled row's name grey.
  auto red = table.cellTextColor(1, 2);
  ASSERT_TRUE(red);
  EXPECT_NEAR(red->red, tavrin::SystemColor::systemRed.resolved().red, 0.01);
  EXPECT_NEAR(red->green, tavrin::SystemColor::systemRed.resolved().green, 0.01);
  auto grey = table.cellTextColor(1, 1);
  ASSERT_TRUE(grey);
  EXPECT_NEAR(grey->alpha, tavrin::SystemColor::secondaryLabel.resolved().alpha, 0.01);
  // A long path keeps both its ends; names lose their end.
  EXPECT_EQ(table.cellLineBreakMode(1, 2), ui::NSLineBreakMode::byTruncatingMiddle);
  EXPECT_EQ(table.cellLineBreakMode(0, 1), ui::NSLineBreakMode::byTruncatingTail);
  EXPECT_FALSE(table.cellLineBreakMode(0, 0));
  // The shortened path's tool tip is the full host path, home not abbreviated; other cells have none.
  EXPECT_EQ(table.cellToolTip(1, 2), (dir / "yok").string());
  EXPECT_EQ(table.cellToolTip(0, 2), w->folders[0].hostPath);
  EXPECT_EQ(table.cellToolTip(0, 1), "");
  EXPECT_EQ(table.cellToolTip(0, 0), "");
  EXPECT_EQ(table.rowHeight(), 22);
  EXPECT_EQ(ui::accessibleText(*w->shareButtons, 0)->name, "Klasör ekle");
  EXPECT_EQ(ui::accessibleText(*w->shareButtons, 1)->name, "Seçili klasörü kaldır");

  // The profile boxes: two rows of three, in case order, on as configured, enabled by the master.
  std::vector<std::string> titles;
  for (auto& [f, b] : w->profileBoxes) titles.push_back(b->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Masaüstü", "Belgeler", "İndirilenler", "Resimler", "Müzik", "Filmler"}));
  EXPECT_FALSE(on(w->profileBoxes[0].second));
  EXPECT_TRUE(on(w->profileBoxes[1].second));
  EXPECT_TRUE(w->profileBoxes[0].second->isEnabled());
  EXPECT_FALSE(w->allMacWritable->isEnabled());
  click(w->allMac);
  EXPECT_TRUE(w->allMacWritable->isEnabled());
  click(w->profileOn);
  for (auto& [f, b] : w->profileBoxes) EXPECT_FALSE(b->isEnabled());
  EXPECT_FALSE(w->profileFullHome->isEnabled());
  click(w->profileOn);

  // A click on "Etkin" greys the row at once; "Salt okunur" and a name edit change the list only.
  table.clickCell(0, 0);
  EXPECT_FALSE(w->folders[0].enabled);
  EXPECT_EQ(table.cellText(0, 0), SharedFolderTableSource::uncheckedText);
  EXPECT_EQ(w->shareSource->textColor("name", 0), tavrin::SystemColor::secondaryLabel);
  table.clickCell(0, 3);
  EXPECT_TRUE(w->folders[0].readOnly);
  ASSERT_TRUE(table.editCell(0, 1, "  Kod "));
  EXPECT_EQ(w->folders[0].name, "  Kod ");
  EXPECT_FALSE(table.editCell(0, 2, "/başka"));  // the path column is not editable

  // Adding: a known folder is skipped, two folders of the same last name get distinct names.
  fs::create_directories(dir / "a" / "Belgeler");
  fs::create_directories(dir / "b" / "Belgeler");
  testkit::Responder responder;
  responder.answerOpenPanel({(dir / "home" / "Projeler").string(), (dir / "a" / "Belgeler").string(),
                             (dir / "b" / "Belgeler").string()});
  EXPECT_EQ(w->shareButtons->toolTipForSegment(0), "Klasör ekle…");
  EXPECT_EQ(w->shareButtons->toolTipForSegment(1), "Seçili klasörleri kaldır");
  w->shareButtons->clickSegment(0);
  ASSERT_EQ(w->folders.size(), 4u);
  EXPECT_NE(w->folders[2].name, w->folders[3].name);
  EXPECT_EQ(table.numberOfRows(), 4);

  // Removing: without a selection only a beep; with rows 1 and 3 selected, both go.
  table.deselectAll();
  int beeps = tavrin::beepCount();
  w->shareButtons->clickSegment(1);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
  EXPECT_EQ(w->folders.size(), 4u);
  table.selectRowIndexes({1, 3}, false);
  w->shareButtons->clickSegment(1);
  ASSERT_EQ(w->folders.size(), 2u);
  EXPECT_EQ(w->folders[1].hostPath, (dir / "a" / "Belgeler").string());

  w->save();
  ASSERT_EQ(saved.size(), 1u);
  auto reread = kelto::VMBundle::load(bundle.url);
  EXPECT_EQ(reread.config, saved[0]);
  ASSERT_EQ(reread.config.sharedFolders.size(), 2u);
  EXPECT_EQ(reread.config.sharedFolders[0],
            (kelto::VMSharedFolder{"Kod", (dir / "home" / "Projeler").string(), true, false}));
  EXPECT_TRUE(reread.config.shareAllMacFiles);
  EXPECT_EQ(reread.config.sharedProfileFolders, config.sharedProfileFolders);
}

TEST_F(ConfigPagesTest, SharingTableColumnsGiveWayOnlyToTheirMinimumAndCentreTheCheckBoxTitles) {
  auto w = open();
  w->showPage("paylasim");
  driver.settle();
  auto& table = *w->shareTable;
  using A = ui::NSTextField::Alignment;
  struct {
    const char* id;
    double minWidth;
    A alignment;
  } expected[] = {{"enabled", 44, A::center}, {"name", 44, A::natural}, {"path", 44, A::natural}, {"readonly", 44, A::center}};
  ASSERT_EQ(table.tableColumns().size(), 4u);
  for (int c = 0; c < 4; ++c) {
    SCOPED_TRACE(expected[c].id);
    EXPECT_EQ(table.tableColumns()[size_t(c)].identifier, expected[c].id);
    EXPECT_EQ(table.tableColumns()[size_t(c)].minWidth, expected[c].minWidth);
    EXPECT_EQ(table.headerAlignment(c), expected[c].alignment);
  }
  EXPECT_TRUE(table.usesAlternatingRowBackgroundColors());
  auto widths = [&] {
    std::vector<double> shown;
    for (auto& c : table.tableColumns()) shown.push_back(c.width);
    return shown;
  };
  // At 440 points the first three take 394 and leave the read-only column its minimum.
  EXPECT_EQ(widths(), (std::vector<double>{44, 140, 210, 44}));
  // Narrower still, nothing goes below 44; wider, only the read-only column grows.
  table.setFrameSize(CGSize{300, 128});
  driver.settle();
  EXPECT_EQ(widths(), (std::vector<double>{44, 140, 210, 44}));
  table.setFrameSize(CGSize{640, 128});
  driver.settle();
  auto wide = widths();
  EXPECT_EQ(std::vector<double>(wide.begin(), wide.begin() + 3), (std::vector<double>{44, 140, 210}));
  EXPECT_GT(wide[3], 190);
  EXPECT_NEAR(table.headerRectOfColumn(3).width(), wide[3], 1);

  // "Salt okunur" redraws its own check box only: a folder gone meanwhile still shows as found
  // until "Etkin" reloads the table.
  fs::remove_all(dir / "home" / "Projeler");
  const std::string path = table.cellText(0, 2);
  table.clickCell(0, 3);
  EXPECT_TRUE(w->folders[0].readOnly);
  EXPECT_EQ(table.cellText(0, 3), SharedFolderTableSource::checkedText);
  EXPECT_EQ(table.cellText(0, 2), path);
  table.clickCell(0, 0);
  EXPECT_EQ(table.cellText(0, 2), path + " (bulunamadı)");
}

TEST_F(ConfigPagesTest, SharingPageKeepsItsTableHeightWithManyFoldersAndSeparatesItsSixParts) {
  fs::create_directories(dir / "home" / "Projeler");
  bundle.config.sharedFolders.clear();
  for (int i = 0; i < 20; ++i)
    bundle.config.sharedFolders.push_back({"P" + std::to_string(i), (dir / "home" / "Projeler").string(), false, true});
  auto w = open();
  w->showPage("paylasim");
  driver.settle();
  auto& table = *w->shareTable;
  ASSERT_EQ(table.numberOfRows(), 20);
  EXPECT_EQ(table.frame().height(), 128);
  auto shown = table.visibleRows();
  ASSERT_FALSE(shown.empty());
  EXPECT_LT(shown.size(), 8u);
  table.scrollRowToVisible(19);
  shown = table.visibleRows();
  EXPECT_NE(std::find(shown.begin(), shown.end(), 19), shown.end());
  EXPECT_EQ(table.frame().height(), 128);

  // Four sections, the info note and the closing note, a one-point line between each two.
  int separators = 0, parts = 0;
  for (auto& v : w->pages.at("paylasim")->subviews()) (v->frame().height() == 1 ? separators : parts)++;
  EXPECT_EQ(separators, 5);
  EXPECT_EQ(parts, 6);
}

TEST_F(ConfigPagesTest, InfoNoteShowsItsSymbolBeforeTheTextAndNothingForAnUnknownOne) {
  auto w = open();
  // The sharing page's info note: the "info.circle" symbol beside its text.
  std::function<const tavrin::SymbolImageView*(const ui::NSView&)> findIcon =
      [&](const ui::NSView& v) -> const tavrin::SymbolImageView* {
    if (auto* icon = dynamic_cast<const tavrin::SymbolImageView*>(&v)) return icon;
    for (auto& sub : v.subviews())
      if (auto* found = findIcon(*sub)) return found;
    return nullptr;
  };
  auto* icon = findIcon(*w->pages.at("paylasim"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->symbol, "info.circle");
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ui::NSImage>>(icon->layer()->contents()));

  for (const char* symbol : {"info.circle", "böyle.bir.sembol.yok"}) {
    SCOPED_TRACE(symbol);
    auto note = tavrin::makeInfoNote("Bir not.", symbol);
    ASSERT_EQ(note->subviews().size(), 2u);
    auto& glyph = dynamic_cast<tavrin::SymbolImageView&>(*note->subviews()[0]);
    auto* text = dynamic_cast<ui::NSTextField*>(note->subviews()[1].get());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->stringValue(), "Bir not.");
    EXPECT_EQ(std::holds_alternative<std::monostate>(glyph.layer()->contents()), symbol[0] != 'i');
    // The text starts 6 points after the icon's place, both hanging from the top.
    EXPECT_EQ(text->frame().minX(), glyph.frame().maxX() + 6);
    EXPECT_EQ(text->frame().maxY(), glyph.frame().maxY());
  }
}

TEST_F(ConfigPagesTest, ReadOnlySharingTakesNoEdits) {
  auto w = open(false);
  w->showPage("paylasim");
  int beeps = tavrin::beepCount();
  w->shareTable->selectRowIndexes({0}, false);
  w->shareButtons->setSelectedSegment(1);
  w->shareButtonPressed();  // what the segments send: ignored, not even a beep
  EXPECT_EQ(tavrin::beepCount(), beeps);
  EXPECT_EQ(w->folders.size(), 2u);
  w->shareTable->clickCell(0, 0);
  EXPECT_TRUE(w->folders[0].enabled);
  EXPECT_FALSE(w->shareTable->editCell(0, 1, "x"));
  for (auto& [f, b] : w->profileBoxes) EXPECT_FALSE(b->isEnabled());
  EXPECT_FALSE(w->keepField->isEnabled());
  EXPECT_FALSE(w->autoPausePopup.popup->isEnabled());
  for (auto& c : w->coherenceControls.all()) EXPECT_FALSE(c->isEnabled());
  // The runner's introduction can still be reset while the VM runs.
  EXPECT_EQ(std::find(w->editableControls.begin(), w->editableControls.end(),
                      std::static_pointer_cast<ui::NSControl>(w->introReset->button)),
            w->editableControls.end());
  w->setEditable(true);
  EXPECT_TRUE(w->profileBoxes[0].second->isEnabled());
  EXPECT_FALSE(w->keepField->isEnabled());  // the interval is "Kapalı"
}

TEST_F(ConfigPagesTest, StartupAndBackupPagesFollowTheConfiguration) {
  auto w = open();
  EXPECT_EQ(w->startViewPopup.popup->itemTitles(),
            (std::vector<std::string>{"Son kullanılan", "Pencere", "Tam Ekran", "Kesintisiz"}));
  EXPECT_EQ(w->startViewPopup.popup->indexOfSelectedItem(), 3);
  // Each view shows its symbol before its title.
  const char* symbols[] = {"clock.arrow.circlepath", "macwindow", "arrow.up.left.and.arrow.down.right",
                           "macwindow.on.rectangle"};
  for (int i = 0; i < 4; ++i) {
    auto image = w->startViewPopup.popup->imageOfItemAtIndex(i);
    ASSERT_TRUE(image) << i;
    EXPECT_EQ(image->bytes(), ui::systemSymbolImage(symbols[i])->bytes()) << symbols[i];
  }
  EXPECT_NE(w->startViewPopup.popup->imageOfItemAtIndex(0)->bytes(),
            w->startViewPopup.popup->imageOfItemAtIndex(1)->bytes());
  EXPECT_EQ(w->closePopup.popup->itemTitles(),
            (std::vector<std::string>{"Sor", "Windows'u kapat", "Zorla durdur", "Arka planda çalışmaya devam et"}));
  EXPECT_EQ(w->closePopup.popup->indexOfSelectedItem(), 2);
  // Each item carries its action's raw value.
  EXPECT_EQ(w->closePopup.values,
            (std::vector<std::string>{"ask", "shutdown", "forceStop", "keepRunning"}));
  // 45 minutes is not a choice: added in order and selected; the popup follows the box.
  auto titles = w->autoPausePopup.popup->itemTitles();
  ASSERT_NE(std::find(titles.begin(), titles.end(), "45 dakika"), titles.end());
  EXPECT_EQ(w->autoPausePopup.popup->titleOfSelectedItem(), "45 dakika");
  EXPECT_TRUE(std::is_sorted(w->autoPausePopup.values.begin(), w->autoPausePopup.values.end()));
  EXPECT_FALSE(w->autoPausePopup.popup->isEnabled());
  w->showPage("baslangic");
  click(w->autoPause);
  EXPECT_TRUE(w->autoPausePopup.popup->isEnabled());
  EXPECT_EQ(w->batteryPopup.popup->indexOfSelectedItem(), 0);

  // Backup: 80 shows 50; "Kapalı" keeps the keep controls off until an interval is chosen.
  EXPECT_EQ(w->keepField->stringValue(), "50");
  EXPECT_EQ(w->keepStepper->doubleValue(), 50);
  EXPECT_EQ(w->snapPopup.popup->titleOfSelectedItem(), "Kapalı");
  EXPECT_FALSE(w->keepField->isEnabled());
  EXPECT_EQ(w->keepLabel->textColor(), tavrin::SystemColor::disabledControlText);
  w->showPage("yedekleme");
  w->snapPopup.popup->chooseItemAtIndex(1);
  EXPECT_EQ(w->snapPopup.popup->titleOfSelectedItem(), "Her saat");
  EXPECT_TRUE(w->keepField->isEnabled());
  EXPECT_EQ(w->keepLabel->textColor(), tavrin::SystemColor::label);
  w->keepStepper->step(true);  // at the top: no wrap
  EXPECT_EQ(w->keepField->stringValue(), "50");
  w->keepStepper->step(false);
  EXPECT_EQ(w->keepField->stringValue(), "49");
  EXPECT_TRUE(w->updateGuardNote->stringValue().ends_with("\"-guncelleme\" sonekli çökme tutarlı bir anlık görüntü "
                                                           "alınır; en yeni 3 tanesi saklanır."))
      << w->updateGuardNote->stringValue();
  EXPECT_EQ(w->autoCountLabel->stringValue(), "Yok");
  EXPECT_EQ(w->autoDateLabel->stringValue(), "—");

  w->closePopup.popup->chooseItemAtIndex(3);
  w->startViewPopup.popup->chooseItemAtIndex(1);
  click(w->disposableBox);
  w->batteryPopup.popup->chooseItemAtIndex(w->batteryPopup.popup->numberOfItems() - 1);
  w->save();
  ASSERT_EQ(saved.size(), 1u);
  auto reread = kelto::VMBundle::load(bundle.url);
  EXPECT_EQ(reread.config, saved[0]);
  EXPECT_EQ(reread.config.onWindowClose, kelto::VMWindowCloseAction::keepRunning);
  EXPECT_EQ(reread.config.startupView, kelto::VMStartupView::window);
  EXPECT_TRUE(reread.config.autoPause);
  EXPECT_EQ(reread.config.autoPauseMinutes, 45);
  EXPECT_EQ(reread.config.autoSnapshotHours, 1);
  EXPECT_EQ(reread.config.autoSnapshotKeep, 49);
  EXPECT_TRUE(reread.config.disposable);
  auto chosen = kelto::VMBatterySaverChoice::fromTag(*w->batteryPopup.selected());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(reread.config.batterySaver, chosen->mode);
  EXPECT_EQ(reread.config.batterySaverThreshold, chosen->threshold);
}

// Where the library cannot clone files, the backup page says so under the automatic snapshots and
// under the disposable mode, and neither can be switched on; what is on can still be switched off.
TEST_F(ConfigPagesTest, WithoutFileClonesTheBackupPageSaysWhyAndOffersNoSwitchOn) {
  const std::string why = kelto::CloneSupport::unsupportedText;
  struct Case {
    bool disposable;
    int64_t hours;
  } cases[] = {{false, 0}, {true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposable ? "both on" : "both off");
    bundle.config.disposable = c.disposable;
    bundle.config.autoSnapshotHours = c.hours;
    auto w = ConfigWindowController::make(bundle, kelto::VMMemoryRange::current(), why);
    w->setEditable(true);
    w->showWindow();
    w->showPage("yedekleme");
    driver.settle();
    for (const auto& note : {w->autoCloneNote, w->trialCloneNote}) {
      ASSERT_TRUE(note);
      EXPECT_EQ(note->stringValue(), why);
      // On the page, with room for its text.
      ASSERT_TRUE(note->window());
      EXPECT_GT(note->frame().height(), 2 * 13.0);
      EXPECT_GE(note->frame().width(), 300);
    }
    EXPECT_EQ(w->disposableBox->isEnabled(), c.disposable);
    EXPECT_EQ(w->snapPopup.popup->isEnabled(), c.hours > 0);
    EXPECT_EQ(w->disposableBox->toolTip(), why);
    w->window()->close();
  }
  // With clones, none of it.
  auto plain = open();
  EXPECT_FALSE(plain->autoCloneNote);
  EXPECT_TRUE(plain->disposableBox->isEnabled());
  EXPECT_TRUE(plain->snapPopup.popup->isEnabled());
}

// Every section of a page puts its controls after the same label column, whatever its own
// captions are (or when it has none), so the controls of a page stand on one line. (A caption
// wider than the column widens its own section: "Son otomatik görüntü:" does so by a point in
// this machine's font, so the backup page's status values are left out here; and a section whose
// widest control would not fit the page beside the column narrows it, as the folder table does.)
TEST_F(ConfigPagesTest, TheControlsOfEverySectionStartAfterOneLabelColumn) {
  auto w = open();
  const std::vector<std::pair<std::string, std::vector<std::shared_ptr<ui::NSView>>>> pages{
      {"genel", {w->nameField}},
      {"donanim", {w->cpuPopup.popup, w->audioOut}},
      {"paylasim", {w->profileOn, w->allMac, w->clipboard, w->timeSync}},
      {"baslangic", {w->startViewPopup.popup, w->closePopup.popup, w->autoPause, w->batteryPopup.popup}},
      {"yedekleme", {w->snapPopup.popup, w->keepField, w->disposableBox, w->updateGuardBox}},
  };
  for (const auto& [id, controls] : pages) {
    w->showPage(id);
    auto& page = *w->pages[id];
    for (const auto& control : controls) {
      SCOPED_TRACE(id + ": " + ui::accessibleText(*control).value_or(ui::AccessibleText{}).name);
      ASSERT_TRUE(control->isDescendantOf(page));
      EXPECT_EQ(control->convertPointToView({0, 0}, &page).x, ConfigWindowController::labelWidth + 10);
    }
  }
  // Nothing on any page runs past the page's width less its insets: a long check box title
  // narrows its section's label column rather than being cut off at the window's edge, and a
  // caption wider than the column makes its section's notes wrap in the room left.
  for (const auto& tab : ConfigWindowController::tabs()) {
    SCOPED_TRACE(tab.id);
    w->showPage(tab.id);
    auto& page = *w->pages[tab.id];
    std::function<void(ui::NSView&)> walk = [&](ui::NSView& v) {
      for (auto& sub : v.subviews()) {
        if (std::dynamic_pointer_cast<ui::NSControl>(sub) && !sub->isHidden()) {
          EXPECT_LE(sub->convertRectToView(sub->bounds(), &page).maxX(), ConfigWindowController::pageWidth - 48)
              << ui::accessibleText(*sub).value_or(ui::AccessibleText{}).name;
        }
        walk(*sub);
      }
    };
    walk(page);
  }
}

// A caption stands on the line of its control: a popup's, a check box's or a field's text
// and the caption's share one middle.
TEST_F(ConfigPagesTest, CaptionsStandOnTheLineOfTheirControls) {
  auto w = open();
  struct Row {
    std::string tab, caption;
    std::shared_ptr<ui::NSView> control;
  };
  const std::vector<Row> rows{
      {"genel", "Ad:", w->nameField},
      {"donanim", "Bellek:", w->memPopup.popup},
      {"donanim", "İşlemci:", w->cpuPopup.popup},
      {"baslangic", "Pencere kapatılınca:", w->closePopup.popup},
      {"baslangic", "Duraklatma:", w->autoPause},
      {"yedekleme", "Sıklık:", w->snapPopup.popup},
      {"yedekleme", "Saklanacak:", w->keepField},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tab + " " + r.caption);
    w->showPage(r.tab);
    auto& page = *w->pages[r.tab];
    std::function<std::shared_ptr<ui::NSView>(ui::NSView&)> find = [&](ui::NSView& v) -> std::shared_ptr<ui::NSView> {
      for (auto& sub : v.subviews()) {
        if (auto l = std::dynamic_pointer_cast<ui::NSTextField>(sub); l && l->stringValue() == r.caption) return sub;
        if (auto found = find(*sub)) return found;
      }
      return nullptr;
    };
    auto caption = find(page);
    ASSERT_TRUE(caption);
    auto middle = [&](const std::shared_ptr<ui::NSView>& v) { return v->convertRectToView(v->bounds(), &page).midY(); };
    EXPECT_NEAR(middle(caption), middle(r.control), 0.5);
  }
}

TEST_F(ConfigPagesTest, BackupStatusCountsOnlyAutomaticSnapshots) {
  auto t = std::chrono::system_clock::from_time_t(1750000000);
  for (auto& name : {kelto::VMSnapshot::folderName(t, "-otomatik"),
                     kelto::VMSnapshot::folderName(t + std::chrono::hours(5), "-otomatik"),
                     kelto::VMSnapshot::folderName(t + std::chrono::hours(9), ""),
                     kelto::VMSnapshot::folderName(t + std::chrono::hours(10), "-guncelleme"),
                     std::string("tarihsiz-otomatik")})
    fs::create_directories(fs::path(bundle.snapshotsURL()) / name);
  auto w = open();
  EXPECT_EQ(w->autoCountLabel->stringValue(), "3 adet");
  EXPECT_EQ(w->autoDateLabel->stringValue(),
            ConfigWindowController::snapshotDateText(t + std::chrono::hours(5)));
  auto text = w->autoDateLabel->stringValue();
  EXPECT_NE(text.find(", "), std::string::npos) << text;
}

TEST_F(ConfigPagesTest, KeepCountTypedAndChecked) {
  struct Case {
    std::string typed;
    double stepper;   // after the field's action (50 unchanged)
    std::optional<int64_t> saved;  // nothing: refused on "yedekleme"
  } cases[] = {
      {"+7", 7, 7}, {"12 ", 50, 12}, {" 12", 50, 12}, {"51", 50, std::nullopt},
      {"0", 50, std::nullopt}, {"1.5", 50, std::nullopt}, {"", 50, std::nullopt},
  };
  for (auto& c : cases) {
    saved.clear();
    auto w = open();
    w->snapPopup.popup->chooseItemAtIndex(2);  // an interval: the count can be edited
    w->keepField->setStringValue(c.typed);
    w->keepField->sendAction();
    EXPECT_EQ(w->keepStepper->doubleValue(), c.stepper) << c.typed;
    int beeps = tavrin::beepCount();
    w->save();
    if (c.saved) {
      ASSERT_EQ(saved.size(), 1u) << c.typed;
      EXPECT_EQ(saved[0].autoSnapshotKeep, *c.saved);
    } else {
      EXPECT_TRUE(saved.empty()) << c.typed;
      EXPECT_EQ(tavrin::beepCount(), beeps + 1);
      EXPECT_EQ(w->currentPage, std::optional<std::string>("yedekleme"));
      EXPECT_EQ(w->note->stringValue(), "Saklanacak görüntü sayısı 1–50 arasında bir tam sayı olmalı.");
      w->window()->close();
    }
  }
}

TEST_F(ConfigPagesTest, TheKeepFieldRefusesWhatIsNoCountAsItIsTyped) {
  auto w = open();
  w->showPage("yedekleme");
  w->snapPopup.popup->chooseItemAtIndex(2);  // an interval: the count can be edited
  EXPECT_EQ(w->keepField->frame().width(), 44);
  EXPECT_EQ(w->keepField->alignment(), ui::NSTextField::Alignment::right);
  auto formatter = w->keepField->formatter();
  ASSERT_TRUE(formatter);
  EXPECT_FALSE(formatter->allowsFloats);
  EXPECT_EQ(formatter->minimum, 1);
  EXPECT_EQ(formatter->maximum, 50);
  constexpr uint16_t kComma = 43, kPeriod = 47, kDelete = 51;
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, std::string>> keys;  // typed after the field is emptied
    std::string shown;                                    // while editing
    std::string kept;                                     // once editing ended
  };
  const std::vector<Case> cases{
      {"a count", {{19, "2"}, {29, "0"}}, "20", "20"},
      {"a fraction's comma and point", {{18, "1"}, {kComma, ","}, {kPeriod, "."}, {23, "5"}}, "15", "15"},
      {"past 50", {{23, "5"}, {18, "1"}}, "5", "5"},
      {"a letter", {{0, "a"}, {21, "4"}}, "4", "4"},
      {"a minus", {{27, "-"}, {21, "4"}}, "4", "4"},
      {"zero: given up for the count held before", {{29, "0"}}, "0", "50"},
  };
  auto typeIn = [&](const std::vector<std::pair<uint16_t, std::string>>& keys) {
    w->keepField->setStringValue("50");
    w->window()->makeFirstResponder(nullptr);
    ASSERT_TRUE(w->window()->makeFirstResponder(w->keepField));  // selects all of it
    driver.pressKey(kDelete);
    for (auto& [key, text] : keys) driver.pressKey(key, 0, text);
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    typeIn(c.keys);
    EXPECT_EQ(w->keepField->stringValue(), c.shown);
    w->window()->makeFirstResponder(nullptr);  // editing ends
    EXPECT_EQ(w->keepField->stringValue(), c.kept);
  }
  // Save ends the editing first, so a count it would refuse never reaches it: the held one does.
  typeIn({{29, "0"}});
  int beeps = tavrin::beepCount();
  w->save();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].autoSnapshotKeep, 50);
  EXPECT_EQ(tavrin::beepCount(), beeps);  // no refusal
}

TEST_F(ConfigPagesTest, BackupStatusValuesAreGreySelectableAndShortenedInTheMiddle) {
  auto t = std::chrono::system_clock::from_time_t(1750000000);
  fs::create_directories(fs::path(bundle.snapshotsURL()) / kelto::VMSnapshot::folderName(t, "-otomatik"));
  // While the VM runs the editable controls are off; the status values stay selectable.
  auto w = open(false);
  w->showPage("yedekleme");
  for (auto& value : {w->autoCountLabel, w->autoDateLabel}) {
    SCOPED_TRACE(value->stringValue());
    EXPECT_EQ(value->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
    EXPECT_EQ(value->lineBreakMode(), ui::NSLineBreakMode::byTruncatingMiddle);
    EXPECT_TRUE(value->isSelectable());
    EXPECT_TRUE(value->isEnabled());
    EXPECT_LE(value->frame().width(), 420);
    EXPECT_FALSE(value->isEditable());
  }
  EXPECT_FALSE(w->keepField->isEnabled());
  // A person drags across the date and gets all of it to copy.
  const auto& date = *w->autoDateLabel;
  driver.drag(date, {1, date.frame().height() / 2}, {date.frame().width() - 1, date.frame().height() / 2});
  EXPECT_EQ(date.selectedText(), ConfigWindowController::snapshotDateText(t));
}

TEST_F(ConfigPagesTest, SharingRefusalsShowOnTheirPage) {
  auto w = open();
  // The profile on with no folder ticked.
  for (auto& [f, b] : w->profileBoxes) b->setState(On::off);
  w->save();
  EXPECT_EQ(w->currentPage, std::optional<std::string>("paylasim"));
  EXPECT_EQ(w->note->stringValue(), "Ortak profil için en az bir klasör seçin.");
  // Two folders under one name.
  w->profileBoxes[0].second->setState(On::on);
  w->folders[1].name = "Projeler";
  w->showPage("genel");
  w->save();
  EXPECT_EQ(w->currentPage, std::optional<std::string>("paylasim"));
  EXPECT_EQ(w->note->stringValue(), *kelto::VMConfig::sharedFoldersError(w->folders));
  EXPECT_TRUE(saved.empty());
}

TEST_F(ConfigPagesTest, SeamlessControlsFillAndApply) {
  auto w = open();
  auto& k = w->coherenceControls;
  EXPECT_EQ(k.retries.popup->itemTitles(),
            (std::vector<std::string>{"İlk başarısız denemeden sonra", "2 başarısız denemeden sonra",
                                      "3 başarısız denemeden sonra", "4 başarısız denemeden sonra",
                                      "5 başarısız denemeden sonra", "10 başarısız denemeden sonra"}));
  EXPECT_EQ(k.retries.popup->titleOfSelectedItem(), "4 başarısız denemeden sonra");
  EXPECT_EQ(k.integrationScope.popup->itemTitles(),
            (std::vector<std::string>{"Yalnız Kesintisiz Mod'da", "Her zaman (pencere görünümünde de)"}));
  EXPECT_EQ(k.cursorStyle.popup->titleOfSelectedItem(), "Windows görünümü");
  EXPECT_EQ(k.all().size(), 15u);
  EXPECT_EQ(on(k.taskbar), config.coherence.showTaskbar);

  // Nothing selected (or out of range) leaves the field as it was.
  kelto::CoherenceSettings s;
  s.maxStartFailures = 7;
  s.cursorStyle = kelto::CoherenceSettings::CursorStyle::mac;
  k.retries.popup->selectItemAtIndex(-1);
  k.cursorStyle.popup->selectItemAtIndex(-1);
  k.apply(s);
  EXPECT_EQ(s.maxStartFailures, 7);
  EXPECT_EQ(s.cursorStyle, kelto::CoherenceSettings::CursorStyle::mac);

  w->showPage("kesintisiz");
  k.retries.popup->chooseItemAtIndex(5);
  k.integrationScope.popup->chooseItemAtIndex(1);
  k.cursorStyle.popup->chooseItemAtIndex(0);
  click(k.taskbar);
  click(k.appShims);
  w->save();
  ASSERT_EQ(saved.size(), 1u);
  auto reread = kelto::VMBundle::load(bundle.url).config.coherence;
  auto expected = config.coherence;
  expected.maxStartFailures = 10;
  expected.guestIntegrationScope = kelto::CoherenceSettings::GuestIntegrationScope::always;
  expected.cursorStyle = kelto::CoherenceSettings::CursorStyle::mac;
  expected.showTaskbar = !expected.showTaskbar;
  expected.macAppShims = !expected.macAppShims;
  EXPECT_EQ(reread, expected);
}

TEST_F(ConfigPagesTest, IntroResetClearsTheRunnersFlagsAtOnce) {
  auto suite = UserDefaults::suite(kelto::CoherenceIntroReset::suite);
  auto w = open();
  EXPECT_FALSE(w->introReset->button->isEnabled());
  EXPECT_EQ(ui::accessibleText(*w->introReset->button)->description,
            "Kesintisiz Mod'a ilk girişte gösterilen tanıtım bir sonraki girişte yeniden açılır.");
  // The runner stores its state meanwhile: showing the page again re-evaluates the button.
  suite->set(int64_t(2), kelto::CoherenceIntroReset::shownCountKey);
  suite->set(true, kelto::CoherenceIntroReset::dismissedKey);
  suite->set(true, "dontShowAgain.other");
  w->showPage("kesintisiz");
  EXPECT_TRUE(w->introReset->button->isEnabled());
  w->setEditable(false);
  EXPECT_TRUE(w->introReset->button->isEnabled());
  ui::NSAccessibility::clearPosted();
  driver.click(*w->introReset->button, {20, 14});
  EXPECT_FALSE(suite->objectForKey(kelto::CoherenceIntroReset::shownCountKey));
  EXPECT_FALSE(suite->objectForKey(kelto::CoherenceIntroReset::dismissedKey));
  EXPECT_TRUE(suite->objectForKey("dontShowAgain.other"));
  EXPECT_FALSE(w->introReset->button->isEnabled());
  // A screen reader is told: one announcement, with the text.
  auto posted = ui::NSAccessibility::posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].notification, ui::NSAccessibility::Notification::announcementRequested);
  EXPECT_EQ(posted[0].userInfo.announcement, "Kesintisiz Mod tanıtımı sıfırlandı");
  ui::NSAccessibility::clearPosted();
  // Not undone by closing without saving.
  w->cancel();
  EXPECT_FALSE(kelto::CoherenceIntroReset::hasState(suite.get()));
}

}  // namespace
