// The snapshot manager's detail pane, its actions with their confirmations and background
// operations, and its context menu and toolbar.
#include <chrono>

#include "core/library/KeltoCoreError.h"
#include "core/library/SuspendState.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Alert.h"
#include "platform/ui/SymbolImage.h"
#include "platform/workspace/Workspace.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/snapshots/SnapshotManager.h"
#include "VMBrand/FolderReveal.h"

namespace tavrin {

using kelto::SnapshotAction;

namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The large symbol an alert of this window carries in place of the application icon: the
// symbol's shape in the alert's colour, its inner mark left in the alert's white.
std::shared_ptr<ui::NSImage> alertIcon(const std::string& symbol, ui::NSColor color) {
  return ui::tintedImage(ui::systemSymbolImage(symbol, "", {48, ui::NSSymbolWeight::regular}), color);
}

// Turns a caught exception into text for showError. It rethrows to recover the type, so the
// pointer must not be null. The library's own error is tried first, which gives its description()
// precedence over a general what(); anything that is not a std::exception ends in the fixed text.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const kelto::KeltoCoreError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Bilinmeyen hata";
  }
}
}  // namespace

// Binds each selector string to a method of this object. The handlers and both validators hold a
// weak reference and lock it per call, so they do not keep the controller alive and do nothing, or
// answer false, once it is gone. A new action needs its line here and, if a snapshot rule applies
// to it, a case in snapshotAction.
void SnapshotManagerWindowController::registerActions() {
  auto self = weakSelf();
  auto on = [&](const ui::Selector& sel, void (SnapshotManagerWindowController::*method)()) {
    setActionHandler(sel, [self, method](ui::NSObject*) {
      if (auto s = self.lock()) ((*s).*method)();
    });
  };
  on("takeSnapshot:", &SnapshotManagerWindowController::takeSnapshot);
  on("revert:", &SnapshotManagerWindowController::revert);
  on("deleteSelected:", &SnapshotManagerWindowController::deleteSelected);
  on("deleteSubtree:", &SnapshotManagerWindowController::deleteSubtree);
  on("properties:", &SnapshotManagerWindowController::properties);
  on("rename:", &SnapshotManagerWindowController::rename);
  on("editNotes:", &SnapshotManagerWindowController::editNotes);
  on("revealInFinder:", &SnapshotManagerWindowController::revealInFinder);
  on("outlineDoubleClicked:", &SnapshotManagerWindowController::outlineDoubleClicked);
  setMenuItemValidator([self](ui::NSMenuItem& item) {
    auto s = self.lock();
    if (!s) return false;
    auto a = snapshotAction(item.action);
    auto entry = s->selectedEntry();
    std::optional<std::string> reason;
    if (a) reason = s->blockedReason(*a, entry, s->vmActive, s->suspended(), s->descendantCount());
    // With no snapshot selected, only the take item explains why it is disabled, since the other
    // actions have no snapshot to give a reason about. The empty string clears a reason left from
    // an earlier validation.
    item.toolTip = reason && (entry || a == SnapshotAction::take) ? *reason : std::string();
    return s->canPerform(item.action);
  });
  setToolbarItemValidator([self](ui::NSToolbarItem& item) {
    auto s = self.lock();
    return s && s->canPerform(item.action);
  });
}

// --- Detail pane -------------------------------------------------------------------------

void SnapshotManagerWindowController::addDetailButton(const std::string& title, const std::string& symbol,
                                                      const ui::Selector& action, bool enabled,
                                                      const std::optional<std::string>& toolTip) {
  // Buttons are appended in call order, and layoutDetail places them in that order in one row.
  // updateDetail must therefore empty detailButtons before it adds any.
  auto b = ui::NSButton::make(title, action);
  b->setImage(ui::systemSymbolImage(symbol));
  b->target = weakSelf();
  b->setEnabled(enabled);
  b->setToolTip(toolTip.value_or(""));
  b->setFrameSize(CGSize{150, 28});
  detailButtons.push_back(b);
}

