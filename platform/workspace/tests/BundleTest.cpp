/*
 * Checks how a bundle is recognised from a path and what it answers when its information is
 * missing or damaged. Starting from an executable gives a bundle even for a bare program, which
 * then stands for the folder holding it; starting from an application folder gives nothing unless
 * that folder exists and is an application. Damaged information costs the affected answers but not
 * the bundle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/tests/BundleFixture.h"

using namespace workspace;
using workspace::testing::writeBundle;

TEST(Bundle, ApplicationBundleOfAnExecutableInside) {
  base::testing::ScratchDir dir("workspace-bundle");
  std::string app = writeBundle(dir.path(), "Tavrin",
                                {{"CFBundleIdentifier", "com.kelto.tavrin"},
                                 {"CFBundleName", "Tavrin"},
                                 {"CFBundleExecutable", "Tavrin"}});
  std::filesystem::create_directories(app + "/Contents/Helpers");
  std::ofstream(app + "/Contents/Resources/install-netd.sh") << "#!/bin/sh\n";
  std::ofstream(app + "/Contents/Helpers/kelto-netd") << "#!/bin/sh\n";
  ::chmod((app + "/Contents/Helpers/kelto-netd").c_str(), 0755);

  Bundle b = Bundle::forExecutable(app + "/Contents/MacOS/Tavrin");
  EXPECT_TRUE(b.isApplication());
  EXPECT_EQ(b.bundlePath(), app);
  EXPECT_EQ(b.bundleIdentifier(), "com.kelto.tavrin");
  EXPECT_EQ(b.displayName(), "Tavrin");
  EXPECT_EQ(b.executablePath(), app + "/Contents/MacOS/Tavrin");
  EXPECT_EQ(b.pathForAuxiliaryExecutable("kelto-netd"), app + "/Contents/Helpers/kelto-netd");
  EXPECT_EQ(b.pathForAuxiliaryExecutable("Tavrin"), app + "/Contents/MacOS/Tavrin");
  // The script does exist at that place relative to Helpers and MacOS, so simply joining the name
  // to either folder would reach it; a name that leads out of the folder must give nothing.
  EXPECT_EQ(b.pathForAuxiliaryExecutable("../Resources/install-netd.sh"), std::nullopt);
}

TEST(Bundle, BareExecutableHasNoIdentifierOrHelpers) {
  base::testing::ScratchDir dir("workspace-bundle");
  // A MacOS/Contents layout whose top folder is not an application bundle is not one either.
  std::filesystem::create_directories(dir / "Tools/Contents/MacOS");
  // Neither executable is created, so the answers come from the path alone. For the second one the
  // bundle path is Tools/Contents/MacOS, not Tools.
  for (std::string exe : {dir / "kelto-exe", dir / "Tools/Contents/MacOS/tool"}) {
    Bundle b = Bundle::forExecutable(exe);
    EXPECT_FALSE(b.isApplication()) << exe;
    EXPECT_EQ(b.bundlePath(), std::filesystem::path(exe).parent_path().string());
    EXPECT_EQ(b.bundleIdentifier(), std::nullopt);
    EXPECT_TRUE(b.infoDictionary().empty());
    EXPECT_EQ(b.executablePath(), exe);
    EXPECT_EQ(b.pathForAuxiliaryExecutable("kelto-netd"), std::nullopt);
  }
  // The test program itself runs bare.
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  EXPECT_FALSE(Bundle::main().isApplication());
  EXPECT_EQ(Bundle::main().executablePath(), std::string(buf, size_t(n)));
}

TEST(Bundle, DamagedInformationIsReadSafely) {
  base::testing::ScratchDir dir("workspace-bundle");
  struct Case {
    const char* name;
    const char* plist;  // nullptr: no Info.plist at all
    // Relative to the bundle folder, with a leading slash; nothing when no executable path may be
    // given.
    std::optional<std::string> executable;
    std::string displayName;
  };
  const Case cases[] = {
      {"NoInfo", nullptr, std::nullopt, "NoInfo"},
      {"Broken", "<plist><dict><key>CFBundleIdentifier</key>", std::nullopt, "Broken"},
      {"NotADict", "<plist><array/></plist>", std::nullopt, "NotADict"},
      {"Escape", "<dict><key>CFBundleExecutable</key><string>../../../bin/sh</string></dict>",
       std::nullopt, "Escape"},
      {"WrongTypes",
       "<dict><key>CFBundleIdentifier</key><true/><key>CFBundleName</key><integer>3</integer>"
       "<key>CFBundleExecutable</key><string>run</string></dict>",
       "/Contents/MacOS/run", "WrongTypes"},
  };
  for (const auto& c : cases) {
    std::string app = dir / (std::string(c.name) + ".app");
    std::filesystem::create_directories(app + "/Contents");
    if (c.plist) std::ofstream(app + "/Contents/Info.plist") << c.plist;
    auto b = Bundle::application(app);
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->bundleIdentifier(), std::nullopt) << c.name;
    // Only Contents was created, so WrongTypes expects the path of a file that is not there: its
    // existence is not a condition. Escape names a path that climbs out of Contents/MacOS and gets
    // nothing.
    EXPECT_EQ(b->executablePath(), c.executable ? std::optional(app + *c.executable) : std::nullopt)
        << c.name;
    // Without a usable name the folder's name minus .app stands in; the integer 3 in WrongTypes is
    // not turned into text.
    EXPECT_EQ(b->displayName(), c.displayName) << c.name;
  }
  std::filesystem::create_directories(dir / "plain");
  EXPECT_FALSE(Bundle::application(dir / "plain"));
  EXPECT_FALSE(Bundle::application(dir / "Missing.app"));
}
