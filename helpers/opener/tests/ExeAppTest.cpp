// The opener application's batch on a virtual clock: the route question for programs the host's
// own runner can take, the remembered answers, and the one alert that names every refusal.
#include "helpers/opener/ExeApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/testing/ScratchDir.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/Responder.h"

namespace {

using keltoopener::ExeApp;
using namespace davoz;

struct ExeAppTest : ::testing::Test {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"opener-batches"};
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter mine{bus->connect(::getpid(), ::getuid())};
  std::shared_ptr<UserDefaults> defaults =
      std::make_shared<UserDefaults>(std::make_shared<defaults::MemoryStore>(), "com.kelto.exe");
  std::vector<std::pair<std::string, std::string>> alerts;
  std::vector<std::vector<std::string>> native;  // executable, then its arguments
  int terminated = 0;
  bool option = false;
  bool nativeFails = false;

  std::shared_ptr<ExeApp> make() {
    ExeApp::Environment env;
    env.env = {{"HV_EXE_REQUEST_DIR", dir / "exe-run"}, {"KELTO_EXE_NATIVE", "/bin/true"}};
    env.home = dir / "home";
    env.defaults = defaults;
    env.handshake.center = &mine;
    env.handshake.alert = [this](const std::string& m, const std::string& i) { alerts.emplace_back(m, i); };
    env.handshake.startProcess = [](const std::string&, const std::vector<std::string>&) {};
    env.handshake.fileExists = [](const std::string&) { return false; };
    env.optionHeld = [this] { return option; };
    env.terminate = [this] { ++terminated; };
    env.startNative = [this](const std::string& path, const std::vector<std::string>& args) {
      if (nativeFails) throw std::system_error(std::make_error_code(std::errc::permission_denied), path);
      std::vector<std::string> argv = {path};
      argv.insert(argv.end(), args.begin(), args.end());
      native.push_back(argv);
    };
    env.activate = [] {};
    return std::make_shared<ExeApp>(env);
  }
};

TEST_F(ExeAppTest, AskedProgramsRememberedAnswersAndRefusals) {
  testkit::Responder responder;
  responder.answerAlert("\u201Cgame.exe\u201D nerede açılsın?", "Mac'te doğrudan (Wine)", true)
      .answerAlert("\u201Csetup.msi\u201D nerede açılsın?", "Vazgeç", true);
  auto app = make();
  app->applicationOpenURLs({"file:///games/game.exe", "/games/setup.msi", "/games/readme.txt", "https://example.org"});
  loop.advance(0.21);

  EXPECT_EQ(responder.pending(), 0u);
  ASSERT_EQ(responder.alertsSeen().size(), 2u) << "a file that is no Windows program is never asked about";
  EXPECT_EQ(responder.alertsSeen()[0].informativeText,
            "Windows VM'i en geniş uyumluluğu verir; true VM açmadan Mac'te doğrudan çalıştırır.");
  EXPECT_EQ(responder.alertsSeen()[0].buttons,
            (std::vector<std::string>{"Windows VM'inde", "Mac'te doğrudan (Wine)", "Vazgeç"}));
  EXPECT_EQ(native, (std::vector<std::vector<std::string>>{{"/bin/true", "open", "/games/game.exe"}}));
  // The cancelled installer still goes on to the decision: to a VM, of which there is none.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Windows programı açılamadı");
  EXPECT_EQ(alerts[0].second,
            "Windows VM'i bulunamadı — VM'i bir kez Tavrin Kontrol Merkezi'nden başlatın\n"
            "\u201Creadme.txt\u201D bir Windows programı değil");
  // Only the answer that came with the box ticked is kept.
  EXPECT_EQ(defaults->dictionaryForKey("perFile"), (UserDefaults::Dictionary{{"/games/game.exe", "native"}}));
  loop.advance(0.31);
  EXPECT_EQ(terminated, 1);

  // The next start asks nothing about the remembered program.
  native.clear();
  auto again = make();
  again->applicationOpenURLs({"/games/game.exe"});
  loop.advance(0.21);
  EXPECT_EQ(responder.alertsSeen().size(), 2u);
  EXPECT_EQ(native, (std::vector<std::vector<std::string>>{{"/bin/true", "open", "/games/game.exe"}}));
}

