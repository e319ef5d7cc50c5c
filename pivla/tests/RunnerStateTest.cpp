#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/Semaphore.h"
#include "base/SerialQueue.h"
#include "base/Worker.h"
#include "base/testing/Threads.h"
#include "pivla/ProcessExit.h"
#include "pivla/RunnerState.h"
#include "pivla/UEFIBoot.h"
#include "pivla/control/ControlTargets.h"
#include "pivla/control/ResumeHealthCheck.h"
#include "vmm/assembly/UEFIBoard.h"
#include "vmm/display/vdisplay/VDisplayPCI.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/PL011.h"

namespace pivla {
namespace {

using namespace std::chrono_literals;

using base::testing::threadsNamed;
using base::testing::threadsSettleAt;

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// A body blocked in an hour's sleep, in a poll on a descriptor nobody writes to, or already
// returned: stop() wakes it and joins it, over and over.
TEST(OwnedThreadTest, StopWakesABlockedBodyAndJoinsIt) {
  enum class Wait { sleep, poll, none };
  const int before = threadsNamed("owned-test");
  for (Wait wait : {Wait::sleep, Wait::poll, Wait::none}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      Pipe idle;
      std::atomic<bool> entered{false}, woke{false};
      auto thread = std::make_unique<OwnedThread>("owned-test", [&](const OwnedThread::StopToken& stop) {
        entered = true;
        if (wait == Wait::sleep) {
          woke = !stop.sleepFor(3600);
        } else if (wait == Wait::poll) {
          pollfd fds[2] = {{idle.r, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
          woke = ::poll(fds, 2, -1) == 1 && (fds[1].revents & POLLIN) && stop.requested();
        } else {
          woke = true;
        }
      });
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
      thread->stop();
      EXPECT_TRUE(thread->finished());
      EXPECT_TRUE(woke);
      thread.reset();
      // A joined thread's task entry can outlive the join for a moment: the kernel wakes the
      // joiner while the thread is still exiting.
      EXPECT_TRUE(threadsSettleAt("owned-test", before))
          << threadsNamed("owned-test") << " threads left, " << before << " before";
    }
  }
}

// The last owner may be released on the thread itself: it does not join itself, and the
// process's reaper joins it once it returns (busy with that join until then).
TEST(OwnedThreadTest, ReleasedOnItsOwnThreadIsJoinedByTheReaper) {
  auto holder = std::make_shared<std::shared_ptr<OwnedThread>>();
  base::Semaphore go, dropped, release;
  std::atomic<bool> done{false};
  *holder = std::make_shared<OwnedThread>("owned-self", [holder, &go, &dropped, &release, &done](const OwnedThread::StopToken&) {
    go.wait();
    holder->reset();  // the destructor runs here, on the thread
    dropped.signal();
    release.wait();
    done = true;
  });
  std::weak_ptr<OwnedThread> weak = *holder;
  go.signal();
  ASSERT_TRUE(dropped.waitFor(10));
  EXPECT_TRUE(weak.expired());
  base::Semaphore reaped;
  std::atomic<bool> doneWhenReaped{false};
  base::Worker::reaper().async([&] {
    doneWhenReaped = done.load();
    reaped.signal();
  });
  EXPECT_FALSE(reaped.waitFor(0.2));
  release.signal();
  ASSERT_TRUE(reaped.waitFor(10));
  EXPECT_TRUE(doneWhenReaped.load());
  EXPECT_TRUE(threadsSettleAt("owned-self", 0));
}

// The exit path stops every owned thread and joins those that end, but not the caller, not a
// thread that waits in the exit path itself, and not one that ignores the request past the
// limit; those stay owned.
TEST(RunnerThreadsTest, StopJoinsWhatEndsAndLeavesTheCallerAndTheWaitingOnes) {
  RunnerState state;
  std::atomic<bool> release{false};
  auto sleeper = std::make_shared<OwnedThread>("rt-sleeper", [](const OwnedThread::StopToken& stop) { stop.sleepFor(3600); });
  auto waiter = std::make_shared<OwnedThread>("rt-waiter", [&state, &release](const OwnedThread::StopToken&) {
    state.markWaitingInExit();
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto deaf = std::make_shared<OwnedThread>("rt-deaf", [&release](const OwnedThread::StopToken&) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  state.ownThread(sleeper);
  state.ownThread(waiter);
  state.ownThread(deaf);
  std::weak_ptr<OwnedThread> sleeperWeak = sleeper, waiterWeak = waiter;
  sleeper.reset();
  waiter.reset();
  deaf.reset();
  ASSERT_TRUE(threadsSettleAt("rt-waiter", 1));

  // The caller is an owned thread too, the one that took the exit.
  std::atomic<int> left{-1};
  auto caller = std::make_shared<OwnedThread>("rt-caller", [&state, &left](const OwnedThread::StopToken&) {
    left = state.stopThreads(0.3);
  });
  state.ownThread(caller);
  ASSERT_TRUE(eventually([&] { return left.load() >= 0; }));
  EXPECT_EQ(left.load(), 2);  // the waiting one and the deaf one
  EXPECT_TRUE(threadsSettleAt("rt-sleeper", 0));  // joined; its entry may linger
  EXPECT_TRUE(sleeperWeak.expired());
  EXPECT_FALSE(waiterWeak.expired());  // still running, still owned

  release = true;
  caller->stop();
  ASSERT_TRUE(eventually([] { return threadsNamed("rt-waiter") + threadsNamed("rt-deaf") == 0; }));
  EXPECT_EQ(state.stopThreads(5), 0);
  EXPECT_TRUE(waiterWeak.expired());
}

// A process about to end through the runner's exit, taken on the main thread or on a runner
// thread: a runner thread asleep, the boot thread running vCPU 0 of a two-vCPU machine, and the
// frame presenter. The ended threads say so on standard error a little after they were stopped,
// so an exit that did not wait for them ends the process first; the exit's caller then counts
// the vCPU and frame threads still there.
[[noreturn]] void exitWithTheRunnerRunning(bool fromRunnerThread) {
  RunnerState state;
  state.ownThread(std::make_shared<OwnedThread>("exit-sleeper", [](const OwnedThread::StopToken& stop) {
    stop.sleepFor(3600);
    std::this_thread::sleep_for(100ms);
    std::fprintf(stderr, "runner thread ended\n");
  }));
  std::atomic<bool> running{false};
  state.ownBootThread(std::make_shared<OwnedThread>("exit-boot", [&state, &running](const OwnedThread::StopToken&) {
    auto machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 2);
    const uint32_t spin[] = {0x14000000};  // b .
    machine->loadWords(spin, davoz::VirtMap::ram);
    state.setMachine(machine);
    running = true;
    const auto stop = machine->run(davoz::VirtMap::ram, 0, INT64_MAX, true);
    std::this_thread::sleep_for(100ms);
    std::fprintf(stderr, "boot run ended: %s\n", stop.toString().c_str());
  }));
  state.frames();
  while (!running) std::this_thread::sleep_for(1ms);
  auto leave = [&state] {
    state.beginExit();
    std::fprintf(stderr, "left: vcpu1 %d, frames %d\n", threadsNamed("vcpu1"), threadsNamed("frames"));
    endRunnerProcess(7);
  };
  if (!fromRunnerThread) leave();
  state.ownThread(std::make_shared<OwnedThread>("exit-caller", [leave](const OwnedThread::StopToken&) { leave(); }));
  for (;;) std::this_thread::sleep_for(1h);
}

TEST(RunnerExitTest, TheExitStopsAndJoinsTheRunnerThreadsTheVCPUsAndTheFramePresenter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* expected = "runner thread ended\n.*boot run ended: stopped\n.*left: vcpu1 0, frames 0\n";
  EXPECT_EXIT(exitWithTheRunnerRunning(false), ::testing::ExitedWithCode(7), expected);
  EXPECT_EXIT(exitWithTheRunnerRunning(true), ::testing::ExitedWithCode(7), expected);
}

// Each run keeps its own exit settings: a fresh state saves no variable store and waits 60 s, and
// a limit past the longest one is taken as that.
TEST(RunnerExitTest, EachRunKeepsItsOwnExitSettings) {
  RunnerState fresh;
  EXPECT_EQ(fresh.exitSettings().varsPath, std::nullopt);
  EXPECT_EQ(fresh.exitSettings().shutdownLimitSeconds, 60);
  RunnerState run;
  setExitSettings(run, "/vm/vars.fd", 1e12);
  EXPECT_EQ(run.exitSettings().varsPath, std::optional<std::string>("/vm/vars.fd"));
  EXPECT_EQ(run.exitSettings().shutdownLimitSeconds, maxShutdownTimeoutSeconds);
  setExitSettings(run, std::nullopt, 2.5);
  EXPECT_EQ(run.exitSettings().varsPath, std::nullopt);
  EXPECT_EQ(run.exitSettings().shutdownLimitSeconds, 2.5);
  EXPECT_EQ(fresh.exitSettings().shutdownLimitSeconds, 60);
}

// The console pump hands standard input to the UART and, stopped while it waits for input, ends
// at once.
TEST(RunnerThreadsTest, ConsolePumpStopsWhileWaitingForInput) {
  Pipe in;
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(in.r, STDIN_FILENO), STDIN_FILENO);
  auto uart = std::make_shared<davoz::PL011>(0);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    OwnedThread pump("console-test", [uart](const OwnedThread::StopToken& stop) { pumpStdinToConsole(uart, 0.002, stop); });
    ASSERT_EQ(::write(in.w, "ab", 2), 2);
    // UARTFR bit 4 (RXFE) clears once a byte is queued; UARTDR gives them in order.
    ASSERT_TRUE(eventually([&] { return (uart->read(0x18, 4) & 0x10) == 0; }));
    EXPECT_EQ(uart->read(0, 4) & 0xFF, 'a');
    ASSERT_TRUE(eventually([&] { return (uart->read(0x18, 4) & 0x10) == 0; }));
    EXPECT_EQ(uart->read(0, 4) & 0xFF, 'b');
    pump.stop();
    EXPECT_TRUE(pump.finished());
  }
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
}

// Bytes are paced only while the guest polls the UART: with its receive interrupt unmasked a
// whole line arrives at once, however long the pause; masked, the pump waits after each byte, and
// a stop still ends it during that wait.
TEST(RunnerThreadsTest, ConsolePumpPacesOnlyAGuestThatPolls) {
  Pipe in;
  const int savedStdin = ::dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(::dup2(in.r, STDIN_FILENO), STDIN_FILENO);
  const auto queued = [](davoz::PL011& uart) {
    std::string bytes;
    while ((uart.read(davoz::PL011::UARTFR, 4) & 0x10) == 0)
      bytes += static_cast<char>(uart.read(davoz::PL011::UARTDR, 4) & 0xFF);
    return bytes;
  };
  for (const bool byInterrupt : {true, false}) {
    SCOPED_TRACE(byInterrupt);
    auto uart = std::make_shared<davoz::PL011>(0);
    uart->write(davoz::PL011::UARTIMSC, 4, byInterrupt ? davoz::PL011::RXIM : 0);
    EXPECT_EQ(uart->receivesByInterrupt(), byInterrupt);
    OwnedThread pump("console-test", [uart](const OwnedThread::StopToken& stop) { pumpStdinToConsole(uart, 3600, stop); });
    ASSERT_EQ(::write(in.w, "abc", 3), 3);
    std::string got;
    ASSERT_TRUE(eventually([&] {
      got += queued(*uart);
      return got.size() >= (byInterrupt ? 3u : 1u);
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got += queued(*uart);
    EXPECT_EQ(got, byInterrupt ? "abc" : "a");
    pump.stop();
    EXPECT_TRUE(pump.finished());
  }
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
}

// Every firmware frame reaches the window; after a resume, the health check counts those shown
// once the paravirtual display's driver had taken the screen.
TEST(RamfbForwardingTest, FramesReachTheWindowAndCountOnlyOnceTheDisplayDriverIsUp) {
  std::vector<std::pair<int, int>> shown;
  auto window = davoz::FrameSink::calling([&shown](std::span<const uint8_t> pixels, int width, int height) {
    EXPECT_EQ(pixels.size(), static_cast<size_t>(width * height * 4));
    shown.emplace_back(width, height);
  });
  ControlTargets parts;
  ResumeHealthCheck check(parts);
  check.start(false, std::nullopt);
  RunnerState run;
  auto sink = ramfbForwarder(run, check, window);
  const std::vector<uint8_t> pixels(4 * 2 * 4, 0x7F);
  sink->frame(pixels, 4, 2);
  EXPECT_EQ(check.framesSeen(), 0) << "no paravirtual display on the board";

  using Reg = davoz::VDisplayPCI::Reg;
  using HeadReg = davoz::VDisplayPCI::HeadReg;
  auto vdisplay = std::make_shared<davoz::VDisplayPCI>(64, 48, false, false, false);
  davoz::UEFIBoard::Devices devices;
  devices.vdisplay = vdisplay;
  run.setBoard(std::make_shared<davoz::UEFIBoard>(nullptr, devices, davoz::UEFIEntry{}));
  sink->frame(pixels, 4, 2);
  EXPECT_EQ(check.framesSeen(), 0) << "the display's driver has not set a mode yet";

  const std::pair<int, uint32_t> head[] = {{HeadReg::enable, 1}, {HeadReg::width, 64}, {HeadReg::height, 48},
                                           {HeadReg::stride, 256}, {HeadReg::format, davoz::VDisplayPCI::formatXR24},
                                           {HeadReg::fbOffset, 0}, {HeadReg::apply, 1}};
  for (const auto& [reg, value] : head) vdisplay->barWrite(0, Reg::headBase + reg, 4, value);
  ASSERT_TRUE(vdisplay->driverActivated());
  sink->frame(pixels, 4, 2);
  sink->frame(pixels, 2, 4);
  EXPECT_EQ(check.framesSeen(), 2);
  EXPECT_EQ(shown, (std::vector<std::pair<int, int>>{{4, 2}, {4, 2}, {4, 2}, {2, 4}}));
}

// Only a board whose guest has the paravirtual display keeps the firmware picture back for a
// resume; without it the firmware framebuffer is the guest's screen.
TEST(FirmwareFrameTest, AResumeHoldsTheFirmwareFrameBackOnlyBesideTheParavirtualDisplay) {
  for (const bool vdisplay : {false, true}) {
    SCOPED_TRACE(vdisplay);
    davoz::UEFIBoard::Devices devices;
    devices.ramfb = std::make_shared<davoz::Ramfb>(std::weak_ptr<davoz::GuestMemory>());
    if (vdisplay) devices.vdisplay = std::make_shared<davoz::VDisplayPCI>(64, 48, false, false, false);
    const davoz::UEFIBoard board(nullptr, devices, davoz::UEFIEntry{});
    holdFirmwareFrameForResume(board);
    EXPECT_EQ(devices.ramfb->paused(), vdisplay);
  }
}

}  // namespace
}  // namespace pivla
