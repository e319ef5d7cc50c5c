// The send-key editor, its combination sheet and the preferences window's way to them: built
// from the file, composed with real clicks and keys, validated, reordered, saved for the runners
// and announced to them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/ui/Accessibility.h"
#include "networking/SendKeys.h"
#include "platform/notify/InProcessBackend.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"
#include "tavrin/settings/PreferencesWindowController.h"
#include "tavrin/settings/SendKeyComboSheet.h"
#include "tavrin/settings/SendKeysEditor.h"

namespace {

using namespace tavrintest;
using tavrin::SendKeyComboSheet;
using tavrin::SendKeysEditor;
using vmnetd::SendKeyCombo;
using vmnetd::SendKeyList;
using vmnetd::UUID;

constexpr uint16_t kEditorReturn = 36, kEditorEscape = 53;

class SendKeysTest : public TavrinUITest {
 protected:
  SendKeysTest() : center(notify::InProcessBus::make()->connect(getpid(), getuid())) {
    center.addObserver(SendKeyList::changedNotification, std::nullopt, nullptr,
                       [this](const notify::DistributedNotification&) { ++changedPosts; });
    host = ui::NSWindow::make(CGRect(100, 100, 600, 500), ui::NSWindowStyle::titled);
    host->makeKeyAndOrderFront();
    file = (dir / "conf" / "sendkeys.json").string();
  }

  static SendKeyCombo combo(std::string title, std::vector<std::string> keys) {
    return SendKeyCombo(UUID::random(), std::move(title), std::move(keys));
  }
  // Five one-letter entries titled A to E.
  void writeLetters() {
    std::vector<SendKeyCombo> items;
    for (std::string t : {"A", "B", "C", "D", "E"}) items.push_back(combo(t, {"Ctrl", t}));
    SendKeyList(items).save(file);
  }
  std::shared_ptr<SendKeysEditor> openEditor() {
    auto e = SendKeysEditor::make(file, &center);
    e->present(host, [this] { ++closes; });
    driver.settle();
    return e;
  }
  std::vector<std::string> titles(const SendKeysEditor& e) {
    std::vector<std::string> t;
    for (auto& i : e.list.items) t.push_back(i.title);
    return t;
  }
  void click(const std::shared_ptr<ui::NSButton>& b) { driver.click(*b, {8, 11}); }
  std::shared_ptr<ui::NSButton> box(SendKeyComboSheet& s, const std::string& name) {
    for (auto& [n, b] : s.modBoxes)
      if (n == name) return b;
    return nullptr;
  }

