/*
 * Checks the command-line switches by calling handleCommandLine in the test's own process, with
 * its output caught in strings and a resource locator that finds no files. One test instead starts
 * the built program as a child, because finding the runner and firmware depends on where the real
 * executable lies. The last tests call the config page parser and the defaults migration directly,
 * the latter on a store held in memory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/graphics/ImageIO.h"
#include "platform/proc/Process.h"
#include "tavrin/CommandLine.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

// An empty status means the arguments held no switch that was handled, which differs from status
// 0, a switch that was handled well.
struct Run {
  std::optional<int> status;
  std::string out, err;
};

Run run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  kelto::ResourceLocator resources;
  resources.executableURL = "/nonexistent/Tavrin";
  // Both file checks answer no, so the result does not depend on what is installed on the machine
  // running the test.
  resources.fileExists = [](const std::string&) { return false; };
  resources.isExecutable = [](const std::string&) { return false; };
  auto status = handleCommandLine(args, resources, out, err);
  return {status, out.str(), err.str()};
}

TEST(CommandLineTest, OnlyTheFirstArgumentIsASwitch) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
  };
  // The second case puts --help behind another argument and it must not count. An unknown switch
  // in first place is left alone too and is no error, while --export-icon without its folder gives
  // 2.
  const Case cases[] = {
      {{"Tavrin"}, std::nullopt},
      {{"Tavrin", "--start-vm", "/x.vm", "--help"}, std::nullopt},
      {{"Tavrin", "--help"}, 0},
      {{"Tavrin", "-h"}, 0},
      {{"Tavrin", "--export-icon"}, 2},
      {{"Tavrin", "--verbose"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).status, c.status) << c.args.back();
}

TEST(CommandLineTest, HelpPrintsTheEightUsageLines) {
  auto help = run({"Tavrin", "--help"});
  EXPECT_EQ(help.out, run({"Tavrin", "-h"}).out);
  // Counts line ends, so the eighth line must be closed by one as well.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 8);
  EXPECT_EQ(help.out.rfind("kelto-app — DAVoz sanal makineleri için Kontrol Merkezi\nKullanım:\n", 0), 0u);
  EXPECT_NE(help.out.find("  KELTO_STORE_ROOT=<dizin> ~/kelto-vms yerine başka bir VM kitaplığı (geliştirme/doğrulama)\n"),
            std::string::npos);
  EXPECT_TRUE(help.err.empty());
}

TEST(CommandLineTest, ExportIconWithoutFolderPrintsItsUsage) {
  auto r = run({"Tavrin", "--export-icon"});
  EXPECT_EQ(r.err, "--export-icon <dizin>\n");
}

TEST(CommandLineTest, PrintResourcesEndsWithTheHelperLine) {
  auto r = run({"Tavrin", "--print-resources"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8);
  EXPECT_NE(r.out.find("\nağ yardımcısı: kurulu"), std::string::npos);
}

// The program as built, with no variable naming a resource: its build tree holds the runner
// beside it and the published firmware where a development tree keeps its firmware.
TEST(CommandLineTest, TheBuiltProgramFindsTheRunnerAndTheFirmwareOfItsBuildTree) {
  proc::Spec spec;
  spec.executable = TAVRIN_EXE;
  spec.arguments = {"--print-resources"};
  auto env = proc::currentEnvironment();
  // Variables inherited from the shell would name these resources directly and skip the search
  // this test is about.
  env.erase("KELTO_PIVLA");
  env.erase("KELTO_FIRMWARE");
  spec.environment = env;
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  ASSERT_TRUE(r.termination.succeeded()) << r.error;
  auto value = [&](const std::string& label) {
    std::istringstream lines(r.output);
    // Finds the first line starting with the label and returns what follows a 14-byte label
    // column. The min keeps substr from throwing on a shorter line. Without a match a placeholder
    // text comes back, which then fails as a path.
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(label, 0) == 0) return line.substr(std::min(line.size(), size_t(14)));
    return std::string("(satır yok)");
  };
  // Compares the files themselves, so a link or another spelling of the path still matches. With
  // an error code passed in, a missing file gives false instead of an exception.
  auto same = [](const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
  };
  const std::string runner = value("pivla:");
  EXPECT_EQ(runner.find("(YOK)"), std::string::npos) << r.output;
  EXPECT_TRUE(same(runner, PIVLA_EXE)) << r.output;
  EXPECT_TRUE(same(value("firmware:"), "/usr/share/AAVMF/AAVMF_CODE.fd")) << r.output;
}

TEST(CommandLineTest, ExportWritesTenPNGsOfTheTableSizesIntoARelativeFolder) {
  tavtest::TempDir dir;
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto r = run({"Tavrin", "--export-icon", "nested/set"});
  // The working folder belongs to the whole process, so it is put back before the checks; those
  // use dir and do not need it.
  fs::current_path(cwd);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir / "nested/set")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 10u);
  // Five sizes at two scales make the ten files. 16 at scale 2 and 32 at scale 1 are both 32
  // pixels wide but stay separate files; the largest is 512 × 2 = 1024.
  for (int n : {16, 32, 128, 256, 512})
    for (int scale : {1, 2}) {
      auto source = graphics::CGImageSource::createWithURL(dir / ("nested/set/" + iconFileName(n, scale)));
      ASSERT_TRUE(source) << n << "@" << scale;
      EXPECT_EQ(source->pixelSize(0), std::make_pair(n * scale, n * scale));
    }
  EXPECT_EQ(iconFileName(512, 2), "icon_512x512@2x.png");
}

TEST(CommandLineTest, ExportIntoAFileFailsWithStatusOne) {
  tavtest::TempDir dir;
  // An ordinary file stands where the path needs a folder, so the export folder cannot be created.
  std::ofstream(dir / "file") << "x";
  auto r = run({"Tavrin", "--export-icon", dir / "file/inside"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("simge yazılamadı: ", 0), 0u);
}

TEST(CommandLineTest, ConfigDemoNeedsTheExactWordOrAColon) {
  EXPECT_EQ(configDemoPage(std::string("config")), "genel");
  EXPECT_EQ(configDemoPage(std::string("config:paylasim")), "paylasim");
  EXPECT_EQ(configDemoPage(std::string("configuration")), std::nullopt);
  EXPECT_EQ(configDemoPage(std::nullopt), std::nullopt);
}

TEST(CommandLineTest, LegacyDefaultsAreCopiedOnceAndOnlyUnderTheProductIdentifier) {
  // Put in place before standard() is called, so the test works on memory and leaves the user's
  // real preferences alone.
  UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
  UserDefaults::setStandardDomainName("com.tavrin.app");
  auto standard = UserDefaults::standard();
  standard->set(true, "showMenuBarIcon");
  // Two old keys, one of which already has a current value. That one is skipped, so the message
  // below reports 1 key.
  standard->setPersistentDomain({{"showMenuBarIcon", false}, {"keepPreviewOnShutdown", false}}, "com.kelto.app");
  EXPECT_EQ(migrateLegacyDefaults(std::nullopt), std::nullopt);
  EXPECT_EQ(migrateLegacyDefaults(std::string("org.other")), std::nullopt);
  EXPECT_EQ(migrateLegacyDefaults(std::string("com.tavrin.app")), "Tavrin: kelto tercihleri taşındı (1 anahtar)");
  EXPECT_TRUE(standard->boolForKey("showMenuBarIcon"));  // the current domain's value wins
  EXPECT_FALSE(standard->boolForKey("keepPreviewOnShutdown"));
  // The same identifier again: the copy has been made, so nothing is reported a second time.
  EXPECT_EQ(migrateLegacyDefaults(std::string("com.tavrin.app")), std::nullopt);
}

}  // namespace
