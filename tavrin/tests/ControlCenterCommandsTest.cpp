// Commands that need no clones: delete, the guest tools, the network helper offer, the control of
// VMs of the command-line tool, and the context menu.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/runner-control/GuestIPC.h"
#include "platform/proc/Process.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;

// The tests steer the control center through fixture members such as helperInstalled_, diskUsers_
// and facts_, which stand for the system's answers. An answer for an alert is queued in responder_
// before the call that raises it, matched by a piece of the alert's text.
class ControlCenterCommandsTest : public TavrinTest {
 protected:
  // A file that cannot be opened reads as an empty string instead of throwing, so a missing file
  // shows up as a failed comparison in the caller.
  std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The parent folders come first because an ofstream does not create them. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk before the mode
  // changes; an existing file is overwritten.
  void makeFile(const std::string& path, const std::string& text = "", bool executable = false) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    if (executable) ::chmod(path.c_str(), 0755);
  }
};

// Runs the delete twice on one VM, first cancelled and then confirmed, with the disk moved out of
// the bundle so that the alert has an outside file to name.
TEST_F(ControlCenterCommandsTest, DeleteNamesFilesOutsideTheBundleAndMovesItAway) {
  auto vm = addVM("Silinecek");
  auto config = vm.config;
  fs::create_directories(dir_ / "home/disks");
  // diskURL() is asked while vm still carries the configuration it was created with; the new path
  // is saved only after the file lies there.
  fs::rename(vm.diskURL(), dir_ / "home/disks/big.raw");
  config.diskPath = dir_ / "home/disks/big.raw";
  vm = store().save(vm, config);
  std::vector<std::string> closed;
  auto cc = makeControl();
  // Both deletes report into the same list. The check for exactly one entry at the end therefore
  // also proves that the cancelled one closed no windows.
  cc->windows.closeWindowsOf = [&](const std::string& path) { closed.push_back(path); };
  cc->showWindow();
  responder_.answerAlert("silinsin mi?", "Vazgeç");
  cc->deleteVM();
  settle();
  EXPECT_EQ(cc->bundles().size(), 1u);
  responder_.answerAlert("silinsin mi?", "Çöp Sepeti'ne Taşı");
  cc->deleteVM();
  settle();
  // An ASSERT, because the lines below index the list and must not run when an alert is missing.
  ASSERT_EQ(responder_.alertsSeen().size(), 2u);
  EXPECT_EQ(responder_.alertsSeen()[0].messageText, "“Silinecek” silinsin mi?");
  // The outside disk is listed with the home folder shortened: dir_/home/disks/big.raw appears as
  // ~/disks/big.raw.
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText,
            "Sanal makine paketi (yapılandırma, anlık görüntüler ve paket içindeki disk/NVRAM) Çöp Sepeti'ne taşınır; "
            "Çöp Sepeti boşaltılana kadar geri alınabilir.\n\nPaket dışındaki dosyalar yerinde kalır:\n~/disks/big.raw");
  EXPECT_TRUE(cc->bundles().empty());
  EXPECT_EQ(closed, (std::vector<std::string>{vm.url}));
  EXPECT_TRUE(fs::exists(dir_ / "home/disks/big.raw"));
}


TEST_F(ControlCenterCommandsTest, ToolsForALinuxGuestAreRefused) {
  auto vm = addVM("Linux");
  auto config = vm.config;
  config.guestOS = kelto::VMGuestOS::linux;
  vm = store().save(vm, config);
  auto cc = makeControl();
  auto item = ui::NSMenuItem::make("x", "installTools:");
  // Nothing was selected by hand; the item is judged against the library's single VM, which the
  // control center selects by itself.
  EXPECT_FALSE(cc->validateMenuItem(*item));
  responder_.answerAlert("Tavrin Araçlarını Kur / Güncelle", "Tamam");
  // Called directly, past the menu validation, so the command has to refuse by itself as well. The
  // request file checked below must not be left behind by a refusal.
  cc->installTools(vm, nullptr);
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText, "Tavrin Araçları yalnız Windows konuklar içindir.");
  EXPECT_FALSE(fs::exists(vm.url + "/tools-install-request"));
}

