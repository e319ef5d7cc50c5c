// The lines the command-line tool and the control centre write into the control pipe, made by
// their own line builders and written by their own FIFO writer, read by the runner's listener:
// each reaches its part with its argument whole (paths with blanks in them too), and none is
// taken for an unknown or invalid line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/testing/ScratchDir.h"
#include "core/cli/CLIControlLines.h"
#include "core/cli/CLIKeys.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "pivla/control/tests/QuietWindow.h"
#include "pivla/control/ControlFIFO.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/GuestServices.h"
#include "pivla/control/SuspendResume.h"
#include "pivla/control/tests/StderrCapture.h"
#include "pivla/window/ToolsControl.h"
#include "pivla/window/WindowControl.h"
#include "platform/runloop/TestLoop.h"
#include "vmm/machine/HVMachine.h"

namespace pivla {
namespace {

// What reached the parts, in order, as text.
class LinesSeen {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class LinesInput final : public ControlInput {
 public:
  explicit LinesInput(LinesSeen& seen) : seen_(seen) {}
  void key(uint16_t code, bool down) override { seen_.add("key " + std::to_string(code) + (down ? " down" : " up")); }
  void pointer(int, int, uint8_t) override { seen_.add("pointer"); }
  void wheel(int) override { seen_.add("wheel"); }
  void sleepMs(int64_t) override {}

 private:
  LinesSeen& seen_;
};

class LinesGuest final : public GuestServices {
 public:
  explicit LinesGuest(LinesSeen& seen) : seen_(seen) {}
  void screenshot(const std::string& path) override { seen_.add("screenshot " + path); }
  void exec(const std::string& requestPath) override { seen_.add("exec " + requestPath); }
  void requestUpdateSnapshot() override { seen_.add("updguard"); }

 private:
  LinesSeen& seen_;
};

class LinesTools final : public ToolsControl {
 public:
  explicit LinesTools(LinesSeen& seen) : seen_(seen) {}
  void install(const std::string& path) override { seen_.add("tools install " + path); }
  void status(const std::string& path) override { seen_.add("tools status " + path); }

 private:
  LinesSeen& seen_;
};

class LinesWindow final : public controltest::QuietWindow {
 public:
  explicit LinesWindow(LinesSeen& seen) : seen_(seen) {}
  void setFullScreenScale(const std::string& s) override { seen_.add("fsscale " + s); }

