/*
 * Feeds command lines to the control pipe's dispatcher and compares what follows, as text, with
 * the expected calls and log lines. Most tests call `dispatch` directly through a fixture whose
 * targets start out absent; a test plugs in just the fakes it needs, and these append what reaches
 * them to a list. Commands for the window, seamless mode and game mode are queued, so those tests
 * drain a `TestLoop` before they look. The listener tests run `listen` on its own thread over a
 * real FIFO, which is why the input recorder locks its list and the tests poll it with a time
 * limit.
 */
#include <dirent.h>
// The control pipe's dispatcher: which device calls and listener sleeps each input command makes,
// which lines it rejects and with which message, what it hands to the main queue, and a listener
// fed through a real FIFO by other processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "pivla/settings/MachineSettings.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/control/AgentControl.h"
#include "pivla/window/GameControl.h"
#include "pivla/control/GuestServices.h"
#include "pivla/window/SeamlessControl.h"
#include "pivla/window/WindowControl.h"
#include "pivla/control/tests/StderrCapture.h"
#include "platform/runloop/TestLoop.h"
#include "pivla/RunnerState.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

using testsupport::StderrCapture;

// Every device call and sleep, in order, as text.
class Recorder final : public ControlInput {
 public:
  void key(uint16_t code, bool down) override { add("key " + std::to_string(code) + (down ? " down" : " up")); }
  void pointer(int x, int y, uint8_t b) override {
    add("ptr " + std::to_string(x) + "," + std::to_string(y) + " b" + std::to_string(b));
  }
  void wheel(int d) override { add("wheel " + std::to_string(d)); }
  void sleepMs(int64_t ms) override { add("sleep " + std::to_string(ms)); }
  // Halving makes a mapped position differ from a raw one, so `mouse 100 200` shows up as 50,100
  // while `rawmouse 100 200` stays 100,200.
  std::pair<int, int> mapPointer(int x, int y) override { return {x / 2, y / 2}; }
  // Hands over the events since the last call and leaves the list empty, in one step under the
  // lock, so an event added by the listener thread is neither lost nor seen twice.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;

// An agent at a protocol version; what it was sent, in order.
class FakeAgent final : public AgentControl {
 public:
  bool ready() const override { return true; }
  std::optional<int> guestVersion() const override { return version; }
  // Accepts at whatever version is set, so when a launch is reported as not sent at protocol 3,
  // the dispatcher made that decision and not this fake.
  bool launch(const std::string& file) override {
    sent.push_back(file);
    return true;
  }
  bool requestDisplay(int w, int h, std::optional<int> dpi) override {
    // A missing dpi is noted as "-", which keeps it apart from a number.
    sent.push_back(std::to_string(w) + "x" + std::to_string(h) + "@" + (dpi ? std::to_string(*dpi) : "-"));
    return true;
  }
  uint64_t receivedCount() const override { return 0; }
  void ping(int64_t) override {}
  bool resumeAfterSuspend(int) override { return false; }
  void syncClock() override {}