  notify::DistributedNotificationCenter center;
  int changedPosts = 0;
  int closes = 0;
  std::shared_ptr<ui::NSWindow> host;
  std::string file;
};

TEST_F(SendKeysTest, TheKeyPopUpSeparatesItsKeyGroups) {
  auto sheet = SendKeyComboSheet::make(combo("", {}), true, SendKeyList(std::vector<SendKeyCombo>{}));
  auto& popup = *sheet->keyPopup.popup;
  const auto titles = popup.itemTitles();
  ASSERT_EQ(sheet->keyPopup.values.size(), titles.size());
  // The runs of items between separators: their size, first and last title.
  struct Run {
    size_t size;
    std::string first, last;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  bool open = false;
  for (int i = 0; i < popup.numberOfItems(); ++i) {
    if (popup.isSeparatorItemAtIndex(i)) {
      ASSERT_TRUE(open) << "two separators in a row, or one first, at " << i;
      EXPECT_EQ(sheet->keyPopup.values[size_t(i)], "") << "a separator holds no key";
      open = false;
      continue;
    }
    if (!open) runs.push_back({0, titles[size_t(i)], {}});
    open = true;
    runs.back().size++;
    runs.back().last = titles[size_t(i)];
  }
  EXPECT_EQ(runs, (std::vector<Run>{{1, "Yok (yalnızca değiştirici)", "Yok (yalnızca değiştirici)"},
                                    {21, "Del  (Delete)", "Menü  (Menu)"},
                                    {12, "F1", "F12"},
                                    {26, "A", "Z"},
                                    {10, "1", "0"}}));
  struct GroupCase {
    const char* name;
    int group;
  };
  for (auto c : std::vector<GroupCase>{{"A", 0}, {"z", 0}, {"5", 1}, {"-", 1}, {"F1", 2}, {"F12", 2},
                                       {"F", 0}, {"Fx", 3}, {"F1a", 3}, {"Delete", 3}, {"", 3}})
    EXPECT_EQ(SendKeyComboSheet::keyGroup(c.name), c.group) << c.name;
  // A stored key after a separator is still found by its name.
  auto edited = SendKeyComboSheet::make(combo("", {"Ctrl", "F5"}), false, SendKeyList(std::vector<SendKeyCombo>{}));
  ASSERT_TRUE(edited->keyPopup.selected());
  EXPECT_EQ(*edited->keyPopup.selected(), "F5");
  EXPECT_EQ(edited->currentCombo().keys, (std::vector<std::string>{"Ctrl", "F5"}));
}

TEST_F(SendKeysTest, ANewCombinationIsComposedWithClicksAndKeys) {
  SendKeyList list({combo("", {"Win"})});
  std::vector<SendKeyCombo> done;
  auto sheet = SendKeyComboSheet::make(combo("", {}), true, list);
  sheet->present(host, [&](const SendKeyCombo& c) { done.push_back(c); });
  driver.settle();
  EXPECT_EQ(sheet->panel->title(), "Birleşim Ekle");
  EXPECT_EQ(sheet->ok->title(), "Ekle");
  EXPECT_FALSE(sheet->ok->isEnabled());
  EXPECT_EQ(sheet->preview->stringValue(), "—");
  EXPECT_EQ(sheet->error->stringValue(), "En az bir tuş seçin.");
  EXPECT_EQ(sheet->keyPopup.popup->itemTitles()[2], "Del  (Delete)");
  EXPECT_EQ(sheet->keyPopup.popup->itemTitles()[4], "Tab");
  // Return with nothing chosen only beeps.
  int beeps = tavrin::beepCount();
  driver.pressKey(kEditorReturn);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
  EXPECT_TRUE(done.empty());

  // Win alone: the list already has it.
  click(box(*sheet, "Win"));
  EXPECT_EQ(sheet->error->stringValue(), "Bu birleşim listede zaten var: Win");
  EXPECT_FALSE(sheet->ok->isEnabled());
  EXPECT_FALSE(sheet->error->isHidden());
  // Shift switched on after Win still comes first; a key and a title typed with blanks.
  click(box(*sheet, "Shift"));
  sheet->keyPopup.popup->chooseItemAtIndex(int(std::find(sheet->keyPopup.values.begin(), sheet->keyPopup.values.end(),
                                                         "S") -
                                               sheet->keyPopup.values.begin()));
  EXPECT_EQ(sheet->preview->stringValue(), "Shift+Win+S");
  EXPECT_TRUE(sheet->ok->isEnabled());
  EXPECT_TRUE(sheet->error->isHidden());
  driver.type("  Kes  ");
  driver.pressKey(kEditorReturn);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].keys, (std::vector<std::string>{"Shift", "Win", "S"}));
  EXPECT_EQ(done[0].title, "Kes");
  EXPECT_FALSE(host->attachedSheet());
  EXPECT_TRUE(SendKeyComboSheet::liveSheets().empty());
}

