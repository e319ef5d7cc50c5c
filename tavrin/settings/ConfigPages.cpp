// The sharing, startup, backup and seamless pages of the configuration window, the shared-folder
// table and the actions and enable rules of their controls.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/library/CoherenceSettings.h"
#include "core/library/VMSnapshot.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Alert.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/settings/ConfigWindowController.h"

namespace tavrin {

namespace {
// A row with no label, used for the explanatory text under the control it belongs to.
FormRow noteRow(const std::string& text) { return {nullptr, makeNoteLabel(text)}; }
bool isChecked(const std::shared_ptr<ui::NSButton>& b) { return b->state() == ui::NSControlStateValue::on; }
// stat follows symbolic links, so a link whose target is gone counts as missing. So does a path
// that cannot be reached, for example on a disk that is not mounted.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

// --- Shared-folder table -------------------------------------------------------------------

int SharedFolderTableSource::numberOfRowsInTableView(ui::NSTableView&) { return int(owner.folders.size()); }

// Cells are read straight from the owner's folders, with no copy kept here, so a change to that
// list needs a reload of the table. A row outside the list or an unknown column gives empty text.
// The path cell looks at the disk each time it is asked for.
std::string SharedFolderTableSource::objectValueFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  if (row < 0 || row >= int(owner.folders.size())) return {};
  const auto& f = owner.folders[size_t(row)];
  if (column.identifier == "enabled") return f.enabled ? checkedText : uncheckedText;
  if (column.identifier == "readonly") return f.readOnly ? checkedText : uncheckedText;
  if (column.identifier == "name") return f.name;
  if (column.identifier == "path")
    return abbreviatingWithTilde(f.hostPath) + (exists(f.hostPath) ? "" : " (bulunamadı)");
  return {};
}

std::optional<ui::NSColor> SharedFolderTableSource::textColorFor(ui::NSTableView&, const ui::NSTableColumn& column,
                                                                 int row) {
  return textColor(column.identifier, row);
}

// Cutting a path in the middle keeps both its start and the last folder name visible, while a long
// name loses its end.
std::optional<ui::NSLineBreakMode> SharedFolderTableSource::lineBreakModeFor(ui::NSTableView&,
                                                                           const ui::NSTableColumn& column, int) {
  if (column.identifier == "name") return ui::NSLineBreakMode::byTruncatingTail;
  if (column.identifier == "path") return ui::NSLineBreakMode::byTruncatingMiddle;
  return std::nullopt;
}

// The cell shows a shortened path that may also be cut, so the tip gives the full one.
std::string SharedFolderTableSource::toolTipFor(ui::NSTableView&, const ui::NSTableColumn& column, int row) {
  if (column.identifier != "path" || row < 0 || row >= int(owner.folders.size())) return {};
  return owner.folders[size_t(row)].hostPath;
}

// The missing-folder test comes before the enabled test, so the path of a missing folder is red
// even in a disabled row, whose other cells are grey. An out-of-range row gets the plain label
// colour.
ui::NSColor SharedFolderTableSource::textColor(const std::string& column, int row) const {
  if (row < 0 || row >= int(owner.folders.size())) return SystemColor::label;
  const auto& f = owner.folders[size_t(row)];
  if (column == "path" && !exists(f.hostPath)) return SystemColor::systemRed;
  return f.enabled ? SystemColor::label : SystemColor::secondaryLabel;
}

void SharedFolderTableSource::setObjectValue(ui::NSTableView&, const std::string& text,
                                             const ui::NSTableColumn& column, int row) {
  // Names are kept as typed; they are trimmed when the configuration is built.
  if (column.identifier != "name" || row < 0 || row >= int(owner.folders.size())) return;
  owner.folders[size_t(row)].name = text;
}

// This is the window-wide condition. Which column accepts typing is set by the column's own
// editable flag in makeSharingPage.
bool SharedFolderTableSource::shouldEditTableColumn(ui::NSTableView&, const ui::NSTableColumn&, int) {
  return owner.isEditable;
}

// Reached from cellClicked, which passes the row on unchecked, so the range test here is what
// stops a click outside the rows.
void SharedFolderTableSource::toggleEnabled(int row) {
  if (!owner.isEditable || row < 0 || row >= int(owner.folders.size())) return;
  auto& f = owner.folders[size_t(row)];
  f.enabled = !f.enabled;
  // The name and path take the colours of the new state.
  owner.shareTable->reloadData();
}

void SharedFolderTableSource::toggleReadOnly(int row) {
  if (!owner.isEditable || row < 0 || row >= int(owner.folders.size())) return;
  auto& f = owner.folders[size_t(row)];
  f.readOnly = !f.readOnly;
  // Only its own check box shows the change; the row's other cells stay as drawn.
  const auto& columns = owner.shareTable->tableColumns();
  // The column is found by identifier, so the right cell is redrawn whatever position it has in
  // the table.
  for (size_t c = 0; c < columns.size(); ++c)
    if (columns[c].identifier == "readonly") owner.shareTable->reloadDataForRowIndexes({row}, {int(c)});
}

// Check boxes are drawn as text, so a click on one arrives here as a plain cell click and is told
// apart by its column. The column is checked before it is used as an index; clicks on the name and
// path change nothing here.
void SharedFolderTableSource::cellClicked(ui::NSTableView& table) {
  int column = table.clickedColumn();
  if (column < 0 || column >= int(table.tableColumns().size())) return;
  const std::string& id = table.tableColumns()[size_t(column)].identifier;
  if (id == "enabled") toggleEnabled(table.clickedRow());
  if (id == "readonly") toggleReadOnly(table.clickedRow());
}

// --- Sharing page ----------------------------------------------------------------------------

std::shared_ptr<ui::NSView> ConfigWindowController::makeSharingPage() {
  // shared_from_this needs a controller that a shared_ptr already owns, so this page cannot be
  // built from the constructor. The startup and backup pages have the same condition.
  auto self = std::static_pointer_cast<ConfigWindowController>(shared_from_this());
  // profileBoxes and allMacWritable are left out on purpose of this list: they also depend on a
  // switch, and updateProfileControls sets them.
  for (auto& c : std::vector<std::shared_ptr<ui::NSControl>>{shareHome, clipboard, timeSync, shareButtons, profileOn,
                                                            profileFullHome, allMac})
    editableControls.push_back(c);
  // Both switches send the same action because each one governs other controls on the page. The
  // target is weak, so the controls do not keep the controller alive.
  for (auto& b : {profileOn, allMac}) {
    b->target = std::weak_ptr<ui::NSObject>(self);
    b->action = "profileToggled";
  }
  std::vector<std::shared_ptr<ui::NSView>> first, second;
  // The first three boxes form the upper row and the rest the lower one; five boxes would split
  // into 3 and 2.
  for (size_t i = 0; i < profileBoxes.size(); ++i) (i < 3 ? first : second).push_back(profileBoxes[i].second);
  auto profileGrid = column({row(first, 14), row(second, 14)}, 4);

  // The source works on this controller through a reference, so it must not be used after the
  // controller is gone.
  if (!shareSource) shareSource = std::make_shared<SharedFolderTableSource>(*this);
  struct ColumnSpec {
    const char *id, *title;
    double width;
    bool centred;
  };
  // The identifiers are the keys that SharedFolderTableSource compares in its cell, colour, edit
  // and click methods. Renaming one here without changing it there leaves its cells empty or its
  // clicks without effect.
  for (const auto& spec : {ColumnSpec{"enabled", "Etkin", 44, true}, ColumnSpec{"name", "Windows'ta adı", 140, false},
                           ColumnSpec{"path", "Mac klasörü", 210, false},
                           ColumnSpec{"readonly", "Salt okunur", 80, true}}) {
    ui::NSTableColumn c{spec.id, spec.title, spec.width};
    // Every column can give way down to 44 points.
    c.minWidth = std::min(spec.width, 44.0);
    if (spec.centred) c.headerCell.alignment = ui::NSTextField::Alignment::center;
    // Only the name can be typed over. The path comes from the open panel, and the two check
    // columns are switched by clicks.
    c.editable = c.identifier == "name";
    shareTable->addTableColumn(c);
  }
  shareTable->setUsesAlternatingRowBackgroundColors(true);
  // A wider or narrower table changes only the read-only column.
  shareTable->setColumnAutoresizingStyle(ui::NSTableView::ColumnAutoresizingStyle::lastColumnOnly);
  // One object serves as data source, delegate and click target, and the shareSource member keeps
  // it alive for the table.
  shareTable->dataSource = shareSource;
  shareTable->delegate = shareSource;
  shareTable->allowsMultipleSelection = true;
  shareTable->setRowHeight(22);
  shareTable->target = shareSource;
  shareTable->action = "cellClicked:";
  // The handler is stored inside the source itself, so a strong pointer here would form a cycle
  // and the source would never be freed.
  std::weak_ptr<SharedFolderTableSource> source = shareSource;
  shareSource->setActionHandler("cellClicked:", [source](ui::NSObject* sender) {
    auto s = source.lock();
    if (auto* table = dynamic_cast<ui::NSTableView*>(sender); s && table) s->cellClicked(*table);
  });
  // The platform's table scrolls its own rows: it is placed at the scroll area's fixed size.
  shareTable->setFrame(CGRect(0, 0, 440, 128));

  // Segment 0 adds and segment 1 removes; shareButtonPressed relies on this order.
  shareButtons->setFrameSize(CGSize{56, 22});
  shareButtons->setToolTipForSegment("Klasör ekle…", 0);
  shareButtons->setToolTipForSegment("Seçili klasörleri kaldır", 1);
  shareButtons->target = std::weak_ptr<ui::NSObject>(self);
  shareButtons->action = "shareButtonPressed:";
  auto tableBlock = column({shareTable, shareButtons}, 0);

  auto folders = makeFormSection(
      "Klasörler",
      {{label("Mac:"), shareHome},
       noteRow("Masaüstü, Belgeler ve İndirilenler Windows'ta ayrı sürücüler olarak görünür."),
       {label("Özel klasörler:"), tableBlock},
       noteRow("+ ile bir ya da birden çok Mac klasörü ekleyin; adı Windows'ta görünen paylaşım adıdır (çift tıklayıp "
               "değiştirin).")});
  // Rows with a null label continue the labelled row above them, so the folder boxes and the
  // full-home switch read as parts of the profile switch, and allMacWritable as part of allMac.
  auto profile = makeFormSection(
      "Ortak profil",
      {{label("Profil:"), profileOn},
       {nullptr, profileGrid},
       {nullptr, profileFullHome},
       noteRow("Açıkken Windows'taki Masaüstü, Belgeler, İndirilenler… doğrudan Mac'teki klasörlerdir (Z:\\Home). "
               "Windows'taki mevcut dosyalar taşınmaz ya da silinmez; kapatınca özgün klasörler geri gelir. Windows'ta "
               "Tavrin konuk ajanı (v3) gerekir."),
       {label("Mac:"), allMac},
       {nullptr, allMacWritable},
       noteRow("Windows Gezgini'nde Bu bilgisayar > Mac (Z:) > Mac altında tüm Mac'e (/Volumes'taki diskler dahil) göz "
               "atın. Varsayılan salt okunur.")});
  auto clip = makeFormSection(
      "Pano", {{label("Kopyala-yapıştır:"), clipboard},
               noteRow("Mac ile Windows arasında metin, resim ve (paylaşılan klasörlerdeki) dosyaları kopyala-yapıştır. "
                       "Windows'ta Tavrin konuk ajanı gerekir.")});
  auto time = makeFormSection(
      "Saat", {{label("Saat eşitleme:"), timeSync},
               noteRow("Açılışta, Mac uykudan uyanınca ve VM sürdürülünce Windows saati ile saat dilimi Mac'e göre "
                       "ayarlanır. Windows'ta Tavrin konuk ajanı gerekir.")});
  auto info = makeInfoNote(
      "Paylaşılan klasörler Windows'ta Mac (Z:) sürücüsünde görünür (virtio-fs + WinFsp; Tavrin Araçları kurulmalı).",
      "info.circle");
  return makeFormPage(
      {folders, profile, clip, time, info, makeNoteLabel("Değişiklikler VM bir sonraki başlatılışında geçerli olur.")});
}

// Segment 0 opens the folder panel and any other value removes the selected rows, so a third
// segment would need its own branch.
void ConfigWindowController::shareButtonPressed() {
  if (!isEditable) return;
  if (shareButtons->selectedSegment() == 0)
    addShares();
  else
    removeSelectedShares();
}

// The folders are chosen in a sheet, so without a window there is nothing to attach it to and the
// call does nothing. The list changes only once the user confirms.
void ConfigWindowController::addShares() {
  if (!window_) return;
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseDirectories = true;
  panel->canChooseFiles = false;
  panel->allowsMultipleSelection = true;
  panel->canCreateDirectories = true;
  panel->prompt = "Paylaş";
  panel->message = "Windows ile paylaşılacak Mac klasörlerini seçin";
  // The sheet may be answered after the controller is gone. The handler therefore holds it weakly
  // and gives up if it cannot be locked.
  auto self = weakSelf();
  panel->beginSheetModalForWindow(window_, [self, panel](ui::NSModalResponse code) {
    auto s = self.lock();
    if (!s || code != ui::NSModalResponseOK) return;
    s->appendShares(panel->URLs());
  });
}

// Takes the paths one at a time, so a path given twice in one call is added once.
void ConfigWindowController::appendShares(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    // Paths are compared as exact text, so two spellings of the same folder count as different
    // ones.
    bool known = std::any_of(folders.begin(), folders.end(), [&](const auto& f) { return f.hostPath == path; });
    if (known) continue;
    // The names are gathered again for each path, so that the suggestion also sees the names added
    // earlier in the same call. Two chosen folders that are both called "Work" would otherwise be
    // offered the same name.
    std::vector<std::string> names;
    for (auto& f : folders) names.push_back(f.name);
    folders.push_back({kelto::VMConfig::suggestedShareName(path, names), path, false, true});
  }
  shareTable->reloadData();
}

