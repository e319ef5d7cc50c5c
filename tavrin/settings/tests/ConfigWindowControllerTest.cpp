/*
 * Opens the configuration window on a VM bundle made in a test store and checks what its pages
 * show, which edits are refused and what a save leaves behind. The fixture creates one bundle and
 * open() puts a window on it, with an onSave that records the configuration before passing it to
 * the store or turning it down. Tests edit through clicks, keys or direct calls on the controls,
 * then read the window, the recorded configurations and the bundle loaded again from disk. The
 * full-screen scale is kept outside the bundle, in a defaults suite keyed by the bundle's URL, so
 * saves are checked in both places. The last two tests work as a pair: one saves the scale, the
 * other reads it in a child process.
 */
#include "networking/NetdProtocol.h"
#include "tavrin/settings/ConfigWindowController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <cstdlib>

#include "core/library/VMStore.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::ConfigWindowController;

// Mac virtual key codes, which name keys and not characters.
constexpr uint16_t kReturn = 36, kBackspace = 51;

class ConfigWindowTest : public TavrinUITest {
 protected:
  void SetUp() override {
    // A screen the tallest page stands on whole: the clicks reach its controls unscrolled.
    ui::NSScreen tall = ui::NSScreen::screens().front();
    tall.frame = tall.visibleFrame = CGRect(0, 0, 1920, 2400);
    ui::NSScreen::setScreensForTesting({tall});
    kelto::VMConfig c;
    c.name = "Ofis";
    c.cpus = 4;
    // Deliberately not a size the menu offers by itself, so the memory tests can see the VM's own
    // value being added between 2 GB and 4 GB.
    c.memoryMB = 3000;
    c.resolution = "1280x800";
    c.isoPaths = {"/iso/win11.iso"};
    c.network = kelto::VMNetworkMode::shared;
    c.portForwards = "tcp:2222:22";
    // Out of order on purpose: the page is expected to show 5432,8080.
    c.hostLoopback = "8080,5432";
    c.extraEnv = {{"B", "2"}, {"A", "1"}};
    bundle = store().create(c, 1);
  }

  // Read by open() when it makes the window, so a test that wants another host size must assign
  // this first.
  kelto::VMMemoryRange memory = kelto::VMMemoryRange::forHost(32768);  // a host with 32 GiB

  // Makes a window on the current bundle and shows it. The callbacks capture the fixture and are
  // set before the window appears, so every test sees its closes and saves counted. A test that
  // changes the bundle or the memory range must do so before this call.
  std::shared_ptr<ConfigWindowController> open(bool editable = true) {
    auto w = ConfigWindowController::make(bundle, memory);
    w->setEditable(editable);
    w->onClose = [this] { ++closes; };
    w->onSave = [this](const kelto::VMBundle& b, const kelto::VMConfig& c) -> std::optional<kelto::VMBundle> {
      // Recorded before the refusal below, so a save that the store turns down still counts in
      // saved.
      saved.push_back(c);
      if (!storeSaves) return std::nullopt;
      // Returns the bundle as the store left it; after a rename its URL differs from the one
      // passed in, and the scale has to follow to that URL.
      return store().save(b, c);
    };
    w->showWindow();
    driver.settle();
    return w;
  }

  // Replaces a field's text through the keyboard: focus, one backspace per byte of the old text,
  // then the new text.
  void retype(ui::NSTextField& field, const std::string& text) {
    field.window()->makeFirstResponder(std::static_pointer_cast<ui::NSResponder>(field.shared_from_this()));
    // The length is taken once, before the first key. Read again on each turn it would shrink with
    // the text: for "Ofis" the loop would stop after two presses and leave "Of". Outside ASCII
    // there are more bytes than characters, so some presses meet an empty field.
    for (size_t i = 0, n = field.stringValue().size(); i < n; ++i) driver.pressKey(kBackspace);
    driver.type(text);
  }

  // The bundle as it was before the window's save: onSave does not assign its result here, so
  // tests can compare old and new.
  kelto::VMBundle bundle;
  int closes = 0;
  bool storeSaves = true;
  std::vector<kelto::VMConfig> saved;
};