  int version = 3;
  std::vector<std::string> sent;
};

// The window, seamless mode and game mode, each noting the command that reached it.
class SeenWindow final : public WindowControl {
 public:
  // The list belongs to the test and may be shared with the other fakes, so the order of calls
  // across window, seamless mode and game mode can be checked in one comparison. It must outlive
  // the fake.
  explicit SeenWindow(std::vector<std::string>& seen) : seen(seen) {}
  std::optional<std::pair<int, int>> hostMainScreenPixelSize() const override { return std::nullopt; }
  void setContentSize(int w, int h) override { seen.push_back("winsize " + std::to_string(w) + "x" + std::to_string(h)); }
  void setViewMode(const std::string& m) override { seen.push_back("viewmode " + m); }
  void setCaptured(bool on) override { seen.push_back(std::string("capture ") + (on ? "on" : "off")); }
  void setDisplayQuality(const std::string& q) override { seen.push_back("quality " + q); }
  void setReduceEffects(bool) override {}
  void setFullScreenScale(const std::string& s) override { seen.push_back("fsscale " + s); }
  std::string cursorReport(const std::optional<std::string>&) override { return ""; }
  void application(const std::string&) override {}
  std::optional<std::string> clickToolsOverlayHide() override { return std::nullopt; }
  void showResumeWarning(const std::string&) override {}
  std::optional<davoz::SuspendDisplayState> suspendDisplayState() override { return std::nullopt; }
  std::vector<std::string>& seen;
};

// Notes the first sub-command word, which must exist; the dispatcher rejects a bare `coh` before
// it gets here. `controller` sets the answer to whether seamless mode has a controller.
class SeenSeamless final : public SeamlessControl {
 public:
  explicit SeenSeamless(std::vector<std::string>& seen) : seen(seen) {}
  void command(const std::vector<std::string>& sub) override { seen.push_back("coh " + sub[0]); }
  bool hasController() override { return controller; }
  std::vector<std::string>& seen;
  bool controller = true;
};

// Notes how many words arrived, the command's own name included: `game status now` gives 3.
class SeenGame final : public GameControl {
 public:
  explicit SeenGame(std::vector<std::string>& seen) : seen(seen) {}
  void command(const std::vector<std::string>& t) override { seen.push_back("game " + std::to_string(t.size())); }
  bool active() const override { return false; }
  std::vector<std::string>& seen;
};

struct FIFOFixture {
  std::shared_ptr<Recorder> input = std::make_shared<Recorder>();
  // Every part absent until a test sets it.
  ControlTargets targets;
  // The dispatcher gets a pointer to `targets`, so a part set after construction is found by the
  // next line. `targets` has to stay declared before `fifo` for that pointer to be valid
  // throughout the dispatcher's life.
  ControlFIFO fifo{input, &targets};
  // Each line's events and log.
  std::pair<Events, std::string> run(const std::string& line) {
    // The capture covers this one dispatch, and `take` empties the recorder, so nothing from an
    // earlier line leaks into the result. Work queued for the main loop runs after the capture has
    // ended and is not in the returned log.
    StderrCapture err;
    fifo.dispatch(line);
    return {input->take(), err.text()};
  }
};

TEST(ControlFIFOTest, InputCommandsMakeTheirDeviceCallsAndSleepsInOrder) {
  FIFOFixture f;
  // A tap presses its keys left to right and releases them in reverse, with 20 ms after each step;
  // empty parts are skipped, so `29++56+` means 29 and 56. Tabs and runs of spaces both separate
  // words, a leading plus sign is allowed, and surplus words and a final carriage return are
  // ignored. A click first moves without a button, waits 50 ms, presses, waits 60 ms and releases;
  // x 32767 maps to 16383 because the halving drops the remainder.
  const std::pair<std::string, Events> cases[] = {
      {"key 30 1", {"key 30 down", "sleep 15"}},
      {"key\t+30   0 extra\r", {"key 30 up", "sleep 15"}},
      {"tap 29+56+111", {"key 29 down", "sleep 20", "key 56 down", "sleep 20", "key 111 down", "sleep 20",
                         "key 111 up", "sleep 20", "key 56 up", "sleep 20", "key 29 up", "sleep 20"}},
      {"tap 29++56+", {"key 29 down", "sleep 20", "key 56 down", "sleep 20", "key 56 up", "sleep 20",
                       "key 29 up", "sleep 20"}},
      {"tap 29 56", {"key 29 down", "sleep 20", "key 29 up", "sleep 20"}},
      {"sleep 0", {"sleep 0"}},
      {"sleep 60000", {"sleep 60000"}},
      {"mouse 100 200", {"ptr 50,100 b0"}},
      {"mouse 100 200 7", {"ptr 50,100 b7"}},
      {"rawmouse 100 200 1", {"ptr 100,200 b1"}},
      {"wheel -127", {"wheel -127"}},
      {"click 32767 0", {"ptr 16383,0 b0", "sleep 50", "ptr 16383,0 b1", "sleep 60", "ptr 16383,0 b0"}},
      {"rawclick 10 20", {"ptr 10,20 b0", "sleep 50", "ptr 10,20 b1", "sleep 60", "ptr 10,20 b0"}},
  };
  for (const auto& [line, expected] : cases) {
    auto [events, log] = f.run(line);
    EXPECT_EQ(events, expected) << line;
    // An accepted input command writes nothing to the log.
    EXPECT_EQ(log, "") << line;
  }
}

TEST(ControlFIFOTest, RejectedLinesChangeNothingAndSayWhy) {
  FIFOFixture f;
  const std::string invalid = "[control] geçersiz satır yok sayıldı: ";
  const std::string unknown = "[control] bilinmeyen komut yok sayıldı: ";
  // Several rows sit one step past a limit that the accepted cases reach: 60001 ms against 60000,
  // coordinate 32768 against 32767, button mask 8 against 7, wheel -128 against -127. Key 70000
  // does not fit the 16-bit code. The prefix depends on the first word: a known command with bad
  // arguments is invalid, while a word that does not match exactly, case included, is unknown.
  const std::pair<std::string, std::string> cases[] = {
      {"key 30", invalid},         {"key 70000 1", invalid},      {"key 30 2", invalid},
      {"tap", invalid},            {"tap 29+a", invalid},         {"tap +", invalid},
      {"tap 29+-1", invalid},      {"sleep 60001", invalid},      {"mouse 1 2 8", invalid},
      {"mouse 32768 0", invalid},  {"wheel -128", invalid},       {"click 1", invalid},
      {"winsize 199 600", invalid}, {"viewmode full", invalid},  {"capture yes", invalid},
      {"resolution 1920 1080 99", invalid}, {"quality best", invalid}, {"effects true", invalid},
      {"fsscale 3", invalid},      {"app quit", invalid},         {"toolsui click", invalid},
      {"launch", invalid},         {"screenshot rel.png", invalid}, {"exec  ", invalid},
      {"tools status", invalid},   {"tools status rel", invalid}, {"tools remove /x", invalid},
      {"suspend", invalid},        {"suspend   ", invalid},
      {"tune wfi_poll_us -1", invalid}, {"tune wfi_poll_us 5 6", invalid},
      {"tune wfi_sleep_us 5", invalid}, {"coh", invalid},         {"coh bogus", invalid},
      {"KEY 30 1", unknown},       {"keys 30 1", unknown},        {"\xff 1", unknown},
  };
  for (const auto& [line, prefix] : cases) {
    auto [events, log] = f.run(line);
    EXPECT_TRUE(events.empty()) << line;
    // The whole line is repeated after the prefix, inner and trailing spaces included.
    EXPECT_EQ(log, prefix + line + "\n") << line;
  }
  EXPECT_EQ(f.run("  \t\r").second, "") << "a blank line is ignored silently";
}

// What a hostile writer puts into a rejected line reaches the log escaped, in one line.
TEST(ControlFIFOTest, RejectedLinesAreLoggedWithControlBytesEscaped) {
  FIFOFixture f;
  const std::string invalid = "[control] geçersiz satır yok sayıldı: ";
  const std::string unknown = "[control] bilinmeyen komut yok sayıldı: ";
  // The first row passes its length because the literal would otherwise end at the NUL; the NUL
  // belongs to the first word, so the command is unknown. In the fourth row, C2 9B is a control
  // character encoded in two bytes and both are escaped, while the letter ş and the no-break space
  // pass unchanged. That literal is split so that the digits 31 are not read as part of the hex
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("key\0 1", 6), unknown + "key\\x00 1\n"},
      {"key 1 1\x1b[2J\x1b]0;pwned\x07", invalid + "key 1 1\\x1B[2J\\x1B]0;pwned\\x07\n"},
      {"screenshot rel\x01\x7f", invalid + "screenshot rel\\x01\\x7F\n"},
      {"tap \xc2\x9b""31m ş\xc2\xa0", invalid + "tap \\xC2\\x9B31m ş\xc2\xa0\n"},
      {"x\x0b\x0c\x1f\t\r", unknown + "x\\x0B\\x0C\\x1F\\x09\\x0D\n"},
  };
  for (const auto& [line, log] : cases) EXPECT_EQ(f.run(line).second, log);
}

