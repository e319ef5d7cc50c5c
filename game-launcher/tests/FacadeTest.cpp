#include <gtest/gtest.h>
#include <sys/stat.h>

#include "game-launcher/GameLauncher.h"
#include "game-launcher/GameLauncherError.h"
#include <nlohmann/json.hpp>
#include "game-launcher/RuntimeCatalog.h"
#include "Support.h"

namespace gamelauncher {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// A stand-in Wine that records each call in the bottle folder ("calls") and behaves like wine
// where the launcher looks: wineboot makes system.reg and links the user's shell folders out of
// the prefix; wineboot, winecfg and reg fail while "fail-wineboot", "fail-winecfg" and "fail-reg"
// exist (reg with 3 for the retina key and 4 for the other one); while
// "unstartable-after-wineboot" exists, wineboot makes the stand-in unexecutable; a program exits
// with 5.
const char* kFakeWine = R"SH(#!/bin/sh
bottle="$(dirname "$WINEPREFIX")"
echo "$*" >> "$bottle/calls"
case "$1" in
  wineboot)
    mkdir -p "$WINEPREFIX/drive_c/users/me" "$WINEPREFIX/drive_c/users/Public"
    : > "$WINEPREFIX/system.reg"
    ln -s /tmp "$WINEPREFIX/drive_c/users/me/Desktop"
    ln -s /tmp "$WINEPREFIX/drive_c/users/me/Music"
    ln -s /tmp "$WINEPREFIX/drive_c/users/Public/Desktop"
    : > "$WINEPREFIX/drive_c/users/me/Videos"
    if [ -e "$bottle/fail-wineboot" ]; then exit 2; fi
    if [ -e "$bottle/unstartable-after-wineboot" ]; then chmod a-x "$0"; fi
    exit 0 ;;
  winecfg) if [ -e "$bottle/fail-winecfg" ]; then exit 1; fi; exit 0 ;;
  reg)
    if [ -e "$bottle/fail-reg" ]; then
      case "$3" in *"Mac Driver") exit 3 ;; *) exit 4 ;; esac
    fi
    exit 0 ;;
esac
echo "program ran: $*"
exit 5
)SH";

class FacadeTest : public ::testing::Test {
 protected:
  ScratchDir dir{"kelto-facade"};
  GamePaths paths{dir / "games"};
  std::vector<std::string> lines;
  // The fields depend on their order: paths is built from dir and launcher from paths, while lines
  // is declared before launcher so that it is still alive whenever the callback runs.
  GameLauncher launcher{paths, [this](const std::string& l) { lines.push_back(l); }};
  Path game;

