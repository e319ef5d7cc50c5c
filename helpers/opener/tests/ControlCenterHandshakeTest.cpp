// The opener asking the real control-center application to start a stopped VM: both processes
// on a private session bus, the application over a library holding the VM. The application
// answers the question, so the opener leaves its request and quits without starting a second
// application, and the application starts the VM's runner through its runner control.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "core/library/VMStore.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"
#include "helpers/opener/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using davoz::ExeRunRequest;
using davoz::ExeVMRecord;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

using keltoopener::testfiles::slurp;

class ControlCenterHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon is part of the set-up";
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "lib");
    env = proc::currentEnvironment();
    env["HOME"] = dir / "home";
    env["XDG_CONFIG_HOME"] = dir / "config";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["HV_EXE_REQUEST_DIR"] = requests;
    env["KELTO_STORE_ROOT"] = dir / "lib";
    env["KELTO_PIVLA"] = PIVLA_EXE;
    env["KELTO_FIRMWARE"] = "/usr/share/AAVMF/AAVMF_CODE.fd";
    env["KELTO_NO_AUTOSTART"] = "1";
    env.erase("KELTO_EXE_NATIVE");
    auto backend = notify::SessionBusBackend::connect(bus.address());
    ASSERT_TRUE(backend);
    center = std::make_unique<notify::DistributedNotificationCenter>(backend);
  }
  void TearDown() override {
    for (pid_t pid : runners()) ::kill(pid, SIGKILL);
    if (app.valid()) {
      app.signal(SIGKILL);
      app.wait();
    }
  }

  // The runner processes the application started.
  std::vector<pid_t> runners() const {
    std::vector<pid_t> out;
    if (!app.valid()) return out;
    for (pid_t pid : proc::processIDs()) {
      auto st = proc::stat(pid);
      auto exe = proc::executablePath(pid);
      if (st && st->ppid == app.pid() && exe && fs::path(*exe).filename() == "pivla") out.push_back(pid);
    }
    return out;
  }

  // The application listens once it acknowledges a question; one about a bundle it does not
  // know changes nothing.
  bool applicationAnswers() {
    std::atomic<bool> answered{false};
    const std::string token = "probe-" + std::to_string(::getpid());
    auto observer = center->addObserver(davoz::AppShim::startVMAckNotification, token, nullptr,
                                        [&](const notify::DistributedNotification&) { answered = true; });
    bool ok = eventually(
        [&] {
          center->post(davoz::AppShim::startVMNotification, token,
                       {{"bundle", (dir / "nowhere.vm")}, {"vm", std::string("yok")}});
          return eventually([&] { return answered.load(); }, 1s);
        },
        180s);
    center->removeObserver(observer);
    return ok;
  }

  base::testing::ScratchDir dir{"opener-cc"};
  std::string requests = dir / "exe-run";
  notify::testing::PrivateBus bus;
  std::unique_ptr<notify::DistributedNotificationCenter> center;
  proc::Environment env;
  proc::Child app;
};

TEST_F(ControlCenterHandshakeTest, TheControlCenterAnswersAndStartsTheStoppedVM) {
  kelto::VMStore store(dir / "lib", nullptr, kelto::VMStore::systemTrash());
  auto vm = store.create(kelto::VMConfig("Win 11", 1, 512, "disk.raw", "vars.fd", {}, kelto::VMNetworkMode::none, {}), 1);
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", vm.varsURL(), fs::copy_options::overwrite_existing);

  proc::Spec spec;
  spec.executable = TAVRIN_EXE;
  spec.environment = env;
  spec.output = spec.error = proc::Stream::nullDevice();
  app = proc::Child::spawn(spec);
  ASSERT_TRUE(applicationAnswers());
  ASSERT_TRUE(runners().empty());

  // Were the question unanswered, the opener would start this instead of the application.
  const std::string fallback = dir / "fallback-app";
  std::ofstream(fallback) << "#!/bin/sh\necho \"$@\" > '" << (dir / "fallback-started") << "'\n";
  fs::permissions(fallback, fs::perms(0755));
  fs::create_directories(requests);
  ExeVMRecord record{"Win 11", vm.url, fallback, 1, 1700000000, false};
  std::ofstream(requests + "/" + ExeVMRecord::fileName(record.name)) << record.toJSON().dump();
  const std::string program = dir / "Kurulum.exe";
  std::ofstream(program) << "MZ";

  proc::Spec opener;
  opener.executable = KELTO_EXE;
  opener.arguments = {program};
  opener.environment = env;
  opener.output = opener.error = proc::Stream::pipe();
  auto ran = proc::runAndWait(opener);
  EXPECT_EQ(ran.termination.code(), 0) << ran.output << ran.error;

  // The request waits for the runner in the folder it reads.
  auto pending = ExeRunRequest::pendingFiles(requests);
  ASSERT_EQ(pending.size(), 1u);
  auto request = ExeRunRequest::readFile(pending[0]);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->bundlePath, vm.url);
  EXPECT_EQ(request->macPath, program);

  // The application started the VM; the opener started nothing itself.
  ASSERT_TRUE(eventually([&] { return runners().size() == 1; }, 60s));
  auto runnerEnv = proc::environment(runners()[0]);
  ASSERT_TRUE(runnerEnv);
  EXPECT_EQ((*runnerEnv)["HV_DISK"], vm.diskURL());
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(dir / "fallback-started")) << slurp(dir / "fallback-started");
}

}  // namespace
