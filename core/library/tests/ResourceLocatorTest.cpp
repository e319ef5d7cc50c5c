// The resource searches over injected file sets, and the summary over a real installed tree.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "core/library/ResourceLocator.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// Builds ResourceLocator values whose file checks look in sets given by the test instead of on the
// disk. Search orders are shown by taking away the first choice and seeing which path comes next.
// A search that finds nothing gives nullopt, except pivla(), which falls back to a path it has not
// tested. Executables also count as files, so a path listed only in `files` exists but may not be
// executed. The last two tests borrow real checks from ResourceLocator::current().
ResourceLocator locator(std::optional<std::string> bundle, std::string executable, std::set<std::string> executables,
                        std::set<std::string> files = {}, std::map<std::string, std::string> env = {}) {
  ResourceLocator l;
  l.bundleURL = std::move(bundle);
  l.executableURL = std::move(executable);
  l.environment = std::move(env);
  for (const auto& e : executables) files.insert(e);
  // The sets are captured by value because the lambdas outlive this function's parameters. The
  // executables must be merged in before this line, as the copy is made here.
  l.fileExists = [files](const std::string& p) { return files.count(p) > 0; };
  l.isExecutable = [executables](const std::string& p) { return executables.count(p) > 0; };
  return l;
}

// The name has a space and a suffix, so that the helper named after this app and the one with the
// standard name are different paths.
const std::string kApp = "/Applications/Tavrin Beta.app";
const std::string kExe = kApp + "/Contents/MacOS/Tavrin Beta";
const std::string kHelpers = kApp + "/Contents/Helpers";

TEST(ResourceLocator, RunnerSearchOrderInsideTheBundle) {
  std::string own = kHelpers + "/Tavrin Beta VM.app/Contents/MacOS/pivla";
  std::string standard = kHelpers + "/Tavrin VM.app/Contents/MacOS/pivla";
  std::string direct = kHelpers + "/pivla";
  std::map<std::string, std::string> env = {{"KELTO_PIVLA", "/elsewhere/pivla"}};
  // Each line drops the previous winner from the set. The override is set throughout and must lose
  // to every runner found inside the bundle.
  EXPECT_EQ(locator(kApp, kExe, {own, standard, direct}, {}, env).pivla(), own);
  EXPECT_EQ(locator(kApp, kExe, {standard, direct}, {}, env).pivla(), standard);
  EXPECT_EQ(locator(kApp, kExe, {direct}, {}, env).pivla(), direct);
  // Without a runner in the bundle the override wins, untested.
  EXPECT_EQ(locator(kApp, kExe, {}, {}, env).pivla(), "/elsewhere/pivla");
  // An empty override counts as unset. The answer is then the executable's own folder plus pivla,
  // although the set contains no such file.
  EXPECT_EQ(locator(kApp, kExe, {}, {}, {{"KELTO_PIVLA", ""}}).pivla(), kApp + "/Contents/MacOS/pivla");
}

TEST(ResourceLocator, RunnerOfADevelopmentBuild) {
  // A debug build prefers the runner in the sibling release folder; when there is none, the next
  // check falls back to its own folder.
  EXPECT_EQ(locator(std::nullopt, "/src/build/debug/tavrin", {"/src/build/release/pivla"}).pivla(),
            "/src/build/release/pivla");
  EXPECT_EQ(locator(std::nullopt, "/src/build/debug/tavrin", {}).pivla(), "/src/build/debug/pivla");
  // Only a folder named exactly "debug" looks at its sibling.
  EXPECT_EQ(locator(std::nullopt, "/src/build/Debug/tavrin", {"/src/build/release/pivla"}).pivla(),
            "/src/build/Debug/pivla");
}