// Removes the entries from the list only; nothing on the Mac's disk is touched. With no row
// selected it beeps and leaves the list alone.
void ConfigWindowController::removeSelectedShares() {
  auto rows = shareTable->selectedRowIndexes();
  if (rows.empty()) {
    beep();
    return;
  }
  // Erasing goes from the highest row down, because each erase shifts the entries after it. For
  // rows 1 and 3, 3 goes first and 1 is still in place; the other way round, the old row 3 would
  // sit at 2 and the wrong folder would go.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (*it < int(folders.size())) folders.erase(folders.begin() + *it);
  shareTable->reloadData();
}

// A dependent control is usable only when the configuration is editable and its own switch is on.
// Run this again after either of them changes.
void ConfigWindowController::updateProfileControls() {
  bool profile = isEditable && isChecked(profileOn);
  for (auto& [folder, b] : profileBoxes) b->setEnabled(profile);
  profileFullHome->setEnabled(profile);
  allMacWritable->setEnabled(isEditable && isChecked(allMac));
}

// --- Startup page ----------------------------------------------------------------------------

namespace {
// The switch has no default, so a compiler that checks enum switches can point out a view added
// later. The last return serves values outside the enum.
std::string startViewSymbol(kelto::VMStartupView view) {
  switch (view) {
    case kelto::VMStartupView::last: return "clock.arrow.circlepath";
    case kelto::VMStartupView::window: return "macwindow";
    case kelto::VMStartupView::fullScreen: return "arrow.up.left.and.arrow.down.right";
    case kelto::VMStartupView::coherence: return "macwindow.on.rectangle";
  }
  return "macwindow";
}
}  // namespace

