/*
 * Exercises the run host, which takes requests to run Windows programs, passes them to the guest
 * agent and turns the answers into toasts, game events and log lines. Requests arrive as .exereq
 * files in a folder, found by a scan, or directly through dispatch(). The runs that went out are
 * read from the fake port, and answers are posted on the notification center, tied to their run by
 * a sequence number that starts at 1. The test loop supplies the time, so waiting periods are
 * checked by advancing it just short of a limit and then past it.
 */
#include "pivla/integration/ExeRunHost.h"

#include "pivla/integration/tests/AppsMenuTestSupport.h"
#include "pivla/integration/tests/FakeExeRunOwner.h"
#include "vmm/integration/ExeVMRecord.h"
#include "vmm/integration/OwnedFiles.h"

namespace pivla::integrationtest {
namespace {

namespace fs = std::filesystem;
using davoz::AgentMessage;
using davoz::ExeRunRequest;
using davoz::GameRunMessage;
using davoz::GameRunState;

class ExeRunHostTest : public AppsMenuTest {
 protected:
  // The default argument switches the Finder handler off. A test that passes its own map replaces
  // that default entirely, while the request folder and home sharing are still filled in below.
  void make(std::map<std::string, std::string> env = {{"HV_EXE_HANDLER", "0"}}) {
    GuestWindow::Info info;
    info.name = "Oyun VM";
    info.bundlePath = "/vms/Oyun VM.kelto";
    open({}, false, info);
    env.emplace("HV_EXE_REQUEST_DIR", home.path() + "/exe-run");
    env.emplace("HV_SHARE_HOME", "1");
    // The host takes ownership of the fake owner, but the owner writes its game events into the
    // fixture's vector, so the tests can still read them.
    auto owner = std::make_unique<FakeExeRunOwner>(games);
    owner->window = parts.controller;
    owner->preference = true;
    ExeRunHost::Options options;
    options.settings = IntegrationSettings::fromEnvironment(env, home.path());
    options.home = home.path();
    options.center = &center;
    options.registry = registry;
    options.agent = links->agent;
    host = ExeRunHost::make(std::move(owner), options);
  }
  // games is declared after host and would be destroyed first. Resetting the host here ends the
  // owner's use of that vector while it still exists.
  ~ExeRunHostTest() override { host.reset(); }
  // Writes the file directly, so a test controls the name, and with it the order in which the scan
  // meets the request. The folder is created if the host has not done so yet.
  std::string request(const std::string& name, ExeRunRequest r) {
    fs::create_directories(host->dir());
    const std::string path = host->dir() + "/" + name + ".exereq";
    std::ofstream(path) << r.toJSON().dump();
    return path;
  }
  // age is in seconds before now, so a negative value gives a request from the future. The other
  // defaults describe a request that belongs to this VM.
  static ExeRunRequest req(std::string macPath, double age = 0, bool game = false,
                           std::optional<std::string> bundle = std::string("/vms/Oyun VM.kelto"),
                           std::string vm = "Oyun VM") {
    return ExeRunRequest(std::move(vm), std::move(bundle), std::move(macPath), "", davoz::ExeElevation::automatic,
                         game, nowSeconds() - age);
  }
  // A GameRun message can carry other kinds of content, so only the Run values are picked out, in
  // the order they were sent.
  std::vector<GameRunMessage::Run> runs() const {
    std::vector<GameRunMessage::Run> out;
    for (auto& m : port->sentOf<AgentMessage::GameRun>())
      if (auto* r = std::get_if<GameRunMessage::Run>(&m.message.value)) out.push_back(*r);
    return out;
  }
  // Plays the guest's answer. The process ID is fixed at 7, which is why the expected log lines
  // contain pid=7.
  void status(int64_t seq, GameRunState state, std::optional<int64_t> code = std::nullopt,
              const std::string& detail = "d") {
    guestSays(AgentMessage{AgentMessage::GameRun{GameRunMessage{GameRunMessage::Status{seq, state, 7, code, detail}}}});
  }
  void sessionStarts() { center.post(GuestAgentBridge::userSessionStarted); }