TEST(ResourceLocator, HelpersAndFirmware) {
  std::string bundledFW = kApp + "/Contents/Resources/firmware/edk2-aarch64-code.fd";
  std::map<std::string, std::string> env = {{"KELTO_FIRMWARE", "/fw/code.fd"}, {"KELTO_EXE_HANDLER", "/h/kelto-exe"}};
  // Both files exist and the bundled one wins; the override is used once the bundle has none.
  EXPECT_EQ(locator(kApp, kExe, {}, {bundledFW, "/fw/code.fd"}, env).firmwareCode(), bundledFW);
  EXPECT_EQ(locator(kApp, kExe, {}, {"/fw/code.fd"}, env).firmwareCode(), "/fw/code.fd");
  // The development candidates lie under the four folders above the executable's folder.
  const std::string exe = "/a/b/c/d/e/bin/tavrin";
  // The executable's folder is /a/b/c/d/e/bin, so the four folders above it run from /a/b/c/d/e up
  // to /a/b.
  for (const char* root : {"/a/b/c/d/e", "/a/b/c/d", "/a/b/c", "/a/b"})
    EXPECT_EQ(locator(std::nullopt, exe, {}, {std::string(root) + "/tools/firmware/out/kelto-aarch64-code.fd"})
                  .firmwareCode(),
              std::string(root) + "/tools/firmware/out/kelto-aarch64-code.fd");
  // The two limits of that search: the executable's own folder is not a candidate, and neither is
  // /a, the fifth folder up.
  EXPECT_EQ(locator(std::nullopt, exe, {}, {"/a/b/c/d/e/bin/tools/firmware/out/kelto-aarch64-code.fd"}).firmwareCode(),
            std::nullopt);
  EXPECT_EQ(locator(std::nullopt, exe, {}, {"/a/tools/firmware/out/kelto-aarch64-code.fd"}).firmwareCode(), std::nullopt);
  // With no bundle, no override and no development tree, this fixed path is still found.
  EXPECT_EQ(locator(std::nullopt, exe, {}, {ResourceLocator::homebrewFirmware}).firmwareCode(),
            ResourceLocator::homebrewFirmware);

  // The override stands between the two bundle folders: Helpers comes before it, and
  // Contents/MacOS only after it, as the next check shows.
  EXPECT_EQ(locator(kApp, kExe, {kHelpers + "/kelto-exe", "/h/kelto-exe"}, {}, env).exeHandler(), kHelpers + "/kelto-exe");
  EXPECT_EQ(locator(kApp, kExe, {"/h/kelto-exe", kApp + "/Contents/MacOS/kelto-exe"}, {}, env).exeHandler(), "/h/kelto-exe");
  // A helper that exists but may not be executed does not count.
  EXPECT_EQ(locator(kApp, kExe, {}, {kHelpers + "/kelto-netd"}).netd(), std::nullopt);
  EXPECT_EQ(locator(kApp, kExe, {kApp + "/Contents/MacOS/kelto-netd"}).netd(), kApp + "/Contents/MacOS/kelto-netd");
  // The installer is listed only as a file, so unlike the helpers it need not be executable.
  EXPECT_EQ(locator(std::nullopt, exe, {}, {"/a/b/c/d/tools/netd/install-netd.sh"}).netdInstaller(),
            "/a/b/c/d/tools/netd/install-netd.sh");
}

TEST(ResourceLocator, FirmwareOverrideNamesDebiansAAVMFCode) {
  ResourceLocator real = ResourceLocator::current();
  // The executable's path is made up and there is no bundle, so neither a bundle nor a development
  // tree can answer before the override.
  ResourceLocator l = locator(std::nullopt, "/nowhere/bin/tavrin", {});
  l.fileExists = real.fileExists;
  l.environment = {{"KELTO_FIRMWARE", "/usr/share/AAVMF/AAVMF_CODE.fd"}};
  EXPECT_EQ(l.firmwareCode(), "/usr/share/AAVMF/AAVMF_CODE.fd");
}

TEST(ResourceLocator, SummaryOfAnInstalledTree) {
  base::testing::ScratchDir dir("kelto-locator");
  std::string app = dir / "Tavrin.app";
  // Takes a path relative to Contents and creates the folders above it. The mode decides whether
  // the real isExecutable accepts the file, since the content is the same for all.
  auto make = [&](const std::string& rel, bool executable) {
    fs::path p = app + "/Contents/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  };
  make("MacOS/Tavrin", true);
  make("Helpers/Tavrin VM.app/Contents/MacOS/pivla", true);
  make("Helpers/kelto-netd", true);
  make("Resources/firmware/edk2-aarch64-code.fd", false);
  make("Resources/kelto-setup-d1.iso", false);
  make("Resources/kelto-tools.iso", false);
  make("Resources/install-netd.sh", false);
  ResourceLocator real = ResourceLocator::current();
  ResourceLocator l;
  l.bundleURL = app;
  l.executableURL = app + "/Contents/MacOS/Tavrin";
  // Only the two file checks come from the real locator. Its environment is not copied, so
  // overrides set on the machine are not carried into the expected summary.
  l.fileExists = real.fileExists;
  l.isExecutable = real.isExecutable;
  const std::string c = app + "/Contents/";
  // The labels are padded so that the values line up, and the last line has no newline after it.
  EXPECT_EQ(l.summary(), "paket:        " + app + "\n" +
                             "pivla:        " + c + "Helpers/Tavrin VM.app/Contents/MacOS/pivla\n" +
                             "kelto-netd:   " + c + "Helpers/kelto-netd\n" +
                             "firmware:     " + c + "Resources/firmware/edk2-aarch64-code.fd\n" +
                             "kurulum CD:   " + c + "Resources/kelto-setup-d1.iso\n" +
                             "tools CD:     " + c + "Resources/kelto-tools.iso\n" +
                             "netd kurucu:  " + c + "Resources/install-netd.sh");

  // Outside a bundle: the runner's untested last resort is marked, the rest are absent.
  ResourceLocator bare = l;
  // A bundle URL alone does not make the locator bundled: this one is the folder that holds
  // Tavrin.app, not the app itself.
  bare.bundleURL = dir.path();
  bare.executableURL = dir / "bin/tavrin";
  EXPECT_FALSE(bare.isBundled());
  std::string s = bare.summary();
  EXPECT_EQ(s.substr(0, s.find('\n')), "paket:        (paket dışı / geliştirme)");
  // The / binds tighter than the +, so the marker text is first joined to the path and the label
  // is put in front. Upper-case YOK marks a path that is given although nothing is there;
  // lower-case yok stands in place of a path.
  EXPECT_NE(s.find("pivla:        " + dir / "bin/pivla  (YOK)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("kelto-netd:   (yok)\n"), std::string::npos) << s;
  // This takes the last line, which works because the summary does not end in a newline.
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "netd kurucu:  (yok)");
}

}  // namespace
}  // namespace kelto
