/*
 * Runs the settings window of one virtual machine: it creates the controls, lays them out as pages
 * behind a toolbar, loads a stored configuration into them and reads them back into a new one.
 * make creates the controls and the window, buildPages places them, fill sets their values and
 * showPage mounts one page at a time. save calls buildConfig, which gives either a complete
 * configuration or a message with the tab to show it on, and stores the result through the onSave
 * callback. bundle is the last stored state and the base for a save; folders is the window's own
 * working list of shared folders. The full-screen scale goes to user defaults under the bundle's
 * path, apart from the configuration.
 */
#include "platform/ui/SymbolImage.h"
#include "tavrin/settings/ConfigWindowController.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/library/VMSnapshot.h"
#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/GPU3DRecords.h"
#include "networking/NetdClient.h"
#include "networking/NetdProtocol.h"
#include "networking/UserNATForward.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

namespace {
// Stands beside the buttons while the window is read-only; setEditable puts it there and takes it
// away.
const char* const kRunningNote = "VM çalışırken yapılandırma değiştirilemez. Değiştirmek için önce VM'yi kapatın.";

// Strips tabs and line breaks as well as spaces, as pasted port lists may carry them: "
// 5432,8080\n" gives "5432,8080". Blanks inside the text stay.
std::string trimmedAll(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(blanks);
  // Text made only of blanks has to leave here: the last-character search would find nothing
  // either, and substr called with npos throws.
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

// Works byte by byte; the unsigned char parameter matters because tolower is undefined for
// negative values, which the bytes of non-ASCII text can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::shared_ptr<ui::NSTextField> field(double width, const std::string& placeholder = {}) {
  auto f = ui::NSTextField::make();
  f->setFrameSize(CGSize{width, 24});
  f->placeholderString = placeholder;
  return f;
}

FormRow windowNoteRow(const std::string& text) { return {nullptr, makeNoteLabel(text)}; }

}  // namespace

// Accepts an optional sign and one to nine ASCII digits, nothing else: "+12" gives 12 and "-7"
// gives -7, while "", "-", "1 2" and "5.5" give nullopt. Callers trim first, since a blank at
// either end is refused.
std::optional<int64_t> parseWholeNumber(const std::string& text) {
  size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  // Nine digits at most keeps stoll far from its overflow exception. Leading zeros count too, so
  // "0000000001" is refused.
  if (i == text.size() || text.size() - i > 9) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  int64_t v = std::stoll(text.substr(i));
  // text[0] exists here, because an empty string has already left at the length check.
  return text[0] == '-' ? -v : v;
}

// --- ISO chooser -------------------------------------------------------------------------

std::shared_ptr<ChooseHandler> ChooseHandler::make(std::shared_ptr<ui::NSTextField> field,
                                                   std::weak_ptr<ui::NSWindow> window) {
  auto h = std::shared_ptr<ChooseHandler>(new ChooseHandler());
  h->field = std::move(field);
  h->window = std::move(window);
  // The handlers are kept by the object they act on, so capturing a strong pointer would make it
  // own itself and never be freed.
  std::weak_ptr<ChooseHandler> weak = h;
  h->setActionHandler("choose", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->choose(); });
  h->setActionHandler("clear", [weak](ui::NSObject*) { if (auto s = weak.lock()) s->clear(); });
  return h;
}

// Changes only the text of the field; the path reaches the configuration when buildConfig reads
// that field. If the window has gone there is nothing to attach the sheet to, and the click does
// nothing.
void ChooseHandler::choose() {
  auto w = window.lock();
  if (!w) return;
  auto panel = ui::NSOpenPanel::openPanel();
  panel->canChooseDirectories = false;
  panel->allowsMultipleSelection = false;
  panel->allowedFileTypes = {"iso"};
  panel->message = "Bir ISO görüntüsü seçin";
  // The completion runs after this method has returned. It holds the field itself, not the
  // handler, so the chosen path can be written even if the handler is gone by then.
  auto f = field;
  panel->beginSheetModalForWindow(w, [f, panel](ui::NSModalResponse code) {
    // Leaving the panel without choosing keeps the path that was there.
    if (code != ui::NSModalResponseOK) return;
    if (auto url = panel->URL()) f->setStringValue(*url);
  });
}

// An empty field is how buildConfig recognises a drive with no image.
void ChooseHandler::clear() { field->setStringValue(""); }

// --- The window --------------------------------------------------------------------------

const std::vector<ConfigWindowController::Tab>& ConfigWindowController::tabs() {
  // The ids tie three things together: they are the toolbar item identifiers, the keys of pages
  // and the tab names in a BuildFailure. The order here is the order in the toolbar. A new entry
  // also needs a page in buildPages, or showPage will ignore it.
  static const std::vector<Tab> list{
      {"genel", "Genel", "gearshape"},
      {"donanim", "Donanım", "cpu"},
      {"paylasim", "Paylaşım", "folder.badge.person.crop"},
      {"baslangic", "Başlangıç/Kapanış", "power"},
      {"kesintisiz", "Kesintisiz", "macwindow.on.rectangle"},
      {"yedekleme", "Yedekleme", "clock.arrow.circlepath"},
  };
  return list;
}

ConfigWindowController::ConfigWindowController(kelto::VMBundle b) : bundle(std::move(b)) {}

// shared_from_this works only once a shared_ptr owns the object, so this can't be called from the
// constructor. make calls it straight after construction.
std::weak_ptr<ConfigWindowController> ConfigWindowController::weakSelf() {
  return std::static_pointer_cast<ConfigWindowController>(shared_from_this());
}