TEST_F(ConfigWindowTest, AMissingNetworkHelperIsWarnedOfInOrange) {
  // Without an entry that selects the helper there is nothing to warn of.
  EXPECT_FALSE(open()->networkWarning);
  // Where the helper's socket exists no warning is due, so the rest of the test would have nothing
  // to find.
  if (std::filesystem::exists(vmnetd::NetdProtocol::socketPath)) GTEST_SKIP() << "the network helper runs here";
  bundle.config.extraEnv["HV_NET"] = "helper";
  // Saved back so that the stored bundle and the one handed to the next window both carry the new
  // entry.
  bundle = store().save(bundle, bundle.config);
  auto w = open();
  ASSERT_TRUE(w->networkWarning);
  EXPECT_EQ(w->networkWarning->stringValue().rfind("⚠︎ ", 0), 0u);
  EXPECT_EQ(w->networkWarning->textColor(), tavrin::SystemColor::systemOrange);
  // Other notes stay grey.
  EXPECT_EQ(w->gpu3DStatus->textColor(), tavrin::SystemColor::secondaryLabel);
}

TEST_F(ConfigWindowTest, TheMemoryMenuOffersWhatThisHostCanGive) {
  // The new-VM assistant's sizes, up to half the host's memory, and the VM's own size.
  struct Case {
    int64_t hostMB;
    std::vector<std::string> titles;
  };
  // Half the host's memory sets the top, cut down to whole gigabytes: 24099 MB halves to 12049,
  // which holds 11 GB (11264) but not 12 GB (12288). A host of 3000 MB still gets 2 GB, though
  // half of it is less, and the VM's own 3000 MB stays listed and selected even where it exceeds
  // the half.
  for (const Case& c : std::vector<Case>{{8192, {"2 GB", "3000 MB", "4 GB"}},
                                         {24099, {"2 GB", "3000 MB", "4 GB", "6 GB", "8 GB", "11 GB"}},
                                         {3000, {"2 GB", "3000 MB"}},
                                         {131072, {"2 GB", "3000 MB", "4 GB", "6 GB", "8 GB", "12 GB", "16 GB", "24 GB",
                                                   "32 GB", "64 GB"}}}) {
    memory = kelto::VMMemoryRange::forHost(c.hostMB);
    auto w = open();
    EXPECT_EQ(w->memPopup.popup->itemTitles(), c.titles) << c.hostMB;
    EXPECT_EQ(w->memPopup.popup->titleOfSelectedItem(), "3000 MB") << c.hostMB;
    w->window()->close();
  }
}