// Rebuilds the pane from nothing for the selected row: the old stack, rows and buttons go first,
// so the early return for no selection leaves none of them behind. The state of the buttons is
// computed here and not by the validators, which is why a change of `busy` needs another call.
void SnapshotManagerWindowController::updateDetail() {
  auto item = selectedItem();
  if (detailStack) detailStack->removeFromSuperview();
  detailStack.reset();
  detailRows.clear();
  detailButtons.clear();
  if (!item) {
    // The hint for an empty selection shows only while there are snapshots that could be selected;
    // with an empty tree it is hidden as well.
    detailEmpty->setHidden(entries.empty());
    return;
  }
  detailEmpty->setHidden(true);
  bool susp = suspended();
  if (item->isCurrentState()) {
    detailThumb->setPlaceholderSymbol("desktopcomputer");
    detailThumb->setImage(currentPreview());
    detailTitle->setStringValue("Şimdi");
    detailBadge->setHidden(true);
    // The dash stays if the VM has no current snapshot or if currentName matches none of the
    // loaded entries.
    std::string base = "—";
    for (auto& e : entries)
      if (currentName && e.name() == *currentName) base = e.title();
    detailRows = {{"Durum:", vmActive ? "Çalışıyor" : "Kapalı"}, {"Bağlı olduğu görüntü:", base}};
    detailNotes->setStringValue("Sanal makinenin geçerli durumu. Bu noktayı saklamak için yeni bir anlık görüntü alın.");
    detailNotesColor = SystemColor::secondaryLabel;
    auto reason = blockedReason(SnapshotAction::take, std::nullopt, vmActive, susp, 0);
    // The reason doubles as the tooltip, so a button disabled by a rule says why. While an
    // operation runs with no such reason, the button is disabled without a tooltip.
    addDetailButton("Anlık Görüntü Al…", "camera", "takeSnapshot:", !busy && !reason, reason);
  } else {
    auto& e = *item->entry;
    detailThumb->setPlaceholderSymbol("camera");
    detailThumb->setImage(thumbnail(e));
    detailTitle->setStringValue(e.title());
    detailBadge->setHidden(false);
    detailBadge->setAutomatic(e.isAutomatic());
    detailBadge->setUpdateGuard(e.isUpdateGuard());
    auto date = e.date();
    detailRows.push_back({"Oluşturulma:", date ? kelto::SnapshotNaming::formatted(*date) : "—"});
    detailRows.push_back({"Tür:", e.isAutomatic() ? "Otomatik (Yapılandırma > Yedekleme)" : "Elle alındı"});
    // The path ends with this snapshot, so its second-last element is the one it was taken from.
    // For a path a, b, c of three elements, index 1 gives b; a path of one element has no
    // predecessor and keeps the text for a first snapshot.
    auto path = kelto::SnapshotTree::path(e.name(), entries);
    std::string previous = "— (ilk görüntü)";
    if (path.size() >= 2)
      for (auto& other : entries)
        if (other.name() == path[path.size() - 2]) previous = other.title();
    detailRows.push_back({"Önceki görüntü:", previous});
    // The subtree counts the snapshot itself, hence the minus one: a subtree of 4 shows 3
    // following. The cast comes before the subtraction so that the arithmetic is signed. A leaf
    // gives 0 and gets no row.
    auto following = int64_t(kelto::SnapshotTree::subtree(e.name(), entries).size()) - 1;
    if (following >= 1) detailRows.push_back({"Sonraki görüntüler:", std::to_string(following)});
    detailRows.push_back({"Disk üzerinde:", fileByteCount(e.snapshot.allocatedSize()) +
                                                " (dosya klonu, paylaşılan bloklar dahil)"});
    detailRows.push_back({"Klasör:", "snapshots/" + e.name()});
    if (currentName && *currentName == e.name())
      detailRows.push_back({"Durum:", "Sanal makine bu görüntüden devam ediyor"});
    std::string notes = e.notes();
    detailNotes->setStringValue(notes.empty() ? "Açıklama yok." : notes);
    detailNotesColor = notes.empty() ? SystemColor::tertiaryLabel : SystemColor::label;
    auto reason = blockedReason(SnapshotAction::revert, e, vmActive, susp, 0);
    addDetailButton("Geri Dön…", "arrow.uturn.backward", "revert:", !busy && !reason, reason);
    // Properties and delete depend on `busy` alone here, unlike revert, which also follows
    // blockedReason.
    addDetailButton("Özellikler…", "info.circle", "properties:", !busy, std::nullopt);
    addDetailButton("Sil…", "trash", "deleteSelected:", !busy, std::nullopt);
  }
  layoutDetail();
}

