// The runner without a window, against a real guest: the built `pivla linux` boots Debian's arm64
// kernel with the fake guest agent, started from inside an application bundle (so its toasts take
// the platform's notification path) with a private session bus on which a fake notification
// server answers. The guest speaks through the agent; the test plays the other processes: the
// notification server that shows and clicks, a shim that leaves launch requests, and the opener
// that leaves a program request. One boot carries every check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/RunnerPartsSupport.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/notify/tests/PrivateBus.h"
#include "platform/usernotify/tests/FakeNotificationServer.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"

namespace {

using namespace std::chrono_literals;
using davoz::AppShim;
using linuxguest::Runner;
using pivla::testing::allText;
using pivla::testing::ScopedEnvironment;
using pivla::testing::slurp;
namespace fs = std::filesystem;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The built runner inside `app` (an application bundle with an identifier), as the control
// centre's copy of it would be. A hard link keeps the program's own path inside the bundle.
std::string runnerInBundle(const fs::path& app) {
  fs::create_directories(app / "Contents" / "MacOS");
  std::ofstream(app / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>com.kelto.pivla</string>"
         "<key>CFBundleName</key><string>Pivla</string>"
         "<key>CFBundleExecutable</key><string>pivla</string></dict></plist>\n";
  const fs::path program = app / "Contents" / "MacOS" / "pivla";
  std::error_code ec;
  fs::create_hard_link(PIVLA_EXE, program, ec);
  if (ec) fs::copy_file(PIVLA_EXE, program);
  return program.string();
}

class HeadlessRunnerPartsTest : public pivla::testing::RunnerPartsTest {};

TEST_F(HeadlessRunnerPartsTest, ShimsRoutingRunRequestsAndSystemNotificationsServeAGuestWithoutAWindow) {
  base::testing::ScratchDir dir("kelto-headless-parts");
  work = dir.path();
  const std::string guest = linuxguest::guestFolder();
  pivla::testing::makeAgentInitramfs(guest, work);
  if (HasFatalFailure()) return;
  fifo = work + "/control";
  const std::string home = work + "/home", registry = work + "/registry";
  fs::create_directories(home + "/bin");
  const std::string launcher = home + "/bin/kelto-winapp";
  std::ofstream(launcher) << "#!/bin/sh\n";
  fs::permissions(launcher, fs::perms(0755));
  const std::string program = runnerInBundle(fs::path(work) / "Pivla.app");

  notify::testing::PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  usernotify::testing::FakeNotificationServer server(bus.address());

  const std::string vm = "Deneme VM";
  ScopedEnvironment env({{"HOME", home},
                         {"XDG_DATA_HOME", work + "/data"},
                         {"XDG_CONFIG_HOME", work + "/config"},
                         {"XDG_CACHE_HOME", work + "/cache"},
                         {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                         {"KELTO_APP_REGISTRY_DIR", registry},
                         {"KELTO_WINAPP", launcher},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"HV_WINDOW", "0"},
                         {"HV_NAME", vm},
                         {"HV_NET", "none"},
                         {"HV_MEM", "256"},
                         {"HV_CONTROL", fifo},
                         {"HV_APP_SHIMS", "1"},
                         {"HV_EXE_HANDLER", "0"},
                         {"HV_GUEST_NOTIFICATIONS", "always"},
                         {"HV_GUEST_SYSTRAY", "always"},
                         {"HV_REDUCE_EFFECTS", "1"}});
  Runner r(program, {"linux", guest + "/Image", work + "/initrd", "console=ttyAMA0 panic=-1 quiet"}, {});
  ASSERT_NE(r.waitFor("[ajan] konuk ajanı hazır (protokol 5)", 360s), std::string::npos) << r.log();
  // Without a window the guest still hears the reduced-effects setting.
  EXPECT_NE(r.waitFor("[görüntü] konuk efektleri azaltıldı gönderildi=true", 60s), std::string::npos) << r.log();

  // The agent bridge made the integrations: toasts are wanted, the tray (a menu-bar item) is not
  // offered without the application's loop, whatever the setting.
  EXPECT_TRUE(guestReceived(r, R"({"enabled":true,"type":"notify-subscribe"})")) << received(r);
  EXPECT_NE(received(r).find(R"({"enabled":false,"type":"tray-subscribe"})"), std::string::npos) << received(r);

  // The applications list becomes shims on disk, registered; the opener shim carries the
  // runner's icon.
  const std::string notepad = "shell:AppsFolder\\Microsoft.WindowsNotepad_8wekyb3d8bbwe!App";
  guestSays(r, {{"type", "apps"}, {"apps", {{{"name", "Not Defteri"}, {"target", notepad}}}}});
  ASSERT_NE(r.waitFor("[uygulamalar] 1 uygulama", 60s), std::string::npos) << r.log();
  const fs::path shims = fs::path(AppShim::rootDirectory({}, home)) / AppShim::fileName(vm);
  const fs::path opener = shims / (AppShim::fileName(AppShim::openerName) + ".app");
  const fs::path openerIcon = opener / "Contents" / "Resources" / "AppIcon.icns";
  ASSERT_TRUE(until(r, [&] { return fs::exists(shims / "Not Defteri.app" / "Contents" / "Resources" / "shim.json") &&
                                    fs::exists(openerIcon); }, 60s))
      << r.log();
  EXPECT_EQ(slurp(openerIcon).substr(0, 4), "icns");
  EXPECT_NE(slurp(opener / "Contents" / "Info.plist").find("<key>CFBundleIconFile</key>"), std::string::npos);
  EXPECT_TRUE(until(r, [&] { return allText(registry).find((shims / "Not Defteri.app").string()) != std::string::npos; },
                    30s))
      << allText(registry);

  // The guest's URL schemes reach the shared routing table.
  guestSays(r, {{"type", "url-schemes"},
                {"seq", 1},
                {"text",
                 "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\spotify]\r\n@=\"URL:Spotify\"\r\n"
                 "\"URL Protocol\"=\"\"\r\n\r\n[HKEY_CLASSES_ROOT\\spotify\\shell\\open\\command]\r\n"
                 "@=\"\\\"C:\\\\Spotify\\\\Spotify.exe\\\" \\\"%1\\\"\"\r\n"}});
  ASSERT_NE(r.waitFor("[url] konukta 1 şema", 60s), std::string::npos) << r.log();

  // Once the user's session runs, the shims' launch requests (an application, a URL) and the
  // opener's program request reach the guest.
  EXPECT_TRUE(fs::exists(fs::path(AppShim::requestDirectory(home)) / AppShim::aliveFileName(vm)));
  const std::string records = davoz::ExeRunRequest::directory({}, home);
  EXPECT_TRUE(fs::exists(fs::path(records) / davoz::ExeVMRecord::fileName(vm))) << records;
  guestSays(r, {{"type", "user-session"}, {"clients", 1}});
  AppShim::Request launch{vm, notepad, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  launch.write(AppShim::requestDirectory(home), nowSeconds());
  AppShim::Request url{vm, "", std::nullopt, AppShim::Mode::url, std::nullopt,
                       std::vector<std::string>{"spotify:track:42"}};
  url.write(AppShim::requestDirectory(home), nowSeconds());
  davoz::ExeRunRequest(vm, std::nullopt, "C:\\Araclar\\kur.exe", "", davoz::ExeElevation::automatic, false,
                       nowSeconds())
      .write(records);
  EXPECT_TRUE(guestReceived(r, "spotify:track:42", 60s)) << received(r) << r.log();
  EXPECT_NE(received(r).find(R"("type":"open-url")"), std::string::npos) << received(r);
  EXPECT_NE(received(r).find(R"("type":"launch")"), std::string::npos) << received(r);
  EXPECT_TRUE(guestReceived(r, R"("type":"run-exe")")) << received(r) << r.log();
  EXPECT_NE(received(r).find("kur.exe"), std::string::npos) << received(r);

  // A guest toast goes to the notification server as the runner bundle's notification; the
  // user's click on it comes back to the guest as notify-activate with the toast's id.
  guestSays(r, {{"type", "notify-toast"}, {"id", 41}, {"app", "Posta"}, {"title", "Yeni ileti"}, {"body", "Merhaba"}});
  auto shown = server.waitForShown(1);
  ASSERT_EQ(shown.size(), 1u) << r.log();
  EXPECT_EQ(shown[0].app, "Pivla");
  EXPECT_EQ(shown[0].summary, "Yeni ileti");
  EXPECT_EQ(shown[0].body, "Posta · Windows\nMerhaba");
  server.click(shown[0].id, "default");
  EXPECT_TRUE(guestReceived(r, R"("id":41,"type":"notify-activate")")) << received(r) << r.log();

  const size_t at = r.log().size();
  control("notif dump");
  EXPECT_NE(r.waitFor("sistem=true izin=true gösterilen=1 atlanan=0 afiş=[] son=Posta|Yeni ileti|Merhaba", 30s, at),
            std::string::npos)
      << r.log().substr(at);
  control("tray dump");
  EXPECT_NE(r.waitFor("[v5-test] tepsi: ayar=always etkin=false", 30s, at), std::string::npos) << r.log().substr(at);

  // A pending Windows update: the control centre (played here) takes the snapshot it is asked
  // for; the outcome shows as the runner's notification and the agent gets its answer.
  notify::DistributedNotificationCenter centre(notify::SessionBusBackend::connect(bus.address()));
  guestSays(r, {{"type", "update-pending"}, {"phase", "install"}, {"detail", "KB5031"}, {"seq", 77}});
  ASSERT_NE(r.waitFor("[güncelleme] yedek isteniyor: güncelleme kuruluyor seq=77", 60s, at), std::string::npos)
      << r.log().substr(at);
  centre.post("com.kelto.updateGuardResult", std::to_string(r.pid()),
              {{"seq", std::string("77")}, {"ok", std::string("1")}, {"name", std::string("Güncelleme öncesi 1")},
               {"message", std::string("alındı")}});
  shown = server.waitForShown(2);
  ASSERT_EQ(shown.size(), 2u) << r.log().substr(at);
  EXPECT_EQ(shown[1].summary, "Güncelleme öncesi yedek alındı");
  EXPECT_NE(shown[1].body.find("Güncelleme öncesi 1"), std::string::npos) << shown[1].body;
  EXPECT_TRUE(guestReceived(r, R"("ok":true,"seq":77,"type":"update-guard-ack")")) << received(r);

  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
}

}  // namespace
