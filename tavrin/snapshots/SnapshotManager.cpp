/*
 * Shows a VM's snapshots as a tree in a sidebar beside a detail pane, with buttons and a status
 * line that follow the selection and the VM's state. make() wires the window and calls
 * buildLayout(), then reads the VM state, and only then fills the tree with reloadTree(), which
 * needs both. reloadTree() copies the bundle's snapshot list into `entries` and `currentName`,
 * builds the row items from them and restores a selection; the row, status and button code reads
 * those copies. A two-second timer calls refresh(), which rebuilds the tree when the set of
 * snapshot names or the running state has changed. `busy` holds back that rebuild and disables the
 * sidebar's buttons.
 */
#include "tavrin/snapshots/SnapshotManager.h"

#include <filesystem>
#include <set>

#include "core/library/SuspendState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/SplitView.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/VisualEffectView.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
// In points. The sidebar's 340 leaves 640 of the 980 for the detail side; kBar is the height of
// both the sidebar's button bar and the status bar, so the two line up across the divider.
constexpr double kWidth = 980, kSidebar = 340, kBar = 36;
// Marks the current-state row as a selection target; no folder name can equal it.
const std::string kCurrentStateMarker = std::string(1, '\0') + "now";

// Gives null for a missing or unreadable picture, so a row can fall back on its placeholder
// symbol.
std::shared_ptr<ui::NSImage> loadImage(const std::string& path) {
  // The error_code overload reports a failed lookup as "not a regular file" instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto source = graphics::CGImageSource::createWithURL(path);
  if (!source) return nullptr;
  auto image = source->createImageAtIndex(0);
  if (!image) return nullptr;
  auto px = image->pixels();
  auto shown = std::make_shared<ui::NSImage>(image->width(), image->height(),
                                             std::vector<uint8_t>(px.begin(), px.end()), image->bytesPerRow());
  // Sized as a row's preview (72 x 45, in proportion); the larger views scale it to themselves.
  if (image->width() > 0 && image->height() > 0) {
    // The smaller ratio wins, so both sides fit. An 800 x 600 picture gives min(0.09, 0.075) =
    // 0.075 and is shown at 60 x 45; the pixels themselves are kept at full size.
    double scale = std::min(72.0 / double(image->width()), 45.0 / double(image->height()));
    shown->setSize({double(image->width()) * scale, double(image->height()) * scale});
  }
  return shown;
}

// The empty state stands in the middle of the sidebar: each part centred on the others.
std::shared_ptr<ui::NSView> centred(std::shared_ptr<ui::NSView> stack) {
  // Moves each part sideways only; the heights set by the column stay. Nested columns need one
  // call for each level, as buildLayout() does for the empty state.
  double width = stack->frame().width();
  for (auto& v : stack->subviews()) v->setFrameOrigin({(width - v->frame().width()) / 2, v->frame().origin.y});
  return stack;
}

// A pane of the split view that lays its contents out again when the divider moves.
template <class Base>
class Pane : public Base {
 public:
  // Called after the new frame is in force, with its size. May be left empty.
  std::function<void(CGSize)> onResize;
  void setFrame(CGRect frame) override {
    // Must be compared before the base class stores the new frame, or the two sizes would be equal
    // and the contents would not be laid out again. A pane that only moves does not trigger a
    // layout.
    bool resized = frame.size != this->frame().size;
    Base::setFrame(frame);
    if (resized && onResize) onResize(frame.size);
  }
};

class PaneView : public Pane<ui::NSView> {
 public:
  static std::shared_ptr<PaneView> make(CGRect frame) {
    // The constructor is private, so std::make_shared cannot reach it; init() then runs on an
    // object that a shared_ptr already owns.
    auto v = std::shared_ptr<PaneView>(new PaneView());
    v->init(frame);
    return v;
  }

 private:
  PaneView() = default;
};

