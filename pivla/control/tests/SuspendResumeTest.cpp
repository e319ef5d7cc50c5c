// Suspend requests and the resume vetting without a running guest: the texts that go into an
// image, every refusal and how it is answered (the busy refusal too), the request rule for
// other processes, and the disk stamp check before a resume. A real suspend and resume of a
// running Linux guest is in ControlGuestTest.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/settings/RunSettings.h"
#include "platform/notify/InProcessBackend.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"
#include "vmm/snapshot/SuspendError.h"

namespace pivla {
namespace {

using notify::DistributedNotification;
constexpr pid_t kSuspendPid = 5151;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A device that cannot be saved, as a driver the image format does not know.
class PlainDevice : public davoz::MMIODevice {
 public:
  uint64_t base() const override { return 0x0C00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

struct SuspendFixture {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"suspend-service"};
  std::shared_ptr<notify::InProcessBus> bus = notify::InProcessBus::make();
  notify::DistributedNotificationCenter runnerCenter{bus->connect(kSuspendPid, ::getuid())};
  notify::DistributedNotificationCenter app{bus->connect(77, ::getuid())};
  int finished = 0;
  std::unique_ptr<SuspendService> service = make({}, {});
  std::vector<std::string> results;  // "ok|message" of every result the runner posted
  std::vector<std::string> replies;

  SuspendFixture() {
    app.addObserver(SuspendService::resultName, std::nullopt, nullptr, [this](const DistributedNotification& n) {
      if (n.senderPID != kSuspendPid || n.object != std::to_string(kSuspendPid)) return;
      results.push_back(*notify::textValue(n.userInfo, "ok") + "|" + *notify::textValue(n.userInfo, "message"));
    });
  }
  // A service of a UEFI run with `firmware` and these settings, in place of the one before.
  std::unique_ptr<SuspendService> make(std::vector<std::string> firmware, const std::map<std::string, std::string>& env) {
    return std::make_unique<SuspendService>(SuspendService::Environment{
        false, std::move(firmware), pivla::settings::readSuspendSettings(env), &runnerCenter, kSuspendPid,
        [this] { ++finished; }, nullptr, ""});
  }
  void configure(const std::map<std::string, std::string>& env) { service = make({dir / "code.fd"}, env); }
  void suspend(const std::string& path) {
    service->performSuspend(path, [this](const std::string& m) { replies.push_back(m); });
    loop.runUntilIdle();
  }
  std::shared_ptr<davoz::HVMachine> machine(bool plain = false) {
    auto m = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
    m->attach(std::make_shared<davoz::PL011>(davoz::VirtMap::uart));
    if (plain) m->attach(std::make_shared<PlainDevice>());
    return m;
  }
};

TEST(SuspendResumeTest, ARequestWithoutAMachineIsAnsweredButLeavesNoErrorFile) {
  SuspendFixture f;
  const std::string target = f.dir / "vm/suspend.vmstate";
  f.suspend(target);
  EXPECT_EQ(f.results, (std::vector<std::string>{"0|askıya alınamaz: makine hazır değil ya da askıya alma sürüyor"}));
  EXPECT_EQ(f.replies, (std::vector<std::string>{"makine hazır değil ya da askıya alma sürüyor"}));
  EXPECT_FALSE(std::filesystem::exists(target + ".error"));
  EXPECT_EQ(f.finished, 0);
}

TEST(SuspendResumeTest, RefusalsAreReportedInTheErrorFileTheResultAndTheReply) {
  SuspendFixture f;
  const std::string existing = f.dir / "existing";
  std::filesystem::create_directories(existing);
  std::ofstream(existing + "/keep") << "x";
  struct Case {
    std::map<std::string, std::string> env;
    bool plainDevice;
    std::string target;
    std::string description;
    std::string reply;
  };
  const Case cases[] = {
      {{{"HV_DISPOSABLE", "1"}}, true, f.dir / "a",
       "askıya alınamaz: Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)",
       "Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)"},
      {{}, true, f.dir / "b", "askıya alınamaz: aygıt askıya almayı desteklemiyor: PlainDevice @0xc000000",
       "aygıt askıya almayı desteklemiyor: PlainDevice @0xc000000"},
      {{}, false, existing, "askı durumu G/Ç hatası: hedef zaten var: " + existing,
       "askı durumu G/Ç hatası: hedef zaten var: " + existing},
      {{{"HV_DISK", f.dir / "missing.img"}}, false, f.dir / "c",
       "askı durumu G/Ç hatası: disk okunamıyor: " + (f.dir / "missing.img"),
       "askı durumu G/Ç hatası: disk okunamıyor: " + (f.dir / "missing.img")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    f.configure(c.env);
    f.service->setMachine(f.machine(c.plainDevice));
    f.results.clear();
    f.replies.clear();
    std::ofstream(c.target + ".error") << "stale";
    f.suspend(c.target);
    EXPECT_EQ(f.results, (std::vector<std::string>{"0|" + c.description}));
    EXPECT_EQ(f.replies, (std::vector<std::string>{c.reply}));
    EXPECT_EQ(readText(c.target + ".error"), c.description + "\n");
    EXPECT_FALSE(f.service->inProgress()) << "a refusal ends the attempt";
    EXPECT_EQ(f.finished, 0);
    f.service->setMachine(nullptr);
  }
  EXPECT_EQ(readText(existing + "/keep"), "x") << "an existing target is left untouched";
  EXPECT_FALSE(std::filesystem::exists(f.dir / "a"));
}

// Where the ".error" file cannot be written (a folder that refuses writes; for root, which
// ignores modes, a folder in the file's place), the refusal still reaches a requester waiting on
// the reply pipe. Nothing is written into a plain file planted at the pipe's name.
TEST(SuspendResumeTest, ARefusalIsAnsweredOnTheReplyPipeWhereTheErrorFileCannotBeWritten) {
  SuspendFixture f;
  const std::string pipe = f.dir / "control.fifo.suspend-reply";
  auto serviceAnsweringOn = [&](const std::string& replyPipe) {
    f.service = std::make_unique<SuspendService>(SuspendService::Environment{
        false, {f.dir / "code.fd"}, pivla::settings::readSuspendSettings({}), &f.runnerCenter, kSuspendPid,
        [&f] { ++f.finished; }, nullptr, replyPipe});
    f.service->setMachine(f.machine(true));
  };
  const std::string description = "askıya alınamaz: aygıt askıya almayı desteklemiyor: PlainDevice @0xc000000";
  const std::string folder = f.dir / "vm";
  std::filesystem::create_directories(folder);
  const std::string target = folder + "/suspend.vmstate";
  if (::geteuid() != 0) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  } else {
    std::filesystem::create_directories(target + ".error");
  }

  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  serviceAnsweringOn(pipe);
  f.suspend(target);
  char buffer[512] = {};
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), description + "\n");
  EXPECT_FALSE(std::filesystem::is_regular_file(target + ".error")) << "the injection did not take";
  EXPECT_EQ(f.replies, (std::vector<std::string>{"aygıt askıya almayı desteklemiyor: PlainDevice @0xc000000"}));