TEST_F(ConfigWindowTest, PagesAreBuiltFromTheConfiguration) {
  auto w = open();
  EXPECT_EQ(w->window()->title(), "Ofis — Genel");
  EXPECT_EQ(w->nameField->stringValue(), "Ofis");
  EXPECT_EQ(w->infoRows[0].second, tavrin::abbreviatingWithTilde(bundle.url));
  EXPECT_EQ(w->infoRows[1].second, tavrin::abbreviatingWithTilde(bundle.url) + "/pivla.log");
  EXPECT_EQ(w->infoRows[2].second, "Yok");
  // Set with B first; the row lists the variables by name.
  EXPECT_EQ(w->infoRows[3].second, "A=1  B=2");
  EXPECT_EQ(w->cpuPopup.popup->titleOfSelectedItem(), "4");
  EXPECT_EQ(w->memPopup.popup->itemTitles(),
            (std::vector<std::string>{"2 GB", "3000 MB", "4 GB", "6 GB", "8 GB", "12 GB", "16 GB"}));
  EXPECT_EQ(w->memPopup.popup->titleOfSelectedItem(), "3000 MB");
  EXPECT_EQ(w->resPopup.popup->itemTitles().back(), "1280x800");  // not a choice: added last
  EXPECT_EQ(w->resPopup.popup->titleOfSelectedItem(), "1280x800");
  EXPECT_EQ(w->iso1->stringValue(), "/iso/win11.iso");
  EXPECT_EQ(w->iso2->stringValue(), "");
  // The radios stand in a fixed order the tests rely on: index 1 is the shared network, index 2
  // the host-only one.
  EXPECT_EQ(w->netRadios[1].second->state(), ui::NSControlStateValue::on);
  EXPECT_EQ(w->netRadios[0].second->state(), ui::NSControlStateValue::off);
  // A list of ports selects the third entry; the ports themselves go into the field beside it.
  EXPECT_EQ(w->loopbackPopup.popup->indexOfSelectedItem(), 2);
  EXPECT_EQ(w->loopbackPorts->stringValue(), "5432,8080");
  EXPECT_TRUE(w->gpu3DStatus->isHidden());
  // Values shown for reading only are grey, shortened in the middle and selectable for copying.
  EXPECT_EQ(w->diskSizeLabel->textColor(), tavrin::SystemColor::secondaryLabel);
  EXPECT_EQ(w->diskSizeLabel->lineBreakMode(), ui::NSLineBreakMode::byTruncatingMiddle);
  EXPECT_TRUE(w->diskSizeLabel->isSelectable());
  // Tabs: only pages that exist are shown, each with its symbol named after it; the title and
  // the tab drawn selected follow the page.
  auto toolbar = w->window()->toolbar();
  ASSERT_TRUE(toolbar);
  // Stops here on a wrong count, since the loop below indexes both the tabs and the toolbar items
  // up to 5.
  ASSERT_EQ(toolbar->items().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    auto& tab = ConfigWindowController::tabs()[i];
    auto& item = toolbar->items()[i];
    SCOPED_TRACE(tab.id);
    EXPECT_EQ(item->itemIdentifier(), tab.id);
    EXPECT_EQ(item->label, tab.label);
    ASSERT_TRUE(item->image);
    EXPECT_EQ(item->image->bytes(), ui::systemSymbolImage(tab.symbol)->bytes());
    EXPECT_EQ(item->image->accessibilityDescription, tab.label);
  }
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "genel");
  ASSERT_TRUE(driver.clickToolbarItem("donanim", w->window().get()));
  EXPECT_EQ(w->window()->title(), "Ofis — Donanım");
  EXPECT_EQ(w->currentPage, std::optional<std::string>("donanim"));
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "donanim");
  w->showPage("baslangic");
  EXPECT_EQ(toolbar->selectedItemIdentifier(), "baslangic");
  w->showPage("donanim");
  // Another tab: the window takes the page's height with its top-left corner fixed.
  CGRect before = w->window()->frame();
  ASSERT_TRUE(driver.clickToolbarItem("yedekleme", w->window().get()));
  EXPECT_EQ(w->window()->title(), "Ofis — Yedekleme");
  EXPECT_EQ(w->window()->frame().minX(), before.minX());
  // Window coordinates grow upwards, so an unchanged maxY is a top edge that stayed put while the
  // height changed.
  EXPECT_EQ(w->window()->frame().maxY(), before.maxY());
  // Without a real change of height the two checks above would hold trivially.
  EXPECT_NE(w->window()->frame().height(), before.height());
  w->showPage("donanim");
  // The 3D line appears with 3D.
  driver.click(*w->gpu3D, {8, 11});
  EXPECT_FALSE(w->gpu3DStatus->isHidden());
  EXPECT_EQ(w->gpu3DStatus->stringValue().rfind("Durum: ", 0), 0u);
}

// Every text a page shows, in the order of its views.
void collectTexts(const ui::NSView& view, std::vector<std::string>& out) {
  // Depth first, a view before its subviews. Editable fields are text fields too, so their current
  // values appear among the labels and notes.
  if (auto* field = dynamic_cast<const ui::NSTextField*>(&view)) out.push_back(field->stringValue());
  for (auto& sub : view.subviews()) collectTexts(*sub, out);
}

// The library's clones here are file clones: the notes say so, and no page names another file
// system's clones.
TEST_F(ConfigWindowTest, TheNotesOnSnapshotsAndTrialModeNameFileClones) {
  auto w = open();
  std::vector<std::string> texts;
  // Goes through all the built pages, not just the one on show, so no tab has to be selected
  // first.
  for (auto& [id, page] : w->pages) collectTexts(*page, texts);
  auto shown = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  EXPECT_TRUE(shown("Görüntü alınırken VM bir an duraklatılır; görüntü ani güç kesintisi gibi \"çökme tutarlı\"dır. "
                    "Dosya klonu kullanıldığı için ek disk alanı yalnızca değişen bloklar kadardır."));
  EXPECT_TRUE(shown("VM, diskin ve NVRAM'in anında alınan dosya klonunda açılır; kapanınca klon atılır ve VM "
                    "başlatılmadan önceki haline döner. VM penceresinde Eylemler › \"Değişiklikleri Kapanışta Sakla\" "
                    "ile o oturumun değişiklikleri kalıcı yapılabilir."));
  for (const auto& text : texts) EXPECT_EQ(text.find("APFS"), std::string::npos) << text;
}