// The sidebar: the sidebar material behind the window, following the window's active state.
class SidebarPane : public Pane<ui::NSVisualEffectView> {
 public:
  static std::shared_ptr<SidebarPane> make(CGRect frame) {
    auto v = std::shared_ptr<SidebarPane>(new SidebarPane());
    v->init(frame);
    v->attach();
    v->setMaterial(ui::NSVisualEffectMaterial::sidebar);
    v->setBlendingMode(ui::NSVisualEffectBlendingMode::behindWindow);
    v->setState(ui::NSVisualEffectState::followsWindowActiveState);
    return v;
  }

 private:
  SidebarPane() = default;
};
}  // namespace

// The list is built once, on the first call, and shared afterwards. The action names for take,
// revert and delete are the ones the sidebar's buttons use, so both controls lead to the same
// handler.
const std::vector<SnapshotManagerWindowController::Tool>& SnapshotManagerWindowController::tools() {
  static const std::vector<Tool> list{
      {"take", "Al", "camera", "Anlık görüntü al (" + ui::shortcutText("n") + ")", "takeSnapshot:"},
      {"revert", "Geri Dön", "arrow.uturn.backward", "Seçili görüntüye geri dön", "revert:"},
      {"rename", "Yeniden Adlandır", "pencil", "Yeniden adlandır", "rename:"},
      {"notes", "Açıklama", "text.alignleft", "Açıklamayı düzenle", "editNotes:"},
      {"delete", "Sil", "trash", "Seçili görüntüyü sil (⌫)", "deleteSelected:"},
      {"finder", "Finder'da Göster", "folder", "Görüntü klasörünü Finder'da göster", "revealInFinder:"},
  };
  return list;
}

// Only stores its arguments. Wiring that needs weakSelf() is left to make(), because no shared_ptr
// owns the object yet while the constructor runs.
SnapshotManagerWindowController::SnapshotManagerWindowController(kelto::VMBundle bundle, std::function<bool()> isActive,
                                                                 std::function<void(const std::string&)> onChange)
    : bundle(std::move(bundle)), isActive_(std::move(isActive)), onChange_(std::move(onChange)) {}

// Used for delegates, targets and callbacks, so that the views the controller owns do not keep it
// alive in turn. Calling it on an object not yet owned by a shared_ptr throws std::bad_weak_ptr.
std::weak_ptr<SnapshotManagerWindowController> SnapshotManagerWindowController::weakSelf() {
  return std::static_pointer_cast<SnapshotManagerWindowController>(shared_from_this());
}

std::shared_ptr<SnapshotManagerWindowController> SnapshotManagerWindowController::make(
    kelto::VMBundle bundle, std::function<bool()> isActive, std::function<void(const std::string&)> onChange) {
  auto c = std::shared_ptr<SnapshotManagerWindowController>(
      new SnapshotManagerWindowController(std::move(bundle), std::move(isActive), std::move(onChange)));
  c->window_ = KeyedWindow::make(CGRect(0, 0, kWidth, 660),
                                 ui::NSWindowStyle::titled | ui::NSWindowStyle::closable |
                                     ui::NSWindowStyle::miniaturizable | ui::NSWindowStyle::resizable |
                                     ui::NSWindowStyle::fullSizeContentView);
  c->window_->setTitle("Anlık Görüntü Yöneticisi");
  c->window_->setSubtitle(c->bundle.config.name);
  c->window_->minSize = CGSize{760, 600};
  // The controller's own pointer decides how long the window lives; closing must not free it as
  // well.
  c->window_->isReleasedWhenClosed = false;
  // Read before the autosave name is set, so that buildLayout() gets the stored place whatever
  // naming the window does to its frame.
  c->savedFrame_ = ui::NSWindow::frameSavedUnder("kelto.snapshotManager");
  c->window_->setFrameAutosaveName("kelto.snapshotManager");
  c->window_->setDelegate(c->weakSelf());
  c->registerActions();
  auto toolbar = ui::NSToolbar::make("kelto.snapshotManager.v1");
  toolbar->allowsUserCustomization = true;
  toolbar->autosavesConfiguration = true;
  toolbar->setDisplayMode(ui::NSToolbarDisplayMode::iconOnly);
  toolbar->setDelegate(c->weakSelf());
  c->window_->setToolbar(toolbar);
  c->buildLayout();
  // Set before reloadTree(), because the current-state row and the status line made there read it.
  // Without an isActive callback the VM counts as stopped.
  c->vmActive = c->isActive_ ? c->isActive_() : false;
  c->reloadTree();
  // The window is created at (0, 0), so an origin still there is taken to mean that no place was
  // saved. A saved place of exactly (0, 0) is centred too.
  if (c->window_->frame().origin.x == 0 && c->window_->frame().origin.y == 0) c->window_->center();
  std::weak_ptr<SnapshotManagerWindowController> weak = c;
  // The repeating timer holds a weak pointer: a strong one would keep the controller, which owns
  // the timer, alive until the timer is stopped.
  c->timer_ = runloop::Timer::scheduled(2.0, true, [weak](runloop::Timer&) {
    if (auto s = weak.lock()) s->refresh();
  });
  c->timer_->setTolerance(0.5);
  c->window_->makeFirstResponder(c->outline);
  return c;
}

