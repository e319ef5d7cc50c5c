// Shim bundles built from their manifests, checked with python's plistlib and against what the
// application registry reports once they are registered; kelto-winapp run from such a bundle
// leaves its launch request for a live runner, or asks for the VM to be started: by the real
// control-center application, which answers on a private session bus and starts the VM's runner
// in seamless view.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "core/library/VMStore.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"
#include "platform/workspace/ApplicationRegistry.h"
#include "platform/workspace/PropertyListXML.h"
#include "platform/workspace/Workspace.h"
#include "vmm/integration/AppShim.h"
#include "helpers/winapp/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using davoz::AppShim;

using keltowinapp::testfiles::slurp;

// Polls done every 50 ms until it holds or the time is up. The call after the loop still counts a
// condition that came true during the last sleep, and makes done run at least once even with a
// zero limit.
bool eventually(const std::function<bool()>& done, double seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Gives each test a scratch directory with its own home folder and application registry, plus
// helpers that build a bundle, run its launcher and read back the requests. The environment
// variables set here belong to the whole process, so they also reach children whose environment is
// copied from proc::currentEnvironment().
class ShimLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = dir.path() + "/home";
    fs::create_directories(home);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    registry = std::make_shared<workspace::ApplicationRegistry>(dir.path() + "/registry");
  }
  void TearDown() override {
    // runner stays -1 when no fake runner was started, and kill(-1) would signal every process
    // this user may signal. The waitpid reaps the killed child so that it does not stay behind as
    // a zombie.
    if (runner > 0) {
      ::kill(runner, SIGKILL);
      ::waitpid(runner, nullptr, 0);
    }
  }

  // Writes the bundle as the runner's synchroniser does: Info.plist, PkgInfo, launcher, manifest.
  std::string build(const AppShim::Manifest& m) {
    const std::string bundle = dir.path() + "/shims/" + AppShim::vmFolderName(m.vm) + "/" + m.name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    auto uti = [this](const std::string& ext) { return registry->contentTypeForExtension(ext); };
    std::ofstream(bundle + "/Contents/Info.plist") << workspace::propertyListXML(AppShim::infoPlist(m, false, uti));
    std::ofstream(bundle + "/Contents/PkgInfo") << "APPL????";
    std::ofstream(bundle + "/Contents/Resources/" + AppShim::manifestName) << m.toJSON().dump(2);
    fs::copy_file(KELTO_WINAPP, bundle + "/Contents/MacOS/" + AppShim::executableName);
    return bundle;
  }
  // Reads the property list with a parser independent of the one that wrote it and passes it back
  // as JSON. Unparsable output yields a discarded value instead of an exception, so the caller's
  // comparison fails normally.
  nlohmann::json plistlib(const std::string& path) {
    proc::Spec spec;
    spec.executable = "/usr/bin/python3";
    spec.arguments = {"-c",
                      "import json,plistlib,sys\n"
                      "print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), sort_keys=True))",
                      path};
    spec.output = proc::Stream::pipe();
    auto r = proc::runAndWait(spec);
    EXPECT_TRUE(r.termination.succeeded());
    return nlohmann::json::parse(r.output, nullptr, false);
  }
  // Starts a process that only sleeps for 120 seconds but whose executable file and argv[0] are
  // both named pivla. exec keeps the pid, so the value from fork is the one to put in an alive
  // file, and TearDown ends the process by it.
  pid_t startFakeRunner() {
    const std::string fake = dir.path() + "/pivla";
    fs::copy_file("/bin/sleep", fake);
    runner = ::fork();
    if (runner == 0) {
      ::execl(fake.c_str(), "pivla", "120", nullptr);
      _exit(127);
    }
    return runner;
  }
  // Runs the bundle's launcher to its end and returns its exit code. The child's environment is a
  // full copy with HOME replaced, so its requests land beneath the scratch home where requests()
  // looks.
  int launch(const std::string& bundle, const std::vector<std::string>& args) {
    proc::Spec spec;
    spec.executable = bundle + "/Contents/MacOS/" + AppShim::executableName;
    spec.arguments = args;
    spec.environment = proc::currentEnvironment();
    (*spec.environment)["HOME"] = home;
    return proc::runAndWait(spec).termination.code();
  }
  // Returns the readable requests in order of file path, since directory iteration has no defined
  // order. A file that Request::readFile cannot read is left out, so the tests' size checks notice
  // it as a missing request.
  std::vector<AppShim::Request> requests() {
    std::vector<AppShim::Request> out;
    const std::string folder = AppShim::requestDirectory(home);
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a missing folder gives an empty range instead of an exception,
    // so no launch folder simply means no requests.
    for (auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".req") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    for (auto& n : names)
      if (auto r = AppShim::Request::readFile(n)) out.push_back(*r);
    return out;
  }

  base::testing::ScratchDir dir{"winapp"};
  std::string home;
  std::shared_ptr<workspace::ApplicationRegistry> registry;
  pid_t runner = -1;
};

