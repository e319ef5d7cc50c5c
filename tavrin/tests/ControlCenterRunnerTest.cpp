// The control center over runner processes it starts itself: a stand-in runner program (a shell
// script) gives real processes, signals and exits, so every runner state is reached the way the
// application meets it.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/cli/CLIRunEnd.h"
#include "core/library/SuspendState.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;

class ControlCenterRunnerTest : public TavrinTest {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string sleeper() { return script("pivla", "exec sleep 600"); }

  void waitFor(const std::function<bool()>& done, const char* what) {
    auto r = loop_.runUntil(
        [&] {
          ui::NSApplication::shared().pump();
          return done();
        },
        30);
    ASSERT_TRUE(r) << what << ": " << r.message;
  }
  RunnerProcessState stateOf(const kelto::VMBundle& b) { return control_->runner(b.url)->state().kind; }

  // The enabled identifiers, in a fixed order.
  std::string enabled() {
    std::string out;
    for (const char* id : {"new", "start", "pause", "suspend", "stop", "restart", "force", "settings", "snapshots",
                           "snap", "revert", "clone", "delete"})
      if (control_->isActionEnabled(id)) out += std::string(out.empty() ? "" : " ") + id;
    return out;
  }
  std::string menuTitle(const char* action) {
    auto item = ui::NSMenuItem::make("?", action);
    control_->validateMenuItem(*item);
    return item->title;
  }
};

TEST_F(ControlCenterRunnerTest, NothingSelectedLeavesOnlyNew) {
  makeControl();
  EXPECT_EQ(enabled(), "new");
}

TEST_F(ControlCenterRunnerTest, EnablementFollowsTheRunnerFromStartToStop) {
  auto vm = addVM("Deneme");
  auto cc = makeControl(sleeper());
  cc->window()->makeKeyAndOrderFront();
  EXPECT_EQ(enabled(), "new start settings snapshots snap clone delete");
  EXPECT_EQ(menuTitle("startVM:"), "Başlat");

  cc->startVM();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running);
  EXPECT_EQ(cc->infoText(), "Deneme başlatıldı. Günlük: " + vm.logURL());
  EXPECT_EQ(enabled(), "new start pause suspend stop restart force settings snapshots");
  EXPECT_EQ(menuTitle("startVM:"), "Pencereyi Öne Getir");
  EXPECT_EQ(cc->window()->subtitle(), "1 sanal makine · 1 çalışıyor");
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Çalışıyor");

  cc->pauseVM();
  EXPECT_EQ(stateOf(vm), RunnerProcessState::paused);
  EXPECT_EQ(cc->infoText(), "Deneme duraklatıldı (süreç donduruldu).");
  EXPECT_EQ(menuTitle("pauseVM:"), "Sürdür");
  EXPECT_EQ(enabled(), "new start pause suspend stop restart force settings snapshots");
  cc->pauseVM();
  EXPECT_EQ(stateOf(vm), RunnerProcessState::running);
  EXPECT_EQ(cc->infoText(), "Deneme sürdürüldü.");

  // A suspend request goes to the runner and stays pending until it answers or exits.
  std::optional<std::string> requested;
  auto token = center_.addObserver(kelto::SuspendState::requestNotification, std::nullopt, nullptr,
                                   [&](const notify::DistributedNotification& n) { requested = n.object; });
  cc->suspendVM();
  center_.removeObserver(token);
  EXPECT_EQ(requested, std::to_string(cc->runner(vm.url)->state().pid));
  EXPECT_EQ(cc->infoText(), "Deneme askıya alınıyor… (bellek ve aygıt durumu diske yazılıyor)");
  EXPECT_FALSE(cc->isActionEnabled("suspend"));
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Askıya alınıyor…");

  cc->stopOrRestart("stop");
  EXPECT_EQ(stateOf(vm), RunnerProcessState::shuttingDown);
  EXPECT_EQ(menuTitle("stopVM:"), "Hemen Kapat");
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "stop");
  EXPECT_EQ(enabled(), "new start settings snapshots snap clone delete");
  EXPECT_EQ(cc->window()->subtitle(), "1 sanal makine");
}