// The caller has to keep the returned pointer. The timer and the callbacks hold weak ones, so they
// do not keep the window's controller alive.
std::shared_ptr<SnapshotManagerWindowController> SnapshotManagerWindowController::show(
    kelto::VMBundle bundle, std::function<bool()> isActive, std::function<void(const std::string&)> onChange) {
  auto c = make(std::move(bundle), std::move(isActive), std::move(onChange));
  c->showWindow();
  return c;
}

void SnapshotManagerWindowController::showWindow() { window_->makeKeyAndOrderFront(); }

void SnapshotManagerWindowController::buildLayout() {
  auto self = weakSelf();
  // A restored frame keeps its place, but every opening starts at the designed content size;
  // the frame at that size then goes wholly onto this screen (the place was maybe saved on a
  // larger one).
  CGRect restored = window_->frame();
  // Only the origin is taken from the saved frame; its size is dropped. With nothing saved, the
  // window's present origin serves.
  const CGPoint place = savedFrame_.value_or(restored).origin;
  // Goes through the content size because title bar and borders add to the frame: 980 x 660 is
  // what the content rectangle should measure, not the window.
  CGRect sized = window_->frameRectForContentRect(
      CGRect(window_->contentRectForFrameRect(restored).origin, CGSize{kWidth, 660}));
  window_->setFrame(window_->constrainFrameRect(CGRect(place, sized.size)));
  // The content area is what the toolbar leaves of the window.
  const double kHeight = window_->contentRectForFrameRect(window_->frame()).height();
  auto split = ui::NSSplitView::make(CGRect(0, 0, kWidth, kHeight));
  split->setVertical(true);
  split->setDividerStyle(ui::NSSplitView::DividerStyle::thin);
  split->setAutosaveName("kelto.snapshotManager.split");
  window_->setContentView(split);

  // Sidebar: the tree, a separator and the bottom bar.
  auto sidebar = SidebarPane::make(CGRect(0, 0, kSidebar, kHeight));
  // Coordinates run upwards from the bottom. With a height of 600, the bar takes 0 to 36, the
  // separator 36 to 37 and the tree 37 to 600. The sidebar's onResize repeats this sum, so the two
  // must change together.
  outline = SnapshotOutlineView::make(CGRect(0, kBar + 1, kSidebar, kHeight - kBar - 1));
  outline->table->delegate = self;
  outline->table->target = self;
  outline->table->doubleAction = "outlineDoubleClicked:";
  outline->configureRow = [this](const SnapshotItem& item) { return configureRow(item); };
  // The controller owns the outline, so a strong capture in its callbacks would form a cycle and
  // neither would be freed.
  outline->onDelete = [self] { if (auto s = self.lock()) s->deleteSelected(); };
  outline->onReturn = [self] { if (auto s = self.lock()) s->showProperties(SnapshotPropertiesSheet::Field::name); };
  contextMenu = ui::NSMenu::make();
  contextMenu->delegate = self;
  outline->menu = contextMenu;
  outline->table->setAccessibilityLabel("Anlık görüntü ağacı");
  sidebar->addSubview(outline);

  auto emptyIcon = SymbolImageView::make("camera.on.rectangle", 40, {}, ui::NSSymbolWeight::ultraLight);
  emptyIcon->setTint(SystemColor::tertiaryLabel);
  auto emptyTitle = label("Henüz anlık görüntü yok", ui::NSFont::systemFontOfSize(15, ui::NSFontWeight::semibold));
  emptyTitle->setTextColor(SystemColor::secondaryLabel);
  auto emptyText = label("Oluşturmak için \"Al\" düğmesine tıklayın. Anlık görüntü, diskin ve NVRAM'in o anki "
                         "halini saklar; sonra bu duruma geri dönebilirsiniz.",
                         ui::NSFont::systemFontOfSize(11), 240);
  emptyText->setTextColor(SystemColor::tertiaryLabel);
  emptyText->setAlignment(ui::NSTextField::Alignment::center);
  // The inner call centres title and text on each other, the outer one centres that block and the
  // icon. The view shares the sidebar with the outline, and reloadTree() shows one and hides the
  // other.
  emptyState = centred(column({emptyIcon, centred(column({emptyTitle, emptyText}, 8))}, 14));
  emptyState->setFrameOrigin({(kSidebar - emptyState->frame().width()) / 2, (kHeight - emptyState->frame().height()) / 2});
  sidebar->addSubview(emptyState);

  auto line = ui::NSView::make(CGRect(0, kBar, kSidebar, 1));
  line->setWantsLayer(true);
  line->layer()->backgroundColor = SystemColor::separator;
  sidebar->addSubview(line);
  takeButton = ui::NSButton::make("", "takeSnapshot:");
  takeButton->setImage(ui::systemSymbolImage("plus", "Anlık görüntü al", {13}));
  takeButton->target = self;
  takeButton->setToolTip("Anlık görüntü al (" + ui::shortcutText("n") + ")");
  takeButton->setFrame(CGRect(10, 4, 28, 28));
  window_->keys.add(takeButton, "n", ui::NSEventModifierFlag::command);
  deleteButton = ui::NSButton::make("", "deleteSelected:");
  deleteButton->setImage(ui::systemSymbolImage("minus", "Sil", {13}));
  deleteButton->target = self;
  deleteButton->setToolTip("Seçili görüntüyü sil (⌫)");
  deleteButton->setFrame(CGRect(42, 4, 28, 28));
  revertButton = ui::NSButton::make("Geri Dön", "revert:");
  revertButton->setImage(ui::systemSymbolImage("arrow.uturn.backward"));
  revertButton->target = self;
  revertButton->setControlSize(ui::NSControlSize::small);
  revertButton->setToolTip("Seçili görüntüye geri dön (çift tık)");
  // Ends 10 points from the sidebar's right edge: 340 - 10 - 100 puts it at x = 230.
  revertButton->setFrame(CGRect(kSidebar - 10 - 100, 4, 100, 28));
  for (auto& b : {takeButton, deleteButton, revertButton}) sidebar->addSubview(b);

  // Detail side: the pane and the status bar.
  auto detailSide = PaneView::make(CGRect(kSidebar, 0, kWidth - kSidebar, kHeight));
  detailSide_ = detailSide;
  // The thumbnail, title, badge and notes are created here but not put into the pane; at this
  // point it receives only the hint for an empty selection and the status bar.
  detailThumb = SnapshotThumbnailView::make(10, 40);
  detailThumb->setFrameSize(CGSize{448, 280});
  detailTitle = label("", ui::NSFont::systemFontOfSize(20, ui::NSFontWeight::bold), 0,
                      ui::NSLineBreakMode::byTruncatingTail);
  detailTitle->setSelectable(true);
  detailBadge = SnapshotBadge::make();
  detailNotes = label("", ui::NSFont::systemFontOfSize(13), 520);
  detailNotes->setSelectable(true);
  detailEmpty = label("Ayrıntıları görmek için bir anlık görüntü seçin.");
  detailEmpty->setTextColor(SystemColor::tertiaryLabel);
  detailEmpty->setFrameOrigin({(detailSide_->frame().width() - detailEmpty->frame().width()) / 2, kHeight / 2});
  detailSide_->addSubview(detailEmpty);

  auto statusBar = ui::NSView::make(CGRect(0, 0, kWidth - kSidebar, kBar));
  auto statusLine = ui::NSView::make(CGRect(0, kBar - 1, kWidth - kSidebar, 1));
  statusLine->setWantsLayer(true);
  statusLine->layer()->backgroundColor = SystemColor::separator;
  statusBar->addSubview(statusLine);
  statusIcon = SymbolImageView::make("camera", 11);
  statusIcon->setFrameOrigin({16, (kBar - statusIcon->frame().height()) / 2});
  spinner = ui::NSProgressIndicator::make();
  spinner->setStyle(ui::NSProgressIndicator::Style::spinning);
  spinner->setControlSize(ui::NSControlSize::small);
  // Lies over the status icon's place at the left of the bar, which is why updateStatus() shows
  // one of the two at a time.
  spinner->setFrame(CGRect(14, 10, 16, 16));
  spinner->setHidden(true);
  // A quiet line under the detail: small, grey, cut at its end when the pane is narrow.
  statusLabel = label("", ui::NSFont::systemFontOfSize(11), 0, ui::NSLineBreakMode::byTruncatingTail);
  statusLabel->setTextColor(SystemColor::secondaryLabel);
  statusLabel->setFrame(CGRect(16 + statusIcon->frame().width() + 6, 9, kWidth - kSidebar - 60, 18));
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{statusIcon, spinner, statusLabel}) statusBar->addSubview(v);
  detailSide_->addSubview(statusBar);

  // The panes follow the divider: the sidebar between 320 and 460 points, the detail at least 420.
  sidebar->onResize = [self, line](CGSize size) {
    auto s = self.lock();
    if (!s) return;
    s->outline->setFrame(CGRect(0, kBar + 1, size.width, size.height - kBar - 1));
    s->outline->table->setFrame(s->outline->bounds());
    line->setFrameSize({size.width, 1});
    // Keeps the 10-point margin on the right while the divider moves: a 460-point sidebar puts the
    // button at x = 350. The 100 is the width given to the button above.
    s->revertButton->setFrameOrigin({size.width - 10 - 100, 4});
    s->emptyState->setFrameOrigin({(size.width - s->emptyState->frame().width()) / 2,
                                   (size.height - s->emptyState->frame().height()) / 2});
  };
  detailSide->onResize = [self, statusBar, statusLine](CGSize size) {
    auto s = self.lock();
    if (!s) return;
    statusBar->setFrameSize({size.width, kBar});
    statusLine->setFrameSize({size.width, 1});
    // The 60 points leave room for the icon on the left and a margin on the right, as in the first
    // layout. At the narrowest pane, 420, the label is 360 wide and cuts its text at the end.
    s->statusLabel->setFrameSize({size.width - 60, s->statusLabel->frame().height()});
    s->detailEmpty->setFrameOrigin({(size.width - s->detailEmpty->frame().width()) / 2, size.height / 2});
  };
  // Both resize handlers are set before the panes join the split view, so a size it gives them on
  // joining already reaches their contents. The numbers are the least and, for the sidebar, the
  // greatest width.
  split->addSplitViewItem({sidebar, 320, 460});
  split->addSplitViewItem({detailSide, 420});
}