std::shared_ptr<ui::NSView> ConfigWindowController::makeStartupPage() {
  auto self = std::static_pointer_cast<ConfigWindowController>(shared_from_this());
  for (auto& c : std::vector<std::shared_ptr<ui::NSControl>>{autostart, startViewPopup.popup, bootSplash,
                                                            closePopup.popup, autoPause, autoPausePopup.popup,
                                                            batteryPopup.popup})
    editableControls.push_back(c);
  // Gives the popup its entries with "off" selected, so that it is never shown empty. A later call
  // with another choice replaces them, since the fill clears first.
  fillBatteryPopup(kelto::VMBatterySaverChoice(kelto::VMBatterySaver::off, std::nullopt));
  batteryPopup.popup->setToolTip(
      "Eşikli seçenekler pille çalışırken yalnız doluluk o yüzdeye inince vCPU ve ekran hızını kısar; Düşük Güç Kipi "
      "her zaman kısar.");
  startViewPopup.clear();
  const auto& views = kelto::allVMStartupViews();
  // The tag is the position in allVMStartupViews, so the selection has to be read back through
  // that same list. The popup was just cleared, so entry i is also item i and the symbol lands on
  // the right one.
  for (size_t i = 0; i < views.size(); ++i) {
    startViewPopup.add(kelto::displayName(views[i]), int64_t(i));
    startViewPopup.popup->setImageOfItemAtIndex(int(i), ui::systemSymbolImage(startViewSymbol(views[i])));
  }
  closePopup.clear();
  const auto& actions = kelto::allVMWindowCloseActions();
  // The close action is tagged with its text form rather than a position, so reordering the list
  // does not change what a tag means.
  for (auto action : actions) closePopup.add(kelto::displayName(action), kelto::toString(action));
  for (auto& p : {startViewPopup.popup, closePopup.popup, batteryPopup.popup}) p->setFrameSize(CGSize{280, 26});
  autoPausePopup.popup->setFrameSize(CGSize{120, 26});
  autoPause->target = std::weak_ptr<ui::NSObject>(self);
  autoPause->action = "autoPauseToggled";
  // Five minutes is the starting selection until another value is filled in.
  fillAutoPausePopup(5);

  auto start = makeFormSection(
      "Başlangıç",
      {{label("Otomatik başlatma:"), autostart},
       noteRow("Tavrin Kontrol Merkezi açıldığında bu sanal makine kendiliğinden başlatılır."),
       {label("Açılış görünümü:"), startViewPopup.popup},
       noteRow("Son kullanılan: VM en son hangi görünümde kapatıldıysa (Kesintisiz dahil) öyle açılır. Tam Ekran: VM "
               "ayrı bir masaüstünde tam ekran açılır (⌃⌘F ile çıkılır). Kesintisiz: aşağıya bakın."),
       {label("Yükleme ekranı:"), bootSplash},
       noteRow("Açıkken firmware logosu ve önyükleme metni yerine Windows ekrana gelene kadar Tavrin yükleme ekranı "
               "gösterilir. Windows kurulumu sırasında gösterilmez.")});
  // Text only: the mode has no switch of its own here and is chosen as an entry of the start view
  // popup above.
  auto seamless = makeFormSection(
      "Kesintisiz",
      {{label("Kesintisiz Mod:"), makeNoteLabel("Windows uygulamaları Windows masaüstü olmadan, Mac pencereleri olarak "
                                                "açılır (⌃⌘C ile girilir ve çıkılır).")},
       noteRow("Açılış görünümü Kesintisiz ise açılışta VM penceresi yerine küçük bir başlatma göstergesi görünür ve "
               "Windows oturumu açılınca Kesintisiz Mod kendiliğinden başlar. Oturum açma ekranı, Windows kurulumu ya "
               "da bir sorun olursa VM penceresi açılır. Windows'ta güncel Tavrin Araçları gerekir.")});
  auto closing = makeFormSection(
      "Kapanış",
      {{label("Pencere kapatılınca:"), closePopup.popup},
       noteRow("Sor: onay ister ve VM'yi durdurur. Windows'u kapat: Windows'a güç düğmesi sinyali gönderilir, temiz "
               "kapanır. Zorla durdur: onaysız durdurur (NVRAM kaydedilir). Arka planda çalışmaya devam et: pencere "
               "gizlenir, VM çalışmayı sürdürür (Dock simgesinden geri gelir)."),
       noteRow("Değişiklik VM bir sonraki başlatılışında geçerli olur.")});
  // The waiting time depends on the pause switch; autoPauseToggled enables its popup.
  auto saving = makeFormSection(
      "Kaynak tasarrufu",
      {{label("Duraklatma:"), autoPause},
       {label("Bekleme süresi:"), row({autoPausePopup.popup, makeNoteLabel("pencere gizli ya da küçültülmüşken")}, 6)},
       noteRow("VM penceresi bu süreden uzun gizli kalırsa Windows duraklatılır ve CPU kullanmaz; pencere yeniden "
               "açılınca kaldığı yerden sürer. Elle duraklatılan VM kendiliğinden sürdürülmez."),
       noteRow("Mac uyku moduna geçerken VM her zaman duraklatılır ve uyanınca sürdürülür. Duraklatma açıksa ekran "
               "kilitliyken de aynı bekleme süresi uygulanır."),
       {label("Pilde tasarruf:"), batteryPopup.popup},
       noteRow("Etkinken Windows'un her işlemcisi zamanın en fazla %60'ını kullanır ve ekran saniyede 30 kare "
               "güncellenir. Boştaki Windows etkilenmez; yoğun arka plan işi (güncelleme, virüs taraması) daha az pil "
               "tüketir. Pille çalışırken: yalnızca Mac pille ya da Düşük Güç Kipi'nde çalışırken.")});
  return makeFormPage({start, seamless, closing, saving});
}

