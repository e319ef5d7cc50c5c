#include "tavrin/assistant/NewVMAssistant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/library/VMBundle.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/KeyEquivalent.h"
#include "platform/ui/VisualEffectView.h"
#include "tavrin/assistant/DiskConvertSheet.h"
#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::NewVMAssistant;
using Step = NewVMAssistant::Step;
using Kind = NewVMAssistant::SourceKind;

constexpr uint16_t kReturn = 36, kEscape = 53, kBackspace = 51, kRight = 124, kLeft = 123, kSpace = 49;

class NewVMAssistantTest : public TavrinUITest {
 protected:
  std::shared_ptr<NewVMAssistant> open(std::vector<std::string> isos = {},
                                       std::optional<std::string> setup = std::nullopt,
                                       std::optional<std::string> tools = std::nullopt,
                                       kelto::HostResources host = {8, 16384}) {
    auto a = NewVMAssistant::make(store(), setup, tools, host, std::move(isos));
    a->netdSocketPath = (dir / "no-netd.sock").string();
    a->onClose = [this] { ++closes; };
    a->onCreate = [this](const kelto::NewVMRequest& r) {
      requests.push_back(r);
      if (createResult) {
        bundles.push_back(r.create(store()));
        return true;
      }
      return false;
    };
    a->showWindow();
    driver.settle();
    return a;
  }

  fs::path makeISO(const std::string& name) {
    fs::create_directories(dir / "isodata");
    std::ofstream(dir / "isodata" / "setup.txt") << "kurulum";
    fs::path iso = dir / name;
    tool("xorriso", {"-as", "mkisofs", "-quiet", "-o", iso.string(), (dir / "isodata").string()});
    return iso;
  }

  // A qcow2 or VHDX disk of `size` with a few written regions.
  fs::path makeForeignDisk(const std::string& name, const std::string& format, const std::string& size = "8M") {
    fs::path raw = dir / (name + ".src.raw");
    {
      std::ofstream out(raw, std::ios::binary);
      out.seekp(0);
      for (int i = 0; i < 65536; ++i) out.put(char('A' + i % 26));
      out.seekp(3 * 1024 * 1024);
      out << "ikinci bölge";
    }
    tool("qemu-img", {"resize", "-q", "-f", "raw", raw.string(), size});
    fs::path disk = dir / name;
    tool("qemu-img", {"convert", "-q", "-f", "raw", "-O", format, raw.string(), disk.string()});
    fs::remove(raw);
    return disk;
  }

  void clickNext(NewVMAssistant& a) { driver.click(*a.nextButton, {20, 10}); }

  void replaceText(ui::NSTextField& field, const std::string& text) {
    field.window()->makeFirstResponder(std::static_pointer_cast<ui::NSResponder>(field.shared_from_this()));
    for (size_t i = 0, n = field.stringValue().size(); i < n; ++i) driver.pressKey(kBackspace);
    driver.type(text);
  }

  // The label showing `text` somewhere under `view`.
  static std::shared_ptr<ui::NSTextField> findLabel(ui::NSView& view, const std::string& text) {
    for (auto& sub : view.subviews()) {
      if (auto l = std::dynamic_pointer_cast<ui::NSTextField>(sub); l && !l->isEditable() && l->stringValue() == text)
        return l;
      if (auto found = findLabel(*sub, text)) return found;
    }
    return nullptr;
  }

  int closes = 0;
  bool createResult = true;
  std::vector<kelto::NewVMRequest> requests;
  std::vector<kelto::VMBundle> bundles;
};

// The content reaches under a see-through title bar that shows no title; the window keeps its
// close button (so its frame) and can be neither resized nor minimised.
TEST_F(NewVMAssistantTest, TheTitleBarShowsNoTitleOverTheContent) {
  auto a = open();
  auto w = a->window();
  EXPECT_TRUE(w->titlebarAppearsTransparent());
  EXPECT_EQ(w->titleVisibility(), ui::NSWindowTitleVisibility::hidden);
  EXPECT_TRUE(w->styleMask() & ui::NSWindowStyle::fullSizeContentView);
  EXPECT_TRUE(w->styleMask() & ui::NSWindowStyle::closable);
  EXPECT_FALSE(w->styleMask() & ui::NSWindowStyle::resizable);
  EXPECT_FALSE(w->styleMask() & ui::NSWindowStyle::miniaturizable);
  EXPECT_TRUE(w->hasHostFrame());
  // The window's name stays for the window list: the step's word after the assistant's name.
  EXPECT_EQ(w->title(), "Yeni Sanal Makine Sihirbazı — Kaynak");
}

// The footer: a 60-point bar across the bottom with "Vazgeç" 20 points in at the left, the next
// button 20 points in at the right and "Geri" 10 points before it, all on the bar's middle line
// with the error line between them; the large buttons keep their least widths.
TEST_F(NewVMAssistantTest, TheFooterHoldsItsButtonsAtTheirPlaces) {
  auto a = open({makeISO("Win11.iso").string()});
  clickNext(*a);  // the back button shows from the second step on
  ASSERT_EQ(a->step, Step::name);
  auto footer = a->nextButton->superview();
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->frame(), CGRect(0, 0, 760, 60));
  for (auto& v : std::vector<std::shared_ptr<ui::NSView>>{a->cancelButton, a->backButton, a->nextButton, a->errorLabel}) {
    EXPECT_EQ(v->superview(), footer);
    EXPECT_DOUBLE_EQ(v->frame().midY(), 30);
  }
  EXPECT_EQ(a->cancelButton->frame().minX(), 20);
  EXPECT_EQ(a->nextButton->frame().maxX(), 760 - 20);
  EXPECT_EQ(a->backButton->frame().maxX(), a->nextButton->frame().minX() - 10);
  EXPECT_GE(a->backButton->frame().width(), 80);
  EXPECT_GE(a->nextButton->frame().width(), 96);
  EXPECT_EQ(a->errorLabel->frame().minX(), a->cancelButton->frame().maxX() + 14);
  EXPECT_LE(a->errorLabel->frame().maxX(), a->backButton->frame().minX() - 14);
  EXPECT_EQ(a->backButton->toolTip(), "Önceki adım (" + ui::shortcutText("[") + ")");
}