  std::shared_ptr<ExeRunHost> host;
  std::vector<std::string> games;
};

TEST_F(ExeRunHostTest, WaitingRequestsRunInNameOrderAfterTheSessionStarts) {
  make();
  ready(5);
  // B is written before A, so the order expected below can come only from the names, not from the
  // time of creation.
  const auto b = request("B", req("C:\\Oyunlar\\b.exe"));
  const auto a = request("A", req("C:\\Oyunlar\\a.exe"));
  // Behind the first waiting request the scan stops: a stale one after it is not looked at yet.
  const auto stale = request("C", req("C:\\Oyunlar\\c.exe", 301));
  host->start();
  EXPECT_TRUE(fs::exists(a) && fs::exists(b));
  EXPECT_TRUE(fs::exists(stale));
  // The agent is connected, but no user session has started. The requests therefore stay on disk
  // and the host plans another attempt.
  EXPECT_TRUE(host->retryScheduled());
  // start() also leaves a record of the running VM in the request folder; the read is capped at
  // 4096 bytes.
  auto record = davoz::ExeVMRecord::decode(*davoz::ownedfiles::read(host->dir() + "/" + davoz::ExeVMRecord::fileName("Oyun VM"), 4096));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, int32_t(::getpid()));
  EXPECT_EQ(record->bundlePath, std::optional<std::string>("/vms/Oyun VM.kelto"));
  EXPECT_TRUE(record->gameMode);

  sessionStarts();
  // The session start does not release the requests at once: nothing has gone out after 1.5
  // seconds, and both have after 2.1.
  loop.advance(1.5);
  EXPECT_TRUE(runs().empty());
  loop.advance(0.6);
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_EQ(runs()[0].seq, 1);
  EXPECT_EQ(runs()[0].file, "C:\\Oyunlar\\a.exe");
  EXPECT_EQ(runs()[1].seq, 2);
  // This time the scan gets past the first two and reaches the stale request, which is deleted
  // without being run: three files are gone, but there are only two runs.
  EXPECT_FALSE(fs::exists(a) || fs::exists(b) || fs::exists(stale));
  EXPECT_EQ(parts.controller->toast->text(), "Windows'ta açılıyor: b.exe");
}

TEST_F(ExeRunHostTest, OnlyThisVMsFreshRequestsAreTaken) {
  make();
  ready(5);
  host->start();
  sessionStarts();
  // Gets past the wait after the session start, so the scan below sends what it accepts
  // immediately.
  loop.advance(2.1);
  const auto otherBundle = request("1", req("C:\\x.exe", 0, false, std::string("/vms/Başka.kelto")));
  // Without a bundle path the VM's name decides, so this request is taken while the next one,
  // which names another VM, is not.
  const auto byName = request("2", req("C:\\y.exe", 0, false, std::nullopt));
  const auto otherName = request("3", req("C:\\z.exe", 0, false, std::nullopt, "Başka VM"));
  // The age limit works in both directions: 301 seconds old and 301 seconds ahead are both
  // discarded, while 299 seconds old still runs.
  const auto old = request("4", req("C:\\old.exe", 301));
  const auto future = request("5", req("C:\\future.exe", -301));
  const auto fresh = request("6", req("C:\\fresh.exe", 299));
  const auto broken = host->dir() + "/7.exereq";
  // A file that is not valid JSON can never become runnable, so the scan deletes it instead of
  // meeting it again each time.
  std::ofstream(broken) << "{";
  std::string err = captured([&] { host->scan(); });
  // Requests for another VM must survive the scan, because only that VM's runner can carry them
  // out.
  EXPECT_TRUE(fs::exists(otherBundle));
  EXPECT_TRUE(fs::exists(otherName));
  EXPECT_FALSE(fs::exists(old) || fs::exists(future) || fs::exists(byName) || fs::exists(fresh) || fs::exists(broken));
  std::vector<std::string> files;
  for (auto& r : runs()) files.push_back(r.file);
  EXPECT_EQ(files, (std::vector<std::string>{"C:\\y.exe", "C:\\fresh.exe"}));
  EXPECT_NE(err.find("[exe] süresi geçen istek atıldı: C:\\old.exe\n"), std::string::npos);
  EXPECT_NE(err.find("[exe] süresi geçen istek atıldı: C:\\future.exe\n"), std::string::npos);
}

// A runner without a window gives the host the VM itself: its record names it, requests are
// matched against it, and the answers that would be toasts only go to the log.
TEST_F(ExeRunHostTest, WithoutAWindowTheOwnersVMIsRecordedAndMatched) {
  ready(5);
  std::vector<std::string> windowlessGames;
  auto owner = std::make_unique<FakeExeRunOwner>(windowlessGames);
  owner->vmWithoutWindow = ExeRunHost::VM{"Oyun VM", std::string("/vms/Oyun VM.kelto")};
  ExeRunHost::Options options;
  options.settings = IntegrationSettings::fromEnvironment(
      {{"HV_EXE_HANDLER", "0"}, {"HV_EXE_REQUEST_DIR", home.path() + "/exe-run"}}, home.path());
  options.home = home.path();
  options.center = &center;
  options.registry = registry;
  options.agent = links->agent;
  host = ExeRunHost::make(std::move(owner), options);
  const auto otherBundle = request("1", req("C:\\x.exe", 0, false, std::string("/vms/Başka.kelto")));
  const auto byName = request("2", req("C:\\y.exe", 0, false, std::nullopt));
  host->start();
  auto record = davoz::ExeVMRecord::decode(
      *davoz::ownedfiles::read(host->dir() + "/" + davoz::ExeVMRecord::fileName("Oyun VM"), 4096));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->name, "Oyun VM");
  EXPECT_EQ(record->bundlePath, std::optional<std::string>("/vms/Oyun VM.kelto"));
  EXPECT_FALSE(record->gameMode);