// The popup is also in editableControls, so code that enables that whole list has to call this
// afterwards, or the waiting time would be open while pausing is off.
void ConfigWindowController::autoPauseToggled() { autoPausePopup.popup->setEnabled(isEditable && isChecked(autoPause)); }

// Lists the standard waiting times and selects the given one. A value from 1 to 240 that is not
// among them is sorted in, so an unusual stored time can still be shown; a value outside that
// range is not listed.
void ConfigWindowController::fillAutoPausePopup(int64_t minutes) {
  autoPausePopup.clear();
  std::vector<int64_t> values = kelto::VMConfig::autoPauseMinuteChoices();
  if (std::find(values.begin(), values.end(), minutes) == values.end() && minutes >= 1 && minutes <= 240) {
    values.push_back(minutes);
    std::sort(values.begin(), values.end());
  }
  for (int64_t m : values)
    autoPausePopup.add(m < 60 ? std::to_string(m) + " dakika" : std::to_string(m / 60) + " saat", m);
  autoPausePopup.select(minutes);
}

// Works like fillAutoPausePopup but without an upper limit: any positive interval missing from the
// choices is added in order. The tag is the number of hours, and the rest of the page takes a tag
// above 0 to mean that automatic snapshots are on.
void ConfigWindowController::fillSnapshotPopup(int64_t hours) {
  snapPopup.clear();
  std::vector<int64_t> values = kelto::VMConfig::autoSnapshotHourChoices();
  if (std::find(values.begin(), values.end(), hours) == values.end() && hours > 0) {
    values.push_back(hours);
    std::sort(values.begin(), values.end());
  }
  // 0 reads as off and 1 as every hour, while other values carry their number, so 6 becomes "6
  // saatte bir".
  for (int64_t h : values)
    snapPopup.add(h == 0 ? std::string("Kapalı") : h == 1 ? std::string("Her saat") : std::to_string(h) + " saatte bir",
                  h);
  snapPopup.select(hours);
}

