// The window-mode runner with everything it starts above its core, against a real guest: the
// built `pivla uefi` (offscreen window) boots Debian's arm64 kernel through the published
// firmware with the fake guest agent in its initramfs. The test makes the guest speak through
// the agent (the fake agent's "agent-send" exec sends any frame) and drives the runner through
// its control pipe, as another process does. One boot carries every check: a firmware boot takes
// about a minute.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/ScratchDir.h"
#include "pivla/agent/tests/AgentGuest.h"
#include "pivla/tests/RunnerPartsSupport.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;
namespace fs = std::filesystem;

using pivla::testing::allText;
using pivla::testing::ScopedEnvironment;

class WindowRunnerPartsTest : public pivla::testing::RunnerPartsTest {};

TEST_F(WindowRunnerPartsTest, GuestIntegrationGameModeAndSeamlessModeAnswerARealGuest) {
  base::testing::ScratchDir dir("kelto-window-parts");
  work = dir.path();
  pivla::testing::makeAgentGuestDisk(work);
  if (HasFatalFailure()) return;
  fifo = work + "/control";
  const std::string home = work + "/home", registry = work + "/registry";
  fs::create_directories(home + "/bin");
  const std::string launcher = home + "/bin/kelto-winapp";
  std::ofstream(launcher) << "#!/bin/sh\n";
  fs::permissions(launcher, fs::perms(0755));

  ScopedEnvironment env({{"HOME", home},
                         {"XDG_DATA_HOME", work + "/data"},
                         {"XDG_CONFIG_HOME", work + "/config"},
                         {"XDG_CACHE_HOME", work + "/cache"},
                         {"KELTO_APP_REGISTRY_DIR", registry},
                         {"KELTO_WINAPP", launcher},
                         {"QT_QPA_PLATFORM", "offscreen"},
                         {"HV_WINDOW", "1"},
                         {"HV_NAME", "Deneme VM"},
                         {"HV_NET", "none"},
                         {"HV_MEM", "1024"},
                         {"HV_CPUS", "1"},
                         {"HV_DISK", work + "/disk.img"},
                         {"HV_CONTROL", fifo},
                         {"HV_APP_SHIMS", "1"},
                         {"HV_GUEST_NOTIFICATIONS", "always"},
                         {"HV_GUEST_SYSTRAY", "always"},
                         // 1.2 s out of sight pauses the VM (checked every 5 s).
                         {"HV_AUTOPAUSE", "0.02"}});
  Runner r(PIVLA_EXE, {"uefi", pivla::testing::kUEFICode, work + "/vars.fd"}, {});

  // Game mode is made for the window as soon as it exists.
  ASSERT_NE(r.waitFor("[oyun] hazır:", 120s), std::string::npos) << r.log();
  ASSERT_NE(r.waitFor("[ajan] konuk ajanı hazır (protokol 5)", 480s), std::string::npos) << r.log();

  // The applications list: the menu takes it, and with shims on each application gets a bundle
  // under the shims root, registered in the application registry.
  guestSays(r, {{"type", "apps"},
                {"apps", {{{"name", "Not Defteri"}, {"target", "C:\\Windows\\notepad.exe"}},
                          {{"name", "Hesap Makinesi"}, {"target", "calc.exe"}}}}});
  ASSERT_NE(r.waitFor("[uygulamalar] 2 uygulama", 60s), std::string::npos) << r.log();
  const fs::path shims = fs::path(home) / "Applications" / "kelto Windows Uygulamaları";
  std::string notepad;
  ASSERT_TRUE(until(r, [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(shims, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().rfind("Not Defteri", 0) == 0 && it->is_directory()) {
        notepad = it->path().string();
        return true;
      }
    return false;
  }, 60s)) << r.log();
  EXPECT_TRUE(until(r, [&] { return allText(registry).find(notepad) != std::string::npos; }, 30s))
      << notepad << "\n" << allText(registry);

  // The guest's URL schemes land in the shared routing table for this VM.
  guestSays(r, {{"type", "url-schemes"},
                {"seq", 1},
                {"text",
                 "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CLASSES_ROOT\\spotify]\r\n@=\"URL:Spotify\"\r\n"
                 "\"URL Protocol\"=\"\"\r\n\r\n[HKEY_CLASSES_ROOT\\spotify\\shell\\open\\command]\r\n"
                 "@=\"\\\"C:\\\\Spotify\\\\Spotify.exe\\\" \\\"%1\\\"\"\r\n"}});
  ASSERT_NE(r.waitFor("[url] konukta 1 şema", 60s), std::string::npos) << r.log();
  EXPECT_NE(allText(fs::path(home) / "Library" / "Application Support" / "kelto").find("spotify"), std::string::npos);

  // A tray icon becomes an entry of the tray menu.
  guestSays(r, {{"type", "tray-items"}, {"seq", 3}, {"items", {{{"id", 7}, {"tip", "Bulut Eşitleme"}}}}});
  size_t at = r.log().size();
  EXPECT_TRUE(until(r, [&] {
    control("tray dump");
    return r.waitFor("[7 \"Bulut Eşitleme\"", 3s, at) != std::string::npos;
  }, 60s)) << r.log().substr(at);

  // A guest toast becomes a banner of the runner; clicking it tells the guest.
  guestSays(r, {{"type", "notify-toast"}, {"id", 41}, {"app", "Posta"}, {"title", "Yeni ileti"}, {"body", "Merhaba"}});
  at = r.log().size();
  EXPECT_TRUE(until(r, [&] {
    control("notif dump");
    return r.waitFor("gösterilen=1", 3s, at) != std::string::npos;
  }, 60s)) << r.log().substr(at);
  control("notif click");
  EXPECT_TRUE(guestReceived(r, R"("type":"notify-activate")")) << received(r);
  EXPECT_NE(received(r).find(R"("id":41)"), std::string::npos);

  // Game mode on: the window's application hidden does not pause the VM; off again, it does.
  control("game on");
  at = r.waitFor("[oyun] durum: etkin=true", 60s, r.log().size());
  ASSERT_NE(at, std::string::npos) << r.log();
  control("app hide");
  EXPECT_EQ(r.waitFor("[duraklat] duraklatıldı", 15s, at), std::string::npos) << r.log().substr(at);
  control("game off");
  ASSERT_NE(r.waitFor("[oyun] durum: etkin=false", 60s, at), std::string::npos) << r.log().substr(at);
  EXPECT_NE(r.waitFor("[duraklat] duraklatıldı", 60s, at), std::string::npos) << r.log().substr(at);
  control("app unhide");
  control("resume");
  ASSERT_NE(r.waitFor("[duraklat] sürdürüldü", 60s, at), std::string::npos) << r.log().substr(at);

  // Seamless mode through the control pipe: the controller starts and tells the guest.
  at = r.log().size();
  control("coh on");
  ASSERT_NE(r.waitFor("[kesintisiz] başlatılıyor", 60s, at), std::string::npos) << r.log().substr(at);
  EXPECT_TRUE(guestReceived(r, R"({"enabled":true,"type":"coherence"})")) << received(r);
  control("coh dump");
  EXPECT_NE(r.waitFor("[coh-test] active=true", 30s, at), std::string::npos) << r.log().substr(at);
  // The fake agent sends no window list: the start's watchdog gives up, the failure reaches the
  // VM window, and the mode goes off.
  EXPECT_NE(r.waitFor("[kesintisiz] başlatılamadı: timeout", 60s, at), std::string::npos)
      << r.log().substr(at);
  EXPECT_NE(r.waitFor("[kesintisiz] kapalı (failed)", 30s, at), std::string::npos) << r.log().substr(at);
}

}  // namespace