// A stored table with a value that is not text counts as empty; a remembered answer then
// replaces it with a table of that one entry.
TEST_F(ExeAppTest, AnInvalidPerFileTableIsIgnoredAndReplaced) {
  defaults->set(UserDefaults::Dictionary{{"/games/game.exe", "native"}, {"/games/other.exe", 3}}, "perFile");
  EXPECT_TRUE(make()->makeRouter().perFile.empty());
  testkit::Responder responder;
  responder.answerAlert("nerede açılsın?", "Windows VM'inde", true);
  auto app = make();
  app->applicationOpenURLs({"/games/game.exe"});
  loop.advance(0.21);
  EXPECT_EQ(responder.pending(), 0u);
  EXPECT_TRUE(native.empty());
  EXPECT_EQ(defaults->dictionaryForKey("perFile"), (UserDefaults::Dictionary{{"/games/game.exe", "vm"}}));
  // Set but empty, the environment variable means no native runner, whatever the defaults say.
  defaults->set("/bin/true", "nativeLauncher");
  ExeApp::Environment env;
  env.env = {{"KELTO_EXE_NATIVE", ""}};
  env.defaults = defaults;
  EXPECT_FALSE(std::make_shared<ExeApp>(env)->makeRouter().native);
}

// Option held while the first file arrives makes that request and every later one of the same
// process elevated; a native run that cannot start is named in the alert by its runner's name.
TEST_F(ExeAppTest, ElevationStaysForTheProcessAndAFailedNativeRunIsNamed) {
  const std::string requests = dir / "exe-run";
  std::filesystem::create_directories(requests);
  ExeVMRecord record{"Win", dir.path() + "/Win.vm", std::nullopt, 0, 1700000000, false};
  std::ofstream(requests + "/" + ExeVMRecord::fileName(record.name)) << record.toJSON().dump();
  defaults->set(UserDefaults::Dictionary{{"/games/a.exe", "vm"}, {"/games/b.exe", "vm"}, {"/games/c.exe", "vm"},
                                         {"/games/n.exe", "native"}},
                "perFile");
  auto elevations = [&] {
    std::vector<ExeElevation> out;
    for (const auto& f : ExeRunRequest::pendingFiles(requests))
      if (auto r = ExeRunRequest::readFile(f)) out.push_back(r->elevation);
    return out;
  };

  auto app = make();
  option = true;
  app->applicationOpenURLs({"/games/a.exe"});
  option = false;
  loop.advance(0.21);
  EXPECT_TRUE(app->elevate());
  EXPECT_EQ(elevations(), std::vector<ExeElevation>{ExeElevation::always});
  app->applicationOpenURLs({"/games/b.exe"});
  loop.advance(0.21);
  EXPECT_EQ(elevations(), (std::vector<ExeElevation>{ExeElevation::always, ExeElevation::always}));
  EXPECT_TRUE(alerts.empty());

  // A fresh process without Option asks for nothing more than "auto".
  auto plain = make();
  plain->applicationOpenURLs({"/games/c.exe"});
  loop.advance(0.21);
  const auto all = elevations();
  EXPECT_EQ(std::count(all.begin(), all.end(), ExeElevation::automatic), 1);
  EXPECT_EQ(all.size(), 3u);

  nativeFails = true;
  auto failing = make();
  failing->applicationOpenURLs({"/games/n.exe"});
  loop.advance(0.21);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Windows programı açılamadı");
  EXPECT_EQ(alerts[0].second,
            std::string("true: ") +
                std::system_error(std::make_error_code(std::errc::permission_denied), "/bin/true").what());
  EXPECT_TRUE(native.empty());
}

}  // namespace