// The menu is built around the current choice. If no entry carries its tag, the first entry is
// selected so that the popup does not stay without a selection.
void ConfigWindowController::fillBatteryPopup(const kelto::VMBatterySaverChoice& choice) {
  batteryPopup.clear();
  for (auto& entry : kelto::VMBatterySaverChoice::menu(choice)) batteryPopup.add(entry.title(), entry.tag());
  if (!batteryPopup.select(choice.tag())) batteryPopup.popup->selectItemAtIndex(0);
}

// --- Backup page -----------------------------------------------------------------------------

std::string ConfigWindowController::snapshotDateText(kelto::SnapshotTime date) {
  // The library's form is "d MMMM yyyy HH:mm"; the window puts a comma before the time.
  std::string text = kelto::snapshotdate::turkish(date);
  // The last space is the one before the time, so "d MMMM yyyy HH:mm" becomes "d MMMM yyyy,
  // HH:mm". A text without a space is returned as it is.
  if (auto space = text.rfind(' '); space != std::string::npos) text.insert(space, ",");
  return text;
}

std::shared_ptr<ui::NSView> ConfigWindowController::makeBackupPage() {
  auto self = std::static_pointer_cast<ConfigWindowController>(shared_from_this());
  for (auto& c : std::vector<std::shared_ptr<ui::NSControl>>{snapPopup.popup, keepField, keepStepper, disposableBox,
                                                            updateGuardBox})
    editableControls.push_back(c);
  snapPopup.popup->target = std::weak_ptr<ui::NSObject>(self);
  snapPopup.popup->action = "snapIntervalChanged";
  snapPopup.popup->setFrameSize(CGSize{160, 26});
  // At either end the stepper stops instead of jumping to the other one, so a click too many
  // cannot turn the largest count into the smallest.
  keepStepper->valueWraps = false;
  keepStepper->target = std::weak_ptr<ui::NSObject>(self);
  keepStepper->action = "keepStepped";
  keepStepper->setFrameSize(CGSize{19, 26});
  keepField->setAlignment(ui::NSTextField::Alignment::right);
  // Whole numbers from 1 to 50 only. keepTyped tests the same bounds, so change both together.
  auto count = ui::NSNumberFormatter::make();
  count->allowsFloats = false;
  count->minimum = 1;
  count->maximum = 50;
  keepField->setFormatter(count);
  keepField->target = std::weak_ptr<ui::NSObject>(self);
  keepField->action = "keepTyped";

  // One pass finds both the number of automatic snapshots and the latest date. Snapshots taken by
  // hand are skipped.
  int automaticCount = 0;
  std::optional<kelto::SnapshotTime> newest;
  for (auto& snap : bundle.snapshots()) {
    if (!snap.isAutomatic()) continue;
    ++automaticCount;
    // A snapshot whose date cannot be had still counts but cannot become the newest. If none has a
    // date, the label shows a dash beside a count above zero.
    if (auto d = snap.date(); d && (!newest || *d > *newest)) newest = d;
  }
  autoCountLabel = readOnlyLabel(automaticCount > 0 ? std::to_string(automaticCount) + " adet" : std::string("Yok"));
  autoDateLabel = readOnlyLabel(newest ? snapshotDateText(*newest) : std::string("—"));
  // The number kept is read while the page is built, so this text does not follow a later change
  // of the configuration by itself.
  updateGuardNote = makeNoteLabel(
      "Konuk ajanı Windows Update'in kurulum ya da yeniden başlatma aşamasına geçtiğini bildirince \"-guncelleme\" "
      "sonekli çökme tutarlı bir anlık görüntü alınır; en yeni " +
      std::to_string(bundle.config.updateGuardKeep) + " tanesi saklanır.");

  std::vector<FormRow> automaticRows = {
      {label("Sıklık:"), snapPopup.popup},
      {label("Saklanacak:"), row({keepField, keepStepper, keepLabel}, 6)},
      noteRow("Yalnızca VM çalışırken alınır. Sınır aşılınca en eski otomatik görüntü silinir; elle alınan anlık "
              "görüntülere dokunulmaz."),
      noteRow("Görüntü alınırken VM bir an duraklatılır; görüntü ani güç kesintisi gibi \"çökme tutarlı\"dır. Dosya "
              "klonu kullanıldığı için ek disk alanı yalnızca değişen bloklar kadardır.")};
  std::vector<FormRow> trialRows = {
      {nullptr, disposableBox},
      noteRow("VM, diskin ve NVRAM'in anında alınan dosya klonunda açılır; kapanınca klon atılır ve VM başlatılmadan "
              "önceki haline döner. VM penceresinde Eylemler › \"Değişiklikleri Kapanışta Sakla\" ile o oturumun "
              "değişiklikleri kalıcı yapılabilir.")};
  // Both need file clones: where the library cannot make them, each says so beside its switch.
  if (cloneRefusal) {
    autoCloneNote = makeNoteLabel(*cloneRefusal);
    trialCloneNote = makeNoteLabel(*cloneRefusal);
    for (auto& n : {autoCloneNote, trialCloneNote}) n->setTextColor(SystemColor::systemOrange);
    automaticRows.insert(automaticRows.begin() + 1, {nullptr, autoCloneNote});
    trialRows.insert(trialRows.begin() + 1, {nullptr, trialCloneNote});
  }
  auto automatic = makeFormSection("Otomatik anlık görüntü", automaticRows);
  auto trial = makeFormSection("Deneme modu", trialRows);
  auto update = makeFormSection("Güncelleme öncesi yedek", {{nullptr, updateGuardBox}, {nullptr, updateGuardNote}});
  auto state = makeFormSection(
      "Durum", {{label("Otomatik görüntüler:"), autoCountLabel}, {label("Son otomatik görüntü:"), autoDateLabel}});
  return makeFormPage({automatic, trial, update, state});
}