// Follows one request through its three traces: the alert's text, the request file in the bundle
// and the CD path in the saved configuration.
TEST_F(ControlCenterCommandsTest, ToolsForAStoppedVMPutTheCDIntoTheFirstSlotAndOfferAStart) {
  auto vm = addVM("Pencereler");
  auto config = vm.config;
  config.autoUpdateTools = false;  // the start would not attach the CD by itself
  vm = store().save(vm, config);
  makeFile(dir_ / "tools/kelto-tools.iso", "iso");
  auto services = this->services();
  services.resources.environment["KELTO_TOOLS_ISO"] = dir_ / "tools/kelto-tools.iso";
  // Built by hand instead of with makeControl(), because the changed environment has to be in the
  // services when the control center is made.
  control_ = ControlCenter::make(store(), "/nonexistent/pivla", prefs_, false, services);
  auto cc = control_;
  responder_.answerAlert("Tavrin Araçlarını Kur / Güncelle", "Sonra");
  cc->installTools(vm, nullptr);
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText,
            "Tavrin Araçları Pencereler bir sonraki açılışında kendiliğinden kurulacak. Araç CD'si CD/DVD 1 yuvasına "
            "takıldı. Konuk ajanı hiç yoksa (çok eski kurulum) Windows'ta CD'deki install.cmd'yi çift tıklayın.");
  EXPECT_EQ(responder_.alertsSeen()[0].buttons, (std::vector<std::string>{"Şimdi Başlat", "Sonra"}));
  EXPECT_EQ(readFile(vm.url + "/tools-install-request"), "1\n");
  // Loaded again from disk: the local vm is the copy from before the CD was added, so its isoPaths
  // would not show the change.
  auto saved = kelto::VMBundle::load(vm.url);
  ASSERT_EQ(saved.config.isoPaths.size(), 1u);
  EXPECT_EQ(saved.config.isoPaths[0], dir_ / "tools/kelto-tools.iso");
  // Asked again, the CD is already there: no CD sentence, nothing saved.
  responder_.answerAlert("Tavrin Araçlarını Kur / Güncelle", "Sonra");
  // Takes the reloaded bundle, whose first slot already holds the CD. With the old vm the CD would
  // look absent and the sentence about it could come again.
  cc->installTools(saved, nullptr);
  EXPECT_EQ(responder_.alertsSeen()[1].informativeText.find("Araç CD'si"), std::string::npos);
}

// The same stopped VM as in the test before, but with no KELTO_TOOLS_ISO in the environment. The
// alert names the missing file and no request file is written.
TEST_F(ControlCenterCommandsTest, ToolsWithoutTheISOSayWhatIsMissing) {
  auto vm = addVM("Pencereler");
  auto config = vm.config;
  config.autoUpdateTools = false;
  vm = store().save(vm, config);
  auto cc = makeControl();
  responder_.answerAlert("Tavrin Araçlarını Kur / Güncelle", "Tamam");
  cc->installTools(vm, nullptr);
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText, "kelto-tools.iso bulunamadı.");
  EXPECT_FALSE(fs::exists(vm.url + "/tools-install-request"));
}

TEST_F(ControlCenterCommandsTest, StartOnAVMWhoseFolderIsNotUTF8ReachesThePreflight) {
  // The bundle's folder name holds bytes that are not UTF-8, and a shared folder lies inside it.
  libRoot_ = dir_ / "lib/\xff\xfe";
  fs::create_directories(libRoot_);
  auto vm = addVM("Ağ");
  auto config = vm.config;
  config.network = kelto::VMNetworkMode::host;
  config.sharedFolders = {{"ortak", "ortak", false, true}};
  vm = store().save(vm, config);
  // With both installer files present and the helper reported as not installed, the start leads to
  // the installation offer. Without them the offer would turn into the error about a missing
  // installer.
  makeFile(dir_ / "tools/netd/install-netd.sh", "#!/bin/sh\n", true);
  makeFile(dir_ / "bin/kelto-netd", "#!/bin/sh\n", true);
  helperInstalled_ = false;
  auto cc = makeControl();
  cc->select(vm.url);
  responder_.answerAlert("Ağ yardımcısı kurulu değil", "Vazgeç");
  EXPECT_TRUE(cc->perform("startVM:", nullptr));
  settle();
  // Exactly one alert, and the right one: an error thrown over the path would be shown as "İşlem
  // başarısız" instead.
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  EXPECT_NE(responder_.alertsSeen()[0].messageText.find("Ağ yardımcısı kurulu değil"), std::string::npos);
}

