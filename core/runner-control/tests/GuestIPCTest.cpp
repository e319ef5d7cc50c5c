// Notifications between the application and its runners: the pid rule, the runner's acceptance
// of requests, its tools-CD wait, the application's handling of suspend results, pause notices and
// tools-CD requests, and a whole exchange between two real processes on a session bus, with
// forged notifications ignored.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/library/KeltoCoreError.h"
#include "core/runner-control/GuestIPC.h"
#include "core/runner-control/tests/RunnerTestSupport.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/notify/SessionBusBackend.h"
#include "platform/runloop/TestLoop.h"

namespace kelto {
namespace {

using namespace rctest;
using notify::DistributedNotification;

DistributedNotification note(std::optional<std::string> object, pid_t pid, uid_t uid, notify::UserInfo info = {}) {
  DistributedNotification n;
  n.object = std::move(object);
  n.senderPID = pid;
  n.senderUID = uid;
  n.userInfo = std::move(info);
  return n;
}

TEST(GuestIPCTest, PidFromObject) {
  const std::pair<std::optional<std::string>, std::optional<int32_t>> cases[] = {
      {"1234", 1234},        {"+1234", 1234},      {"-7", -7},           {"2147483647", 2147483647},
      {"2147483648", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"1a", std::nullopt},
      {"", std::nullopt},    {std::nullopt, std::nullopt},
  };
  for (const auto& [object, pid] : cases) EXPECT_EQ(GuestIPC::pidFromObject(object), pid) << object.value_or("<none>");
}

TEST(GuestIPCTest, RunnerAcceptsRequestsOnlyFromItsUserAndForItself) {
  uid_t me = ::getuid();
  EXPECT_TRUE(GuestIPC::Runner::accepts(note("+42", 1, me), 42));
  EXPECT_FALSE(GuestIPC::Runner::accepts(note("43", 1, me), 42));
  EXPECT_FALSE(GuestIPC::Runner::accepts(note("42", 1, me + 1), 42));
  EXPECT_FALSE(GuestIPC::Runner::accepts(note(std::nullopt, 1, me), 42));
  // A query may go to every runner at once.
  EXPECT_TRUE(GuestIPC::Runner::acceptsQuery(note(std::nullopt, 1, me), 42));
  EXPECT_TRUE(GuestIPC::Runner::acceptsQuery(note("42", 1, me), 42));
  EXPECT_FALSE(GuestIPC::Runner::acceptsQuery(note("43", 1, me), 42));
  EXPECT_FALSE(GuestIPC::Runner::acceptsQuery(note(std::nullopt, 1, me + 1), 42));

  const std::string bundle = "/vms/Win.vm";
  auto folder = [&](const std::string& path, uid_t uid = ::getuid()) {
    return GuestIPC::Runner::suspendFolder(note("42", 1, uid, {{"path", path}}), 42, bundle);
  };
  EXPECT_EQ(folder("/vms/Win.vm/suspend.vmstate"), "/vms/Win.vm/suspend.vmstate");
  EXPECT_EQ(folder("/vms/./Win.vm//suspend.vmstate/"), "/vms/./Win.vm//suspend.vmstate/");
  EXPECT_FALSE(folder("/vms/Other.vm/suspend.vmstate"));
  EXPECT_FALSE(folder("/tmp/anywhere"));
  EXPECT_FALSE(folder("/vms/Win.vm/suspend.vmstate/../../Other.vm/suspend.vmstate"));
  EXPECT_FALSE(folder(""));
  EXPECT_FALSE(folder("/vms/Win.vm/suspend.vmstate", ::getuid() + 1));
  EXPECT_FALSE(GuestIPC::Runner::suspendFolder(note("42", 1, ::getuid(), {{"path", int64_t(1)}}), 42, bundle));
}

TEST(GuestIPCTest, ToolsCDWait) {
  using Wait = GuestIPC::Runner::ToolsCDWait;
  Wait silent(100);
  EXPECT_FALSE(silent.finished(104.9));
  EXPECT_TRUE(silent.finished(105));
  EXPECT_FALSE(silent.success || silent.heldFailure);

  Wait failThenOk(100);
  failThenOk.answer(false, "yok", 101);
  EXPECT_FALSE(failThenOk.finished(102.4));
  failThenOk.answer(true, "takıldı", 102.4);
  EXPECT_TRUE(failThenOk.finished(102.4));
  EXPECT_EQ(failThenOk.success, "takıldı");

  Wait late(100);
  late.answer(false, "yok", 104);
  EXPECT_TRUE(late.finished(105)) << "the shortening never extends the wait";
  late.answer(true, "geç", 106);
  EXPECT_EQ(late.success, "geç");  // a caller stops looking once finished; the value is not read

  Wait okThenFail(100);
  okThenFail.answer(true, "takıldı", 101);
  okThenFail.answer(false, "yok", 101.1);
  EXPECT_EQ(okThenFail.success, "takıldı");
  EXPECT_FALSE(okThenFail.heldFailure);
}

// The application's answer to a tools-CD request, over an in-process bus whose sender identity
// the test chooses.
class ToolsCDAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.script({"term 1"});
    runner = VMRunner::make(store.bundle, store.pivla, std::nullopt);
    runner->toolsISOProvider = [] { return std::nullopt; };
    runner->start();
    pid = runner->state().pid;
    app.addObserver(GuestIPC::attachToolsISOResult, std::nullopt, nullptr,
                    [this](const DistributedNotification& n) { answers.push_back(n); });
    RunnerNotificationBridge::Hooks hooks;
    hooks.runners = [this] { return std::vector<std::shared_ptr<VMRunner>>{runner}; };
    hooks.library = [this] { return std::vector<VMBundle>{store.bundle}; };
    hooks.toolsISO = [this] { return toolsISO; };
    hooks.saveConfig = [this](const VMBundle& b, const VMConfig& c) {
      if (saveFails) throw KeltoCoreError("disk dolu");
      VMBundle saved(b.url, c);
      saved.save();
      return saved;
    };
    hooks.showSuspendRefusal = [this](const std::string& text) { refusals.push_back(text); };
    bridge = std::make_unique<RunnerNotificationBridge>(app, hooks, nullptr);
  }
  void TearDown() override {
    runner->forceStop();
    loop.runUntil([&] { return runner->state().kind == RunnerProcessState::stopped; }, 30);
  }
  void ask(pid_t senderPid, const std::string& path) {
    notify::DistributedNotificationCenter sender(bus->connect(senderPid, ::getuid()));
    sender.post(GuestIPC::attachToolsISO, path);
  }
  std::string text(size_t i, const char* key) { return notify::textValue(answers.at(i).userInfo, key) ? *notify::textValue(answers.at(i).userInfo, key) : "<none>"; }