// A screenshot and a tools answer go only where the controlling process named a whole path; a
// guest run's request and a suspend image are taken as the line names them, relative or not.
class SeenGuest final : public GuestServices {
 public:
  void screenshot(const std::string& path) override { seen.push_back("screenshot " + path); }
  void exec(const std::string& path) override { seen.push_back("exec " + path); }
  void requestUpdateSnapshot() override {}
  std::vector<std::string> seen;
};

TEST(ControlFIFOTest, ScreenshotsNeedAWholePathWhileRunsAndSuspendsTakeAnyPath) {
  FIFOFixture f;
  SeenGuest guest;
  f.targets.guest = &guest;
  // The flag says whether the line is taken, which shows as an empty log. Spaces around an `exec`
  // path are dropped but those inside it are kept, so `exec  /tmp/r/req 2.json ` arrives as
  // `/tmp/r/req 2.json`.
  const std::pair<std::string, bool> cases[] = {
      {"exec /tmp/r/req.json", true},  {"exec  /tmp/r/req 2.json ", true}, {"exec req.json", true},
      {"exec ../r/req.json", true},    {"screenshot /tmp/s.png", true},    {"screenshot s.png", false},
      {"screenshot ./s.png", false},   {"suspend vm.vmstate", true},       {"suspend ./vm", true},
      {"tools status rel", false},
  };
  for (const auto& [line, taken] : cases) {
    const auto log = f.run(line).second;
    EXPECT_EQ(log.empty(), taken) << line << ": " << log;
  }
  // The guest is called during the dispatch itself, so no loop is needed here. The refused
  // screenshots left no entry.
  EXPECT_EQ(guest.seen, (std::vector<std::string>{"exec /tmp/r/req.json", "exec /tmp/r/req 2.json",
                                                  "exec req.json", "exec ../r/req.json",
                                                  "screenshot /tmp/s.png"}));
}