TEST_F(ControlCenterCommandsTest, ACommandsUnhandledErrorIsLoggedAndShownNotThrownIntoTheLoop) {
  auto vm = addVM("Ağ");
  auto config = vm.config;
  config.network = kelto::VMNetworkMode::host;
  vm = store().save(vm, config);
  // Makes the question whether the helper is installed fail with this text. The start of a VM with
  // host networking asks it, and the same text has to come back in the alert and in the log.
  helperQueryError_ = "yardımcı sorgulanamadı";
  auto cc = makeControl();
  cc->select(vm.url);
  responder_.answerAlert("İşlem başarısız", "OK");
  EXPECT_NO_THROW(cc->perform("startVM:", nullptr));
  settle();
  ASSERT_EQ(responder_.alertsSeen().size(), 1u);
  EXPECT_EQ(responder_.alertsSeen()[0].informativeText, "yardımcı sorgulanamadı");
  // back() on an empty log would be undefined, so the test stops here if nothing was logged.
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "kelto: startVM: komutu başarısız: yardımcı sorgulanamadı");
}

// The result says whether an offer was put up. Both calls here give false, one silently and one
// after an error; the next test gets true even for an offer the user declines.
TEST_F(ControlCenterCommandsTest, NetworkHelperOfferForcedWithoutInstallerIsAnError) {
  addVM("Ağ");
  auto cc = makeControl();
  EXPECT_FALSE(cc->offerNetHelperInstall(false, nullptr));  // installed and not forced: nothing
  responder_.answerAlert("İşlem başarısız", "OK");
  EXPECT_FALSE(cc->offerNetHelperInstall(true, nullptr));
  // Index 0 is the forced call's alert, which also shows that the unforced call before it raised
  // none.
  EXPECT_EQ(responder_.alertsSeen().at(0).informativeText,
            "Ağ yardımcısı kurucusu bulunamadı (Tavrin.app/Contents/Resources/install-netd.sh ve Helpers/kelto-netd).");
}

// Goes through the outcomes on one control center with a shared counter: declined, installed
// without a socket, cancelled by the administrator prompt, successful, and a declined reinstall.
// The counter has to stay 0 until the successful round.
TEST_F(ControlCenterCommandsTest, NetworkHelperInstallRunsTheContinuationOnlyWhenTheSocketAppears) {
  addVM("Ağ");
  makeFile(dir_ / "tools/netd/install-netd.sh", "#!/bin/sh\n", true);
  makeFile(dir_ / "bin/kelto-netd", "#!/bin/sh\n", true);
  helperInstalled_ = false;
  auto cc = makeControl();
  int continued = 0;
  // Declined: nothing runs.
  responder_.answerAlert("Ağ yardımcısı kurulu değil", "Vazgeç");
  EXPECT_TRUE(cc->offerNetHelperInstall(false, [&] { ++continued; }));
  settle();
  EXPECT_EQ(continued, 0);
  // Installed, but no socket came: the log hint, no continuation.
  responder_.answerAlert("Ağ yardımcısı kurulu değil", "Ağ yardımcısını kur");
  responder_.answerAlert("İşlem başarısız", "OK");
  // installResult_ is unset, which counts as an installer that ended well. helperInstalled_ is
  // still false, so the check after the installation finds no socket.
  EXPECT_TRUE(cc->offerNetHelperInstall(false, [&] { ++continued; }));
  settle();
  EXPECT_EQ(continued, 0);
  EXPECT_EQ(responder_.alertsSeen().back().informativeText,
            "Kurulum bitti ama soket oluşmadı; /var/log/kelto-netd.log dosyasına bakın.");
  // A cancelled administrator prompt.
  installResult_ = "Kurulum iptal edildi.";
  responder_.answerAlert("Ağ yardımcısı kurulu değil", "Ağ yardımcısını kur");
  responder_.answerAlert("İşlem başarısız", "OK");
  cc->offerNetHelperInstall(false, [&] { ++continued; });
  settle();
  EXPECT_EQ(responder_.alertsSeen().back().informativeText, "Ağ yardımcısı kurulamadı: Kurulum iptal edildi.");
  // Success with the socket: the continuation runs once.
  installResult_.reset();
  responder_.answerAlert("Ağ yardımcısı kurulu değil", "Ağ yardımcısını kur");
  cc->offerNetHelperInstall(false, [&] {
    ++continued;
  });
  // Set between the offer and settle() on purpose. Earlier, the unforced offer would see an
  // installed helper and return false; later, the check after the installation would find no
  // socket and the continuation would not run.
  helperInstalled_ = true;
  settle();
  EXPECT_EQ(continued, 1);
  // Forced while installed: the reinstall wording.
  responder_.answerAlert("yeniden kurulsun mu?", "Vazgeç");
  EXPECT_TRUE(cc->offerNetHelperInstall(true, nullptr));
  settle();
}

