/*
 * Checks how a runtime id or path is turned into a Wine folder, and how a toolkit folder is
 * searched for its libraries. Both searches ask a predicate whether a path counts, so the table
 * tests answer from a set of strings and need no files; one test uses isExecutableFile on a
 * scratch folder to cover permissions and folders. The home folder for ~ is passed in as well
 * where a table needs it.
 */
#include <gtest/gtest.h>

#include <set>

#include "game-launcher/RuntimeLocator.h"
#include "Support.h"

namespace gamelauncher {
namespace {

using testing::ScratchDir;
using testing::writeFile;

// A fake file system: the set of executable paths.
struct FakeExecutables {
  std::set<std::string> paths;
  // The returned function keeps a pointer to this object, which must outlive the locator. Paths
  // added later are seen by a locator made earlier, which the FirstAvailable test relies on.
  std::function<bool(const std::string&)> test() const {
    return [this](const std::string& p) { return paths.count(p) > 0; };
  }
};

TEST(RuntimeLocator, LocatesIdsAndPaths) {
  FakeExecutables fs;
  // Some entries are here to be passed over: /g/escape is where ../escape would lead from
  // Runtimes, so its refusal can't be due to a missing file, and /Applications/Wine Devel.app has
  // a bin of its own, but the inner Resources folder wins.
  fs.paths = {"/g/Runtimes/wine-staging-11.18/bin/wine64",
              "/g/Runtimes/wine-devel-11.18/bin/wine",
              "/g/Runtimes/wine-devel-11.18/bin/wine64",
              "/Applications/Wine Devel.app/Contents/Resources/wine/bin/wine",
              "/Applications/Wine Devel.app/bin/wine",
              "/home/u/wine/bin/wine",
              "/home/u/Other/Contents/Resources/wine/bin/wine",
              "/g/escape/bin/wine"};
  RuntimeLocator loc(GamePaths("/g"), fs.test(), "/home/u");
  struct Case {
    std::string name;
    std::optional<Path> root;
  } cases[] = {
      {"wine-staging-11.18", Path("/g/Runtimes/wine-staging-11.18")},
      {"wine-devel-11.18", Path("/g/Runtimes/wine-devel-11.18")},
      {"wine-missing", std::nullopt},
      {"/Applications/Wine Devel.app", Path("/Applications/Wine Devel.app/Contents/Resources/wine")},
      {"~/wine", Path("/home/u/wine")},
      {"~/Other", Path("/home/u/Other/Contents/Resources/wine")},
      {"../escape", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loc.locate(c.name), c.root) << c.name;
  // With both names present wine is preferred; wine64 is the fallback.
  EXPECT_EQ(loc.wineBinary("/g/Runtimes/wine-devel-11.18"), Path("/g/Runtimes/wine-devel-11.18/bin/wine"));
  EXPECT_EQ(loc.wineBinary("/g/Runtimes/wine-staging-11.18"),
            Path("/g/Runtimes/wine-staging-11.18/bin/wine64"));
}

TEST(RuntimeLocator, FirstAvailable) {
  FakeExecutables fs;
  RuntimeLocator loc(GamePaths("/g"), fs.test(), "/home/u");
  EXPECT_EQ(loc.firstAvailable({}), std::nullopt);
  fs.paths = {"/Applications/Wine Devel.app/Contents/Resources/wine/bin/wine",
              "/Applications/Wine Stable.app/Contents/Resources/wine/bin/wine"};
  // The given id is not installed, so the search falls back to application bundles, Wine Devel
  // ahead of Wine Stable.
  auto first = loc.firstAvailable({"not-installed"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "/Applications/Wine Devel.app");
  fs.paths.insert("/g/Runtimes/b/bin/wine");
  // Given ids come before the bundles, which are still there, and the first id is skipped as not
  // installed.
  EXPECT_EQ(loc.firstAvailable({"a", "b"})->first, "b");
}

TEST(RuntimeLocator, RealFileSystemNeedsAnExecutable) {
  ScratchDir dir;
  writeFile(dir / "Runtimes/plain/bin/wine", "#!/bin/sh\n", 0644);
  writeFile(dir / "Runtimes/good/bin/wine64", "#!/bin/sh\n", 0755);
  // A folder normally has its execute bits set, so permission bits alone are not enough to accept
  // a path.
  std::filesystem::create_directories(dir / "Runtimes/folder/bin/wine");
  RuntimeLocator loc(GamePaths(dir.path()), isExecutableFile);
  EXPECT_EQ(loc.locate("plain"), std::nullopt);
  EXPECT_EQ(loc.locate("folder"), std::nullopt);
  EXPECT_EQ(loc.locate("good"), Path(dir / "Runtimes/good"));
  // A path is tried as written, only without trailing slashes: through a missing folder there
  // is nothing, even though the text with ".." folded away names a runtime.
  EXPECT_EQ(loc.locate(dir.path() + "/Runtimes/good/"), Path(dir / "Runtimes/good"));
  EXPECT_EQ(loc.locate(dir.path() + "/nosuch/../Runtimes/good"), std::nullopt);
  writeFile(dir / "Wine X.app/Contents/Resources/wine/bin/wine", "#!/bin/sh\n", 0755);
  EXPECT_EQ(loc.locate(dir.path() + "/Wine X.app/"), Path(dir / "Wine X.app/Contents/Resources/wine"));
}

TEST(GPTKInstall, DetectsTheLibraryFolder) {
  // Builds the set of paths that mark a toolkit under lib; without dxgi.dll it is incomplete and
  // must not be detected.
  auto tree = [](const std::string& lib, bool dxgi = true) {
    std::set<std::string> s{lib + "/external/D3DMetal.framework", lib + "/wine/x86_64-windows/d3d12.dll"};
    if (dxgi) s.insert(lib + "/wine/x86_64-windows/dxgi.dll");
    return s;
  };
  struct Case {
    std::set<std::string> files;
    std::string given;
    std::optional<Path> lib;
  } cases[] = {
      {tree("/t/GPTK/redist/lib"), "/t/GPTK", Path("/t/GPTK/redist/lib")},
      {tree("/t/GPTK/lib"), "/t/GPTK/", Path("/t/GPTK/lib")},
      {tree("/t/lib"), "/t/lib", Path("/t/lib")},
      {tree("/home/u/G.app/Contents/Resources/wine/lib"), "~/G.app",
       Path("/home/u/G.app/Contents/Resources/wine/lib")},
      {tree("/t/GPTK/redist/lib", false), "/t/GPTK", std::nullopt},
      {tree("/t/GPTK/redist/lib"), "/t/x/../GPTK", std::nullopt},  // as written
      {{}, "/t/GPTK", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = GPTKInstall::detect(c.given, [&](const std::string& p) { return c.files.count(p) > 0; },
                                 "/home/u");
    EXPECT_EQ(g ? std::optional<Path>(g->libDir) : std::nullopt, c.lib) << c.given;
  }
}

TEST(GPTKInstall, OverlayCopies) {
  GPTKInstall g{"/t/lib"};
  // The list is the same whether or not the sources exist: nothing has been created under /t/lib.
  // Leaving out absent files is up to the code that copies.
  std::vector<std::pair<Path, Path>> expected{
      {"/t/lib/external/D3DMetal.framework", "/r/lib/external/D3DMetal.framework"},
      {"/t/lib/external/libd3dshared.dylib", "/r/lib/external/libd3dshared.dylib"},
      {"/t/lib/wine/x86_64-windows/d3d10.dll", "/r/lib/wine/x86_64-windows/d3d10.dll"},
      {"/t/lib/wine/x86_64-windows/d3d11.dll", "/r/lib/wine/x86_64-windows/d3d11.dll"},
      {"/t/lib/wine/x86_64-windows/d3d12.dll", "/r/lib/wine/x86_64-windows/d3d12.dll"},
      {"/t/lib/wine/x86_64-windows/dxgi.dll", "/r/lib/wine/x86_64-windows/dxgi.dll"},
  };
  EXPECT_EQ(g.overlayCopies("/r"), expected);
  // The toolkit also names its Unix library folder, yet no file from it is in the list above.
  EXPECT_EQ(g.unixDir(), Path("/t/lib/wine/x86_64-unix"));
}

}  // namespace
}  // namespace gamelauncher