TEST_F(ControlCenterRunnerTest, RestartingLeavesOnlyNewSettingsAndSnapshots) {
  auto vm = addVM("Yeniden");
  auto cc = makeControl(sleeper());
  cc->startVM();
  cc->stopOrRestart("restart");
  waitFor([&] { return stateOf(vm) == RunnerProcessState::restarting; }, "restart");
  EXPECT_EQ(enabled(), "new settings snapshots");
  EXPECT_EQ(cc->cards().front()->startButton()->isEnabled(), false);
  waitFor([&] { return stateOf(vm) == RunnerProcessState::running; }, "relaunch");
  cc->runner(vm.url)->forceStop();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "force");
}

TEST_F(ControlCenterRunnerTest, ForceStopAsksAndHonoursTheAnswer) {
  auto vm = addVM("Zorla");
  auto cc = makeControl(sleeper());
  cc->showWindow();
  cc->startVM();
  {
    testkit::Responder responder;
    responder.answerAlert("zorla kapatılsın mı?", "Vazgeç");
    cc->forceStopVM();
    settle();
    ASSERT_EQ(responder.alertsSeen().size(), 1u);
    EXPECT_EQ(responder.alertsSeen()[0].messageText, "Zorla zorla kapatılsın mı?");
    EXPECT_EQ(responder.alertsSeen()[0].informativeText, "Kaydedilmemiş veriler ve UEFI NVRAM değişiklikleri kaybolur.");
    EXPECT_EQ(responder.alertsSeen()[0].buttons, (std::vector<std::string>{"Zorla Kapat", "Vazgeç"}));
    EXPECT_TRUE(responder.alertsSeen()[0].asSheet);
  }
  EXPECT_EQ(stateOf(vm), RunnerProcessState::running);
  testkit::Responder responder;
  responder.answerAlert("zorla kapatılsın mı?", "Zorla Kapat");
  cc->forceStopVM();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "forced");
  // Killed on purpose: no unexpected-end message.
  EXPECT_EQ(cc->infoText().find("beklenmedik"), std::string::npos);
}

// A guest that does not answer the power button is stopped by the runner after its limit; the
// footer says so, as dravo stop does, and a guest that shuts down is simply closed.
TEST_F(ControlCenterRunnerTest, AStopTheRunnerHadToForceIsCalledForced) {
  auto forced = addVM("Sessiz");
  auto clean = addVM("Uslu");
  // The runner's own line when its shutdown limit passed, for the first VM only.
  auto cc = makeControl(script("pivla",
                               "trap 'kill $p; case \"$HV_BUNDLE\" in *Sessiz*) "
                               "echo \"[kapanış zaman aşımı: misafir kapanmadı, VM durduruluyor]\";; esac; exit 0' TERM\n"
                               "sleep 600 & p=$!\nwait $p"));
  const std::pair<kelto::VMBundle, std::string> cases[] = {
      {forced, "Sessiz kapatıldı: konuk kapanma isteğine yanıt vermedi, VM zorla durduruldu."},
      {clean, "Uslu kapatıldı."},
  };
  for (const auto& c : cases) {
    const kelto::VMBundle& vm = c.first;
    const std::string& footer = c.second;
    cc->select(vm.url);
    cc->startVM();
    ASSERT_EQ(stateOf(vm), RunnerProcessState::running);
    cc->stopOrRestart("stop");
    waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "stop");
    EXPECT_EQ(cc->infoText(), footer);
  }
}

TEST_F(ControlCenterRunnerTest, AnUnexpectedEndIsReportedWithTheLog) {
  auto vm = addVM("Çöken");
  auto cc = makeControl(script("pivla", "exit 3"));
  prefs_->setKeepPreviewOnShutdown(false);
  std::ofstream(vm.previewURL()) << "png";
  cc->startVM();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "crash");
  EXPECT_EQ(cc->infoText(), "Çöken beklenmedik şekilde sonlandı (kod 3). Ayrıntı: " + vm.logURL());
  EXPECT_FALSE(fs::exists(vm.previewURL()));
}

TEST_F(ControlCenterRunnerTest, AMissingRunnerProgramIsShownWithTheSigningHint) {
  addVM("Eksik");
  auto cc = makeControl("/nonexistent/pivla");
  testkit::Responder responder;
  responder.answerAlert("İşlem başarısız", "OK");
  cc->startVM();
  settle();
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText,
            "pivla bulunamadı: /nonexistent/pivla\n\npivla'un hipervizör yetkisiyle imzalı olması gerekir (bkz. "
            "docs/kelto-app.md).");
  // The pointer leads to a file.
  EXPECT_TRUE(fs::is_regular_file(KELTO_SOURCE_DIR "/docs/kelto-app.md"));
}