// The facts form a chain: the disk is held by process 5001, its parent is 5000, and 5000 is the
// pid in the supervisor's record. Stop and restart are allowed on that chain alone, while suspend
// also needs the control FIFO.
TEST_F(ControlCenterCommandsTest, CommandLineVMsAreSteeredOnlyWhenTheFactsVerify) {
  auto vm = addVM("Dravo");
  auto cc = makeControl();
  // This is what makes the poll see the VM as running elsewhere; facts_ then describes that
  // process in detail.
  diskUsers_[vm.diskURL()] = {5001};
  kelto::ExternalKeltoCore::Facts facts;
  facts.diskPids = {5001};
  facts.processes[5001] = {5000, "pivla", false, false};
  facts.processes[5000] = {1, "dravo", false, false};
  facts.supervisor = kelto::CLISupervisorRecord{};
  facts.supervisor->pid = 5000;
  facts.fifoReady = false;
  facts.fifoPath = dir_ / "fifo";
  facts.suspendDirectory = vm.suspendDirectory();
  facts_[vm.url] = facts;
  int stateChanges = 0;
  cc->onStateChange = [&] { ++stateChanges; };
  cc->pollRunners();
  settle();
  ASSERT_EQ(cc->runner(vm.url)->state().kind, RunnerProcessState::external);
  EXPECT_TRUE(cc->canControlExternally("stop", vm.url));
  EXPECT_TRUE(cc->canControlExternally("restart", vm.url));
  EXPECT_FALSE(cc->canControlExternally("suspend", vm.url));  // no control FIFO
  EXPECT_TRUE(cc->cards().front()->externallyControllable());
  EXPECT_TRUE(cc->isActionEnabled("stop"));
  EXPECT_FALSE(cc->isActionEnabled("pause"));
  // The same facts again change nothing.
  int before = stateChanges;
  cc->pollRunners();
  settle();
  EXPECT_EQ(stateChanges, before);
  // A refused plan (the supervisor is gone by the time of the fresh probe) shows the error and
  // leaves nothing pending.
  facts_[vm.url].supervisor.reset();
  responder_.answerAlert("İşlem başarısız", "OK");
  // No poll runs between the removed record and this call, so the buttons still rest on the old
  // facts and the refusal comes from the probe made here. It is checked without settle(), as the
  // refusal is immediate.
  cc->stopOrRestart("stop");
  EXPECT_TRUE(cc->externalPending().empty());
  EXPECT_EQ(responder_.alertsSeen().back().informativeText,
            "Dravo (başka süreçte çalışıyor): VM dravo ile başlatılmamış (gözetmen kaydı yok); yalnız penceresi öne "
            "getirilebilir");
}

