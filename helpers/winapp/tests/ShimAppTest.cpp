// The shim launcher's batching on a virtual clock: what it writes into the launch folder for a
// start, documents, URLs and the Services, and when it asks for the VM to be started.
#include "helpers/winapp/ShimApp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"

namespace {

namespace fs = std::filesystem;
using davoz::AppShim;
using keltowinapp::ShimApp;

struct ShimAppTest : ::testing::Test {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"winapp-batches"};
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter mine{bus->connect(::getpid(), ::getuid())};
  notify::DistributedNotificationCenter control{bus->connect(4242, ::getuid())};
  std::vector<std::string> questions;  // the "bundle" of every start question
  int terminated = 0;

  void SetUp() override {
    control.addObserver(AppShim::startVMNotification, std::nullopt, nullptr,
                        [this](const notify::DistributedNotification& n) {
                          const std::string* bundle = notify::textValue(n.userInfo, "bundle");
                          questions.push_back(bundle ? *bundle : "?");
                        });
  }

  std::shared_ptr<ShimApp> make(AppShim::Kind kind) {
    const std::string manifest = dir / "shim.json";
    AppShim::Manifest m(kind, "Win 11", std::string("/vms/Win 11.vm"), std::string("/Apps/tavrin"), "Notepad",
                        "C:\\Windows\\notepad.exe", {"txt"});
    std::ofstream(manifest) << m.toJSON().dump();
    ShimApp::Environment env;
    env.home = dir / "home";
    env.manifestPath = manifest;
    env.handshake.center = &mine;
    env.handshake.alert = [](const std::string& m, const std::string& i) { ADD_FAILURE() << m << ": " << i; };
    env.handshake.startProcess = [](const std::string&, const std::vector<std::string>&) {};
    env.handshake.fileExists = [](const std::string& p) { return p == "/Apps/tavrin"; };
    env.terminate = [this] { ++terminated; };
    env.prepare = [] {};
    env.now = [this] { return 1'700'000'000.0 + loop.now(); };
    return std::make_shared<ShimApp>(env);
  }

  // A Services message with its pasteboard holding `urls`, as the application delivers it.
  static void service(ShimApp& app, const std::string& message, const std::vector<std::string>& urls) {
    auto pasteboard = ui::NSPasteboard::withUniqueName();
    pasteboard->writeURLs(urls);
    app.performService(message, *pasteboard);
  }

  // The launch requests written so far, oldest first.
  std::vector<AppShim::Request> requests() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(AppShim::requestDirectory(dir / "home"), ec))
      if (e.path().extension() == ".req") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    std::vector<AppShim::Request> out;
    for (const auto& n : names)
      if (auto r = AppShim::Request::readFile(n)) out.push_back(*r);
    return out;
  }
};

TEST_F(ShimAppTest, AnApplicationShimStartedAloneAsksForItsApplication) {
  auto app = make(AppShim::Kind::app);
  app->start();
  loop.advance(0.39);
  EXPECT_TRUE(requests().empty());
  loop.advance(0.02);
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].vm, "Win 11");
  EXPECT_EQ(r[0].target, "C:\\Windows\\notepad.exe");
  EXPECT_EQ(r[0].mode, AppShim::Mode::launch);
  EXPECT_FALSE(r[0].files);
  EXPECT_FALSE(r[0].urls);
  // No runner serves the VM: the control-center application is asked, then the fallback quits.
  EXPECT_EQ(questions, std::vector<std::string>{"/vms/Win 11.vm"});
  loop.advance(3);
  EXPECT_EQ(terminated, 1);
}

TEST_F(ShimAppTest, AShortcutWithoutItsManifestSaysSoOnceWhateverItWasOpenedWith) {
  // Opened with a document: its flush and the start's would each have told the user.
  for (bool withFile : {false, true}) {
    auto app = make(AppShim::Kind::app);
    fs::remove(dir / "shim.json");
    testing::internal::CaptureStderr();
    app->start();
    if (withFile) app->applicationOpenURLs({"file:///docs/a.txt"});
    loop.advance(3);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t told = 0;
    for (size_t at = err.find("Kısayol bozuk"); at != std::string::npos; at = err.find("Kısayol bozuk", at + 1)) ++told;
    EXPECT_EQ(told, 1u) << withFile << "\n" << err;
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(terminated, withFile ? 2 : 1);
  }
}

// URLs and documents of one batch: the URL request first (at most eight URLs), then one file
// request whose mode stays "send" once a Services send is in it; each starts its own handshake.
// The start flush then finds the batch sent and asks for no launch.
TEST_F(ShimAppTest, OneBatchOfURLsAndDocuments) {
  auto app = make(AppShim::Kind::app);
  app->start();
  std::vector<std::string> urls = {"file:///docs/a.txt"};
  for (int i = 0; i < 10; ++i) urls.push_back("https://example.org/" + std::to_string(i));
  app->applicationOpenURLs(urls);
  service(*app, "sendToWindows", {"file:///docs/b.txt"});
  service(*app, "openInWindows", {"file:///docs/c.txt"});
  service(*app, "openInWindows", {});
  loop.advance(0.21);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].mode, AppShim::Mode::url);
  EXPECT_EQ(r[0].target, "");
  ASSERT_TRUE(r[0].urls);
  EXPECT_EQ(r[0].urls->size(), AppShim::maxURLsPerRequest);
  EXPECT_EQ(r[0].urls->front(), "https://example.org/0");
  EXPECT_EQ(r[0].urls->back(), "https://example.org/7");
  EXPECT_FALSE(r[0].files);
  EXPECT_EQ(r[1].mode, AppShim::Mode::send);
  EXPECT_EQ(r[1].target, "C:\\Windows\\notepad.exe");
  EXPECT_EQ(r[1].files, (std::vector<std::string>{"/docs/a.txt", "/docs/b.txt", "/docs/c.txt"}));
  EXPECT_FALSE(r[1].urls);
  EXPECT_EQ(questions.size(), 2u);

  loop.advance(0.3);  // past the start flush
  EXPECT_EQ(requests().size(), 2u);
  // Dropped URLs are not sent later either.
  loop.advance(3);
  EXPECT_EQ(requests().size(), 2u);
}