TEST_F(NewVMAssistantTest, FromAnISOToACreatedBundleWithKeysAndClicks) {
  fs::path iso = makeISO("Win11_23H2.iso");
  auto a = open({iso.string()});
  EXPECT_EQ(a->window()->title(), "Yeni Sanal Makine Sihirbazı — Kaynak");
  EXPECT_TRUE(a->backButton->isHidden());
  for (auto& b : {a->cancelButton, a->backButton, a->nextButton}) EXPECT_EQ(b->controlSize(), ui::NSControlSize::large);
  EXPECT_EQ(a->isoPopup->itemTitles(), std::vector<std::string>{"Win11_23H2.iso"});
  EXPECT_TRUE(a->nextButton->isEnabled());
  EXPECT_TRUE(a->sourceIssue->isHidden());

  clickNext(*a);
  ASSERT_EQ(a->step, Step::name);
  EXPECT_EQ(a->nameField->stringValue(), "Windows 11");
  EXPECT_EQ(a->bundleLabel->stringValue(), tavrin::abbreviatingWithTilde(store().bundleURL("Windows 11")));
  replaceText(*a->nameField, "Ofis VM");
  EXPECT_EQ(a->name, "Ofis VM");
  EXPECT_TRUE(a->nameEdited);
  driver.pressKey(kReturn);  // the next button's key equivalent
  ASSERT_EQ(a->step, Step::resources);

  // The gaming preset, then a hand-edited disk size makes the profile custom.
  auto& gaming = *a->presetTiles[1].second;
  driver.click(gaming, {80, 56});
  EXPECT_EQ(a->preset, kelto::VMPreset::gaming);
  EXPECT_EQ(a->cpus, 4);
  EXPECT_EQ(a->memoryMB, 8192);
  EXPECT_EQ(a->diskField->stringValue(), "128");
  replaceText(*a->diskField, "32");
  EXPECT_EQ(a->diskGB, 32);
  EXPECT_EQ(a->preset, kelto::VMPreset::custom);
  EXPECT_TRUE(a->presetTiles[3].second->isSelected());
  // A Windows ISO with under 64 GB only warns.
  ASSERT_TRUE(a->diskIssue->issue());
  EXPECT_EQ(a->diskIssue->issue()->message, "Windows 11 kurulumu en az 64 GB ister.");
  EXPECT_EQ(a->diskIssue->label->textColor(), tavrin::SystemColor::secondaryLabel) << "a warning is drawn grey";
  EXPECT_TRUE(a->nextButton->isEnabled());
  clickNext(*a);
  ASSERT_EQ(a->step, Step::options);
  clickNext(*a);
  ASSERT_EQ(a->step, Step::summary);
  EXPECT_EQ(a->nextButton->title(), "Oluştur");
  EXPECT_EQ(a->summaryRows[0], (std::pair<std::string, std::string>{"Ad:", "Ofis VM"}));
  EXPECT_EQ(a->summaryRows[1], (std::pair<std::string, std::string>{"Kaynak:", "ISO — Win11_23H2.iso"}));
  EXPECT_EQ(a->summaryRows[2], (std::pair<std::string, std::string>{"Disk:", "32 GB seyrek — VM paketinde"}));
  EXPECT_EQ(a->summaryRows[3], (std::pair<std::string, std::string>{"Profil:", "Özel"}));
  EXPECT_FALSE(a->networkIssue);  // shared networking needs no helper

  clickNext(*a);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(a->window()->isVisible());
  auto listed = store().list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].config.name, "Ofis VM");
  EXPECT_EQ(listed[0].config.cpus, 4);
  EXPECT_EQ(listed[0].config.memoryMB, 8192);
  EXPECT_EQ(listed[0].config.isoPaths.at(0), iso.string());
  EXPECT_EQ(fs::file_size(listed[0].diskURL()), 32ull << 30);
  EXPECT_EQ(listed[0].config.guestOS, kelto::VMGuestOS::windows);
}

// The installer decides the guest system of the new VM, so a Linux guest gets no Windows tools.
TEST_F(NewVMAssistantTest, ALinuxInstallerMakesALinuxGuest) {
  struct Case {
    const char* iso;
    kelto::VMGuestOS guest;
  };
  const Case cases[] = {
      {"ubuntu-24.04-live-server-arm64.iso", kelto::VMGuestOS::linux},
      {"debian-12.5.0-arm64-netinst.iso", kelto::VMGuestOS::linux},
      {"Fedora-Server-dvd-aarch64-40.iso", kelto::VMGuestOS::linux},
      {"Win11_23H2_Turkish_Arm64.iso", kelto::VMGuestOS::windows},
  };
  for (const auto& c : cases) {
    fs::path iso = makeISO(c.iso);
    auto a = open({iso.string()});
    for (int step = 0; step < 4; ++step) clickNext(*a);
    ASSERT_EQ(a->step, Step::summary) << c.iso;
    clickNext(*a);
    ASSERT_FALSE(bundles.empty()) << c.iso;
    EXPECT_EQ(bundles.back().config.guestOS, c.guest) << c.iso;
    EXPECT_EQ(store().list().size(), bundles.size()) << c.iso;
  }
  auto stored = store().list();
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& b : stored)
    EXPECT_EQ(b.config.guestOS, b.config.name.rfind("Windows", 0) == 0 ? kelto::VMGuestOS::windows
                                                                        : kelto::VMGuestOS::linux)
        << b.config.name;
}

TEST_F(NewVMAssistantTest, WithoutAnyISOTheSourceStepBlocksWithTheFooterMessage) {
  auto a = open();
  EXPECT_FALSE(a->isoURL);
  EXPECT_EQ(a->isoPopup->itemTitles(), std::vector<std::string>{"(ISO seçilmedi)"});
  EXPECT_FALSE(a->isoPopup->isEnabled());
  EXPECT_FALSE(a->nextButton->isEnabled());
  EXPECT_EQ(a->errorLabel->stringValue(), "Bir kaynak seçin.");
  // The message lies in the footer: the title-bar material within the window, 60 points high,
  // over the window-background material of the content.
  auto footer = std::dynamic_pointer_cast<ui::NSVisualEffectView>(a->errorLabel->superview());
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->material(), ui::NSVisualEffectMaterial::titlebar);
  EXPECT_EQ(footer->blendingMode(), ui::NSVisualEffectBlendingMode::withinWindow);
  EXPECT_EQ(footer->frame().height(), 60);
  auto content = std::dynamic_pointer_cast<ui::NSVisualEffectView>(a->window()->contentView());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->material(), ui::NSVisualEffectMaterial::windowBackground);
  EXPECT_EQ(content->blendingMode(), ui::NSVisualEffectBlendingMode::behindWindow);
  EXPECT_TRUE(a->sourceIssue->isHidden());
  EXPECT_EQ(a->sourcePathLabel->stringValue(), "Henüz dosya seçilmedi.");
  int beeps = tavrin::beepCount();
  a->next();
  EXPECT_EQ(a->step, Step::source);
  EXPECT_EQ(tavrin::beepCount(), beeps + 1);
}