TEST(ControlFIFOTest, SeamlessSubCommandsAreCheckedBeforeAnythingIsScheduled) {
  // The flag is the expected verdict. In `macmove` the sixth argument is refused at 0 and 1001 and
  // accepted at 10, and the last is refused at 0 but may be a fraction such as 16.5. `downhold`
  // accepts 250 and refuses 1001. For `click` offsets, text that is no number passes, as with `x`,
  // whereas a number that is infinite or as large as 1e300 does not; 1e9 is still accepted.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"on"}, true},                        {{"dockmenu", "x"}, true},
      {{"trace"}, false},                    {{"trace", "2"}, true},
      {{"framesync", "2"}, true},            {{"fgpt", "0"}, true},
      {{"fgpt"}, false},                     {{"downhold", "1001"}, false},
      {{"downhold", "250"}, true},           {{"macmove", "1", "0", "0", "0", "0", "0", "10"}, false},
      {{"macmove", "1", "0", "0", "0", "0", "1001", "10"}, false},
      {{"macmove", "1", "0", "0", "0", "0", "10", "0"}, false},
      {{"macmove", "1", "5", "-5", "0", "0", "10", "16.5"}, true},
      {{"macmove", "inf", "0", "0", "0", "0", "10", "10"}, false},
      {{"macmove", "1e300", "0", "0", "0", "0", "10", "10"}, false},
      {{"click", "7"}, true},                {{"click", "7", "3"}, true},
      {{"click"}, false},                    {{"drag", "1", "0", "0", "5", "5", "10", "20", "vis"}, true},
      {{"drag", "1", "0", "0", "5", "5", "10"}, false},
      // Offsets a screen point cannot take.
      {{"click", "7", "1e300", "3"}, false}, {{"click", "7", "3", "-inf"}, false},
      {{"click", "7", "x", "3"}, true},      {{"click", "7", "-1e9", "1e9"}, true},
      {{"drag", "1", "nan", "0", "5", "5", "10", "20"}, false},
      {{"drag", "1", "0", "0", "1e300", "5", "10", "20"}, false},
      {{"macmove", "1", "0", "inf", "0", "0", "10", "10"}, false},
      {{"macmove", "1", "0", "0", "0", "-1e19", "10", "10"}, false},
      {{"focus", "nan"}, false},             {{"max", "-3"}, true},
      {{"screens", "split"}, true},          {{"screens", "split", "x"}, false},
      {{"screens", "auto"}, true},           {{"screens", "wide"}, false},
  };
  for (const auto& [sub, valid] : cases) {
    // The words are joined just to name the failing row in the message.
    std::string text;
    for (const auto& s : sub) text += s + " ";
    EXPECT_EQ(validCoherenceCommand(sub), valid) << text;
  }
}