// The sheet keeps its rows at the trailing edge, gives the error room only while it shows, grows
// with a long error, and sets the preview apart from the controls above it.
TEST_F(SendKeysTest, TheCombinationSheetFitsItsErrorAndItsRows) {
  SendKeyList list({combo("Görev Yöneticisini açan uzun bir ad; satıra sığmaz", {"Ctrl", "Shift", "Esc"})});
  auto sheet = SendKeyComboSheet::make(combo("", {}), true, list);
  sheet->present(host, [](const SendKeyCombo&) {});
  driver.settle();
  auto& content = *sheet->panel->contentView();
  auto in = [&](const std::shared_ptr<ui::NSView>& v) { return v->convertRectToView(v->bounds(), &content); };
  const double width = content.frame().width();
  auto expectRows = [&](bool withError) {
    auto buttons = in(sheet->ok), cancel = in(sheet->cancelButton), preview = in(sheet->preview);
    EXPECT_EQ(buttons.maxX(), width - 20);
    EXPECT_EQ(buttons.minY(), 20);
    EXPECT_EQ(cancel.maxX(), buttons.minX() - 8);
    double above = buttons.maxY();
    if (withError) {
      auto error = in(sheet->error);
      EXPECT_EQ(error.maxX(), width - 20);
      EXPECT_EQ(error.minY(), buttons.maxY() + 16);
      above = error.maxY();
    }
    // The grid's last row (the preview) 8 points above what follows; the top inset 20.
    EXPECT_EQ(preview.minY() - above, 8);
    EXPECT_EQ(content.frame().height() - in(sheet->name).maxY(), 20);
    EXPECT_EQ(sheet->panel->frame().size, sheet->panel->frameRectForContentRect(content.bounds()).size);
  };
  ASSERT_FALSE(sheet->error->isHidden());
  expectRows(true);
  const double withError = content.frame().height();
  // The preview's row stands 8 points further from the key's row than the other rows do.
  EXPECT_EQ(in(sheet->keyPopup.popup).minY() - in(sheet->preview).maxY(), 16);
  EXPECT_EQ(in(sheet->name).minY() - in(box(*sheet, "Ctrl")).maxY(), 8);

  click(box(*sheet, "Ctrl"));
  ASSERT_TRUE(sheet->error->isHidden());
  expectRows(false);
  EXPECT_EQ(content.frame().height(), withError - sheet->error->frame().height() - 16);

  // The keys of the long-titled item: its name makes the error two lines, and the sheet grows.
  click(box(*sheet, "Shift"));
  sheet->keyPopup.popup->chooseItemAtIndex(int(
      std::find(sheet->keyPopup.values.begin(), sheet->keyPopup.values.end(), "Esc") - sheet->keyPopup.values.begin()));
  ASSERT_FALSE(sheet->error->isHidden());
  EXPECT_LE(sheet->error->frame().width(), 340);
  auto oneLine = ui::NSTextField::labelWithString("En az bir tuş seçin.");
  oneLine->setFont(sheet->error->font());
  tavrin::fitLabel(*oneLine, 340);
  EXPECT_GT(sheet->error->frame().height(), oneLine->frame().height());
  expectRows(true);
  EXPECT_GT(content.frame().height(), withError);
  sheet->cancel();
}

TEST_F(SendKeysTest, AnExistingCombinationOpensInTheKeyTablesSpelling) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> mods;  // boxes on
    std::string key;                // selected key name ("" none)
    std::vector<std::string> back;  // confirmed unchanged
  } cases[] = {
      {{"ctrl", "delete"}, {"Ctrl"}, "Delete", {"Ctrl", "Delete"}},
      {{"Alt", "F4", "Tab"}, {"Alt"}, "F4", {"Alt", "F4"}},  // only the first main key
      {{"win", "shift"}, {"Shift", "Win"}, "", {"Shift", "Win"}},
  };
  for (auto& c : cases) {
    auto stored = combo("Adı", c.stored);
    SendKeyList list({stored, combo("", {"Ctrl", "Alt", "Delete"})});
    std::optional<SendKeyCombo> done;
    auto sheet = SendKeyComboSheet::make(stored, false, list);
    sheet->present(host, [&](const SendKeyCombo& r) { done = r; });
    driver.settle();
    EXPECT_EQ(sheet->panel->title(), "Birleşimi Düzenle");
    std::vector<std::string> on;
    for (auto& [n, b] : sheet->modBoxes)
      if (b->state() == ui::NSControlStateValue::on) on.push_back(n);
    EXPECT_EQ(on, c.mods);
    EXPECT_EQ(*sheet->keyPopup.selected(), c.key);
    // Not a duplicate of itself.
    EXPECT_TRUE(sheet->ok->isEnabled()) << sheet->error->stringValue();
    driver.pressKey(kEditorReturn);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->keys, c.back);
    EXPECT_EQ(done->id, stored.id);
  }
  // Escape ends without a result.
  std::optional<SendKeyCombo> done;
  auto sheet = SendKeyComboSheet::make(combo("", {"Alt"}), false, SendKeyList());
  sheet->present(host, [&](const SendKeyCombo& r) { done = r; });
  driver.settle();
  driver.pressKey(kEditorEscape);
  EXPECT_FALSE(done);
  EXPECT_FALSE(host->attachedSheet());
}

