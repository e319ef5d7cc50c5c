// The keyboard installer's driver over the fake Windows: when it starts, what it records in the
// VM bundle, and the input shield. Work meant for the driver's queue waits in a list the test
// runs, so a test can act while the sequence is "running"; the loop's clock is the uptime.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pivla/tools/ToolsKeyboardDriver.h"
#include "pivla/tools/tests/FakeAgentReadiness.h"
#include "pivla/tools/tests/FakeGuestKeyboards.h"
#include "pivla/tools/tests/FakeGuestRunState.h"
#include "pivla/tools/tests/FakeWindows.h"
#include "platform/runloop/TestLoop.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using State = ToolsKeyboardDriver::State;
using toolstest::FakeWindows;

class ToolsKeyboardDriverTest : public ::testing::Test {
 protected:
  ToolsKeyboardDriverTest() {
    char tmpl[] = "/tmp/tools-keyboard-XXXXXX";
    bundle = mkdtemp(tmpl);
    writeISO(1000);
    win.writeLEDs(true);
    agent = false;
  }
  ~ToolsKeyboardDriverTest() override {
    driver.reset();
    fs::remove_all(bundle);
  }
  void writeISO(size_t size) {
    std::ofstream(bundle + "/KELTO-TOOLS.ISO", std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  }
  void make(base::Environment env = {}, bool usb = true) {
    ToolsKeyboardDriver::Parts p;
    if (usb) p.usb = win.rig.xhci;
    p.isoPaths = {bundle + "/other.iso", bundle + "/KELTO-TOOLS.ISO"};
    p.bundlePath = bundle;
    p.offMain = [this](std::function<void()> work) { queued.push_back(std::move(work)); };
    // The guest reads its USB keyboard in the pause after each key.
    p.sleep = [this, pause = win.sleep()](int ms) {
      win.readReports();
      pause(ms);
      if (onPause) onPause();
    };
    p.installMonitor = false;
    driver = ToolsKeyboardDriver::make(p, WindowSettings::fromEnvironment(env, "/home/u"), agentLink, run, keyboards);
    driver->onChange = [this] { states.push_back(driver->state()); };
  }
  // Runs the queue's work and the main queue's answers.
  void drain() {
    while (!queued.empty()) {
      auto work = std::move(queued.front());
      queued.erase(queued.begin());
      work();
      loop.runUntilIdle();
      win.readReports();
    }
    loop.runUntilIdle();
  }
  // Ticks every 2 s for `seconds`, draining after each.
  void ticks(double seconds) {
    for (double t = 0; t < seconds; t += 2) {
      loop.advance(2);
      driver->tick();
      drain();
    }
  }
  std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
  }
  nlohmann::json record() const {
    std::ifstream in(bundle + "/tools-keyboard.json");
    return in ? nlohmann::json::parse(in) : nlohmann::json();
  }

  runloop::TestLoop loop;
  std::string bundle;
  FakeWindows win;
  FakeAgentReadiness agentLink;
  bool& agent = agentLink.isReady;
  std::shared_ptr<FakeGuestRunState> run = std::make_shared<FakeGuestRunState>();
  bool& paused = run->isPaused;
  std::shared_ptr<FakeGuestKeyboards> keyboards = std::make_shared<FakeGuestKeyboards>(win);
  std::shared_ptr<ToolsKeyboardDriver> driver;
  std::vector<std::function<void()>> queued;
  std::vector<State> states;
  std::optional<bool>& virtio = keyboards->driven;  // the virtio keyboard: absent, or whether its driver is up
  std::vector<int>& virtioCodes = keyboards->codes;  // as sent to it, releases negative
  std::function<void()> onPause;
};