// --- Tree --------------------------------------------------------------------------------

std::shared_ptr<SnapshotItem> SnapshotManagerWindowController::makeItem(const kelto::SnapshotNode& root,
                                                                        const std::shared_ptr<SnapshotItem>& parent) {
  // Iterative: a chain of thousands of snapshots must not exhaust the stack.
  auto top = std::make_shared<SnapshotItem>(root.entry);
  top->parent = parent;
  // Pairs a source node with the item made for it. The node pointers lead into `root`, so the tree
  // must stay in place and unchanged until the loop ends.
  std::vector<std::pair<const kelto::SnapshotNode*, std::shared_ptr<SnapshotItem>>> work{{&root, top}};
  while (!work.empty()) {
    // Copied out, not referenced, because pop_back() destroys the element. Taking from the back
    // changes only the order in which nodes are expanded; siblings keep their order, since a
    // node's children are all appended in one go.
    auto [node, item] = work.back();
    work.pop_back();
    for (auto& child : node->children) {
      auto c = std::make_shared<SnapshotItem>(child.entry);
      c->parent = item;
      item->children.push_back(c);
      work.emplace_back(&child, c);
    }
    // The current state hangs below the snapshot it descends from, after that snapshot's real
    // children: with children B and C the rows read B, C, then the current state.
    if (currentName && node->entry.name() == *currentName) {
      auto now = std::make_shared<SnapshotItem>(std::nullopt);
      now->parent = item;
      item->children.push_back(now);
    }
  }
  return top;
}

