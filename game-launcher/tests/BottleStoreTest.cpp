/*
 * Runs BottleStore against real folders under a scratch directory, with some files written by hand
 * to set up odd or damaged bottles. The tests cover which folders count as bottles, the exact
 * error texts, deletion through the desktop trash with its fallback, and the checks for runtimes,
 * components and prefixes. The two deletion tests change XDG_DATA_HOME for the whole process and
 * put it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "game-launcher/BottleStore.h"
#include "game-launcher/GameLauncherError.h"
#include "Support.h"

namespace gamelauncher {
namespace {

using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

class BottleStoreTest : public ::testing::Test {
 protected:
  // Members are built in this order, and paths and store each depend on the one before.
  ScratchDir dir{"kelto-bottles"};
  GamePaths paths{dir.path()};
  BottleStore store{paths};
};

TEST_F(BottleStoreTest, FolderNameWinsAndListSkipsWhatIsNotABottle) {
  store.save(BottleConfig("Beta"));
  // The name in the file disagrees with its folder on purpose: load must report Alfa.
  writeFile(paths.bottleConfigFile("Alfa"), R"({"name":"Somebody Else","runtime":"r"})");
  writeFile(paths.bottleConfigFile(".hidden"), R"({"name":"hidden"})");
  writeFile(paths.bottleConfigFile("bad:name"), R"({"name":"bad"})");
  writeFile(paths.bottleConfigFile("Broken"), R"({"name":)");
  writeFile(paths.bottleConfigFile("WrongType"), R"({"name":"w","showHUD":"yes"})");
  std::filesystem::create_directories(paths.bottleDir("NoFile"));

  EXPECT_EQ(store.load("Alfa").name, "Alfa");
  EXPECT_EQ(store.load("Alfa").runtime, "r");
  std::vector<std::string> names;
  for (const auto& b : store.list()) names.push_back(b.name);
  // The listing leaves out undecodable bottles without throwing, and returns the rest by name
  // although Beta was saved first.
  EXPECT_EQ(names, (std::vector<std::string>{"Alfa", "Beta"}));

  // Asked for by name, a damaged file is an error, unlike in the listing.
  EXPECT_THROW(store.load("WrongType"), BottleDecodingError);
  EXPECT_EQ(BottleStore(GamePaths(dir / "nothing")).list().size(), 0u);
}

TEST_F(BottleStoreTest, ErrorsOfTheStore) {
  auto expectError = [](auto&& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const GameLauncherError& e) {
      EXPECT_EQ(e.description(), text);
    }
  };
  expectError([&] { store.load("Missing"); }, "bottle not found: Missing");
  // A bottle.json that cannot be read is no bottle either, not a reading error.
  std::filesystem::create_directories(paths.bottleConfigFile("Folder"));
  expectError([&] { store.load("Folder"); }, "bottle not found: Folder");
  // Clears the folder so that the check below proves a rejected name creates nothing on disk.
  std::filesystem::remove_all(paths.bottlesDir());
  expectError([&] { store.load("../x"); }, "invalid bottle name: ../x");
  expectError([&] { store.save(BottleConfig("..")); }, "invalid bottle name: ..");
  EXPECT_FALSE(std::filesystem::exists(paths.bottlesDir()));
  expectError([&] { store.remove("Missing"); }, "bottle not found: Missing");

  BottleConfig first("Oyun");
  first.windowsVersion = "win7";
  store.create(first);
  // Comparing the raw text shows that the refused create did not rewrite the file; the win7
  // setting makes an overwrite with defaults visible.
  const std::string before = readFile(paths.bottleConfigFile("Oyun"));
  expectError([&] { store.create(BottleConfig("Oyun")); }, "bottle already exists: Oyun");
  EXPECT_EQ(readFile(paths.bottleConfigFile("Oyun")), before);
  EXPECT_TRUE(std::filesystem::is_directory(paths.logsDir("Oyun")));
  EXPECT_EQ(store.load("Oyun"), first);
}

TEST_F(BottleStoreTest, DeleteMovesToTheTrashTheDesktopSees) {
  ScratchDir data{"kelto-xdg"};
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer from getenv; later old just tells set from
  // unset.
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

  store.save(BottleConfig("Çöp Oyun"));
  writeFile(paths.prefixDir("Çöp Oyun") / "system.reg", "x");
  // A bottle folder without bottle.json is still a bottle folder to delete.
  std::filesystem::create_directories(paths.bottleDir("Empty"));
  store.remove("Çöp Oyun");
  store.remove("Empty");
  EXPECT_FALSE(std::filesystem::exists(paths.bottleDir("Çöp Oyun")));
  EXPECT_FALSE(std::filesystem::exists(paths.bottleDir("Empty")));
  EXPECT_TRUE(std::filesystem::exists(data / "Trash/files/Çöp Oyun/prefix/system.reg"));

  // Listing through gio confirms that the trash records hold the original paths, as another
  // program reads them. The timeout bounds a session bus that hangs.
  auto r = testing::shell("XDG_DATA_HOME=" + testing::q(data.path()) +
                          " timeout 60 dbus-run-session -- gio trash --list 2>/dev/null");
  // Restored before ASSERT_EQ, which returns from the test on failure and would leave the scratch
  // path set for later tests.
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(r.status, 0) << r.output;
  // gio escapes bytes outside ASCII in the paths it prints.
  EXPECT_NE(r.output.find("\t" + paths.bottleDir("").string() + "\\xc3\\x87\\xc3\\xb6p Oyun\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("\t" + paths.bottleDir("Empty").string() + "\n"), std::string::npos)
      << r.output;
}

TEST_F(BottleStoreTest, DeleteRemovesTheFolderWhenTheTrashCannotTakeIt) {
  ScratchDir data{"kelto-xdg"};
  // With a regular file as the data folder, no Trash directory can be created below it, which
  // forces the fallback.
  writeFile(data / "not-a-folder", "x");
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", (data / "not-a-folder").c_str(), 1);
  store.save(BottleConfig("Oyun"));
  writeFile(paths.prefixDir("Oyun") / "system.reg", "x");
  EXPECT_NO_THROW(store.remove("Oyun"));
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(std::filesystem::exists(paths.bottleDir("Oyun")));
  EXPECT_EQ(readFile(data / "not-a-folder"), "x");
}

TEST_F(BottleStoreTest, RuntimesComponentsAndPrefix) {
  EXPECT_TRUE(store.installedRuntimeIDs().empty());
  std::filesystem::create_directories(paths.runtimeDir("wine-b"));
  std::filesystem::create_directories(paths.runtimeDir("wine-a"));
  // A dot-prefixed staging folder must not be listed as an installed runtime.
  std::filesystem::create_directories(paths.runtimeDir(".staging-wine-c-1"));
  EXPECT_EQ(store.installedRuntimeIDs(), (std::vector<std::string>{"wine-a", "wine-b"}));

  EXPECT_FALSE(store.isComponentInstalled("dxvk"));
  // The 32-bit DLL alone is not enough; the x64 one decides.
  writeFile(paths.componentDir("dxvk") / "x32/d3d11.dll", "x");
  EXPECT_FALSE(store.isComponentInstalled("dxvk"));
  writeFile(paths.componentDir("dxvk") / "x64/d3d11.dll", "x");
  EXPECT_TRUE(store.isComponentInstalled("dxvk"));

  EXPECT_FALSE(store.isPrefixInitialized("b"));
  // An empty system.reg is enough: presence counts, not content.
  writeFile(paths.prefixDir("b") / "system.reg", "");
  EXPECT_TRUE(store.isPrefixInitialized("b"));
  // The prefix folder alone does not make a bottle exist, though remove() accepts a bottle folder
  // without bottle.json.
  EXPECT_FALSE(store.exists("b"));
  store.save(BottleConfig("b"));
  EXPECT_TRUE(store.exists("b"));
}

}  // namespace
}  // namespace gamelauncher