TEST(ControlFIFOTest, MainQueueCommandsRunInLineOrderOnTheMainQueue) {
  runloop::TestLoop loop;
  FIFOFixture f;
  std::vector<std::string> seen;
  SeenWindow window(seen);
  SeenSeamless seamless(seen);
  SeenGame game(seen);
  f.targets.window = &window;
  f.targets.seamless = &seamless;
  f.targets.game = &game;
  // Two arguments are normalised on the way: `Balanced` arrives in lower case and `1.5x` loses its
  // suffix. The commands go to three different targets, so the shared list also proves that they
  // keep one common order.
  for (const char* line : {"winsize 800 600", "viewmode fit", "capture off", "quality Balanced", "fsscale 1.5x",
                           "coh off", "game status now"}) {
    f.run(line);
  }
  EXPECT_TRUE(seen.empty()) << "nothing runs on the listener";
  loop.runUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"winsize 800x600", "viewmode fit", "capture off", "quality balanced",
                                            "fsscale 1.5", "coh off", "game 3"}));
}

// "on" looks for the controller first, then for an agent at protocol 4; "off" needs no agent.
TEST(ControlFIFOTest, SeamlessOnNeedsAControllerThenAProtocolFourAgent) {
  const std::string refused = "[coh-test] kullanılamıyor (ajan protokol 4 yok)\n";
  // One row sets what is present and what must come of it. The rows without a controller expect an
  // empty log even when the agent is too old or absent: the controller is looked for first, and
  // its absence ends the command before the agent is asked about.
  struct Case {
    std::string line;
    bool controller;
    std::optional<int> agentVersion;  // none: no agent bridge
    std::vector<std::string> seen;
    std::string log;
  } cases[] = {
      {"coh on", true, 4, {"coh on"}, ""},
      {"coh on", true, 5, {"coh on"}, ""},
      {"coh on", true, 3, {}, refused},
      {"coh on", true, std::nullopt, {}, refused},
      {"coh on", false, 3, {}, ""},
      {"coh on", false, std::nullopt, {}, ""},
      {"coh off", true, std::nullopt, {"coh off"}, ""},
  };
  for (const auto& c : cases) {
    runloop::TestLoop loop;
    FIFOFixture f;
    std::vector<std::string> seen;
    SeenSeamless seamless(seen);
    seamless.controller = c.controller;
    FakeAgent agent;
    // Without a version the agent target stays null, which is a different case from an agent that
    // is too old, though both give the same refusal.
    if (c.agentVersion) {
      agent.version = *c.agentVersion;
      f.targets.agent = &agent;
    }
    f.targets.seamless = &seamless;
    // The capture spans the dispatch and the loop, so a message is caught whichever of the two
    // writes it. `run` would stop capturing before the queued work began.
    StderrCapture err;
    f.fifo.dispatch(c.line);
    loop.runUntilIdle();
    EXPECT_EQ(seen, c.seen) << c.line << " " << c.controller << " " << c.agentVersion.value_or(-1);
    EXPECT_EQ(err.text(), c.log) << c.line << " " << c.controller << " " << c.agentVersion.value_or(-1);
  }
}

TEST(ControlFIFOTest, ResolutionAndLaunchReportWhetherTheAgentTookThem) {
  FIFOFixture f;
  // With no agent at all the command is still valid, so it is logged with its outcome, false, and
  // not as a rejected line.
  EXPECT_EQ(f.run("resolution 1920 1080").second, "[control] resolution 1920x1080 dpi=- ajan=false\n");
  EXPECT_EQ(f.run("launch C:\\x.exe").second, "[control] launch C:\\x.exe gönderildi=false\n");

  FakeAgent agent;
  f.targets.agent = &agent;
  // A reference, so raising the version below changes the agent that the dispatcher already points
  // to.
  int& version = agent.version;
  const std::vector<std::string>& sent = agent.sent;
  EXPECT_EQ(f.run("launch  C:\\Program Files\\x.exe ").second,
            "[control] launch C:\\Program Files\\x.exe gönderildi=false\n")
      << "protocol 3 is too old";
  version = 4;
  EXPECT_EQ(f.run("launch  C:\\Program Files\\x.exe ").second,
            "[control] launch C:\\Program Files\\x.exe gönderildi=true\n");
  EXPECT_EQ(f.run("resolution 2560 1600 200 x").second, "[control] resolution 2560x1600 dpi=200 ajan=true\n");
  // One launch is listed although the line was given twice with an agent present: the attempt at
  // protocol 3 never reached it. The surplus `x` after the dpi was ignored.
  EXPECT_EQ(sent, (std::vector<std::string>{"C:\\Program Files\\x.exe", "2560x1600@200"}));
}