void SnapshotManagerWindowController::reloadTree(const std::optional<std::string>& select) {
  // Taken by name before anything is rebuilt, because the old items are replaced. An explicit
  // `select` goes before the present selection.
  std::optional<std::string> target = select;
  if (!target)
    if (auto item = selectedItem()) target = item->entry ? item->entry->name() : kCurrentStateMarker;
  entries = bundle.snapshotEntries();
  currentName = bundle.currentSnapshotName();
  std::set<std::string> thumbs;
  for (auto& e : entries) thumbs.insert(e.thumbnailURL());
  // Drops pictures whose snapshot is gone, so the cache does not grow with every deletion. erase()
  // returns the next valid iterator, hence no increment in the loop header.
  for (auto it = thumbCache_.begin(); it != thumbCache_.end();)
    it = thumbs.count(it->first) ? std::next(it) : thumbCache_.erase(it);

  roots.clear();
  for (auto& node : kelto::SnapshotTree::build(entries)) roots.push_back(makeItem(node, nullptr));
  // When the current name is unset or belongs to no listed snapshot, makeItem() has no place for
  // the current-state row, so it is added at the top level. With no snapshots at all the tree
  // stays empty and the empty state shows instead.
  bool currentKnown = false;
  for (auto& e : entries)
    if (currentName && e.name() == *currentName) currentKnown = true;
  if (!entries.empty() && !currentKnown) roots.push_back(std::make_shared<SnapshotItem>(std::nullopt));
  outline->reload(roots);
  emptyState->setHidden(!entries.empty());
  outline->setHidden(entries.empty());

  int row = -1;
  // The choice falls back in steps: the wanted row, the current snapshot, the first row, none.
  // After the selected snapshot is deleted, for example, the selection moves to the current one.
  if (!target) target = currentName;
  if (target) {
    row = *target == kCurrentStateMarker ? currentStateRow() : rowForSnapshotNamed(*target);
    if (row < 0 && currentName) row = rowForSnapshotNamed(*currentName);
  }
  if (row >= 0) {
    outline->selectRow(row);
    outline->table->scrollRowToVisible(row);
  } else if (!outline->rows().empty()) {
    outline->selectRow(0);
  } else {
    outline->selectRow(-1);
  }
  // Called directly, so the detail pane and the status line are renewed even when the same row
  // ends up selected.
  updateDetail();
  updateStatus();
}