TEST_F(SendKeysTest, EditorLoadsTheFileOrTheDefaults) {
  // Missing file: the defaults with the grey note.
  auto e = openEditor();
  EXPECT_EQ(e->list, SendKeyList::defaults());
  EXPECT_EQ(e->note->stringValue(), SendKeysEditor::infoNote);
  EXPECT_EQ(e->note->textColor(), tavrin::SystemColor::secondaryLabel);
  // The note has room for its text: 440 wide and as many lines as it needs there.
  EXPECT_EQ(e->note->frame().width(), 440);
  EXPECT_GE(e->note->frame().height(), e->note->fittingSize().height);
  EXPECT_EQ(e->note->font(), ui::NSFont::systemFontOfSize(11));
  EXPECT_EQ(e->panel->title(), "Klavye Menüsü");
  EXPECT_EQ(e->table->numberOfRows(), int(SendKeyList::defaults().items.size()));
  e->cancel();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(SendKeysEditor::liveEditors().empty());
  EXPECT_FALSE(fs::exists(file));
  // Unreadable file: the defaults with the load error in orange.
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << "{ bozuk";
  e = openEditor();
  EXPECT_EQ(e->list, SendKeyList::defaults());
  EXPECT_EQ(e->note->stringValue(), "sendkeys.json okunamadı; varsayılan liste kullanılıyor.");
  EXPECT_EQ(e->note->textColor(), tavrin::SystemColor::systemOrange);
  // An invalid item is marked and keeps Save from writing.
  e->list.items.push_back(combo("", {"Ctrl", "Bilinmez"}));
  e->table->reloadData();
  int last = e->table->numberOfRows() - 1;
  EXPECT_EQ(e->table->cellText(last, 0), "Ctrl+Bilinmez");
  EXPECT_EQ(e->table->cellText(last, 1), "—");
  // The warning symbol before the keys, in orange, and the problem as the keys cell's tool tip; a
  // valid item shows the keyboard symbol and no tool tip; an empty title's dash is tertiary.
  EXPECT_GT(e->table->cellImageSize(last, 0).width, 0);
  EXPECT_GT(e->table->cellImageSize(0, 0).width, 0);
  EXPECT_EQ(e->table->cellImageSize(last, 1).width, 0);
  EXPECT_EQ(e->table->cellToolTip(last, 0), "Bilinmeyen tuş: Bilinmez");
  EXPECT_EQ(e->table->cellToolTip(last, 1), "");
  EXPECT_EQ(e->table->cellToolTip(0, 0), "");
  auto dash = e->table->cellTextColor(last, 1);
  ASSERT_TRUE(dash);
  EXPECT_NEAR(dash->alpha, tavrin::SystemColor::tertiaryLabel.resolved().alpha, 0.01);
  // The keys in the medium monospaced font; the titles in the table's own; both cut at the tail.
  EXPECT_EQ(e->table->cellFont(last, 0), ui::NSFont::monospacedSystemFontOfSize(12, ui::NSFontWeight::medium));
  EXPECT_FALSE(e->table->cellFont(last, 1));
  EXPECT_EQ(e->table->cellLineBreakMode(0, 0), ui::NSLineBreakMode::byTruncatingTail);
  EXPECT_EQ(e->table->cellLineBreakMode(0, 1), ui::NSLineBreakMode::byTruncatingTail);
  EXPECT_EQ(e->keysSymbol(last), "exclamationmark.triangle");
  EXPECT_EQ(e->keysSymbol(0), "keyboard");
  int beeps = tavrin::beepCount();
  driver.pressKey(kEditorReturn);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
  EXPECT_EQ(e->note->stringValue().rfind("Kaydedilemedi: " + std::to_string(last + 1) + ". öğe: Bilinmeyen tuş", 0),
            0u)
      << e->note->stringValue();
  EXPECT_TRUE(host->attachedSheet());
  EXPECT_EQ(changedPosts, 0);
}