// Gives back a finished window that is not yet on screen and whose editable state has not been
// applied; show does both. The order matters: controls first, then the window, the pages, the
// values, the toolbar and the first page.
std::shared_ptr<ConfigWindowController> ConfigWindowController::make(kelto::VMBundle bundle,
                                                                     const kelto::VMMemoryRange& memory,
                                                                     std::optional<std::string> cloneRefusal) {
  auto c = std::shared_ptr<ConfigWindowController>(new ConfigWindowController(std::move(bundle)));
  c->cloneRefusal = std::move(cloneRefusal);
  // Handlers and targets get this weak pointer. The controller owns both the handlers and the
  // buttons, so a strong one would form a cycle and keep it alive after the window closes.
  auto self = c->weakSelf();
  c->nameField = field(300);
  c->cpuPopup = makeCPUPopup(c->bundle.config.cpus);
  c->memPopup = makeMemoryPopup(c->bundle.config.memoryMB, memory);
  c->reduceEffects = ui::NSButton::checkbox("Windows efektlerini azalt");
  c->gpu3D = ui::NSButton::checkbox("3D hızlandırma (Vulkan/Venus)", "gpu3DToggled");
  c->autoUpdateTools = ui::NSButton::checkbox("Tavrin Araçlarını otomatik güncelle");
  c->audioOut = ui::NSButton::checkbox("Ses çıkışı (Mac hoparlörü)");
  c->audioIn = ui::NSButton::checkbox("Mikrofon (Mac mikrofonu)");
  for (auto& b : {c->reduceEffects, c->gpu3D, c->autoUpdateTools, c->audioOut, c->audioIn})
    b->setFrameSize(CGSize{300, 22});
  c->gpu3D->target = self;
  c->iso1 = field(260, "(yok)");
  c->iso2 = field(260, "(yok)");
  for (auto& iso : {c->iso1, c->iso2}) iso->setLineBreakMode(ui::NSLineBreakMode::byTruncatingMiddle);
  c->forwardField = field(260, "ör. tcp:2222:22, tcp:3389:3389");
  c->loopbackPorts = field(120, "ör. 5432,8080");
  c->note = label("", ui::NSFont::systemFontOfSize(12), 400);
  c->note->setTextColor(SystemColor::systemOrange);
  c->saveButton = ui::NSButton::make("Kaydet", "save");
  c->saveButton->target = self;
  c->cancelButton = ui::NSButton::make("Vazgeç", "cancel");
  c->cancelButton->target = self;
  // The names link controls to handlers: they must match the action strings given to the buttons,
  // popups and toolbar items, or a click finds no handler.
  c->setActionHandler("save", [self](ui::NSObject*) { if (auto s = self.lock()) s->save(); });
  c->setActionHandler("cancel", [self](ui::NSObject*) { if (auto s = self.lock()) s->cancel(); });
  c->setActionHandler("netChanged:", [self](ui::NSObject* sender) { if (auto s = self.lock()) s->netChanged(sender); });
  c->setActionHandler("gpu3DToggled", [self](ui::NSObject*) { if (auto s = self.lock()) s->updateGPU3DStatus(); });
  // onInstallTools is optional; while it is unset the button does nothing.
  c->setActionHandler("installToolsClicked",
                      [self](ui::NSObject*) { if (auto s = self.lock(); s && s->onInstallTools) s->onInstallTools(); });
  // Sharing, startup and backup controls.
  auto box = [](const std::string& title, double width = 420) {
    auto b = ui::NSButton::checkbox(title);
    b->setFrameSize(CGSize{width, 22});
    return b;
  };
  c->shareHome = box("Mac klasörlerini paylaş");
  c->profileOn = box("Ortak profil: Windows klasörlerini Mac klasörlerine yönlendir");
  // Keeps the folder value beside its checkbox, so that fill and buildConfig can go from one to
  // the other without relying on positions.
  for (auto f : kelto::allVMSharedProfileFolders()) c->profileBoxes.emplace_back(f, box(kelto::displayName(f), 120));
  c->profileFullHome = box("Tüm ev klasörünü paylaş (Z:\\Home)");
  c->allMac = box("Tüm Mac dosyaları (Z:\\Mac — Mac'in kökü ve diskler)");
  c->allMacWritable = box("Yazmaya izin ver");
  c->clipboard = box("Paylaşılan pano");
  c->timeSync = box("Saati ve saat dilimini Mac ile eşitle");
  c->shareTable = ui::NSTableView::make();
  c->shareButtons = ui::NSSegmentedControl::make({"+", "−"}, ui::NSSegmentedControl::Tracking::momentary);
  c->shareButtons->setImageForSegment(ui::systemSymbolImage("plus", "Klasör ekle", {13}), 0);
  c->shareButtons->setImageForSegment(ui::systemSymbolImage("minus", "Seçili klasörü kaldır", {13}), 1);
  c->autostart = box("Tavrin açılınca otomatik başlat");
  c->bootSplash = box("Açılış ekranını göster");
  c->autoPause = box("Kullanılmıyorken otomatik duraklat");
  c->disposableBox = box("Deneme modu: değişiklikleri kapanışta at");
  c->updateGuardBox = box("Windows Update kurmadan önce otomatik yedek al");
  c->keepField = field(44);
  // The range 1 to 50 is repeated where fill clamps the stored number and where buildConfig checks
  // the typed one; change all three together.
  c->keepStepper = ui::NSStepper::make(1, 50, 1);
  c->keepLabel = label("görüntü");
  c->keepLabel->setTextColor(SystemColor::label);
  c->setActionHandler("shareButtonPressed:", [self](ui::NSObject*) { if (auto s = self.lock()) s->shareButtonPressed(); });
  c->setActionHandler("profileToggled", [self](ui::NSObject*) { if (auto s = self.lock()) s->profileToggled(); });
  c->setActionHandler("autoPauseToggled", [self](ui::NSObject*) { if (auto s = self.lock()) s->autoPauseToggled(); });
  c->setActionHandler("snapIntervalChanged", [self](ui::NSObject*) { if (auto s = self.lock()) s->updateKeepControls(); });
  c->setActionHandler("keepStepped", [self](ui::NSObject*) { if (auto s = self.lock()) s->keepStepped(); });
  c->setActionHandler("keepTyped", [self](ui::NSObject*) { if (auto s = self.lock()) s->keepTyped(); });
  c->setActionHandler("selectTab:", [self](ui::NSObject* sender) {
    auto s = self.lock();
    // The item's identifier is the page id. A sender that is not a toolbar item is ignored.
    if (auto* item = dynamic_cast<ui::NSToolbarItem*>(sender); s && item) s->showPage(item->itemIdentifier());
  });

  // There is no resizable style: showPage alone sets the size, to suit the page it mounts.
  c->window_ = KeyedWindow::make(CGRect(0, 0, pageWidth, 420), ui::NSWindowStyle::titled |
                                                                  ui::NSWindowStyle::closable |
                                                                  ui::NSWindowStyle::miniaturizable);
  c->window_->setTitle(c->bundle.config.name + " — Yapılandırma");
  // Ownership stays with window_; the window must not release itself on closing as well.
  c->window_->isReleasedWhenClosed = false;
  c->window_->setDelegate(self);
  c->window_->keys.add(c->saveButton, KeyEquivalent::returnKey);
  c->window_->keys.add(c->cancelButton, KeyEquivalent::escapeKey);
  // Needs window_, because the file panel handlers are given it. It must also run before fill,
  // which selects among the popup entries and radio buttons that the pages add.
  c->buildPages();
  c->fill(c->bundle.config);
  auto toolbar = ui::NSToolbar::make("kelto.config.v2");
  toolbar->setDelegate(self);
  // The toolbar is attached before the first showPage, which selects the matching item in it.
  c->window_->setToolbar(toolbar);
  // buildPages mounts no page, so this call puts in the first one and gives the window its real
  // height.
  c->showPage("genel");
  c->window_->center();
  return c;
}

