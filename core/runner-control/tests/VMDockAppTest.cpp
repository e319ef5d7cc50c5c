// Per-VM copies of the runner application: names and keys, making and refreshing a copy that
// keeps modes and times as cp -a does, the staleness test, removal blocked by a running copy,
// the sweep with its grace period, and a launch from the copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runner-control/VMDockApp.h"
#include "core/runner-control/VMRunner.h"
#include "core/runner-control/tests/RunnerTestSupport.h"
#include "platform/runloop/TestLoop.h"

namespace kelto {
namespace {

using namespace rctest;
namespace fs = std::filesystem;

// Builds a small application bundle in a scratch folder and checks how per-VM copies of it are
// named, made, refreshed, removed and swept. A copy lives at root/key/name.app, where the key
// comes from the VM's path and the name from its display name, so renaming a VM changes the copy
// inside the same key folder. Modification times drive both the staleness test and the sweep,
// which is why the tests set them by hand after writing files. The last test ties this to a real
// launch: the runner starts from the copy, and the copy can go only after that process has ended.
void setTime(const std::string& path, time_t seconds, long nanos = 0) {
  struct timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

struct Meta {
  mode_t mode;
  struct timespec mtime;
};

// Every entry below `root`, relative path to mode and modification time.
std::map<std::string, std::pair<mode_t, std::pair<time_t, long>>> tree(const std::string& root) {
  std::map<std::string, std::pair<mode_t, std::pair<time_t, long>>> out;
  // The iterator does not enter symbolic links to folders, and lstat below records the link itself
  // rather than its target. The root's own mode and time are not in the result, nor is file
  // content.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    out[fs::relative(e.path(), root).string()] = {st.st_mode, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
  }
  return out;
}

// Gives each test a fresh source bundle with a symbolic link, a folder of mode 0750 and times with
// nanoseconds, the details a plain copy would lose.
class VMDockAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeText(app + "/Contents/Info.plist", "<plist>1</plist>");
    writeText(app + "/Contents/_CodeSignature/CodeResources", "sig");
    writeText(app + "/Contents/Resources/icon.icns", "icon");
    installFake(executable);
    ::symlink("Resources/icon.icns", (app + "/Contents/link").c_str());
    ::chmod((app + "/Contents/Resources").c_str(), 0750);
    // Set after the writes, which would move the times again. The odd nanoseconds expose a copy
    // that rounds: in microseconds 123456789 would become 123456000.
    setTime(app + "/Contents/Info.plist", 1600000000, 123456789);
    setTime(executable, 1600000001, 987654321);
  }
  // Must stay the first member, since the ones below are initialised from it in order of
  // declaration.
  base::testing::ScratchDir dir{"kelto-dock"};
  std::string app = dir / "Tavrin.app/Contents/Helpers/Tavrin VM.app";
  std::string executable = app + "/Contents/MacOS/pivla";
  VMDockApp dock{dir / "apps"};
};

TEST(VMDockAppNames, BaseNamesKeysAndRoots) {
  // Characters that would split a path become hyphens, and a name with nothing usable left falls
  // back to a fixed one.
  EXPECT_EQ(VMDockApp::bundleBaseName("a/b:c"), "a-b-c");
  EXPECT_EQ(VMDockApp::bundleBaseName("..."), "Tavrin");
  EXPECT_EQ(VMDockApp::bundleBaseName("   "), "Tavrin");
  EXPECT_EQ(VMDockApp::bundleBaseName(" .. Win\x07\xe2\x80\x8b 11 "), "Win 11") << "Cc and Cf go, dots and blanks at the front";
  EXPECT_EQ(VMDockApp::bundleBaseName(std::string(130, 'x')), std::string(120, 'x'));
  // The 121 characters are cut to 120, which leaves a blank at the end, and that blank is then
  // trimmed to give 119. Trimming before the cut alone would keep it.
  EXPECT_EQ(VMDockApp::bundleBaseName(std::string(119, 'x') + " y"), std::string(119, 'x'));

  // Dots and a final slash are resolved before hashing, so different spellings of one path share a
  // copy.
  EXPECT_EQ(VMDockApp::key("/vms/Win.vm"), VMDockApp::key("/vms/./x/../Win.vm/"));
  EXPECT_NE(VMDockApp::key("/vms/Win.vm"), VMDockApp::key("/vms/Win2.vm"));
  EXPECT_EQ(VMDockApp::key(""), VMDockApp::key(fs::current_path().string()));
  EXPECT_EQ(VMDockApp::key("/"), "af63a24c860189fe") << "64-bit FNV-1a of \"/\" with the published basis";
  EXPECT_TRUE(VMDockApp::isKeyDirName(VMDockApp::key("/vms/Win.vm")));
  // A key is 16 lower-case hexadecimal digits; upper case and a 15-digit name are both refused.
  EXPECT_FALSE(VMDockApp::isKeyDirName("AF63A24C860189FE"));
  EXPECT_FALSE(VMDockApp::isKeyDirName("af63a24c860189f"));

  std::string home = ::getenv("HOME");
  EXPECT_EQ(VMDockApp::defaultRoot({}), home + "/Library/Application Support/Tavrin/VM Apps.noindex");
  // An empty override counts as none, and a leading tilde is expanded to the home folder.
  EXPECT_EQ(VMDockApp::defaultRoot({{"KELTO_VM_APPS_DIR", ""}}), VMDockApp::defaultRoot({}));
  EXPECT_EQ(VMDockApp::defaultRoot({{"KELTO_VM_APPS_DIR", "~/apps"}}), home + "/apps");
}

