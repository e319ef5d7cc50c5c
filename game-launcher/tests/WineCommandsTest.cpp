/*
 * Checks the argument lists built for Wine's tools, the shell line made from a launch plan and the
 * DLL copies planned for DXVK. The tests compare plain vectors and strings. One test also runs the
 * shell line with sh, putting a small script in the place of the program, so that a real shell
 * judges the quoting.
 */
#include <gtest/gtest.h>

#include "game-launcher/WineCommands.h"
#include "Support.h"

namespace gamelauncher {
namespace {

using Args = std::vector<std::string>;

// The extension picks the Wine tool whatever its letter case, and just the last one counts:
// archive.msi.exe is started as a program and not given to msiexec. Extra arguments follow the
// target.
TEST(WineCommands, RunByFileKind) {
  struct Case {
    std::string target;
    Args extra;
    Args expected;
  } cases[] = {
      {"/g/Setup.MSI", {"/quiet"}, {"msiexec", "/i", "/g/Setup.MSI", "/quiet"}},
      {"/g/run.bat", {}, {"cmd", "/c", "/g/run.bat"}},
      {"/g/run.CMD", {"a"}, {"cmd", "/c", "/g/run.CMD", "a"}},
      {"/g/Game.lnk", {}, {"start", "/unix", "/g/Game.lnk"}},
      {"/g/game.exe", {"-window"}, {"/g/game.exe", "-window"}},
      {"/g/noextension", {"x", "y"}, {"/g/noextension", "x", "y"}},
      {"/g/archive.msi.exe", {}, {"/g/archive.msi.exe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(WineCommands::run(c.target, c.extra), c.expected) << c.target;
}

TEST(WineCommands, SettingsCommands) {
  EXPECT_EQ(WineCommands::setWindowsVersion("win7"), (Args{"winecfg", "-v", "win7"}));
  auto on = WineCommands::setRetinaMode(true);
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0], (Args{"reg", "add", "HKCU\\Software\\Wine\\Mac Driver", "/v", "RetinaMode", "/t",
                         "REG_SZ", "/d", "y", "/f"}));
  EXPECT_EQ(on[1], (Args{"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
                         "REG_DWORD", "/d", "192", "/f"}));
  auto off = WineCommands::setRetinaMode(false);
  // Index 8 is the word after /d in the ten-word reg command, that is, the value written: y or n
  // for the mode, 192 or 96 for the DPI.
  EXPECT_EQ(off[0][8], "n");
  EXPECT_EQ(off[1][8], "96");
  EXPECT_EQ(WineCommands::initPrefix(), (Args{"wineboot", "--init"}));
  EXPECT_EQ(WineCommands::shutdown(), (Args{"wineboot", "--shutdown"}));
}

// A word made of harmless characters stays bare, and letters outside ASCII count as harmless. The
// empty word needs its quotes, or it would vanish from the command line.
TEST(LaunchPlan, QuotingOfWords) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"plain-word_1.2/x=y:z,a+b@c%d", "plain-word_1.2/x=y:z,a+b@c%d"},
      {"Çalışma", "Çalışma"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuoted(c.word), c.quoted) << c.word;
}

TEST(LaunchPlan, ShellLineRunsInShAsPlanned) {
  testing::ScratchDir dir;
  const Path work = dir / "work dir";
  std::filesystem::create_directories(work);
  // The folder name holds a space and quotes, so the path of the program must be quoted as well as
  // its arguments.
  const Path exe = dir / "bin 'x'/show";
  // ${D-unset} prints "unset" only if D is absent from the environment, which tells a variable
  // left out from an empty one. The brackets make empty words visible.
  testing::writeFile(exe,
                     "#!/bin/sh\npwd\nprintf '[%s]\\n' \"$A\" \"$B\" \"$C\" \"${D-unset}\"\n"
                     "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n",
                     0755);
  LaunchPlan plan{exe,
                  {"it's", "", "a b", "$HOME", "`id`", "ünï"},
                  {{"A", "two words"}, {"B", "don't"}, {"C", "k=v,w"}, {"D", "left out"}},
                  work,
                  std::nullopt};
  // The list sets both choice and order: C comes first although the keys sort the other way, D is
  // left out, and MISSING, which the plan lacks, is dropped.
  const std::string line = plan.shellLine(Args{"C", "A", "B", "MISSING"});
  EXPECT_EQ(line.find("MISSING"), std::string::npos);
  EXPECT_NE(line.find("env C=k=v,w A='two words' B='don'\\''t' "), std::string::npos) << line;
  auto r = testing::shell("sh -c " + testing::q(line));
  ASSERT_EQ(r.status, 0) << r.output;
  // The first line is the output of pwd and proves the cd. $HOME and `id` come back as typed, so
  // neither of the two shells expanded them.
  EXPECT_EQ(r.output, work.string() +
                          "\n[two words]\n[don't]\n[k=v,w]\n[unset]\n<it's>\n<>\n<a b>\n<$HOME>\n"
                          "<`id`>\n<ünï>\n");

  // Without a list: every key in ascending order.
  const std::string all = plan.shellLine();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(all.rfind("cd '" + work.string() + "' && env A='two words' B=", 0), 0u) << all;
  EXPECT_LT(all.find(" C="), all.find(" D="));
}

// 64-bit Windows keeps its 64-bit libraries in system32 and the 32-bit ones in syswow64, hence x64
// to the first and x32 to the second. The vectors are compared whole, so the order counts and a
// pair for dxgi.dll would fail the test.
TEST(DXVKInstallPlan, FourCopiesNeverDxgi) {
  auto pairs = DXVKInstallPlan::copies("/c/dxvk", "/b/prefix");
  std::vector<std::pair<Path, Path>> expected{
      {"/c/dxvk/x64/d3d10core.dll", "/b/prefix/drive_c/windows/system32/d3d10core.dll"},
      {"/c/dxvk/x32/d3d10core.dll", "/b/prefix/drive_c/windows/syswow64/d3d10core.dll"},
      {"/c/dxvk/x64/d3d11.dll", "/b/prefix/drive_c/windows/system32/d3d11.dll"},
      {"/c/dxvk/x32/d3d11.dll", "/b/prefix/drive_c/windows/syswow64/d3d11.dll"},
  };
  EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace gamelauncher