  runloop::TestLoop loop;
  Store store;
  std::shared_ptr<VMRunner> runner;
  int32_t pid = 0;
  std::optional<std::string> toolsISO;
  bool saveFails = false;
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter app{bus->connect(::getpid(), ::getuid())};
  std::vector<DistributedNotification> answers;
  std::vector<std::string> refusals;
  std::unique_ptr<RunnerNotificationBridge> bridge;
};

TEST_F(ToolsCDAnswerTest, OnlyARefusedSuspendOfAPendingRequestIsShown) {
  std::vector<std::string> requests;
  runner->suspendHandler = [&](int32_t, const std::string& folder) { requests.push_back(folder); };
  notify::DistributedNotificationCenter sender(bus->connect(pid, ::getuid()));
  struct Case {
    const char* name;
    bool pending;
    notify::UserInfo info;
    std::vector<std::string> shown;
    bool stillPending;
  };
  const Case cases[] = {
      {"success", true, {{"ok", std::string("1")}}, {}, true},
      {"no answer", true, {}, {}, true},
      {"an answer that is no text", true, {{"ok", int64_t(0)}}, {}, true},
      {"refused without a reason", true, {{"ok", std::string("0")}},
       {"Win askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: bilinmeyen neden"}, false},
      {"refused with a reason that is no text", true, {{"ok", std::string("0")}, {"message", int64_t(5)}},
       {"Win askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: bilinmeyen neden"}, false},
      {"refused with its reason", true, {{"ok", std::string("0")}, {"message", std::string("disk dolu")}},
       {"Win askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: disk dolu"}, false},
      {"refused with nothing asked", false, {{"ok", std::string("0")}, {"message", std::string("disk dolu")}}, {},
       false},
  };
  for (const auto& c : cases) {
    refusals.clear();
    if (c.pending) runner->suspend();
    ASSERT_EQ(runner->suspendPending(), c.pending) << c.name;
    sender.post(SuspendState::resultNotification, std::to_string(pid), c.info);
    EXPECT_EQ(refusals, c.shown) << c.name;
    EXPECT_EQ(runner->suspendPending(), c.stillPending) << c.name;
    // What is left pending is taken back for the next case.
    if (runner->suspendPending()) runner->suspendRefused(pid);
  }
  // Only the runner's own process speaks for it.
  runner->suspend();
  notify::DistributedNotificationCenter stranger(bus->connect(pid + 1, ::getuid()));
  refusals.clear();
  stranger.post(SuspendState::resultNotification, std::to_string(pid), {{"ok", std::string("0")}});
  EXPECT_TRUE(refusals.empty());
  EXPECT_TRUE(runner->suspendPending());
}