TEST_F(SendKeysTest, TheTableAlternatesItsRowsAndGrowsWithThePanel) {
  auto e = openEditor();
  EXPECT_TRUE(e->table->usesAlternatingRowBackgroundColors());
  auto content = e->panel->contentView();
  ASSERT_TRUE(content);
  // Where a view lies in the panel's content, and the gap from one view's bottom to the next's top.
  auto inContent = [&](const ui::NSView& v) { return v.convertRectToView(v.bounds(), content.get()); };
  auto gap = [&](const ui::NSView& above, const ui::NSView& below) {
    return inContent(above).minY() - inContent(below).maxY();
  };
  auto header = std::static_pointer_cast<ui::NSView>(content->subviews().at(0));
  auto tools = e->restoreButton->superview(), buttons = e->saveButton->superview();
  ASSERT_TRUE(tools && buttons);
  struct Size {
    double width, height;
  };
  double tableHeight = 0;
  for (auto size : {Size{480, 0}, Size{680, 200}, Size{480, 0}}) {
    SCOPED_TRACE(::testing::Message() << "grown by " << size.width - 480 << " x " << size.height);
    {
      CGRect f = e->panel->frame();
      e->panel->setFrame(CGRect(f.origin, CGSize{f.width() + size.width - content->frame().width(),
                                                 f.height() + size.height - (content->frame().height() - 420)}));
      driver.settle();
    }
    const double width = content->frame().width();
    EXPECT_EQ(width, size.width);
    EXPECT_EQ(content->frame().height(), 420 + size.height);
    // 4 after the header, 8 between the rest, 16 after the tool row; 20 all round.
    EXPECT_EQ(gap(*header, *e->note), 4);
    EXPECT_EQ(gap(*e->note, *e->table), 8);
    EXPECT_EQ(gap(*e->table, *tools), 8);
    EXPECT_EQ(gap(*tools, *buttons), 16);
    EXPECT_EQ(inContent(*header).maxY(), content->frame().height() - 20);
    EXPECT_EQ(inContent(*buttons).minY(), 20);
    // Everything under the header is as wide as the panel within its insets; the table takes
    // the added height, the restore and save buttons stay at the trailing edge.
    for (auto v : {std::shared_ptr<ui::NSView>(e->note), std::shared_ptr<ui::NSView>(e->table), tools, buttons}) {
      EXPECT_EQ(inContent(*v).minX(), 20);
      EXPECT_EQ(inContent(*v).width(), width - 40);
    }
    if (size.height == 0) tableHeight = tableHeight ? tableHeight : e->table->frame().height();
    EXPECT_GE(tableHeight, 220);
    EXPECT_EQ(e->table->frame().height(), tableHeight + size.height);
    EXPECT_EQ(inContent(*e->restoreButton).maxX(), width - 20);
    EXPECT_EQ(inContent(*e->saveButton).maxX(), width - 20);
    EXPECT_EQ(inContent(*e->cancelButton).maxX(), width - 20 - 90 - 8);
    EXPECT_EQ(inContent(*e->editButton).minX(), 20 + 56 + 8);
  }
  // The panel cannot be made so small that the table would go under 220 points.
  CGRect f = e->panel->frame();
  e->panel->setFrame(CGRect(f.origin, CGSize{420, 300}));
  EXPECT_GE(e->table->frame().height(), 220);
  EXPECT_GE(inContent(*buttons).minY(), 20);
}