TEST_F(NewVMAssistantTest, SourceTilesAnswerArrowsSpaceAndDoubleClick) {
  fs::path iso = makeISO("win10.iso");
  auto a = open({iso.string()}, (dir / "setup.iso").string());
  EXPECT_TRUE(a->autoInstall);
  a->window()->makeFirstResponder(a->sourceTiles[0].second);
  driver.pressKey(kLeft);  // already the first tile
  EXPECT_EQ(a->kind, Kind::iso);
  driver.pressKey(kRight);
  EXPECT_EQ(a->kind, Kind::blank);
  EXPECT_TRUE(a->sourceTiles[1].second->isSelected());
  EXPECT_EQ(a->sourceTiles[1].second->accessibilityValue, std::optional<std::string>("seçili"));
  EXPECT_FALSE(a->sourcePathLabel->window());  // the blank section shows no path
  driver.pressKey(kRight);
  EXPECT_EQ(a->kind, Kind::disk);
  EXPECT_FALSE(a->autoInstall);  // an existing disk turns the unattended set-up off
  driver.pressKey(kRight);       // already the last tile
  EXPECT_EQ(a->kind, Kind::disk);
  // Space on a focused tile selects it; a double click on the selected tile advances.
  a->window()->makeFirstResponder(a->sourceTiles[0].second);
  driver.pressKey(kSpace);
  EXPECT_EQ(a->kind, Kind::iso);
  EXPECT_TRUE(a->autoInstall);  // back on again: the set-up CD is known
  driver.click(*a->sourceTiles[1].second, {110, 75});
  driver.doubleClick(*a->sourceTiles[1].second, {110, 75});
  EXPECT_EQ(a->kind, Kind::blank);
  EXPECT_EQ(a->step, Step::name);
  EXPECT_EQ(a->nameField->stringValue(), "Sanal Makine");
}

TEST_F(NewVMAssistantTest, NameChecksShowInlineAndTheFooterStaysEmptyForTheSameText) {
  store().create(kelto::NewVMRequest("Sanal Makine", kelto::NewVMSource::blank(), false, std::nullopt, 2, 4096, 1,
                                     kelto::VMNetworkMode::shared, std::nullopt, false, std::nullopt, false, false)
                     .makeConfig(),
                 1);
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  ASSERT_EQ(a->step, Step::name);
  EXPECT_EQ(a->nameField->stringValue(), "Sanal Makine (2)");
  struct Case {
    std::string typed;
    std::string message;
    bool blocks;
  } cases[] = {
      {"Sanal Makine", "Bu adda bir sanal makine zaten var.", true},
      {"a/b", "Ad '/' içeremez ve '.' ile başlayamaz.", true},
      {"saat:1", "Ad ':' içeremez.", true},
      {std::string(65, 'x'), "Ad en fazla 64 karakter olabilir.", true},
      {" Yeni", "Baştaki/sondaki boşluklar kaldırılacak.", false},
  };
  for (auto& c : cases) {
    if (c.typed.find_first_of("/:") == std::string::npos) {
      replaceText(*a->nameField, c.typed);
    } else {  // signs the driver cannot type: the field's change notification as typing sends it
      a->nameField->setStringValue(c.typed);
      a->nameTextDidChange();
    }
    ASSERT_TRUE(a->nameIssue->issue()) << c.typed;
    EXPECT_EQ(a->nameIssue->issue()->message, c.message);
    if (a->nameIssue->issue()->severity == kelto::ValidationIssue::Severity::error) {
      EXPECT_EQ(a->nameIssue->label->textColor(), tavrin::SystemColor::systemRed) << "an error is drawn red";
    }
    EXPECT_EQ(a->nextButton->isEnabled(), !c.blocks) << c.typed;
    EXPECT_EQ(a->errorLabel->stringValue(), "");  // shown inline already
  }
  replaceText(*a->nameField, "");
  EXPECT_EQ(a->nameIssue->issue()->message, "Ad boş olamaz.");
  EXPECT_EQ(a->bundleLabel->stringValue(), tavrin::abbreviatingWithTilde(store().bundleURL("…")));
}

// The disk-location list: the bundle, the chosen folder, a line that cannot be chosen and the
// folder chooser, each choice with its symbol, and screen-reader names on the page's controls.
TEST_F(NewVMAssistantTest, TheDiskLocationListAndTheNamesOfTheFirstPagesControls) {
  fs::path iso = makeISO("win11.iso");
  auto a = open({iso.string()});
  EXPECT_EQ(ui::accessibleText(*a->isoPopup).value_or(ui::AccessibleText{}).name, "ISO görüntüsü");
  ASSERT_EQ(a->isoPopup->numberOfItems(), 1);
  EXPECT_TRUE(a->isoPopup->imageOfItemAtIndex(0));

  a->selectKind(Kind::blank);
  a->next();
  ASSERT_EQ(a->step, Step::name);
  EXPECT_EQ(ui::accessibleText(*a->nameField).value_or(ui::AccessibleText{}).name, "Ad");
  auto popup = a->diskLocationPopup;
  ASSERT_TRUE(popup);
  EXPECT_EQ(ui::accessibleText(*popup).value_or(ui::AccessibleText{}).name, "Disk konumu");
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"VM paketinin içinde (disk.raw)", "", "Başka bir klasör…"}));
  EXPECT_TRUE(popup->isSeparatorItemAtIndex(1));
  EXPECT_TRUE(popup->imageOfItemAtIndex(0));
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);

  // The line between the choices is not a choice.
  popup->chooseItemAtIndex(1);
  driver.settle();
  EXPECT_EQ(popup->indexOfSelectedItem(), 0);
  EXPECT_FALSE(a->diskFolder);

  // A folder from the chooser joins the list, selected, with its own symbol.
  fs::path folder = dir / "diskler";
  fs::create_directories(folder);
  testkit::Responder responder;
  responder.answerOpenPanel({folder.string()});
  popup->chooseItemAtIndex(2);
  driver.settle();
  ASSERT_EQ(a->diskFolder, std::optional<std::string>(folder.string()));
  popup = a->diskLocationPopup;
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->itemTitles(), (std::vector<std::string>{"VM paketinin içinde (disk.raw)",
                                                           tavrin::abbreviatingWithTilde(folder.string()), "",
                                                           "Başka bir klasör…"}));
  EXPECT_EQ(popup->indexOfSelectedItem(), 1);
  EXPECT_TRUE(popup->imageOfItemAtIndex(1));
  EXPECT_TRUE(popup->isSeparatorItemAtIndex(2));

  // Back inside the bundle.
  popup->chooseItemAtIndex(0);
  driver.settle();
  EXPECT_FALSE(a->diskFolder);
  EXPECT_EQ(responder.pending(), 0u);
}