// Builds the view tree from what updateDetail has put into detailRows, detailButtons and the
// labels, so it must run after all of them are set. The labels are fitted to their new text first,
// because the columns and rows are then built around them.
void SnapshotManagerWindowController::layoutDetail() {
  fitLabel(*detailTitle, 400);
  fitLabel(*detailNotes, 520);
  std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>> grid;
  for (auto& [k, v] : detailRows) {
    auto caption = label(k);
    caption->setTextColor(SystemColor::secondaryLabel);
    caption->setAlignment(ui::NSTextField::Alignment::right);
    auto value = label(v, ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 380,
                       ui::NSLineBreakMode::byTruncatingMiddle);
    value->setSelectable(true);  // for copying the folder or the size
    grid.push_back({caption, value});
  }
  std::vector<std::shared_ptr<ui::NSView>> titleRow{detailTitle};
  // A hidden badge is left out of the row, so the present state's title stands alone.
  if (!detailBadge->isHidden()) titleRow.push_back(detailBadge);
  std::vector<std::shared_ptr<ui::NSView>> buttons(detailButtons.begin(), detailButtons.end());
  // These four views are members reused for every selection, while the captions, values and
  // containers around them are new each time. They are taken out of the previous containers before
  // the new ones receive them; this also detaches a badge that is not placed again.
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{detailThumb, detailTitle, detailBadge, detailNotes})
    v->removeFromSuperview();
  // Wider gaps below the picture and above the buttons.
  detailStack = column(
      {detailThumb, column({column({row(titleRow, 10), captionGrid(grid, 6, 10), detailNotes}, 12), row(buttons, 8)}, 16)},
      18);
  // Keeps the top edge 24 points below the top of the side pane whatever the height of the stack,
  // with y counted from the bottom. For a pane 500 high and a stack of 300, y is 500 - 24 - 300 =
  // 176.
  detailStack->setFrameOrigin({32, detailSide_->frame().height() - 24 - detailStack->frame().height()});
  detailSide_->addSubview(detailStack);
}

// --- Actions -----------------------------------------------------------------------------

void SnapshotManagerWindowController::showError(const std::string& message) {
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->messageText = "İşlem tamamlanamadı";
  alert->icon = alertIcon("exclamationmark.triangle.fill", SystemColor::systemOrange);
  alert->informativeText = message;
  // The sheet has no completion handler and this call does not wait for an answer, so a caller
  // that must stop after an error has to return by itself.
  alert->beginSheetModalForWindow(window_, nullptr);
}

// Checks the rules, then asks for a name and notes in a sheet; the snapshot is taken when the
// sheet calls back, through runBusy. A blocked action is explained with an error, whereas a call
// during a running operation is ignored silently.
void SnapshotManagerWindowController::takeSnapshot() {
  if (busy) return;
  if (auto reason = blockedReason(SnapshotAction::take, std::nullopt, vmActive, suspended(), 0)) {
    showError(*reason);
    return;
  }
  // This time serves the sheet, as the proposed name and the date shown. The snapshot gets its own
  // time when the work starts, which may be much later if the sheet stays open.
  auto now = std::chrono::system_clock::now();
  auto self = weakSelf();
  auto sheet = SnapshotPropertiesSheet::make(
      SnapshotPropertiesSheet::Mode::take, kelto::SnapshotNaming::formatted(now), "", now,
      [self](const std::string& name, const std::string& notes) {
        auto s = self.lock();
        if (!s) return;
        // The work runs on another thread, so it gets its own copy of the bundle and does not
        // reach into the controller. The other background actions do the same.
        auto bundle = s->bundle;
        s->runBusy(
            "Anlık görüntü alınıyor…",
            [bundle, name, notes] {
              auto snap = bundle.takeSnapshot(std::chrono::system_clock::now(), "", name, notes);
              return WorkResult{snap.name, "Anlık görüntü alındı: " + name};
            },
            [](const std::string& n) { return std::optional<std::string>(n); });
      });
  sheet->present(window_);
}