TEST_F(ToolsCDAnswerTest, TheGuestsPauseFollowsItsAnnouncements) {
  notify::DistributedNotificationCenter sender(bus->connect(pid, ::getuid()));
  sender.post(GuestIPC::pauseChanged, std::to_string(pid), {{"paused", std::string("1")}});
  EXPECT_EQ(runner->state(), VMRunner::State::paused(pid));
  EXPECT_TRUE(runner->isPausedSoftly());
  // Without "paused" it is a resume.
  sender.post(GuestIPC::pauseChanged, std::to_string(pid), {});
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid));
  sender.post(GuestIPC::pauseChanged, std::to_string(pid), {{"paused", std::string("1")}});
  sender.post(GuestIPC::pauseChanged, std::to_string(pid), {{"paused", std::string("yes")}});
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid));
  // A pid with a letter among its digits names nobody.
  sender.post(GuestIPC::pauseChanged, std::to_string(pid) + "x", {{"paused", std::string("1")}});
  EXPECT_EQ(runner->state(), VMRunner::State::running(pid));
}

TEST_F(ToolsCDAnswerTest, ACDAlreadyInItsSlotIsAnsweredWithoutASaveAndTheSecondSlotIsNumberTwo) {
  toolsISO = "/isos/kelto-tools.iso";
  // The first slot holds another CD, the second the tools CD already.
  store.bundle.config.isoPaths = {"/isos/win11.iso", "/isos/kelto-tools.iso"};
  store.bundle.save();
  bool saved = false;
  RunnerNotificationBridge::Hooks hooks;
  hooks.runners = [this] { return std::vector<std::shared_ptr<VMRunner>>{runner}; };
  hooks.library = [this] { return std::vector<VMBundle>{VMBundle::load(store.bundle.url)}; };
  hooks.toolsISO = [this] { return toolsISO; };
  hooks.saveConfig = [&](const VMBundle& b, const VMConfig&) {
    saved = true;
    return b;
  };
  bridge = std::make_unique<RunnerNotificationBridge>(app, hooks, nullptr);
  ask(pid, store.bundle.url);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(saved);
  EXPECT_EQ(text(0, "ok"), "1");
  EXPECT_EQ(text(0, "slot"), "1");
  EXPECT_EQ(text(0, "message").rfind("Araç CD'si CD/DVD 2 yuvasında.", 0), 0u) << text(0, "message");
  EXPECT_EQ(readText(store.bundle.url + "/tools-install-request"), "1\n");
}