  void SetUp() override {
    // The mode matters, since both scripts are executed directly. The wine script records just its
    // arguments, while wineserver puts its own name in front, so the two can be told apart in one
    // calls file.
    writeFile(paths.runtimeDir("fake") / "bin/wine", kFakeWine, 0755);
    writeFile(paths.runtimeDir("fake") / "bin/wineserver",
              "#!/bin/sh\necho \"wineserver $*\" >> \"$(dirname \"$WINEPREFIX\")/calls\"\n", 0755);
    game = dir / "Game Folder/game.exe";
    writeFile(game, "MZ");
  }
  // Saves the bottle because run() looks it up by name. "Oyun" is also the folder calls() reads,
  // and "fake" is the runtime folder filled in SetUp, so these names have to change together.
  BottleConfig bottle(GraphicsBackend backend = GraphicsBackend::wined3d) {
    BottleConfig c("Oyun", "fake", backend);
    launcher.store.save(c);
    return c;
  }
  // Reads the file afresh on each call and gives one string per command, oldest first. The script
  // joins arguments with spaces, so the borders between them are lost: "Mac Driver" within one
  // argument looks like two.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(readFile(paths.bottleDir("Oyun") / "calls"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Compares whole lines, so a message with one more or one less character counts as not logged.
  bool logged(const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

TEST_F(FacadeTest, FirstRunPreparesTheBottleAndTheSecondOnlyPlays) {
  bottle();
  EXPECT_EQ(launcher.run("Oyun", game.string(), {"-window"}, std::nullopt, true), 5);
  // The order is part of the check: wineboot creates the prefix, wineserver -w waits for its
  // server to end, and only then are the settings made.
  const std::vector<std::string> settings{
      "wineboot --init", "wineserver -w", "winecfg -v win10",
      "reg add HKCU\\Software\\Wine\\Mac Driver /v RetinaMode /t REG_SZ /d n /f",
      "reg add HKCU\\Control Panel\\Desktop /v LogPixels /t REG_DWORD /d 96 /f"};
  // Holds the full history of calls. The second run below adds one line, the game, so comparing
  // the whole list again proves that no setting was repeated.
  auto expected = settings;
  expected.push_back(game.string() + " -window");
  EXPECT_EQ(calls(), expected);
  // Two reg commands share the single key retina, so applied.json has two entries for three
  // commands.
  EXPECT_EQ(nlohmann::json::parse(readFile(paths.bottleDir("Oyun") / "applied.json")),
            (nlohmann::json{{"retina", "n"}, {"winver", "win10"}}));

  const Path users = paths.prefixDir("Oyun") / "drive_c/users";
  EXPECT_TRUE(logged("initialising Wine prefix " + paths.prefixDir("Oyun").string() +
                     " (first run takes ~30-60 s)\u2026"));
  // Of the script's three links just the two under me are reported: Public is left alone, and
  // Videos is a plain file, not a link.
  EXPECT_TRUE(logged("isolated user folders from macOS home: me/Desktop, me/Music"));
  EXPECT_TRUE(logged("backend: WineD3D (OpenGL)"));
  // Folders the script did not create must exist too, not just the replaced links. symlink_status
  // does not follow links, so a Desktop still pointing to /tmp would not pass as a directory.
  for (const auto& f : PrefixIsolation::shellFolders()) {
    if (f == "Videos") continue;
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(users / "me" / f))) << f;
    EXPECT_TRUE(fs::exists(users / "me" / f / ".kelto-isolated")) << f;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(users / "me/Videos")));  // not a folder: left
  EXPECT_TRUE(fs::is_symlink(users / "Public/Desktop"));

  // The game's own log: header then output, in the bottle's logs folder.
  std::vector<Path> gameLogs;
  for (const auto& e : fs::directory_iterator(paths.logsDir("Oyun")))
    if (e.path().string().ends_with("-game.log")) gameLogs.push_back(e.path());
  ASSERT_EQ(gameLogs.size(), 1u);
  const std::string log = readFile(gameLogs[0]);
  // rfind with position 0 can match only at the very start, so this checks that the log begins
  // with the command header.
  EXPECT_EQ(log.rfind("# cd '" + game.parent_path().string() + "' && env ", 0), 0u) << log;
  EXPECT_NE(log.find("\nprogram ran: " + game.string() + " -window\n"), std::string::npos) << log;

  // Without this the isolation message of the first run would still be in the list and break the
  // last check, which expects silence once the links are gone.
  lines.clear();
  EXPECT_EQ(launcher.run("Oyun", game.string(), {}, std::nullopt, true), 5);
  expected.push_back(game.string());
  EXPECT_EQ(calls(), expected);
  EXPECT_FALSE(logged("isolated user folders from macOS home: me/Desktop, me/Music"));
}