TEST_F(ConfigWindowTest, TheHardwarePageExplainsEachSettingUnderIt) {
  auto w = open();
  // The index operator below would insert an empty entry for a missing page and the test would
  // then dereference null.
  ASSERT_TRUE(w->pages.count("donanim"));
  std::vector<std::string> texts;
  collectTexts(*w->pages["donanim"], texts);
  // Index of the first text that begins with the given words, or -1. Matching the start lets the
  // list below quote just the opening of a long note.
  auto at = [&](const std::string& start) {
    for (size_t i = 0; i < texts.size(); ++i)
      if (texts[i].rfind(start, 0) == 0) return int(i);
    return -1;
  };
  // Each note follows the control it explains, in the page's order.
  const std::vector<std::string> order{
      "Çözünürlük:",        "Windows bu çözünürlükle açılır;",
      "Görüntü:",           "Kalite (önerilen): Retina'da 1:1",
      "Tam ekran ölçeği:",  "Tam ekranda Windows'un nokta başına",
      "Saydamlık ve animasyonları kapatır (Performans'ta her zaman). Özgün ayarlar kapatınca geri gelir.",
      "Konuk sistemi:",     "Windows: virtio-gpu ekran sürücüsü + Vulkan",
      "Ekran (3D kapalı):", "Otomatik: kelto VDisplay sürücüsü",
      "Tavrin Araçları:",   "Açıkken VM her açılışta araç CD'sini takar;",
      "Bağdaştırıcı:",
      "Paylaşımlı (NAT): misafir Mac'in internet bağlantısını kullanır. Yalnızca ana makine: misafir yalnızca Mac ile "
      "konuşur.",
      "Port yönlendirme:",  "Yalnız Paylaşımlı ağda. tcp|udp:Mac portu:misafir portu",
      "Mac'in yerel servislerine erişim:", "Yalnız Paylaşımlı ağda. Misafir 10.0.2.2 adresinden",
      "Giriş:",             "Misafire Intel HD Audio aygıtı olarak görünür",
  };
  // Starts below the first valid index, so a label at index 0 passes. Each later match must lie
  // strictly further on.
  int last = -1;
  for (auto& text : order) {
    SCOPED_TRACE(text);
    int i = at(text);
    ASSERT_GE(i, 0) << "not on the page";
    EXPECT_GT(i, last) << "out of order";
    last = i;
  }
  // The two checkboxes of the screen section stand in rows without a label.
  EXPECT_EQ(at("Efektler:"), -1);
  EXPECT_EQ(at("3D:"), -1);
}