std::shared_ptr<ConfigWindowController> ConfigWindowController::show(kelto::VMBundle bundle, bool editable,
                                                                     std::optional<std::string> cloneRefusal) {
  auto c = make(std::move(bundle), kelto::VMMemoryRange::current(), std::move(cloneRefusal));
  // Comes after make because it walks editableControls, a list that fills up while the pages are
  // built.
  c->setEditable(editable);
  c->showWindow();
  return c;
}

void ConfigWindowController::showWindow() { window_->makeKeyAndOrderFront(); }

// Builds the pages at once, not when first shown. Controls on a page never opened therefore exist
// and hold their values, and buildConfig can read them whichever page is showing.
void ConfigWindowController::buildPages() {
  pages["genel"] = makeGeneralPage();
  pages["donanim"] = makeHardwarePage();
  pages["paylasim"] = makeSharingPage();
  pages["baslangic"] = makeStartupPage();
  pages["yedekleme"] = makeBackupPage();
  pages["kesintisiz"] = makeSeamlessPage();
  // The height of 10 here and for the scroll view is only a start; showPage sets both from the
  // page it mounts.
  pageHost_ = ui::NSView::make(CGRect(0, 0, pageWidth, 10));
  pageScroll_ = ui::NSScrollView::make(CGRect(0, 0, pageWidth, 10));
  pageScroll_->setDocumentView(pageHost_);
  auto content = ui::NSView::make(CGRect(0, 0, pageWidth, 420));
  content->addSubview(pageScroll_);
  // The buttons stand 20 from the right edge and 8 apart, and cover heights 14 to 42. The strip
  // height in showPage is built from the same numbers.
  saveButton->setFrame(CGRect(pageWidth - 20 - 90, 14, 90, 28));
  cancelButton->setFrame(CGRect(saveButton->frame().minX() - 8 - 90, 14, 90, 28));
  // Its text comes later: room for two lines beside the buttons, at most 400 wide.
  note->setWraps(true);
  // Ends 8 points before the cancel button, so that a long message wraps instead of running under
  // it.
  note->setFrame(CGRect(20, 14, std::min(400.0, cancelButton->frame().minX() - 8 - 20), 28));
  // 12 points above the buttons, 20 below the page.
  separator = ui::NSView::make(CGRect(0, saveButton->frame().maxY() + 12, pageWidth, 1));
  separator->setWantsLayer(true);
  separator->layer()->backgroundColor = SystemColor::separator;
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{separator, note, cancelButton, saveButton}) content->addSubview(v);
  window_->setContentView(content);
}

// Swaps the mounted page and resizes the window round it, keeping the top-left corner in place
// where the screen allows. It serves the first display, toolbar clicks and a failed save, which
// opens the tab with the bad value. An id without a page is ignored.
void ConfigWindowController::showPage(const std::string& id) {
  auto it = pages.find(id);
  if (it == pages.end()) return;
  if (auto toolbar = window_->toolbar()) toolbar->setSelectedItemIdentifier(id);
  // The toolbar selection is set before this return, so toolbar and page agree even when the page
  // is already showing.
  if (currentPage == id) return;
  currentPage = id;
  while (!pageHost_->subviews().empty()) pageHost_->subviews().back()->removeFromSuperview();
  auto& page = it->second;
  // The strip below the page, from the top down: separator 1, gap 12, button 28, margin 14, 55 in
  // all. It must match buildPages, where the separator lies at 14 + 28 + 12 = 54 and is 1 high.
  const double buttons = 1 + 12 + 28 + 14;
  const double pageArea = 20 + page->frame().height() + 20;
  auto content = window_->contentView();
  CGRect frame = window_->frame();
  // Heights grow upward, so maxY is the top edge, the one that should stay still while the height
  // changes.
  double top = frame.maxY();
  // At most as tall as the screen leaves room for, under the tool bar and inside the frame the
  // window manager puts round the window.
  double height = pageArea + buttons;
  // Stays empty when there is no screen to ask; the height is then not limited and the position is
  // not corrected.
  std::optional<CGRect> visible;
  if (auto screen = window_->screen() ? window_->screen() : ui::NSScreen::mainScreen()) {
    visible = screen->visibleFrame;
    const double bars = window_->frameRectForContentRect(CGRect(0, 0, pageWidth, 0)).height();
    // Say a page needs 995 and the screen leaves 700 after frame and bars: the content becomes 700
    // high, 645 of it for the scrolling page. The lower limit is 55 + 120 = 175, so some of the
    // page remains visible even on a very low screen.
    height = std::max(buttons + 120, std::min(height, visible->height() - kFrameRoom - bars));
  }
  content->setFrameSize(CGSize{pageWidth, height});
  pageScroll_->setFrame(CGRect(0, buttons, pageWidth, height - buttons));
  // The host keeps the page's full height even where the scroll view is shorter; the difference is
  // what can be scrolled.
  pageHost_->setFrame(CGRect(0, 0, pageWidth, pageArea));
  page->setFrameOrigin({kFormPageInset, 20});
  pageHost_->addSubview(page);
  // A page opens at its top, not where the page before was scrolled to: set as a new document.
  pageScroll_->setDocumentView(nullptr);
  pageScroll_->setDocumentView(pageHost_);
  // The runner may have stored introduction state since the page was last shown.
  if (id == "kesintisiz" && introReset) introReset->refresh();
  // Only the width and height of this rectangle are used, as the size of the window with its title
  // bar and toolbar.
  CGRect next = window_->frameRectForContentRect(CGRect(frame.minX(), 0, pageWidth, height));
  // The top-left corner stays where it was, unless the window would then leave the screen.
  if (visible) {
    // First the title bar is kept below the upper edge, then the bottom above the lower one. For a
    // window at the full allowed height both limits give the same top. They conflict only when the
    // 175 minimum makes it taller than that, and then the second one wins.
    top = std::min(top, visible->maxY() - kTitleBarRoom);
    top = std::max(top, visible->minY() + (kFrameRoom - kTitleBarRoom) + next.height());
  }
  // The origin is the bottom-left corner, hence the top less the new height.
  window_->setFrame(CGRect(frame.minX(), top - next.height(), next.width(), next.height()));
  std::string label = "Yapılandırma";
  for (auto& t : tabs())
    if (t.id == id) label = t.label;
  window_->setTitle(bundle.config.name + " — " + label);
}