  sessionStarts();
  loop.advance(2.1);
  EXPECT_TRUE(fs::exists(otherBundle));
  EXPECT_FALSE(fs::exists(byName));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].file, "C:\\y.exe");
  // A failure still ends the run: the answer is logged with its code and the entry leaves the
  // pending list, as the next check shows.
  EXPECT_EQ(captured([&] { status(1, GameRunState::failed, 5); }), "[exe] run-exe-status #1 failed pid=7 kod=5 d\n");
  EXPECT_TRUE(host->pending().empty());
}

TEST_F(ExeRunHostTest, AnswersBecomeToastsAndGameEvents) {
  make();
  ready(5);
  host->start();
  // dispatch() skips the folder and the session wait. The three runs get the numbers 1 to 3 in
  // call order, which the statuses below refer to.
  host->dispatch(req("C:\\a.exe"));
  host->dispatch(req("C:\\b.exe"));
  host->dispatch(req("C:\\oyun.exe", 0, true));
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_TRUE(runs()[2].game);

  // The detail is the guest's text: a line break in it stays on the status line.
  EXPECT_EQ(captured([&] { status(1, GameRunState::started, std::nullopt, "d\n[exe] sahte"); }),
            "[exe] run-exe-status #1 started pid=7 kod=- d\\x0A[exe] sahte\n");
  EXPECT_EQ(parts.controller->toast->text(), "“a.exe” Windows'ta başlatıldı");
  status(1, GameRunState::exited, 0);
  // Exit code 0 is not announced, so the toast from the start is still there; the exit code 3 that
  // follows does replace it.
  EXPECT_EQ(parts.controller->toast->text(), "“a.exe” Windows'ta başlatıldı");
  status(2, GameRunState::exited, 3);
  EXPECT_EQ(parts.controller->toast->text(), "“b.exe” kapandı (çıkış kodu 3)");
  status(3, GameRunState::started);
  status(3, GameRunState::exited);
  // Run 1 was reported as started but gives no start event, because only the third request is
  // marked as a game. End events come for all three, whether game or not.
  EXPECT_EQ(games, (std::vector<std::string>{"end 1", "end 2", "start 3", "end 3"}));
  EXPECT_TRUE(host->pending().empty());
  // A status for a number that is not pending says nothing.
  EXPECT_EQ(captured([&] { status(9, GameRunState::failed, 5); }), "");
  // Nothing answered in time: the older launch message is sent once.
  EXPECT_TRUE(port->sentOf<AgentMessage::Launch>().empty());
}