// The drop zone stands 14 points below the section above it (the ISO section's check, the disk
// section's note).
TEST_F(NewVMAssistantTest, TheDropZoneIsSetApartFromTheSectionAboveIt) {
  auto a = open();
  for (Kind kind : {Kind::iso, Kind::disk}) {
    a->selectKind(kind);
    ASSERT_TRUE(a->dropZone);
    auto zone = a->dropZone->convertRectToView(a->dropZone->bounds(), nullptr);
    double gap = 1e9;
    for (auto& v : a->dropZone->superview()->subviews()) {
      if (v == a->dropZone) continue;
      auto r = v->convertRectToView(v->bounds(), nullptr);
      gap = std::min(gap, r.minY() - zone.maxY());
    }
    EXPECT_EQ(gap, 14) << int(kind);
  }
}

// The disk section fits above the footer whole while the chosen file's check is hidden: the
// check takes no room then. When it shows, the note and the drop zone move down below it, and
// they go back when it hides again.
TEST_F(NewVMAssistantTest, TheDiskSectionsCheckTakesRoomOnlyWhileItShows) {
  fs::path raw = dir / "kurulu.raw";
  std::ofstream(raw) << std::string(4096, '\0');
  auto a = open();
  a->selectKind(Kind::disk);
  ASSERT_TRUE(a->dropZone && a->sourceIssue && a->sourcePathLabel);
  ui::NSView& container = *a->container;
  auto at = [&](const ui::NSView& v) { return v.convertRectToView(v.bounds(), &container); };
  auto note = findLabel(container, ".raw disk kopyalanmaz ya da taşınmaz; yanındaki \"<ad>-vars.fd\" NVRAM dosyası "
                                   "varsa o da kullanılır. qcow2 (QEMU/UTM), VHDX (Hyper-V), Parallels "
                                   "(.hds/.hdd/.pvm) ve UTM (.utm) diskleri yeni VM paketinin içine ham diske "
                                   "çevrilir; özgün dosyaya dokunulmaz.");
  ASSERT_TRUE(note);
  ASSERT_TRUE(a->sourceIssue->isHidden());
  const CGRect zoneBefore = at(*a->dropZone);
  EXPECT_GE(zoneBefore.minY(), 0) << "the drop zone runs into the footer";
  EXPECT_LE(zoneBefore.maxY(), container.bounds().height());
  EXPECT_EQ(at(*note).minY() - zoneBefore.maxY(), 14);
  EXPECT_EQ(at(*a->sourcePathLabel).minY() - at(*note).maxY(), 8) << "the hidden check keeps room";

  a->setDisk((dir / "yok.raw").string());
  ASSERT_FALSE(a->sourceIssue->isHidden());
  const CGRect issue = at(*a->sourceIssue);
  EXPECT_EQ(at(*a->sourcePathLabel).minY() - issue.maxY(), 8);
  EXPECT_EQ(issue.minY() - at(*note).maxY(), 8);
  EXPECT_EQ(at(*note).minY() - at(*a->dropZone).maxY(), 14);
  // Down by the check's room, as far as the container holds the page: beyond that the space
  // above the section gives way, and the zone stays clear of the footer.
  EXPECT_GT(zoneBefore.minY() - at(*a->dropZone).minY(), 0);
  EXPECT_LE(zoneBefore.minY() - at(*a->dropZone).minY(), issue.height() + 8);
  EXPECT_GE(at(*a->dropZone).minY(), 0) << "the drop zone runs into the footer";
  // The page keeps its top edge: the tiles do not move.
  EXPECT_EQ(at(*a->sourceTiles.front().second).maxY(), container.bounds().height());

  a->setDisk(raw.string());
  ASSERT_TRUE(a->sourceIssue->isHidden());
  EXPECT_EQ(at(*a->dropZone), zoneBefore);
}

// The summary shows the application's icon beside what will be created.
TEST_F(NewVMAssistantTest, TheSummaryShowsTheApplicationIcon) {
  auto icon = ui::NSImage::filled(64, 64, ui::NSColor{0.2, 0.4, 0.8, 1});
  auto before = ui::NSApplication::shared().applicationIconImage();
  ui::NSApplication::shared().setApplicationIconImage(icon);
  auto a = open();
  a->selectKind(Kind::blank);
  for (int i = 0; i < 4; ++i) a->next();
  ASSERT_EQ(a->step, Step::summary);
  ASSERT_TRUE(a->summaryIcon);
  EXPECT_EQ(a->summaryIcon->image(), icon);
  EXPECT_EQ(a->summaryIcon->frame().size, (CGSize{112, 112}));
  // At the top of the page, beside the first summary row.
  auto page = a->summaryIcon->superview();
  ASSERT_TRUE(page);
  EXPECT_EQ(a->summaryIcon->frame().maxY(), page->bounds().maxY());
  EXPECT_GT(page->frame().height(), 112);
  ui::NSApplication::shared().setApplicationIconImage(before);
}

TEST_F(NewVMAssistantTest, AFolderOfTheNameOutsideTheLibraryListIsStoppedByTheRequestCheck) {
  fs::create_directories(dir / "store" / "Eski.vm");  // no configuration: not a listed VM
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  replaceText(*a->nameField, "Eski");
  EXPECT_FALSE(a->nameIssue->issue());
  EXPECT_FALSE(a->nextButton->isEnabled());
  EXPECT_EQ(a->errorLabel->stringValue(), "Bu adda bir VM zaten var: Eski");
}