// No name means the current-state row. A name without a row leaves the selection as it was.
void SnapshotManagerWindowController::select(const std::optional<std::string>& snapshotName) {
  int row = snapshotName ? rowForSnapshotNamed(*snapshotName) : currentStateRow();
  if (row >= 0) outline->selectRow(row);
}

void SnapshotManagerWindowController::refresh() {
  bool active = isActive_ ? isActive_() : false;
  // Compares names alone: a snapshot added or removed by someone else is noticed here, a change
  // that keeps the set of names is not.
  std::set<std::string> onDisk, known;
  for (auto& s : bundle.snapshots()) onDisk.insert(s.name);
  for (auto& e : entries) known.insert(e.name());
  // Must be worked out before vmActive is overwritten, and vmActive must be new before
  // reloadTree() draws from it. A difference in names found while busy is not lost: `entries`
  // stays old, so a later tick finds it again.
  const bool stateChanged = active != vmActive;
  vmActive = active;
  // The current-state row and the detail pane show the VM's state too, not only the status line:
  // all of them are made again, the selection kept.
  if (!busy && (stateChanged || onDisk != known))
    reloadTree();
  else if (stateChanged)
    updateStatus();
  if (stateChanged)
    if (auto t = window_->toolbar()) t->validateVisibleItems();
}