// The key comes from the path's text and links are not followed, so one VM reached by two routes
// gets two keys.
TEST_F(VMDockAppTest, KeyDiffersThroughASymbolicLink) {
  fs::create_directories(dir / "real/Win.vm");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  EXPECT_NE(VMDockApp::key(dir / "real/Win.vm"), VMDockApp::key(dir / "linked/Win.vm"));
}

TEST_F(VMDockAppTest, CopyKeepsModesAndTimesLikeCpA) {
  std::string chosen = dock.executable(executable, "Win/11", "/vms/Win.vm");
  std::string clone = dock.cloneURL("Win/11", "/vms/Win.vm");
  EXPECT_EQ(clone, dir / "apps/" + VMDockApp::key("/vms/Win.vm") + "/Win-11.app");
  EXPECT_EQ(chosen, clone + "/Contents/MacOS/pivla");
  // The quotes are needed because the bundle's name has a blank in it. A failed cp must stop the
  // test, as the next line compares against its result.
  ASSERT_EQ(::system(("cp -a '" + app + "' '" + dir / "reference.app" + "'").c_str()), 0);
  EXPECT_EQ(tree(clone), tree(dir / "reference.app"));
  EXPECT_TRUE(VMDockApp::isCurrent(clone, app));
  // A current copy is left as it is.
  writeText(clone + "/Contents/only-in-copy", "");
  // A remade copy would lose the marker file, so its survival shows that nothing was copied. The
  // extra file does not itself make the copy stale.
  dock.executable(executable, "Win/11", "/vms/Win.vm");
  EXPECT_TRUE(exists(clone + "/Contents/only-in-copy"));
}

TEST_F(VMDockAppTest, Staleness) {
  std::string clone = dock.cloneURL("Win", "/vms/Win.vm");
  dock.ensureClone(app, clone);
  struct Change {
    std::string what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"executable time", [&] { setTime(executable, 1600000002); }},
      {"executable size", [&] { writeText(app + "/Contents/MacOS/pivla2", "x"); }},
      {"property list", [&] { writeText(app + "/Contents/Info.plist", "<plist>2</plist>"); }},
      {"signature gone in one", [&] { fs::remove(clone + "/Contents/_CodeSignature/CodeResources"); }},
  };
  // Refreshing at the end of each round gives the next change a current copy to start from, so a
  // failure points at one row.
  for (const auto& c : changes) {
    c.apply();
    EXPECT_FALSE(VMDockApp::isCurrent(clone, app)) << c.what;
    dock.ensureClone(app, clone);
    EXPECT_TRUE(VMDockApp::isCurrent(clone, app)) << c.what;
  }
  fs::remove(app + "/Contents/_CodeSignature/CodeResources");
  fs::remove(clone + "/Contents/_CodeSignature/CodeResources");
  EXPECT_TRUE(VMDockApp::isCurrent(clone, app)) << "missing in both counts as equal";
  for (const auto& e : fs::directory_iterator(app + "/Contents/MacOS")) fs::remove(e.path());
  EXPECT_FALSE(VMDockApp::isCurrent(clone, app)) << "an empty MacOS folder is never current";
}