// Replaces the stored state and the title but leaves the controls alone, so what the user has
// typed stays. From then on buildConfig starts from the new bundle and the 3D status reads it.
void ConfigWindowController::updateBundle(const kelto::VMBundle& stored) {
  bundle = stored;
  window_->setTitle(bundle.config.name + " — Yapılandırma");
}

// Switches between editing and viewing. The flag is stored first so that the calls below run with
// the new value. The cancel button is not switched here, which leaves a way to close a read-only
// window.
void ConfigWindowController::setEditable(bool editable) {
  isEditable = editable;
  for (auto& c : editableControls) c->setEnabled(editable);
  saveButton->setEnabled(editable);
  shareTable->reloadData();
  updateKeepControls();
  autoPauseToggled();
  updateProfileControls();
  updateCloneControls();
  note->setTextColor(SystemColor::systemOrange);
  // Also removes the message of an earlier failed save when editing is allowed.
  note->setStringValue(editable ? "" : kRunningNote);
}

std::vector<std::string> ConfigWindowController::toolbarDefaultItemIdentifiers(ui::NSToolbar&) {
  std::vector<std::string> ids;
  for (auto& t : tabs()) ids.push_back(t.id);
  return ids;
}

// Gives nullptr for an identifier that is not in tabs(). A click comes back through "selectTab:",
// whose handler reads the identifier from the item.
std::shared_ptr<ui::NSToolbarItem> ConfigWindowController::itemForItemIdentifier(ui::NSToolbar&,
                                                                                 const std::string& identifier, bool) {
  for (auto& t : tabs()) {
    if (t.id != identifier) continue;
    auto item = ui::NSToolbarItem::make(identifier);
    item->label = t.label;
    item->image = ui::systemSymbolImage(t.symbol, t.label);
    item->target = weakSelf();
    item->action = "selectTab:";
    return item;
  }
  return nullptr;
}

// Edits live only in the controls and in folders, so closing is enough to drop them.
void ConfigWindowController::cancel() { window_->close(); }

// onClose runs once at most. The flag is set before the call, so a second close from inside the
// callback does not start it again.
void ConfigWindowController::windowWillClose(ui::NSWindow&) {
  if (closed_) return;
  closed_ = true;
  if (onClose) onClose();
}

