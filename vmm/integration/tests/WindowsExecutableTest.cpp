/*
 * Checks how a Windows file is classed by its name and whether it then runs in the VM or through a
 * native backend on the Mac. The kind found from the extension feeds the later decisions: the
 * installer guess, elevation and the route. ExeRouter combines a remembered choice per file, a
 * preferred route and a backend, and gives the native route only if the backend can take the file.
 */
#include "vmm/integration/WindowsExecutable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace davoz {
namespace {

using K = WindowsExecutable::Kind;

TEST(WindowsExecutable, KindComesFromTheExtensionAlone) {
  const std::vector<std::pair<std::string, std::optional<K>>> cases = {
      {"/Users/a/SETUP.EXE", K::exe},     {"Setup.Exe", K::exe},
      {"C:\\Games\\x\\Game.exe", K::exe}, {"C:/Games/x/Game.EXE", K::exe},
      {"/a/b/pkg.msi", K::msi},           {"link.LNK", K::lnk},
      {"run.BAT", K::script},             {"run.cmd", K::script},
      {"noextension", std::nullopt},      {"script.ps1", std::nullopt},
      {"old.com", std::nullopt},          {"lib.dll", std::nullopt},
      {"/a/folder.exe/file", std::nullopt}, {"C:\\dir.exe\\file", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(WindowsExecutable::kind(path), kind) << path;
}

TEST(WindowsExecutable, InstallerWordsAreLookedForInTheNameWithoutItsExtension) {
  // The kind argument weighs before the name: an msi is an installer whatever it is called, while
  // a shortcut or script is not, even when named setup or install. For an exe the word may sit
  // inside a longer one, as in DXSETUP and patchwork.
  const std::vector<std::tuple<std::string, K, bool>> cases = {
      {"vc_redist.x64.exe", K::exe, true}, {"Uninstall.exe", K::exe, true},  {"DXSETUP.exe", K::exe, true},
      {"Game.exe", K::exe, false},         {"anything.msi", K::msi, true},   {"setup.lnk", K::lnk, false},
      {"install.bat", K::script, false},   {"patchwork.exe", K::exe, true},  {"setup", K::exe, true},
  };
  for (const auto& [name, kind, expected] : cases)
    EXPECT_EQ(WindowsExecutable::isLikelyInstaller(name, kind), expected) << name;
}

TEST(WindowsExecutable, OnlyAlwaysElevatesAndNeverAShortcut) {
  for (K k : allKinds()) {
    EXPECT_EQ(elevate(ExeElevation::always, k), k != K::lnk);
    EXPECT_FALSE(elevate(ExeElevation::automatic, k));
    EXPECT_FALSE(elevate(ExeElevation::never, k));
  }
}

TEST(WindowsExecutable, RawValuesRoundTripAndUnknownOnesAreRefused) {
  for (K k : allKinds()) EXPECT_EQ(parseKind(toString(k)), k);
  for (auto e : allElevations()) EXPECT_EQ(parseElevation(toString(e)), e);
  for (auto r : allRoutes()) EXPECT_EQ(parseRoute(toString(r)), r);
  // Raw values are matched exactly, unlike file extensions, where .EXE counts as exe.
  EXPECT_EQ(parseKind("EXE"), std::nullopt);
  EXPECT_EQ(parseElevation("sometimes"), std::nullopt);
  EXPECT_EQ(title(K::msi), "Windows Installer paketi");
  EXPECT_EQ(WindowsExecutable::docTypes()[1].title, "Windows Installer Paketi");
  EXPECT_EQ(title(ExeRoute::native), "Mac'te doğrudan (Wine)");
}

// Supplies one file with the execute bit and one without, so that a backend can be refused for its
// permissions while its path exists.
class ExeRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("router-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    runnable = (dir / "wine-run").string();
    std::ofstream(runnable) << "#!/bin/sh\n";
    ::chmod(runnable.c_str(), 0755);
    plain = (dir / "not-executable").string();
    std::ofstream(plain) << "x";
    ::chmod(plain.c_str(), 0644);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string runnable, plain;
};

TEST_F(ExeRouterTest, NativeStandsOnlyWhenABackendAcceptsTheFile) {
  ExeRouter r;
  r.preferred = ExeRoute::native;
  EXPECT_EQ(r.route("/a/game.exe", K::exe), ExeRoute::vm) << "no backend";
  r.native = std::make_shared<CommandNativeBackend>(dir.string() + "/missing");
  EXPECT_EQ(r.route("/a/game.exe", K::exe), ExeRoute::vm) << "missing executable";
  r.native = std::make_shared<CommandNativeBackend>(plain);
  EXPECT_EQ(r.route("/a/game.exe", K::exe), ExeRoute::vm) << "not executable";
  r.native = std::make_shared<CommandNativeBackend>(runnable);
  EXPECT_EQ(r.route("/a/game.exe", K::exe), ExeRoute::native);
  EXPECT_EQ(r.route("/a/pkg.msi", K::msi), ExeRoute::native);
  // The backend is usable by now, so it is the script's kind that sends it to the VM.
  EXPECT_EQ(r.route("/a/run.bat", K::script), ExeRoute::vm);
  EXPECT_TRUE(r.offersChoice("/a/game.exe", K::exe));
  EXPECT_FALSE(r.offersChoice("/a/link.lnk", K::lnk));
}

TEST_F(ExeRouterTest, RememberedChoiceWinsOverThePreferredRoute) {
  ExeRouter r;
  r.native = std::make_shared<CommandNativeBackend>(runnable);
  r.preferred = ExeRoute::native;
  r.perFile["/a/keep-in-vm.exe"] = ExeRoute::vm;
  // A remembered native choice does not make a shortcut native; the check below still expects the
  // VM.
  r.perFile["/a/link.lnk"] = ExeRoute::native;
  EXPECT_EQ(r.route("/a/keep-in-vm.exe", K::exe), ExeRoute::vm);
  EXPECT_EQ(r.route("/a/other.exe", K::exe), ExeRoute::native);
  EXPECT_EQ(r.route("/a/link.lnk", K::lnk), ExeRoute::vm);
  r.preferred = ExeRoute::vm;
  r.perFile["/a/x.exe"] = ExeRoute::native;
  // The remembered choice works in this direction too: native for one file while the preferred
  // route is the VM.
  EXPECT_EQ(r.route("/a/x.exe", K::exe), ExeRoute::native);
  EXPECT_TRUE(r.offersChoice("/a/keep-in-vm.exe", K::exe)) << "asks whatever is remembered";
}

TEST_F(ExeRouterTest, CommandBackendNameAndArguments) {
  CommandNativeBackend b(runnable);
  EXPECT_EQ(b.name(), "wine-run");
  // The path stays one argument, so its spaces need no quoting.
  EXPECT_EQ(b.arguments("/Users/a b/My Game.exe"), (std::vector<std::string>{"open", "/Users/a b/My Game.exe"}));
}

}  // namespace
}  // namespace davoz