TEST(ControlFIFOTest, TuneSetsTheRunningMachinesValuesAndLogsThem) {
  FIFOFixture f;
  const std::string untuned = "[control] tune wfi_spin_us=7 → makine yok, uygulanmadı\n";
  EXPECT_EQ(f.run("tune wfi_spin_us 7").second, untuned) << "no machine, nothing to tune";
  // An empty runner state counts the same as none: the request is echoed, but nothing is applied.
  RunnerState run;
  f.targets.run = &run;
  EXPECT_EQ(f.run("tune wfi_spin_us 7").second, untuned) << "not yet running";
  // The machine starts with a poll slice of 300 us, so the first row can show that tuning the spin
  // time leaves the other value alone.
  auto machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1,
                                          pivla::settings::readMonitorSettings({{"HV_WFI_POLL_US", "300"}}));
  run.setMachine(machine);
  // The log repeats the number asked for and then both values in force. Requests are clamped: a
  // poll of 10 becomes 50 and 500000 becomes 100000, while a spin of 5000 becomes 1000. The rows
  // build on each other, so their order matters.
  const std::pair<const char*, const char*> cases[] = {
      {"tune wfi_spin_us 7", "[control] tune wfi_spin_us=7 → poll=300us spin=7us\n"},
      {"tune wfi_poll_us 10", "[control] tune wfi_poll_us=10 → poll=50us spin=7us\n"},
      {"tune wfi_spin_us 5000", "[control] tune wfi_spin_us=5000 → poll=50us spin=1000us\n"},
      {"tune wfi_poll_us 500000", "[control] tune wfi_poll_us=500000 → poll=100000us spin=1000us\n"},
  };
  for (const auto& [line, log] : cases) EXPECT_EQ(f.run(line).second, log) << line;
  // The machine keeps nanoseconds: 100000 us is 100,000,000 ns, and 1000 us is 1,000,000 ns.
  EXPECT_EQ(machine->wfiTuning().pollSliceNanos(), 100'000'000u);
  EXPECT_EQ(machine->wfiTuning().spinNanos(), 1'000'000u);
  run.setMachine(nullptr);
}

TEST(ControlFIFOTest, ToolsWithoutAnUpdaterAnswersUnsupportedWithoutFollowingALink) {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir("control-tools");
  const std::string victim = dir / "victim", path = dir / "status.json";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, path);
  // A second link waits at the `.part` name beside the answer, so a writer that goes through such
  // an intermediate file is tested for following links as well.
  std::filesystem::create_symlink(victim, path + ".part");
  FIFOFixture f;
  f.run("tools status   " + path);
  // The answer is written by queued work, so the file must not be read before the loop has run.
  loop.runUntilIdle();
  std::ifstream in(path);
  const auto record = nlohmann::json::parse(in);
  EXPECT_EQ(record, (nlohmann::json{{"agent", false},
                                    {"action", "unsupported"},
                                    {"message", "araç güncelleyici yok (başsız açılış ya da Windows dışı konuk)"}}));
  // The link itself has been replaced by a plain file. Its mode must be exactly 0600, and the
  // link's old target must still hold its text, which writing through either link would have
  // changed.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream v(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(v), {}), "keep");
}