TEST_F(ConfigWindowTest, EditAndSaveWritesTheBundleTheLibraryReadsBack) {
  // Stored under the bundle's present URL before the window opens, which reads it as the selected
  // entry. The rename below changes the URL and so the key.
  UserDefaults::suite(kelto::FullScreenScale::suite)->set("1.5", kelto::FullScreenScale::defaultsKey(bundle.url));
  auto w = open();
  EXPECT_EQ(w->fsScalePopup.popup->titleOfSelectedItem(), "1,5x");
  retype(*w->nameField, "Ofis Yeni");
  w->showPage("donanim");
  w->cpuPopup.popup->selectItemAtIndex(5);  // 6 cores
  driver.click(*w->audioIn, {8, 11});
  driver.click(*w->netRadios[2].second, {8, 11});
  EXPECT_EQ(w->netRadios[1].second->state(), ui::NSControlStateValue::off);
  w->fsScalePopup.popup->selectItemAtIndex(3);  // 2x
  testkit::Responder responder;
  // The first CD emptied, the second chosen: the second slot keeps its place.
  fs::path iso = dir / "drivers.iso";
  std::ofstream(iso) << "x";
  // The answer must be queued before "choose" is performed, because that is what opens the panel.
  responder.answerOpenPanel({iso.string()});
  // The handlers in order: iso1 "Seç…", iso1 "Çıkar", iso2 "Seç…", iso2 "Çıkar".
  ASSERT_EQ(w->handlers.size(), 4u);
  ASSERT_EQ(w->handlers[2]->field, w->iso2);
  w->handlers[2]->perform("choose", nullptr);
  w->handlers[1]->perform("clear", nullptr);
  EXPECT_EQ(w->iso2->stringValue(), iso.string());
  // Return triggers the save button, so the whole path from key to store is exercised, not just
  // save().
  driver.pressKey(kReturn);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(w->window()->isVisible());
  // Loaded from the place the new name gives, which shows that the bundle itself was renamed on
  // disk and not only its configuration.
  auto reread = kelto::VMBundle::load(store().bundleURL("Ofis Yeni"));
  EXPECT_EQ(reread.config, saved[0]);
  EXPECT_EQ(reread.config.name, "Ofis Yeni");
  EXPECT_EQ(reread.config.cpus, 6);
  EXPECT_TRUE(reread.config.audioInput);
  EXPECT_EQ(reread.config.network, kelto::VMNetworkMode::host);
  // The emptied first slot is kept as an empty string. Dropping it would move the second CD into
  // the first drive.
  EXPECT_EQ(reread.config.isoPaths, (std::vector<std::string>{"", iso.string()}));
  EXPECT_EQ(reread.config.extraEnv, bundle.config.extraEnv);  // no control: passed through
  EXPECT_EQ(reread.config.diskPath, bundle.config.diskPath);
  // The scale moved with the rename, in one step.
  auto suite = UserDefaults::suite(kelto::FullScreenScale::suite);
  // The old key must be gone, or a later VM stored at that URL would pick up this scale.
  EXPECT_FALSE(suite->objectForKey(kelto::FullScreenScale::defaultsKey(bundle.url)));
  EXPECT_EQ(suite->stringForKey(kelto::FullScreenScale::defaultsKey(reread.url)), std::optional<std::string>("2"));
  EXPECT_EQ(w->window()->title(), "Ofis Yeni — Yapılandırma");
}

// Each case spoils one control, saves, and names the page that must come forward and the start of
// the note. "ALL" with spaces around it is refused just like an empty port list: the popup still
// says that ports are listed, and neither text lists one.
TEST_F(ConfigWindowTest, EachRefusalShowsItsTextOnItsPage) {
  struct Case {
    std::function<void(ConfigWindowController&)> edit;
    std::string tab;
    std::string message;
  } cases[] = {
      {[](ConfigWindowController& w) { w.nameField->setStringValue(""); }, "genel", "Ad boş olamaz."},
      {[](ConfigWindowController& w) { w.nameField->setStringValue(".gizli"); }, "genel",
       "Ad '/' içeremez ve '.' ile başlayamaz."},
      {[](ConfigWindowController& w) { w.loopbackPorts->setStringValue("  ALL "); }, "donanim",
       "Ağ: Mac'in yerel servislerine erişim için port listesi girin (ör. 5432,8080)."},
      {[](ConfigWindowController& w) { w.loopbackPorts->setStringValue(""); }, "donanim",
       "Ağ: Mac'in yerel servislerine erişim için port listesi girin (ör. 5432,8080)."},
      {[](ConfigWindowController& w) { w.forwardField->setStringValue("bozuk"); }, "donanim", "Ağ: "},
      {[](ConfigWindowController& w) { w.resPopup.add("bozuk", "bozuk"), w.resPopup.select("bozuk"); }, "genel",
       "Çözünürlük GENİŞLİKxYÜKSEKLİK biçiminde olmalı (ör. 1920x1080)."},
  };
  for (auto& c : cases) {
    // A fresh window on the unchanged bundle, so one case's bad value cannot cause the next one's
    // refusal.
    auto w = open();
    c.edit(*w);
    // The counter runs on across windows, so the difference is checked and not the total.
    int beeps = tavrin::beepCount();
    w->save();
    EXPECT_EQ(tavrin::beepCount(), beeps + 1);
    EXPECT_EQ(w->currentPage, std::optional<std::string>(c.tab)) << c.message;
    EXPECT_EQ(w->note->stringValue().rfind(c.message, 0), 0u) << w->note->stringValue();
    EXPECT_EQ(w->note->textColor(), tavrin::SystemColor::systemRed);
    // Shown in the room beside the buttons, wrapped onto at most two lines there.
    EXPECT_GT(w->note->frame().width(), 200);
    EXPECT_LE(w->note->frame().maxX(), w->cancelButton->frame().minX());
    EXPECT_FALSE(w->note->displayedLines().empty());
    EXPECT_TRUE(w->window()->isVisible());
    // The refusal comes before onSave is called, so the store never sees the bad configuration.
    EXPECT_TRUE(saved.empty());
    w->window()->close();
  }
}