// Does nothing when clones can be made. Otherwise each control stays usable only while it is on,
// so once it has been switched off and this runs again, it locks. Both controls are also in
// editableControls, so enabling that list afterwards would undo the lock.
void ConfigWindowController::updateCloneControls() {
  if (!cloneRefusal) return;
  // What is on can still be switched off; what is off cannot be switched on.
  auto hours = snapPopup.selected();
  snapPopup.popup->setEnabled(isEditable && hours && *hours > 0);
  disposableBox->setEnabled(isEditable && disposableBox->state() == ui::NSControlStateValue::on);
  snapPopup.popup->setToolTip(*cloneRefusal);
  disposableBox->setToolTip(*cloneRefusal);
}

// A count to keep has a meaning only with an interval above 0. The label has no enabled state to
// set here, so it is greyed by colour to match the field and the stepper.
void ConfigWindowController::updateKeepControls() {
  auto hours = snapPopup.selected();
  bool active = isEditable && hours && *hours > 0;
  keepField->setEnabled(active);
  keepStepper->setEnabled(active);
  keepLabel->setTextColor(active ? SystemColor::label : SystemColor::disabledControlText);
}

// The cast drops the fraction before the text is made: 12.0 shows as "12", where the double itself
// would give "12.000000".
void ConfigWindowController::keepStepped() {
  keepField->setStringValue(std::to_string(int64_t(keepStepper->doubleValue())));
}