// The listener on a real FIFO: writers come and go, lines arrive in pieces.
TEST(ControlFIFOTest, ListenerReadsLinesFromWritersThatComeAndGo) {
  base::testing::ScratchDir dir("control-listen");
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto input = std::make_shared<Recorder>();
  auto fifo = std::make_shared<ControlFIFO>(input, ControlTargets{});
  // The thread's function holds its own share of the dispatcher and a copy of the path, so neither
  // can vanish while it runs. The stop token's descriptor is what lets `listen` wake up while it
  // waits on the pipe.
  OwnedThread listener("control", [fifo, path](const OwnedThread::StopToken& stop) { fifo->listen(path, stop.fd()); });
  auto write = [&](const std::string& text) {
    // A blocking open for writing waits until the pipe has a reader, so the test needs no delay
    // for the listener to start. The `ASSERT` checks leave just this lambda, not the test.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // The second line is cut in two: one writer leaves after `key 1` and the next supplies ` 0`. The
  // listener must keep the unfinished part when a writer closes, or the key would never be
  // released.
  write("key 1 1\nkey 1");
  write(" 0\r\n");
  write("wheel 3\n");
  Events events;
  // Waits at most about 4 s. Five events are due: a key call and a sleep for each key line, and
  // one for the wheel.
  for (int i = 0; i < 400 && events.size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& e : input->take()) events.push_back(e);
  }
  EXPECT_EQ(events, (Events{"key 1 down", "sleep 15", "key 1 up", "sleep 15", "wheel 3"}));
}

// One line into the pipe at `path` from a writer that opens and closes its end; it waits for a
// reader without blocking, so a listener that never opens the pipe fails the test.
bool writeWhenRead(const std::string& path, const std::string& text) {
  // Gives the listener about 20 s to open the pipe, in steps of 10 ms.
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      // A partial write counts as failure, so true means the complete text is in the pipe.
      return whole;
    }
    if (errno != ENXIO) return false;  // ENXIO: no reader yet
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls until at least `count` events have come or about 10 s have passed. It can return fewer or
// more than asked for, so callers compare the whole list.
Events waitForEvents(Recorder& input, size_t count) {
  Events events;
  for (int i = 0; i < 1000 && events.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& e : input.take()) events.push_back(e);
  }
  return events;
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A controlling process removes the pipe and makes it again, or leaves something else there for a
// while: the listener follows the path to the new pipe, saying so once for each change.
TEST(ControlFIFOTest, ListenerFollowsAPipeRemovedAndMadeAgain) {
  base::testing::ScratchDir dir("control-remade");
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  StderrCapture err;
  auto input = std::make_shared<Recorder>();
  auto fifo = std::make_shared<ControlFIFO>(input, ControlTargets{});
  OwnedThread listener("control", [fifo, path](const OwnedThread::StopToken& stop) { fifo->listen(path, stop.fd()); });
  ASSERT_TRUE(writeWhenRead(path, "wheel 1\nwheel"));  // the partial line dies with its pipe
  // Waiting for the event first makes sure that the line was read before the pipe is unlinked.
  EXPECT_EQ(waitForEvents(*input, 1), (Events{"wheel 1"}));

  const std::string reopened = "[control] FIFO yeniden oluşturulmuş, yeniden dinleniyor: " + path + "\n";
  const std::string gone = "[control] FIFO kaldırılmış; yeniden oluşturulunca dinlenecek: " + path + "\n";
  const std::string refused = "[control] FIFO değil, dinlenmiyor: " + path + " (FIFO değil, normal dosya)\n";
  // Removed and made again at once.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE(writeWhenRead(path, "wheel 2\n"));
  // The unfinished `wheel` from the old pipe must not be put in front of this line, unlike a part
  // left by a writer on a pipe that stays.
  EXPECT_EQ(waitForEvents(*input, 1), (Events{"wheel 2"}));

  // Gone for a while, then a plain file, then a pipe anyone may write into, then a proper pipe.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Each state is held until its message appears; moving on sooner could let the listener miss it,
  // and the counts at the end would not match.
  ASSERT_TRUE(err.waitFor(gone));
  std::ofstream(path) << "not a pipe";
  ASSERT_TRUE(err.waitFor(refused));
  const std::string open = dir / "open";
  ASSERT_EQ(::mkfifo(open.c_str(), 0600), 0);
  // The mode is set with `chmod` because the umask may strip bits from the mode given to `mkfifo`.
  // The pipe is prepared under another name and renamed into place, so the path goes straight from
  // plain file to open pipe, with no moment at which it is missing or has mode 0600.
  ASSERT_EQ(::chmod(open.c_str(), 0622), 0);
  ASSERT_EQ(::rename(open.c_str(), path.c_str()), 0);
  const int early = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_EQ(early, -1) << "no reader on a pipe others may write into";
  if (early >= 0) ::close(early);
  // The same pipe becomes acceptable once its mode is tightened; it does not have to be made
  // again.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(writeWhenRead(path, "wheel 3\n"));
  EXPECT_EQ(waitForEvents(*input, 1), (Events{"wheel 3"}));
  // The thread is joined before the log is read, so no further line can arrive during the
  // counting.
  listener.stop();

  const std::string log = err.text();
  // Twice: after the immediate replacement and after the mode was tightened. `gone` belongs to the
  // longer absence, and `refused` names the plain file, so a refusal of the open pipe with another
  // reason does not count here.
  EXPECT_EQ(occurrences(log, reopened), 2u) << log;
  EXPECT_EQ(occurrences(log, gone), 1u) << log;
  EXPECT_EQ(occurrences(log, refused), 1u) << log;
}

