/*
 * Exercises queues, run-loop timers, dispatch sources, groups and display links, mostly on a
 * virtual loop whose time moves only as the test drives it. Blocks record into locals, the test's
 * own thread drives the loop, and the records are then compared. Counters written on queue threads
 * are atomic, while plain containers are read only once the loop has settled. Signals, child
 * processes and folder events are real, so those tests wait for the event with runUntil. The last
 * two tests use host loops with real threads and real time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/Semaphore.h"
#include "base/SerialQueue.h"
#include "base/Worker.h"
#include "base/testing/Threads.h"
#include "base/testing/ScratchDir.h"
#include "platform/runloop/DispatchGroup.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "platform/runloop/DisplayLink.h"
#include "platform/runloop/TestLoop.h"
#include "platform/runloop/Timer.h"

extern char** environ;

namespace runloop {
namespace {

// Starts a program found through PATH; the caller has to collect it with waitpid. The argv
// pointers borrow the strings in args, which outlive the call, and the list must end in a null
// pointer. A failed start is reported with EXPECT because ASSERT needs a function returning void.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(RunLoop, QueuesRunWorkInSubmissionOrder) {
  TestLoop loop;
  auto serial = DispatchQueue::makeSerial("test.fifo");
  std::vector<int> onSerial, onMain;
  for (int i = 0; i < 100; ++i) {
    // i is captured by value because the block may run after the loop variable has moved on.
    serial->async([&, i] { onSerial.push_back(i); });
    DispatchQueue::main()->async([&, i] { onMain.push_back(i); });
  }
  // onSerial has no lock: settling waits for the busy queue, and only then does this thread read
  // the vector.
  loop.runUntilIdle();
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[size_t(i)] = i;
  EXPECT_EQ(onSerial, expected);
  EXPECT_EQ(onMain, expected);
}

TEST(RunLoop, SyncWaitsForEverythingQueuedBefore) {
  TestLoop loop;
  auto serial = DispatchQueue::makeSerial("test.barrier");
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) serial->async([&] { done.fetch_add(1); });
  // The queue is serial, so this block runs after the 50 before it, and the count it returns is
  // final without the loop being driven.
  int seen = serial->syncValue<int>([&] { return done.load(); });
  EXPECT_EQ(seen, 50);
}

TEST(RunLoop, WorkerSyncOntoMainQueueRunsWhileTheLoopDrivesIt) {
  TestLoop loop;
  auto worker = DispatchQueue::makeSerial("test.worker");
  std::atomic<bool> ranOnMain{false}, finished{false};
  worker->async([&] {
    DispatchQueue::main()->sync([&] { ranOnMain = isMainThread(); });
    finished = true;
  });
  // The worker is blocked in sync until this thread runs the main queue, so a plain wait here
  // would deadlock. finished is set after ranOnMain, which makes the later check of ranOnMain
  // final.
  ASSERT_TRUE(loop.runUntil([&] { return finished.load(); }, 1));
  EXPECT_TRUE(ranOnMain);
}

TEST(RunLoopDeathTest, MainQueueSyncFromTheMainThreadAborts) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DispatchQueue::main()->sync([] {}), "sync onto the main queue");
}

TEST(RunLoop, DelayedWorkWaitsForVirtualTimeAndCancelledWorkNeverRuns) {
  TestLoop loop;
  auto serial = DispatchQueue::makeSerial("test.delay");
  std::atomic<int> ran{0};
  serial->asyncAfter(1.0, [&] { ran.fetch_add(1); });
  auto cancelled = serial->asyncAfter(0.5, [&] { ran.fetch_add(100); });
  auto onMain = DispatchQueue::main()->asyncAfter(2.0, [&] { ran.fetch_add(10); });
  cancelled->cancel();
  // The weights 1, 10 and 100 let the sum tell which blocks ran: 0 just before 1 s, 1 at 1 s, 11
  // at 2 s. A sum of 100 or more would betray the cancelled block.
  loop.advance(0.999);
  EXPECT_EQ(ran.load(), 0);
  loop.advance(0.001);
  EXPECT_EQ(ran.load(), 1);
  loop.advance(1.0);
  EXPECT_EQ(ran.load(), 11);
}

TEST(RunLoop, CommonModeTimerFiresInsideANestedTrackingLoopAndDefaultModeWaits) {
  TestLoop loop;
  std::vector<std::string> log;
  auto common = Timer::make(1.0, false, [&](Timer&) { log.push_back("common"); });
  auto plain = Timer::make(1.0, false, [&](Timer&) { log.push_back("default"); });
  RunLoop::main().add(common, RunLoopMode::common);
  RunLoop::main().add(plain, RunLoopMode::defaultMode);
  DispatchQueue::main()->async([&] {
    log.push_back("tracking");
    // Both timers are due at 1 s, inside this nested run that lasts until 3 s. The common one
    // fires during it; the default one, though overdue, has to wait until tracking ends, hence the
    // order of the log.
    RunLoop::main().runMode(RunLoopMode::eventTracking, 3.0);
    log.push_back("tracking ended");
  });
  loop.advance(5);
  EXPECT_EQ(log, (std::vector<std::string>{"tracking", "common", "tracking ended", "default"}));
}

TEST(RunLoop, RepeatingTimerKeepsItsPeriodUntilInvalidated) {
  TestLoop loop;
  int fired = 0;
  auto t = Timer::make(0.5, true, [&](Timer& self) {
    // Invalidating from inside the block works because Timer::fire calls a copy of the block
    // without holding the timer's lock.
    if (++fired == 4) self.invalidate();
  });
  RunLoop::main().add(t, RunLoopMode::common);
  // Firings at 0.5 s and 1.0 s fall within 1.25 s; those at 1.5 s and 2.0 s bring the count to 4,
  // and the remaining time adds none.
  loop.advance(1.25);
  EXPECT_EQ(fired, 2);
  loop.advance(10);
  EXPECT_EQ(fired, 4);
  EXPECT_FALSE(t->isValid());
}

TEST(RunLoop, TimerSourceRepeatsAndStopsAtCancel) {
  TestLoop loop;
  auto queue = DispatchQueue::makeSerial("test.timer-source");
  std::atomic<int> fired{0};
  auto source = DispatchSource::makeTimerSource(queue);
  source->setEventHandler([&] { fired.fetch_add(1); });
  source->schedule(1.0, 1.0, 0.001);
  source->resume();
  // Stopping at 3.5 s, halfway between two firings, keeps the expected count of 3 away from a
  // deadline.
  loop.advance(3.5);
  EXPECT_EQ(fired.load(), 3);
  source->cancel();
  loop.advance(5);
  EXPECT_EQ(fired.load(), 3);
}

TEST(RunLoop, SignalSourceSeesSigterm) {
  TestLoop loop;
  std::atomic<int> seen{0};
  uint64_t data = 0;
  auto source = DispatchSource::makeSignalSource(SIGTERM, DispatchQueue::main());
  ASSERT_NE(source, nullptr);
  source->setEventHandler([&] {
    seen.fetch_add(1);
    // A plain variable is enough for data, since the handler runs on the main queue and so on the
    // thread that reads it below.
    data = source->data();
  });
  source->resume();
  // SIGTERM by default ends the process, so the source has to be resumed before the signal is
  // sent.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(loop.runUntil([&] { return seen.load() > 0; }, 1));
  EXPECT_EQ(data, 1u);
  source->cancel();
}

TEST(RunLoop, ProcessSourceSeesARealChildExit) {
  TestLoop loop;
  pid_t pid = spawn({"sleep", "3600"});
  std::atomic<bool> exited{false};
  auto source = DispatchSource::makeProcessSource(pid, DispatchQueue::main());
  source->setEventHandler([&] { exited = true; });
  source->resume();
  // Settling with the child still alive shows that the source does not report an exit merely
  // because it was resumed.
  loop.runUntilIdle();
  EXPECT_FALSE(exited);  // the child sleeps until it is killed, whatever the test's input is
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(loop.runUntil([&] { return exited.load(); }, 1));
  int status = 0;
  // The source has only observed the exit: waitpid still finds the child, and this call is what
  // removes the zombie.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  source->cancel();
}

TEST(RunLoop, FolderSourceSeesAnotherProcessRename) {
  TestLoop loop;
  base::testing::ScratchDir dir("runloop-folder");
  base::testing::ScratchDir outside("runloop-outside");
  // The file is written outside the watched folder, so its creation raises no event there. The
  // temporary stream closes at the end of the statement, before mv starts.
  std::ofstream(outside / "request.tmp") << "1\n";
  auto queue = DispatchQueue::makeSerial("test.folder");
  std::atomic<int> events{0};
  auto source = DispatchSource::makeFileSystemObjectSource(dir.path(), queue);
  ASSERT_NE(source, nullptr);
  source->setEventHandler([&] { events.fetch_add(1); });
  source->resume();
  pid_t pid = spawn({"mv", outside / "request.tmp", dir / "request"});
  ASSERT_TRUE(loop.runUntil([&] { return events.load() > 0; }, 1));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  source->cancel();
  // A folder that cannot be opened gives a null source, which callers have to check for.
  EXPECT_EQ(DispatchSource::makeFileSystemObjectSource(dir / "missing", queue), nullptr);
}

TEST(RunLoop, RunUntilNamesAQueueThatStaysBusy) {
  TestLoop loop;
  // 50 ms of real time replaces the default minute, so the stall is found quickly.
  loop.limits.busyBoundNanos = 50'000'000;
  auto queue = DispatchQueue::makeSerial("test.stuck");
  base::Semaphore release, finished;
  queue->async([&] {
    release.wait();
    finished.signal();
  });
  // The condition never holds, so this returns only by failing, and the blocked queue has to be
  // the reason given rather than the 10 s limit.
  auto result = loop.runUntil([] { return false; }, 10);
  release.signal();
  // The work item still touches the semaphores after it wakes: let it end before they go.
  finished.wait();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("test.stuck"), std::string::npos) << result.message;
}

TEST(RunLoop, TimeDoesNotJumpOverRunningWork) {
  TestLoop loop;
  auto queue = DispatchQueue::makeSerial("test.slow");
  base::Semaphore started, release;
  std::atomic<double> atStart{0}, atEnd{0};
  queue->async([&] {
    atStart = loop.now();
    started.signal();
    release.wait();
    atEnd = loop.now();
  });
  // A helper thread lets the work finish while the loop is waiting with a timer pending.
  std::thread helper([&] {
    // Waiting for started ensures atStart is recorded before the item is let go.
    started.wait();
    release.signal();
  });
  std::atomic<bool> late{false};
  DispatchQueue::main()->asyncAfter(1.0, [&] { late = true; });
  ASSERT_TRUE(loop.runUntil([&] { return late.load(); }, 2));
  helper.join();
  // Both are virtual times. Had the clock jumped to the pending 1 s timer while the item was
  // blocked, atEnd would be 1 s past atStart.
  EXPECT_EQ(atStart.load(), atEnd.load());
}

TEST(RunLoop, GroupWaitUsesTheLoopClock) {
  TestLoop loop;
  auto group = DispatchGroup::make();
  group->enter();
  double before = loop.now();
  // The enter above has no leave yet, so the wait can only time out, and it must use up exactly 2
  // s of virtual time.
  EXPECT_FALSE(group->wait(2.0));
  EXPECT_DOUBLE_EQ(loop.now() - before, 2.0);
  auto queue = DispatchQueue::makeSerial("test.group");
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) group->async(queue, [&] { done.fetch_add(1); });
  bool notified = false;
  group->notify(DispatchQueue::main(), [&] { notified = true; });
  // This leave balances the first enter. It runs on the main queue 1 s later, so the wait below
  // succeeds only if waiting on the main thread keeps the loop moving.
  DispatchQueue::main()->asyncAfter(1.0, [&] { group->leave(); });
  EXPECT_TRUE(group->wait(60));
  EXPECT_EQ(done.load(), 5);
  loop.runUntilIdle();
  EXPECT_TRUE(notified);
}

TEST(RunLoop, DisplayLinkTicksAtTheDisplayRate) {
  TestLoop loop;
  int frames = 0;
  double lastDuration = 0;
  auto link = DisplayLink::make([&](DisplayLink& l) {
    ++frames;
    lastDuration = l.targetTimestamp() - l.timestamp();
  });
  link->add(RunLoopMode::common);
  // The extra microsecond leaves room for rounding: with a period of 16,666,667 ns the 60th tick
  // falls at 1,000,000,020 ns, just past the second.
  loop.advance(1.0 + 1e-6);
  EXPECT_EQ(frames, 60);
  EXPECT_NEAR(lastDuration, 1.0 / 60, 1e-9);
  link->setPaused(true);
  loop.advance(1.0);
  EXPECT_EQ(frames, 60);
  link->invalidate();
}

TEST(RunLoop, HostLoopRunsDelayedMainWorkAndStops) {
  // The real loop: a short delay on the host clock ends the run.
  auto host = Loop::makeHost();
  auto previous = Loop::install(host);
  bool ran = false;
  DispatchQueue::main()->asyncAfter(0.01, [&] {
    ran = true;
    RunLoop::main().stop();
  });
  // run has no time limit, so the stop in the delayed block is what brings control back here.
  RunLoop::main().run();
  // The previous loop is put back before the check so that later tests do not inherit this one.
  Loop::install(previous);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace runloop

namespace runloop {
namespace {

// A timer's block that holds the last reference to its host loop: the loop ends after that
// block, never under it (run under the sanitizers this catches a use after free).
TEST(RunLoop, AHostLoopReleasedByItsOwnTimerEndsAfterThatWork) {
  // Host loops made by earlier tests may still have event threads, so the end of this one is
  // judged against a starting count instead of zero.
  const int eventThreadsBefore = base::testing::threadsNamed("kelto.runloop");
  auto holder = std::make_shared<std::shared_ptr<Loop>>(Loop::makeHost());
  std::weak_ptr<Loop> weak = *holder;
  Loop* raw = holder->get();
  std::promise<void> fired;
  auto done = fired.get_future();
  // The loop is never installed, so holder has the one strong reference the test keeps. The block
  // shares holder, and its reset drops that reference on the event thread itself.
  raw->addTimer(raw->now(), 0, [holder, &fired] {
    holder->reset();
    fired.set_value();
  });
  holder.reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The promise is set after the reset, so once the future is ready the reference is already gone.
  EXPECT_TRUE(weak.expired());
  // The reaper ends the loop off its event thread and joins that thread.
  base::Worker::reaper().sync([] {});
  EXPECT_TRUE(base::testing::threadsSettleAt("kelto.runloop", eventThreadsBefore));
}

}  // namespace
}  // namespace runloop
