/*
 * Builds a window of check boxes over stored preferences and keeps the two in step. Construction
 * makes the boxes and notes, then the window, then the grid that holds them, and only then fills
 * in the states, since each stage uses what the one before it made. From there a click runs one
 * way: the box's action reaches toggled(), which stores the state of the boxes, reads the store
 * back through refresh() and calls onChange. Resetting warnings and editing send keys bypass that
 * path and do not call onChange. Action handlers and the sheet's callback hold the controller
 * weakly, so whoever called make() decides how long it lives.
 */
#include "tavrin/settings/PreferencesWindowController.h"

#include <filesystem>

#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Process.h"
#include "platform/ui/Screen.h"
#include "platform/ui/SymbolImage.h"
#include "platform/ui/WorkspaceIcon.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/settings/SettingsForm.h"
#include "VMBrand/FolderReveal.h"

namespace tavrin {

namespace {
// kFrameRoom caps the window's height in buildLayout() and kTitleBarRoom caps its top edge in
// make(), and the two work together: with 800 points of visible height the frame is at most 752
// tall and its top at most at 768, which leaves 16 points free below it.
constexpr double kFrameRoom = 48, kTitleBarRoom = 32;
// The notes of this window are narrower than those of the settings pages.
std::shared_ptr<ui::NSTextField> prefsNote(const std::string& text) {
  auto note = makeNoteLabel(text);
  // 340 is also the width of the check boxes and of the launch note's fixed frame, so boxes and
  // notes share one column; change them together.
  fitLabel(*note, 340);
  return note;
}
using Key = kelto::AppPreferences::Key;
// This text and the next one swap in the same label as the menu bar box changes. Its frame is
// measured once, in make(), against both, so a third variant has to be measured there too.
constexpr const char* kLaunchNoteWithIcon = "Kapalıysa uygulama yalnızca menü çubuğu simgesi ve Dock ile açılır.";
constexpr const char* kLaunchNoteWithoutIcon =
    "Menü çubuğu simgesi gizliyken Kontrol Merkezi her açılışta gösterilir.";
// The boxes all send the same action, so toggled() cannot tell which one was clicked and reads
// every box instead. The target is left unset here because the controller is known only to make().
std::shared_ptr<ui::NSButton> toggleBox(const std::string& title) {
  auto b = ui::NSButton::checkbox(title, "toggled:");
  b->setFrameSize(CGSize{340, 22});
  return b;
}
}  // namespace

std::shared_ptr<PreferencesWindowController> PreferencesWindowController::make(
    std::shared_ptr<kelto::AppPreferences> prefs, std::string vmFolder) {
  // The constructor is private, so make_shared cannot reach it. The controller must be owned by a
  // shared_ptr before buildLayout() runs, because that calls shared_from_this().
  auto c = std::shared_ptr<PreferencesWindowController>(new PreferencesWindowController());
  c->prefs = std::move(prefs);
  c->vmFolder = std::move(vmFolder);
  std::weak_ptr<PreferencesWindowController> self = c;
  c->atLaunch = toggleBox("Kontrol Merkezi'ni açılışta göster");
  c->menuBar = toggleBox("Menü çubuğunda simge göster");
  c->welcome = toggleBox("Hoş geldin ekranını göster");
  c->bounce = toggleBox("Dock simgesi uyarıda zıplasın");
  c->keepPreview = toggleBox("VM kapanırken önizlemeyi sakla");
  c->winFiles = toggleBox("Windows dosyalarını Tavrin ile aç");
  c->exeIcons = toggleBox("exe dosyalarında program simgesini göster");
  for (auto& b : {c->atLaunch, c->menuBar, c->welcome, c->bounce, c->keepPreview, c->winFiles, c->exeIcons})
    b->target = self;
  // Made before its text is known: room for the taller of its two texts, in lines as wide as
  // the other notes.
  c->launchNote = prefsNote(kLaunchNoteWithIcon);
  double launchHeight = c->launchNote->frame().height();
  fitLabel(*c->launchNote, 340);
  c->launchNote->setStringValue(kLaunchNoteWithoutIcon);
  fitLabel(*c->launchNote, 340);
  // If one text wraps to 30 points and the other to 45, the frame stays 45 high for both.
  // refresh() can then swap the texts without laying the grid out again.
  launchHeight = std::max(launchHeight, c->launchNote->frame().height());
  c->launchNote->setFrameSize(CGSize{340, launchHeight});
  c->launchNote->setWraps(true);
  c->resetNote = prefsNote("\"Bir daha gösterme\" ile gizlenen tüm uyarı ve bantlar (Kontrol Merkezi ve VM "
                               "pencereleri) yeniden gösterilir.");
  // The handlers are kept by the controller itself, so a strong pointer captured here would keep
  // it alive for good. Once it is gone, lock() yields null and the action does nothing.
  c->setActionHandler("toggled:", [self](ui::NSObject*) { if (auto s = self.lock()) s->toggled(); });
  c->setActionHandler("reveal:", [self](ui::NSObject*) { if (auto s = self.lock()) s->reveal(); });
  c->setActionHandler("editSendKeys:", [self](ui::NSObject*) { if (auto s = self.lock()) s->openSendKeysEditor(); });
  c->setActionHandler("resetWarnings:", [self](ui::NSObject*) { if (auto s = self.lock()) s->resetWarnings(); });
  c->window_ = KeyedWindow::make(CGRect(0, 0, 560, 420), ui::NSWindowStyle::titled | ui::NSWindowStyle::closable);
  c->window_->setTitle("Tercihler");
  c->window_->closesOnEscape = true;
  // Closing only hides the window, so show() can bring the same one back.
  c->window_->isReleasedWhenClosed = false;
  c->window_->setDelegate(self);
  // Needs the boxes, the notes and window_ to exist already. Centring has to come after it,
  // because it sets the window's final size.
  c->buildLayout();
  c->refresh();
  c->window_->center();
  // Centred, a window as tall as the screen allows would put the window manager's title bar
  // above the screen's top: it comes down below it.
  if (auto screen = ui::NSScreen::mainScreen()) {
    CGRect f = c->window_->frame();
    const double top = screen->visibleFrame.maxY() - kTitleBarRoom;
    // The origin is the lower left corner with y growing upwards, so the height is subtracted from
    // the wanted top. With a visible top of 900 the limit is 868: a window 860 tall whose top edge
    // was at 880 gets its origin at y = 8.
    if (f.maxY() > top) c->window_->setFrameOrigin({f.minX(), top - f.height()});
  }
  return c;
}

// Does not read the preferences again; the boxes show what the last refresh() found.
void PreferencesWindowController::show() { window_->makeKeyAndOrderFront(); }

// Lays the rows out in one grid, then sizes the window to it or puts it in a scroll view. The
// pairs given to captionGrid hold row indices counted from 0, so {5, 8} is the note below the
// welcome box; inserting or removing a row means shifting the indices after it.
void PreferencesWindowController::buildLayout() {
  auto self = std::static_pointer_cast<PreferencesWindowController>(shared_from_this());
  folderLabel = label(abbreviatingWithTilde(vmFolder), ui::NSFont::systemFontOfSize(ui::NSFont::systemFontSize()), 300,
                      ui::NSLineBreakMode::byTruncatingMiddle);
  folderLabel->setSelectable(true);
  folderIcon = ui::NSImageView::make(ui::iconForFile(vmFolder, 16));
  folderIcon->setFrameSize(CGSize{16, 16});
  revealButton = ui::NSButton::make("Finder'da Göster", "reveal:");
  revealButton->target = std::weak_ptr<ui::NSObject>(self);
  revealButton->setControlSize(ui::NSControlSize::small);
  revealButton->setFrameSize(CGSize{130, 24});
  keyboardButton = ui::NSButton::make("Klavye Menüsünü Düzenle…", "editSendKeys:");
  keyboardButton->setImage(ui::systemSymbolImage("keyboard"));
  keyboardButton->target = std::weak_ptr<ui::NSObject>(self);
  keyboardButton->setFrameSize(CGSize{240, 28});
  resetButton = ui::NSButton::make("Tüm Uyarıları Sıfırla", "resetWarnings:");
  resetButton->setImage(ui::systemSymbolImage("arrow.counterclockwise"));
  resetButton->target = std::weak_ptr<ui::NSObject>(self);
  resetButton->setFrameSize(CGSize{210, 28});
  std::vector<FormRow> rows{
      {label("VM klasörü:"), row({folderIcon, folderLabel, revealButton}, 6)},
      {nullptr, prefsNote("Yeni sanal makineler burada <ad>.vm paketi olarak oluşturulur.")},
      {label("Başlangıç:"), atLaunch},
      {nullptr, launchNote},
      {nullptr, welcome},
      {nullptr, prefsNote("Hiç sanal makine yokken açılışta Yeni VM yardımcısı kendiliğinden açılır.")},
      {label("Menü çubuğu:"), menuBar},
      {nullptr, prefsNote("VM'leri menü çubuğundan başlatın, kapatın ve gösterin. Simge görünürken Kontrol "
                              "Merkezi kapatılınca uygulama çalışmaya devam eder.")},
      {label("Önizleme:"), keepPreview},
      {nullptr, prefsNote("Kapalıysa VM durduğunda son ekran görüntüsü (preview.png) silinir ve kartta yer "
                              "tutucu gösterilir.")},
      {label("Klavye:"), keyboardButton},
      {nullptr, prefsNote("VM penceresindeki Aygıtlar → Klavye Kısayolu Gönder menüsünün birleşimlerini ekleyin, "
                              "düzenleyin, silin ve sıralayın.")},
      {label("Windows dosyaları:"), winFiles},
      {nullptr, prefsNote(".exe, .msi, .lnk, .bat ve .cmd dosyaları çift tıklayınca VM'de açılır ve Windows "
                              "simgesiyle görünür. Kapatmak varsayılan uygulamayı geri almaz (Finder ▸ Bilgi Al ▸ "
                              "Birlikte Aç).")},
      {nullptr, exeIcons},
      {nullptr, prefsNote("Masaüstü ve İndirilenler'deki .exe'ler kendi program simgeleriyle görünür. Dosya "
                              "içeriği değişmez; kapatınca Tavrin'un koyduğu simgeler kaldırılır.")},
      {label("Uyarılar:"), bounce},
      {nullptr, prefsNote("Uygulama arka plandayken bir işlem başarısız olursa Dock simgesi zıplar.")},
      {nullptr, resetButton},
      {nullptr, resetNote},
  };
  // The groups of rows stand apart: 8 points more below the last note of each.
  auto grid = captionGrid(rows, 6, 10, 0, {{1, 8}, {5, 8}, {7, 8}, {9, 8}, {11, 8}, {15, 8}});
  // 20 points above and below the grid, 24 before it and at least 24 after it.
  auto content = column({grid}, 0, 20);
  // The extra 48 are the 24 point margins on both sides. A grid 500 wide still gets the minimum of
  // 560, one 530 wide gets 578.
  CGSize size{std::max(560.0, grid->frame().width() + 48), content->frame().height()};
  content->setFrameSize(size);
  grid->setFrameOrigin({24, grid->frame().minY()});
  // On a screen too low for the whole list, the list scrolls inside a window that fits (the
  // room kept for the window manager's frame as the settings window keeps it).
  double height = size.height;
  if (auto screen = ui::NSScreen::mainScreen()) {
    // An empty content rectangle yields the height the frame adds by itself, which has to come off
    // the room left for the content.
    const double bars = window_->frameRectForContentRect(CGRect(0, 0, size.width, 0)).height();
    // With content of 900, a visible height of 800 and 28 points of bars, the result is 724 and
    // the list scrolls. The floor of 200 keeps the window usable on a very low screen, even if it
    // then exceeds the room. Without a screen the full height stands.
    height = std::max(200.0, std::min(height, screen->visibleFrame.height() - kFrameRoom - bars));
  }
  window_->setFrame(window_->frameRectForContentRect(CGRect(0, 0, size.width, height)));
  if (height < size.height) {
    scroll = ui::NSScrollView::make(CGRect(0, 0, size.width, height));
    scroll->setDocumentView(content);
    window_->setContentView(scroll);
  } else {
    window_->setContentView(content);
  }
}

// The store is the source here: states and launch note are overwritten with what the preferences
// return, so it can be called at any time to pick up a change made elsewhere.
void PreferencesWindowController::refresh() {
  auto set = [](const std::shared_ptr<ui::NSButton>& b, bool on) {
    b->setState(on ? ui::NSControlStateValue::on : ui::NSControlStateValue::off);
  };
  set(atLaunch, prefs->showControlCenterAtLaunch());
  set(menuBar, prefs->showMenuBarIcon());
  set(keepPreview, prefs->keepPreviewOnShutdown());
  set(welcome, prefs->showWelcomeScreen());
  set(bounce, prefs->bounceDockOnAlert());
  set(winFiles, prefs->openWindowsFilesWithKelto());
  set(exeIcons, prefs->showExeProgramIcons());
  launchNote->setStringValue(prefs->showMenuBarIcon() ? kLaunchNoteWithIcon : kLaunchNoteWithoutIcon);
}

// Writes what the boxes show, including those that were not clicked, so refresh() must have filled
// them before the first click.
void PreferencesWindowController::toggled() {
  auto on = [](const std::shared_ptr<ui::NSButton>& b) { return b->state() == ui::NSControlStateValue::on; };
  // All seven in one step under the store's lock: a reader sees the whole old set or the new one.
  std::vector<std::pair<const char*, bool>> values{
      {Key::showControlCenterAtLaunch, on(atLaunch)}, {Key::showMenuBarIcon, on(menuBar)},
      {Key::keepPreviewOnShutdown, on(keepPreview)},  {Key::showWelcomeScreen, on(welcome)},
      {Key::bounceDockOnAlert, on(bounce)},           {Key::openWindowsFilesWithKelto, on(winFiles)},
      {Key::showExeProgramIcons, on(exeIcons)},
  };
  auto& own = prefs->defaults();
  own->store()->update(own->domainName(), [&](std::optional<defaults::Dictionary>& domain) {
    // The domain is absent as long as nothing has been stored in it. Other keys in an existing
    // domain stay as they are.
    if (!domain) domain = defaults::Dictionary::object();
    for (auto& [key, value] : values) (*domain)[key] = value;
  });
  // Comes after the store is updated, so that the launch note follows a change of the menu bar
  // box, and before onChange, so a listener finds window and store in agreement.
  refresh();
  if (onChange) onChange();
}

namespace {
// Removes every "dontShowAgain." key of the domain in one locked step; returns how many.
int resetFlags(const UserDefaults& suite) {
  int removed = 0;
  // An absent domain is left absent and counts as 0. erase() returns the entry after the removed
  // one, so the iterator advances by itself only when a key is kept; otherwise two matching
  // neighbours would lose just the first.
  suite.store()->update(suite.domainName(), [&](std::optional<defaults::Dictionary>& domain) {
    if (!domain) return;
    for (auto it = domain->begin(); it != domain->end();)
      if (it.key().starts_with(kelto::WarningFlags::prefix))
        it = domain->erase(it), ++removed;
      else
        ++it;
    // A domain without keys is dropped entirely instead of being stored as an empty dictionary.
    if (domain->empty()) domain.reset();
  });
  return removed;
}
}  // namespace

// Clears the two domains one after the other, each under its own locked step, and reports the sum:
// 3 here and 2 in the suite show as 5. If the suite cannot be opened, only the application's own
// flags count.
void PreferencesWindowController::resetWarnings() {
  int count = resetFlags(*prefs->defaults());
  if (auto suite = UserDefaults::suite(kelto::WarningFlags::guestSuite)) count += resetFlags(*suite);
  resetNote->setStringValue(count > 0 ? std::to_string(count) + " uyarı sıfırlandı; yeniden gösterilecek."
                                      : std::string("Sıfırlanacak uyarı yoktu."));
}

void PreferencesWindowController::openSendKeysEditor() {
  if (!window_) return;
  // Comes before the sheet check, so asking again while the editor is open still brings its window
  // to the front.
  window_->makeKeyAndOrderFront();
  if (window_->attachedSheet()) return;  // the editor (or another sheet) is already up
  // An empty map means that no environment was handed in, and the process's own decides where the
  // key list is found.
  auto env = environment.empty() ? proc::currentEnvironment() : environment;
  sendKeysEditor = SendKeysEditor::make(vmnetd::SendKeyList::defaultURL(env), notifications);
  std::weak_ptr<PreferencesWindowController> weak =
      std::static_pointer_cast<PreferencesWindowController>(shared_from_this());
  // The member keeps the editor alive while its sheet is up, and the callback releases it. The
  // callback holds the controller weakly because the controller owns the editor, and a strong
  // pointer would close a cycle.
  sendKeysEditor->present(window_, [weak] {
    if (auto s = weak.lock()) s->sendKeysEditor.reset();
  });
}

void PreferencesWindowController::reveal() {
  std::error_code ec;
  // Creates missing parent folders as well; a folder that already exists is not an error. The
  // error_code overload reports failure without throwing.
  std::filesystem::create_directories(vmFolder, ec);  // a failure still reveals what is there
  vmbrand::FolderReveal::reveal(*workspace, vmFolder, window_);
}

}  // namespace tavrin