// Counts this process's open descriptors, leaving out the dot entries. The one used to read the
// directory is included in each count, so it cancels out when two counts are compared.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Stopped while it waits for a writer, or in the pause after a writer left, the listener wakes,
// closes its end of the pipe and is joined.
TEST(ControlFIFOTest, StoppingTheListenerJoinsItAndClosesThePipe) {
  base::testing::ScratchDir dir("control-stop");
  const std::string path = dir / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int before = openDescriptors();
  // Even rounds stop a listener that has had no writer, at whatever point it has reached; odd
  // rounds stop it after a writer has left. Thirty rounds vary the timing and let a descriptor
  // leak show.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto input = std::make_shared<Recorder>();
    auto fifo = std::make_shared<ControlFIFO>(input, ControlTargets{});
    auto listener = std::make_shared<OwnedThread>(
        "control", [fifo, path](const OwnedThread::StopToken& stop) { fifo->listen(path, stop.fd()); });
    if (round % 2) {
      // A writer comes and goes: its line is served before the stop.
      const int fd = ::open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "wheel 1\n", 8), 8);
      ::close(fd);
      Events events;
      for (int i = 0; i < 400 && events.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        events = input->take();
      }
      EXPECT_EQ(events, (Events{"wheel 1"}));
    }
    listener->stop();
    EXPECT_TRUE(listener->finished());
    listener.reset();  // with it goes its stop descriptor
    // `input` and `fifo` are still alive here, so the count also shows that the dispatcher keeps
    // no descriptor once `listen` has returned.
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace pivla

namespace pivla {
namespace {

using testsupport::StderrCapture;

// Only the user's own FIFO, reached without a link and writable by no one else, is listened on.
TEST(ControlFIFOTest, StartRefusesAnythingButTheUsersOwnPrivateFIFO) {
  base::testing::ScratchDir dir("control-start");
  const std::string file = dir / "file", fifo = dir / "fifo", link = dir / "link", open = dir / "open";
  std::ofstream(file) << "x";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(fifo, link);
  ASSERT_EQ(::mkfifo(open.c_str(), 0600), 0);
  // Set separately because the umask could remove the group and other write bits that this case
  // depends on.
  ASSERT_EQ(::chmod(open.c_str(), 0622), 0);
  // Each path fails for one reason, and the message must name it. The link points to a FIFO that
  // would be accepted under its own name, so the link alone causes the refusal.
  for (const auto& [path, why] : {std::pair{file, "FIFO değil, normal dosya"}, std::pair{link, "sembolik bağ"},
                                   std::pair{open, "grup ya da başkaları yazabilir (izinler 0622)"}}) {
    StderrCapture err;
    EXPECT_EQ(ControlFIFO::start(path, nullptr, nullptr, {}), nullptr);
    EXPECT_EQ(err.text(), "[control] FIFO değil, dinlenmiyor: " + path + " (" + why + ")\n");
  }
  // Nothing there: a FIFO is made with mode 0600 and listened on.
  const std::string fresh = dir / "fresh";
  {
    StderrCapture err;
    auto listener = ControlFIFO::start(fresh, nullptr, nullptr, {});
    ASSERT_NE(listener, nullptr);
    // Leaves the new thread time to run, so that an unexpected message from it would fall within
    // the capture.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(err.text(), "[control] dinleniyor: " + fresh + "\n");
    listener->stop();
  }
  struct stat st {};
  // `lstat` looks at the entry itself, so a link to a FIFO would not pass. The mask removes the
  // file type bits and leaves the permissions, which must be exactly 0600.
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pivla
