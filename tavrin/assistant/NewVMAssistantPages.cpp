// The five pages of the assistant. Each builder reads the assistant's state, stores the
// controls the handlers update later and wires them to the handlers; none changes state except
// the name page's proposal of a name.
#include <filesystem>

#include "core/creation/ExistingDiskImport.h"
#include "core/library/VMBundle.h"
#include "networking/NetdClient.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/ColumnView.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/NewVMAssistant.h"

namespace tavrin {

namespace {
// Work that replaces the control which started it runs on the next turn of the main queue, after
// the control's event has been handled.
void later(std::function<void()> work) { runloop::DispatchQueue::main()->async(std::move(work)); }

using ViewList = std::vector<std::shared_ptr<ui::NSView>>;

// A grid caption: secondary text ending at the trailing edge of the caption column.
std::shared_ptr<ui::NSTextField> caption(const std::string& text) {
  auto c = label(text);
  c->setAlignment(ui::NSTextField::Alignment::right);
  c->setTextColor(SystemColor::secondaryLabel);
  return c;
}

// Keeps only the last path component, so "/Users/me/win11.iso" becomes "win11.iso". A path that
// ends in a slash gives an empty string.
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// One row of the tile table below. The pointers refer to string literals, so nothing here owns or
// frees them.
struct SourceTileText {
  NewVMAssistant::SourceKind kind;
  const char* symbol;
  const char* title;
  const char* subtitle;
};
// Row order is the order of the tiles on screen, and the row index is what the arrow handler
// passes to moveKindSelection. A new kind needs more than a row: makeSourcePage treats whatever is
// neither iso nor blank as an existing disk.
const SourceTileText kSourceTiles[] = {
    {NewVMAssistant::SourceKind::iso, "opticaldisc", "ISO görüntüsünden yükle",
     "Kurulum DVD'si görüntüsünden yeni bir Windows kurun"},
    {NewVMAssistant::SourceKind::blank, "externaldrive.badge.plus", "Boş disk",
     "Kurulum medyası olmadan yeni, boş bir sanal makine"},
    {NewVMAssistant::SourceKind::disk, "internaldrive", "Mevcut diski ekle",
     "Kurulu .raw diski kullanın ya da qcow2/VHDX/Parallels/UTM diskini çevirin"},
};
}  // namespace

// --- Source ------------------------------------------------------------------------------

std::shared_ptr<ui::NSView> NewVMAssistant::makeSourcePage() {
  // The handlers capture a weak reference because the assistant itself stores the controls that
  // hold them; a strong one would form a cycle and keep both alive. Each handler locks it first
  // and does nothing when the assistant is already gone.
  auto self = weakSelf();
  ViewList tiles;
  // Holds the same tiles as the list above under their concrete type, which alignTitles needs,
  // while row takes plain views.
  std::vector<std::shared_ptr<TileView>> made;
  for (size_t i = 0; i < std::size(kSourceTiles); ++i) {
    auto& t = kSourceTiles[i];
    auto tile = TileView::make(t.symbol, t.title, t.subtitle, 36, 220, 150);
    tile->setSelected(t.kind == kind);
    auto k = t.kind;
    // These rebuild the page the tile sits on: they run once the event is over.
    tile->onClick = [self, k] { later([self, k] { if (auto s = self.lock()) s->selectKind(k); }); };
    tile->onDoubleClick = [self] { later([self] { if (auto s = self.lock()) s->next(); }); };
    // The step comes with this tile's own index, captured by value, so the move can be counted
    // from the tile that received the key.
    tile->onArrow = [self, i](int by) { later([self, i, by] { if (auto s = self.lock()) s->moveKindSelection(by, i); }); };
    // This list is only appended to here, so it has to be empty before the page is built again, or
    // it would still hold tiles of the previous page.
    sourceTiles.emplace_back(k, tile);
    tiles.push_back(tile);
    made.push_back(tile);
  }
  // Called once all the tiles exist, because the common title height depends on how the texts of
  // the whole set wrap.
  TileView::alignTitles(made);
  auto tileRow = row(tiles, 16);

  // The text is empty now and arrives through refreshSourceLabel at the end, so the frame is given
  // a fixed size instead of following the text. Cutting in the middle keeps both the start of a
  // long path and its file name readable.
  sourcePathLabel = label("", ui::NSFont::systemFontOfSize(11), 600, ui::NSLineBreakMode::byTruncatingMiddle);
  sourcePathLabel->setTextColor(SystemColor::secondaryLabel);
  sourcePathLabel->setFrameSize(CGSize{600, 18});
  sourceIssue = InlineIssueView::make(600);

  // Each branch creates just the controls its source needs: isoPopup for an ISO, chooseButton and
  // dropZone for an ISO or a disk, none of them for a blank disk. Code that uses these members has
  // to go by the current kind.
  std::shared_ptr<ui::NSView> section;
  if (kind == SourceKind::iso) {
    // The line states how many images were found, so two of them read "… 2 ISO görüntüsü
    // bulundu:". An empty list gives a hint to choose or drop a file instead; the popup and the
    // button are shown in both cases.
    std::string found = detectedISOs.empty()
                            ? std::string("İndirilenler klasöründe ISO bulunamadı — bir dosya seçin ya da buraya sürükleyin.")
                            : "İndirilenler klasöründe " + std::to_string(detectedISOs.size()) + " ISO görüntüsü bulundu:";
    isoPopup = ui::NSPopUpButton::make();
    isoPopup->setFrameSize(CGSize{380, 26});
    isoPopup->setAccessibilityLabel("ISO görüntüsü");
    // The action is only a name. The control sends it to its target, and setActionHandler ties the
    // same name to the lambda, so the two strings must stay identical or the choice reaches no
    // handler.
    isoPopup->action = "isoPicked:";
    isoPopup->target = self;
    setActionHandler("isoPicked:", [self](ui::NSObject*) { if (auto s = self.lock()) s->isoPicked(); });
    chooseButton = ui::NSButton::make("Seç…", "chooseISO:");
    chooseButton->target = self;
    chooseButton->setToolTip("Dosya seç (" + ui::shortcutText("o") + ")");
    chooseButton->setFrameSize(CGSize{80, 28});
    // Command-O belongs to whichever choose button the page shows; the disk branch binds the same
    // key to its own button. The tooltip spells out this shortcut, so the letter has to change in
    // both places.
    window_->keys.add(chooseButton, "o", ui::NSEventModifierFlag::command);
    setActionHandler("chooseISO:", [self](ui::NSObject*) { if (auto s = self.lock()) s->chooseISO(); });
    dropZone = FileDropView::make("Görüntü dosyasını buraya sürükleyin (.iso, .img)");
    // A dropped file goes to setISO by its path. Unlike the disk branch, this one leaves the drop
    // view's set of extensions at its default.
    dropZone->onDrop = [self](const std::string& url) { if (auto s = self.lock()) s->setISO(url); };
    // A wider gap sets the drop zone apart from the chosen file and its check.
    section = ColumnView::make({ColumnView::make({label(found, ui::NSFont::systemFontOfSize(12), 692),
                                                  row({isoPopup, chooseButton}, 8), sourcePathLabel, sourceIssue},
                                                 8),
                                dropZone},
                               14);
  } else if (kind == SourceKind::blank) {
    auto note = label("Yeni bir seyrek disk oluşturulur; kurulum medyası takılmaz. İşletim sistemini sonra "
                      "Yapılandırma > Donanım'dan bir ISO takarak ya da ağdan kurabilirsiniz.",
                      ui::NSFont::systemFontOfSize(12), 600);
    note->setTextColor(SystemColor::secondaryLabel);
    // A blank disk has no file, so the path label is not placed in this section. The object still
    // exists for the refreshSourceLabel call below, which runs for every kind.
    section = ColumnView::make({note, sourceIssue}, 8);
  } else {
    chooseButton = ui::NSButton::make("Seç…", "chooseDisk:");
    chooseButton->target = self;
    chooseButton->setToolTip("Dosya seç (" + ui::shortcutText("o") + ")");
    chooseButton->setFrameSize(CGSize{80, 28});
    window_->keys.add(chooseButton, "o", ui::NSEventModifierFlag::command);
    setActionHandler("chooseDisk:", [self](ui::NSObject*) { if (auto s = self.lock()) s->chooseDisk(); });
    auto note = label(".raw disk kopyalanmaz ya da taşınmaz; yanındaki \"<ad>-vars.fd\" NVRAM dosyası varsa o da "
                      "kullanılır. qcow2 (QEMU/UTM), VHDX (Hyper-V), Parallels (.hds/.hdd/.pvm) ve UTM (.utm) "
                      "diskleri yeni VM paketinin içine ham diske çevrilir; özgün dosyaya dokunulmaz.",
                      ui::NSFont::systemFontOfSize(11), 692);
    note->setTextColor(SystemColor::tertiaryLabel);
    dropZone = FileDropView::make("Disk görüntüsünü ya da .pvm/.utm paketini buraya sürükleyin");
    // The drop zone accepts the extension list of ExistingDiskImport, copied into a set, so a
    // further disk format is added there and not on this page.
    dropZone->allowedExtensions = std::set<std::string>(kelto::ExistingDiskImport::pickerExtensions.begin(),
                                                        kelto::ExistingDiskImport::pickerExtensions.end());
    dropZone->onDrop = [self](const std::string& url) { if (auto s = self.lock()) s->setDisk(url); };
    section = ColumnView::make(
        {ColumnView::make({row({label("Disk görüntüsü:", ui::NSFont::systemFontOfSize(12)), chooseButton}, 8),
                           sourcePathLabel, sourceIssue, note},
                          8),
         dropZone},
        14);
  }
  // The source's check takes room only while it shows: the page reflows around it.
  std::shared_ptr<ui::NSView> page = ColumnView::make({tileRow, section}, 22);
  // The refreshes come last because they work on controls stored above. The popup exists only for
  // an ISO source, hence the condition; the label exists for all kinds.
  if (kind == SourceKind::iso) refreshISOPopup();
  refreshSourceLabel();
  return page;
}

std::shared_ptr<ui::NSView> NewVMAssistant::labeled(std::shared_ptr<ui::NSView> control,
                                                    std::shared_ptr<ui::NSView> issue) {
  // Stacks a control over the view that reports its problem, 4 points apart. The callers keep
  // their own pointer to the issue view in a member, so handlers can show or clear a message after
  // the page is built.
  return ColumnView::make({std::move(control), std::move(issue)}, 4);
}

// --- Name and location ---------------------------------------------------------------------

std::shared_ptr<ui::NSView> NewVMAssistant::makeNamePage() {
  auto self = weakSelf();
  // A name is proposed only while there is none, so a name already entered survives leaving the
  // page and coming back. A name that was cleared is replaced by a fresh proposal on the next
  // build.
  if (name.empty()) name = kelto::NewVMRequest::suggestedName(source(), existingNames());
  nameField = ui::NSTextField::make(name);
  nameField->setFont(ui::NSFont::systemFontOfSize(15));
  nameField->setFrameSize(CGSize{340, 26});
  nameField->placeholderString = "Sanal makine adı";
  nameField->setAccessibilityLabel("Ad");
  nameField->onTextChange = [self](const std::string&) { if (auto s = self.lock()) s->nameTextDidChange(); };
  nameIssue = InlineIssueView::make(420);
  bundleLabel = label("", ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 460, ui::NSLineBreakMode::byTruncatingMiddle);
  bundleLabel->setTextColor(SystemColor::secondaryLabel);
  bundleLabel->setFrameSize(CGSize{460, 18});
  // Has to follow the creation of bundleLabel, which is empty until this call. Later edits reach
  // the assistant through nameTextDidChange.
  refreshBundleLabel();

  std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>> rows{
      {caption("Ad:"), labeled(nameField, nameIssue)},
      {caption("VM paketi:"), bundleLabel},
  };
  // An existing disk leaves no location to choose: it is either used where it lies or converted
  // into the package. These rows are therefore plain text, and diskLocationPopup and freeLabel are
  // created only in the other branch.
  if (kind == SourceKind::disk) {
    if (diskURL_) {
      std::string path = abbreviatingWithTilde(*diskURL_);
      // A conversion writes a new disk.raw in the package and comes with new NVRAM, whatever lies
      // beside the original. In the other case, including when no decision has been made, the disk
      // is described as used in place.
      if (diskDecision_ && diskDecision_->kind == kelto::ExistingDiskDecision::Case::convert) {
        auto disk = label(path + " (" + std::string(kelto::title(diskDecision_->format)) + " → VM paketinde disk.raw)",
                          ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 460, ui::NSLineBreakMode::byTruncatingMiddle);
        disk->setTextColor(SystemColor::secondaryLabel);
        rows.push_back({caption("Disk:"), disk});
        rows.push_back({caption("NVRAM:"), label("Yeni (VM paketinde)")});
      } else {
        auto disk = label(path + " (yerinde kullanılır)", ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 460,
                          ui::NSLineBreakMode::byTruncatingMiddle);
        disk->setTextColor(SystemColor::secondaryLabel);
        rows.push_back({caption("Disk:"), disk});
        // The bare name "vars.fd" means the package gets its own NVRAM file. Any other result is
        // shown as the -vars.fd file found next to the disk.
        bool fresh = kelto::NewVMRequest::varsPath(*diskURL_) == "vars.fd";
        rows.push_back({caption("NVRAM:"), label(fresh ? "Yeni (VM paketinde)" : "Diskin yanındaki -vars.fd dosyası")});
      }
    }
  } else {
    diskLocationPopup = ui::NSPopUpButton::make();
    diskLocationPopup->setFrameSize(CGSize{340, 26});
    // Both lists run parallel to the menu items, so the selected index looks up a tag and a
    // folder. With a chosen folder the tags are 0, 0, -1, 1; without one they are 0, -1, 1. They
    // are cleared first because a rebuilt page makes a new menu and old entries would shift every
    // lookup.
    diskLocationTags.clear();
    diskLocationURLs.clear();
    diskLocationPopup->setAccessibilityLabel("Disk konumu");
    diskLocationPopup->addItemWithTitle("VM paketinin içinde (disk.raw)");
    diskLocationPopup->setImageOfItemAtIndex(0, ui::systemSymbolImage("shippingbox"));
    diskLocationTags.push_back(0);
    // No folder stands for the inside of the VM package. The entry that opens a chooser has none
    // either, so the tag is what tells the two apart.
    diskLocationURLs.push_back(std::nullopt);
    if (diskFolder) {
      diskLocationPopup->addItemWithTitle(abbreviatingWithTilde(*diskFolder));
      diskLocationPopup->setImageOfItemAtIndex(1, ui::systemSymbolImage("folder"));
      diskLocationTags.push_back(0);
      diskLocationURLs.push_back(diskFolder);
    }
    diskLocationPopup->addSeparatorItem();
    // A separator takes up a menu index as well. Without its own entry in both lists, the item
    // after it would read the wrong tag and run past the end.
    diskLocationTags.push_back(-1);
    diskLocationURLs.push_back(std::nullopt);
    diskLocationPopup->addItemWithTitle("Başka bir klasör…");
    diskLocationTags.push_back(1);
    diskLocationURLs.push_back(std::nullopt);
    // Index 1 is the chosen folder only when diskFolder is set; otherwise that position holds the
    // separator, and the package item at 0 is selected.
    diskLocationPopup->selectItemAtIndex(diskFolder ? 1 : 0);
    diskLocationPopup->action = "diskLocationPicked:";
    diskLocationPopup->target = self;
    setActionHandler("diskLocationPicked:",
                     [self](ui::NSObject*) { later([self] { if (auto s = self.lock()) s->diskLocationPicked(); }); });
    freeLabel = label("", ui::NSFont::systemFontOfSize(11), 440);
    freeLabel->setTextColor(SystemColor::secondaryLabel);
    // Room for two lines: the warning about a small volume needs both.
    freeLabel->setFrameSize(CGSize{440, 36});
    // Wrapping makes use of the second line that the fixed height reserves; the text itself is
    // filled in by refreshFreeSpace once the label is in place.
    freeLabel->setWraps(true);
    rows.push_back({caption("Disk konumu:"), column({diskLocationPopup, freeLabel}, 4)});
    refreshFreeSpace();
  }
  return captionGrid(rows, 12, 12);
}

// --- Resources ---------------------------------------------------------------------------

std::shared_ptr<ui::NSView> NewVMAssistant::makeResourcesPage() {
  auto self = weakSelf();
  ViewList tiles;
  auto& presets = kelto::VMPresets::allCases();
  // An index loop rather than a range loop, because the arrow handler needs the tile's position.
  // The preset is copied into p, so the lambdas do not refer to the loop's state.
  for (size_t i = 0; i < presets.size(); ++i) {
    auto p = presets[i];
    auto tile = TileView::make(std::string(kelto::VMPresets::symbol(p)), std::string(kelto::VMPresets::displayName(p)),
                               std::string(kelto::VMPresets::detail(p)), 26, 160, 112);
    tile->setSelected(p == preset);
    // These handlers run inside the tile's own event, without later(). They must therefore leave
    // the tiles in place; work that rebuilds the page has to be deferred as on the source page.
    tile->onClick = [self, p] { if (auto s = self.lock()) s->presetChosen(p); };
    tile->onArrow = [self, i](int by) { if (auto s = self.lock()) s->movePresetSelection(by, i); };
    presetTiles.emplace_back(p, tile);
    tiles.push_back(tile);
  }

  // The processor and memory popups share this handler. It receives no hint about which of them
  // changed, so resourceEdited has to work from both.
  setActionHandler("resourceEdited:", [self](ui::NSObject*) { if (auto s = self.lock()) s->resourceEdited(); });
  cpuPopup = ui::NSPopUpButton::make();
  cpuPopup->setAccessibilityLabel("İşlemci");
  cpuPopup->setFrameSize(CGSize{160, 26});
  cpuTags.clear();
  // Item n-1 stands for n cores, and cpuTags records the same number at the same index. With a
  // limit of 8 the menu runs from "1 çekirdek" at index 0 to "8 çekirdek" at index 7.
  for (int64_t n = 1; n <= host.maxCPUs(); ++n) {
    cpuPopup->addItemWithTitle(std::to_string(n) + " çekirdek");
    cpuTags.push_back(n);
  }
  cpuPopup->action = "resourceEdited:";
  cpuPopup->target = self;

  // The sizes the settings window offers too; the assistant's own size is always within them.
  const kelto::VMMemoryRange range = host.memoryRange();
  memPopup = ui::NSPopUpButton::make();
  memPopup->setAccessibilityLabel("Bellek");
  memPopup->setFrameSize(CGSize{160, 26});
  memTags.clear();
  for (int64_t v : range.choices(memoryMB)) {
    // A size above the host's maximum is skipped before either the menu or memTags receives it, so
    // the two keep matching indices.
    if (v > range.maxMB) continue;
    // The division drops any fraction: 6144 MB shows as 6 GB, and 6656 MB would show as 6 GB too.
    // The tag keeps the exact megabytes, so the value used is not rounded.
    memPopup->addItemWithTitle(std::to_string(v / 1024) + " GB");
    memTags.push_back(v);
  }
  memPopup->action = "resourceEdited:";
  memPopup->target = self;
  cpuIssue = InlineIssueView::make(420);
  memIssue = InlineIssueView::make(420);

  std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>> rows{
      {caption("İşlemci:"), labeled(cpuPopup, cpuIssue)},
      {caption("Bellek:"), labeled(memPopup, memIssue)},
  };
  // The size of an existing disk is already settled, so the field, the stepper and diskIssue are
  // created only for a new one. Code that updates them has to allow for their absence.
  if (kind != SourceKind::disk) {
    diskField = ui::NSTextField::make(diskText);
    diskField->setAccessibilityLabel("Disk boyutu (GB)");
    diskField->setFrameSize(CGSize{70, 24});
    diskField->setAlignment(ui::NSTextField::Alignment::right);
    diskField->onTextChange = [self](const std::string&) { if (auto s = self.lock()) s->diskTextDidChange(); };
    diskStepper = ui::NSStepper::make(1, 4096, 16);
    diskStepper->setAccessibilityLabel("Disk boyutu");
    diskStepper->setFrameSize(CGSize{20, 26});
    // The stepper starts from the number diskGB while the field shows the string diskText. The
    // size is held in both forms, so a change through one control has to be carried over to the
    // other.
    diskStepper->setDoubleValue(double(diskGB));
    diskStepper->action = "diskStepped:";
    diskStepper->target = self;
    setActionHandler("diskStepped:", [self](ui::NSObject*) { if (auto s = self.lock()) s->diskStepped(); });
    diskIssue = InlineIssueView::make(420);
    auto gbNote = label("GB — seyrek dosya: yalnızca yazılan kadar yer kaplar", ui::NSFont::systemFontOfSize(11));
    gbNote->setTextColor(SystemColor::secondaryLabel);
    auto diskRow = row({diskField, diskStepper, gbNote}, 6);
    rows.push_back({caption("Disk:"), labeled(diskRow, diskIssue)});
  }
  networkPopup = ui::NSPopUpButton::make();
  networkPopup->setAccessibilityLabel("Ağ");
  networkPopup->setFrameSize(CGSize{220, 26});
  auto& modes = kelto::allVMNetworkModes();
  for (auto m : modes) networkPopup->addItemWithTitle(kelto::displayName(m));
  auto it = std::find(modes.begin(), modes.end(), network);
  // The menu follows the order of allVMNetworkModes, so the position in that list is the item
  // index. A mode missing from the list selects the first item instead of an index past the end.
  networkPopup->selectItemAtIndex(it == modes.end() ? 0 : int(it - modes.begin()));
  networkPopup->action = "networkPicked:";
  networkPopup->target = self;
  setActionHandler("networkPicked:", [self](ui::NSObject*) { if (auto s = self.lock()) s->networkPicked(); });
  rows.push_back({caption("Ağ:"), networkPopup});

  // Suggests half the host's memory in whole GB, at most 8, and 2 GB for a host under 4096 MB. A
  // host with 8192 MB gets 8192 / 2048 = 4; one with 32768 MB computes 16 and is held to 8.
  int64_t recommendedGB = host.memoryMB < 4096 ? 2 : std::min<int64_t>(host.memoryMB / 2048, 8);
  std::string note = "Bu Mac: " + std::to_string(host.cores) + " çekirdek, " + std::to_string(host.memoryMB / 1024) +
                     " GB bellek — VM için en çok " + std::to_string(host.maxCPUs()) + " çekirdek, " +
                     std::to_string(host.maxMemoryMB() / 1024) + " GB. Windows 11 için önerilen: " +
                     std::to_string(std::min<int64_t>(host.maxCPUs(), 4)) + " çekirdek, " +
                     std::to_string(recommendedGB) + " GB, " + std::to_string(128) + " GB disk.";
  hostNote = label(note, ui::NSFont::systemFontOfSize(11), 692);
  hostNote->setTextColor(SystemColor::tertiaryLabel);
  auto page = ColumnView::make({row(tiles, 12), captionGrid(rows, 10, 12), hostNote}, 18);
  // Last, because the processor and memory popups were filled without choosing an item and the
  // issue views are still empty. It needs all the controls of this page to exist.
  syncResourceControls();
  return page;
}

// --- Options -----------------------------------------------------------------------------

std::shared_ptr<OptionCardView> NewVMAssistant::optionCard(const std::string& symbol, const std::string& title,
                                                           const std::string& detail, bool isOn, bool enabled,
                                                           const ui::Selector& action) {
  // The height of 64 is provisional; the real one is set below, once the detail text has been laid
  // out and may have wrapped.
  auto card = OptionCardView::make(CGRect(0, 0, 692, 64));
  card->icon = SymbolImageView::make(symbol, 20);
  card->icon->setTint(enabled ? SystemColor::controlAccent : SystemColor::tertiaryLabel);
  card->checkbox = ui::NSButton::checkbox(title, action);
  card->checkbox->target = weakSelf();
  card->checkbox->setFont(ui::NSFont::systemFontOfSize(13, ui::NSFontWeight::medium));
  card->checkbox->setFrameSize(CGSize{580, 22});
  card->checkbox->setState(isOn ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
  // A card that is not available keeps its place and its explanation but cannot be ticked, and its
  // icon turns grey. The caller decides what isOn means in that case; the options page passes
  // false.
  card->checkbox->setEnabled(enabled);
  card->detail = label(detail, ui::NSFont::systemFontOfSize(11), 580);
  card->detail->setTextColor(SystemColor::secondaryLabel);
  auto text = column({card->checkbox, card->detail}, 3);
  auto content = row({card->icon, text}, 12);
  // The card is 24 points taller than its content, 12 below through the origin and 12 above.
  // Content 48 points high thus gives a card of 72.
  card->setFrameSize(CGSize{692, content->frame().height() + 24});
  content->setFrameOrigin({14, 12});
  card->addSubview(content);
  return card;
}

std::shared_ptr<ui::NSView> NewVMAssistant::makeOptionsPage() {
  auto self = weakSelf();
  // Reads the tick from the control that sent the action. A null sender or one that is not a
  // button counts as off, since the cast then yields null.
  auto isOn = [](ui::NSObject* sender) {
    auto* b = dynamic_cast<ui::NSButton*>(sender);
    return b && b->state() == ui::NSControlStateValue::on;
  };
  setActionHandler("autoToggled:", [self, isOn](ui::NSObject* s) {
    // The state is read during the event, and only the resulting bool goes into the deferred call.
    // The sender is a bare pointer and may be gone by then, because this toggle also affects the
    // tools card and its page is replaced.
    bool on = isOn(s);
    later([self, on] { if (auto a = self.lock()) a->autoToggled(on); });
  });
  setActionHandler("toolsToggled:", [self, isOn](ui::NSObject* s) { if (auto a = self.lock()) a->toolsToggled(isOn(s)); });
  setActionHandler("autostartToggled:",
                   [self, isOn](ui::NSObject* s) { if (auto a = self.lock()) a->autostartToggled(isOn(s)); });

  std::string autoDetail;
  bool autoOn = false, autoEnabled = false;
  // Three cases in order: a source without an installer, a setup CD that was not found, and the
  // usable one. The first two show the card off and disabled but leave autoInstall untouched, so
  // an earlier choice returns with an ISO source.
  if (kind != SourceKind::iso) {
    autoDetail = "Yalnızca ISO görüntüsünden kurulumda kullanılabilir.";
  } else if (!setupISO) {
    autoDetail = "Kurulum CD'si bulunamadı (tools/unattend/out/kelto-setup-d1.iso ya da $KELTO_SETUP_ISO).";
  } else {
    autoDetail = "Sıfır dokunuş kurulum CD'si (" + fileName(*setupISO) +
                 ") ikinci CD yuvasına takılır: autounattend + sürücüler, yerel hesapla otomatik giriş.";
    autoOn = autoInstall;
    autoEnabled = true;
  }
  // The setup CD and the tools CD compete for the second CD slot, and the setup CD wins. With an
  // ISO source, autoInstall on and a setup CD found, the tools card is off and disabled even
  // though attachTools keeps its value.
  bool setupTakesSlot = kind == SourceKind::iso && autoInstall && setupISO;
  std::string toolsDetail;
  // A missing tools CD is reported before an occupied slot, since freeing the slot would not help
  // without the CD.
  if (!toolsISO)
    toolsDetail = "Araçlar CD'si bulunamadı (tools/guest-tools/out/kelto-tools.iso ya da $KELTO_TOOLS_ISO).";
  else if (setupTakesSlot)
    toolsDetail = "Otomatik kurulum CD'si ikinci yuvayı kullanır ve sürücüleri zaten kurar; araçlar sonra "
                  "Yapılandırma'dan takılabilir.";
  else
    toolsDetail = "Sürücüler ve misafir ajanı (pano, paylaşılan klasörler, çözünürlük) içeren CD ikinci yuvaya takılır.";
  bool toolsEnabled = toolsISO && !setupTakesSlot;

  // The whole list is replaced, so no card of an earlier build remains. The action names must
  // match the three handlers registered above.
  optionCards = {
      optionCard("wand.and.stars", "Windows'u otomatik kur (gözetimsiz kurulum)", autoDetail, autoOn, autoEnabled,
                 "autoToggled:"),
      optionCard("shippingbox", "Tavrin Araçları CD'sini tak", toolsDetail, toolsEnabled && attachTools, toolsEnabled,
                 "toolsToggled:"),
      optionCard("power", "Tavrin açılınca otomatik başlat",
                 "Uygulama açıldığında bu sanal makine kapalıysa kendiliğinden başlatılır. Yapılandırma > "
                 "Başlangıç'tan değiştirilebilir.",
                 autostart, true, "autostartToggled:"),
  };
  return column({optionCards[0], optionCards[1], optionCards[2]}, 10);
}

// --- Summary -----------------------------------------------------------------------------

std::shared_ptr<ui::NSView> NewVMAssistant::makeSummaryPage() {
  auto request = makeRequest();
  // Without a complete request there is nothing to list, so a one-point empty view stands in.
  // Returning here also leaves summaryRows and the other summary members as they were.
  if (!request) return ui::NSView::make(CGRect(0, 0, 1, 1));
  auto icon = ui::NSImageView::make();
  icon->setImage(ui::NSApplication::shared().applicationIconImage());
  icon->setFrameSize(CGSize{112, 112});
  summaryIcon = icon;
  // The rows are read from the configuration the request produces, not from the controls, so the
  // page shows the values that creation would work with.
  auto config = request->makeConfig();
  // Rows are appended to a member that the grid below is built from. It must be empty on entry, or
  // the rows of an earlier visit would appear again.
  auto add = [&](const std::string& key, const std::string& value) { summaryRows.emplace_back(key, value); };
  add("Ad:", config.name);
  switch (request->source.kind) {
    case kelto::NewVMSource::Kind::iso:
      add("Kaynak:", "ISO — " + fileName(request->source.path));
      break;
    case kelto::NewVMSource::Kind::existingDisk:
      add("Kaynak:", "Mevcut disk — " + abbreviatingWithTilde(request->source.path));
      // The decision is tested again before it is dereferenced, because the request's flag alone
      // does not prove that a format and a virtual size are known.
      if (request->convertExistingDisk && diskDecision_ &&
          diskDecision_->kind == kelto::ExistingDiskDecision::Case::convert)
        add("Çevirme:", std::string(kelto::title(diskDecision_->format)) + " → ham disk.raw (" +
                            binaryByteCount(diskDecision_->virtualSize) + " sanal, seyrek)");
      break;
    case kelto::NewVMSource::Kind::blank:
      add("Kaynak:", "Boş disk (kurulum medyası yok)");
      break;
  }
  // Only a new disk has a size chosen in the assistant. The full path is shown when a folder was
  // picked; otherwise the disk lies in the package, whose path has its own row.
  if (request->source.kind != kelto::NewVMSource::Kind::existingDisk)
    add("Disk:", std::to_string(request->diskGB) + " GB seyrek — " +
                     (request->diskFolder ? abbreviatingWithTilde(request->diskPath()) : std::string("VM paketinde")));
  add("Profil:", std::string(kelto::VMPresets::displayName(preset)));
  add("İşlemci:", std::to_string(config.cpus) + " çekirdek");
  add("Bellek:", std::to_string(config.memoryMB / 1024) + " GB");
  add("Ağ:", kelto::displayName(config.network));
  add("Otomatik kurulum:",
      request->effectiveAutoInstall() ? "Açık (" + fileName(*request->setupISO) + ", CD 2)" : std::string("Kapalı"));
  add("Araçlar CD'si:",
      request->effectiveAttachTools() ? "Takılı (" + fileName(*request->toolsISO) + ", CD 2)" : std::string("Takılmayacak"));
  add("Otomatik başlat:", config.autostart ? "Açık" : "Kapalı");
  std::string bundleURL = store_.bundleURL(config.name);
  add("Konum:", abbreviatingWithTilde(bundleURL));

  std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>> rows;
  for (auto& [k, v] : summaryRows) rows.push_back({caption(k), label(v, ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 400, ui::NSLineBreakMode::byTruncatingMiddle)});
  ViewList right{captionGrid(rows, 6, 12)};
  // A bundle object made from the planned path and configuration lets the network check run before
  // the VM is created.
  kelto::VMBundle bundle(bundleURL, config);
  // Whether the network helper is installed is asked while the page is built, so a later
  // installation shows only after a rebuild. The message is a warning, and the page adds no row
  // when there is none.
  if (auto message = bundle.networkPreflightMessage(vmnetd::NetdClient::isInstalled(netdSocketPath))) {
    networkIssue = InlineIssueView::make(460);
    networkIssue->setIssue(kelto::ValidationIssue::warning(*message));
    right.push_back(networkIssue);
  }
  auto closing = label("Oluşturulduktan sonra VM Kontrol Merkezi'nde görünür; başlatmak için ▶ düğmesini kullanın.",
                       ui::NSFont::systemFontOfSize(11), 460);
  closing->setTextColor(SystemColor::secondaryLabel);
  right.push_back(closing);
  // The icon stands at the top of the list, not at its middle.
  auto list = column(right, 12);
  double height = std::max(icon->frame().height(), list->frame().height());
  auto page = ui::NSView::make(CGRect(0, 0, icon->frame().width() + 28 + list->frame().width(), height));
  // The y axis points up, so subtracting a view's own height puts its top edge at the top of the
  // page. With the icon at 112 and a list of 300, the icon sits at y = 188 and the list at 0; a
  // list of 80 would sit at 32.
  icon->setFrameOrigin({0, height - icon->frame().height()});
  list->setFrameOrigin({icon->frame().width() + 28, height - list->frame().height()});
  page->addSubview(icon);
  page->addSubview(list);
  return page;
}

}  // namespace tavrin