TEST_F(ShimLauncherTest, BundlesReadBackWithPlistlibAndAsTheRegistryReportsThem) {
  AppShim::Manifest app(AppShim::Kind::app, "Win 11", "/vms/Win 11.vm", std::nullopt, "Notepad",
                        "shell:AppsFolder\\Notepad!App", {"zzq"});
  AppShim::Manifest opener(AppShim::Kind::opener, "Win 11", "/vms/Win 11.vm", std::nullopt, AppShim::openerName, "", {},
                           std::nullopt, std::vector<davoz::URLShimType>{{"zoommtg", "Zoom"}});
  for (const auto& m : {app, opener}) {
    const std::string bundle = build(m);
    auto uti = [this](const std::string& ext) { return registry->contentTypeForExtension(ext); };
    // infoPlist gets the same content type lookup as build() used, so a difference here points to
    // the XML round trip.
    EXPECT_EQ(plistlib(bundle + "/Contents/Info.plist"), AppShim::infoPlist(m, false, uti)) << m.name;
    ASSERT_EQ(registry->registerURL(bundle, true), workspace::ApplicationRegistry::kOK);
    auto record = registry->applicationAt(bundle);
    ASSERT_TRUE(record);
    if (m.kind == AppShim::Kind::app) {
      EXPECT_EQ(record->bundleID, AppShim::bundleID("Win 11", "shell:AppsFolder\\Notepad!App"));
      EXPECT_EQ(record->name, "Notepad");
      EXPECT_TRUE(record->urlSchemes.empty());
    } else {
      EXPECT_EQ(record->bundleID, AppShim::openerBundleID("Win 11"));
      EXPECT_EQ(record->urlSchemes, std::vector<std::string>{"zoommtg"});
      EXPECT_EQ(record->contentTypes, std::vector<std::string>{"public.item"});
      // The app bundle registered before it claims no URL scheme, so the opener is the only
      // candidate for this one.
      EXPECT_EQ(registry->defaultHandlerForURLScheme("zoommtg"), record->bundleID);
    }
  }
}

TEST_F(ShimLauncherTest, DocumentsGoToTheLiveRunner) {
  AppShim::Manifest app(AppShim::Kind::app, "Win 11", "/vms/Win 11.vm", std::nullopt, "Notepad",
                        "shell:AppsFolder\\Notepad!App", {"txt"});
  const std::string bundle = build(app);
  const std::string launchFolder = AppShim::requestDirectory(home);
  fs::create_directories(launchFolder);
  // The pid is written with a space before and a newline after it, so the launcher must tolerate
  // white space around the number.
  std::ofstream(launchFolder + "/" + AppShim::aliveFileName("Win 11")) << " " << startFakeRunner() << "\n";
  const std::string doc = dir.path() + "/notes.txt";
  std::ofstream(doc) << "x";

  EXPECT_EQ(launch(bundle, {doc}), 0);
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vm, "Win 11");
  EXPECT_EQ(got[0].target, "shell:AppsFolder\\Notepad!App");
  EXPECT_EQ(got[0].files, std::vector<std::string>{doc});
  EXPECT_EQ(got[0].mode, AppShim::Mode::open);
  ASSERT_TRUE(got[0].created);
  // Checks the request as a receiver would, with the time taken as the request's own stamp plus
  // one, so the result does not depend on how long the test took.
  EXPECT_EQ(AppShim::check(got[0], "Win 11", *got[0].created + 1, 0, {app.target}),
            (AppShim::RequestCheck{AppShim::RequestCheck::Accept{}}));
}

