// End to end under Debian's Wine: a bottle is prepared from nothing and a mingw-built console
// program runs in it. Slow (the first prefix initialisation takes most of a minute), so it has a
// label of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <cstdlib>
#include <thread>

#include "game-launcher/GameLauncher.h"
#include "../Support.h"

namespace gamelauncher {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// Processes whose environment names this prefix: Wine programs and their wineserver.
std::vector<int> processesOfPrefix(const Path& prefix) {
  std::vector<int> pids;
  // The whole entry has to match, so a prefix /tmp/a does not pick up processes of /tmp/ab.
  const std::string needle = "WINEPREFIX=" + prefix.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Entries of /proc with a name that is not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has just ended, or whose environment may not be read, gives an empty string
    // and is passed over.
    std::string env = readFile(e.path() / "environ");
    size_t at = 0;
    while (at < env.size()) {
      // environ is a run of NAME=value entries, each ended by a zero byte. For "A=1\0B=2\0" the
      // loop compares the bytes 0 to 2, then 4 to 6.
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, needle) == 0) {
        pids.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return pids;
}

// Polls every 100 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts.
template <typename F>
bool eventually(F&& f, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

std::vector<std::string> logsEndingWith(const Path& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(suffix)) out.push_back(e.path());
  return out;
}

TEST(WineEndToEnd, PreparesRunsAndKills) {
  // An assertion, not an expectation: without Wine the test ends here, before it has created
  // anything.
  ASSERT_TRUE(fs::exists("/usr/lib/wine/wine64")) << "Debian's wine64 is listed in deps/";
  ScratchDir dir{"kelto-wine"};
  // Wine links the prefix's shell folders to these; the launcher must cut the links.
  const Path home = dir / "home";
  // These folders exist, with HOME pointing at their parent, before the prefix is made. The
  // isolation checks below need links that lead somewhere.
  for (const char* f : {"Desktop", "Documents", "Music"}) fs::create_directories(home / f);
  ::setenv("HOME", home.c_str(), 1);

  GamePaths paths(dir / "games");
  const Path runtime = paths.runtimeDir("debian-wine8");
  // Debian's loader finds its libraries from its own location, so bin/wine starts it by path.
  writeFile(runtime / "bin/wine", "#!/bin/sh\nexec /usr/lib/wine/wine64 \"$@\"\n", 0755);
  fs::create_symlink("/usr/lib/wine/wineserver64", runtime / "bin/wineserver");

  std::vector<std::string> lines;
  // The callback keeps a reference to lines, which is declared first and therefore outlives the
  // launcher.
  GameLauncher launcher(paths, [&](const std::string& l) { lines.push_back(l); });
  BottleConfig config("E2E", "debian-wine8", GraphicsBackend::wined3d);
  config.windowsVersion = "win7";
  // The bottle has to be stored before the first run, since run and kill are given nothing but its
  // name.
  launcher.store.create(config);
  const Path prefix = paths.prefixDir("E2E");
  const Path logs = paths.logsDir("E2E");

  // The space in the folder name forces quotes into the logged command, which the log check below
  // expects.
  const Path program = dir / "Game Dir/console.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(GAME_LAUNCHER_FIXTURES "/console.exe", program);

  // Declared after the launcher and the scratch folder, so it is destroyed before them, also when
  // an ASSERT leaves the test early. The catch is needed because an exception leaving a destructor
  // ends the process.
  struct Cleanup {
    GameLauncher& l;
    ~Cleanup() {
      try { l.kill("E2E"); } catch (...) {}
    }
  } cleanup{launcher};

  // With true as the last argument the call waits and returns the program's exit code, here 3.
  // With false, further down, it returns a process id.
  EXPECT_EQ(launcher.run("E2E", program.string(), {}, std::nullopt, true), 3);
  EXPECT_TRUE(fs::exists(prefix / "system.reg"));
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("initialising Wine prefix " + prefix.string() + " (first run takes ~30-60 s)\u2026"));
  EXPECT_TRUE(has("backend: WineD3D (OpenGL)"));
  bool sawIsolation = false;
  for (const auto& l : lines) sawIsolation |= l.rfind("isolated user folders from macOS home: ", 0) == 0;
  EXPECT_TRUE(sawIsolation) << "Wine linked no shell folder to the home folder";

  int users = 0;
  for (const auto& user : fs::directory_iterator(prefix / "drive_c/users")) {
    // The shared profile is not a user's own and is not checked.
    if (user.path().filename() == "Public") continue;
    ++users;
    for (const auto& f : PrefixIsolation::shellFolders()) {
      const Path p = user.path() / f;
      // symlink_status does not follow links. A plain is_directory would also accept a link to a
      // folder in the home directory, the very thing that must be gone.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(p))) << p;
      EXPECT_TRUE(fs::exists(p / PrefixIsolation::marker)) << p;
    }
  }
  // Without this the loop would pass even if it had found no user at all.
  EXPECT_GE(users, 1);
  // The settings that were applied are on record in the bottle's folder; the second run has the
  // same configuration and must start none of their commands.
  EXPECT_EQ(nlohmann::json::parse(readFile(paths.bottleDir("E2E") / "applied.json")),
            (nlohmann::json{{"retina", "n"}, {"winver", "win7"}}));

  auto gameLogs = logsEndingWith(logs, "-console.log");
  // Must hold before gameLogs[0] is read.
  ASSERT_EQ(gameLogs.size(), 1u);
  const std::string log = readFile(gameLogs[0]);
  EXPECT_EQ(log.rfind("# cd '" + program.parent_path().string() + "' && env ", 0), 0u) << log;
  EXPECT_NE(log.find("WINEPREFIX=" + prefix.string()), std::string::npos) << log;
  // The leading newline ties the text to the start of a line, so a match inside the logged command
  // does not count.
  EXPECT_NE(log.find("\nhello from the bottle"), std::string::npos) << log;

  // The second run starts no settings commands.
  const size_t settingLogs = logsEndingWith(logs, "-winver.log").size() +
                             logsEndingWith(logs, "-retina.log").size() +
                             logsEndingWith(logs, "-wineboot.log").size();
  // Cleared so that has() sees the messages of the second run alone.
  lines.clear();
  EXPECT_EQ(launcher.run("E2E", program.string(), {}, std::nullopt, true), 3);
  // The logs of the first run are still there, so the count must stay the same rather than be
  // zero.
  EXPECT_EQ(logsEndingWith(logs, "-winver.log").size() + logsEndingWith(logs, "-retina.log").size() +
                logsEndingWith(logs, "-wineboot.log").size(),
            settingLogs);
  EXPECT_FALSE(has("initialising Wine prefix " + prefix.string() + " (first run takes ~30-60 s)\u2026"));

  // A detached program keeps Wine running until the bottle is killed.
  int pid = launcher.run("E2E", program.string(), {"wait"}, std::nullopt, false);
  EXPECT_GT(pid, 0);
  // Earlier console logs match the suffix too, so every one is searched for the line. The kill is
  // tested only once the program is known to be running.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& f : logsEndingWith(logs, "-console.log"))
          if (readFile(f).find("\nwaiting") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_FALSE(processesOfPrefix(prefix).empty());
  launcher.kill("E2E");
  // Processes need a moment to leave /proc after the kill, hence the polling.
  EXPECT_TRUE(eventually([&] { return processesOfPrefix(prefix).empty(); }, std::chrono::seconds(20)))
      << "still running: " << processesOfPrefix(prefix).size();
}

}  // namespace
}  // namespace gamelauncher