std::shared_ptr<SnapshotItem> SnapshotManagerWindowController::selectedItem() const {
  return outline->item(outline->selectedRow());
}

// Empty both when no row is selected and when the current-state row is, since that row has no
// snapshot behind it.
std::optional<kelto::SnapshotEntry> SnapshotManagerWindowController::selectedEntry() const {
  auto item = selectedItem();
  if (!item) return std::nullopt;
  return item->entry;
}

// Gives the index in the outline's present row list, so it holds only until the next reload; -1
// when there is no match. The current-state row has no entry and is skipped.
int SnapshotManagerWindowController::rowForSnapshotNamed(const std::string& name) const {
  auto& rows = outline->rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->entry && rows[i]->entry->name() == name) return int(i);
  return -1;
}

int SnapshotManagerWindowController::currentStateRow() const {
  auto& rows = outline->rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->isCurrentState()) return int(i);
  return -1;
}

int64_t SnapshotManagerWindowController::descendantCount() const {
  auto entry = selectedEntry();
  if (!entry) return 0;
  // The subtree includes the snapshot itself, hence the -1: a snapshot with one child and one
  // grandchild gives 3 - 1 = 2. The count rests on the loaded `entries`, not on a fresh look at
  // the disk.
  return int64_t(kelto::SnapshotTree::subtree(entry->name(), entries).size()) - 1;
}

bool SnapshotManagerWindowController::suspended() const { return kelto::SuspendState::hasSavedState(bundle.url); }

// --- Rows, status, buttons ---------------------------------------------------------------

SnapshotRowView SnapshotManagerWindowController::configureRow(const SnapshotItem& item) {
  SnapshotRowView v;
  // An item without an entry is the current state.
  if (!item.entry) {
    v.title = "Şimdi";
    v.titleSemibold = true;
    v.subtitle = vmActive ? "Geçerli durum — çalışıyor" : "Geçerli durum";
    v.subtitleVisible = true;
    v.placeholderSymbol = "desktopcomputer";
    v.thumbnail = currentPreview();
    v.accessibilityLabel = "Şimdi, geçerli durum";
    return v;
  }
  auto& e = *item.entry;
  v.title = e.title();
  auto date = e.date();
  // A snapshot without a usable date shows its name instead. With a date and no custom title the
  // subtitle is filled in but stays hidden.
  v.subtitle = date ? kelto::SnapshotNaming::formatted(*date) : e.name();
  v.subtitleVisible = e.hasCustomTitle() || !date;
  v.badgeVisible = true;
  v.badgeAutomatic = e.isAutomatic();
  v.badgeText = e.badge();
  v.placeholderSymbol = "camera";
  v.thumbnail = thumbnail(e);
  v.currentMarkVisible = currentName && *currentName == e.name();
  v.accessibilityLabel = v.title + ", " + e.badge() + (v.currentMarkVisible ? ", geçerli" : "");
  return v;
}