TEST_F(ControlCenterCommandsTest, AStoppedCommandLineVMIsNoticedWhenItsRunnerExits) {
  auto vm = addVM("Dravo");
  auto cc = makeControl();
  // The "runner" takes a moment to end after SIGTERM, so the watch's first check finds it alive.
  proc::Spec spec;
  spec.executable = "/bin/sh";
  // The shell runs its trap once the current sleep is over, so the short 0.05 s naps keep it
  // responsive. It then lingers 0.3 s, which puts its end at roughly 0.3 to 0.35 s after the
  // signal.
  spec.arguments = {"-c", "trap 'sleep 0.3; exit 0' TERM; while :; do sleep 0.05; done"};
  auto runner = proc::Child::spawn(spec);
  const int32_t pid = runner.pid();
  diskUsers_[vm.diskURL()] = {pid};
  kelto::ExternalKeltoCore::Facts facts;
  facts.diskPids = {pid};
  // The runner is a real process with a real pid, while its parent 5000 exists only in these
  // facts. The names and parents are taken from here, not from the system.
  facts.processes[pid] = {5000, "pivla", false, false};
  facts.processes[5000] = {1, "dravo", false, false};
  facts.supervisor = kelto::CLISupervisorRecord{};
  facts.supervisor->pid = 5000;
  facts.suspendDirectory = vm.suspendDirectory();
  facts_[vm.url] = facts;
  cc->pollRunners();
  settle();
  ASSERT_TRUE(cc->canControlExternally("stop", vm.url));
  const double startedAt = loop_.now();
  cc->stopOrRestart("stop");
  EXPECT_EQ(cc->infoText(), "Dravo kapatılıyor… (dravo ile başlatılmış VM)");
  // The action is pending as soon as the call returns; the loop below waits for this entry to go
  // away.
  EXPECT_EQ(cc->externalPending().count(vm.url), 1u);
  // Virtual time stands still: only the runner's exit can end the watch.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cc->externalPending().count(vm.url) && std::chrono::steady_clock::now() < deadline) {
    settle();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Unchanged virtual time proves that no timer of the loop, such as the action's time limit,
  // ended the watch.
  EXPECT_EQ(loop_.now(), startedAt);
  EXPECT_TRUE(cc->externalPending().empty());
  EXPECT_EQ(cc->infoText(), "Dravo kapatıldı.");
  runner.wait();
}

// Hands made-up watch results straight to the reporting step, so no process is needed. The last
// argument is the time limit in seconds, which the timeout message repeats, as in "300 sn".
TEST_F(ControlCenterCommandsTest, FinishedExternalActionsAreReported) {
  auto vm = addVM("Dravo");
  auto cc = makeControl();
  using kelto::ExternalKeltoCore::WatchResult;
  cc->finishExternalAction(ExternalAction::stop, vm, {WatchResult::finished, ""}, "", 300);
  EXPECT_EQ(cc->infoText(), "Dravo kapatıldı.");
  // The watch ended well, but the suspend directory holds no saved state, so the text must not
  // claim that the VM was suspended.
  cc->finishExternalAction(ExternalAction::suspend, vm, {WatchResult::finished, ""}, "", 600);
  EXPECT_EQ(cc->infoText(), "Dravo: pivla çıktı ama askı kaydı yok.");
  cc->finishExternalAction(ExternalAction::restart, vm, {WatchResult::timedOut, ""}, "", 300);
  EXPECT_EQ(cc->infoText(), "Dravo: 300 sn içinde tamamlanmadı (günlük: " + vm.logURL() + ")");
  // A refused suspend leaves its reason in this file. Reporting it clears the footer, shows the
  // reason in an alert and deletes the file, so that it is not taken for the result of a later
  // attempt.
  makeFile(vm.suspendDirectory() + ".error", "disk dolu");
  responder_.answerAlert("İşlem başarısız", "OK");
  cc->finishExternalAction(ExternalAction::suspend, vm, {WatchResult::refused, "disk dolu"},
                           vm.suspendDirectory() + ".error", 600);
  EXPECT_EQ(cc->infoText(), "");
  EXPECT_FALSE(fs::exists(vm.suspendDirectory() + ".error"));
  EXPECT_EQ(responder_.alertsSeen().back().informativeText,
            "Dravo askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: disk dolu");
}