TEST_F(ExeRunHostTest, SilentAgentGetsOneLaunchAfterThreeSeconds) {
  make();
  ready(5);
  host->start();
  host->dispatch(req("C:\\a.exe"));
  // Stops just short of the three-second limit; the next step brings the total to 3.1 seconds and
  // triggers the fallback.
  loop.advance(2.9);
  EXPECT_TRUE(port->sentOf<AgentMessage::Launch>().empty());
  std::string err = captured([&] { loop.advance(0.2); });
  EXPECT_EQ(err, "[exe] run-exe-status gelmedi (eski ajan?) → launch C:\\a.exe gönderildi=true\n");
  ASSERT_EQ(port->sentOf<AgentMessage::Launch>().size(), 1u);
  EXPECT_EQ(port->sentOf<AgentMessage::Launch>()[0], (AgentMessage::Launch{"", std::string("C:\\a.exe")}));
  // Once the launch has been sent the run is no longer pending, so a late status for it is ignored
  // and cannot announce the program a second time.
  EXPECT_EQ(captured([&] { status(1, GameRunState::started); }), "");
  loop.advance(5);
  EXPECT_EQ(port->sentOf<AgentMessage::Launch>().size(), 1u);
}

TEST_F(ExeRunHostTest, MacFilesOutsideTheSharesAndWrongKindsAreDropped) {
  make();
  ready(5);
  host->start();
  // The bin folder exists in the scratch home but is not reachable from the guest, unlike
  // Downloads, which maps to the Z: drive below.
  const std::string outside = home.path() + "/bin/kur.exe";
  std::ofstream(outside) << "MZ";
  EXPECT_EQ(captured([&] { host->dispatch(req(outside)); }), "[exe] paylaşılan klasör dışında: " + outside + "\n");
  EXPECT_EQ(parts.controller->toast->text(),
            "“kur.exe” Windows ile paylaşılan bir klasörde değil (Ev klasörü paylaşımı açık mı?)");
  const std::string inside = home.path() + "/Downloads/kur.exe";
  std::ofstream(inside) << "MZ";
  host->dispatch(req(inside));
  // The single run also proves that the file outside the shares was never sent.
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].file, "Z:\\Downloads\\kur.exe");
  // A Windows path needs no share to be found, so here the extension alone is the reason for the
  // refusal.
  EXPECT_EQ(captured([&] { host->dispatch(req("C:\\belge.txt")); }), "[exe] desteklenmeyen tür: C:\\belge.txt\n");
}

TEST_F(ExeRunHostTest, RefusedSendIsQueuedAgainWithItsCreationTime) {
  make();
  ready(5);
  host->start();
  // The port stays connected but rejects each message, so the failure shows up at the moment of
  // sending.
  port->refuseSends = true;
  auto r = req("C:\\a.exe", 100);
  host->dispatch(r);
  auto files = davoz::ExeRunRequest::pendingFiles(host->dir());
  ASSERT_EQ(files.size(), 1u);
  // The whole request has to survive the round trip, creation time included. It was already 100
  // seconds old, and a new timestamp on each retry would keep it from ever expiring.
  EXPECT_EQ(davoz::ExeRunRequest::readFile(files[0]), std::optional<ExeRunRequest>(r));
  EXPECT_EQ(parts.controller->toast->text(), "Windows hazır olunca açılacak: a.exe");
  EXPECT_TRUE(host->retryScheduled());
}

TEST_F(ExeRunHostTest, HandlerBundleIsInstalledAndRegisteredUnlessSwitchedOff) {
  make({{"HV_EXE_HANDLER", "0"}});
  EXPECT_EQ(captured([&] { host->installHandler(); }), "");
  // The first host is destroyed before a second one is made with other settings on the same
  // request folder.
  host.reset();
  const std::string binary = home.path() + "/bin/kelto-exe";
  // Any real executable will do as the handler, since the test installs the bundle but does not
  // start it.
  fs::copy_file("/bin/true", binary);
  make({{"KELTO_EXE_HANDLER", binary}, {"HV_EXE_HANDLER_DIR", home.path() + "/Apps"}});
  std::string err = captured([&] { host->installHandler(); });
  const std::string bundle = home.path() + "/Apps/kelto Windows Programları.app";
  // Compares only the beginning of the output, so text after the registration result does not
  // matter; the whole output is printed if the check fails.
  EXPECT_EQ(err.rfind("[exe] Finder işleyicisi güncellendi: " + bundle + " (LSRegisterURL 0)", 0), 0u) << err;
  EXPECT_TRUE(registry->applicationAt(bundle).has_value());
  // Unchanged on the next start: registered again, nothing logged.
  EXPECT_EQ(captured([&] { host->installHandler(); }), "");
}

}  // namespace
}  // namespace pivla::integrationtest
