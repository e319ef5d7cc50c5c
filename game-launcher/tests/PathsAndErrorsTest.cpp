/*
 * Checks, mostly through tables of input and expected value, where games live on disk, which names
 * and ids may become folder names there, and the texts and equality of the error type. GamePaths
 * is tested as plain path arithmetic: the environment and the home folder are passed in, and the
 * folders named need not exist. The name table holds pairs on both sides of the length limit.
 */
#include <gtest/gtest.h>

#include "game-launcher/GameLauncherError.h"
#include "game-launcher/GamePaths.h"

namespace gamelauncher {
namespace {

TEST(GamePaths, RootFromEnvironmentOrDefault) {
  const Path home = "/home/ayla";
  // A leading ~ is replaced by the home folder, and . and .. are folded away: ~/x/../Oyun means
  // /home/ayla/x/../Oyun, which is /home/ayla/Oyun.
  struct Case {
    std::optional<std::string> env;
    std::string root;
  } cases[] = {
      {std::nullopt, "/home/ayla/Library/Application Support/kelto/Games"},
      {"", "/home/ayla/Library/Application Support/kelto/Games"},  // empty means unset
      {"/srv/games/", "/srv/games"},
      {"~/x/../Oyun", "/home/ayla/Oyun"},
      {"~", "/home/ayla"},
      {"/a/./b/../c", "/a/c"},
  };
  for (const auto& c : cases) {
    Environment env;
    if (c.env) env["KELTO_GAMES_ROOT"] = *c.env;
    EXPECT_EQ(GamePaths::resolve(env, home).root, Path(c.root)) << c.env.value_or("<unset>");
  }
  // A relative root is taken from the current folder of the process.
  Environment rel{{"KELTO_GAMES_ROOT", "games/x"}};
  EXPECT_EQ(GamePaths::resolve(rel, home).root, std::filesystem::current_path() / "games/x");
}

TEST(GamePaths, LayoutUnderRoot) {
  GamePaths p("/r/./g/");
  // Roots are compared after folding, so two spellings of a folder give equal paths.
  EXPECT_EQ(p, GamePaths("/r/g"));
  EXPECT_EQ(p.bottleConfigFile("Oyun 1"), Path("/r/g/Bottles/Oyun 1/bottle.json"));
  EXPECT_EQ(p.prefixDir("b"), Path("/r/g/Bottles/b/prefix"));
  EXPECT_EQ(p.logsDir("b"), Path("/r/g/Bottles/b/logs"));
  EXPECT_EQ(p.runtimeDir("wine-x"), Path("/r/g/Runtimes/wine-x"));
  EXPECT_EQ(p.componentDir("dxvk"), Path("/r/g/Components/dxvk"));
  EXPECT_EQ(p.downloadsDir(), Path("/r/g/Downloads"));
}

TEST(GamePaths, BottleNameRule) {
  const std::string a64(64, 'a');
  // "é" written as e plus a combining accent is one character of two scalars.
  std::string combining64;
  // These are 64 characters in 128 scalars and 192 bytes; one more plain letter goes over the
  // limit.
  for (int i = 0; i < 64; ++i) combining64 += "e\xCC\x81";
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"Steam", true},
      {"My Game 2", true},
      {"a-b_c.d", true},
      {"Çay Ocağı", true},
      {"ゲーム", true},
      {"٣ digits", true},
      {a64, true},
      {a64 + "a", false},
      {combining64, true},
      {combining64 + "e", false},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {" lead", false},
      {"trail ", false},
      {"a/b", false},
      {"a:b", false},
      {"a!b", false},
      {"tab\there", false},
      {"bad\xff", false},
  };
  // The last name in the table fails because the byte 0xFF never occurs in UTF-8.
  for (const auto& c : cases) EXPECT_EQ(GamePaths::isValidBottleName(c.name), c.valid) << c.name;
}

TEST(GamePaths, RuntimeIDsThatStayInsideTheRuntimesFolder) {
  // Two dots are allowed as part of a longer name, as in ..x; refused are an empty id, . and .. by
  // themselves, and ids with a slash.
  for (const char* ok : {"wine-staging-11.18", "wine+d3dmetal", "..x", "a..b"})
    EXPECT_TRUE(isSafeRuntimeID(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a/b", "x/.."})
    EXPECT_FALSE(isSafeRuntimeID(bad)) << bad;
}

TEST(GameLauncherError, Texts) {
  using E = GameLauncherError;
  struct Case {
    E error;
    std::string text;
  } cases[] = {
      {E::invalidBottleName("a/b"), "invalid bottle name: a/b"},
      {E::bottleExists("x"), "bottle already exists: x"},
      {E::bottleNotFound("x"), "bottle not found: x"},
      {E::runtimeNotFound("/opt/wine"),
       "Wine runtime not installed/found: /opt/wine (try: kelto-game runtime install)"},
      {E::unknownRuntime("w"), "unknown runtime id: w"},
      {E::invalidSetting("why"), "invalid setting: why"},
      {E::checksumMismatch("aa", "bb"), "SHA-256 mismatch: expected aa, got bb"},
      {E::downloadFailed("HTTP 404"), "download failed: HTTP 404"},
      {E::extractFailed("tar exited 2"), "extract failed: tar exited 2"},
      {E::componentMissing("dxvk"), "component missing: dxvk"},
      {E::exeNotFound("/g.exe"), "executable not found: /g.exe"},
      {E::rosettaMissing(), "Rosetta 2 is not installed (run: softwareupdate --install-rosetta)"},
  };
  // what() must give the same text as description(), so callers may use either.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_STREQ(c.error.what(), c.text.c_str());
  }
}

TEST(GameLauncherError, EqualityTakesCaseAndPayload) {
  using E = GameLauncherError;
  EXPECT_EQ(E::checksumMismatch("a", "b"), E::checksumMismatch("a", "b"));
  // Expected and actual digest are not interchangeable, so their order counts.
  EXPECT_NE(E::checksumMismatch("a", "b"), E::checksumMismatch("b", "a"));
  // The same payload under another case is another error.
  EXPECT_NE(E::bottleExists("x"), E::bottleNotFound("x"));
  EXPECT_EQ(E::rosettaMissing(), E::rosettaMissing());
}

}  // namespace
}  // namespace gamelauncher