// An unknown answer (nullopt) counts as supported: the commands are dimmed just when cloning is
// known to be impossible.
TEST_F(ControlCenterCommandsTest, WithoutFileClonesSnapshotsAndClonesAreOfferedDisabledAndTheWindowSaysWhy) {
  addVM("Klonsuz");
  struct Case {
    std::optional<bool> clones;
    bool enabled;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}, Case{std::nullopt, true}}) {
    // Set before makeControl(), which builds a new control center for each case over the same
    // library.
    clonesSupported_ = c.clones;
    auto cc = makeControl();
    auto menu = cc->makeContextMenu();
    // update() validates the items; their enabled state and tooltips are read after it.
    menu->update();
    for (const char* title : {"Anlık Görüntü Al", "Klonla…", "Deneme Modu"}) {
      auto item = menu->itemWithTitle(title);
      ASSERT_TRUE(item) << title;
      EXPECT_EQ(item->isEnabled(), c.enabled) << title;
      EXPECT_EQ(item->toolTip, c.enabled ? "" : kelto::CloneSupport::unsupportedText) << title;
    }
    EXPECT_TRUE(menu->itemWithTitle("Başlat")->isEnabled());
    // Compares two truths in one line: the footer holds the explanation exactly in the case where
    // the commands are disabled.
    EXPECT_EQ(cc->infoText() == kelto::CloneSupport::unsupportedText, !c.enabled) << cc->infoText();
    // The toolbar's clone button follows, and says why.
    EXPECT_EQ(cc->isActionEnabled("clone"), c.enabled);
    auto cloneButton = ui::NSToolbarItem::make("clone");
    // A tooltip is put in first to show both directions: validation leaves it alone when cloning
    // works and replaces it with the reason when it does not.
    cloneButton->toolTip = "Durdurulmuş VM'i klonla";
    EXPECT_EQ(cc->validateToolbarItem(*cloneButton), c.enabled);
    EXPECT_EQ(cloneButton->toolTip, c.enabled ? "Durdurulmuş VM'i klonla" : kelto::CloneSupport::unsupportedText);
    EXPECT_EQ(cc->isActionEnabled("snap"), c.enabled);
    // The disposable mode, asked for all the same, is not switched on and the footer says why.
    cc->toggleDisposable();
    // Read from the store rather than from the control center, so the switch has to have reached
    // the saved configuration.
    EXPECT_EQ(cc->store().list().front().config.disposable, c.enabled);
    if (!c.enabled) {
      EXPECT_EQ(cc->infoText(), "Klonsuz: " + std::string(kelto::CloneSupport::unsupportedText));
    } else {
      // Switches the mode off again, because the library outlives the case. Otherwise the nullopt
      // case would start with the mode on, and its toggle would turn it off.
      cc->toggleDisposable();
    }
  }
}

TEST_F(ControlCenterCommandsTest, ContextMenuItemsCarryTheirSymbols) {
  addVM("Simgeler");
  auto cc = makeControl();
  auto menu = cc->makeContextMenu();
  // A null symbol means that the item must carry no image; the loop then skips the comparison.
  const std::pair<const char*, const char*> rows[] = {
      {"Başlat", "play.fill"},           {"Duraklat", "pause.fill"},
      {"Askıya Al", "moon.zzz"},         {"Durdur", "stop.fill"},
      {"Zorla Kapat", "xmark.octagon"},  {"Yeniden Başlat", "arrow.clockwise"},
      {"Ayarlar…", "gearshape"},         {"Anlık Görüntü Yöneticisi…", "camera.on.rectangle"},
      {"Anlık Görüntü Al", nullptr},     {"Anlık Görüntüye Geri Dön…", nullptr},
      {"Deneme Modu", "arrow.uturn.backward.circle"},
      {"Klonla…", "plus.square.on.square"}, {"Sil…", "trash"},
      {"Finder'da Göster", "folder"},    {"Günlüğü Aç", "doc.text"},
  };
  for (const auto& [title, symbol] : rows) {
    auto item = menu->itemWithTitle(title);
    ASSERT_TRUE(item) << title;
    EXPECT_TRUE(item->keyEquivalent.empty()) << title;
    if (!symbol) {
      EXPECT_FALSE(item->image) << title;
      continue;
    }
    ASSERT_TRUE(item->image) << title;
    // Images are compared by their bytes against a freshly made one of the expected symbol, so a
    // wrong symbol is noticed even though some image is there.
    EXPECT_EQ(item->image->bytes(), ui::systemSymbolImage(symbol)->bytes()) << title;
    EXPECT_EQ(item->image->accessibilityDescription, "") << title;
  }
}

