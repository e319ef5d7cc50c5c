// The 3D desktop watch and the 3D guard banner, driven by the agent's report notifications on
// the virtual clock, with their banners in the window's strip.
#include "pivla/window/GPU3DBanners.h"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/WindowPolicies.h"
#include "pivla/window/tests/FakeToolsInstaller.h"
#include "pivla/window/tests/FakeWindowAgent.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/NotificationCenter.h"

namespace pivla::windowtest {
namespace {

using testsupport::StderrCapture;

// The constructor fills windowHooks before a test opens its window, and the destructor empties the
// overlay hook again. Tests call start once, then drive the banners through dwm and guest and read
// them back with bannerTexts and buttons.
class GPU3DBannersTest : public WindowTest {
 protected:
  GPU3DBannersTest() { WindowPolicies::install(windowHooks); }
  ~GPU3DBannersTest() override { windowHooks.overlay = {}; }

  // The environment must be complete here, since the guard settings go in with open. The function
  // returns void because ASSERT_TRUE requires it.
  void start(base::Environment env) {
    open(env);
    coordinator = VMOverlayCoordinator::attached(parts.controller.get());
    ASSERT_TRUE(coordinator);
  }
  // Posts a report such as "starts=3;up=1". The number is a running total, so dwm(3) alone stands
  // for three starts, with no need for dwm(1) and dwm(2) before it.
  void dwm(int starts, bool up = true) {
    notify::NotificationCenter::defaultCenter().post(
        "pivla.dwmReport", nullptr, {{"report", "starts=" + std::to_string(starts) + ";up=" + (up ? "1" : "0")}});
    settle();
  }
  void guest(const std::string& raw) {
    notify::NotificationCenter::defaultCenter().post("pivla.gpu3DReport", nullptr, {{"report", raw}});
    settle();
  }
  // Delivers queued work first, then pumps the application, and only then moves the clock, so a
  // fade begun by that work has ended before a test counts banners. Each call costs 0.3 s of
  // virtual time, which adds to the waits in the tests.
  void settle() {
    loop.runUntilIdle();
    ui::NSApplication::shared().pump();
    loop.advance(0.3);  // banners fade out
  }
  // Views of other types in the strip are left out, so the result can be shorter than
  // coordinator->banners().
  std::vector<std::string> bannerTexts() {
    std::vector<std::string> out;
    for (auto& b : coordinator->banners())
      if (auto v = std::dynamic_pointer_cast<VMBannerView>(b)) out.push_back(v->text());
    return out;
  }
  // Gives the tooltip for a button without a title. Buttons that no longer exist are skipped
  // through their weak pointers, and at() throws if there is no banner i.
  std::vector<std::string> buttons(size_t i = 0) {
    std::vector<std::string> out;
    auto v = std::dynamic_pointer_cast<VMBannerView>(coordinator->banners().at(i));
    for (auto& [weak, action] : v->actions)
      if (auto b = weak.lock()) out.push_back(b->title().empty() ? b->toolTip() : b->title());
    return out;
  }
  // Looks only at the first banner. A title that matches no button clicks nothing, so the
  // expectations after the call have to catch it.
  void press(const std::string& title) {
    auto v = std::dynamic_pointer_cast<VMBannerView>(coordinator->banners().at(0));
    for (auto& [weak, action] : v->actions)
      if (auto b = weak.lock(); b && (b->title() == title || b->toolTip() == title)) b->performClick();
    settle();
  }