// A setting that fails does not stop the game. It is just left out of applied.json, and that
// absence is what makes the next run try it again.
TEST_F(FacadeTest, FailedSettingIsRetriedNextRun) {
  bottle();
  writeFile(paths.bottleDir("Oyun") / "fail-winecfg", "");
  EXPECT_EQ(launcher.run("Oyun", game.string(), {}, std::nullopt, true), 5);
  EXPECT_TRUE(logged("warning: winver setting exited 1; will retry next run"));
  EXPECT_EQ(nlohmann::json::parse(readFile(paths.bottleDir("Oyun") / "applied.json")),
            (nlohmann::json{{"retina", "n"}}));
  EXPECT_EQ(calls().back(), game.string());

  fs::remove(paths.bottleDir("Oyun") / "fail-winecfg");
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  // Kept in a variable so that both iterators below belong to one vector; two calls to calls()
  // would mix iterators of two temporaries.
  auto c = calls();
  EXPECT_EQ(std::vector<std::string>(c.end() - 2, c.end()),
            (std::vector<std::string>{"winecfg -v win10", game.string()}));
  EXPECT_EQ(nlohmann::json::parse(readFile(paths.bottleDir("Oyun") / "applied.json")),
            (nlohmann::json{{"retina", "n"}, {"winver", "win10"}}));
}

// The script builds the prefix before it looks for fail-wineboot, so the later steps still have a
// prefix to work in and each failure can be seen by itself.
TEST_F(FacadeTest, FailedCommandsAreWarningsInTheOrderTheyRan) {
  bottle();
  for (const char* f : {"fail-wineboot", "fail-winecfg", "fail-reg"})
    writeFile(paths.bottleDir("Oyun") / f, "");
  EXPECT_EQ(launcher.run("Oyun", game.string(), {}, std::nullopt, true), 5);
  std::vector<std::string> warnings;
  for (const auto& l : lines)
    if (l.starts_with("warning: ")) warnings.push_back(l);
  // reg fails with 3 and then with 4, yet there is one retina warning, since both commands belong
  // to one setting.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: wineboot exited 2",
                          "warning: winver setting exited 1; will retry next run",
                          "warning: retina setting exited 3; will retry next run"}));
  // The second retina command ran after the first failed; the first failure is the one reported.
  auto c = calls();
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](auto& l) { return l.starts_with("reg add"); }), 2);
  // The file is written even when no setting succeeded, as an empty object.
  EXPECT_EQ(readFile(paths.bottleDir("Oyun") / "applied.json"), "{}");
  EXPECT_EQ(c.back(), game.string());
}

// A command that runs and fails is a warning, but one that cannot be started throws. The marker
// strips the execute bit from the wine script during wineboot; wineserver is a separate file and
// still runs, so winecfg is the first to hit it.
TEST_F(FacadeTest, ASettingThatCannotStartFailsThePreparation) {
  bottle();
  writeFile(paths.bottleDir("Oyun") / "unstartable-after-wineboot", "");
  EXPECT_THROW(launcher.run("Oyun", game.string(), {}, std::nullopt, true), std::system_error);
  EXPECT_EQ(calls(), (std::vector<std::string>{"wineboot --init", "wineserver -w"}));
  // The exception leaves before the file is written, so no setting is recorded as done.
  EXPECT_FALSE(fs::exists(paths.bottleDir("Oyun") / "applied.json"));
}

TEST_F(FacadeTest, AppliedSettingsAreWrittenBackEvenWhenNothingRan) {
  bottle();
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  const size_t before = calls().size();
  // Same settings in another layout, with a key the launcher does not set. Afterwards the text is
  // compact, its keys are sorted and "other" is still there, so unknown keys must survive the
  // rewrite.
  writeFile(paths.bottleDir("Oyun") / "applied.json",
            "{ \"winver\" : \"win10\",\n  \"retina\" : \"n\", \"other\" : \"kept\" }\n");
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  EXPECT_EQ(calls().size(), before + 1);  // only the game
  EXPECT_EQ(readFile(paths.bottleDir("Oyun") / "applied.json"),
            R"({"other":"kept","retina":"n","winver":"win10"})");
}