void SnapshotManagerWindowController::revert() {
  if (busy) return;
  auto entry = selectedEntry();
  if (!entry) return;
  if (auto reason = blockedReason(SnapshotAction::revert, entry, vmActive, suspended(), 0)) {
    showError(*reason);
    return;
  }
  auto defaults = UserDefaults::standard();
  auto stored = defaults->objectForKey(saveBeforeRevertKey);
  // Saving first is the default: a missing value or one that is not a boolean counts as true, and
  // just a stored false turns the checkbox off.
  bool saveFirst = !(stored && stored->is_boolean()) || stored->get<bool>();
  auto alert = ui::NSAlert::make();
  alert->icon = alertIcon("arrow.uturn.backward.circle.fill", SystemColor::controlAccent);
  alert->messageText = quoted(entry->title()) + " görüntüsüne geri dönülsün mü?";
  alert->informativeText = bundle.config.name +
                           " diski ve NVRAM'i bu görüntüdeki haline döner. Geçerli durumdaki kaydedilmemiş "
                           "değişiklikler kaybolur.";
  auto checkbox = ui::NSButton::checkbox("Önce geçerli durumu yeni anlık görüntü olarak kaydet");
  checkbox->setState(saveFirst ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
  alert->accessoryView = checkbox;
  alert->addButtonWithTitle("Geri Dön");
  alert->addButtonWithTitle("Vazgeç")->keyEquivalent = "\x1b";
  auto self = weakSelf();
  // The snapshot is copied when the question is asked. The answer then applies to the one named in
  // the alert, even if the tree is reloaded or the selection moves while the sheet is open.
  auto target = *entry;
  alert->beginSheetModalForWindow(window_, [self, checkbox, defaults, target](ui::NSModalResponse code) {
    auto s = self.lock();
    // Cancelling leaves before the checkbox is stored, so the saved preference changes only with a
    // confirmed revert.
    if (!s || code != ui::NSAlertFirstButtonReturn) return;
    bool save = checkbox->state() == ui::NSControlStateValue::on;
    defaults->set(save, saveBeforeRevertKey);
    s->revertConfirmed(save, target);
  });
}

// Second half of revert, after the confirmation. The VM may have been started while the alert was
// open, so the owner is asked again and the rules are checked against the fresh answer. Without an
// isActive_ callback the VM counts as not running.
void SnapshotManagerWindowController::revertConfirmed(bool saveFirst, const kelto::SnapshotEntry& entry) {
  vmActive = isActive_ ? isActive_() : false;
  if (auto reason = blockedReason(SnapshotAction::revert, entry, vmActive, suspended(), 0)) {
    showError(*reason);
    return;
  }
  auto bundle = this->bundle;
  runBusy(
      "Anlık görüntüye geri dönülüyor…",
      [bundle, saveFirst, entry] {
        // The present state has to be saved before bundle.revert replaces it. If saving throws,
        // the exception leaves the work function before the revert, so the VM's state is not
        // replaced without the copy the user asked for.
        if (saveFirst) {
          auto now = std::chrono::system_clock::now();
          bundle.takeSnapshot(now, "", "Geri dönmeden önce — " + kelto::SnapshotNaming::formatted(now),
                              quoted(entry.title()) + " görüntüsüne geri dönmeden önce otomatik kaydedildi.");
        }
        bundle.revert(entry.snapshot);
        // The name returned is that of the snapshot gone back to, not of the one just saved, so
        // the former is selected afterwards.
        return WorkResult{entry.name(), quoted(entry.title()) + " görüntüsüne geri dönüldü."};
      },
      [](const std::string& n) { return std::optional<std::string>(n); });
}

void SnapshotManagerWindowController::deleteSelected() {
  if (busy) return;
  auto entry = selectedEntry();
  if (!entry) return;
  // The count only chooses the wording: with 0 the text speaks of the snapshot's own files,
  // otherwise it says that the n later ones are kept and attached to the previous one.
  int64_t n = descendantCount();
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::warning;
  alert->icon = alertIcon("trash.circle.fill", SystemColor::systemRed);
  alert->messageText = quoted(entry->title()) + " silinsin mi?";
  alert->informativeText = n == 0 ? std::string("Görüntünün diski ve NVRAM kopyası kalıcı olarak silinir. Bu işlem "
                                                "geri alınamaz.")
                                  : "Yalnızca bu görüntü silinir; sonraki " + std::to_string(n) +
                                        " görüntü bir öncekine bağlanır ve korunur. Bu işlem geri alınamaz.";
  alert->addButtonWithTitle("Sil")->setHasDestructiveAction(true);
  alert->addButtonWithTitle("Vazgeç")->keyEquivalent = "\x1b";
  auto self = weakSelf();
  auto target = *entry;
  alert->beginSheetModalForWindow(window_, [self, target](ui::NSModalResponse code) {
    auto s = self.lock();
    if (!s || code != ui::NSAlertFirstButtonReturn) return;
    // The row to select afterwards is worked out before the deletion, while the entry is still in
    // the tree, and on the main thread, which owns `entries`.
    auto parent = kelto::SnapshotTree::parentAfterDeleting(target.name(), s->entries);
    auto bundle = s->bundle;
    s->runBusy(
        "Anlık görüntü siliniyor…",
        [bundle, target, parent] {
          bundle.deleteSnapshot(target.snapshot);
          // WorkResult carries a plain string, so a missing parent travels as an empty name. The
          // selector below turns it back into no selection for reloadTree.
          return WorkResult{parent.value_or(""), quoted(target.title()) + " silindi."};
        },
        [](const std::string& n) { return n.empty() ? std::nullopt : std::optional<std::string>(n); });
  });
}

// Deletes the selected snapshot with all that follow it. Unlike deleteSelected, it asks
// blockedReason before the alert and passes the number of descendants, so the rules can take that
// number into account.
void SnapshotManagerWindowController::deleteSubtree() {
  if (busy) return;
  auto entry = selectedEntry();
  if (!entry) return;
  int64_t n = descendantCount();
  if (auto reason =
          blockedReason(SnapshotAction::deleteSubtree, entry, vmActive, suspended(), n)) {
    showError(*reason);
    return;
  }
  auto alert = ui::NSAlert::make();
  alert->alertStyle = ui::NSAlertStyle::critical;
  alert->icon = alertIcon("trash.circle.fill", SystemColor::systemRed);
  alert->messageText = quoted(entry->title()) + " ve sonraki " + std::to_string(n) + " görüntü silinsin mi?";
  alert->informativeText =
      "Toplam " + std::to_string(n + 1) + " anlık görüntü kalıcı olarak silinir. Bu işlem geri alınamaz.";
  alert->addButtonWithTitle("Tümünü Sil")->setHasDestructiveAction(true);
  alert->addButtonWithTitle("Vazgeç")->keyEquivalent = "\x1b";
  auto self = weakSelf();
  auto target = *entry;
  alert->beginSheetModalForWindow(window_, [self, target](ui::NSModalResponse code) {
    auto s = self.lock();
    if (!s || code != ui::NSAlertFirstButtonReturn) return;
    auto parent = kelto::SnapshotTree::parentAfterDeleting(target.name(), s->entries);
    auto bundle = s->bundle;
    s->runBusy(
        "Anlık görüntüler siliniyor…",
        [bundle, target, parent] {
          auto names = bundle.deleteSnapshotSubtree(target.snapshot);
          // The message counts the names the deletion returned, not the number announced in the
          // alert.
          return WorkResult{parent.value_or(""), std::to_string(names.size()) + " anlık görüntü silindi."};
        },
        [](const std::string& n) { return n.empty() ? std::nullopt : std::optional<std::string>(n); });
  });
}

// Shared by properties, rename and editNotes, which differ only in the field that has the focus at
// first. The entry is copied for the callback, so the edit reaches the snapshot the sheet was
// opened for.
void SnapshotManagerWindowController::showProperties(SnapshotPropertiesSheet::Field focus) {
  if (busy) return;
  auto entry = selectedEntry();
  if (!entry) return;
  auto self = weakSelf();
  auto target = *entry;
  auto sheet = SnapshotPropertiesSheet::make(SnapshotPropertiesSheet::Mode::edit, entry->title(), entry->notes(),
                                             entry->date(), [self, target](const std::string& n, const std::string& notes) {
                                               if (auto s = self.lock()) s->applyProperties(target, n, notes);
                                             });
  sheet->initialFocus = focus;
  sheet->present(window_);
}

void SnapshotManagerWindowController::applyProperties(const kelto::SnapshotEntry& entry, const std::string& name,
                                                      const std::string& notes) {
  std::optional<std::string> displayName;
  // An unchanged title derived from the date or the folder stays derived.
  if (name != entry.title() || entry.hasCustomTitle()) displayName = name;
  // The update runs directly on the calling thread, without runBusy. On failure the error is shown
  // and the method ends before the reload, the status line and the owner's callback.
  try {
    bundle.updateSnapshot(entry.snapshot, displayName, notes);
  } catch (...) {
    showError(describe(std::current_exception()));
    return;
  }
  // Selection goes by the snapshot's name(), which is separate from the title the user may just
  // have changed.
  reloadTree(entry.name());
  std::string message = quoted(name) + " güncellendi.";
  updateStatus(message);
  if (onChange_) onChange_(message);
}

void SnapshotManagerWindowController::revealInFinder() {
  auto entry = selectedEntry();
  if (!entry) return;
  vmbrand::FolderReveal::reveal(*workspace, entry->snapshot.url, window_);
}

void SnapshotManagerWindowController::outlineDoubleClicked() {
  // A double click outside the rows gives a negative row; without this test it would act on
  // whatever is still selected. On a snapshot the double click opens the revert confirmation, it
  // does not revert at once.
  if (outline->table->clickedRow() < 0) return;
  if (selectedEntry()) revert();
}

// --- Background operations -----------------------------------------------------------------

void SnapshotManagerWindowController::runBusy(const std::string& status, std::function<WorkResult()> work,
                                              std::function<std::optional<std::string>(const std::string&)> select) {
  // The flag is set before the detail pane and the toolbar are refreshed, because both read it to
  // disable their actions. It is cleared in the block sent back to the main queue, so `busy` is
  // touched on the main thread alone.
  busy = true;
  updateStatus(status);
  updateDetail();
  if (auto t = window_->toolbar()) t->validateVisibleItems();
  auto self = weakSelf();
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([self, work, select] {
    // An exception must not escape from the queue's block. It is kept as a pointer and carried to
    // the main thread, where exactly one of `result` and `error` is set.
    std::optional<WorkResult> result;
    std::exception_ptr error;
    try {
      result = work();
    } catch (...) {
      error = std::current_exception();
    }
    runloop::DispatchQueue::main()->async([self, result, error, select] {
      auto s = self.lock();
      if (!s) return;
      // Must come before the reload and the validation below, which would otherwise still find the
      // actions disabled.
      s->busy = false;
      if (error) {
        // The tree is read again after a failure too, since the work may have got partway: a
        // revert can fail after its preceding snapshot was saved, and that one should appear.
        s->reloadTree();
        s->updateStatus();
        s->showError(describe(error));
      } else {
        s->lastMessage = result->message;
        // `select` is the function passed to runBusy and hides the method of the same name. It
        // maps the returned name to the row to select, or to none.
        s->reloadTree(select(result->name));
        s->updateStatus(s->lastMessage);
        if (s->onChange_) s->onChange_(s->lastMessage);
      }
      if (auto t = s->window_->toolbar()) t->validateVisibleItems();
    });
  });
}

// --- Validation, menu, toolbar -------------------------------------------------------------

std::optional<SnapshotAction> SnapshotManagerWindowController::snapshotAction(const ui::Selector& action) {
  if (action == "takeSnapshot:") return SnapshotAction::take;
  if (action == "revert:") return SnapshotAction::revert;
  if (action == "deleteSelected:") return SnapshotAction::delete_;
  if (action == "deleteSubtree:") return SnapshotAction::deleteSubtree;
  // The properties sheet edits the title, so opening it follows the same rule as renaming.
  if (action == "rename:" || action == "properties:") return SnapshotAction::rename;
  if (action == "editNotes:") return SnapshotAction::editNotes;
  return std::nullopt;
}

// The single place where the window decides whether an action may run; the detail buttons,
// validators and action methods all come through here. A file system refusal takes precedence for
// take and revert, and deleting, renaming and notes are unaffected by it.
std::optional<std::string> SnapshotManagerWindowController::blockedReason(
    kelto::SnapshotAction action, const std::optional<kelto::SnapshotEntry>& entry, bool active, bool isSuspended,
    int64_t childCount) const {
  // Taking and going back are clones of the VM's files.
  if (cloneRefusal && (action == SnapshotAction::take || action == SnapshotAction::revert)) return cloneRefusal;
  return kelto::SnapshotActions::blockedReason(action, entry, active, isSuspended, childCount);
}

bool SnapshotManagerWindowController::canPerform(const ui::Selector& action) const {
  if (busy) return false;
  if (action.empty()) return true;
  // Revealing has no SnapshotAction, so the fallback below for selectors without a rule would
  // allow it with nothing selected. It needs its own test for an entry.
  if (action == "revealInFinder:") return selectedEntry().has_value();
  auto a = snapshotAction(action);
  if (!a) return true;
  return !blockedReason(*a, selectedEntry(), vmActive, suspended(), descendantCount());
}

// Fills the menu anew each time for the current selection; without a selected snapshot it offers
// just taking one. Enabled states and tooltips are not set here but come from the validator in
// registerActions, by way of each item's action.
void SnapshotManagerWindowController::menuNeedsUpdate(ui::NSMenu& menu) {
  menu.removeAllItems();
  auto self = weakSelf();
  auto add = [&](const std::string& title, const ui::Selector& action, const std::string& symbol) {
    auto item = ui::NSMenuItem::make(title, action, "");
    item->target = self;
    item->image = ui::systemSymbolImage(symbol);
    menu.addItem(item);
  };
  if (!selectedEntry()) {
    add("Anlık Görüntü Al…", "takeSnapshot:", "camera");
    return;
  }
  add("Geri Dön…", "revert:", "arrow.uturn.backward");
  menu.addItem(ui::NSMenuItem::separatorItem());
  add("Yeniden Adlandır…", "rename:", "pencil");
  add("Açıklamayı Düzenle…", "editNotes:", "text.alignleft");
  add("Özellikler…", "properties:", "info.circle");
  menu.addItem(ui::NSMenuItem::separatorItem());
  add("Anlık Görüntü Al…", "takeSnapshot:", "camera");
  add("Finder'da Göster", "revealInFinder:", "folder");
  menu.addItem(ui::NSMenuItem::separatorItem());
  add("Sil…", "deleteSelected:", "trash");
  add("Bu ve Sonraki Görüntüleri Sil…", "deleteSubtree:", "trash.square");
}

std::vector<std::string> SnapshotManagerWindowController::toolbarDefaultItemIdentifiers(ui::NSToolbar&) {
  // Apart from the flexible space, each identifier here needs a tool with the same id in tools(),
  // or itemForItemIdentifier finds nothing for it.
  return {"take", "revert", ui::NSToolbarFlexibleSpaceItemIdentifier, "rename", "notes", "delete"};
}

std::vector<std::string> SnapshotManagerWindowController::toolbarAllowedItemIdentifiers(ui::NSToolbar&) {
  std::vector<std::string> ids;
  for (auto& t : tools()) ids.push_back(t.id);
  ids.push_back(ui::NSToolbarFlexibleSpaceItemIdentifier);
  ids.push_back(ui::NSToolbarSpaceItemIdentifier);
  return ids;
}

// Builds a toolbar item from its entry in tools(); an unknown identifier gives null. The item's
// action is the selector that registerActions binds and canPerform judges, so the strings have to
// agree in all three.
std::shared_ptr<ui::NSToolbarItem> SnapshotManagerWindowController::itemForItemIdentifier(ui::NSToolbar&,
                                                                                          const std::string& identifier,
                                                                                          bool) {
  for (auto& t : tools()) {
    if (t.id != identifier) continue;
    auto item = ui::NSToolbarItem::make(identifier);
    item->label = item->paletteLabel = t.label;
    item->toolTip = t.tip;
    item->image = ui::systemSymbolImage(t.symbol, t.label);
    item->isBordered = true;
    item->target = weakSelf();
    item->action = t.action;
    return item;
  }
  return nullptr;
}

}  // namespace tavrin
