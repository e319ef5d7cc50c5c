// The runner's window and the control centre on one private session bus: the window's own
// commands are posted by the real window controller and acted on by the real control centre.
// "Klavye Menüsünü Düzenle…" opens the send-key editor on the preferences window (both in this
// process); "Yapılandırma…" opens that VM's settings in the real control-centre program, which
// takes it only from a process it sees running the VM.
//
// The window is assembled from the environment the control centre gives a runner of the VM.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/library/ResourceLocator.h"
#include "core/runner-control/GuestIPC.h"
#include "networking/SendKeys.h"
#include "pivla/window/GuestWindow.h"
#include "pivla/window/WindowMode.h"
#include "pivla/window/tests/WindowTestSupport.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/testkit/RealDisplay.h"
#include "platform/workspace/Workspace.h"
#include "tavrin/AppDelegate.h"
#include "tavrin/WindowWiring.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace std::chrono_literals;

class RunnerWindowRequestsTest : public tavtest::TavrinTest {
 protected:
  RunnerWindowRequestsTest()
      : appCenter_(notify::SessionBusBackend::connect(bus_.address())),
        windowCenter_(std::make_shared<notify::DistributedNotificationCenter>(
            notify::SessionBusBackend::connect(bus_.address()))),
        watchCenter_(notify::SessionBusBackend::connect(bus_.address())) {}
  ~RunnerWindowRequestsTest() override {
    if (frames_) frames_->stop();
    if (delegate_ && delegate_->control())
      for (auto& [path, r] : delegate_->control()->runners()) r->forceStop();
    for (auto& w : ui::NSWindow::allWindows()) w->orderOut();
    window_ = {};
    settle();
    ui::NSApplication::shared().setDelegate(nullptr);
    ui::NSApplication::shared().setMainMenu(nullptr);
    for (auto& item : ui::NSStatusBar::systemStatusBar().items()) ui::NSStatusBar::systemStatusBar().removeStatusItem(item);
  }

  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    return waitInRealTime(done, limit);
  }

  std::string sleeper() {
    std::string path = dir_ / "pivla";
    std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The control centre, its notifications on the private bus.
  std::shared_ptr<tavrin::AppDelegate> launch() {
    tavrin::AppDelegate::Options options;
    options.arguments = {"Tavrin"};
    options.environment = {{"KELTO_STORE_ROOT", libRoot_}, {"KELTO_SENDKEYS_FILE", sendKeysFile_}};
    options.temporaryFolder = dir_.path();
    options.pid = ::getpid();
    options.services = services();
    options.services.resources.environment["KELTO_PIVLA"] = sleeper();
    options.services.notifications = &appCenter_;
    options.notifications = &appCenter_;
    options.prefs = prefs_;
    delegate_ = tavrin::AppDelegate::make(options);
    ui::NSApplication::shared().setDelegate(delegate_);
    delegate_->applicationDidFinishLaunching();
    settle();
    return delegate_;
  }

  // The runner's window for `vm`, from the environment the control centre starts its runner
  // with; the process table it sees holds a control centre (the machine's own when `realProcesses`).
  void openRunnerWindow(const kelto::VMBundle& vm, bool realProcesses = false) {
    auto env = vm.pivlaEnvironment({}, kelto::ResourceLocator{});
    env["HV_FRAME_PRESENTER"] = "cgimage";
    env["KELTO_SENDKEYS_FILE"] = sendKeysFile_;
    auto ws = std::make_shared<workspace::Workspace>(nullptr, [](const std::vector<std::string>&) { return pid_t(1); });
    const pid_t self = ::getpid();
    ws->setRunningApplicationsSource([self] {
      return std::vector<workspace::RunningApplication>{
          {self, "/opt/kelto/bin/kelto-app", std::nullopt, std::nullopt, "kelto-app"}};
    });
    if (!realProcesses) hooks_.workspace = ws;
    hooks_.distributed = windowCenter_;
    auto info = pivla::windowInfo(pivla::WindowSettings::fromEnvironment(env, dir_ / "home"),
                                  std::make_shared<pivla::windowtest::FakeRunExit>(exits_), false);
    info.hooks = &hooks_;
    info.cursor = std::make_shared<pivla::GuestCursor>();
    ASSERT_EQ(info.bundlePath, std::optional<std::string>(vm.url));
    auto log = std::make_shared<pivla::windowtest::InputLog>();
    auto kbd = std::make_shared<pivla::windowtest::RecordingDevice>("kbd", log, &loop_);
    auto tab = std::make_shared<pivla::windowtest::RecordingDevice>("tab", log, &loop_);
    frames_ = std::make_shared<davoz::PresentingFrameSink>();
    frames_->start();
    window_ = pivla::GuestWindow::assemble({frames_, kbd, tab, nullptr}, info);
    settle();
  }

  // Picks a command of the runner's own menu bar and waits until the bus has delivered what it
  // posted to another connection, so that the control centre has had it too.
  void pickRunnerCommand(const std::string& path, const std::string& posted) {
    ui::NSApplication::shared().setMainMenu(runnerMenu_);
    std::atomic<int> seen{0};
    auto token = watchCenter_.addObserver(posted, std::nullopt, nullptr,
                                          [&](const notify::DistributedNotification&) { ++seen; });
    ASSERT_TRUE(driver_.pickMenuItem(path)) << path;
    EXPECT_TRUE(waitFor([&] { return seen.load() > 0; })) << posted << " did not reach the bus";
    watchCenter_.removeObserver(token);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(20ms);
      settle();
    }
  }

  static std::vector<std::shared_ptr<ui::NSWindow>> preferencesWindows() {
    std::vector<std::shared_ptr<ui::NSWindow>> out;
    for (auto& w : ui::NSApplication::shared().windows())
      if (w->title() == "Tercihler" && w->isVisible()) out.push_back(w);
    return out;
  }

  notify::testing::PrivateBus bus_;
  notify::DistributedNotificationCenter appCenter_;
  std::shared_ptr<notify::DistributedNotificationCenter> windowCenter_;
  notify::DistributedNotificationCenter watchCenter_;  // only to know when a post has gone round
  std::string sendKeysFile_ = dir_ / "keys/sendkeys.json";
  std::shared_ptr<tavrin::AppDelegate> delegate_;
  pivla::GuestWindowHooks hooks_;
  std::shared_ptr<davoz::PresentingFrameSink> frames_;
  pivla::GuestWindow::Parts window_;
  std::shared_ptr<ui::NSMenu> runnerMenu_;
  std::vector<int32_t> exits_;
};