TEST_F(ControlCenterRunnerTest, ReturnStartsAStoppedVMAndBringsARunningOneForward) {
  auto vm = addVM("Dönüş");
  auto cc = makeControl(sleeper());
  cc->window()->makeKeyAndOrderFront();
  cc->window()->makeFirstResponder(cc->list());
  driver_.pressKey(36);
  ASSERT_EQ(stateOf(vm), RunnerProcessState::running);
  driver_.pressKey(36);
  EXPECT_EQ(activated_, (std::vector<int32_t>{cc->runner(vm.url)->state().pid}));
  activatable_ = false;
  driver_.pressKey(76);
  EXPECT_EQ(cc->infoText(), "Dönüş penceresi bulunamadı.");
  cc->runner(vm.url)->forceStop();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "stop");
}

// Real pointer events on the shown window: the press lands on a subview of the card and reaches
// the card itself, with the click count it had.
TEST_F(ControlCenterRunnerTest, OneClickOnACardSelectsItAndOnlyADoubleClickStartsIt) {
  addVM("Alfa");
  auto vm = addVM("Beta");
  auto cc = makeControl(sleeper());
  cc->window()->makeKeyAndOrderFront();
  settle();
  ASSERT_EQ(cc->cards().size(), 2u);
  struct Case {
    const char* where;
    std::function<std::pair<const ui::NSView*, CGPoint>(const VMCardView&)> at;
  };
  auto middle = [](const ui::NSView& v) { return CGPoint{v.bounds().midX(), v.bounds().midY()}; };
  const Case cases[] = {
      {"name", [&](const VMCardView& c) { return std::pair{c.nameLabel().get(), middle(*c.nameLabel())}; }},
      {"status", [&](const VMCardView& c) { return std::pair{c.stateLabel().get(), middle(*c.stateLabel())}; }},
      {"preview", [&](const VMCardView& c) { return std::pair{c.thumb().get(), middle(*c.thumb())}; }},
      {"card", [&](const VMCardView& c) { return std::pair<const ui::NSView*, CGPoint>{&c, CGPoint{4, 4}}; }},
      // Where the start button and the play overlay show under the pointer: not there, they let
      // the press through to the card.
      {"start button", [&](const VMCardView& c) { return std::pair{c.startButton().get(), middle(*c.startButton())}; }},
      {"play overlay", [&](const VMCardView& c) { return std::pair{c.playButton().get(), middle(*c.playButton())}; }},
  };
  for (const auto& c : cases) {
    cc->select(cc->visible().front().url);
    auto [view, point] = c.at(*cc->cards()[1]);
    driver_.click(*view, point);
    EXPECT_EQ(cc->selectedURL(), vm.url) << c.where;
    EXPECT_EQ(stateOf(vm), RunnerProcessState::stopped) << c.where;
    // Clicks far apart in time never add up to a double click.
    loop_.advance(2);
  }
  driver_.doubleClick(*cc->cards()[1]->nameLabel(), middle(*cc->cards()[1]->nameLabel()));
  EXPECT_EQ(stateOf(vm), RunnerProcessState::running);
  cc->runner(vm.url)->forceStop();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "stop");
}

TEST_F(ControlCenterRunnerTest, ADiskHeldByAnotherProcessMakesTheVMExternal) {
  auto vm = addVM("Dışarıda");
  auto cc = makeControl(sleeper());
  diskUsers_[vm.diskURL()] = {424242};
  cc->pollRunners();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::external);
  EXPECT_EQ(cc->cards().front()->stateLabel()->stringValue(), "Çalışıyor (başka süreç)");
  EXPECT_EQ(menuTitle("startVM:"), "Pencereyi Öne Getir");
  // Without verified facts of the command-line tool nothing can be steered.
  EXPECT_EQ(enabled(), "new start settings snapshots");
  EXPECT_FALSE(cc->canPerform("stop", vm.url));
  diskUsers_.clear();
  cc->pollRunners();
  settle();
  EXPECT_EQ(stateOf(vm), RunnerProcessState::stopped);
}

}  // namespace