// When onSave returns nothing the window stays open and adds no note of its own. The scale must be
// written after the store has accepted; written earlier, it would remain under the bundle's key
// although the save failed.
TEST_F(ConfigWindowTest, ARefusedStoreKeepsTheWindowAndTheScale) {
  storeSaves = false;
  auto w = open();
  w->fsScalePopup.popup->selectItemAtIndex(2);
  w->save();
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_TRUE(w->window()->isVisible());
  EXPECT_EQ(w->note->stringValue(), "");
  EXPECT_FALSE(UserDefaults::suite(kelto::FullScreenScale::suite)
                   ->objectForKey(kelto::FullScreenScale::defaultsKey(bundle.url)));
}

// On a laptop's screen the tall hardware page scrolls; the next page shown opens at its top, not
// where the last one was scrolled to, and each page's window lies on the screen.
TEST_F(ConfigWindowTest, EachPageOpensAtItsTop) {
  ui::NSScreen laptop = ui::NSScreen::screens().front();
  laptop.frame = CGRect(0, 0, 1280, 800);
  laptop.visibleFrame = CGRect(0, 0, 1280, 775);
  // Set before open(), replacing the fixture's tall screen, on which this page would not scroll.
  ui::NSScreen::setScreensForTesting({laptop});
  auto w = open();
  std::shared_ptr<ui::NSScrollView> scroll;
  for (auto& v : w->window()->contentView()->subviews())
    if (auto s = std::dynamic_pointer_cast<ui::NSScrollView>(v)) scroll = s;
  ASSERT_TRUE(scroll);
  // In a flipped view y grows downwards and the top is at 0. Otherwise the document's upper edge
  // must meet the view's: a 1500 point document in a 600 point view is at its top with its origin
  // at -900, since -900 + 1500 = 600.
  auto atTop = [&] {
    const CGSize doc = scroll->documentView()->frame().size;
    const CGPoint o = scroll->documentOrigin(doc);
    return scroll->isFlipped() ? o.y == 0 : o.y + doc.height == scroll->frame().height();
  };
  w->showPage("donanim");
  driver.settle();
  ASSERT_GT(scroll->documentView()->frame().height(), scroll->frame().height()) << "the page does not scroll here";
  EXPECT_TRUE(atTop());
  // Down to the page's far end (its bottom edge, whichever way the document counts).
  const double docHeight = scroll->documentView()->frame().height();
  scroll->scrollDocumentRectToVisible(CGRect(0, scroll->documentView()->isFlipped() ? docHeight - 10 : 0, 10, 10));
  driver.settle();
  ASSERT_FALSE(atTop()) << "the page did not scroll";
  // The hardware page comes round again second, so a scroll position remembered from its first
  // showing would be caught as well.
  for (const char* page : {"paylasim", "donanim", "genel"}) {
    SCOPED_TRACE(page);
    w->showPage(page);
    driver.settle();
    EXPECT_TRUE(atTop());
    const CGRect f = w->window()->frame();
    EXPECT_GE(f.minY(), 0);
    EXPECT_LE(f.maxY(), 775);
  }
}

