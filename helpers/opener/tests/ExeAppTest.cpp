// The opener application's batch on a virtual clock: the route question for programs the host's
// own runner can take, the remembered answers, and the one alert that names every refusal.
#include "helpers/opener/ExeApp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/Responder.h"
#include "vmm/integration/ExeRunRequest.h"
#include "vmm/integration/ExeVMRecord.h"

namespace {

using keltoopener::ExeApp;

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

  std::shared_ptr<ExeApp> make() {
    ExeApp::Environment env;
    env.env = {{"HV_EXE_REQUEST_DIR", dir / "exe-run"}, {"KELTO_EXE_NATIVE", "/bin/true"}};
    env.home = dir / "home";
    env.defaults = defaults;
    env.handshake.center = &mine;
    env.handshake.alert = [this](const std::string& m, const std::string& i) { alerts.emplace_back(m, i); };
    env.handshake.startProcess = [](const std::string&, const std::vector<std::string>&) {};
    env.handshake.fileExists = [](const std::string&) { return false; };
    env.optionHeld = [] { return false; };
    env.terminate = [this] { ++terminated; };
    env.startNative = [this](const std::string& path, const std::vector<std::string>& args) {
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

// The Option key counts for the batch it was held for: files that arrive later, in a batch of
// their own while the opener still runs, are not started elevated.
TEST_F(ExeAppTest, OptionKeyElevatesOnlyItsOwnBatch) {
  namespace fs = std::filesystem;
  const fs::path folder = dir / "exe-run";
  fs::create_directories(folder);
  davoz::ExeVMRecord record;
  record.name = "Oyun";
  record.pid = 0;
  record.updated = 1700000000;
  std::ofstream(folder / davoz::ExeVMRecord::fileName("Oyun")) << record.toJSON().dump();
  bool held = true;
  auto requests = [&] {
    std::vector<davoz::ExeElevation> out;
    for (const auto& path : davoz::ExeRunRequest::pendingFiles(folder)) {
      auto r = davoz::ExeRunRequest::readFile(path);
      EXPECT_TRUE(r) << path;
      if (r) out.push_back(r->elevation);
      fs::remove(path);
    }
    return out;
  };
  ExeApp::Environment env;
  env.env = {{"HV_EXE_REQUEST_DIR", folder}};
  env.home = dir / "home";
  env.defaults = defaults;
  env.handshake.center = &mine;
  env.handshake.alert = [this](const std::string& m, const std::string& i) { alerts.emplace_back(m, i); };
  env.handshake.startProcess = [](const std::string&, const std::vector<std::string>&) {};
  env.handshake.fileExists = [](const std::string&) { return false; };
  env.optionHeld = [&held] { return held; };
  env.terminate = [this] { ++terminated; };
  env.startNative = [](const std::string&, const std::vector<std::string>&) {};
  env.activate = [] {};
  auto opener = std::make_shared<ExeApp>(env);
  opener->applicationOpenURLs({"/games/a.exe"});
  opener->applicationOpenURLs({"/games/b.exe"});
  loop.advance(0.21);
  EXPECT_EQ(requests(), (std::vector<davoz::ExeElevation>{davoz::ExeElevation::always, davoz::ExeElevation::always}));
  held = false;
  opener->applicationOpenURLs({"/games/c.exe"});
  loop.advance(0.21);
  EXPECT_EQ(requests(), std::vector<davoz::ExeElevation>{davoz::ExeElevation::automatic});
}

}  // namespace