TEST_F(SendKeysTest, ButtonsFollowTheSelectionAndRemovalSelectsTheNextRow) {
  writeLetters();
  auto e = openEditor();
  EXPECT_EQ(e->editButton->controlSize(), ui::NSControlSize::small);
  EXPECT_EQ(e->restoreButton->controlSize(), ui::NSControlSize::small);
  EXPECT_FALSE(e->editButton->isEnabled());
  EXPECT_FALSE(e->addRemove->isEnabledForSegment(1));
  EXPECT_TRUE(e->addRemove->isEnabledForSegment(0));
  e->table->clickRow(1);
  EXPECT_TRUE(e->editButton->isEnabled());
  EXPECT_TRUE(e->addRemove->isEnabledForSegment(1));
  e->table->clickRow(3, ui::NSEventModifierFlag::command);
  EXPECT_FALSE(e->editButton->isEnabled());
  EXPECT_TRUE(e->addRemove->isEnabledForSegment(1));
  EXPECT_EQ(e->addRemove->toolTipForSegment(0), "Birleşim ekle");
  EXPECT_EQ(e->addRemove->toolTipForSegment(1), "Seçilenleri sil");
  EXPECT_EQ(ui::accessibleText(*e->addRemove, 0)->name, "Ekle");
  EXPECT_EQ(ui::accessibleText(*e->addRemove, 1)->name, "Sil");
  EXPECT_EQ(ui::accessibleText(*e->table)->name, "Tuş birleşimleri");
  EXPECT_EQ(e->table->rowHeight(), 24);
  e->addRemove->clickSegment(1);
  EXPECT_EQ(titles(*e), (std::vector<std::string>{"A", "C", "E"}));
  EXPECT_EQ(e->table->selectedRowIndexes(), (std::set<int>{1}));
  EXPECT_TRUE(e->editButton->isEnabled());
  // The last rows go one by one; an emptied list has no selection.
  for (int i = 0; i < 3; ++i) {
    e->select(0);
    e->addRemove->clickSegment(1);
  }
  EXPECT_TRUE(e->list.items.empty());
  EXPECT_TRUE(e->table->selectedRowIndexes().empty());
  EXPECT_FALSE(e->editButton->isEnabled());
  EXPECT_FALSE(e->addRemove->isEnabledForSegment(1));
}

// A combination added below the rows the table shows is selected and brought into view.
TEST_F(SendKeysTest, AnAddedCombinationIsScrolledIntoView) {
  std::vector<SendKeyCombo> items;
  for (char c = 'A'; c <= 'P'; ++c) items.push_back(combo(std::string(1, c), {"Ctrl", std::string(1, c)}));
  SendKeyList(items).save(file);
  auto e = openEditor();
  auto shown = e->table->visibleRows();
  ASSERT_FALSE(shown.empty());
  ASSERT_LT(shown.back(), 15) << "the table shows every row; the test needs more";
  e->addRemove->clickSegment(0);
  auto sheet = e->lastSheet.lock();
  ASSERT_TRUE(sheet);
  click(box(*sheet, "Alt"));
  sheet->keyPopup.popup->chooseItemAtIndex(
      int(std::find(sheet->keyPopup.values.begin(), sheet->keyPopup.values.end(), "Tab") -
          sheet->keyPopup.values.begin()));
  driver.pressKey(kEditorReturn);
  driver.settle();
  ASSERT_EQ(e->list.items.size(), 17u);
  EXPECT_EQ(e->table->selectedRowIndexes(), (std::set<int>{16}));
  shown = e->table->visibleRows();
  EXPECT_NE(std::find(shown.begin(), shown.end(), 16), shown.end());
}