TEST_F(ConfigWindowTest, AHairlineSeparatesThePageFromTheButtons) {
  auto w = open();
  auto content = w->window()->contentView();
  ASSERT_TRUE(w->separator);
  ASSERT_EQ(w->separator->superview(), content);
  ASSERT_TRUE(w->separator->layer() && w->separator->layer()->backgroundColor);
  EXPECT_EQ(*w->separator->layer()->backgroundColor, ui::NSColor(tavrin::SystemColor::separator));
  for (const char* id : {"genel", "yedekleme"}) {
    w->showPage(id);
    SCOPED_TRACE(id);
    const CGRect line = w->separator->frame();
    // Across the whole window, 12 points above the buttons and 20 below the page.
    EXPECT_EQ(line, CGRect(0, w->saveButton->frame().maxY() + 12, content->bounds().width(), 1));
    EXPECT_EQ(content->bounds().width(), ConfigWindowController::pageWidth);
    auto& page = w->pages.at(id);
    // The page lies deeper in the view tree than the separator, so its edge is converted to the
    // content view's coordinates first. With the save button's top at 52, the line would fill 64
    // to 65 and the page would begin at 85.
    EXPECT_EQ(page->convertRectToView(page->bounds(), content.get()).minY(), line.maxY() + 20);
  }
}

TEST_F(ConfigWindowTest, ReadOnlyWhileTheVMRuns) {
  auto w = open(false);
  EXPECT_EQ(w->note->stringValue(),
            "VM çalışırken yapılandırma değiştirilemez. Değiştirmek için önce VM'yi kapatın.");
  EXPECT_FALSE(w->saveButton->isEnabled());
  for (auto& c : w->editableControls) EXPECT_FALSE(c->isEnabled());
  int beeps = tavrin::beepCount();
  // With the save button disabled, Return must give one beep and must not reach onSave.
  driver.pressKey(kReturn);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
  EXPECT_TRUE(saved.empty());
  // Editing can be allowed again on a window already open, as when the VM shuts down; the note
  // then has to go.
  w->setEditable(true);
  EXPECT_TRUE(w->saveButton->isEnabled());
  EXPECT_EQ(w->note->stringValue(), "");
}

// A second process (a runner) reads the scale from the shared defaults files.
TEST_F(ConfigWindowTest, ASecondProcessSeesTheSavedScale) {
  // The variable marks the child process, which must not start a child of its own.
  if (std::getenv("TAVRIN_CHILD_BUNDLE")) GTEST_SKIP() << "the child's own run";
  fs::path defaultsDir = dir / "defaults";
  fs::create_directories(defaultsDir);
  // Must come before the save, so that the scale is written to files another process can open.
  UserDefaults::setSharedStore(std::make_shared<defaults::FileStore>(defaultsDir.string()));
  auto w = open();
  w->fsScalePopup.popup->selectItemAtIndex(3);
  w->save();
  ASSERT_EQ(saved.size(), 1u);
  char self[4096] = {};
  // readlink writes no terminating zero. The buffer starts zeroed and one byte is held back, so
  // the path always ends properly; a failure returns -1 and stops the test.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  proc::Spec spec;
  spec.executable = self;
  spec.arguments = {"--gtest_filter=ConfigWindowChild.ReadsTheScale"};
  // The child gets this process's whole environment plus the two entries that tell it where the
  // defaults lie and which bundle to ask about.
  spec.environment = proc::currentEnvironment();
  (*spec.environment)["KELTO_DEFAULTS_DIR"] = defaultsDir.string();
  (*spec.environment)["TAVRIN_CHILD_BUNDLE"] = bundle.url;
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  EXPECT_TRUE(r.termination.succeeded()) << r.output << r.error;
  // A successful exit is not enough: gtest also exits with 0 when the filter matches nothing or
  // the test is skipped, and then it reports 0 tests passed.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// The child's half of the test above. In an ordinary run the variable is missing and it skips
// itself.
TEST(ConfigWindowChild, ReadsTheScale) {
  const char* path = std::getenv("TAVRIN_CHILD_BUNDLE");
  if (!path) GTEST_SKIP() << "run by ASecondProcessSeesTheSavedScale";
  auto suite = UserDefaults::suite(kelto::FullScreenScale::suite);
  // The parent chose index 3, the 2x entry, which is stored as "2" and must load as this value.
  EXPECT_EQ(kelto::FullScreenScale::load(path, suite.get()), kelto::VMFullScreenScale::two);
}

}  // namespace
