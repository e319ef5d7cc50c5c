// The shim launcher against the real runner: "pivla" boots the Linux test guest in an off-screen
// window with a shared folder and the fake guest agent, whose applications list holds one
// application; the runner writes that application's shim bundle with kelto-winapp in it. The
// shim, given a document in the shared folder, leaves its request for the live runner, which
// hands the document's guest path to the agent; the agent starts the application (a script in
// the guest) on it. A document outside every share is copied into the share and the copy opened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/LinuxGuest.h"
#include "platform/proc/Process.h"
#include "vmm/integration/AppShim.h"
#include "helpers/winapp/tests/ReadFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using davoz::AppShim;

using keltowinapp::testfiles::slurp;

// Keeps reading the runner's output until `done` holds or `seconds` of wall time have passed.
bool until(linuxguest::Runner& r, const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    r.waitFor("\x01", 1s, r.log().size());
  }
  return true;
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const std::string& key, const std::string& value) {
    const char* old = ::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& key) {
    const char* old = ::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::unsetenv(key.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ShimGuestTest, AShimOpensADocumentWithItsApplicationInTheGuest) {
  base::testing::ScratchDir dir("shim-guest");
  const std::string work = dir.path();
  const std::string home = work + "/home";
  const std::string share = work + "/ortak";
  fs::create_directories(home);
  fs::create_directories(share);
  // The runner and the shim both take their folders from the home folder.
  ScopedEnv env;
  env.set("HOME", home);
  env.set("QT_QPA_PLATFORM", "offscreen");
  env.set("XDG_CONFIG_HOME", work + "/config");
  env.set("KELTO_APP_REGISTRY_DIR", work + "/registry");
  // No session bus: nothing here starts the control-center application.
  env.unset("DBUS_SESSION_BUS_ADDRESS");

  // The guest's one application writes what it was opened with beside the document.
  pivla::testing::AgentInit init;
  init.moduleSets = {"fs"};
  init.beforeAgent =
      "mkdir -p /win/z /win/apps && mount -t virtiofs Mac /win/z\n"
      "echo '{\"type\":\"apps\",\"apps\":[{\"name\":\"Not Defteri\",\"target\":\"shell:AppsFolder\\\\fake.notepad\","
      "\"exts\":[\"txt\"]}]}' > /etc/fake-agent-apps.json\n"
      "printf '%s\\n' '{ echo \"notepad: $1\"; cat \"$1\"; } > \"$1.açıldı\"' > /win/apps/fake.notepad\n";
  init.agentArgs = "--user-session";
  pivla::testing::makeAgentGuestDisk(work, init, "128M");
  if (HasFatalFailure()) return;

  linuxguest::Runner r(PIVLA_EXE, {"uefi", pivla::testing::kUEFICode, work + "/vars.fd"},
                       {"HV_NET=none", "HV_VARS=" + work + "/vars.fd", "HV_DISK=" + work + "/disk.img", "HV_MEM=1024",
                        "HV_WINDOW=1", "HV_NAME=Ofis", "HV_EXE_HANDLER=0", "HV_APP_SHIMS=1",
                        std::string("KELTO_WINAPP=") + KELTO_WINAPP,
                        R"(HV_SHARES=[{"name":"ortak","path":")" + share + R"(","readOnly":false}])"});
  const size_t hello = r.waitFor("[ajan] konuk ajanı hazır", 600s);
  ASSERT_NE(hello, std::string::npos) << r.log();
  // The agent's list arrives and the runner writes the application's shim.
  ASSERT_NE(r.waitFor("[uygulamalar] 1 uygulama", 120s, hello), std::string::npos) << r.log().substr(hello);
  // The shim bundle, wherever under the shims' root the runner puts the VM's folder.
  const std::string root = AppShim::rootDirectory({}, home);
  std::string bundle;
  until(r, [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "Not Defteri.app" &&
          fs::exists(it->path() / "Contents/Resources" / AppShim::manifestName))
        bundle = it->path().string();
    return !bundle.empty();
  }, 120);
  ASSERT_FALSE(bundle.empty()) << r.log().substr(hello);
  const std::string launcher = bundle + "/Contents/MacOS/" + AppShim::executableName;
  ASSERT_TRUE(fs::exists(launcher));
  size_t at = hello;
  auto manifest = AppShim::Manifest::decode(slurp(bundle + "/Contents/Resources/" + AppShim::manifestName));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->target, "shell:AppsFolder\\fake.notepad");

  auto openWithShim = [&](const std::string& document) {
    proc::Spec spec;
    spec.executable = launcher;
    spec.arguments = {document};
    return proc::runAndWait(spec).termination.code();
  };

  // Inside a share: the document's guest path reaches the application, which reads it there.
  const std::string document = share + "/mektup.txt";
  std::ofstream(document) << "Merhaba Windows\n";
  at = r.log().size();
  EXPECT_EQ(openWithShim(document), 0);
  ASSERT_NE(r.waitFor("[uygulamalar] başlat Not Defteri Z:\\ortak\\mektup.txt gönderildi=true", 120s, at),
            std::string::npos)
      << r.log().substr(at);
  EXPECT_NE(r.waitFor("[uygulamalar] konuk: başlatıldı shell:AppsFolder\\fake.notepad /win/z/ortak/mektup.txt", 60s, at),
            std::string::npos)
      << r.log().substr(at);
  const std::string expected = "notepad: /win/z/ortak/mektup.txt\nMerhaba Windows\n";
  EXPECT_TRUE(until(r, [&] { return slurp(document + ".açıldı") == expected; }, 60)) << slurp(document + ".açıldı");

  // Outside every share: a copy goes into the writable share first, and the application opens
  // the copy; the original stays where it was.
  const std::string outside = work + "/dışarıda.txt";
  std::ofstream(outside) << "paylaşılmamış\n";
  at = r.log().size();
  EXPECT_EQ(openWithShim(outside), 0);
  const std::string copyLine = "[gönder] " + outside + " → ";
  const size_t copied = r.waitFor(copyLine, 120s, at);
  ASSERT_NE(copied, std::string::npos) << r.log().substr(at);
  const std::string rest = r.log().substr(copied, r.log().find('\n', copied) - copied);
  const std::string copy = rest.substr(0, rest.find(" ("));
  ASSERT_EQ(fs::path(copy).parent_path(), fs::path(share)) << rest;
  EXPECT_EQ(slurp(copy), "paylaşılmamış\n");
  const std::string guestCopy = "/win/z/ortak/" + fs::path(copy).filename().string();
  EXPECT_TRUE(until(r, [&] { return slurp(copy + ".açıldı") == "notepad: " + guestCopy + "\npaylaşılmamış\n"; }, 60))
      << slurp(copy + ".açıldı") << r.log().substr(at);
  EXPECT_EQ(slurp(outside), "paylaşılmamış\n");

  // Every request was taken from the launch folder.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(AppShim::requestDirectory(home)))
    if (e.path().extension() == ".req") left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();

  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(120s), 0) << r.log().substr(at);
}

}  // namespace