// "Send to Windows" chosen on a file: the workspace starts the opener shim with the request, and
// its file request with mode "send" lands in the launch folder for the live runner.
TEST_F(ShimLauncherTest, AServiceRequestStartsTheShimAndLandsInTheLaunchFolder) {
  AppShim::Manifest opener(AppShim::Kind::opener, "Win 11", "/vms/Win 11.vm", std::nullopt, AppShim::openerName, "", {});
  const std::string bundle = build(opener);
  const std::string launchFolder = AppShim::requestDirectory(home);
  fs::create_directories(launchFolder);
  std::ofstream(launchFolder + "/" + AppShim::aliveFileName("Win 11")) << startFakeRunner() << "\n";
  const std::string doc = dir.path() + "/Kurulum Dosyası.exe";
  std::ofstream(doc) << "MZ";

  int code = -1;
  // The argument list comes with the executable first. The callback waits for the child before it
  // returns, so the exit code and the request file are there as soon as performService returns.
  workspace::Workspace ws(registry, [&](const std::vector<std::string>& argv) -> pid_t {
    proc::Spec spec;
    spec.executable = argv[0];
    spec.arguments.assign(argv.begin() + 1, argv.end());
    spec.environment = proc::currentEnvironment();
    (*spec.environment)["HOME"] = home;
    auto child = proc::Child::spawn(spec);
    const pid_t pid = child.pid();
    code = child.wait().code();
    return pid;
  });
  // This service name must be refused before any process starts. code still holds -1, which no
  // normal exit gives, and so shows that the callback did not run.
  EXPECT_FALSE(ws.performService(bundle, "printFiles", {doc}));
  EXPECT_EQ(code, -1) << "nothing started";
  ASSERT_TRUE(ws.performService(bundle, "sendToWindows", {doc}));
  EXPECT_EQ(code, 0);
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vm, "Win 11");
  EXPECT_EQ(got[0].mode, AppShim::Mode::send);
  EXPECT_EQ(got[0].files, std::vector<std::string>{doc});
  EXPECT_FALSE(got[0].urls);
}

TEST_F(ShimLauncherTest, WithoutARunnerTheVMIsStartedInSeamlessView) {
  const std::string control = dir.path() + "/tavrin-control";
  // The script stands in for the control application and writes each argument on its own line, so
  // /vms/Win 11.vm, with its space, must arrive as one argument to match the expected text.
  std::ofstream(control) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" << dir.path() << "/started\"\n";
  fs::permissions(control, fs::perms(0755));
  AppShim::Manifest opener(AppShim::Kind::opener, "Win 11", "/vms/Win 11.vm", control, AppShim::openerName, "", {});
  const std::string bundle = build(opener);
  // A stale alive file naming a process that is not a runner.
  fs::create_directories(AppShim::requestDirectory(home));
  std::ofstream(AppShim::requestDirectory(home) + "/" + AppShim::aliveFileName("Win 11")) << ::getpid();

  EXPECT_EQ(launch(bundle, {"zoommtg:join?id=1"}), 0);
  // The request is left even though no runner is live; starting the VM comes in addition to it.
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mode, AppShim::Mode::url);
  EXPECT_EQ(got[0].urls, std::vector<std::string>{"zoommtg:join?id=1"});
  EXPECT_EQ(got[0].target, "");
  // The shell creates the file before the first echo writes to it, and the launcher may end before
  // the script does. So the test waits first for some content and then for the full four lines.
  ASSERT_TRUE(eventually([&] { return slurp(dir.path() + "/started").size() > 0; }));
  EXPECT_TRUE(eventually(
      [&] { return slurp(dir.path() + "/started") == "--start-vm\n/vms/Win 11.vm\n--view\ncoherence\n"; }))
      << slurp(dir.path() + "/started");
}

// Without a display nobody could choose files in the opener shim's panel: its text is printed,
// it counts as cancelled, and the launcher ends without a request.
TEST_F(ShimLauncherTest, WithoutADisplayTheOpenerPanelCountsAsCancelled) {
  AppShim::Manifest opener(AppShim::Kind::opener, "Win 11", "/vms/Win 11.vm", std::nullopt, AppShim::openerName, "", {});
  const std::string bundle = build(opener);
  proc::Spec spec;
  // A panel that did open would wait for input without end. timeout then stops it after 30 seconds
  // with a status other than 0, and the test fails instead of hanging.
  spec.executable = "/usr/bin/timeout";
  spec.arguments = {"30", bundle + "/Contents/MacOS/" + AppShim::executableName};
  spec.environment = proc::currentEnvironment();
  // SetUp chose Qt's offscreen platform, which works without a display, so that variable has to go
  // along with the two display names.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) spec.environment->erase(name);
  (*spec.environment)["HOME"] = home;
  spec.input = proc::Stream::nullDevice();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  EXPECT_EQ(r.termination.code(), 0) << r.error;
  EXPECT_NE(r.error.find("Windows'ta Aç: Win 11 içinde Windows'ta açılacak dosyalar"), std::string::npos) << r.error;
  EXPECT_TRUE(requests().empty());
}