TEST_F(ControlCenterCommandsTest, ContextMenuFollowsTheSelectedVM) {
  addVM("Bağlam");
  auto cc = makeControl();
  auto menu = cc->makeContextMenu();
  menu->update();
  // Looks the item up by title at each use and gives a null pointer for an unknown title, so a
  // renamed command breaks the lines that dereference it.
  auto item = [&](const std::string& title) { return menu->itemWithTitle(title); };
  ASSERT_EQ(menu->numberOfItems(), 18);  // fifteen commands, three separators
  EXPECT_TRUE(item("Başlat")->isEnabled());
  EXPECT_FALSE(item("Duraklat")->isEnabled());
  EXPECT_TRUE(item("Klonla…")->isEnabled());
  EXPECT_TRUE(item("Deneme Modu")->isEnabled());
  EXPECT_EQ(item("Deneme Modu")->state, ui::NSControlStateValue::off);
  // The disposable switch saves the configuration and says so.
  EXPECT_TRUE(menu->performActionForItemAtIndex(menu->indexOfItem(*item("Deneme Modu"))));
  EXPECT_TRUE(cc->bundles().front().config.disposable);
  EXPECT_EQ(cc->infoText(),
            "Bağlam: Deneme modu açık — bir sonraki açılışta değişiklikler kapanışta atılacak.");
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Durdu · Deneme modu açık");
  // The menu is validated again before the check mark is read, as it was before the first reading.
  menu->update();
  EXPECT_EQ(item("Deneme Modu")->state, ui::NSControlStateValue::on);
  // The log of a VM never started.
  responder_.answerAlert("İşlem başarısız", "OK");
  EXPECT_TRUE(menu->performActionForItemAtIndex(menu->indexOfItem(*item("Günlüğü Aç"))));
  EXPECT_EQ(responder_.alertsSeen().back().informativeText, "Henüz günlük yok.");
  EXPECT_TRUE(menu->performActionForItemAtIndex(menu->indexOfItem(*item("Finder'da Göster"))));
  EXPECT_EQ(revealed_, (std::vector<std::string>{cc->bundles().front().url}));
}