  // Declared before coordinator, so it is destroyed after it and the directory outlives the test's
  // hold on the coordinator.
  base::testing::ScratchDir bundle;
  std::shared_ptr<VMOverlayCoordinator> coordinator;
};

// Follows one loop from its first start to recovery: below the threshold, at it, beyond it, then
// quiet.
TEST_F(GPU3DBannersTest, ACrashLoopIsRecordedAndBanneredOnceThenWithdrawnWhenStable) {
  start({{"HV_GPU3D_GUARD", "full:combined"}, {"HV_BUNDLE", bundle.path()}, {"HV_GUEST_OS", "windows"}});
  EXPECT_TRUE(coordinator->banners().empty());
  const auto file = std::filesystem::path(bundle.path()) / "gpu3d-dwm.json";
  StderrCapture err;
  dwm(1);
  // With the 0.3 s of each settle, the starts fall at about 0, 20.3 and 40.6 s, so all three lie
  // within the 120 s named in the log line.
  loop.advance(20);
  dwm(2);
  // Two starts are not yet a loop, so nothing is written.
  EXPECT_FALSE(std::filesystem::exists(file));
  loop.advance(20);
  dwm(3);
  ASSERT_EQ(bannerTexts().size(), 1u);
  EXPECT_NE(bannerTexts()[0].find("Sonraki açılış ayrık düzende (masaüstü WARP'ta) olacak"), std::string::npos);
  EXPECT_EQ(buttons(), std::vector<std::string>{"Windows'u Yeniden Başlat"});
  ASSERT_TRUE(std::filesystem::exists(file));
  auto json = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(json["layout"], "combined");
  EXPECT_EQ(json["starts"], 3);
  // Kept to compare identity: a fourth start must leave this very banner in place, not swap in
  // another with equal text.
  auto first = coordinator->banners()[0];
  dwm(4);
  ASSERT_EQ(coordinator->banners().size(), 1u);
  EXPECT_EQ(coordinator->banners()[0], first);
  EXPECT_NE(err.text().find("[3d] SİYAH EKRAN: DWM 120 sn içinde 3 kez yeniden başladı (combined düzen)"),
            std::string::npos);

  // Up, no new start: the 10-s tick notices the quiet.
  loop.advance(130);
  settle();
  // The 130 s of quiet outlast the 120 s window. Both traces of the loop go: the record is deleted
  // and the recovery text takes the place of the warning.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(bannerTexts(), std::vector<std::string>{"Windows masaüstü (DWM) yeniden kararlı; 3D düzeni değişmedi."});
  press("Kapat");
  EXPECT_TRUE(coordinator->banners().empty());
}

TEST_F(GPU3DBannersTest, AnUnwritableBundleStillBannersTheLoopAndItsRecovery) {
  // A subdirectory that is never created, so opening the record for writing fails.
  const std::string gone = (std::filesystem::path(bundle.path()) / "gone").string();
  start({{"HV_GPU3D_GUARD", "full:split"}, {"HV_BUNDLE", gone}, {"HV_GUEST_OS", "windows"}});
  StderrCapture err;
  dwm(1);
  dwm(2);
  dwm(3);
  ASSERT_EQ(bannerTexts().size(), 1u);
  // The failed write does not create the missing directory either.
  EXPECT_FALSE(std::filesystem::exists(gone));
  // The record that was never written cannot be withdrawn; the recovery is still told.
  loop.advance(130);
  settle();
  EXPECT_EQ(bannerTexts(), std::vector<std::string>{"Windows masaüstü (DWM) yeniden kararlı; 3D düzeni değişmedi."});
  // Both lines are expected: the failed write is logged, and the withdrawal is logged although
  // there was no file to delete.
  const std::string log = err.text();
  EXPECT_NE(log.find("[3d] gpu3d-dwm.json yazılamadı: "), std::string::npos);
  EXPECT_NE(log.find("[3d] masaüstü (DWM) yeniden kararlı - siyah ekran kararı geri alındı"), std::string::npos);
}

// The cause "dwm" brings up a banner before any report arrives.
TEST_F(GPU3DBannersTest, ASplitStartAfterDWMTroubleSaysSoAndALaterLoopGoesToSafeMode) {
  start({{"HV_GPU3D_GUARD", "full:split"}, {"HV_GPU3D_GUARD_CAUSE", "dwm"}});
  ASSERT_EQ(bannerTexts().size(), 1u);
  // rfind with position 0 matches only at the beginning, so a result of 0 means the text starts
  // with this phrase.
  EXPECT_EQ(bannerTexts()[0].rfind("Önceki açılışta Windows masaüstü (DWM) birleşik düzende GPU'da art arda çöktü; bu "
                                   "açılış ayrık düzende",
                                   0),
            0u);
  dwm(3);
  // Still one banner: the loop warning has replaced the one from the start.
  ASSERT_EQ(bannerTexts().size(), 1u);
  // The fallback goes one step at a time: a loop in the combined layout announces the split one,
  // and a loop in the split layout announces a start without 3D.
  EXPECT_NE(bannerTexts()[0].find("Sonraki açılış 3D'siz (güvenli kip) olacak"), std::string::npos);
}

TEST_F(GPU3DBannersTest, RestartSendsTheCommandWhenTheAgentAnswers) {
  auto agent = std::make_shared<FakeWindowAgent>();
  // References into the fake, which the test keeps alive through agent, so they show later calls
  // and can change its answers.
  const auto& sent = agent->execs;
  bool& ready = agent->ready;
  // Hooked up before start, so the agent is there when the window is built.
  windowHooks.agent = agent;
  // This setting shows the banner with its restart button without any report.
  start({{"HV_UI_DEMO", "gpu3d-dwm"}});
  press("Windows'u Yeniden Başlat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].command, "shutdown.exe");
  EXPECT_EQ(sent[0].args, (std::vector<std::string>{"/r", "/t", "0", "/f", "/d", "p:4:2"}));
  EXPECT_EQ(sent[0].timeoutMs, 30000);
  EXPECT_EQ(bannerTexts(), std::vector<std::string>{"Windows yeniden başlatılıyor…"});

  ready = false;
  // Lets go of the first window's coordinator before a second window is opened with the agent now
  // silent.
  coordinator.reset();
  open({{"HV_UI_DEMO", "gpu3d-dwm"}});
  coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  press("Windows'u Yeniden Başlat");
  ASSERT_EQ(bannerTexts().size(), 1u);
  EXPECT_EQ(bannerTexts()[0].rfind("Konuk ajanı yanıt vermiyor", 0), 0u);
}

TEST_F(GPU3DBannersTest, SafeModeOffersTheToolsAndSaysOnceWhenDriversAreReady) {
  auto tools = std::make_shared<FakeToolsInstaller>();
  const int& installs = tools->installs;
  // Must be set before start, like the agent in the restart test.
  windowHooks.tools = tools;
  start({{"HV_GPU3D_GUARD", "safe:noreport"}, {"HV_GUEST_OS", "windows"}});
  ASSERT_EQ(bannerTexts().size(), 1u);
  EXPECT_EQ(buttons(), std::vector<std::string>{"Araçları Kur…"});
  press("Araçları Kur…");
  EXPECT_EQ(installs, 1);
  StderrCapture err;
  // One driver of the two is not enough: the log says not ready and the safe mode banner stays
  // alone.
  guest("sorvanblob=1.0");
  EXPECT_EQ(bannerTexts().size(), 1u);
  guest("sorvanblob=1.0;sorvan3d=1.0");
  // A second complete report with newer versions adds no further banner.
  guest("sorvanblob=1.1;sorvan3d=1.1");
  EXPECT_EQ(bannerTexts(), std::vector<std::string>{
                               "3D sürücüleri hazır – 3D hızlandırma Windows yeniden başlatılınca açılır."});
  const std::string text = err.text();
  EXPECT_NE(text.find("[3d] konuk sürücüleri: [sorvanblob=1.0] → hazır değil\n"), std::string::npos) << text;
  EXPECT_NE(text.find("→ hazır (sonraki açılış tam 3D)\n"), std::string::npos);
}

TEST_F(GPU3DBannersTest, TheDriversThatCrashedDoNotCountAsReady) {
  // The blocked list names the drivers in the other order than the report below, so a match has to
  // go by name and version, not by comparing the whole strings.
  start({{"HV_GPU3D_GUARD", "safe:crashloop"}, {"HV_GPU3D_GUARD_BLOCKED", "sorvan3d=1.0;sorvanblob=1.0"}});
  // The safe start has banners of its own, so the count is compared with this one and not with
  // zero.
  const size_t before = bannerTexts().size();
  guest("sorvanblob=1.0;sorvan3d=1.0");
  EXPECT_EQ(bannerTexts().size(), before);
  EXPECT_EQ(bannerTexts()[0].find("3D sürücüleri hazır"), std::string::npos);
  // With versions other than the blocked ones, the same two drivers count as ready.
  guest("sorvanblob=1.1;sorvan3d=1.1");
  EXPECT_EQ(bannerTexts()[0].rfind("3D sürücüleri hazır", 0), 0u);
}

// The two halves cover one controller each: a full start would bring the desktop watch, a safe
// start the guard.
TEST_F(GPU3DBannersTest, LinuxGuestsGetNeitherController) {
  StderrCapture err;
  start({{"HV_GPU3D_GUARD", "full:combined"}, {"HV_GUEST_OS", "linux"}});
  EXPECT_FALSE(coordinator->gpu3DDesktop);
  EXPECT_NE(err.text().find("Linux konuğunda yok sayıldı: DWM algılayıcısı yalnız Windows içindir"), std::string::npos);
  coordinator.reset();
  open({{"HV_GPU3D_GUARD", "safe:noreport"}, {"HV_GUEST_OS", "linux"}});
  coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  EXPECT_FALSE(coordinator->gpu3DGuard);
  EXPECT_TRUE(coordinator->banners().empty());
}

}  // namespace
}  // namespace pivla::windowtest
