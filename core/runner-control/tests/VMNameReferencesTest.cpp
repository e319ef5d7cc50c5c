// Routes and shim bundles that follow a VM's rename and go with its removal, and the routes
// file's lock held by another process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/library/VMStore.h"
#include "core/runner-control/VMDockApp.h"
#include "core/runner-control/VMNameReferenceFiles.h"
#include "core/runner-control/tests/RunnerTestSupport.h"

namespace kelto {
namespace {

using namespace rctest;
using nlohmann::json;
using Outcome = VMNameReferences::Outcome;

// The fixture runs one VMNameReferenceFiles against a scratch folder. A test writes routes or shim
// bundles, calls renameVM or removeVM, and then reads the files back to compare them.
class VMNameReferencesTest : public ::testing::Test {
 protected:
  void routes(const json& value) { writeText(routesFile, value.dump()); }
  json routesNow() const { return json::parse(readText(routesFile)); }
  std::string shim(const std::string& folder, const std::string& name, const json& manifest) {
    std::string bundle = shimRoot + "/" + folder + "/" + name;
    writeText(bundle + "/Contents/Resources/shim.json", manifest.dump());
    return bundle;
  }
  json manifestOf(const std::string& bundle) const {
    return json::parse(readText(bundle + "/Contents/Resources/shim.json"));
  }