TEST_F(NewVMAssistantTest, DiskSizeTextIsCheckedAsTyped) {
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::resources);
  struct Case {
    std::string typed;
    int64_t diskGB;
    std::string message;
  } cases[] = {
      {"0", 0, "Disk boyutu en az 1 GB olmalı."},
      {"5000", 5000, "Disk boyutu en çok 4096 GB olabilir."},
      // Typed key by key: the last text that parsed ("12", then "1") stays.
      {"12a", 12, "Geçerli bir sayı girin (GB)."},
      {"", 1, "Geçerli bir sayı girin (GB)."},
  };
  for (auto& c : cases) {
    replaceText(*a->diskField, c.typed);
    EXPECT_EQ(a->diskGB, c.diskGB) << c.typed;
    ASSERT_TRUE(a->diskIssue->issue()) << c.typed;
    EXPECT_EQ(a->diskIssue->issue()->message, c.message);
    EXPECT_FALSE(a->nextButton->isEnabled());
  }
  // The stepper takes over from any text, within its range.
  a->diskStepper->setDoubleValue(4090);
  a->diskStepper->step(true);
  EXPECT_EQ(a->diskGB, 4096);
  EXPECT_EQ(a->diskField->stringValue(), "4096");
}

TEST_F(NewVMAssistantTest, ResourcesPageFitsThePresetsAndListsToTheHost) {
  auto a = open({}, std::nullopt, std::nullopt, kelto::HostResources(4, 8192));
  a->selectKind(Kind::blank);
  a->next();
  a->next();
  EXPECT_EQ(a->cpuPopup->itemTitles(),
            (std::vector<std::string>{"1 çekirdek", "2 çekirdek", "3 çekirdek", "4 çekirdek"}));
  EXPECT_EQ(a->memPopup->itemTitles(), (std::vector<std::string>{"2 GB", "4 GB"}));
  // What a screen reader names each control.
  const std::vector<std::pair<std::shared_ptr<ui::NSView>, std::string>> spoken{
      {a->cpuPopup, "İşlemci"},        {a->memPopup, "Bellek"},          {a->networkPopup, "Ağ"},
      {a->diskField, "Disk boyutu (GB)"}, {a->diskStepper, "Disk boyutu"}};
  for (const auto& [view, name] : spoken) {
    ASSERT_TRUE(view) << name;
    EXPECT_EQ(ui::accessibleText(*view).value_or(ui::AccessibleText{}).name, name);
  }
  EXPECT_EQ(a->hostNote->stringValue(),
            "Bu Mac: 4 çekirdek, 8 GB bellek — VM için en çok 4 çekirdek, 4 GB. Windows 11 için önerilen: 4 çekirdek, "
            "4 GB, 128 GB disk.");
  for (auto [index, cpus] : {std::pair{1, 4}, {2, 4}, {0, 2}}) {
    driver.click(*a->presetTiles[size_t(index)].second, {80, 56});
    EXPECT_EQ(a->cpus, cpus);
    EXPECT_EQ(a->memoryMB, 4096);
    EXPECT_EQ(a->cpuPopup->titleOfSelectedItem(), std::to_string(cpus) + " çekirdek");
  }
  // Arrow keys move along the presets and the focus follows.
  a->window()->makeFirstResponder(a->presetTiles[0].second);
  driver.pressKey(kRight);
  EXPECT_EQ(a->preset, kelto::VMPreset::gaming);
  EXPECT_EQ(a->window()->firstResponder(), a->presetTiles[1].second);
  // The disk size and the grid's captions end at their right edges.
  EXPECT_EQ(a->diskField->alignment(), ui::NSTextField::Alignment::right);
  for (std::string caption : {"İşlemci:", "Bellek:", "Disk:", "Ağ:"}) {
    auto label = findLabel(*a->window()->contentView(), caption);
    ASSERT_TRUE(label) << caption;
    EXPECT_EQ(label->alignment(), ui::NSTextField::Alignment::right) << caption;
  }
}

// The host note lies between the network pop-up and the footer, within the page's room, whether
// the inline checks above it are empty or speak (every one of them at once too); a check that
// appears moves it down, below the check.
TEST_F(NewVMAssistantTest, TheHostNoteShowsBetweenTheNetworkPopUpAndTheFooter) {
  struct Case {
    const char* what;
    bool allCores, leastMemory, hugeDisk;
  };
  const Case cases[] = {
      {"no check speaks", false, false, false},
      {"every core warns", true, false, false},
      {"too large a disk", false, false, true},
      {"two checks", true, false, true},
      {"three checks", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = open();
    a->selectKind(Kind::blank);
    a->next();
    a->next();
    ASSERT_EQ(a->step, Step::resources);
    // The smallest disk: the free space of the test's volume says nothing then.
    replaceText(*a->diskField, "1");
    driver.settle();
    ASSERT_TRUE(a->cpuIssue->isHidden() && a->memIssue->isHidden() && a->diskIssue->isHidden());
    const double quietTop = a->hostNote->convertRectToView(a->hostNote->bounds(), nullptr).maxY();
    if (c.allCores) {
      a->cpuPopup->selectItemAtIndex(a->cpuPopup->numberOfItems() - 1);
      ASSERT_TRUE(a->cpuPopup->sendAction());
    }
    if (c.leastMemory) {
      a->memPopup->selectItemAtIndex(0);
      ASSERT_TRUE(a->memPopup->sendAction());
    }
    if (c.hugeDisk) replaceText(*a->diskField, "8000");
    driver.settle();
    EXPECT_EQ(a->cpuIssue->isHidden(), !c.allCores);
    EXPECT_EQ(a->memIssue->isHidden(), !c.leastMemory);
    EXPECT_EQ(a->diskIssue->isHidden(), !c.hugeDisk);
    const CGRect note = a->hostNote->convertRectToView(a->hostNote->bounds(), nullptr);
    const CGRect network = a->networkPopup->convertRectToView(a->networkPopup->bounds(), nullptr);
    const CGRect footer = a->cancelButton->superview()->frame();
    const CGRect page = a->container->convertRectToView(a->container->bounds(), nullptr);
    EXPECT_LE(note.maxY(), network.minY());
    EXPECT_GE(note.minY(), footer.maxY());
    EXPECT_GE(note.minY(), page.minY());
    if (c.allCores || c.leastMemory || c.hugeDisk)
      EXPECT_LT(note.maxY(), quietTop);
    else
      EXPECT_EQ(note.maxY(), quietTop);
    for (auto* issue : {a->cpuIssue.get(), a->memIssue.get(), a->diskIssue.get()}) {
      if (issue->isHidden()) continue;
      const CGRect r = issue->convertRectToView(issue->bounds(), nullptr);
      EXPECT_GE(r.minY(), network.maxY());
      EXPECT_GE(r.height(), issue->label->frame().height());
    }
    a->cancel();
  }
}

// The captions of the name, resources and summary grids are secondary text set against the
// values, on every page and for every row.
TEST_F(NewVMAssistantTest, GridCaptionsAreSecondaryAndEndAtTheirRightEdge) {
  auto a = open();
  a->selectKind(Kind::blank);
  const std::vector<std::pair<Step, std::vector<std::string>>> pages{
      {Step::name, {"Ad:", "VM paketi:", "Disk konumu:"}},
      {Step::resources, {"İşlemci:", "Bellek:", "Disk:", "Ağ:"}},
      {Step::summary,
       {"Ad:", "Kaynak:", "Disk:", "Profil:", "İşlemci:", "Bellek:", "Ağ:", "Otomatik kurulum:", "Araçlar CD'si:",
        "Otomatik başlat:", "Konum:"}},
  };
  for (const auto& [step, captions] : pages) {
    while (a->step != step) a->next();
    for (const auto& text : captions) {
      SCOPED_TRACE(NewVMAssistant::indicatorWord(step) + " " + text);
      auto caption = findLabel(*a->window()->contentView(), text);
      ASSERT_TRUE(caption);
      EXPECT_EQ(caption->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
      EXPECT_EQ(caption->alignment(), ui::NSTextField::Alignment::right);
    }
  }
}

TEST_F(NewVMAssistantTest, TabMovesAlongThePagesTilesInReadingOrder) {
  auto a = open();
  ASSERT_EQ(a->sourceTiles.size(), 3u);
  auto tile = [&](size_t i) { return std::static_pointer_cast<ui::NSResponder>(a->sourceTiles[i].second); };
  a->window()->makeFirstResponder(tile(0));
  const uint16_t kTab = 48;
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), tile(1));
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), tile(2));
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), tile(0));  // round again: nothing else on the page takes keys
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  EXPECT_EQ(a->window()->firstResponder(), tile(2));
  // Tab only moves the focus: the chosen source stays.
  EXPECT_EQ(a->kind, Kind::iso);

  // On the name page Tab goes from the field to the disk location list below it and back,
  // never to the toolkit's own buttons.
  a->selectKind(Kind::blank);
  a->next();
  ASSERT_EQ(a->step, Step::name);
  ASSERT_TRUE(a->diskLocationPopup);
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->diskLocationPopup));
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->nameField));
}