// Makes the radio buttons act as one group by setting them all: on for the one clicked, off for
// the rest.
void ConfigWindowController::netChanged(ui::NSObject* sender) {
  for (auto& [mode, radio] : netRadios)
    radio->setState(radio.get() == sender ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
}

// --- Pages -------------------------------------------------------------------------------

std::shared_ptr<ui::NSView> ConfigWindowController::makeGeneralPage() {
  // A control has to be in editableControls for setEditable to switch it; the page builders add
  // theirs as they go.
  editableControls.push_back(nameField);
  auto nameSection = makeFormSection(
      "", {{label("Ad:"), nameField}, windowNoteRow("Ad değişirse VM paketi (…/<ad>.vm) de yeniden adlandırılır.")});
  auto snapshots = bundle.snapshots();
  std::vector<std::pair<std::string, std::string>> env(bundle.config.extraEnv.begin(), bundle.config.extraEnv.end());
  std::string envText;
  // Entries are joined by two spaces, as in "A=1  B=2".
  for (auto& [k, v] : env) envText += (envText.empty() ? "" : "  ") + k + "=" + v;
  // Read once, when the page is built; a later updateBundle does not change these rows.
  infoRows = {
      {"Paket:", abbreviatingWithTilde(bundle.url)},
      {"Günlük:", abbreviatingWithTilde(bundle.url + "/pivla.log")},
      {"Anlık görüntüler:", snapshots.empty() ? std::string("Yok") : std::to_string(snapshots.size()) + " adet"},
      {"Ek ortam:", envText.empty() ? std::string("—") : envText},
  };
  std::vector<FormRow> rows;
  for (auto& [k, v] : infoRows) rows.push_back({label(k), readOnlyLabel(v)});
  return makeFormPage({nameSection, makeFormSection("Bilgi", rows)});
}

// Makes one of two buttons for an ISO field: with choose it opens the file panel, without it the
// field is emptied.
std::shared_ptr<ui::NSButton> ConfigWindowController::makeChooseButton(const std::shared_ptr<ui::NSTextField>& f,
                                                                       const std::string& title, bool choose) {
  auto handler = ChooseHandler::make(f, window_);
  // The button refers to its target weakly, so this list is what keeps the handler alive. Without
  // it the handler would be gone on return and the button dead.
  handlers.push_back(handler);
  auto b = ui::NSButton::make(title, choose ? "choose" : "clear");
  b->target = handler;
  b->setFrameSize(CGSize{70, 26});
  editableControls.push_back(b);
  return b;
}

// The popups pair a visible title with the string form of a value. buildConfig compares those
// strings, such as "basic" or "linux", so titles can be reworded freely but the strings cannot.
std::shared_ptr<ui::NSView> ConfigWindowController::makeHardwarePage() {
  auto self = weakSelf();
  for (auto& r : kelto::VMConfig::resolutionChoices()) resPopup.add(r, r);
  for (auto q : kelto::DisplayQuality::allCases())
    qualityPopup.add(kelto::DisplayQuality::title(q), kelto::DisplayQuality::toString(q));
  for (auto s : kelto::FullScreenScale::allCases())
    fsScalePopup.add(kelto::FullScreenScale::title(s), kelto::FullScreenScale::toString(s));
  for (auto d : kelto::allVMDisplayAdapters()) displayPopup.add(kelto::displayName(d), kelto::toString(d));
  for (auto g : kelto::allVMGuestOSs()) guestOSPopup.add(kelto::displayName(g), kelto::toString(g));
  // These three must stay in the order of UserNATLoopback::Kind, because fill selects the entry by
  // the number of the kind.
  loopbackPopup.add("Kapalı (önerilen)", "off");
  loopbackPopup.add("Tümü", "all");
  loopbackPopup.add("Yalnız şu portlar:", "ports");
  for (auto* p : {&resPopup, &qualityPopup, &fsScalePopup, &displayPopup, &guestOSPopup, &loopbackPopup})
    p->popup->setFrameSize(CGSize{240, 26});
  // The status text depends on the guest system as well, so a change here runs the same update as
  // the 3D checkbox.
  guestOSPopup.popup->action = "gpu3DToggled";
  guestOSPopup.popup->target = self;
  gpu3DStatus = makeNoteLabel("");
  installToolsButton = ui::NSButton::make("Tavrin Araçlarını Kur / Güncelle", "installToolsClicked");
  installToolsButton->target = self;
  installToolsButton->setFrameSize(CGSize{240, 28});

  // installToolsButton is left out on purpose of this list's effect: setEditable's loop does not
  // disable it, so it can be used while the settings are read-only.
  for (auto& c : std::vector<std::shared_ptr<ui::NSControl>>{cpuPopup.popup, memPopup.popup, resPopup.popup,
                                                            qualityPopup.popup, fsScalePopup.popup, reduceEffects,
                                                            guestOSPopup.popup, gpu3D, displayPopup.popup,
                                                            autoUpdateTools, iso1, iso2})
    editableControls.push_back(c);

  auto cpuRow = row({cpuPopup.popup, label("çekirdek")}, 6);
  auto cpuSection = makeFormSection("İşlemci ve bellek", {{label("İşlemci:"), cpuRow}, {label("Bellek:"), memPopup.popup}});
  auto screen = makeFormSection(
      "Ekran",
      {{label("Çözünürlük:"), resPopup.popup},
       windowNoteRow("Windows bu çözünürlükle açılır; değişiklik VM yeniden başlatılınca geçerli olur."),
       {label("Görüntü:"), qualityPopup.popup},
       windowNoteRow("Kalite (önerilen): Retina'da 1:1, en keskin. Dengeli: Windows ~%75 çözünürlükte çizer, Mac "
                     "büyütür (yazı hafif yumuşar). Performans: yarım çözünürlük, en az piksel (yazı belirgin "
                     "pikselleşir). Yazı boyutu değişmez; akıcılık kazancı ölçümlerde küçük ve tutarsız. Pencere kipi "
                     "ve Kesintisiz Mod'da geçerlidir; VM yeniden başlatılınca uygulanır."),
       {label("Tam ekran ölçeği:"), fsScalePopup.popup},
       windowNoteRow("Tam ekranda Windows'un nokta başına çizdiği piksel. Otomatik: Görüntü ayarını izler (Kalite 2x, "
                     "Dengeli 1,5x, Performans 1x). 2x: Retina'nın yerel piksel sayısı, en keskin ve en ağır. "
                     "Ekranın/konuğun desteklemediği boyutta en yakın büyük kip kullanılır. VM yeniden başlatılınca "
                     "uygulanır."),
       {nullptr, reduceEffects},
       windowNoteRow("Saydamlık ve animasyonları kapatır (Performans'ta her zaman). Özgün ayarlar kapatınca geri "
                     "gelir."),
       {label("Konuk sistemi:"), guestOSPopup.popup},
       {nullptr, gpu3D},
       windowNoteRow("Windows: virtio-gpu ekran sürücüsü + Vulkan (Venus, Mac GPU'su). GPU sürücüleri Tavrin Araçları "
                     "ile kendiliğinden kurulur; doğrulanana kadar VM 3D'siz (güvenli kip) açılır. VM yeniden "
                     "başlatılınca geçerli olur. Linux: virtio-gpu + Venus doğrudan açılır (koruma yok)."),
       {nullptr, gpu3DStatus},
       {label("Ekran (3D kapalı):"), displayPopup.popup},
       windowNoteRow("Otomatik: kelto VDisplay sürücüsü (akıcı, Retina, çoklu monitör); sürücü kurulana kadar basit "
                     "çerçeve arabelleği. Basit: Microsoft Basic Display (sorun gidermek için). 3D açıkken 3D ekranı "
                     "kullanılır."),
       {label("Tavrin Araçları:"), autoUpdateTools},
       {nullptr, installToolsButton},
       windowNoteRow("Açıkken VM her açılışta araç CD'sini takar; konuktaki araçlar eskiyse ya da VDisplay/3D "
                     "sürücüsü eksikse kendiliğinden kurar (Windows gerekirse bir kez yeniden başlar).")});

  std::error_code ec;
  std::string disk = bundle.resolve(bundle.config.diskPath);
  struct stat st {};
  std::string sizeText = "Disk dosyası bulunamadı";
  // st_blocks counts units of 512 bytes, so a sparse image shows less in use than its size. A file
  // 64 GiB long with 41943040 blocks takes 41943040 * 512 = 21474836480 bytes, or 20 GiB. If stat
  // fails, the text set above remains.
  if (::stat(disk.c_str(), &st) == 0)
    sizeText = fileByteCount(st.st_size) + " (diskte kullanılan: " + fileByteCount(int64_t(st.st_blocks) * 512) + ")";
  diskSizeLabel = readOnlyLabel(sizeText);
  auto storage = makeFormSection(
      "Depolama", {{label("Sabit disk:"), readOnlyLabel(abbreviatingWithTilde(disk))},
                   {label("Boyut:"), diskSizeLabel},
                   {label("NVRAM:"), readOnlyLabel(abbreviatingWithTilde(bundle.resolve(bundle.config.varsPath)))},
                   {label("CD/DVD 1:"), row({iso1, makeChooseButton(iso1, "Seç…", true),
                                             makeChooseButton(iso1, "Çıkar", false)}, 6)},
                   {label("CD/DVD 2:"), row({iso2, makeChooseButton(iso2, "Seç…", true),
                                             makeChooseButton(iso2, "Çıkar", false)}, 6)},
                   windowNoteRow("CD/DVD 1 kurulum medyası (HV_ISO), CD/DVD 2 ek disk (ör. sürücüler/autounattend).")});

  std::vector<FormRow> net;
  for (auto mode : kelto::allVMNetworkModes()) {
    auto radio = ui::NSButton::radio(mode == kelto::VMNetworkMode::none ? std::string("Yok (ağ bağlantısı kesik)")
                                                                        : kelto::displayName(mode),
                                     "netChanged:");
    radio->target = self;
    radio->setFrameSize(CGSize{260, 22});
    // The mode is stored with its button; fill, netChanged and buildConfig all go through this
    // list.
    netRadios.emplace_back(mode, radio);
    editableControls.push_back(radio);
    // Only the first button carries the label, since the list is still empty at that moment; the
    // others line up below it.
    net.push_back({net.empty() ? label("Bağdaştırıcı:") : nullptr, radio});
  }
  editableControls.push_back(forwardField);
  editableControls.push_back(loopbackPopup.popup);
  editableControls.push_back(loopbackPorts);
  net.push_back(windowNoteRow("Paylaşımlı (NAT): misafir Mac'in internet bağlantısını kullanır. Yalnızca ana "
                              "makine: misafir yalnızca Mac ile konuşur."));
  net.push_back({label("Port yönlendirme:"), forwardField});
  net.push_back(windowNoteRow("Yalnız Paylaşımlı ağda. tcp|udp:Mac portu:misafir portu — Mac'te 127.0.0.1'de "
                              "dinlenir (ör. ssh -p 2222 localhost). Yerel ağa açmak için tcp:0.0.0.0:8080:80. VM "
                              "yeniden başlatılınca geçerli."));
  net.push_back({label("Mac'in yerel servislerine erişim:"), row({loopbackPopup.popup, loopbackPorts}, 6)});
  net.push_back(windowNoteRow("Yalnız Paylaşımlı ağda. Misafir 10.0.2.2 adresinden Mac'te yalnız 127.0.0.1'de "
                              "dinleyen servislere (veritabanı, geliştirme sunucusu…) ulaşabilsin mi? Kapalıyken "
                              "bağlantı reddedilir; DNS ve port yönlendirme etkilenmez. VM yeniden başlatılınca "
                              "geçerli."));
  // A copy set to shared networking, so the warning tells whether that mode would work even if
  // another one is stored. The bundle itself is not touched.
  auto shared = bundle;
  shared.config.network = kelto::VMNetworkMode::shared;
  if (auto message = shared.networkPreflightMessage(vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath)))
  {
    networkWarning = makeNoteLabel("⚠︎ " + *message);
    networkWarning->setTextColor(SystemColor::systemOrange);
    net.push_back({nullptr, networkWarning});
  }
  auto network = makeFormSection("Ağ", net);
  editableControls.push_back(audioOut);
  editableControls.push_back(audioIn);
  auto audio = makeFormSection(
      "Ses", {{label("Çıkış:"), audioOut},
              {label("Giriş:"), audioIn},
              windowNoteRow("Misafire Intel HD Audio aygıtı olarak görünür (Windows'un kendi sürücüsü). Mikrofon ilk "
                            "kullanımda macOS izni ister. Değişiklik VM yeniden başlatılınca geçerli olur.")});
  return makeFormPage({cpuSection, screen, storage, network, audio});
}