// While busy, a call without a message leaves the last text standing beside the spinner. Otherwise
// a message comes first, then the warning that the VM runs, then the count. A message stays until
// the next call, and refresh() makes none as long as nothing changes.
void SnapshotManagerWindowController::updateStatus(const std::optional<std::string>& message) {
  updateButtons();
  if (busy) {
    spinner->setHidden(false);
    spinner->startAnimation();
    statusIcon->setHidden(true);
    if (message) statusLabel->setStringValue(*message);
    return;
  }
  spinner->stopAnimation();
  spinner->setHidden(true);
  statusIcon->setHidden(false);
  if (message) {
    statusIcon->setSymbol("checkmark.circle.fill");
    statusIcon->setTint(SystemColor::systemGreen);
    statusLabel->setStringValue(*message);
  } else if (vmActive) {
    statusIcon->setSymbol("exclamationmark.triangle.fill", "Uyarı");
    statusIcon->setTint(SystemColor::systemOrange);
    statusLabel->setStringValue("VM çalışıyor — geri dönmek ve elle görüntü almak için önce kapatın.");
  } else {
    statusIcon->setSymbol("camera");
    statusIcon->setTint(SystemColor::secondaryLabel);
    size_t automatic = 0;
    // The bool adds 0 or 1: three snapshots, two of them automatic, read "3 anlık görüntü (2
    // otomatik)".
    for (auto& e : entries) automatic += e.isAutomatic();
    statusLabel->setStringValue(entries.empty() ? std::string("Anlık görüntü yok")
                                                : std::to_string(entries.size()) + " anlık görüntü (" +
                                                      std::to_string(automatic) + " otomatik)");
  }
}

void SnapshotManagerWindowController::updateButtons() {
  auto entry = selectedEntry();
  bool susp = suspended();
  // No value means the action is allowed; otherwise the text says why not, and for take and revert
  // it becomes the button's tool tip.
  auto reason = [&](kelto::SnapshotAction a) {
    return blockedReason(a, entry, vmActive, susp, 0);
  };
  auto take = reason(kelto::SnapshotAction::take);
  auto rev = reason(kelto::SnapshotAction::revert);
  // Refused only for want of file clones, "+" stays live and says why when pressed.
  takeButton->setEnabled(!busy && (!take || take == cloneRefusal));
  revertButton->setEnabled(!busy && !rev);
  deleteButton->setEnabled(!busy && !reason(kelto::SnapshotAction::delete_));
  revertButton->setToolTip(rev.value_or("Seçili görüntüye geri dön (çift tık)"));
  takeButton->setToolTip(take.value_or("Anlık görüntü al (" + ui::shortcutText("n") + ")"));
}

// Only pictures that loaded are cached. A missing one is tried again at the next call, so a
// thumbnail written later still appears.
std::shared_ptr<ui::NSImage> SnapshotManagerWindowController::thumbnail(const kelto::SnapshotEntry& entry) {
  std::string path = entry.thumbnailURL();
  if (auto it = thumbCache_.find(path); it != thumbCache_.end()) return it->second;
  auto image = loadImage(path);
  if (image) thumbCache_[path] = image;
  return image;
}

// Read from disk at each call, unlike the thumbnails, so a preview rewritten under the same path
// shows up when the row is next made.
std::shared_ptr<ui::NSImage> SnapshotManagerWindowController::currentPreview() const {
  return loadImage(bundle.previewURL());
}

void SnapshotManagerWindowController::windowWillClose(ui::NSWindow&) {
  if (closed_) return;
  // Set before onClose runs, so a second close notice, even one caused by that callback, returns
  // at once.
  closed_ = true;
  if (timer_) timer_->invalidate();
  timer_.reset();
  // Comes last: the callback may let go of this controller, and no member is used here after it.
  if (onClose) onClose();
}

// Leaves the status text alone, so a success message survives a change of row; only what depends
// on the selection is renewed.
void SnapshotManagerWindowController::tableViewSelectionDidChange(ui::NSTableView&) {
  updateDetail();
  updateButtons();
  if (auto t = window_->toolbar()) t->validateVisibleItems();
}

}  // namespace tavrin