  // Declaration order matters here: routesFile and shimRoot are built from dir, and refs is built
  // from both and captures this. Members initialize top to bottom, so moving refs up would hand it
  // unconstructed strings.
  base::testing::ScratchDir dir{"kelto-names"};
  std::string routesFile = dir / "kelto/url-schemes.json";
  std::string shimRoot = dir / "shims";
  std::vector<std::string> registered;
  VMNameReferenceFiles refs{routesFile, shimRoot, [this](const std::string& b) { registered.push_back(b); }};
};

TEST_F(VMNameReferencesTest, RenameMovesRoutes) {
  // Old's http route moves to New, which already has the same scheme as "HTTP", so the comparison
  // ignores case and the older New entry is dropped. The mailto route, the string entry and the
  // entry whose vm is a number come through untouched, and so do unknown keys such as extra and
  // other.
  routes({{"other", 1},
          {"routes",
           {{{"vm", "Old"}, {"scheme", "http"}, {"extra", true}},
            {{"vm", "New"}, {"scheme", "HTTP"}},
            {{"vm", "New"}, {"scheme", "mailto"}},
            "not an object",
            {{"vm", 7}, {"scheme", "x"}}}}});
  // Outcome holds the changed routes first and the changed shims second. The dropped duplicate is
  // not counted, hence 1 here. New then owns http and mailto, so the removal below reports 2.
  EXPECT_EQ(refs.renameVM("Old", "New", std::nullopt, std::nullopt), (Outcome{1, 0}));
  json expected = {{"other", 1},
                   {"routes",
                    {{{"vm", "New"}, {"scheme", "http"}, {"extra", true}},
                     {{"vm", "New"}, {"scheme", "mailto"}},
                     "not an object",
                     {{"vm", 7}, {"scheme", "x"}}}}};
  EXPECT_EQ(routesNow(), expected);
  EXPECT_EQ(refs.removeVM("New", std::nullopt), (Outcome{2, 0}));
  EXPECT_EQ(routesNow()["routes"], (json{"not an object", {{"vm", 7}, {"scheme", "x"}}}));
}

TEST_F(VMNameReferencesTest, RoutesThatDoNotNameTheVMAreNotRewritten) {
  routes({{"routes", {{{"vm", "Else"}, {"scheme", "http"}}}}});
  struct stat before;
  ::stat(routesFile.c_str(), &before);
  std::string text = readText(routesFile);
  EXPECT_EQ(refs.renameVM("Old", "New", std::nullopt, std::nullopt), Outcome{});
  EXPECT_EQ(readText(routesFile), text);
  // The lock file appears even though nothing was rewritten, so taking the lock does not depend on
  // finding a matching route.
  EXPECT_TRUE(exists(routesFile + ".lock"));
  // Two shapes the updater must leave alone: a top-level array, and a routes value that is an
  // object instead of a list. Both mention Old, yet nothing may be counted or changed.
  for (const json& bad : {json::array({{{"vm", "Old"}}}), json{{"routes", {{"vm", "Old"}}}}}) {
    routes(bad);
    EXPECT_EQ(refs.removeVM("Old", std::nullopt), Outcome{});
    EXPECT_EQ(routesNow(), bad);
  }
  // Equal names end the rename early, even with two different bundle paths.
  EXPECT_EQ(refs.renameVM("Same", "Same", "/a.vm", "/b.vm"), Outcome{});
  std::filesystem::remove(routesFile);
  EXPECT_EQ(refs.removeVM("Old", std::nullopt), Outcome{});
  EXPECT_FALSE(exists(routesFile));
}

TEST_F(VMNameReferencesTest, RenameMovesShims) {
  // Four shims in one folder, four cases: a matching bundlePath, none at all, one of a different
  // VM bundle, and one whose destination is occupied by another VM's shim. The first two move,
  // which gives the count of 2.
  std::string a = shim("Old", "App.app", {{"vm", "Old"}, {"bundlePath", "/vms/Old.vm"}, {"iconHash", "abc"}, {"exe", "C:\\a.exe"}});
  std::string noPath = shim("Old", "NoPath.app", {{"vm", "Old"}});
  std::string foreign = shim("Old", "Foreign.app", {{"vm", "Old"}, {"bundlePath", "/vms/Another.vm"}});
  std::string taken = shim("Old", "Taken.app", {{"vm", "Old"}});
  shim("New", "Taken.app", {{"vm", "Someone"}});
  EXPECT_EQ(refs.renameVM("Old", "New", "/vms/Old.vm", "/vms/New.vm"), (Outcome{0, 2}));
  // The moved manifest gets the new name and path, and its iconHash is emptied, while unrelated
  // keys such as exe keep their values.
  EXPECT_EQ(manifestOf(shimRoot + "/New/App.app"),
            (json{{"vm", "New"}, {"bundlePath", "/vms/New.vm"}, {"iconHash", ""}, {"exe", "C:\\a.exe"}}));
  EXPECT_EQ(manifestOf(shimRoot + "/New/NoPath.app")["bundlePath"], "/vms/New.vm");
  EXPECT_EQ(manifestOf(foreign)["vm"], "Old") << "another bundle's shim stays";
  EXPECT_EQ(manifestOf(taken)["vm"], "Old") << "the occupied place is not taken over";
  EXPECT_EQ(manifestOf(shimRoot + "/New/Taken.app")["vm"], "Someone");
  EXPECT_TRUE(exists(shimRoot + "/Old")) << "not empty";
  // The callback runs for shims that moved, with their new location. The vector comparison also
  // fixes the order, App before NoPath.
  EXPECT_EQ(registered, (std::vector<std::string>{shimRoot + "/New/App.app", shimRoot + "/New/NoPath.app"}));
}

TEST_F(VMNameReferencesTest, ARenameWithinOneFolderRewritesInPlace) {
  // Both "A:B" and "A/B" map to the folder A-B, so source and destination are the same bundle. The
  // manifest must be rewritten where it lies, not treated as an occupied destination or deleted.
  std::string b = shim("A-B", "App.app", {{"vm", "A:B"}});
  EXPECT_EQ(refs.renameVM("A:B", "A/B", std::nullopt, std::nullopt), (Outcome{0, 1}));
  EXPECT_EQ(manifestOf(b)["vm"], "A/B");
  // A name with nothing left after trimming dots and spaces falls back to "VM". In the next case
  // the leading dots, control character and trailing space vanish while slash and colon become
  // dashes; fileName cuts 90 characters to 80.
  EXPECT_EQ(VMNameReferenceFiles::vmFolderName(" .. "), "VM");
  EXPECT_EQ(VMNameReferenceFiles::vmFolderName("..a\x01/b:c "), "a-b-c");
  EXPECT_EQ(VMNameReferenceFiles::fileName(std::string(90, 'y')), std::string(80, 'y'));
}

TEST_F(VMNameReferencesTest, ReplacingABundleOfTheNewVMAndRemovingFolders) {
  shim("Old", "App.app", {{"vm", "Old"}, {"v", 1}});
  writeText(shimRoot + "/Old/.DS_Store", "");
  // This destination belongs to New itself, so the incoming shim may replace it, unlike one owned
  // by a third VM. The v value tells the two apart: 1 afterwards means Old's bundle won.
  shim("New", "App.app", {{"vm", "New"}, {"v", 2}});
  EXPECT_EQ(refs.renameVM("Old", "New", std::nullopt, std::nullopt), (Outcome{0, 1}));
  EXPECT_EQ(manifestOf(shimRoot + "/New/App.app")["v"], 1);
  EXPECT_FALSE(exists(shimRoot + "/Old")) << "only .DS_Store was left";

  shim("Keep", "App.app", {{"vm", "Keep"}});
  writeText(shimRoot + "/Keep/notes.txt", "");
  EXPECT_EQ(refs.removeVM("Keep", std::nullopt), (Outcome{0, 1}));
  EXPECT_TRUE(exists(shimRoot + "/Keep/notes.txt"));
  // The shim's manifest carries no bundlePath, so giving a path to the removal must not stop it
  // from matching by name.
  EXPECT_EQ(refs.removeVM("New", "/vms/New.vm"), (Outcome{0, 1}));
  EXPECT_FALSE(exists(shimRoot + "/New"));
}

TEST_F(VMNameReferencesTest, AnotherProcessHoldingTheLockLosesNoUpdate) {
  routes({{"routes", {{{"vm", "Old"}, {"scheme", "http"}}}}});
  // The other writer reads the file under the lock, waits, then writes what it read plus a route
  // of its own: without the lock our rename would land in between and be overwritten.
  std::string script = "import json,sys,time\n"
                       "p=sys.argv[1]\n"
                       "d=json.load(open(p))\n"
                       "print('locked', flush=True)\n"
                       "time.sleep(0.5)\n"
                       "d['routes'].append({'vm':'Third','scheme':'ftp'})\n"
                       "open(p,'w').write(json.dumps(d))\n";
  writeText(dir / "other.py", script);
  Child other = Child::spawn({"flock", routesFile + ".lock", "python3", dir / "other.py", routesFile});
  // The line is printed after the other process has read the file under the lock, so from here on
  // it holds a stale copy. Renaming before this point would not exercise the conflict.
  ASSERT_EQ(other.readLine(), "locked");
  EXPECT_EQ(refs.renameVM("Old", "New", std::nullopt, std::nullopt), (Outcome{1, 0}));
  other.finish();
  EXPECT_EQ(routesNow()["routes"], (json{{{"vm", "New"}, {"scheme", "http"}}, {{"vm", "Third"}, {"scheme", "ftp"}}}));
}

TEST_F(VMNameReferencesTest, StandardLocations) {
  auto standard = VMNameReferenceFiles::standard({}, "/home/u");
  EXPECT_EQ(standard->routesFile, "/home/u/Library/Application Support/kelto/url-schemes.json");
  EXPECT_EQ(standard->shimRoot, "/home/u/Applications/kelto Windows Uygulamaları");
  EXPECT_EQ(VMNameReferenceFiles::standard({{"HV_APP_SHIMS_DIR", "/s"}}, "/h")->shimRoot, "/s");
  // A relative override is ignored and the default folder under the home directory is used.
  EXPECT_EQ(VMNameReferenceFiles::standard({{"HV_APP_SHIMS_DIR", "rel"}}, "/h")->shimRoot,
            "/h/Applications/kelto Windows Uygulamaları");
}

TEST_F(VMNameReferencesTest, HooksGiveTheLibraryTheRealUpdaters) {
  registerRunnerControlHooks();
  // The cast succeeds when the hook has put the file-based updater behind
  // VMNameReferences::standard; a null result fails the assertion below.
  auto standard = std::dynamic_pointer_cast<VMNameReferenceFiles>(VMNameReferences::standard({}, "/h"));
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard->routesFile, "/h/Library/Application Support/kelto/url-schemes.json");
  // The store's cleaner removes a VM's Dock-application copies under the process's root.
  ::setenv("KELTO_VM_APPS_DIR", (dir / "apps").c_str(), 1);
  std::string keyDir = dir / "apps/" + VMDockApp::key("/vms/Gone.vm");
  writeText(keyDir + "/Gone.app/Contents/MacOS/pivla", "");
  VMDockAppCleaners::defaultCleaner()("/vms/Gone.vm");
  ::unsetenv("KELTO_VM_APPS_DIR");
  EXPECT_FALSE(exists(keyDir));
}

TEST_F(VMNameReferencesTest, TheStoreRenamesThroughThem) {
  routes({{"routes", {{{"vm", "Old"}, {"scheme", "http"}}}}});
  auto shared = std::make_shared<VMNameReferenceFiles>(routesFile, shimRoot);
  VMStore store(dir / "vms", shared, [](const std::string&) {}, [](const std::string&) {});
  VMConfig config;
  config.name = "Old";
  VMBundle bundle = store.create(config, 1);
  config.name = "New";
  // The bundle still carries the name Old while the config says New, and that difference is what
  // makes save carry the rename to the shared updater.
  store.save(bundle, config);
  EXPECT_EQ(routesNow()["routes"][0]["vm"], "New");
}

}  // namespace
}  // namespace kelto