// A VM of the command-line tool whose runner says its guest is paused shows as paused, and
// resumes through the runner's pipe as the tool does it.
TEST_F(ControlCenterCommandsTest, AGuestPausedElsewhereShowsPausedAndResumesThroughItsPipe) {
  auto vm = addVM("Dravo");
  auto cc = makeControl();
  const std::string fifo = dir_ / "control.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is opened first and without blocking: the open returns although no writer exists
  // yet, and a later writer that does not wait finds a reader. A read with nothing in the pipe
  // also returns at once instead of hanging the test.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  diskUsers_[vm.diskURL()] = {5001};
  kelto::ExternalKeltoCore::Facts facts;
  facts.diskPids = {5001};
  facts.processes[5001] = {5000, "pivla", false, false};
  facts.processes[5000] = {1, "dravo", false, false};
  facts.supervisor = kelto::CLISupervisorRecord{};
  facts.supervisor->pid = 5000;
  facts.fifoReady = true;
  facts.fifoPath = fifo;
  facts.suspendDirectory = vm.suspendDirectory();
  // The supervisor chain and the ready FIFO make the VM steerable; this flag turns its state from
  // running elsewhere into paused.
  facts.runnerPaused = true;
  facts_[vm.url] = facts;
  cc->pollRunners();
  settle();
  ASSERT_EQ(cc->runner(vm.url)->state().kind, RunnerProcessState::external);
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Duraklatıldı");
  // The Dock menu names the same state.
  auto dock = cc->dockMenu({}, "dockStart:", "dockStop:", "dockShow:");
  EXPECT_EQ(dock->itemAtIndex(0)->submenu()->itemAtIndex(0)->title, "Duraklatıldı");
  cc->select(vm.url);
  EXPECT_TRUE(cc->isActionEnabled("pause"));
  auto item = ui::NSMenuItem::make("?", "pauseVM:");
  EXPECT_TRUE(cc->validateMenuItem(*item));
  EXPECT_EQ(item->title, "Sürdür");
  // The card's play button offers to go on, as for a guest paused here.
  EXPECT_EQ(cc->cards().front()->playButton()->toolTip(), "Sürdür");
  cc->pauseVM();
  char line[32] = {};
  // "resume" and its newline are 7 bytes. The buffer was zeroed, so the text is terminated for the
  // comparison, and the read needs no settle() because the command writes before it returns.
  EXPECT_EQ(::read(reader, line, sizeof line), 7);
  EXPECT_STREQ(line, "resume\n");
  EXPECT_EQ(cc->infoText(), "Dravo sürdürülüyor… (dravo ile başlatılmış VM)");
  // So does the card's main action (a double click, Return), instead of raising a window.
  std::memset(line, 0, sizeof line);
  cc->primaryAction();
  EXPECT_EQ(::read(reader, line, sizeof line), 7);
  EXPECT_STREQ(line, "resume\n");
  ::close(reader);

  // The runner says it runs again: so does the card.
  facts_[vm.url].runnerPaused = false;
  // The card changes with the next poll, not with the resume command itself, which only sends the
  // request.
  cc->pollRunners();
  settle();
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Çalışıyor (başka süreç)");
}

// A VM run elsewhere that this window cannot steer: the dimmed buttons and the grey menu items
// say why; one that can be stopped but has no pipe does not offer a suspend it cannot do.
TEST_F(ControlCenterCommandsTest, WhatCannotBeSteeredElsewhereSaysWhy) {
  auto vm = addVM("Dravo");
  auto cc = makeControl();
  diskUsers_[vm.diskURL()] = {5001};
  kelto::ExternalKeltoCore::Facts facts;
  facts.diskPids = {5001};
  // The parent is process 1 and there is no supervisor record, so nothing ties this runner to the
  // command-line tool.
  facts.processes[5001] = {1, "pivla", false, false};
  facts.fifoPath = dir_ / "fifo";
  facts_[vm.url] = facts;
  cc->pollRunners();
  settle();
  cc->select(vm.url);
  // This reference is used again after the second poll, so the test relies on a poll updating the
  // cards in place rather than making new ones.
  const auto& card = *cc->cards().front();
  const std::string why = "VM dravo ile başlatılmamış (gözetmen kaydı yok); yalnız penceresi öne getirilebilir";
  EXPECT_FALSE(card.stopButton()->isEnabled());
  EXPECT_FALSE(card.suspendButton()->isEnabled());
  EXPECT_EQ(card.stopButton()->toolTip(), "Durdur (başka süreçte çalışıyor): " + why);
  for (const char* action : {"stopVM:", "suspendVM:", "pauseVM:"}) {
    auto item = ui::NSMenuItem::make("?", action);
    EXPECT_FALSE(cc->validateMenuItem(*item)) << action;
    EXPECT_EQ(item->toolTip, "Dravo (başka süreçte çalışıyor): " + why) << action;
  }

  // Its supervisor's record is there, its pipe is not: stop yes, suspend no.
  facts_[vm.url].supervisor = kelto::CLISupervisorRecord{};
  facts_[vm.url].supervisor->pid = 5000;
  // The parent has to change together with the record: the runner's ppid and the supervisor's pid
  // must both be 5000 for the chain to hold. fifoReady is left as it was, so suspend stays
  // disabled.
  facts_[vm.url].processes[5001].ppid = 5000;
  facts_[vm.url].processes[5000] = {1, "dravo", false, false};
  cc->pollRunners();
  settle();
  EXPECT_TRUE(card.stopButton()->isEnabled());
  EXPECT_FALSE(card.suspendButton()->isEnabled());
  EXPECT_EQ(card.stopButton()->toolTip(), "Durdur");
}

}  // namespace
