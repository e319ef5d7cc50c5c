/*
 * Checks how the helper app's name is formed and how the enclosing app, the helpers folder and the
 * control app are worked out from an executable path and the environment.
 */
#include <gtest/gtest.h>

#include "networking/VMHelperLayout.h"

using namespace vmnetd;
namespace L = VMHelperLayout;
using P = std::filesystem::path;
using Env = std::map<std::string, std::string>;

TEST(VMHelperLayout, Names) {
  EXPECT_EQ(L::helperAppName(""), "Tavrin VM.app");
  // Only an empty name gets the default; a space is kept, which gives two spaces before VM.
  EXPECT_EQ(L::helperAppName(" "), "  VM.app");
  EXPECT_EQ(L::helperAppName("Tavrin Beta"), "Tavrin Beta VM.app");
  EXPECT_STREQ(L::executableName, "pivla");
  EXPECT_STREQ(L::helpersDirEnv, "HV_HELPERS_DIR");
}

TEST(VMHelperLayout, PathsFromTheExecutable) {
  struct Case {
    std::string name;
    P executable;
    Env env;
    // Empty when the executable is not inside an app bundle.
    std::optional<P> app;
    P helpers;
    std::optional<P> control;
  };
  const P installed = "/Applications/Tavrin.app/Contents/Helpers/Tavrin VM.app/Contents/MacOS/pivla";
  // Folder names must match in case, so macos or contents gives no enclosing app and the helpers
  // folder falls back to the executable's own. The variable changes only the helpers folder, not
  // the enclosing app.
  const std::vector<Case> cases = {
      {"installed runner", installed, {}, P("/Applications/Tavrin.app/Contents/Helpers/Tavrin VM.app"),
       P("/Applications/Tavrin.app/Contents/Helpers"), P("/Applications/Tavrin.app")},
      {"explicit helpers folder", installed, {{"HV_HELPERS_DIR", "/opt/helpers"}},
       P("/Applications/Tavrin.app/Contents/Helpers/Tavrin VM.app"), P("/opt/helpers"), std::nullopt},
      {"empty variable is ignored", installed, {{"HV_HELPERS_DIR", ""}},
       P("/Applications/Tavrin.app/Contents/Helpers/Tavrin VM.app"), P("/Applications/Tavrin.app/Contents/Helpers"),
       P("/Applications/Tavrin.app")},
      {"per-VM copy", "/vms/a.vm/Runner.app/Contents/MacOS/pivla", {}, P("/vms/a.vm/Runner.app"),
       P("/vms/a.vm/Runner.app/Contents/MacOS"), std::nullopt},
      {"development build", "/src/build/pivla", {}, std::nullopt, P("/src/build"), std::nullopt},
      {"lower-case macos", "/x/Tavrin VM.app/Contents/macos/pivla", {}, std::nullopt, P("/x/Tavrin VM.app/Contents/macos"),
       std::nullopt},
      {"lower-case contents", "/x/Tavrin VM.app/contents/MacOS/pivla", {}, std::nullopt,
       P("/x/Tavrin VM.app/contents/MacOS"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(L::enclosingApp(c.executable), c.app);
    P helpers = L::helpersDir(c.executable, c.env);
    EXPECT_EQ(helpers, c.helpers);
    // Takes the folder found above, so an override outside an app yields no control app.
    EXPECT_EQ(L::controlApp(helpers), c.control);
  }
  // Helpers must sit directly under Contents; a trailing slash makes no difference.
  EXPECT_EQ(L::controlApp("/Applications/Tavrin.app/Helpers"), std::nullopt);
  EXPECT_EQ(L::controlApp("/Applications/Tavrin.app/Contents/Helpers/"), P("/Applications/Tavrin.app"));
}