namespace {

// A runner ended by a signal nobody here sent is a crash, in the footer and in the state folder's
// record the command-line tool reads; a forced stop from here is not.
TEST_F(ControlCenterRunnerTest, ARunnerKilledFromOutsideIsACrash) {
  auto vm = addVM("Öldürülen");
  auto cc = makeControl(sleeper());
  cc->showWindow();
  cc->startVM();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::running; }, "start");
  ASSERT_EQ(::kill(control_->runner(vm.url)->state().pid, SIGKILL), 0);
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "killed");
  EXPECT_EQ(cc->infoText(), "Öldürülen beklenmedik şekilde sonlandı (kod -9). Ayrıntı: " + vm.logURL());
  EXPECT_EQ(kelto::CLIRunEnd::read(kelto::CLIPaths(libRoot_), vm), (kelto::CLIRunEnd{-9, true}));

  // A run elsewhere that then ends cleanly is not this controller's crash told once more.
  diskUsers_[vm.diskURL()] = {424242};
  cc->pollRunners();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::external);
  EXPECT_FALSE(cc->runner(vm.url)->lastExitStatus());
  diskUsers_.clear();
  cc->pollRunners();
  settle();
  ASSERT_EQ(stateOf(vm), RunnerProcessState::stopped);
  EXPECT_FALSE(cc->runner(vm.url)->lastEndUnexpected());

  // The next run takes the record away; its forced end leaves one that is no crash.
  cc->startVM();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::running; }, "again");
  EXPECT_FALSE(kelto::CLIRunEnd::read(kelto::CLIPaths(libRoot_), vm));
  cc->runner(vm.url)->forceStop();
  waitFor([&] { return stateOf(vm) == RunnerProcessState::stopped; }, "forced");
  EXPECT_EQ(cc->infoText().find("beklenmedik"), std::string::npos) << cc->infoText();
  EXPECT_EQ(kelto::CLIRunEnd::read(kelto::CLIPaths(libRoot_), vm), (kelto::CLIRunEnd{-9, false}));
}

// A VM deleted behind the window's back (the command-line tool) keeps no card that starts a
// runner on a folder that is gone.
TEST_F(ControlCenterRunnerTest, AVMRemovedBehindTheWindowIsNotStarted) {
  auto vm = addVM("Silinen");
  auto cc = makeControl(sleeper());
  cc->showWindow();
  ASSERT_EQ(cardNames(), std::vector<std::string>{"Silinen"});
  fs::remove_all(vm.url);
  testkit::Responder responder;
  responder.answerAlert("İşlem başarısız", "OK");
  cc->select(vm.url);
  cc->startVM();
  settle();
  ASSERT_EQ(responder.alertsSeen().size(), 1u);
  EXPECT_EQ(responder.alertsSeen()[0].informativeText,
            "Silinen artık yok: VM klasörü silinmiş ya da taşınmış (" + vm.url + ")");
  EXPECT_TRUE(cardNames().empty());
  EXPECT_FALSE(fs::exists(vm.url));

  // "Sil…" on a card whose folder went is told the same, instead of failing on the missing files.
  auto other = addVM("Giden");
  cc->reload();
  fs::remove_all(other.url);
  responder.answerAlert("İşlem başarısız", "OK");
  cc->select(other.url);
  cc->deleteVM();
  settle();
  ASSERT_EQ(responder.alertsSeen().size(), 2u);
  EXPECT_EQ(responder.alertsSeen()[1].informativeText,
            "Giden artık yok: VM klasörü silinmiş ya da taşınmış (" + other.url + ")");
  EXPECT_TRUE(cardNames().empty());
}

// The first start comes before the library folder exists: the folder is watched from when it
// is made, and a VM made in it and removed again shows without a reload.
TEST_F(ControlCenterRunnerTest, ALibraryFolderMadeAfterTheWindowIsWatched) {
  libRoot_ = dir_ / "later/kelto-vms";
  auto cc = makeControl(sleeper());
  cc->showWindow();
  ASSERT_TRUE(cardNames().empty());
  fs::create_directories(dir_ / "later");
  settle();
  auto vm = addVM("Sonradan");
  waitFor([&] { return cardNames() == std::vector<std::string>{"Sonradan"}; }, "made");
  fs::remove_all(vm.url);
  waitFor([&] { return cardNames().empty(); }, "removed");
}

}  // namespace