TEST_F(FacadeTest, DXVKFallsBackWithoutTheComponentAndCopiesOnceWithIt) {
  bottle(GraphicsBackend::dxvk);
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  EXPECT_TRUE(logged("warning: DXVK component not installed (kelto-game component install); falling back "
                     "to WineD3D (OpenGL)."));
  EXPECT_FALSE(fs::exists(paths.prefixDir("Oyun") / "drive_c/windows"));

  const Path comp = paths.componentDir(RuntimeCatalog::dxvkComponentID);
  // Each file's text names its folder and DLL, so a 32-bit file landing in the 64-bit folder would
  // show up in the checks below.
  for (const char* arch : {"x64", "x32"})
    for (const char* dll : {"d3d10core.dll", "d3d11.dll", "dxgi.dll"})
      writeFile(comp / arch / dll, std::string(arch) + " " + dll);
  writeFile(comp / "dxvk.conf", "dxgi.maxFrameRate = 60\n");
  lines.clear();
  // The bottle has not been saved again: the backend is resolved on each run, so installing the
  // component is enough.
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  EXPECT_TRUE(logged("backend: " + displayName(GraphicsBackend::dxvk)));
  const Path win = paths.prefixDir("Oyun") / "drive_c/windows";
  // As on 64-bit Windows, system32 holds the 64-bit DLLs and syswow64 the 32-bit ones.
  EXPECT_EQ(readFile(win / "system32/d3d11.dll"), "x64 d3d11.dll");
  EXPECT_EQ(readFile(win / "syswow64/d3d10core.dll"), "x32 d3d10core.dll");
  // The component has a dxgi.dll, but it must not be copied.
  EXPECT_FALSE(fs::exists(win / "system32/dxgi.dll"));
  EXPECT_EQ(readFile(paths.bottleDir("Oyun") / "dxvk.conf"), "dxgi.maxFrameRate = 60\n");

  // The contents would be equal with or without a fresh copy, so the inode number is compared
  // instead.
  struct stat before;
  ASSERT_EQ(::stat((win / "system32/d3d11.dll").c_str(), &before), 0);
  // Two edits with opposite outcomes: dxvk.conf is copied only while the bottle has none, so this
  // text stays, whereas a DLL that differs from the component is overwritten.
  writeFile(paths.bottleDir("Oyun") / "dxvk.conf", "mine\n");
  writeFile(win / "syswow64/d3d11.dll", "changed by someone");
  launcher.run("Oyun", game.string(), {}, std::nullopt, true);
  struct stat after;
  ASSERT_EQ(::stat((win / "system32/d3d11.dll").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // identical: not copied again
  EXPECT_EQ(readFile(win / "syswow64/d3d11.dll"), "x32 d3d11.dll");
  EXPECT_EQ(readFile(paths.bottleDir("Oyun") / "dxvk.conf"), "mine\n");
}

TEST_F(FacadeTest, BareNamesPathsAndFailures) {
  bottle();
  const Path cwd = fs::current_path();
  // Relative program paths are resolved against the current folder, which belongs to the whole
  // process and is therefore put back further down.
  fs::current_path(dir.path());
  // A name without a slash is passed to wine as it stands. It returns 0 from the script's winecfg
  // branch, and the recorded line has no "-v win10", so it is not the setting command.
  EXPECT_EQ(launcher.run("Oyun", "winecfg", {}, std::nullopt, true), 0);
  EXPECT_EQ(calls().back(), "winecfg");
  // Caught by hand because EXPECT_THROW checks just the type, while here the error must also carry
  // the path made absolute.
  try {
    launcher.run("Oyun", "sub/missing.exe", {}, std::nullopt, true);
    ADD_FAILURE() << "missing program accepted";
  } catch (const GameLauncherError& e) {
    EXPECT_EQ(e, GameLauncherError::exeNotFound((dir / "sub/missing.exe")));
  }
  // An absolute path is taken as written: without a folder "nosuch" it names no file, although
  // the text with ".." folded away would name the game.
  try {
    launcher.run("Oyun", dir / "nosuch/../Game Folder/game.exe", {}, std::nullopt, true);
    ADD_FAILURE() << "a path through a missing folder was accepted";
  } catch (const GameLauncherError& e) {
    EXPECT_EQ(e, GameLauncherError::exeNotFound((dir / "nosuch/../Game Folder/game.exe")));
  }
  fs::current_path(cwd);

  launcher.kill("Oyun");
  EXPECT_EQ(calls().back(), "wineserver -k");

  BottleConfig lost("Lost", "no-such-runtime");
  launcher.store.save(lost);
  // The inner catch checks the message and throws again, so that EXPECT_THROW still sees the
  // exception.
  EXPECT_THROW(
      try { launcher.run("Lost", game.string(), {}, std::nullopt, true); } catch (const GameLauncherError& e) {
        EXPECT_EQ(e.description(), "Wine runtime not installed/found: no-such-runtime (try: kelto-game runtime install)");
        throw;
      },
      GameLauncherError);
  EXPECT_THROW(launcher.run("Nope", game.string(), {}, std::nullopt, true), GameLauncherError);
}

TEST_F(FacadeTest, NoRosettaStopsBeforeTouchingTheBottle) {
  bottle();
  // The probe is static state shared by all launchers in the process. Without restoring it, later
  // tests would fail as if Rosetta were missing.
  const auto saved = WineRunner::rosettaProbe();
  WineRunner::setRosettaProbe({"/bin/false"});
  try {
    launcher.run("Oyun", game.string(), {}, std::nullopt, true);
    ADD_FAILURE() << "ran without Rosetta";
  } catch (const GameLauncherError& e) {
    EXPECT_EQ(e, GameLauncherError::rosettaMissing());
  }
  WineRunner::setRosettaProbe(saved);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(paths.bottleDir("Oyun"))) entries.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(entries.begin(), entries.end());
  // There is no calls file, so neither script ran, and no prefix folder was made.
  EXPECT_EQ(entries, (std::vector<std::string>{"bottle.json", "logs"}));
  EXPECT_TRUE(fs::is_empty(paths.logsDir("Oyun")));
}

TEST_F(FacadeTest, D3DMetalBottleLaunchesFromTheOverlaidRuntime) {
  BottleConfig c("Oyun", "fake", GraphicsBackend::d3dmetal);
  const Path lib = dir / "GPTK/lib";
  // The smallest toolkit this test needs: the framework and two DLLs. The bottle is given the
  // folder above lib, not lib itself.
  writeFile(lib / "external/D3DMetal.framework/D3DMetal", "m");
  writeFile(lib / "wine/x86_64-windows/d3d12.dll", "gptk d3d12");
  writeFile(lib / "wine/x86_64-windows/dxgi.dll", "gptk dxgi");
  c.d3dMetalPath = dir / "GPTK";
  launcher.store.save(c);
  // planner() alone already builds the overlaid runtime: the DLL is read back before run() is
  // called. The result is a runtime folder of its own, with "+d3dmetal" after the name.
  auto [planner, resolution] = launcher.planner(c, std::nullopt);
  EXPECT_EQ(resolution.effective, GraphicsBackend::d3dmetal);
  EXPECT_EQ(planner.wineRoot, paths.runtimeDir("fake+d3dmetal"));
  EXPECT_EQ(readFile(planner.wineRoot / "lib/wine/x86_64-windows/d3d12.dll"), "gptk d3d12");
  // Getting 5 shows that the overlaid folder also holds the wine script of the base runtime.
  EXPECT_EQ(launcher.run("Oyun", game.string(), {}, std::nullopt, true), 5);

  // With the override to wined3d the toolkit is not used.
  auto [plain, r2] = launcher.planner(c, GraphicsBackend::wined3d);
  EXPECT_EQ(plain.wineRoot, paths.runtimeDir("fake"));
  EXPECT_TRUE(r2.warnings.empty());
}

}  // namespace
}  // namespace gamelauncher