TEST_F(ToolsCDAnswerTest, AttachSavesWritesTheRequestAndAnswers) {
  toolsISO = "/isos/kelto-tools.iso";
  std::string request = store.bundle.url + "/tools-install-request";
  ask(pid + 1, store.bundle.url);  // not the VM's runner
  ask(pid, store.root + "/Other.vm");  // names no VM this runner runs
  EXPECT_TRUE(answers.empty());
  EXPECT_FALSE(exists(request));

  ask(pid, store.root + "/./Win.vm/");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].object, store.root + "/./Win.vm/") << "answered with the path as received";
  EXPECT_EQ(text(0, "ok"), "1");
  EXPECT_EQ(text(0, "slot"), "0");
  EXPECT_EQ(text(0, "message"),
            "Araç CD'si CD/DVD 1 yuvasında. VM'yi kapatıp yeniden başlatın: konuk ajanı çalışıyorsa Tavrin Araçları "
            "kendiliğinden kurulur; ajan hiç yoksa Windows'ta CD sürücüsündeki install.cmd'yi çift tıklayın.");
  EXPECT_EQ(readText(request), "1\n");
  EXPECT_EQ(VMBundle::load(store.bundle.url).config.isoPaths, std::vector<std::string>{"/isos/kelto-tools.iso"});
}

TEST_F(ToolsCDAnswerTest, FailuresAreAnswered) {
  ask(pid, store.bundle.url);
  toolsISO = "/isos/kelto-tools.iso";
  saveFails = true;
  ask(pid, store.bundle.url);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(text(0, "ok"), "0");
  EXPECT_EQ(text(0, "slot"), "-1");
  EXPECT_EQ(text(0, "message"), "Tavrin Araçları CD'si bu sürümle birlikte kurulmamış.");
  EXPECT_EQ(text(1, "ok"), "0");
  EXPECT_EQ(text(1, "message"), "Yapılandırma kaydedilemedi: disk dolu");
  EXPECT_FALSE(exists(store.bundle.url + "/tools-install-request"));
}

TEST_F(ToolsCDAnswerTest, AnUpdateAnnouncementOfTheWrongShapeIsReadAsEmpty) {
  std::vector<DistributedNotification> results;
  app.addObserver(GuestIPC::updateGuardResult, std::nullopt, nullptr,
                  [&](const DistributedNotification& n) { results.push_back(n); });
  notify::DistributedNotificationCenter sender(bus->connect(pid, ::getuid()));
  // One value that is no text spoils the whole announcement: none of its texts is taken either.
  sender.post(GuestIPC::updatePending, std::to_string(pid),
              {{"seq", std::string("7")}, {"build", int64_t(22631)}});
  sender.post(GuestIPC::updatePending, std::to_string(pid), {{"seq", std::string("8")}});
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(notify::textValue(results[0].userInfo, "seq"));
  EXPECT_EQ(*notify::textValue(results[0].userInfo, "seq"), "0");
  ASSERT_TRUE(notify::textValue(results[1].userInfo, "seq"));
  EXPECT_EQ(*notify::textValue(results[1].userInfo, "seq"), "8");
}

TEST_F(ToolsCDAnswerTest, ToolsInstallNowGoesToARunningVM) {
  std::vector<DistributedNotification> installs;
  app.addObserver(GuestIPC::installTools, std::nullopt, nullptr,
                  [&](const DistributedNotification& n) { installs.push_back(n); });
  GuestIPC::requestToolsInstall(app, *runner);
  EXPECT_EQ(readText(store.bundle.url + "/tools-install-request"), "1\n");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].object, store.bundle.url);
  auto stopped = VMRunner::make(store.bundle, store.pivla, std::nullopt);
  GuestIPC::requestToolsInstall(app, *stopped);
  EXPECT_EQ(installs.size(), 1u);
}

