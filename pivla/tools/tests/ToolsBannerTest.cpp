// The tools banner in the real window (offscreen) and the install entry's fallbacks: manual
// instructions with the tools CD in a slot, and the request to the control-center application
// over an in-process bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/tests/LiveRunner.h"
#include "pivla/agent/AgentBridgeSlot.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/tools/ToolsBanner.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/tests/FakeWindowPause.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/ui/Pasteboard.h"

namespace pivla {
namespace {

// An agent channel the guest never opens: the tools never answer on it.
class ClosedAgentPort : public davoz::AgentPort {
 public:
  bool send(std::span<const uint8_t>) override { return false; }
  bool isOpen() const override { return false; }
  void setReceiveHandler(std::function<void(std::span<const uint8_t>)>) override {}
  void setOpenChangeHandler(std::function<void(bool)>) override {}
};

class ToolsBannerTest : public windowtest::WindowTest {
 protected:
  ToolsBannerTest() { installToolsWindowFactories(windowHooks, tools); }
  ~ToolsBannerTest() override { windowHooks.overlay = {}; }
  std::shared_ptr<ToolsBannerController> banner() {
    auto c = VMOverlayCoordinator::attached(parts.controller.get());
    return c ? std::dynamic_pointer_cast<ToolsBannerController>(c->tools) : nullptr;
  }
  void press(VMBannerView& view, const std::string& title, VMBannerView::ButtonStyle style) {
    for (auto& [button, action] : view.actions) {
      auto b = button.lock();
      if (b && view.styleOf(*b) == style && (style == VMBannerView::ButtonStyle::close || b->title() == title)) {
        view.pressed(*b);
        return;
      }
    }
    ADD_FAILURE() << "no button " << title;
  }
  testkit::Responder answers;
  std::shared_ptr<ToolsSlot> tools = std::make_shared<ToolsSlot>();
  std::vector<std::unique_ptr<AgentBridgeSlot>> agents;  // the bridges the banners were made with
  windowtest::FakeWindowPause pause;
};

TEST_F(ToolsBannerTest, DemoBannerShowsAtOnceAndCloseKeepsItAwayForThisRun) {
  windowHooks.pause = &pause;
  testing::internal::CaptureStderr();
  open({{"HV_UI_DEMO", "banner"}, {"HV_NAME", "Demo VM"}});
  testing::internal::GetCapturedStderr();
  auto b = banner();
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->keyboard()) << "no keyboard installer in the demonstration";
  loop.runUntilIdle();
  ASSERT_TRUE(b->bannerShown());
  auto view = b->banner();
  EXPECT_EQ(view->text(), "Tavrin Araçları yüklü değil veya çalışmıyor");
  EXPECT_TRUE(view->isWarning());
  EXPECT_EQ(view->toolTip(),
            "Pano paylaşımı, saat eşitleme ve otomatik çözünürlük için Windows'a Tavrin Araçları kurulmalı.");

  // Paused: away; resumed: back.
  pause.isPaused = true;
  b->update();
  EXPECT_FALSE(b->bannerShown());
  pause.isPaused = false;
  b->update();
  ASSERT_TRUE(b->bannerShown());

