/*
 * Runs real programs, mostly small /bin/sh scripts, and checks what the parent sees of them:
 * output, termination, signals and facts read by pid. The Process tests start children through
 * Child::spawn directly or through runAndWait, while the ChildProcess tests need a running
 * TestLoop for the end to be reported. Anything that happens at a time of the kernel's choosing,
 * such as reaping, exec or stopping, is polled with a bounded number of tries. Some tests change
 * process-wide state (descriptors 1 and 2, the TERM action) and put it back before their final
 * checks.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/testing/ScratchDir.h"
#include "platform/proc/ChildProcess.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"
#include "platform/runloop/TestLoop.h"

namespace proc {
namespace {

// Leaves the other fields at Spec's defaults: input from the null device, output and error
// inherited, this process's environment and folder. A test overrides just what it is about.
Spec shell(const std::string& script) {
  Spec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"-c", script};
  return spec;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessTest, ChildGetsExactlyTheGivenEnvironmentAndFolder) {
  base::testing::ScratchDir dir("proc-env");
  Spec spec = shell("env; pwd");
  spec.environment = Environment{{"ONLY", "one value"}, {"EMPTY", ""}};
  spec.workingDirectory = dir.path();
  spec.output = Stream::pipe();
  RunResult r = runAndWait(spec);
  EXPECT_TRUE(r.termination.succeeded());
  std::istringstream lines(r.output);
  // The comparison below is ordered: the env lines come first, EMPTY before ONLY, and the line
  // from pwd comes last.
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) got.push_back(line);
  // sh adds PWD and friends itself; everything else came from the map, and nothing from ours.
  EXPECT_EQ(got, (std::vector<std::string>{"EMPTY=", "ONLY=one value", dir.path()}));
}

TEST(ProcessTest, AbsentEnvironmentIsInherited) {
  ::setenv("PROC_TEST_INHERITED", "yes", 1);
  // The child's shell expands the variable, so the value has to travel through the environment.
  // printf %s adds no newline, which lets the result equal "yes" exactly.
  Spec spec = shell("printf %s \"$PROC_TEST_INHERITED\"");
  spec.output = Stream::pipe();
  EXPECT_EQ(runAndWait(spec).output, "yes");
  EXPECT_EQ(currentEnvironment().at("PROC_TEST_INHERITED"), "yes");
}

TEST(ProcessTest, StreamsGoWhereTheSpecSays) {
  base::testing::ScratchDir dir("proc-streams");
  // O_CLOEXEC closes the original number at exec, so the script can reach the file only through
  // the copies placed on its standard streams.
  int file = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  // Standard input from the null device reads end-of-file at once; output and error share a
  // file descriptor.
  Spec spec = shell("cat; echo out; echo err >&2");
  // Both streams share one open file and therefore one write position, so "err" lands after "out".
  // Two separate opens of the log would each start at offset 0 and overwrite one another.
  spec.output = Stream::descriptor(file);
  spec.error = Stream::descriptor(file);
  EXPECT_TRUE(Child::spawn(spec).wait().succeeded());
  ::close(file);
  EXPECT_EQ(readFile(dir / "log"), "out\nerr\n");

  Spec quiet = shell("echo lost; echo lost >&2; printf kept >&2");
  // RunResult gathers piped streams only, so the discarded output must come back as an empty
  // string while the piped error text arrives complete.
  quiet.output = Stream::nullDevice();
  quiet.error = Stream::pipe();
  RunResult r = runAndWait(quiet);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, "lost\nkept");
}

TEST(ProcessTest, DescriptorsAmongTheStandardOnesCanBeSwapped) {
  // Output to our standard error and error to our standard output: the second dup2 in the child
  // must not see the first one's result.
  int saved[2] = {::dup(1), ::dup(2)};
  // Our descriptor 1 will lead to the pipe out and descriptor 2 to the pipe err. The child's
  // output is given our 2, so "O" must arrive in err and "E" in out.
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ::dup2(out[1], 1);
  ::dup2(err[1], 2);
  Spec spec = shell("printf O; printf E >&2");
  spec.output = Stream::descriptor(2);
  spec.error = Stream::descriptor(1);
  // No expectation is checked until descriptors 1 and 2 are restored: a failure message printed
  // here would go into the pipe and spoil the one-byte reads.
  Termination end = Child::spawn(spec).wait();
  ::dup2(saved[0], 1);
  ::dup2(saved[1], 2);
  // With every write end closed, a read from a pipe that received nothing returns 0 instead of
  // blocking forever.
  for (int fd : {saved[0], saved[1], out[1], err[1]}) ::close(fd);
  // The zeroed buffers supply the terminator that EXPECT_STREQ needs after a single byte has been
  // read.
  char a[8] = {}, b[8] = {};
  EXPECT_EQ(::read(out[0], a, sizeof a), 1);
  EXPECT_EQ(::read(err[0], b, sizeof b), 1);
  ::close(out[0]);
  ::close(err[0]);
  EXPECT_TRUE(end.succeeded());
  EXPECT_STREQ(a, "E");
  EXPECT_STREQ(b, "O");
}

TEST(ProcessTest, PipedInputReachesTheChild) {
  Spec spec;
  spec.executable = "/bin/cat";
  spec.input = Stream::pipe();
  spec.output = Stream::pipe();
  Child child = Child::spawn(spec);
  ASSERT_GE(child.inputPipe(), 0);
  ASSERT_EQ(::write(child.inputPipe(), "hello", 5), 5);
  // cat copies until end-of-file, so the input must be closed before wait(); with it still open,
  // both sides would wait for each other.
  child.closeInputPipe();
  char buffer[16] = {};
  // Blocks until cat has written. Five bytes are far below the size a pipe takes in one piece, so
  // one read gets them all.
  ASSERT_EQ(::read(child.outputPipe(), buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_TRUE(child.wait().succeeded());
}

TEST(ProcessTest, RunAndWaitDrainsBothPipesOfALargeWriter) {
  // 4 MiB to standard error before anything on standard output: reading one pipe to its end
  // first would leave the child stuck on the other.
  Spec spec = shell("head -c 4194304 /dev/zero >&2; head -c 3000000 /dev/zero; exit 7");
  spec.output = Stream::pipe();
  spec.error = Stream::pipe();
  RunResult r = runAndWait(spec);
  EXPECT_EQ(r.error.size(), 4194304u);
  EXPECT_EQ(r.output.size(), 3000000u);
  EXPECT_EQ(r.termination, (Termination{Termination::Reason::exit, 7}));
  EXPECT_EQ(r.termination.code(), 7);
}

TEST(ProcessTest, StartFailuresThrowNamingTheProgram) {
  base::testing::ScratchDir dir("proc-fail");
  // The temporary stream closes the file at the end of this statement. The file is created without
  // execute permission, which is why the second case expects EACCES.
  std::ofstream(dir / "plain") << "not a program\n";
  struct Case {
    std::string executable;
    std::optional<std::string> folder;
    int error;
  } cases[] = {
      {dir / "missing", std::nullopt, ENOENT},
      {dir / "plain", std::nullopt, EACCES},
      {"/bin/true", dir / "no-such-folder", ENOENT},
  };
  // In the last case the program exists and the folder does not, yet the message must still name
  // the program.
  for (const auto& c : cases) {
    Spec spec;
    spec.executable = c.executable;
    spec.workingDirectory = c.folder;
    // The error has to come out of spawn in the parent; a child that started and then exited with
    // a failure code would not pass.
    try {
      Child::spawn(spec);
      ADD_FAILURE() << c.executable << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << c.executable;
      EXPECT_NE(std::string(e.what()).find(c.executable), std::string::npos);
    }
  }
}

TEST(ProcessTest, SignalledChildReportsTheSignalAndCannotBeSignalledAfterReaping) {
  // exec puts sleep in the shell's own process, so the signal reaches sleep itself and not a shell
  // waiting for it.
  Spec spec = shell("exec sleep 30");
  Child child = Child::spawn(spec);
  EXPECT_TRUE(child.signal(SIGTERM));
  Termination end = child.wait();
  EXPECT_EQ(end, (Termination{Termination::Reason::uncaughtSignal, SIGTERM}));
  // SIGTERM is 15 on Linux, so code() gives -15, which cannot be confused with an exit code of 15.
  EXPECT_EQ(end.code(), -SIGTERM);
  EXPECT_FALSE(child.signal(SIGTERM));
}

TEST(ProcessTest, ChildSignalHandlingStartsAtDefaults) {
  // Ignored here, default in the child: a TERM still ends it.
  struct sigaction ignore {}, old{};
  // Ignoring is the setting that matters here: exec resets caught signals to their default by
  // itself, but an ignored signal stays ignored in the new program unless it is reset explicitly.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  Child child = Child::spawn(shell("exec sleep 30"));
  ::sigaction(SIGTERM, &old, nullptr);
  child.signal(SIGTERM);
  // Had TERM stayed ignored, sleep would finish after its 30 seconds with status 0.
  EXPECT_EQ(child.wait().status, SIGTERM);
}

TEST(ProcessTest, DroppedChildIsReapedInTheBackground) {
  pid_t pid;
  {
    // The inner block ends the Child's life without a wait(); only the copied pid is left to look
    // it up by.
    Child child = Child::spawn(shell("exit 0"));
    pid = child.pid();
  }
  // Once reaped the pid no longer exists; a zombie would stay forever.
  bool gone = false;
  // Up to 2000 tries 5 ms apart, so about 10 seconds before the test gives up.
  for (int i = 0; i < 2000 && !gone; ++i) {
    gone = !exists(pid);
    if (!gone) ::usleep(5000);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcessTest, EndArrivesOnTheQueueWithStatusOrSignal) {
  runloop::TestLoop loop;
  struct Case {
    std::string script;
    int signal;  // sent after launch; 0: none
    Termination expected;
  } cases[] = {
      {"exit 3", 0, {Termination::Reason::exit, 3}},
      {"exec sleep 30", SIGKILL, {Termination::Reason::uncaughtSignal, SIGKILL}},
  };
  for (const auto& c : cases) {
    std::optional<Termination> seen;
    // Copied out of the block because the process handle is gone by the time the pid is checked
    // again.
    pid_t pid;
    {
      // The callback writes to seen by reference, so the loop has to deliver the end within this
      // iteration, before seen goes out of scope.
      auto process = ChildProcess::launch(shell(c.script), runloop::DispatchQueue::main(),
                                          [&](const Termination& end) { seen = end; });
      pid = process->pid();
      EXPECT_TRUE(process->isRunning());
      if (c.signal) {
        EXPECT_TRUE(process->signal(c.signal));
      }
      // The launcher lets go; the end still arrives.
    }
    ASSERT_TRUE(loop.runUntil([&] { return seen.has_value(); }, 30)) << c.script;
    EXPECT_EQ(*seen, c.expected) << c.script;
    EXPECT_FALSE(exists(pid)) << "reaped";
  }
}

TEST(ChildProcessTest, SignalAfterTheEndIsRefused) {
  runloop::TestLoop loop;
  bool ended = false;
  auto process = ChildProcess::launch(shell("exit 0"), runloop::DispatchQueue::main(),
                                      [&](const Termination&) { ended = true; });
  // The callback sets the flag, so the checks below run only once the end has been delivered.
  ASSERT_TRUE(loop.runUntil([&] { return ended; }, 30));
  EXPECT_FALSE(process->isRunning());
  EXPECT_FALSE(process->signal(SIGTERM));
}

TEST(ChildProcessTest, PipedStreamsAreRefused) {
  Spec spec = shell("exit 0");
  spec.output = Stream::pipe();
  // The refusal must come from launch itself, so no callback is needed.
  EXPECT_THROW(ChildProcess::launch(spec, runloop::DispatchQueue::main(), nullptr), std::system_error);
}

TEST(ProcFactsTest, StatLinesParse) {
  struct Case {
    const char* line;
    // The command name runs to the last ")": "12 (a) b) T 7 1 1" has the name "a) b", state T and
    // parent 7. A line without a numeric parent is rejected as a whole, while one that stops
    // before the times only leaves those two empty.
    std::optional<StatLine> expected;
  } cases[] = {
      {"12 (a) b) T 7 1 1", StatLine{'T', 7, {}, {}}},
      {"12 (x) Z 1 0", StatLine{'Z', 1, {}, {}}},
      {"1 (sh) S 0 1 1 0 -1", StatLine{'S', 0, {}, {}}},
      {"12 (x)", std::nullopt},
      {"12 (x) S", std::nullopt},
      {"12 (x) S abc", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStat(c.line), c.expected) << c.line;
}

TEST(ProcFactsTest, TimesAreTakenFromTheirFieldsWhenTheLineGoesThatFar) {
  // utime (14) 300, stime (15) 200, starttime (22) 5000; the name holds ") " itself.
  const std::string rest = " S 1 2 3 4 5 6 7 8 9 10 300 200 0 0 20 0 1 0 5000 1000 100";
  struct Case {
    std::string line;
    // The two are independent. The processor time is the sum 300 + 200 = 500 and is absent if
    // either part is missing or malformed; the line with "3x0" still yields its start time of
    // 5000.
    std::optional<uint64_t> cpu, start;
  } cases[] = {
      {"42 (pivla)" + rest, 500, 5000},
      {"42 (a) b (c) d)" + rest, 500, 5000},
      {"42 (pivla) S 1 2 3 4 5 6 7 8 9 10 300", std::nullopt, std::nullopt},
      {"42 (pivla) S 1 2 3 4 5 6 7 8 9 10 3x0 200 0 0 20 0 1 0 5000", std::nullopt, 5000},
  };
  for (const auto& c : cases) {
    auto st = parseStat(c.line);
    ASSERT_TRUE(st.has_value()) << c.line;
    EXPECT_EQ(st->cpuTicks, c.cpu) << c.line;
    EXPECT_EQ(st->startTicks, c.start) << c.line;
  }
}

TEST(ProcFactsTest, ThisProcessHasUsedTimeAndStartedBeforeNow) {
  // 50 ms of processor time by the process's own clock, whatever the load, so the kernel's
  // tick-granular figure cannot be zero.
  auto used = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  const double from = used();
  // volatile keeps the compiler from removing the additions as having no effect.
  volatile unsigned spin = 0;
  while (used() - from < 0.05) spin = spin + 1;
  const auto cpu = cpuSeconds(::getpid());
  ASSERT_TRUE(cpu.has_value());
  // User and system time are counted separately in whole ticks. At 100 ticks a second each may
  // lose almost 10 ms, so 50 ms used can show as little as 30.
  EXPECT_GE(*cpu, 0.03);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  const auto started = startedAfterBoot(::getpid());
  ASSERT_TRUE(started.has_value());
  // The extra second leaves room for rounding between the two clocks.
  EXPECT_LE(*started, uptime + 1);
  EXPECT_FALSE(cpuSeconds(pid_t(-1)).has_value());
}

TEST(ProcFactsTest, FactsOfARealChild) {
  Spec spec;
  spec.executable = "/bin/sleep";
  spec.arguments = {"30"};
  // The value "a=b" holds an equals sign, so the environment read back matches only if each entry
  // is split at its first one.
  spec.environment = Environment{{"MARK", "a=b"}, {"PATH", "/usr/bin:/bin"}};
  Child child = Child::spawn(spec);
  // posix_spawn returns once the parent's memory is released, which is part way into the exec:
  // the new image's environment and path appear a little later.
  std::optional<Environment> env;
  std::optional<std::string> exe;
  // At most 5000 tries 1 ms apart; the last values read are kept for the expectations after the
  // loop.
  for (int i = 0; i < 5000; ++i) {
    env = environment(child.pid());
    exe = executablePath(child.pid());
    if (env == spec.environment && exe && exe->ends_with("/sleep")) break;
    ::usleep(1000);
  }
  EXPECT_EQ(env, spec.environment);
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->ends_with("/sleep")) << *exe;
  ASSERT_TRUE(stat(child.pid()));
  EXPECT_EQ(stat(child.pid())->ppid, ::getpid());
  ::kill(child.pid(), SIGSTOP);
  // The stop takes effect some time after kill returns, so the state is polled.
  bool stopped = false;
  for (int i = 0; i < 2000 && !stopped; ++i) {
    stopped = stat(child.pid())->stopped();
    if (!stopped) ::usleep(1000);
  }
  EXPECT_TRUE(stopped);
  auto pids = processIDs();
  // The binary search also relies on processIDs returning its pids in ascending order.
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), child.pid()));
  // SIGKILL ends even a stopped process. A TERM would stay pending until the child was continued,
  // and wait() would block.
  child.signal(SIGKILL);
  child.wait();
  EXPECT_FALSE(stat(child.pid()));
  EXPECT_FALSE(environment(child.pid()));
  EXPECT_FALSE(exists(child.pid()));
}

TEST(ProcFactsTest, EnvironBlocksSkipEntriesWithoutAName) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at the first. "junk" has no
  // equals sign and "=x" has no name, so both are dropped, while "B==2" gives B the value "=2".
  // The last entry needs no closing NUL.
  EXPECT_EQ(parseEnvironBlock("A=1\0junk\0=x\0B==2\0C="s), (Environment{{"A", "1"}, {"B", "=2"}, {"C", ""}}));
  EXPECT_EQ(parseEnvironBlock(""), Environment{});
}

}  // namespace
}  // namespace proc