// An open that follows another open takes the newer mode; only a send holds.
TEST_F(ShimAppTest, LaterOpensReplaceEveryModeButSend) {
  auto app = make(AppShim::Kind::app);
  service(*app, "openInWindows", {"file:///docs/a.txt"});
  service(*app, "sendToWindows", {"file:///docs/b.txt"});
  loop.advance(0.21);
  service(*app, "openInWindows", {"file:///docs/c.txt"});
  loop.advance(0.21);
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].mode, AppShim::Mode::send);
  EXPECT_EQ(r[1].mode, AppShim::Mode::open) << "the next batch starts without a mode";
  EXPECT_EQ(r[1].files, std::vector<std::string>{"/docs/c.txt"});
}

// The shim is the services provider once launching is under way; each message hands on the
// pasteboard's file URLs only, with its own mode.
TEST_F(ShimAppTest, TheServicesHandOnTheirFilesWithTheirModes) {
  struct Case {
    const char* message;
    AppShim::Mode mode;
  };
  size_t written = 0;
  for (const auto& c : {Case{"openInWindows", AppShim::Mode::open}, Case{"sendToWindows", AppShim::Mode::send}}) {
    auto app = make(AppShim::Kind::opener);
    app->applicationWillFinishLaunching();
    EXPECT_EQ(ui::NSApplication::shared().servicesProvider(), app) << c.message;
    service(*app, c.message, {"file:///docs/a%20b.txt", "https://example.org/x.txt", "file:///docs/c.txt"});
    loop.advance(0.21);
    auto r = requests();
    ASSERT_EQ(r.size(), ++written) << c.message;
    EXPECT_EQ(r.back().mode, c.mode) << c.message;
    EXPECT_EQ(r.back().files, (std::vector<std::string>{"/docs/a b.txt", "/docs/c.txt"})) << c.message;
    EXPECT_FALSE(r.back().urls) << c.message;

    // No file on the pasteboard, or a message the shim does not provide: nothing to send.
    service(*app, c.message, {"https://example.org/y.txt"});
    service(*app, "printFiles", {"file:///docs/d.txt"});
    loop.advance(0.5);
    EXPECT_EQ(requests().size(), written) << c.message;
  }
}

TEST_F(ShimAppTest, TheAliveFileMustNameALiveRunner) {
  const std::string folder = dir / "launch";
  fs::create_directories(folder);
  const std::string alive = folder + "/" + AppShim::aliveFileName("Win 11");
  auto aliveWith = [&](const std::string& text) {
    std::ofstream(alive, std::ios::trunc) << text;
    return ShimApp::isRunnerAlive("Win 11", folder);
  };
  EXPECT_FALSE(ShimApp::isRunnerAlive("Win 11", folder)) << "no alive file";

  // A process whose name starts with "pivla", as the runner's does.
  const std::string fake = dir / "pivla-fake";
  fs::copy_file("/bin/sleep", fake);
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::execl(fake.c_str(), "pivla-fake", "60", nullptr);
    _exit(127);
  }
  ASSERT_GT(runner, 0);
  for (int i = 0; i < 200 && !aliveWith(std::to_string(runner)); ++i) ::usleep(10000);  // until it has exec'd
  const std::string pid = std::to_string(runner);
  EXPECT_TRUE(aliveWith(pid));
  EXPECT_TRUE(aliveWith(" \t" + pid + "\n"));
  EXPECT_TRUE(aliveWith("+" + pid));
  EXPECT_FALSE(aliveWith(pid + "x"));
  EXPECT_FALSE(aliveWith(""));
  EXPECT_FALSE(aliveWith("1")) << "process 1 is never a runner";
  EXPECT_FALSE(aliveWith(std::to_string(::getpid()))) << "a live process of another program";
  EXPECT_FALSE(aliveWith("Win 11")) << "not a number";
  ::kill(runner, SIGKILL);
  ::waitpid(runner, nullptr, 0);
  EXPECT_FALSE(aliveWith(pid)) << "a runner that is gone";
}

// A launch folder that cannot be made: the user is told why, no VM is asked for, and the
// launcher quits.
TEST_F(ShimAppTest, ARequestThatCannotBeWrittenIsToldAndEndsTheLauncher) {
  fs::create_directories(dir / "home/Library/Application Support");
  std::ofstream(dir / "home/Library/Application Support/kelto") << "not a folder";
  auto app = make(AppShim::Kind::app);
  testing::internal::CaptureStderr();
  app->start();
  loop.advance(1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("İstek yazılamadı: "), std::string::npos) << err;
  EXPECT_NE(err.find("Library/Application Support/kelto"), std::string::npos) << err;
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(terminated, 1);
}

}  // namespace