  press(*b->banner(), "Kapat", VMBannerView::ButtonStyle::close);
  EXPECT_FALSE(b->bannerShown());
  loop.advance(4);
  EXPECT_FALSE(b->bannerShown()) << "closed for this run";
}

TEST_F(ToolsBannerTest, DontShowAgainLastsForTheVMKey) {
  testing::internal::CaptureStderr();
  open({{"HV_UI_DEMO", "banner"}, {"HV_BUNDLE", "/vms/Ofis.davoz"}});
  testing::internal::GetCapturedStderr();
  loop.runUntilIdle();
  ASSERT_TRUE(banner()->bannerShown());
  press(*banner()->banner(), "Bir daha gösterme", VMBannerView::ButtonStyle::link);
  EXPECT_FALSE(banner()->bannerShown());
  EXPECT_TRUE(UserDefaults::suite("com.kelto.pivla")->boolForKey("dontShowAgain.toolsBanner./vms/Ofis.davoz"));
  for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
  testing::internal::CaptureStderr();
  open({{"HV_UI_DEMO", "banner"}, {"HV_BUNDLE", "/vms/Ofis.davoz"}});
  testing::internal::GetCapturedStderr();
  loop.runUntilIdle();
  EXPECT_FALSE(banner()->bannerShown());
}

TEST_F(ToolsBannerTest, ALinuxGuestNeverPollsAndTheGraceHoldsTheBanner) {
  open({{"HV_GUEST_OS", "linux"}});
  ASSERT_TRUE(banner());
  EXPECT_FALSE(banner()->timerRunning());
  loop.advance(200);
  EXPECT_FALSE(banner()->bannerShown());
}

TEST_F(ToolsBannerTest, TheBannerWaitsForAnAgentOnlyWhereOneIsExpected) {
  // The banner is looked at again after the grace, as a pause and a resume do. A guest of no
  // stated system may well be Windows; a Linux guest, or one without an agent, never has one.
  struct Case {
    std::string os;
    std::string agent;
    bool shown;
  };
  for (const Case& c : {Case{"windows", "", true}, Case{"", "", true}, Case{"linux", "", false},
                        Case{"windows", "0", false}}) {
    AgentBridgeSlot& agent = *agents.emplace_back(std::make_unique<AgentBridgeSlot>());
    ASSERT_TRUE(GuestAgentBridge::start(agent, std::make_shared<ClosedAgentPort>(), {}));
    installToolsWindowFactories(windowHooks, tools, {}, {}, &agent);
    base::Environment env{{"HV_BUNDLE", "/vms/" + c.os + c.agent + ".kelto"}};
    if (!c.os.empty()) env["HV_GUEST_OS"] = c.os;
    if (!c.agent.empty()) env["HV_AGENT"] = c.agent;
    open(env);
    ASSERT_TRUE(banner());
    loop.advance(200);
    banner()->update();
    EXPECT_EQ(banner()->bannerShown(), c.shown) << c.os << " HV_AGENT=" << c.agent;
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    windowHooks.overlay = {};
  }
}

TEST_F(ToolsBannerTest, InstallWithTheToolsCDInASlotGivesTheManualCommand) {
  GuestWindow::Info info;
  info.isoPaths = {"/isos/win11.iso", "/isos/Kelto-Tools.ISO"};
  open({}, false, info);
  answers.answerAlert("Tavrin Araçları CD'si takılı (CD/DVD 2)", "Komutu Kopyala");
  ui::NSPasteboard::general().clearContents();
  startToolsInstall(*parts.controller, *tools, nullptr);
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  EXPECT_NE(answers.alertsSeen()[0].informativeText.find("install.cmd dosyasını çift tıklayın"), std::string::npos);
  EXPECT_EQ(ui::NSPasteboard::general().stringForType(),
            "for %d in (D E F G H) do @if exist %d:\\kelto-setup.cmd (%d:\\kelto-setup.cmd auto & goto :eof)");
}

TEST_F(ToolsBannerTest, InstallWithoutTheCDOrTheControlCenterExplainsWhatToDo) {
  open();
  answers.answerAlert("Tavrin Araçları CD'si takılı değil", "Tamam");
  startToolsInstall(*parts.controller, *tools, nullptr);
  ASSERT_EQ(answers.alertsSeen().size(), 1u);
  EXPECT_EQ(answers.alertsSeen()[0].informativeText.rfind("VM'yi kapatın, Kontrol Merkezi > Ayarlar", 0), 0u);
}

TEST_F(ToolsBannerTest, TheCDRequestTakesTheFirstFailureUnlessASuccessFollowsSoon) {
  open();
  auto bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runner{bus->connect(getpid(), getuid())};
  notify::DistributedNotificationCenter app{bus->connect(getpid(), getuid())};
  notify::DistributedNotificationCenter stranger{bus->connect(getpid(), getuid() + 1)};
  std::vector<std::string> asked;
  app.addObserver("com.kelto.attachToolsISO", std::nullopt, nullptr,
                  [&](const notify::DistributedNotification& n) { asked.push_back(n.object.value_or("")); });
  auto reply = [&](const std::string& object, bool ok, const std::string& message) {
    app.post("com.kelto.attachToolsISOResult", object, {{"ok", ok ? "1" : "0"}, {"message", message}});
    loop.runUntilIdle();
  };
  struct Case {
    std::vector<std::tuple<double, bool, std::string>> replies;  // after seconds, ok, message
    std::string sheet, informative;
  };
  const std::vector<Case> cases{
      {{{0.2, false, "yuva dolu"}, {0.3, false, "ikinci"}, {0.5, true, "takıldı"}}, "Araç CD'si takıldı", "takıldı"},
      {{{0.2, false, "yuva dolu"}, {0.3, false, "ikinci"}}, "Araç CD'si takılamadı", "yuva dolu"},
      {{}, "Kontrol Merkezi yanıt vermedi",
       "Kontrol Merkezi > Ayarlar > Donanım > CD/DVD yuvasına kelto-tools.iso dosyasını elle seçin."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    testkit::Responder sheets;
    sheets.answerAlert(c.sheet, "Tamam");
    asked.clear();
    requestToolsISOAttach(*tools, "/vms/a.davoz", parts.window, &runner);
    EXPECT_EQ(asked, (std::vector<std::string>{"/vms/a.davoz"}));
    reply("/vms/other.davoz", true, "başka VM");  // another VM's answer
    // Another user's answer for this very VM is not taken.
    stranger.post("com.kelto.attachToolsISOResult", "/vms/a.davoz", {{"ok", "1"}, {"message", "yabancı"}});
    loop.runUntilIdle();
    for (const auto& [after, ok, message] : c.replies) {
      loop.advance(after);
      reply("/vms/a.davoz", ok, message);
    }
    loop.advance(6);
    driver.settle();
    ASSERT_EQ(sheets.alertsSeen().size(), 1u);
    EXPECT_EQ(sheets.alertsSeen()[0].messageText, c.sheet);
    EXPECT_EQ(sheets.alertsSeen()[0].informativeText, c.informative);
  }
}

// The control centre's own bridge answers the runner's CD request: the runner shows what the
// control centre says, and the request file is in the bundle.
TEST_F(ToolsBannerTest, TheControlCentresAnswerToTheCDRequestIsShown) {
  open();
  kelto::rctest::LiveRunner live(loop);
  live.start();
  ASSERT_GT(live.pid(), 0);
  auto bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter{bus->connect(live.pid(), getuid())};
  notify::DistributedNotificationCenter controlCentre{bus->connect(getpid(), getuid())};
  const std::string iso = live.dir() / "kelto-tools.iso";
  std::ofstream(iso) << "iso";
  kelto::RunnerNotificationBridge::Hooks hooks;
  hooks.runners = [&] { return std::vector<std::shared_ptr<kelto::VMRunner>>{live.runner()}; };
  hooks.library = [&] { return std::vector<kelto::VMBundle>{live.runner()->bundle()}; };
  hooks.toolsISO = [&] { return std::optional<std::string>(iso); };
  hooks.saveConfig = [](const kelto::VMBundle& bundle, const kelto::VMConfig& config) {
    kelto::VMBundle saved(bundle.url, config);
    saved.save();
    return saved;
  };
  kelto::RunnerNotificationBridge bridge(controlCentre, hooks);

  answers.answerAlert("Araç CD'si takıldı", "Tamam");
  // The runner names its VM by the bundle the control centre started it with.
  requestToolsISOAttach(*tools, live.environment()["HV_BUNDLE"], parts.window, &runnerCenter);
  loop.runUntilIdle();
  driver.settle();
  ASSERT_EQ(answers.alertsSeen().size(), 1u) << "the control centre's answer was not taken";
  EXPECT_EQ(answers.alertsSeen()[0].informativeText, kelto::GuestIPC::attachedMessage(0));
  EXPECT_TRUE(std::filesystem::exists(live.bundlePath() + "/" + kelto::GuestIPC::toolsRequestFile));
}

}  // namespace
}  // namespace pivla