  std::filesystem::remove(pipe);
  std::ofstream(pipe).close();
  serviceAnsweringOn(pipe);
  f.suspend(target);
  EXPECT_EQ(readText(pipe), "") << "a plain file at the name is no reply pipe";
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(f.finished, 0);
}

// A tool waiting on the reply pipe hears a refusal for want of a machine at once, instead of
// waiting out its own time-out; the ".error" file stays unwritten all the same.
TEST(SuspendResumeTest, ARefusalForWantOfAMachineReachesTheReplyPipe) {
  SuspendFixture f;
  const std::string pipe = f.dir / "control.fifo.suspend-reply";
  f.service = std::make_unique<SuspendService>(SuspendService::Environment{
      false, {f.dir / "code.fd"}, pivla::settings::readSuspendSettings({}), &f.runnerCenter, kSuspendPid,
      [&f] { ++f.finished; }, nullptr, pipe});
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string target = f.dir / "vm/suspend.vmstate";
  f.suspend(target);
  char buffer[512] = {};
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
            "askıya alınamaz: makine hazır değil ya da askıya alma sürüyor\n");
  EXPECT_EQ(f.replies, (std::vector<std::string>{"makine hazır değil ya da askıya alma sürüyor"}));
  EXPECT_FALSE(std::filesystem::exists(target + ".error"));
  EXPECT_EQ(f.finished, 0);
}