// The opposite direction of keepStepped, so that the next click continues from the typed number.
// Typing 12 moves the stepper to 12; 80 or text that is not a number leaves it where it was.
void ConfigWindowController::keepTyped() {
  auto v = parseWholeNumber(keepField->stringValue());
  if (v && *v >= 1 && *v <= 50) keepStepper->setDoubleValue(double(*v));
}

// --- Seamless page ---------------------------------------------------------------------------

std::shared_ptr<CoherenceIntroResetButton> CoherenceIntroResetButton::make() {
  // The button's target and handler need a weak pointer to this object, which exists only once a
  // shared_ptr owns it. That is why the wiring is done here and not in the constructor.
  auto r = std::shared_ptr<CoherenceIntroResetButton>(new CoherenceIntroResetButton());
  r->button = ui::NSButton::make("Tanıtımı Yeniden Göster", "pressed:");
  // The button does not keep this object alive. Whoever calls make must hold on to the result, or
  // a press finds no target.
  r->button->target = std::weak_ptr<ui::NSObject>(r);
  r->button->setFrameSize(CGSize{200, 28});
  r->button->setToolTip("Kesintisiz Mod'a ilk girişte gösterilen tanıtım bir sonraki girişte yeniden açılır.");
  r->button->setAccessibilityHelp("Kesintisiz Mod'a ilk girişte gösterilen tanıtım bir sonraki girişte yeniden açılır.");
  std::weak_ptr<CoherenceIntroResetButton> weak = r;
  r->setActionHandler("pressed:", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->pressed(); });
  // Sets the first enabled state, so a button with nothing to reset starts out disabled.
  r->refresh();
  return r;
}

// The stored state is read afresh on every call, so a change made elsewhere shows at the next
// refresh.
bool CoherenceIntroResetButton::hasState() {
  auto suite = UserDefaults::suite(kelto::CoherenceIntroReset::suite);
  return kelto::CoherenceIntroReset::hasState(suite.get());
}

void CoherenceIntroResetButton::refresh() { button->setEnabled(hasState()); }

// The reset comes before the refresh, so the refresh sees the cleared state and can disable the
// button. The announcement tells VoiceOver users about a result that is otherwise only visible.
void CoherenceIntroResetButton::pressed() {
  auto suite = UserDefaults::suite(kelto::CoherenceIntroReset::suite);
  kelto::CoherenceIntroReset::reset(suite.get());
  refresh();
  ui::NSAccessibility::post(*button, ui::NSAccessibility::Notification::announcementRequested,
                            {"Kesintisiz Mod tanıtımı sıfırlandı"});
}

