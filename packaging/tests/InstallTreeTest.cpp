// The install tree: installed from the build, it is laid out as the product's bundle, its property
// lists read back through the workspace layer, and the installed programs find each other in it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "platform/proc/Process.h"
#include "platform/workspace/Bundle.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace {

namespace fs = std::filesystem;

// The suite installs once and its three tests share that tree through the static members, so a
// test that moved or deleted something in it would change what the later ones see.
class InstallTreeTest : public ::testing::Test {
 protected:
  // Runs the build's own install rules into a scratch directory. The outcome is kept in installed_
  // rather than asserted here, and SetUp turns it into a failure of each test.
  static void SetUpTestSuite() {
    dir_ = new base::testing::ScratchDir("kelto-install");
    proc::Spec spec;
    spec.executable = "/usr/bin/cmake";
    // The prefix given here replaces the configured one, so nothing lands in the system's
    // directories, and the component limits the run to the rules marked as product.
    spec.arguments = {"--install", KELTO_BUILD_DIR, "--component", "product", "--prefix", dir_->path()};
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    auto result = proc::runAndWait(spec);
    installed_ = result.termination.succeeded();
    // Both streams were captured, so a successful install prints nothing and a failed one shows
    // its whole log here.
    if (!installed_) std::fprintf(stderr, "%s%s", result.output.c_str(), result.error.c_str());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test looks for paths in a tree
  // that was not installed.
  void SetUp() override { ASSERT_TRUE(installed_); }
  static std::string at(const std::string& rel) { return dir_->path() + "/" + rel; }
  static std::string app() { return at("Tavrin.app"); }
  static std::string runner() { return app() + "/Contents/Helpers/Tavrin VM.app"; }

  static base::testing::ScratchDir* dir_;
  static bool installed_;
};

base::testing::ScratchDir* InstallTreeTest::dir_ = nullptr;
bool InstallTreeTest::installed_ = false;

// True for a regular file this process may execute. The file type has to be checked as well: a
// directory with mode 0755 passes the X_OK test too. stat follows symbolic links, so a link to a
// program counts as one.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

TEST_F(InstallTreeTest, TheProgramsLieWhereTheBundleLayoutPutsThem) {
  for (const char* rel : {"Tavrin.app/Contents/Helpers/Tavrin VM.app/Contents/MacOS/pivla",
                          "Tavrin.app/Contents/Helpers/kelto-netd", "Tavrin.app/Contents/Helpers/kelto-exe",
                          "Tavrin.app/Contents/Helpers/kelto-winapp", "bin/dravo"}) {
    SCOPED_TRACE(rel);
    EXPECT_TRUE(executable(at(rel)));
  }
  // Extensions are loaded, not run.
  for (const char* rel : {"Tavrin.app/Contents/PlugIns/ExePreview.appex/Info.json",
                          "Tavrin.app/Contents/PlugIns/ExePreview.appex/kelto-ql-preview",
                          "Tavrin.app/Contents/PlugIns/ExeThumbnail.appex/Info.json",
                          "Tavrin.app/Contents/PlugIns/ExeThumbnail.appex/kelto-ql-thumbnail"}) {
    EXPECT_TRUE(fs::is_regular_file(at(rel))) << rel;
  }
}

TEST_F(InstallTreeTest, PropertyListsNameTheIdentifiersAndTheExecutables) {
  auto control = workspace::Bundle::application(app());
  ASSERT_TRUE(control);
  EXPECT_EQ(control->bundleIdentifier(), std::string(davoz::ProductIdentity::bundleID));
  EXPECT_EQ(control->displayName(), "Tavrin");
  // The lines below dereference this result, so an empty one has to end the test here.
  ASSERT_TRUE(control->executablePath());
  EXPECT_TRUE(executable(*control->executablePath()));
  EXPECT_EQ(fs::path(*control->executablePath()).parent_path(), fs::path(app() + "/Contents/MacOS"));
  EXPECT_EQ(control->pathForAuxiliaryExecutable("kelto-netd"), app() + "/Contents/Helpers/kelto-netd");

  auto vm = workspace::Bundle::application(runner());
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->bundleIdentifier(), std::string("com.kelto.pivla"));
  // Needs no assertion before it: an empty result compares unequal to the path and simply fails
  // the expectation.
  EXPECT_EQ(vm->executablePath(), runner() + "/Contents/MacOS/pivla");
}

TEST_F(InstallTreeTest, TheInstalledControlCentreFindsItsRunnerAndHelpersInsideTheBundle) {
  auto control = workspace::Bundle::application(app());
  // Tests the bundle first, so a null one is never asked for its executable.
  ASSERT_TRUE(control && control->executablePath());
  proc::Spec spec;
  spec.executable = *control->executablePath();
  spec.arguments = {"--print-resources"};
  // Nothing that points outside the tree.
  spec.environment = proc::Environment{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_->path()},
                                       {"QT_QPA_PLATFORM", "offscreen"}};
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto result = proc::runAndWait(spec);
  ASSERT_TRUE(result.termination.succeeded()) << result.error;
  // The searched text runs to the line's end, so a longer path such as one ending in
  // "Tavrin.app/Contents" does not match. The padding is part of it: each label fills 14 columns
  // ("paket:" and 8 spaces, "kelto-netd:" and 3), and a change of that width in the program's
  // output must be made here too.
  EXPECT_NE(result.output.find("paket:        " + app() + "\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("pivla:        " + runner() + "/Contents/MacOS/pivla\n"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("kelto-netd:   " + app() + "/Contents/Helpers/kelto-netd\n"), std::string::npos)
      << result.output;
}

}  // namespace