TEST_F(ToolsKeyboardDriverTest, AutomaticStartWaitsForUptimeQuietAndThreeTaskbarTicks) {
  make();
  EXPECT_EQ(driver->toolsISOPath(), bundle + "/KELTO-TOOLS.ISO") << "the name counts in any case";
  std::string log = captured([&] { ticks(40); });
  EXPECT_NE(log.find("[araç-klavye] bekleniyor: açılış sürüyor\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("bekleniyor: açılış sürüyor", log.find("açılış sürüyor") + 1), std::string::npos)
      << "a reason is logged once";
  ui::NSEvent key;
  key.type = ui::NSEventType::keyDown;
  EXPECT_TRUE(driver->handleLocalEvent(key)) << "nothing is shielded while idle";
  log = captured([&] { ticks(8); });
  EXPECT_NE(log.find("bekleniyor: kullanıcı yazıyor"), std::string::npos) << log;
  EXPECT_EQ(driver->state(), State::idle);
  EXPECT_EQ(keyboards->releases, 0);
  // Quiet now; the taskbar has been on screen all along, so the start follows at once.
  log = captured([&] { ticks(4); });
  EXPECT_EQ(states.front(), State::running);
  EXPECT_EQ(keyboards->releases, 1) << "the keys the user holds are let go before the typing";
  EXPECT_EQ(driver->state(), State::installing);
  EXPECT_NE(log.find("[araç-klavye] başlıyor (kullanıcı=false numLock=true)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[araç-klavye] komut gönderildi (UAC onaylandı); ajan bekleniyor\n"), std::string::npos) << log;
  EXPECT_EQ(win.command, davoz::ToolsKeyboardInstall::command(false));
  EXPECT_EQ(record()["lastResult"], "gönderildi");
  EXPECT_EQ(record()["autoAttempts"], 1);

  agent = true;
  captured([&] { driver->tick(); });
  EXPECT_EQ(driver->state(), State::done);
  EXPECT_EQ(record()["lastResult"], "tamam");
  EXPECT_EQ(record()["autoAttempts"], 1) << "only the start counts";
}

TEST_F(ToolsKeyboardDriverTest, TheStreakNeedsConsecutiveTaskbarTicks) {
  win.hasPicture = false;
  make();
  const std::string log = captured([&] { ticks(60); });
  EXPECT_NE(log.find("bekleniyor: masaüstü bekleniyor"), std::string::npos) << log;
  EXPECT_EQ(driver->state(), State::idle);
  EXPECT_EQ(driver->streak(), 0);
  win.hasPicture = true;
  captured([&] { ticks(4); });
  EXPECT_EQ(driver->streak(), 2);
  EXPECT_EQ(driver->state(), State::idle);
  captured([&] { ticks(2); });
  EXPECT_EQ(driver->state(), State::installing);
}

TEST_F(ToolsKeyboardDriverTest, OneAutomaticAttemptPerISOAndUserRequestsBeyondIt) {
  make();
  captured([&] { ticks(50); });
  ASSERT_EQ(driver->state(), State::installing);
  // A later run of the runner with the same ISO.
  driver.reset();
  make();
  std::string log = captured([&] { ticks(50); });
  EXPECT_NE(log.find("başlatılmayacak: bu araç CD'siyle daha önce denendi"), std::string::npos) << log;
  EXPECT_EQ(driver->state(), State::idle);
  log = captured([&] { EXPECT_TRUE(driver->requestInstall()); });
  EXPECT_NE(log.find("[araç-klavye] kullanıcı istedi; masaüstü bekleniyor\n"), std::string::npos);
  EXPECT_EQ(driver->state(), State::waiting);
  captured([&] { ticks(2); });
  EXPECT_EQ(driver->state(), State::installing);
  EXPECT_EQ(record()["autoAttempts"], 1) << "a user request does not count";

  // Another ISO (another size): the automatic count starts again.
  driver.reset();
  writeISO(2000);
  make();
  captured([&] { ticks(50); });
  EXPECT_EQ(driver->state(), State::installing);
}

// A hand-edited record with a count past the policy's range still counts as tried.
TEST_F(ToolsKeyboardDriverTest, ARecordedCountBeyondRangeDoesNotWrapToAFreshISO) {
  struct stat st {};
  ASSERT_EQ(stat((bundle + "/KELTO-TOOLS.ISO").c_str(), &st), 0);
  const std::string key = davoz::ToolsKeyboardInstallRecord::isoKeyOf(uint64_t(st.st_size), double(st.st_mtim.tv_sec));
  for (int64_t count : {int64_t(4294967296), INT64_MAX}) {
    SCOPED_TRACE(count);
    std::ofstream(bundle + "/tools-keyboard.json", std::ios::trunc)
        << nlohmann::json{{"isoKey", key}, {"autoAttempts", count}, {"lastResult", "tamam"}}.dump();
    driver.reset();
    make();
    std::string log = captured([&] { ticks(50); });
    EXPECT_NE(log.find("başlatılmayacak: bu araç CD'siyle daha önce denendi"), std::string::npos) << log;
    EXPECT_EQ(driver->state(), State::idle);
    EXPECT_EQ(record()["autoAttempts"], count);
  }
}

TEST_F(ToolsKeyboardDriverTest, RefusalsAndTheirReasons) {
  struct Case {
    base::Environment env;
    bool usb;
    std::string autoReason;
    bool userAccepted;
  };
  const std::vector<Case> cases{
      {{{"HV_TOOLS_KEYBOARD", "0"}}, true, "otomatik araç kurulumu kapalı", true},
      {{{"HV_TOOLS_AUTO", "0"}}, true, "otomatik araç kurulumu kapalı", true},
      {{}, false, "Windows değil", false},
      {{{"HV_GUEST_OS", "linux"}}, true, "Windows değil", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.autoReason + (c.usb ? "" : " (no USB)"));
    driver.reset();
    make(c.env, c.usb);
    std::string log = captured([&] { ticks(50); });
    EXPECT_NE(log.find("başlatılmayacak: " + c.autoReason), std::string::npos) << log;
    EXPECT_EQ(driver->state(), State::idle);
    log = captured([&] { EXPECT_EQ(driver->requestInstall(), c.userAccepted); });
    if (!c.userAccepted) {
      EXPECT_NE(log.find("istek reddedildi: " + c.autoReason), std::string::npos) << log;
    }
  }
}

// Keys of one attempt that the guest's USB keyboard reported, releases negative.
std::vector<int> usbCodes(const std::vector<std::vector<uint8_t>>& reports) {
  std::vector<int> out;
  std::vector<uint8_t> before(8, 0);
  for (const auto& r : reports) {
    for (int bit = 0; bit < 8; ++bit) {
      const bool was = before[0] & (1 << bit), is = r[0] & (1 << bit);
      if (was != is) out.push_back(is ? 0xe0 + bit : -(0xe0 + bit));
    }
    for (size_t i = 2; i < 8; ++i)
      if (r[i] && std::find(before.begin() + 2, before.end(), r[i]) == before.end()) out.push_back(r[i]);
    for (size_t i = 2; i < 8; ++i)
      if (before[i] && std::find(r.begin() + 2, r.end(), before[i]) == r.end()) out.push_back(-int(before[i]));
    before = r;
  }
  return out;
}

struct RouteCase {
  const char* board;
  std::optional<bool> virtio;
  bool toVirtio;  // where the typing goes
};

class ToolsKeyboardRouteTest : public ToolsKeyboardDriverTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(ToolsKeyboardRouteTest, EachTypedKeyReachesOneKeyboard) {
  const auto& c = GetParam();
  virtio = c.virtio;
  make();
  captured([&] { ticks(50); });  // the automatic attempt
  EXPECT_EQ(driver->state(), c.toVirtio ? State::done : State::installing)
      << "the fake guest types only what its USB keyboard reports";
  const auto usb = usbCodes(win.reports);
  if (c.toVirtio) {
    EXPECT_TRUE(usb.empty());
    ASSERT_GE(virtioCodes.size(), 2u);
    EXPECT_EQ(virtioCodes[0], 42) << "the Shift tap that opens the Run dialog";
    EXPECT_EQ(virtioCodes[1], -42);
  } else {
    EXPECT_TRUE(virtioCodes.empty());
    ASSERT_GE(usb.size(), 2u);
    EXPECT_EQ(usb[0], 0xe1) << "left Shift";
    EXPECT_EQ(usb[1], -0xe1);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, ToolsKeyboardRouteTest,
                         ::testing::Values(RouteCase{"USBOnly", std::nullopt, false},
                                           RouteCase{"VirtioWithoutItsDriver", false, false},
                                           RouteCase{"VirtioDriven", true, true}),
                         [](const auto& info) { return std::string(info.param.board); });

TEST_F(ToolsKeyboardDriverTest, AKeyPressedBeforeTheVirtioDriverCameUpIsReleasedOnTheUSBKeyboard) {
  virtio = false;
  make();
  // The guest's virtio driver comes up in the pause after the first key (the Shift press).
  onPause = [this] {
    if (!win.reports.empty()) virtio = true;
  };
  captured([&] { ticks(50); });  // the automatic attempt
  EXPECT_EQ(usbCodes(win.reports), (std::vector<int>{0xe1, -0xe1}));
  ASSERT_FALSE(virtioCodes.empty());
  EXPECT_EQ(virtioCodes[0], 125) << "Windows+R goes to the virtio keyboard";
  EXPECT_EQ(std::count(virtioCodes.begin(), virtioCodes.end(), -42), 0) << "no release of a key it never had";
}

TEST_F(ToolsKeyboardDriverTest, TheAgentArrivingWhileWaitingEndsTheWait) {
  make();
  captured([&] { EXPECT_TRUE(driver->requestInstall()); });
  agent = true;
  driver->tick();
  EXPECT_EQ(driver->state(), State::idle);
  EXPECT_EQ(states, (std::vector<State>{State::waiting, State::idle}));
}

TEST_F(ToolsKeyboardDriverTest, TheShieldSwallowsPlainInputWhileTypingAndHidingTheOverlayStopsIt) {
  make();
  // Start, but keep the sequence from running yet.
  loop.advance(50);
  for (int i = 0; i < 3; ++i) {
    driver->tick();
    while (!queued.empty() && driver->state() != State::running) {
      auto w = std::move(queued.front());
      queued.erase(queued.begin());
      captured([&] { w(); loop.runUntilIdle(); });
    }
  }
  ASSERT_EQ(driver->state(), State::running);
  ASSERT_EQ(queued.size(), 1u) << "the sequence waits";

  auto event = [](ui::NSEventType type, ui::NSEventModifierFlags flags = 0) {
    ui::NSEvent e;
    e.type = type;
    e.modifierFlags = flags;
    return e;
  };
  std::string log = captured([&] {
    for (int i = 0; i < 11; ++i) EXPECT_FALSE(driver->handleLocalEvent(event(ui::NSEventType::keyDown)));
  });
  EXPECT_EQ(driver->swallowedKeys(), 11);
  EXPECT_NE(log.find("kalkan: Mac tuşu yutuldu (toplam 1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kalkan: Mac tuşu yutuldu (toplam 11)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("(toplam 2)"), std::string::npos);
  EXPECT_FALSE(driver->handleLocalEvent(event(ui::NSEventType::mouseMoved)));
  EXPECT_FALSE(driver->handleLocalEvent(event(ui::NSEventType::flagsChanged)));
  EXPECT_TRUE(driver->handleLocalEvent(event(ui::NSEventType::keyDown, ui::NSEventModifierFlag::command)))
      << "menu shortcuts pass";
  EXPECT_TRUE(driver->handleLocalEvent(event(ui::NSEventType::leftMouseDown))) << "clicks pass";
  EXPECT_FALSE(driver->abortRequested());

  captured([&] { driver->hideOverlay(); });
  EXPECT_TRUE(driver->handleLocalEvent(event(ui::NSEventType::keyDown))) << "the user took the keyboard back";
  EXPECT_TRUE(driver->abortRequested());
  log = captured([&] { drain(); });
  EXPECT_EQ(driver->state(), State::done);
  EXPECT_NE(log.find("[araç-klavye] vazgeçildi: kullanıcı girdisi (Çalıştır)\n"), std::string::npos) << log;
  EXPECT_EQ(record()["lastResult"], "vazgeçildi: kullanıcı girdisi (Çalıştır)");
  EXPECT_EQ(win.reports.empty() ? std::vector<uint8_t>(8, 0) : win.reports.back(), std::vector<uint8_t>(8, 0));
}

TEST_F(ToolsKeyboardDriverTest, NoAgentWithinTenMinutesOfTheCommand) {
  make();
  captured([&] { ticks(50); });  // the command goes out at 46 s
  ASSERT_EQ(driver->state(), State::installing);
  loop.advance(590);
  driver->tick();
  EXPECT_EQ(driver->state(), State::installing);
  loop.advance(10);
  const std::string log = captured([&] { driver->tick(); });
  EXPECT_EQ(driver->state(), State::done);
  EXPECT_NE(log.find("ajan 600 sn içinde gelmedi; vazgeçildi"), std::string::npos);
  EXPECT_EQ(record()["lastResult"], "zaman aşımı");
}

}  // namespace
}  // namespace pivla