// Whether thread `tid` of this process waits in a write to standard error (a full pipe).
bool waitsWritingStandardError(pid_t tid) {
  const std::string text = readText("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return text.rfind(std::to_string(SYS_write) + " 0x2 ", 0) == 0;
}

// A failed attempt still counts as under way while it reports: held in its first report line
// (standard error is a full pipe), it keeps a second request out, so that request cannot remove
// the ".error" file the first one is about to write.
TEST(SuspendResumeTest, AFailedAttemptEndsOnlyOnceItsReportIsWritten) {
  SuspendFixture f;
  f.configure({{"HV_DISPOSABLE", "1"}});
  f.service->setMachine(f.machine());
  const std::string target = f.dir / "suspend.vmstate";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fds[1], STDERR_FILENO);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string fill(4096, 'x');
  while (::write(fds[1], fill.data(), fill.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);

  std::atomic<pid_t> tid{0};
  std::thread attempt([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    f.service->performSuspend(target, nullptr);
  });
  bool held = false;
  for (int i = 0; i < 60000 && !held; ++i) {
    held = tid.load() != 0 && waitsWritingStandardError(tid.load());
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool stillUnderWay = f.service->inProgress();
  // Standard error drained and back: the report goes on.
  std::thread drain([&] {
    char buffer[4096];
    while (::read(fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  attempt.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  drain.join();
  ::close(fds[0]);
  f.loop.runUntilIdle();

  ASSERT_TRUE(held) << "the report never wrote to standard error";
  EXPECT_TRUE(stillUnderWay) << "the attempt ended before its report was written";
  EXPECT_FALSE(f.service->inProgress());
  EXPECT_EQ(readText(target + ".error"),
            "askıya alınamaz: Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)\n");
  EXPECT_EQ(f.results.size(), 1u);
}

TEST(SuspendResumeTest, OtherProcessesMayOnlyAskForThisBundlesOwnFolder) {
  SuspendFixture f;
  const std::string bundle = f.dir / "Win.vm";
  f.configure({{"HV_BUNDLE", bundle}});
  notify::DistributedNotificationCenter stranger{f.bus->connect(78, ::getuid() + 1)};
  f.service->installRequestObserver();
  // An accepted request runs on a global queue and, without a machine, is answered as busy; a
  // refused one is dropped on the main queue, before anything is handed on.
  auto ask = [&](notify::DistributedNotificationCenter& from, const std::string& object, const std::string& path,
                 bool expectAnswer = false) {
    f.results.clear();
    from.post(SuspendService::requestName, object, {{"path", path}});
    f.loop.runUntilIdle();
    // An answer is awaited for as long as a busy machine may take to run the global queue; a
    // refusal has no answer to wait for, so a short look suffices.
    const auto deadline = std::chrono::steady_clock::now() +
                          (expectAnswer ? std::chrono::milliseconds(120'000) : std::chrono::milliseconds(200));
    while (f.results.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      f.loop.runUntilIdle();
    }
    return !f.results.empty();
  };
  EXPECT_FALSE(ask(stranger, "5151", bundle + "/suspend.vmstate")) << "another user";
  EXPECT_FALSE(ask(f.app, "5152", bundle + "/suspend.vmstate")) << "another runner";
  EXPECT_FALSE(ask(f.app, "5151", f.dir / "Other.vm/suspend.vmstate"));
  EXPECT_FALSE(ask(f.app, "5151", bundle + "/suspend.vmstate/../../Other.vm/suspend.vmstate"));
  EXPECT_FALSE(ask(f.app, "5151", "/tmp/anywhere"));
  EXPECT_TRUE(ask(f.app, "5151", bundle + "/./suspend.vmstate/", true));
  EXPECT_EQ(f.service->defaultSuspendPath(), bundle + "/suspend.vmstate");
}

TEST(SuspendResumeTest, ImageTextsNameTheAgentTheFirmwareAndTheDisk) {
  SuspendFixture f;
  const std::string code = f.dir / "code.fd", disk = f.dir / "disk.img";
  std::ofstream(code) << "0123456789";
  std::ofstream(disk) << "abc";
  struct stat st {};
  ASSERT_EQ(::stat(code.c_str(), &st), 0);
  f.configure({{"HV_DISK", disk}, {"HV_GPU", "1"}});
  EXPECT_EQ(f.service->currentSuspendTopology(),
            "disk=3;code=10@" + std::to_string(st.st_mtim.tv_sec) + ";gpu=1;display=-");
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(f.service->currentDiskStamp(), "3:" + std::to_string(st.st_mtim.tv_sec) + "." +
                                              std::to_string(st.st_mtim.tv_nsec));
  f.service = f.make({f.dir / "none.fd"}, {});
  EXPECT_EQ(f.service->currentSuspendTopology(), "disk=-;code=-;gpu=-;display=-");
  EXPECT_EQ(f.service->currentDiskStamp(), "-");

  const std::pair<std::string, std::optional<int>> infos[] = {
      {"agent=5;created=1700000000", 5}, {"agent=-;created=1", std::nullopt}, {"created=1", std::nullopt},
      {"agent=3;;agent=7", 7},           {"agent=7;agent=-", std::nullopt},  {"agent=x1", std::nullopt},
  };
  for (const auto& [info, version] : infos) EXPECT_EQ(agentVersionFromInfo(info), version) << info;
}

TEST(SuspendResumeTest, AResumeNeedsTheDiskStampOfTheSuspend) {
  SuspendFixture f;
  const std::string image = f.dir / "image", disk = f.dir / "disk.img";
  std::filesystem::create_directories(image);
  davoz::SuspendImage saved;
  saved.topology = "t";
  saved.info = "agent=-;created=1";
  const auto bytes = saved.encode();
  std::ofstream(image + "/state.bin", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
  f.configure({});
  auto refusal = [&]() -> std::string {
    try {
      f.service->vetResumeImage(image);
    } catch (const davoz::SuspendError& e) {
      return e.description();
    }
    return "";
  };
  EXPECT_EQ(refusal(), "askı durumu bu yapılandırmayla uyuşmuyor: disk askıdan sonra değişmiş (kayıt , şimdi -)")
      << "no stamp was written";
  std::ofstream(image + "/disk.stamp") << "-";
  EXPECT_EQ(refusal(), "") << "no disk then, no disk now";
  EXPECT_TRUE(f.service->resumedFromImage());
  EXPECT_FALSE(f.service->resumedDisplayState());

  std::ofstream(disk) << "abc";
  f.configure({{"HV_DISK", disk}});
  const std::string stamp = *f.service->currentDiskStamp();
  std::ofstream(image + "/disk.stamp") << stamp;
  EXPECT_EQ(refusal(), "");
  // Same size, another modification time.
  std::filesystem::last_write_time(disk, std::filesystem::last_write_time(disk) + std::chrono::nanoseconds(1000));
  EXPECT_EQ(refusal(), "askı durumu bu yapılandırmayla uyuşmuyor: disk askıdan sonra değişmiş (kayıt " + stamp +
                           ", şimdi " + *f.service->currentDiskStamp() + ")");
  std::filesystem::remove(disk);
  EXPECT_EQ(refusal(), "askı durumu bu yapılandırmayla uyuşmuyor: disk askıdan sonra değişmiş (kayıt " + stamp +
                           ", şimdi ?)");
}

// An image that stays after its resume must not pass the disk check again once the guest may
// have written the disk, even if a power cut takes the time of those writes with it: its disk's
// time is moved on before the guest runs. A removed image leaves the disk's time alone.
TEST(SuspendResumeTest, AConsumedImageIsDeletedUnlessKeptAndOneThatStaysNoLongerMatchesAWritableDisk) {
  SuspendFixture f;
  const std::string disk = f.dir / "disk.img";
  std::ofstream(disk) << "abc";
  davoz::SuspendImage saved;
  saved.topology = "t";
  const auto bytes = saved.encode();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool folder;  // false: a file in place of the folder, which cannot be removed as one
    bool stays;
    bool acceptedAgain;
  } cases[] = {
      {"removed", {}, true, false, false},
      {"kept", {{"HV_KEEP_SUSPEND", "1"}}, true, true, false},
      {"kept-read-only", {{"HV_KEEP_SUSPEND", "1"}, {"HV_DISK_RO", "1"}}, true, true, true},
      {"not-removable", {}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["HV_DISK"] = disk;
    f.configure(env);
    const std::string image = f.dir / c.name;
    const std::string stamp = *f.service->currentDiskStamp();
    if (c.folder) {
      std::filesystem::create_directories(image);
      std::ofstream(image + "/state.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      std::ofstream(image + "/disk.stamp") << stamp;
      ASSERT_NO_THROW(f.service->vetResumeImage(image));
    } else {
      std::ofstream(image) << "x";
    }
    f.service->consumeSuspendImage(image);
    EXPECT_EQ(std::filesystem::exists(image), c.stays);
    EXPECT_EQ(*f.service->currentDiskStamp() == stamp, !c.stays || c.acceptedAgain) << "the disk's time";
    if (c.stays && c.folder) {
      bool accepted = true;
      try {
        f.service->vetResumeImage(image);
      } catch (const davoz::SuspendError&) {
        accepted = false;
      }
      EXPECT_EQ(accepted, c.acceptedAgain);
    }
  }
}

// What the start says when HV_RESUME names nothing it can resume; the folder is only looked at.
TEST(SuspendResumeTest, AResumePathWithoutAStateSaysWhatIsWrongAndIsLeftAsItIs) {
  base::testing::ScratchDir dir{"resume-path"};
  std::filesystem::create_directories(dir / "remnant");
  std::ofstream(dir / "remnant/ram.bin") << "guest memory";
  std::ofstream(dir / "remnant/disk.stamp") << "3:1.2";
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "saved");
  std::ofstream(dir / "saved/state.bin") << "s";
  std::ofstream(dir / "file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {dir / "remnant", "state.bin yok; klasördeki 2 girişe dokunulmadı"},
      {dir / "remnant/", "state.bin yok; klasördeki 2 girişe dokunulmadı"},
      {dir / "empty", "state.bin yok; klasör boş"},
      {dir / "file", "klasör değil (düzenli dosya)"},
      {dir / "fifo", "klasör değil (FIFO)"},
      {"/dev/zero", "klasör değil (aygıt)"},
      {dir / "missing", "yok"},
      {dir / "saved", std::nullopt},
  };
  for (const auto& [path, problem] : cases) {
    EXPECT_EQ(resumeFolderProblem(path), problem) << path;
  }
  EXPECT_EQ(readText(dir / "remnant/ram.bin"), "guest memory");
  EXPECT_EQ(readText(dir / "remnant/disk.stamp"), "3:1.2");
}

// A stamp that is a pipe would hang the resume until a writer came, one linked to a device
// would be read without end: both are refused at once, as a folder in its place is.
TEST(SuspendResumeTest, ADiskStampThatIsNoSmallRegularFileIsRefused) {
  SuspendFixture f;
  f.configure({});
  davoz::SuspendImage saved;
  saved.topology = "t";
  const auto bytes = saved.encode();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string reason;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "düzenli dosya değil"},
      {"zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "düzenli dosya değil"},
      {"folder", [](const std::string& p) { std::filesystem::create_directories(p); }, "düzenli dosya değil"},
      {"huge", [](const std::string& p) { std::ofstream(p) << std::string(SuspendService::maxStampBytes + 1, '1'); },
       "çok büyük (" + std::to_string(SuspendService::maxStampBytes + 1) + " bayt, en çok " +
           std::to_string(SuspendService::maxStampBytes) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = f.dir / c.name;
    std::filesystem::create_directories(image);
    std::ofstream(image + "/state.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    c.plant(image + "/disk.stamp");
    try {
      f.service->vetResumeImage(image);
      ADD_FAILURE() << "accepted";
    } catch (const davoz::SuspendError& e) {
      EXPECT_EQ(e.description(), davoz::SuspendError::io(image + "/disk.stamp okunamadı: " + c.reason).description());
    }
    EXPECT_FALSE(f.service->resumedFromImage());
  }
}

// A runner killed while it wrote its image left a copy of guest memory beside the bundle's
// suspend folder; the next start removes it, but not the folder of a suspend still under way.
TEST(SuspendResumeTest, AStartRemovesTheHalfWrittenImagesNoRunnerHolds) {
  SuspendFixture f;
  const std::string bundle = f.dir / "vm.kelto";
  const std::string stale = bundle + "/.suspend.vmstate.tmp-AbC123";
  const std::string held = bundle + "/.suspend.vmstate.tmp-XyZ789";
  const std::string elsewhere = f.dir / ".resume.tmp-Q1w2E3";
  for (const auto& folder : {stale, held, elsewhere}) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/ram.bin") << "guest memory";
  }
  std::ofstream(bundle + "/.suspend.vmstate.tmp-AbC123.keep") << "not a folder of ours";
  const int holder = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  f.configure({{"HV_BUNDLE", bundle}, {"HV_RESUME", f.dir / "resume"}});
  f.service->removeStaleSuspendFolders();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the resume folder's own leftovers go too";
  EXPECT_TRUE(std::filesystem::exists(held + "/ram.bin"));
  EXPECT_TRUE(std::filesystem::exists(bundle + "/.suspend.vmstate.tmp-AbC123.keep"));
  ::close(holder);
}

}  // namespace
}  // namespace pivla
