/*
 * Pins what LaunchPlanner puts into its plans, then runs plans through WineRunner with real shell
 * processes. The planner tests compare values only: makePlanner gives them a fixed clock, runtime
 * folder and environment, so paths, arguments and log names are known exactly. The runner tests
 * write plans by hand, with /bin/sh in the place of Wine, and read the outcome from the log, the
 * exit status or a pid file in a scratch folder.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "game-launcher/BackendResolver.h"
#include "game-launcher/LaunchPlanner.h"
#include "game-launcher/WineEnvironmentBuilder.h"
#include "Support.h"

namespace gamelauncher {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::ScratchDir;

// 2024-03-09 07:05:01 UTC
const Timestamp kNow = system_clock::time_point(seconds(1709967901));

LaunchPlanner makePlanner(const GamePaths& paths, GraphicsBackend backend = GraphicsBackend::dxvk,
                          BottleConfig config = BottleConfig("Oyun")) {
  // The expected 20240309-070501 is kNow in UTC, so names built from local time would fail in
  // other time zones.
  return LaunchPlanner{config, paths, "/rt", backend, {{"HOME", "/home/u"}}, [] { return kNow; }};
}

TEST(LaunchPlanner, LogFileNames) {
  GamePaths paths("/g");
  auto p = makePlanner(paths);
  EXPECT_EQ(p.logFile("My Game (x64)"), Path("/g/Bottles/Oyun/logs/20240309-070501-my_game__x64_.log"));
  EXPECT_EQ(p.logFile(std::string(60, 'A')).filename(), "20240309-070501-" + std::string(40, 'a') + ".log");
  EXPECT_EQ(cleanedLogLabel("Ünlü-Oyun.v2"), "ünlü-oyun_v2");
  // Slashes and dots are replaced one for one, so a label can't add a folder to the log path.
  EXPECT_EQ(cleanedLogLabel("a/../b"), "a____b");
  // A letter written with a combining accent is one character: kept whole and counted once.
  const std::string accented = "E\xCC\x81";  // E + U+0301
  EXPECT_EQ(cleanedLogLabel("Caf" + accented + " (1)"), "cafe\xCC\x81__1_");
  // Counted in bytes this label is 135 long and the cut one 120; the limit of 40 counts characters
  // as a reader sees them.
  std::string long45;
  for (int i = 0; i < 45; ++i) long45 += accented;
  std::string cut40;
  for (int i = 0; i < 40; ++i) cut40 += "e\xCC\x81";
  EXPECT_EQ(cleanedLogLabel(long45), cut40);
  EXPECT_EQ(cleanedLogLabel("-\xCC\x81x"), "_x");  // a hyphen with a mark is no hyphen
}

TEST(LaunchPlanner, PlansUseTheBuiltEnvironmentAndMergedOverrides) {
  GamePaths paths("/g");
  BottleConfig c("Oyun");
  c.dllOverrides = {{"mscoree", "n"}, {"xinput1_3", "n"}};
  auto p = makePlanner(paths, GraphicsBackend::dxvk, c);
  const Environment built = p.environment();
  EXPECT_EQ(built, (WineEnvironmentBuilder{c, "/rt", "/g/Bottles/Oyun/prefix", "/g/Bottles/Oyun/logs",
                                           GraphicsBackend::dxvk, {{"HOME", "/home/u"}}}
                        .build()));

  auto plain = p.wineCommand({"winecfg"}, "winecfg");
  EXPECT_EQ(plain.environment, built);
  EXPECT_EQ(plain.executable, Path("/rt/bin/wine"));
  EXPECT_EQ(plain.workingDirectory, Path("/g/Bottles/Oyun"));
  EXPECT_EQ(plain.logFile, Path("/g/Bottles/Oyun/logs/20240309-070501-winecfg.log"));

  auto init = p.initPrefix();
  EXPECT_EQ(init.arguments, (std::vector<std::string>{"wineboot", "--init"}));
  // Prefix creation replaces the configured mscoree=n with an empty override, which disables the
  // library in Wine, and adds mshtml. The xinput1_3 choice and the entries for DXVK stay.
  EXPECT_EQ(init.environment.at("WINEDLLOVERRIDES"), "mscoree,mshtml=;xinput1_3=n;d3d10core,d3d11=n,b");
  auto withoutOverride = init.environment;
  withoutOverride.erase("WINEDLLOVERRIDES");
  auto builtWithout = built;
  builtWithout.erase("WINEDLLOVERRIDES");
  EXPECT_EQ(withoutOverride, builtWithout);

  // The extension is matched without regard to case: .MSI goes through msiexec, the caller's
  // arguments follow the file, and the log is labelled with the name less its extension.
  auto setup = p.run("/dl/games/setup.MSI", {"/q"});
  EXPECT_EQ(setup.arguments, (std::vector<std::string>{"msiexec", "/i", "/dl/games/setup.MSI", "/q"}));
  EXPECT_EQ(setup.workingDirectory, Path("/dl/games"));
  EXPECT_EQ(setup.logFile->filename(), "20240309-070501-setup.log");

  auto kill = p.killAll();
  EXPECT_EQ(kill.executable, Path("/rt/bin/wineserver"));
  EXPECT_EQ(kill.arguments, (std::vector<std::string>{"-k"}));
  EXPECT_EQ(kill.logFile, std::nullopt);
  EXPECT_EQ(kill.environment, built);
  auto wait = p.waitForWineserver();
  EXPECT_EQ(wait.arguments, (std::vector<std::string>{"-w"}));
  EXPECT_EQ(wait.logFile, std::nullopt);
}

TEST(WineRunner, ExecuteWritesHeaderAppendsAndReturnsStatus) {
  ScratchDir dir;
  std::vector<std::string> lines;
  WineRunner runner([&](const std::string& l) { lines.push_back(l); });
  const Path log = dir / "logs/deep/run.log";
  // The script shows in turn that both output streams reach one log, that the working folder is
  // the plan's, and that the process gets the plan's variables alone: HOME is unset although the
  // test itself usually has it.
  LaunchPlan plan{"/bin/sh",
                  {"-c", "echo out; echo err >&2; pwd; echo \"$ONLY\"; echo \"${HOME-nohome}\"; exit 7"},
                  {{"ONLY", "this one"}},
                  dir.path(),
                  log};
  EXPECT_EQ(runner.execute(plan, true), 7);
  EXPECT_EQ(runner.execute(plan, true), 7);
  const std::string header = "# " + plan.shellLine() + "\n";
  const std::string body = "out\nerr\n" + dir.path() + "\nthis one\nnohome\n";
  EXPECT_EQ(readFile(log), header + body + header + body);
  EXPECT_EQ(lines, (std::vector<std::string>{"log: " + log.string(), "log: " + log.string()}));
}

TEST(WineRunner, StandardInputIsTheNullDevice) {
  ScratchDir dir;
  WineRunner runner(nullptr);
  const Path log = dir / "in.log";
  LaunchPlan plan{"/bin/sh", {"-c", "readlink /proc/$$/fd/0"}, {{"PATH", "/usr/bin:/bin"}}, dir.path(), log};
  EXPECT_EQ(runner.execute(plan, true), 0);
  EXPECT_EQ(readFile(log), "# " + plan.shellLine() + "\n/dev/null\n");
}

TEST(WineRunner, NoLogFileMeansNoHeaderAndNoFile) {
  ScratchDir dir;
  WineRunner runner(nullptr);
  LaunchPlan plan{"/bin/sh", {"-c", "exit 0"}, {}, dir.path(), std::nullopt};
  EXPECT_EQ(runner.execute(plan, true), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(WineRunner, DetachedReturnsTheProcessID) {
  ScratchDir dir;
  WineRunner runner(nullptr);
  // exec keeps the process id, so the number in the file, the returned one and the target of the
  // kill are one process.
  LaunchPlan plan{"/bin/sh", {"-c", "echo $$ > pid; exec sleep 30"}, {}, dir.path(), std::nullopt};
  int pid = runner.execute(plan, false);
  // A pid of 0 or below would make kill signal a whole group of processes, so the test stops here.
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 200 && readFile(dir / "pid").empty(); ++i) ::usleep(10000);
  EXPECT_EQ(readFile(dir / "pid"), std::to_string(pid) + "\n");
  ::kill(pid, SIGKILL);
}

TEST(WineRunner, StartFailuresAreThrown) {
  ScratchDir dir;
  WineRunner runner(nullptr);
  LaunchPlan missing{dir / "no-such-wine", {}, {}, dir.path(), dir / "l.log"};
  EXPECT_THROW(runner.execute(missing, true), std::system_error);
  // /proc lets nobody create folders, not even root, so the log can't be opened though the program
  // exists.
  LaunchPlan badLog{"/bin/true", {}, {}, dir.path(), Path("/proc/kelto/none.log")};
  EXPECT_THROW(runner.execute(badLog, true), std::filesystem::filesystem_error);
}

TEST(WineRunner, RosettaProbe) {
  // The probe is static state, kept here so that tests running later in this process find it as it
  // was.
  const auto saved = WineRunner::rosettaProbe();
  EXPECT_TRUE(WineRunner::isRosettaInstalled());  // nothing to translate on this host
  WineRunner::setRosettaProbe({"/bin/false"});
  EXPECT_FALSE(WineRunner::isRosettaInstalled());
  WineRunner::setRosettaProbe({"/nonexistent/arch", "-x86_64", "/usr/bin/true"});
  EXPECT_FALSE(WineRunner::isRosettaInstalled());
  WineRunner::setRosettaProbe(saved);
}

}  // namespace
}  // namespace gamelauncher