TEST_F(ShimLauncherTest, TheRealControlCenterAnswersAndStartsTheVMInSeamlessView) {
  notify::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is part of the set-up";
  auto center = std::make_unique<notify::DistributedNotificationCenter>(notify::SessionBusBackend::connect(bus.address()));
  kelto::VMStore store(dir.path() + "/lib", nullptr, kelto::VMStore::systemTrash());
  auto vm = store.create(kelto::VMConfig("Win 11", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", vm.varsURL(), fs::copy_options::overwrite_existing);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // The bus address is set in the test's own environment before this copy is taken. The
  // application gets it here, and the launcher gets it later through launch(), so both meet on the
  // private bus.
  proc::Spec spec;
  spec.executable = TAVRIN_EXE;
  spec.environment = proc::currentEnvironment();
  for (auto& [k, v] : std::map<std::string, std::string>{{"HOME", home},
                                                         {"KELTO_STORE_ROOT", dir.path() + "/lib"},
                                                         {"KELTO_PIVLA", PIVLA_EXE},
                                                         {"KELTO_FIRMWARE", "/usr/share/AAVMF/AAVMF_CODE.fd"},
                                                         {"KELTO_NO_AUTOSTART", "1"}})
    (*spec.environment)[k] = v;
  spec.output = spec.error = proc::Stream::nullDevice();
  // Cleans up even when a failed ASSERT returns early. The children are killed before the
  // application because they are found by their parent pid, which changes once the parent has
  // died.
  struct Ending {
    proc::Child app;
    ~Ending() {
      if (!app.valid()) return;
      for (pid_t pid : proc::processIDs())
        if (auto st = proc::stat(pid); st && st->ppid == app.pid()) ::kill(pid, SIGKILL);
      app.signal(SIGKILL);
      app.wait();
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  } ending{proc::Child::spawn(spec)};
  const pid_t app = ending.app.pid();
  // Lists the application's direct children whose executable file is named pivla. A process can
  // end between the listing and the lookups, so entries without stat or path are skipped.
  auto runners = [app] {
    std::vector<pid_t> out;
    for (pid_t pid : proc::processIDs()) {
      auto st = proc::stat(pid);
      auto exe = proc::executablePath(pid);
      if (st && st->ppid == app && exe && fs::path(*exe).filename() == "pivla") out.push_back(pid);
    }
    return out;
  };
  // The application listens once it answers a question about a bundle it does not know.
  std::atomic<bool> answered{false};
  auto probe = center->addObserver(AppShim::startVMAckNotification, std::string("probe"), nullptr,
                                    [&](const notify::DistributedNotification&) { answered = true; });
  // The question is posted anew about once a second, because one sent before the application
  // listens is lost. The inner wait ends early when the answer comes, and the outer one gives up
  // after about 180 seconds.
  ASSERT_TRUE(eventually(
      [&] {
        center->post(AppShim::startVMNotification, std::string("probe"),
                     {{"bundle", dir.path() + "/nowhere.vm"}, {"vm", std::string("yok")}});
        return eventually([&] { return answered.load(); }, 1);
      },
      180));
  // The observer refers to the local flag answered, so it is removed while the flag still exists;
  // center lives longer than the flag.
  center->removeObserver(probe);

  // Were the question unanswered, the launcher would start this instead.
  const std::string fallback = dir.path() + "/fallback-app";
  std::ofstream(fallback) << "#!/bin/sh\necho \"$@\" > '" << dir.path() << "/fallback-started'\n";
  fs::permissions(fallback, fs::perms(0755));
  // vm.url belongs to the store the application was given through KELTO_STORE_ROOT, so this time
  // the question names a bundle it can find.
  AppShim::Manifest opener(AppShim::Kind::opener, "Win 11", vm.url, fallback, AppShim::openerName, "", {});
  EXPECT_EQ(launch(build(opener), {"zoommtg:join?id=7"}), 0);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].urls, std::vector<std::string>{"zoommtg:join?id=7"});

  ASSERT_TRUE(eventually([&] { return runners().size() == 1; }));
  auto env = proc::environment(runners()[0]);
  ASSERT_TRUE(env);
  EXPECT_EQ((*env)["HV_START_VIEW"], "coherence");
  EXPECT_EQ((*env)["HV_DISK"], vm.diskURL());
  // An event that must not happen cannot be waited for, so the fallback gets two seconds to leave
  // its mark before its absence is accepted.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(dir.path() + "/fallback-started"));
}

}  // namespace