TEST_F(RunnerWindowRequestsTest, TheRunnersSendKeyEditorCommandOpensTheControlCentresEditor) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon is part of the set-up";
  tavrin::wireWindowEntryPoints();
  auto vm = addVM("Klavyeli");
  launch();
  openRunnerWindow(vm);
  runnerMenu_ = ui::NSApplication::shared().mainMenu();
  ASSERT_TRUE(runnerMenu_);
  for (auto& w : preferencesWindows()) EXPECT_FALSE(w->attachedSheet());

  pickRunnerCommand("Aygıtlar/Klavye Kısayolu Gönder/Klavye Menüsünü Düzenle…",
                    vmnetd::SendKeyList::editRequestNotification);
  ASSERT_TRUE(waitFor([] { return preferencesWindows().size() == 1 && preferencesWindows()[0]->attachedSheet(); }))
      << "the runner's request did not open the editor";
  EXPECT_EQ(preferencesWindows()[0]->attachedSheet()->title(), "Klavye Menüsü");
  EXPECT_TRUE(exits_.empty());
}

}  // namespace

namespace {

// The control-centre program on an X display of its own, on the same private bus.
class RunnerConfigurationRequestTest : public RunnerWindowRequestsTest {
 protected:
  ~RunnerConfigurationRequestTest() override {
    if (disk_ >= 0) ::close(disk_);
  }
  std::string appOutput() const { return tavtest::readFile(appOut_); }

  testkit::RealDisplay x_;
  std::string appOut_ = dir_ / "app.out";
  int disk_ = -1;
};

TEST_F(RunnerConfigurationRequestTest, TheRunnersConfigurationCommandOpensThatVMsSettingsOnlyFromItsRunner) {
  ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon is part of the set-up";
  std::string why;
  ASSERT_TRUE(x_.start(&why)) << why;
  auto vm = addVM("Ayarli");
  auto other = addVM("Oteki");
  ASSERT_TRUE(std::filesystem::exists(vm.diskURL()));
  std::filesystem::create_directories(dir_ / "home/.config");
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  ASSERT_GT(x_.spawn({TAVRIN_EXE}, appOut_,
                     {{"KELTO_STORE_ROOT", libRoot_}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                      {"HOME", dir_ / "home"}, {"XDG_CONFIG_HOME", dir_ / "home/.config"},
                      {"XDG_RUNTIME_DIR", dir_ / "run"}, {"TMPDIR", dir_.path()}, {"KELTO_NO_AUTOSTART", "1"},
                      {"KELTO_SENDKEYS_FILE", sendKeysFile_}}),
            0);
  ASSERT_TRUE(x_.waitForWindow("Kontrol Merkezi", 180s)) << appOutput();

  openRunnerWindow(vm, true);
  runnerMenu_ = ui::NSApplication::shared().mainMenu();
  ASSERT_TRUE(runnerMenu_);

  // This process does not run the VM as the control centre sees it: the request is not taken.
  pickRunnerCommand("Eylemler/Yapılandırma…", kelto::GuestIPC::openConfiguration);
  EXPECT_FALSE(x_.waitForWindow("^Ayarli — ", 8s)) << "taken from a process that does not run the VM";

  // Holding the VM's disk, this process is the VM's runner elsewhere once the control centre's
  // next scan has seen it; until then the command is asked again.
  disk_ = ::open(vm.diskURL().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(disk_, 0);
  std::optional<testkit::ScreenRect> settings;
  for (int attempt = 0; attempt < 8 && !settings; ++attempt) {
    pickRunnerCommand("Eylemler/Yapılandırma…", kelto::GuestIPC::openConfiguration);
    settings = x_.waitForWindow("^Ayarli — ", 10s);
  }
  EXPECT_TRUE(settings) << "the runner's configuration request did not open the VM's settings\n" << appOutput();
  EXPECT_FALSE(x_.waitForWindow("^Oteki — ", 1s)) << "another VM's settings opened";
  EXPECT_TRUE(exits_.empty());
}

}  // namespace