TEST_F(SendKeysTest, DraggingRowsMovesThemAsOneBlock) {
  struct Case {
    std::set<int> selected;
    int dragged, target;
    std::vector<std::string> order;
    std::set<int> selection;
  } cases[] = {
      {{0, 2}, 0, 4, {"B", "D", "A", "C", "E"}, {2, 3}},
      {{}, 1, 5, {"A", "C", "D", "E", "B"}, {4}},
      {{3}, 3, 0, {"D", "A", "B", "C", "E"}, {0}},
  };
  writeLetters();
  for (auto& c : cases) {
    auto e = openEditor();
    e->table->selectRowIndexes(c.selected, false);
    EXPECT_TRUE(e->table->dragRow(c.dragged, *e->table, c.target));
    EXPECT_EQ(titles(*e), c.order);
    EXPECT_EQ(e->table->selectedRowIndexes(), c.selection);
    e->cancel();
  }
  // A row from another editor's table is refused.
  auto a = openEditor();
  auto b = SendKeysEditor::make(file, &center);
  EXPECT_FALSE(b->table->dragRow(0, *a->table, 3));
  EXPECT_EQ(titles(*a), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
}

TEST_F(SendKeysTest, AddEditAndSaveReachTheFileAndTheRunners) {
  writeLetters();
  auto e = openEditor();
  // Add through the combination sheet on the editor's panel.
  e->addRemove->clickSegment(0);
  auto sheet = e->lastSheet.lock();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(e->panel->attachedSheet(), sheet->panel);
  click(box(*sheet, "Alt"));
  sheet->keyPopup.popup->chooseItemAtIndex(
      int(std::find(sheet->keyPopup.values.begin(), sheet->keyPopup.values.end(), "Tab") -
          sheet->keyPopup.values.begin()));
  driver.pressKey(kEditorReturn);
  ASSERT_EQ(e->list.items.size(), 6u);
  EXPECT_EQ(e->list.items[5].keys, (std::vector<std::string>{"Alt", "Tab"}));
  EXPECT_EQ(e->table->selectedRowIndexes(), (std::set<int>{5}));
  // Edit row 0 with a double click: the keys of row 1 collide, then a fresh key is accepted.
  e->table->clickRow(0, 0, 2);
  sheet = e->lastSheet.lock();
  ASSERT_TRUE(sheet);
  auto pick = [&](const std::string& key) {
    sheet->keyPopup.popup->chooseItemAtIndex(
        int(std::find(sheet->keyPopup.values.begin(), sheet->keyPopup.values.end(), key) -
            sheet->keyPopup.values.begin()));
  };
  pick("B");
  EXPECT_EQ(sheet->error->stringValue(), "Bu birleşim listede zaten var: Ctrl+B (B)");
  pick("Z");
  driver.pressKey(kEditorReturn);
  EXPECT_EQ(e->list.items[0].keys, (std::vector<std::string>{"Ctrl", "Z"}));
  EXPECT_EQ(e->table->cellText(0, 0), "Ctrl+Z");
  // Save: the file holds the list the runner's library reads back, and the runners are told.
  driver.pressKey(kEditorReturn);
  EXPECT_EQ(changedPosts, 1);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(host->attachedSheet());
  auto loaded = SendKeyList::load(file);
  EXPECT_FALSE(loaded.message);
  EXPECT_EQ(loaded.list, e->list);
}

TEST_F(SendKeysTest, RestoringTheDefaultsWritesOnlyOnSave) {
  writeLetters();
  auto before = tavrintest::readAll(file);
  testkit::Responder responder;
  auto e = openEditor();
  responder.answerAlert("Varsayılan liste geri yüklensin mi?", "Varsayılanlara Dön");
  driver.click(*e->restoreButton, {20, 10});
  EXPECT_EQ(e->list, SendKeyList::defaults());
  driver.pressKey(kEditorEscape);
  EXPECT_EQ(tavrintest::readAll(file), before);
  EXPECT_EQ(changedPosts, 0);

  e = openEditor();
  responder.answerAlert("Varsayılan liste geri yüklensin mi?", "Vazgeç");
  driver.click(*e->restoreButton, {20, 10});
  EXPECT_EQ(titles(*e), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  responder.answerAlert("Varsayılan liste geri yüklensin mi?", "Varsayılanlara Dön");
  driver.click(*e->restoreButton, {20, 10});
  e->save();
  EXPECT_EQ(SendKeyList::load(file).list, SendKeyList::defaults());
  EXPECT_EQ(changedPosts, 1);
}

TEST_F(SendKeysTest, PreferencesOpenOneEditorAtATime) {
  writeLetters();
  host->orderOut();  // the preferences window is the one the editor attaches to
  auto prefs = std::make_shared<kelto::AppPreferences>(UserDefaults::standard());
  auto w = tavrin::PreferencesWindowController::make(prefs, (dir / "vms").string());
  w->notifications = &center;
  w->environment = {{"KELTO_SENDKEYS_FILE", file}, {"HOME", dir.string()}};
  w->show();
  driver.settle();
  driver.click(*w->keyboardButton, {30, 14});
  auto first = w->sendKeysEditor;
  ASSERT_TRUE(first);
  EXPECT_EQ(w->window()->attachedSheet(), first->panel);
  EXPECT_EQ(first->url, file);
  EXPECT_EQ(first->list.items.size(), 5u);
  // Asked again while it is up: only the window comes forward.
  w->openSendKeysEditor();
  EXPECT_EQ(w->sendKeysEditor, first);
  first->list.items.pop_back();
  first->save();
  EXPECT_FALSE(w->sendKeysEditor);
  // The next opening is a fresh editor that reloads the saved file.
  w->openSendKeysEditor();
  ASSERT_TRUE(w->sendKeysEditor);
  EXPECT_NE(w->sendKeysEditor, first);
  EXPECT_EQ(w->sendKeysEditor->list.items.size(), 4u);
}

}  // namespace