// --- Filling -----------------------------------------------------------------------------

void ConfigWindowController::fill(const kelto::VMConfig& c) {
  // Expects the popups and radio buttons to be in place. Values the controls can't show are
  // adapted on the way in: a missing popup entry falls back to the first, and the number of images
  // to keep is clamped.
  auto check = [](const std::shared_ptr<ui::NSButton>& b, bool on) {
    b->setState(on ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
  };
  auto indexOr0 = [](ValuedPopup<std::string>& p, const std::string& value) {
    if (!p.select(value)) p.popup->selectItemAtIndex(0);
  };
  nameField->setStringValue(c.name);
  cpuPopup.select(c.cpus);
  memPopup.select(c.memoryMB);
  // Rebuilt on each fill, so that a special resolution added for an earlier configuration does not
  // stay in the list.
  resPopup.clear();
  for (auto& r : kelto::VMConfig::resolutionChoices()) resPopup.add(r, r);
  // A resolution outside the standard choices gets its own entry. Otherwise buildConfig would read
  // some other selection and a save would change the setting unasked.
  if (!resPopup.select(c.resolution)) {
    resPopup.add(c.resolution, c.resolution);
    resPopup.select(c.resolution);
  }
  indexOr0(qualityPopup, kelto::DisplayQuality::toString(c.displayQuality));
  // This setting is not part of the configuration; it is looked up in user defaults by the
  // bundle's path.
  auto suite = UserDefaults::suite(kelto::FullScreenScale::suite);
  indexOr0(fsScalePopup, kelto::FullScreenScale::toString(kelto::FullScreenScale::load(bundle.url, suite.get())));
  check(reduceEffects, c.reduceGuestEffects);
  check(gpu3D, c.gpu3D);
  indexOr0(displayPopup, kelto::toString(c.display));
  check(autoUpdateTools, c.autoUpdateTools);
  indexOr0(guestOSPopup, kelto::toString(c.guestOS));
  // Reads the 3D checkbox and the guest popup, so both must have been set by now.
  updateGPU3DStatus();
  iso1->setStringValue(c.isoPaths.size() > 0 ? c.isoPaths[0] : "");
  iso2->setStringValue(c.isoPaths.size() > 1 ? c.isoPaths[1] : "");
  for (auto& [mode, radio] : netRadios) check(radio, mode == c.network);
  forwardField->setStringValue(c.portForwards);
  vmnetd::UserNATLoopback loop;
  try {
    loop = vmnetd::UserNATLoopback::parse(c.hostLoopback);
  } catch (...) {
    loop = vmnetd::UserNATLoopback::off();  // an unreadable setting shows as off
  }
  // Uses the enum's number as the index, which relies on the order in which makeHardwarePage adds
  // the entries.
  loopbackPopup.popup->selectItemAtIndex(int(loop.kind));
  // The port field is filled only for a port list; for the other kinds it is left blank.
  loopbackPorts->setStringValue(loop.kind == vmnetd::UserNATLoopback::Kind::ports ? loop.description() : "");
  check(audioOut, c.audioOutput);
  check(audioIn, c.audioInput);
  // From here on the window works on its own copy. buildConfig takes this list in place of the one
  // in the bundle.
  folders = c.sharedFolders;
  shareTable->reloadData();
  check(shareHome, c.shareHomeFolders);
  check(clipboard, c.sharedClipboard);
  check(timeSync, c.timeSync);
  check(profileOn, c.sharedProfile);
  for (auto& [folder, b] : profileBoxes)
    check(b, std::find(c.sharedProfileFolders.begin(), c.sharedProfileFolders.end(), folder) !=
                 c.sharedProfileFolders.end());
  check(profileFullHome, c.sharedProfileFullHome);
  check(allMac, c.shareAllMacFiles);
  check(allMacWritable, c.allMacFilesWritable);
  updateProfileControls();
  check(autostart, c.autostart);
  // Turns a value into its place in the list of cases, or 0 if it is not there; caseAt in
  // buildConfig goes the other way. The third case is shown as index 2 and read back as cases[2].
  auto indexIn = [](const auto& cases, auto value) {
    auto it = std::find(cases.begin(), cases.end(), value);
    return int64_t(it == cases.end() ? 0 : it - cases.begin());
  };
  // Selects by position, so the menu must list the actions in the order of
  // allVMWindowCloseActions().
  closePopup.popup->selectItemAtIndex(int(indexIn(kelto::allVMWindowCloseActions(), c.onWindowClose)));
  startViewPopup.select(indexIn(kelto::allVMStartupViews(), c.startupView));
  check(bootSplash, c.bootSplash);
  coherenceControls.fill(c.coherence);
  check(autoPause, c.autoPause);
  fillAutoPausePopup(c.autoPauseMinutes);
  autoPauseToggled();
  fillBatteryPopup(kelto::VMBatterySaverChoice(c.batterySaver, c.batterySaverThreshold));
  fillSnapshotPopup(c.autoSnapshotHours);
  check(disposableBox, c.disposable);
  check(updateGuardBox, c.updateGuard);
  // A stored 0 shows as 1 and a stored 80 as 50. Field and stepper start from the same number, and
  // the next save writes it.
  int64_t keep = std::clamp<int64_t>(c.autoSnapshotKeep, 1, 50);
  keepField->setStringValue(std::to_string(keep));
  keepStepper->setDoubleValue(double(keep));
  updateKeepControls();
}

// Anything but "linux" counts as Windows, including no selection at all.
kelto::VMGuestOS ConfigWindowController::selectedGuestOS() const {
  auto v = guestOSPopup.selected();
  return v && *v == "linux" ? kelto::VMGuestOS::linux : kelto::VMGuestOS::windows;
}

// Previews how the VM would start with the checkbox and guest system as they stand in the window,
// before anything is saved. With 3D off the line is hidden and nothing is looked up.
void ConfigWindowController::updateGPU3DStatus() {
  bool on = gpu3D->state() == ui::NSControlStateValue::on;
  gpu3DStatus->setHidden(!on);
  if (!on) return;
  auto guest = kelto::GPU3DFiles::guestState(bundle);
  std::optional<kelto::GPU3DGuardState> guard;
  // Guard state counts only if 3D is already on in the stored configuration. For a box just ticked
  // it is left empty, which fits save, where going from off to on resets the guard.
  if (bundle.config.gpu3D) guard = kelto::GPU3DBundle::effectiveGuardState(bundle, std::chrono::system_clock::now());
  gpu3DStatus->setStringValue(kelto::GPU3DGuard::statusText(true, selectedGuestOS(), guest, guard));
  auto mode = kelto::GPU3DGuard::decide(true, selectedGuestOS(), bundle.config.extraEnv, guest, guard);
  // Orange marks a VM that would start in the safe mode instead of with 3D.
  gpu3DStatus->setTextColor(mode.kind == kelto::GPU3DLaunchMode::Kind::safe ? SystemColor::systemOrange
                                                                             : SystemColor::secondaryLabel);
}

// --- Building and saving -----------------------------------------------------------------

ConfigWindowController::BuildResult ConfigWindowController::buildConfig() const {
  // Starting from the stored configuration carries over what has no editable control here, such as
  // extraEnv and diskPath. The method changes nothing in the window and stops at the first problem
  // it finds.
  kelto::VMConfig c = bundle.config;
  auto on = [](const std::shared_ptr<ui::NSButton>& b) { return b->state() == ui::NSControlStateValue::on; };
  c.name = trimBlanks(nameField->stringValue());
  // With nothing selected, this popup and the next two leave the stored value as it is.
  if (auto v = cpuPopup.selected()) c.cpus = *v;
  if (auto v = memPopup.selected()) c.memoryMB = *v;
  if (auto v = resPopup.selected()) c.resolution = *v;
  auto quality = qualityPopup.selected();
  c.displayQuality = quality && *quality == "balanced"      ? kelto::VMDisplayQuality::balanced
                     : quality && *quality == "performance" ? kelto::VMDisplayQuality::performance
                                                            : kelto::VMDisplayQuality::quality;
  c.reduceGuestEffects = on(reduceEffects);
  c.gpu3D = on(gpu3D);
  auto display = displayPopup.selected();
  c.display = display && *display == "basic" ? kelto::VMDisplayAdapter::basic : kelto::VMDisplayAdapter::autoAdapter;
  c.autoUpdateTools = on(autoUpdateTools);
  c.guestOS = selectedGuestOS();
  // Only empty entries at the end are dropped, because the position says which drive an image is
  // in. {"a.iso", ""} becomes {"a.iso"}, but {"", "b.iso"} stays as it is, or b.iso would move to
  // the first drive.
  c.isoPaths = {iso1->stringValue(), iso2->stringValue()};
  while (!c.isoPaths.empty() && c.isoPaths.back().empty()) c.isoPaths.pop_back();
  // If no button is on, the stored network mode is kept.
  for (auto& [mode, radio] : netRadios)
    if (on(radio)) {
      c.network = mode;
      break;
    }
  c.portForwards = trimmedAll(forwardField->stringValue());
  auto loop = loopbackPopup.selected();
  if (loop && *loop == "all") {
    c.hostLoopback = "all";
  } else if (loop && *loop == "ports") {
    std::string ports = trimmedAll(loopbackPorts->stringValue());
    // "off" and "all", in capitals too, are refused as ports: stored as they are they would mean
    // one of the other two choices and not a port list.
    if (ports.empty() || lower(ports) == "off" || lower(ports) == "all")
      return BuildFailure{"donanim", "Ağ: Mac'in yerel servislerine erişim için port listesi girin (ör. 5432,8080)."};
    c.hostLoopback = ports;
  } else {
    c.hostLoopback = "off";
  }
  c.audioOutput = on(audioOut);
  c.audioInput = on(audioIn);
  c.sharedFolders = folders;
  // Trims the copy in c only; folders keeps the names as typed if the save fails.
  for (auto& f : c.sharedFolders) f.name = trimBlanks(f.name);
  c.shareHomeFolders = on(shareHome);
  c.sharedClipboard = on(clipboard);
  c.timeSync = on(timeSync);
  c.sharedProfile = on(profileOn);
  // The list is rebuilt in the order of the checkboxes, whatever order was stored.
  c.sharedProfileFolders.clear();
  for (auto& [folder, b] : profileBoxes)
    if (on(b)) c.sharedProfileFolders.push_back(folder);
  c.sharedProfileFullHome = on(profileFullHome);
  c.shareAllMacFiles = on(allMac);
  c.allMacFilesWritable = on(allMacWritable);
  c.autostart = on(autostart);
  // A null pointer or an index outside the list, such as -1 for no selection, gives the first
  // case. The list must therefore not be empty.
  auto caseAt = [](const auto& cases, const int64_t* index) {
    return index && *index >= 0 && *index < int64_t(cases.size()) ? cases[size_t(*index)] : cases.front();
  };
  const int64_t closeIndex = closePopup.popup->indexOfSelectedItem();
  c.onWindowClose = caseAt(kelto::allVMWindowCloseActions(), &closeIndex);
  c.bootSplash = on(bootSplash);
  coherenceControls.apply(c.coherence);
  c.startupView = caseAt(kelto::allVMStartupViews(), startViewPopup.selected());
  c.autoPause = on(autoPause);
  // A selection below 1 is not taken as a number of minutes; the stored value stays.
  if (auto v = autoPausePopup.selected(); v && *v >= 1) c.autoPauseMinutes = *v;
  std::optional<kelto::VMBatterySaverChoice> battery;
  // One tag carries both mode and threshold. If it can't be read, the saver is set to off with no
  // threshold.
  if (auto tag = batteryPopup.selected()) battery = kelto::VMBatterySaverChoice::fromTag(*tag);
  c.batterySaver = battery ? battery->mode : kelto::VMBatterySaver::off;
  c.batterySaverThreshold = battery ? battery->threshold : std::nullopt;
  auto hours = snapPopup.selected();
  c.autoSnapshotHours = hours && *hours >= 0 ? *hours : 0;
  c.disposable = on(disposableBox);
  c.updateGuard = on(updateGuardBox);
  // The typed text decides, not the stepper. "+5" passes as 5, while "", "0", "51" and "5.5" are
  // refused.
  auto keep = parseWholeNumber(trimBlanks(keepField->stringValue()));
  if (!keep || *keep < 1 || *keep > 50)
    return BuildFailure{"yedekleme", "Saklanacak görüntü sayısı 1–50 arasında bir tam sayı olmalı."};
  c.autoSnapshotKeep = *keep;

  // The sharing checks run before the general one because their tab is known here; validationError
  // gives only a text.
  if (auto e = kelto::VMConfig::sharedFoldersError(c.sharedFolders)) return BuildFailure{"paylasim", *e};
  if (auto e = c.sharedProfileError()) return BuildFailure{"paylasim", *e};
  if (c.sharedProfile && c.sharedProfileFolders.empty())
    return BuildFailure{"paylasim", "Ortak profil için en az bir klasör seçin."};
  if (auto e = c.validationError()) {
    // The tab is worked out from words in the message, so rewording a message in validationError
    // can send the user to another tab. The last test asks whether the text begins with "Ağ:".
    // What matches nothing goes to the general tab.
    std::string tab = "genel";
    if (e->find("anlık görüntü") != std::string::npos)
      tab = "yedekleme";
    else if (e->find("CPU") != std::string::npos || e->find("Bellek") != std::string::npos ||
             e->find("Disk") != std::string::npos || e->rfind("Ağ:", 0) == 0)
      tab = "donanim";
    return BuildFailure{tab, *e};
  }
  return c;
}

// Moves the setting along when the bundle's path changes: renaming A to B with a scale of 2x
// erases A's key and writes B's. The automatic scale is stored as no key at all, and a domain left
// without keys is removed.
void storeFullScreenScale(defaults::Store& store, kelto::VMFullScreenScale scale, const std::string& oldPath,
                          const std::string& newPath) {
  store.update(kelto::FullScreenScale::suite, [&](std::optional<defaults::Dictionary>& domain) {
    // The domain is empty until something has been stored in it, and the lines below need an
    // object to work on.
    if (!domain) domain = defaults::Dictionary::object();
    if (oldPath != newPath) domain->erase(kelto::FullScreenScale::defaultsKey(oldPath));
    std::string key = kelto::FullScreenScale::defaultsKey(newPath);
    if (scale == kelto::VMFullScreenScale::autoScale)
      domain->erase(key);
    else
      (*domain)[key] = kelto::FullScreenScale::toString(scale);
    if (domain->empty()) domain.reset();
  });
}

void ConfigWindowController::save() {
  // Ends editing in the field that has the focus, so that text still being typed is committed
  // before buildConfig reads it.
  window_->makeFirstResponder(nullptr);
  auto result = buildConfig();
  if (auto* failure = std::get_if<BuildFailure>(&result)) {
    // The window stays open with the entries as they are, on the tab that holds the problem.
    showPage(failure->tab);
    note->setStringValue(failure->message);
    note->setTextColor(SystemColor::systemRed);
    beep();
    return;
  }
  auto& config = std::get<kelto::VMConfig>(result);
  note->setStringValue("");
  note->setTextColor(SystemColor::systemOrange);
  // True only when 3D goes from off to on. It and oldPath are taken from the bundle as it was
  // before the save; oldPath is the key under which the full-screen scale was stored.
  bool resetGuard = config.gpu3D && !bundle.config.gpu3D;
  std::string oldPath = bundle.url;
  if (!onSave) return;
  auto stored = onSave(bundle, config);
  // No bundle back means nothing was stored. The window stays open, and neither the scale nor the
  // guard is touched.
  if (!stored) return;
  auto raw = fsScalePopup.selected();
  auto scale = raw ? kelto::FullScreenScale::fromRaw(*raw).value_or(kelto::VMFullScreenScale::autoScale)
                   : kelto::VMFullScreenScale::autoScale;
  // Has to wait for onSave: a new name can change the bundle's path, and only the returned bundle
  // has the final one.
  storeFullScreenScale(*UserDefaults::sharedStore(), scale, oldPath, stored->url);
  if (resetGuard) kelto::GPU3DFiles::resetGPU3DGuard(*stored);
  updateBundle(*stored);
  // Leads to windowWillClose, which reports to onClose just as a cancel does.
  window_->close();
}

}  // namespace tavrin