TEST_F(VMDockAppTest, ACopyUnderAnotherNameAndLeftoversGo) {
  // The key folder should hold one copy, so making it also clears out a copy under a former name
  // and a temporary folder left behind.
  std::string keyDir = dir / "apps/" + VMDockApp::key("/vms/Win.vm");
  writeText(keyDir + "/Old Name.app/x", "");
  writeText(keyDir + "/.tmp-1-ABCDEF12/x", "");
  dock.ensureClone(app, dock.cloneURL("Win", "/vms/Win.vm"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(keyDir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Win.app"});
  EXPECT_EQ(dock.executable(dir / "bin/pivla", "Win", "/vms/Win.vm"), dir / "bin/pivla") << "not inside a bundle";
}

TEST_F(VMDockAppTest, RemovalIsBlockedByARunningCopy) {
  std::string exe = dock.executable(executable, "Win", "/vms/Win.vm");
  std::string keyDir = dir / "apps/" + VMDockApp::key("/vms/Win.vm");
  EXPECT_FALSE(dock.removeClones("/vms/Win.vm", std::vector<std::string>{exe}));
  EXPECT_TRUE(exists(keyDir));
  // This path begins with the same text as the key folder but lies in a sibling, so the match has
  // to end at a path separator.
  EXPECT_TRUE(dock.removeClones("/vms/Win.vm", std::vector<std::string>{keyDir + "x/pivla"}));
  EXPECT_FALSE(exists(keyDir));
  // False also means there was nothing to remove, not just that a running copy blocked it.
  EXPECT_FALSE(dock.removeClones("/vms/Win.vm", std::vector<std::string>{}));
}

TEST_F(VMDockAppTest, SweepWithGrace) {
  auto now = std::chrono::system_clock::now();
  // 1000 seconds back is well past the 120 seconds of grace used below.
  time_t old = std::chrono::system_clock::to_time_t(now) - 1000;
  std::string live = dir / "apps/" + VMDockApp::key("/vms/Live.vm");
  std::string gone = dir / "apps/" + VMDockApp::key("/vms/Gone.vm");
  std::string fresh = dir / "apps/" + VMDockApp::key("/vms/Fresh.vm");
  std::string busy = dir / "apps/" + VMDockApp::key("/vms/Busy.vm");
  for (const auto& [folder, inner] : std::vector<std::pair<std::string, std::string>>{
           {live, "Live.app"}, {live, "Stray.app"}, {live, ".tmp-9-AAAAAAAA"}, {gone, "Gone.app"},
           {fresh, "Fresh.app"}, {busy, "Busy.app"}})
    writeText(folder + "/" + inner + "/Contents/MacOS/pivla", "");
  writeText(dir / "apps/not-a-key/x", "");
  // Comes after the writes because adding an entry renews a folder's time. Fresh is left out and
  // so stays within the grace period.
  for (const auto& f : {live, gone, busy}) setTime(f, old);
  std::vector<std::string> running{busy + "/Busy.app/Contents/MacOS/pivla"};
  auto removed = dock.sweep({{"Live", "/vms/Live.vm"}}, running, now, 120);
  // Stray.app goes because its folder belongs to a known VM whose copy is Live.app. Both lists are
  // sorted as folders are read in no fixed order.
  std::vector<std::string> expected{live + "/Stray.app", gone};
  std::sort(expected.begin(), expected.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(exists(live + "/Live.app"));
  EXPECT_TRUE(exists(live + "/.tmp-9-AAAAAAAA"));
  EXPECT_TRUE(exists(fresh)) << "modified within the grace period";
  EXPECT_TRUE(exists(busy)) << "a copy runs from it";
  EXPECT_TRUE(exists(dir / "apps/not-a-key"));
  // A root that does not exist yields an empty result instead of an error.
  EXPECT_TRUE(VMDockApp(dir / "nowhere").sweep({}, std::nullopt, now, 120).empty());
}

TEST_F(VMDockAppTest, LaunchStartsTheVMsOwnCopy) {
  runloop::TestLoop loop;
  Store store;
  // The store switches per-VM copies off by default, so this has to go before the runner is made.
  store.bundle.config.extraEnv.erase("KELTO_VM_DOCK_APP");
  store.bundle.config.extraEnv["KELTO_VM_APPS_DIR"] = dir / "apps";
  auto runner = VMRunner::make(store.bundle, executable, std::nullopt);
  runner->toolsISOProvider = [] { return std::nullopt; };
  runner->start();
  // The fake is a real process, so the wait is bounded by the clock; if it never records a run,
  // the assertion below ends the test.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!exists(store.fakeDir + "/run-1.txt") && std::chrono::steady_clock::now() < end) loop.runUntilIdle();
  auto run = readRun(store.fakeDir, 1);
  ASSERT_TRUE(run);
  std::string clone = VMDockApp(dir / "apps").cloneURL("Win", store.bundle.url);
  EXPECT_EQ(run->argv[0], clone + "/Contents/MacOS/pivla");
  // The copy lies outside the original's folder, so the runner is told where the original helpers
  // are.
  EXPECT_EQ(run->at("HV_HELPERS_DIR"), dir / "Tavrin.app/Contents/Helpers");
  // The running copy keeps its folder; once the runner is gone it can be removed.
  EXPECT_FALSE(VMDockApp(dir / "apps").removeClones(store.bundle.url, std::nullopt));
  runner->stop();
  // Removal has to wait for the process to end. With nullopt in place of a list, removeClones
  // finds running copies by itself: it refused above and succeeds below.
  ASSERT_TRUE(loop.runUntil([&] { return runner->state().kind == RunnerProcessState::stopped; }, 30));
  EXPECT_TRUE(VMDockApp(dir / "apps").removeClones(store.bundle.url, std::nullopt));
}

}  // namespace
}  // namespace kelto