// A size typed on the resources page stays through Tab: the keys go to the next field (the
// network list), not round to the profile tiles where Space would put the profile's size back.
// A tile that has the keys shows its focus ring.
TEST_F(NewVMAssistantTest, TabFromTheDiskSizeKeepsTheTypedSizeAndGoesToTheNextField) {
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::resources);
  const uint16_t kTab = 48, kSpace = 49;
  replaceText(*a->diskField, "8");
  EXPECT_EQ(a->diskGB, 8);
  driver.pressKey(kTab);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->networkPopup));
  driver.pressKey(kSpace);
  driver.settle();
  EXPECT_EQ(a->diskGB, 8);
  EXPECT_EQ(a->diskText, "8");
  EXPECT_EQ(a->preset, kelto::VMPreset::custom);
  // Shift+Tab goes back to the field through the lists above it, in reading order.
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->diskField));
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->memPopup));
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(a->cpuPopup));
  // On round the loop the tiles come; the one with the keys shows it.
  for (auto& [p, t] : a->presetTiles) EXPECT_FALSE(t->showsFocusRing());
  driver.pressKey(kTab, ui::NSEventModifierFlag::shift);
  auto last = a->presetTiles.back().second;
  EXPECT_EQ(a->window()->firstResponder(), std::static_pointer_cast<ui::NSResponder>(last));
  EXPECT_TRUE(last->showsFocusRing());
  EXPECT_EQ(a->diskGB, 8);
  driver.pressKey(kTab);
  EXPECT_FALSE(last->showsFocusRing());
}

TEST_F(NewVMAssistantTest, ErrorsAreAnnouncedToScreenReadersAndWarningsAreNot) {
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  ASSERT_EQ(a->step, Step::name);
  using namespace ui::NSAccessibility;
  clearPosted();
  struct Case {
    std::string text;
    std::optional<std::string> announced;
  } cases[] = {
      {"saat:1", "Ad ':' içeremez."},
      {"", "Ad boş olamaz."},
      {" Yeni", std::nullopt},  // a warning is shown, not spoken
      {"Yeni", std::nullopt},
  };
  for (auto& c : cases) {
    size_t before = posted().size();
    a->nameField->setStringValue(c.text);
    a->nameTextDidChange();
    auto list = posted();
    if (!c.announced) {
      EXPECT_EQ(list.size(), before) << c.text;
      continue;
    }
    ASSERT_EQ(list.size(), before + 1) << c.text;
    EXPECT_EQ(list.back().notification, Notification::announcementRequested);
    EXPECT_EQ(list.back().userInfo.announcement, *c.announced);
    EXPECT_EQ(list.back().userInfo.priority, PriorityLevel::high);
  }
  clearPosted();
}