// The application (this process: controller and bridge) and a runner (the fake, in "ipc" mode)
// on a session bus of their own; a third process of another user posts forgeries.
class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus.address().empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    center = std::make_unique<notify::DistributedNotificationCenter>(notify::SessionBusBackend::connect(bus.address()));
    store.script({"ipc"});
    runner = VMRunner::make(store.bundle, store.pivla, std::nullopt);
    runner->toolsISOProvider = [] { return std::nullopt; };
    runner->softPauseHandler = GuestIPC::softPauseHandler(*center);
    runner->suspendHandler = GuestIPC::suspendHandler(*center);
    RunnerNotificationBridge::Hooks hooks;
    hooks.runners = [this] { return std::vector<std::shared_ptr<VMRunner>>{runner}; };
    hooks.library = [this] { return std::vector<VMBundle>{store.bundle}; };
    hooks.toolsISO = [] { return std::nullopt; };
    hooks.showSuspendRefusal = [this](const std::string& m) { refusals.push_back(m); };
    hooks.onUpdateGuard = [this](const VMBundle&, const UpdateGuardResponder::Outcome& o) { guards.push_back(o); };
    bridge = std::make_unique<RunnerNotificationBridge>(*center, hooks);
    // Another instance of the application that has the tools CD: it answers after this one's
    // failure.
    center->addObserver(GuestIPC::attachToolsISOResult, std::nullopt, runloop::DispatchQueue::main(),
                        [this](const DistributedNotification& n) {
                          if (notify::textValue(n.userInfo, "ok") && *notify::textValue(n.userInfo, "ok") == "0")
                            center->post(GuestIPC::attachToolsISOResult, n.object,
                                         {{"ok", std::string("1")}, {"message", std::string("ikinci örnek")},
                                          {"slot", std::string("1")}});
                        });
  }
  void TearDown() override {
    if (runner) {
      runner->forceStop();
      loop.runUntil([&] { return runner->state().kind == RunnerProcessState::stopped; }, 30);
    }
    bridge.reset();
    center.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool settleUntil(const std::function<bool()>& done, double realSeconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (std::chrono::steady_clock::now() < end) {
      loop.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::string ipcLog() const { return readText(store.fakeDir + "/ipc-" + std::to_string(runnerPid) + ".log"); }
  bool logHas(const std::string& line) const { return countLines(store.fakeDir + "/ipc-" + std::to_string(runnerPid) + ".log", line) > 0; }
  // Posts from another process, as another user when `uid` is given; returns once the post is
  // on the bus (the poster stays connected so that the bus can still name it).
  std::unique_ptr<Child> postFrom(std::optional<uid_t> uid, const std::string& name, const std::string& object,
                                  const std::vector<std::string>& info) {
    std::vector<std::string> args;
    if (uid) args = {"setpriv", "--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid), "--clear-groups"};
    args.insert(args.end(), {NOTIFY_POST_TOOL, bus.address(), name, object});
    args.insert(args.end(), info.begin(), info.end());
    auto child = std::make_unique<Child>(Child::spawn(args));
    EXPECT_EQ(child->readLine(), "posted");
    return child;
  }

  SessionBus bus;
  runloop::TestLoop loop;
  Store store;
  std::unique_ptr<notify::DistributedNotificationCenter> center;
  std::shared_ptr<VMRunner> runner;
  int32_t runnerPid = 0;
  std::unique_ptr<RunnerNotificationBridge> bridge;
  std::vector<std::string> refusals;
  std::vector<UpdateGuardResponder::Outcome> guards;
};

TEST_F(TwoProcessTest, PauseSuspendToolsCDAndUpdateGuard) {
  store.bundle.config.updateGuard = false;
  runner->update(store.bundle);
  runner->start();
  runnerPid = runner->state().pid;
  ASSERT_TRUE(settleUntil([&] { return logHas("ready"); })) << ipcLog();
  // The tools CD: this instance fails, the other one succeeds within 1.5 s and wins.
  EXPECT_TRUE(logHas("tools ok: ikinci örnek")) << ipcLog();
  // The update guard is answered for the runner's pid with the request's sequence number.
  EXPECT_TRUE(logHas("guard ok=0 seq=7 message=Güncelleme öncesi yedek kapalı (Yapılandırma > Yedekleme)")) << ipcLog();
  // A request with a value that is not a text is read without its user info: phase "other",
  // which the switched-off guard skips, and sequence number "0".
  EXPECT_TRUE(logHas("guard ok=0 seq=0 message=Güncelleme öncesi yedek kapalı (Yapılandırma > Yedekleme)")) << ipcLog();
  ASSERT_EQ(guards.size(), 2u);

  // "guestPauseReady" has arrived (posted first), so the pause is soft: the process keeps running.
  runner->pause();
  EXPECT_TRUE(runner->isPausedSoftly());
  ASSERT_TRUE(settleUntil([&] { return logHas("pause 1"); })) << ipcLog();
  EXPECT_NE(procState(runnerPid), 'T');
  runner->resume();
  ASSERT_TRUE(settleUntil([&] { return logHas("pause 0"); })) << ipcLog();
  // The runner's notice of its own pause may come in after the resume; its notice of the resume
  // follows it and settles the state.
  EXPECT_TRUE(settleUntil([&] { return runner->state() == VMRunner::State::running(runnerPid); })) << ipcLog();

  // The runner refuses the suspend; the application clears the pending flag and tells the user.
  runner->suspend();
  EXPECT_TRUE(runner->suspendPending());
  ASSERT_TRUE(settleUntil([&] { return !refusals.empty(); })) << ipcLog();
  EXPECT_TRUE(logHas("suspend " + store.bundle.url + "/suspend.vmstate"));
  EXPECT_FALSE(runner->suspendPending());
  EXPECT_EQ(refusals, std::vector<std::string>{"Win askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: cihaz meşgul"});
}

TEST_F(TwoProcessTest, ForgeriesAreIgnored) {
  runner->start();
  runnerPid = runner->state().pid;
  ASSERT_TRUE(settleUntil([&] { return logHas("ready"); })) << ipcLog();
  std::string pid = std::to_string(runnerPid);

  // Towards the application: "the guest paused itself", claimed by others for the runner's pid.
  auto sameUser = postFrom(std::nullopt, GuestIPC::pauseChanged, pid, {"paused=s:1"});
  auto otherUser = postFrom(65534, GuestIPC::pauseChanged, pid, {"paused=s:1"});
  center->post(GuestIPC::pauseChanged, pid, {{"paused", std::string("1")}});
  // Towards the runner: a pause request from another user, a suspend into a folder of the
  // sender's choice.
  auto strangerPause = postFrom(65534, GuestIPC::pauseRequest, pid, {"paused=s:1"});
  center->post(SuspendState::requestNotification, pid, {{"path", store.dir / "elsewhere"}});
  ASSERT_TRUE(settleUntil([&] { return ipcLog().find("ignored suspend request") != std::string::npos; })) << ipcLog();
  ASSERT_TRUE(settleUntil([&] { return ipcLog().find("ignored pause request from uid 65534") != std::string::npos; }))
      << ipcLog();

  // A genuine round trip after the forgeries: by its end they have all been delivered here too.
  runner->pause();
  ASSERT_TRUE(settleUntil([&] { return logHas("pause 1"); }));
  runner->resume();
  ASSERT_TRUE(settleUntil([&] { return logHas("pause 0"); }));
  loop.runUntilIdle();
  EXPECT_EQ(runner->state(), VMRunner::State::running(runnerPid));
  EXPECT_EQ(countLines(store.fakeDir + "/ipc-" + pid + ".log", "pause 1"), 1) << ipcLog();
  EXPECT_FALSE(exists(store.dir / "elsewhere"));
}

}  // namespace
}  // namespace kelto