// Needs no shared pointer to the controller, because none of these controls gets an action here;
// their values are moved by fill and apply of coherenceControls.
std::shared_ptr<ui::NSView> ConfigWindowController::makeSeamlessPage() {
  auto& k = coherenceControls;
  // The reset button is not part of this list, as its enabled state depends on whether there is
  // something to reset and not on whether the configuration can be edited.
  for (auto& c : k.all()) editableControls.push_back(c);
  // Kept in a member because the button on the page refers to this object only weakly.
  introReset = CoherenceIntroResetButton::make();
  auto desktop = makeFormSection(
      "Windows masaüstü",
      {{label("Görev çubuğu:"), k.taskbar},
       noteRow("Kapalıyken Windows görev çubuğu gizlenir; açık pencereler Dock menüsünde listelenir."),
       {label("Çalışma alanı:"), k.workArea},
       noteRow("Windows'ta büyütülen pencereler Mac menü çubuğu ile Dock arasındaki alanı kullanır.")});
  auto notes = makeFormSection(
      "Bildirimler ve sistem tepsisi",
      {{label("Bildirimler:"), k.notifications},
       noteRow("Windows uygulamalarının bildirimleri Mac Bildirim Merkezi'nde görünür; tıklayınca ilgili uygulama öne "
               "gelir."),
       {label("Sistem tepsisi:"), k.tray},
       {label("Etkin:"), k.integrationScope.popup},
       noteRow("Bildirimler ve sistem tepsisi için geçerlidir. Windows'ta Tavrin Araçları (protokol 5) gerekir; "
               "değişiklik VM yeniden başlatılınca geçerli olur.")});
  // The order on the page is set by these rows alone, so rows can be moved without touching the
  // order that all() returns.
  auto windows = makeFormSection(
      "Pencereler",
      {{label("Görünüm:"), k.shadow},
       {nullptr, k.border},
       {label("Geçiş:"), k.animation},
       noteRow("Sistem Ayarları'nda Hareketi Azalt açıksa animasyon gösterilmez."),
       {label("Tam ekran:"), k.fullscreen},
       noteRow("Oyun ya da sunum gibi ekranı kaplayan bir Windows uygulaması açılınca menü çubuğu ve Dock gizlenir; "
               "uygulama kapanınca ya da küçülünce geri gelir.")});
  auto mouse = makeFormSection(
      "Fare",
      {{label("İmleç:"), k.cursorStyle.popup},
       noteRow("Mac görünümünde Windows'un standart imleçleri (ok, metin, el, boyutlandırma…) Mac imleçleriyle "
               "gösterilir; uygulamaların kendi imleçleri olduğu gibi kalır. Pencere görünümünde ve Kesintisiz Mod'da "
               "geçerlidir; değişiklik VM yeniden başlatılınca uygulanır.")});
  auto dock = makeFormSection(
      "Dock", {{label("Simge:"), k.dockIcons}, {label("Dock menüsü:"), k.dockGroup}, {label("Dikkat:"), k.bounce}});
  auto mac = makeFormSection(
      "Mac ile bütünleşme",
      {{label("Uygulamalar:"), k.appShims},
       noteRow("Windows Başlat menüsündeki uygulamalar için ~/Applications/kelto Windows Uygulamaları altında "
               "kısayollar oluşturulur: Launchpad ve Spotlight'ta görünür, Finder'da \"Birlikte Aç\" ve Hizmetler › "
               "Windows'ta Aç / Windows'a Gönder ile dosya açılır. VM kapalıysa kısayol onu Kesintisiz Mod'da "
               "başlatır.")});
  // The page receives only the inner button; the object that handles its press stays with the
  // controller.
  auto trouble = makeFormSection(
      "Sorun giderme",
      {{label("Denemeyi bırak:"), k.retries.popup},
       noteRow("Açılışta Kesintisiz Mod art arda başlatılamazsa (ör. Windows sürekli yeniden başlıyorsa) VM pencerede "
               "kalır ve bir uyarı bandı gösterilir. Değişiklikler VM bir sonraki başlatılışında geçerli olur. Bazı "
               "seçenekler Windows'ta güncel Tavrin Araçları gerektirir."),
       {label("Tanıtım:"), introReset->button},
       noteRow("Kesintisiz Mod'a ilk girişte kısa bir tanıtım gösterilir. Sıfırlarsanız bir sonraki girişte yeniden "
               "açılır; VM penceresinde Yardım › Kesintisiz Mod Tanıtımı… ile her zaman açılabilir.")});
  return makeFormPage({desktop, notes, windows, mouse, dock, mac, trouble});
}

}  // namespace tavrin