TEST_F(NewVMAssistantTest, FromAQcow2DiskThroughTheConversionSheet) {
  fs::path disk = makeForeignDisk("Win11 eski.qcow2", "qcow2");
  auto a = open();
  a->selectKind(Kind::disk);
  testkit::Responder responder;
  responder.answerOpenPanel({disk.string()});
  driver.click(*a->chooseButton, {20, 10});
  ASSERT_EQ(a->diskURL(), disk.string());
  ASSERT_TRUE(a->diskDecision());
  EXPECT_EQ(a->diskDecision()->kind, kelto::ExistingDiskDecision::Case::convert);
  ASSERT_TRUE(a->sourceIssue->issue());
  EXPECT_FALSE(a->sourceIssue->issue()->isError());
  EXPECT_NE(a->sourceIssue->issue()->message.find("qcow2 (QEMU/UTM) diski yeni VM paketinin içine ham diske ("),
            std::string::npos);
  a->next();
  ASSERT_EQ(a->step, Step::name);
  EXPECT_EQ(a->nameField->stringValue(), "Windows 11");  // the file name begins with "win11"
  a->next();
  EXPECT_FALSE(a->diskField);  // an existing disk keeps its size
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::summary);
  std::vector<std::string> captions;
  for (auto& [k, v] : a->summaryRows) captions.push_back(k);
  EXPECT_EQ(std::vector<std::string>(captions.begin(), captions.begin() + 4),
            (std::vector<std::string>{"Ad:", "Kaynak:", "Çevirme:", "Profil:"}));
  EXPECT_EQ(a->summaryRows[2].second, "qcow2 (QEMU/UTM) → ham disk.raw (8 MB sanal, seyrek)");

  // The owner hands a converting request to the sheet on the assistant's window.
  std::optional<std::optional<tavrin::DiskConvertSheet::Result>> outcome;
  a->onCreate = [&](const kelto::NewVMRequest& r) {
    EXPECT_TRUE(r.convertExistingDisk);
    tavrin::DiskConvertSheet::confirm(r, store(), a->window(), [&](auto result) { outcome = result; });
    return false;
  };
  responder.answerAlert("qcow2 (QEMU/UTM) diski çevrilsin mi?", "Çevir ve Oluştur");
  a->next();
  ASSERT_TRUE(run([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  ASSERT_TRUE((*outcome)->succeeded()) << (*outcome)->errorDescription();
  EXPECT_EQ(responder.alertsSeen().at(0).informativeText.substr(0, 60),
            std::string("\"Win11 eski.qcow2\", \"Windows 11\" VM paketinin içine ham diske (8 MB sanal, seyrek) ")
                .substr(0, 60));
  auto bundle = *(*outcome)->bundle;
  tool("qemu-img", {"convert", "-q", "-O", "raw", disk.string(), (dir / "expected.raw").string()});
  EXPECT_TRUE(readAll(bundle.diskURL()) == readAll(dir / "expected.raw"));
  EXPECT_TRUE(a->window()->isVisible());  // the owner closes it after a success
  EXPECT_FALSE(a->window()->attachedSheet());
}

TEST_F(NewVMAssistantTest, FromAVHDXDroppedOnTheDiskZone) {
  fs::path disk = makeForeignDisk("hyperv.vhdx", "vhdx");
  auto a = open();
  a->selectKind(Kind::disk);
  // The ISO zone is gone; the disk zone takes a VHDX but not a text file.
  EXPECT_FALSE(a->dropZone->draggingEntered({(dir / "notlar.txt").string()}));
  EXPECT_FALSE(a->dropZone->highlighted);
  // A dashed drop zone: 5 points drawn, 4 left out.
  EXPECT_EQ(a->dropZone->layer()->borderDashPattern, (std::vector<double>{5, 4}));
  EXPECT_EQ(a->dropZone->layer()->borderWidth, 1.5);
  EXPECT_TRUE(a->dropZone->draggingEntered({disk.string(), (dir / "other.iso").string()}));
  EXPECT_TRUE(a->dropZone->highlighted);
  EXPECT_TRUE(a->dropZone->performDragOperation({disk.string()}));
  EXPECT_FALSE(a->dropZone->highlighted);
  ASSERT_EQ(a->diskURL(), disk.string());
  EXPECT_EQ(a->diskDecision()->format, kelto::DiskImageFormat::vhdx);
  a->next();
  a->next();
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::summary);
  std::optional<std::optional<tavrin::DiskConvertSheet::Result>> outcome;
  a->onCreate = [&](const kelto::NewVMRequest& r) {
    tavrin::DiskConvertSheet::confirm(r, store(), a->window(), [&](auto result) { outcome = result; });
    return false;
  };
  testkit::Responder responder;
  responder.answerAlert("VHDX (Hyper-V) diski çevrilsin mi?", "Çevir ve Oluştur");
  a->next();
  ASSERT_TRUE(run([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome && (*outcome)->succeeded());
  tool("qemu-img", {"convert", "-q", "-O", "raw", disk.string(), (dir / "expected.raw").string()});
  EXPECT_TRUE(readAll((*outcome)->bundle->diskURL()) == readAll(dir / "expected.raw"));
  EXPECT_EQ((*outcome)->bundle->config.name, "hyperv");
}

TEST_F(NewVMAssistantTest, AnExistingRawDiskIsUsedInPlaceWithItsVarsFile) {
  fs::create_directories(dir / "vm");
  fs::path disk = dir / "vm" / "win.raw";
  kelto::VMStore::createSparseFile(disk.string(), 64ull << 20);
  std::ofstream(dir / "vm" / "win-vars.fd") << std::string(1024, '\0');
  auto a = open();
  a->selectKind(Kind::disk);
  a->setDisk(disk.string());
  EXPECT_EQ(a->diskDecision()->kind, kelto::ExistingDiskDecision::Case::useInPlace);
  EXPECT_TRUE(a->sourceIssue->isHidden());
  a->next();
  replaceText(*a->nameField, "Yerinde");
  a->next();
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::summary);
  a->next();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_FALSE(requests[0].convertExistingDisk);
  EXPECT_EQ(bundles[0].config.diskPath, disk.string());
  EXPECT_EQ(bundles[0].config.varsPath, (dir / "vm" / "win-vars.fd").string());
  EXPECT_EQ(fs::file_size(disk), 64ull << 20);
}

TEST_F(NewVMAssistantTest, CancellingAtEveryStepLeavesNothingBehind) {
  fs::path iso = makeISO("Win11.iso");
  auto before = entries(dir / "store");
  for (int target = 0; target <= 4; ++target) {
    closes = 0;
    auto a = open({iso.string()});
    while (int(a->step) < target) a->next();
    ASSERT_EQ(int(a->step), target);
    if (target % 2)
      driver.pressKey(kEscape);
    else
      driver.click(*a->cancelButton, {20, 10});
    EXPECT_FALSE(a->window()->isVisible()) << target;
    EXPECT_EQ(closes, 1) << target;
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(entries(dir / "store"), before) << target;
  }
}

TEST_F(NewVMAssistantTest, ACreationFailureKeepsTheSummaryAndItsValues) {
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  a->next();
  a->next();
  a->next();
  createResult = false;
  a->next();
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(a->step, Step::summary);
  EXPECT_TRUE(a->window()->isVisible());
  EXPECT_EQ(closes, 0);
  driver.pressKey(33, ui::NSEventModifierFlag::command);  // ⌘[ goes back
  EXPECT_EQ(a->step, Step::options);
}

TEST_F(NewVMAssistantTest, OptionCardsFollowTheCDsAndTheUnattendedSwitch) {
  fs::path iso = makeISO("Win11.iso");
  auto a = open({iso.string()}, (dir / "kelto-setup-d1.iso").string(), (dir / "kelto-tools.iso").string());
  a->next();
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::options);
  EXPECT_TRUE(a->optionCards[0]->checkbox->isEnabled());
  EXPECT_EQ(a->optionCards[0]->checkbox->state(), ui::NSControlStateValue::on);
  EXPECT_FALSE(a->optionCards[1]->checkbox->isEnabled());
  EXPECT_EQ(a->optionCards[1]->detail->stringValue(),
            "Otomatik kurulum CD'si ikinci yuvayı kullanır ve sürücüleri zaten kurar; araçlar sonra "
            "Yapılandırma'dan takılabilir.");
  driver.click(*a->optionCards[0]->checkbox, {8, 11});
  EXPECT_FALSE(a->autoInstall);
  EXPECT_TRUE(a->optionCards[1]->checkbox->isEnabled());
  EXPECT_EQ(a->optionCards[1]->checkbox->state(), ui::NSControlStateValue::on);
  a->next();
  auto row = [&](const std::string& key) {
    for (auto& [k, v] : a->summaryRows)
      if (k == key) return v;
    return std::string("(yok)");
  };
  EXPECT_EQ(row("Otomatik kurulum:"), "Kapalı");
  EXPECT_EQ(row("Araçlar CD'si:"), "Takılı (kelto-tools.iso, CD 2)");
}

// Without the set-up and tools CDs the cards only say so: a window offers nothing a person
// cannot act on, such as a path inside a development tree.
TEST_F(NewVMAssistantTest, MissingCDsAreToldPlainly) {
  fs::path iso = makeISO("Win11.iso");
  auto a = open({iso.string()});
  a->next();
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::options);
  EXPECT_EQ(a->optionCards[0]->detail->stringValue(),
            "Kurulum CD'si bulunamadı (tools/unattend/out/kelto-setup-d1.iso ya da $KELTO_SETUP_ISO).");
  EXPECT_EQ(a->optionCards[1]->detail->stringValue(),
            "Araçlar CD'si bulunamadı (tools/guest-tools/out/kelto-tools.iso ya da $KELTO_TOOLS_ISO).");
  EXPECT_FALSE(a->optionCards[0]->checkbox->isEnabled());
  EXPECT_FALSE(a->optionCards[1]->checkbox->isEnabled());
}