 private:
  LinesSeen& seen_;
};

// A device the image format does not know: a suspend into a folder is refused there, with the
// ".error" file beside the folder the line named.
class LinesUnsavable : public davoz::MMIODevice {
 public:
  uint64_t base() const override { return 0x0C00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

struct ControlLinesFixture {
  runloop::TestLoop loop;
  base::testing::ScratchDir dir{"control-lines"};
  // A VM folder with blanks in its name, as the library makes them from the VM's name.
  std::string vm = dir / "Benim VM.vm";
  LinesSeen seen;
  LinesGuest guest{seen};
  LinesTools tools{seen};
  LinesWindow window{seen};
  std::shared_ptr<davoz::HVMachine> machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  GuestPause pause{{[this] { return machine; }, nullptr, 0, {}}};
  SuspendService suspend{{}};
  ControlTargets targets;
  ControlFIFO fifo{std::make_shared<LinesInput>(seen), &targets};
  std::string pipe = dir / "control.fifo";

  ControlLinesFixture() {
    std::filesystem::create_directories(vm);
    machine->attach(std::make_shared<LinesUnsavable>());
    suspend.setMachine(machine);
    targets.guest = &guest;
    targets.tools = &tools;
    targets.window = &window;
    targets.pause = &pause;
    targets.suspend = &suspend;
    ::mkfifo(pipe.c_str(), 0600);
  }
  ~ControlLinesFixture() { suspend.setMachine(nullptr); }

  // Writes the lines as the tools do and lets the listener read them; returns the log.
  std::string send(const std::vector<std::string>& lines) {
    testsupport::StderrCapture err;
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    kelto::ExternalKeltoCore::writeFIFO(pipe, lines);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fifo.serve(fd);
    ::close(fd);
    loop.runUntil([&] { return !suspend.inProgress(); }, 30);
    loop.runUntilIdle();
    return err.text();
  }
};

bool takenWhole(const std::string& log) {
  return log.find("geçersiz satır") == std::string::npos && log.find("bilinmeyen komut") == std::string::npos;
}

TEST(ControlLinesTest, EachCommandReachesItsPartWithItsArgumentWhole) {
  ControlLinesFixture f;
  const std::string shot = f.vm + "/ekran 1.png";
  const std::string request = f.vm + "/exec istek.json";
  const std::string record = f.vm + "/araç kaydı.json";
  const struct {
    std::string line;
    std::string reached;
  } cases[] = {
      {kelto::CLIControlLines::screenshot(shot), "screenshot " + shot},
      {kelto::CLIControlLines::exec(request), "exec " + request},
      {kelto::CLIControlLines::tools(true, record), "tools install " + record},
      {kelto::CLIControlLines::tools(false, record), "tools status " + record},
      {kelto::CLIControlLines::fullScreenScale(kelto::VMFullScreenScale::autoScale), "fsscale auto"},
      {kelto::CLIControlLines::fullScreenScale(kelto::VMFullScreenScale::one), "fsscale 1"},
      {kelto::CLIControlLines::fullScreenScale(kelto::VMFullScreenScale::oneAndHalf), "fsscale 1.5"},
      {kelto::CLIControlLines::fullScreenScale(kelto::VMFullScreenScale::two), "fsscale 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string log = f.send({c.line});
    EXPECT_TRUE(takenWhole(log)) << log;
    EXPECT_EQ(f.seen.take(), std::vector<std::string>{c.reached});
  }
}

TEST(ControlLinesTest, PauseResumeAndSuspendReachTheRunnersOwnParts) {
  ControlLinesFixture f;
  std::string log = f.send({kelto::CLIControlLines::pause()});
  EXPECT_TRUE(takenWhole(log)) << log;
  EXPECT_TRUE(f.pause.isPaused());
  EXPECT_TRUE(f.machine->isPaused());
  log = f.send({kelto::CLIControlLines::resume()});
  EXPECT_TRUE(takenWhole(log)) << log;
  EXPECT_FALSE(f.pause.isPaused());

  // The suspend folder the command-line tool and the control centre name: the runner tries that
  // very folder (and here refuses it, for the device it cannot save, beside it).
  const std::string folder = f.vm + "/suspend.vmstate";
  log = f.send({kelto::CLIControlLines::suspend(folder)});
  EXPECT_TRUE(takenWhole(log)) << log;
  EXPECT_TRUE(std::filesystem::exists(folder + ".error")) << log;
}

TEST(ControlLinesTest, KeyChordsAndTypedTextArriveAsTheKeysTheyName) {
  ControlLinesFixture f;
  // One chord per key list entry, pressed in order and let go in reverse.
  std::string log = f.send(kelto::CLIKeys::fifoLines(std::vector<std::string>{"ctrl+alt+delete", "enter"}, 50));
  EXPECT_TRUE(takenWhole(log)) << log;
  EXPECT_EQ(f.seen.take(), (std::vector<std::string>{"key 29 down", "key 56 down", "key 111 down", "key 111 up",
                                                     "key 56 up", "key 29 up", "key 28 down", "key 28 up"}));
  // Text on both layouts: every line is taken, and every key pressed is let go.
  for (auto layout : {kelto::CLIKeyboardLayout::us, kelto::CLIKeyboardLayout::tr}) {
    SCOPED_TRACE(kelto::cliKeyboardLayoutText(layout));
    log = f.send(kelto::CLIKeys::fifoLines("Aa ~\n", layout, 5));
    EXPECT_TRUE(takenWhole(log)) << log;
    const auto events = f.seen.take();
    const auto downs = std::count_if(events.begin(), events.end(),
                                     [](const std::string& e) { return e.ends_with(" down"); });
    EXPECT_GE(downs, 5);
    EXPECT_EQ(size_t(downs) * 2, events.size());
  }
}

}  // namespace
}  // namespace pivla