TEST_F(NewVMAssistantTest, HostNetworkingWithoutTheHelperWarnsOnTheSummary) {
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  a->next();
  a->networkPopup->selectItemAtIndex(2);
  ASSERT_TRUE(a->networkPopup->sendAction());
  EXPECT_EQ(a->network, kelto::VMNetworkMode::host);
  a->next();
  a->next();
  ASSERT_TRUE(a->networkIssue);
  EXPECT_FALSE(a->networkIssue->issue()->isError());
  EXPECT_TRUE(a->nextButton->isEnabled());
}

TEST_F(NewVMAssistantTest, TooLittleSpaceOnTheTargetVolume) {
  fs::path small = dir / "small";
  if (auto why = mountTmpfs(small, "96M")) GTEST_SKIP() << "no tmpfs mount here: " << *why;
  fs::path disk = makeForeignDisk("big.qcow2", "qcow2", "2G");
  auto a = NewVMAssistant::make(kelto::VMStore(small.string(), nullptr, nullptr), std::nullopt, std::nullopt,
                                {8, 16384}, {});
  a->showWindow();
  a->selectKind(Kind::disk);
  a->setDisk(disk.string());
  ASSERT_TRUE(a->sourceIssue->issue());
  EXPECT_TRUE(a->sourceIssue->issue()->isError());
  EXPECT_EQ(a->sourceIssue->issue()->message.rfind("Yeterli boş alan yok: çevirme için en az ", 0), 0u);
  EXPECT_FALSE(a->nextButton->isEnabled());

  a->selectKind(Kind::blank);
  a->next();
  // The 96 MiB volume in the measure of every page; the whole warning is kept on two lines.
  EXPECT_EQ(a->freeLabel->stringValue(),
            "Bu birimde yalnızca 0.1 GB boş alan var; Windows için en az 64 GB önerilir (disk seyrektir, "
            "dolduğunda VM durabilir).");
  EXPECT_TRUE(a->freeLabel->wraps());
  EXPECT_GE(a->freeLabel->frame().height(), 36);
  EXPECT_EQ(a->freeLabel->textColor(), tavrin::SystemColor::systemOrange) << "the warning is drawn orange";
  a->next();
  ASSERT_TRUE(a->diskIssue->issue());
  // The validation's warning names whole GiB, rounded down.
  EXPECT_EQ(a->diskIssue->issue()->message, "Seyrek disk dolarsa bu birimdeki 0 GB boş alan yetmeyebilir.");
}

}  // namespace

namespace {

// The command-line tool over the assistant's library, with the real runner and the published
// firmware.
proc::RunResult dravo(const fs::path& dir, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.executable = DRAVO_EXE;
  spec.arguments = args;
  auto env = proc::currentEnvironment();
  env["DRAVO_ROOT"] = (dir / "store").string();
  env["HOME"] = (dir / "home").string();
  env["KELTO_PIVLA"] = PIVLA_EXE;
  env["KELTO_FIRMWARE"] = "/usr/share/AAVMF/AAVMF_CODE.fd";
  spec.environment = env;
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  return proc::runAndWait(spec);
}

TEST_F(NewVMAssistantTest, ABlankDiskVMItCreatedBootsIntoTheFirmware) {
  fs::create_directories(dir / "home");
  auto a = open();
  a->selectKind(Kind::blank);
  a->next();
  replaceText(*a->nameField, "Bos");
  a->next();
  a->next();
  a->next();
  ASSERT_EQ(a->step, Step::summary);
  clickNext(*a);
  ASSERT_EQ(bundles.size(), 1u);
  const auto vm = bundles[0];

  auto start = dravo(dir, {"start", "Bos", "--headless"});
  ASSERT_TRUE(start.termination.succeeded()) << start.output << start.error;
  // The firmware comes up, offers the VM's disk as its first boot option and finds it empty
  // (network boots and its shell follow).
  const std::string tried = "BdsDxe: failed to load Boot0001 \"UEFI KELTO Virtual NVMe";
  const auto log = fs::path(vm.url) / "pivla.log";
  auto text = [&] {
    auto bytes = readAll(log);
    return std::string(bytes.begin(), bytes.end());
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(480);
  while (text().find(tried) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string shown = text();
  auto stop = dravo(dir, {"stop", "-t", "60", "Bos"});
  EXPECT_NE(shown.find(tried), std::string::npos) << shown;
  EXPECT_TRUE(stop.termination.succeeded()) << stop.output << stop.error;
  // The runner made the VM's variable store, and the firmware's boot options live there.
  ASSERT_TRUE(fs::exists(vm.varsURL()));
  EXPECT_GT(fs::file_size(vm.varsURL()), 0u);
}

}  // namespace
