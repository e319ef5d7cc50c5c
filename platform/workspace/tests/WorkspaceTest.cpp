/*
 * Checks Workspace against a registry kept in a scratch folder and a launcher that records
 * argument vectors in place of starting programs. The fixture's tests write or register bundles,
 * call the workspace and compare the exact vectors. Setting failWith turns the same launcher into
 * one that throws. Two tests also change environment variables for their duration, and one starts
 * a real process to look it up among the running ones.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/tests/BundleFixture.h"

using namespace workspace;
using nlohmann::json;
using workspace::testing::writeBundle;
using Argv = std::vector<std::string>;

namespace {

struct WorkspaceTest : ::testing::Test {
  base::testing::ScratchDir dir{"workspace-open"};
  std::shared_ptr<ApplicationRegistry> registry =
      std::make_shared<ApplicationRegistry>(dir / "registry");
  std::vector<Argv> launched;
  // An errno value to fail with, or 0 to succeed; a failing launch throws before it is recorded,
  // so launched keeps its earlier content.
  int failWith = 0;
  // The launcher reads failWith and launched when it is called, so a test can change either after
  // construction. Both are declared above ws because members are initialised in that order. The
  // fixed 4242 is what a started application later reports as its process identifier.
  Workspace ws{registry, [this](const Argv& argv) -> pid_t {
                 if (failWith) throw std::system_error(failWith, std::generic_category(), argv[0]);
                 launched.push_back(argv);
                 return 4242;
               }};

  std::string registerViewer() {
    std::string app = writeBundle(
        dir.path(), "Viewer",
        {{"CFBundleIdentifier", "com.example.viewer"},
         {"CFBundleExecutable", "viewer"},
         {"CFBundleDocumentTypes", {{{"LSItemContentTypes", {"com.microsoft.windows-executable"}}}}},
         {"CFBundleURLTypes", {{{"CFBundleURLSchemes", {"zoommtg"}}}}}});
    EXPECT_EQ(registry->registerURL(app, true), 0);
    return app;
  }
};

TEST_F(WorkspaceTest, OpensWithTheRegisteredHandlerElseXdgOpen) {
  std::string app = registerViewer();
  std::string exe = app + "/Contents/MacOS/viewer";
  struct Case {
    std::string url;
    Argv argv;
  };
  // An upper-case extension or scheme still finds its handler, while the URL is passed on as
  // written. File URLs arrive as plain paths: %20 becomes a space and the two bytes %C4%B1 become
  // one ı. What no bundle claims goes to xdg-open.
  const Case cases[] = {
      {"/home/u/Setup.EXE", {exe, "/home/u/Setup.EXE"}},
      {"file:///home/u/Kurulum%20Dosyas%C4%B1.exe", {exe, "/home/u/Kurulum Dosyası.exe"}},
      {"file://localhost/tmp/a.exe", {exe, "/tmp/a.exe"}},
      {"ZoomMtg://join?x=1", {exe, "ZoomMtg://join?x=1"}},
      {"/home/u/notes.txt", {"xdg-open", "/home/u/notes.txt"}},
      {"https://example.org/a b", {"xdg-open", "https://example.org/a b"}},
      // Shell syntax stays one argument of one program.
      {"mailto:x@y; rm -rf ~ $(id)", {"xdg-open", "mailto:x@y; rm -rf ~ $(id)"}},
  };
  for (const auto& c : cases) {
    launched.clear();
    EXPECT_TRUE(ws.openURL(c.url)) << c.url;
    EXPECT_EQ(launched, std::vector<Argv>{c.argv}) << c.url;
  }
  launched.clear();
  // Refused without reaching the launcher: an empty string, a relative path, something that reads
  // as an option, a file on another host, an encoded NUL, which would end a C argument string
  // early, and a scheme that starts with a digit.
  for (std::string bad : {"", "relative/path.txt", "-x", "file://otherhost/etc/passwd",
                          "file:///tmp/a%00b", "1http://x"})
    EXPECT_FALSE(ws.openURL(bad)) << bad;
  EXPECT_TRUE(launched.empty());

  // Where openURL would fall back to xdg-open, the lookup gives nullopt; it launches nothing
  // either way.
  EXPECT_EQ(ws.urlForApplicationToOpenURL("/x/y.exe"), app);
  EXPECT_EQ(ws.urlForApplicationToOpenURL("zoommtg:x"), app);
  EXPECT_EQ(ws.urlForApplicationToOpenURL("/x/y.txt"), std::nullopt);
  EXPECT_EQ(ws.urlForApplicationWithBundleIdentifier("Com.Example.Viewer"), app);
  EXPECT_EQ(ws.urlForApplicationWithBundleIdentifier("com.example.none"), std::nullopt);
}

TEST_F(WorkspaceTest, OpensApplicationsWithArgumentsAndDocuments) {
  std::string app = registerViewer();
  std::string exe = app + "/Contents/MacOS/viewer";
  std::optional<RunningApplication> started;
  std::optional<std::string> error;
  // Both results are overwritten on each call, so nothing from an earlier step survives. The
  // checks read them right after the call, which requires the completion to run before
  // openApplication or openURLs returns.
  auto completion = [&](std::optional<RunningApplication> a, std::optional<std::string> e) {
    started = std::move(a);
    error = std::move(e);
  };

  ws.openApplication(app, {{"--vm", "Win 11"}, false}, completion);
  EXPECT_EQ(launched.back(), (Argv{exe, "--vm", "Win 11"}));
  ASSERT_TRUE(started);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(started->processIdentifier, 4242);
  EXPECT_EQ(started->bundleIdentifier, "com.example.viewer");
  EXPECT_EQ(started->bundlePath, app);

  // Configured arguments come before the documents, and both documents go to one launch. The
  // bundle declares no type for .msi; naming the application explicitly is enough.
  ws.openURLs({"file:///a/b.exe", "/c/d.msi"}, app, {{"--open"}, true}, completion);
  EXPECT_EQ(launched.back(), (Argv{exe, "--open", "/a/b.exe", "/c/d.msi"}));

  ws.openApplication(dir / "Missing.app", {}, completion);
  EXPECT_FALSE(started);
  EXPECT_EQ(error, "Uygulama bulunamadı: " + (dir / "Missing.app"));

  // The launcher now throws, and the workspace has to turn that into an empty application and a
  // message with the system's error text. openURL takes no completion, so there the same failure
  // shows as false.
  failWith = ENOEXEC;
  ws.openApplication(app, {}, completion);
  EXPECT_FALSE(started);
  EXPECT_EQ(error, "Uygulama başlatılamadı: " + app + " (" + std::strerror(ENOEXEC) + ")");
  EXPECT_FALSE(ws.openURL("/x.txt"));
}

TEST_F(WorkspaceTest, RevealOpensEachFolderOnce) {
  // Win.vm and Other.vm share /vms, and /vms/sub/../Third.vm normalises into it too, so three
  // items give one launch. The relative path is skipped, and folders open in the order first met.
  ws.activateFileViewerSelectingURLs(
      {"/vms/Win.vm", "file:///vms/Other.vm", "/home/u/a.txt", "relative", "/vms/sub/../Third.vm"});
  EXPECT_EQ(launched, (std::vector<Argv>{{"xdg-open", "/vms"}, {"xdg-open", "/home/u"}}));
}

TEST_F(WorkspaceTest, SetDefaultApplicationRegistersTheBundle) {
  std::string app = writeBundle(dir.path(), "Opener",
                                {{"CFBundleIdentifier", "com.kelto.shim.opener"},
                                 {"CFBundleExecutable", "opener"}});
  // Starts with text so that nullopt afterwards proves the completion ran and reported success.
  std::optional<std::string> error = "not called";
  auto done = [&](std::optional<std::string> e) { error = std::move(e); };
  // The bundle was not registered before and declares no URL scheme, so the lookup below succeeds
  // only through this call.
  ws.setDefaultApplication(app, "ZoomMtg", done);
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(ws.urlForApplicationToOpenURL("zoommtg:meet"), app);

  ws.setDefaultApplication(dir / "Nothing.app", "zoommtg", done);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Uygulama kaydedilemedi: " + (dir / "Nothing.app") + " (-10814)");
  ws.setDefaultApplication(app, "1bad scheme", done);
  EXPECT_EQ(error, "Geçersiz URL şeması: 1bad scheme");
  EXPECT_EQ(ws.urlForApplicationToOpenURL("zoommtg:meet"), app);
}

TEST_F(WorkspaceTest, DesktopFolderFromTheUserDirectories) {
  // The environment is the process's: put it back for the tests that follow.
  struct Restore {
    // An empty optional means the variable was not set, so it is removed again rather than set to
    // an empty string.
    std::optional<std::string> home, config;
    ~Restore() {
      for (auto [name, value] : {std::pair{"HOME", &home}, std::pair{"XDG_CONFIG_HOME", &config}}) {
        if (*value) setenv(name, (*value)->c_str(), 1);
        else unsetenv(name);
      }
    }
  } restore;
  if (const char* h = getenv("HOME")) restore.home = h;
  if (const char* c = getenv("XDG_CONFIG_HOME")) restore.config = c;
  std::string home = dir / "home";
  std::filesystem::create_directories(home + "/.config");
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Workspace::desktopDirectory(), home + "/Desktop");
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read. The comment and the download entry must be passed over and $HOME expanded.
  std::ofstream(home + "/.config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/İndirilenler\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n";
  EXPECT_EQ(Workspace::desktopDirectory(), home + "/Masaüstü");
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
  EXPECT_EQ(Workspace::desktopDirectory(), "/srv/desk");
  unsetenv("HOME");
  EXPECT_EQ(Workspace::desktopDirectory(), std::nullopt);
}

TEST(RunningApplications, AStartedBundleProgramIsListedWithItsBundle) {
  base::testing::ScratchDir dir("workspace-running");
  std::string app = writeBundle(dir.path(), "Sleeper",
                                {{"CFBundleIdentifier", "com.example.sleeper"},
                                 {"CFBundleDisplayName", "Uyuyan"},
                                 {"CFBundleExecutable", "sleeper"}});
  std::string exe = app + "/Contents/MacOS/sleeper";
  std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
  // Thirty seconds outlasts the checks, and ends the process by itself if an assertion leaves the
  // test before the kill.
  pid_t pid = Workspace::spawnDetached({exe, "30"});
  ASSERT_GT(pid, 0);

  std::optional<RunningApplication> found;
  for (const auto& a : RunningApplication::all())
    if (a.processIdentifier == pid) found = a;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->executablePath, exe);
  EXPECT_EQ(found->bundlePath, app);
  EXPECT_EQ(found->bundleIdentifier, "com.example.sleeper");
  EXPECT_EQ(found->localizedName, "Uyuyan");
  EXPECT_EQ(RunningApplication::withProcessIdentifier(pid), found);

  ::kill(pid, SIGKILL);
  // The detached reaper collects it; the entry then goes away.
  for (int i = 0; i < 500 && RunningApplication::withProcessIdentifier(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop gives up after 500 waits of 10 ms, about five seconds, so an entry that stays fails
  // here and does not hang the test.
  EXPECT_FALSE(RunningApplication::withProcessIdentifier(pid));

  EXPECT_THROW(Workspace::spawnDetached({dir / "no-such-program"}), std::system_error);
}

// A Services request starts the providing bundle with the message and the files as file URLs;
// a message it does not declare, or one that takes no files, starts nothing.
TEST_F(WorkspaceTest, ServicesStartTheProviderOnlyForFilesItTakes) {
  auto service = [](const char* message, json send) {
    json e = {{"NSMessage", message}, {"NSPortName", "provider"}};
    e.update(send);
    return e;
  };
  // The first two entries can take files, one through NSSendFileTypes and one through a file URL
  // type in NSSendTypes. The text-only entry, the empty list and the bare string must be passed
  // over.
  std::string app = writeBundle(
      dir.path(), "Provider",
      {{"CFBundleIdentifier", "com.example.provider"},
       {"CFBundleExecutable", "provider"},
       {"NSServices", {service("openInWindows", {{"NSSendFileTypes", {"public.item"}}}),
                       service("sendToWindows", {{"NSSendTypes", {"public.utf8-plain-text", "public.file-url"}}}),
                       service("speak", {{"NSSendTypes", {"public.utf8-plain-text"}}}),
                       service("empty", {{"NSSendFileTypes", json::array()}}), "not an entry"}}});
  const std::string exe = app + "/Contents/MacOS/provider";

  EXPECT_TRUE(ws.performService(app, "openInWindows", {"/home/u/Kurulum Dosyası.exe", "/tmp/a"}));
  EXPECT_TRUE(ws.performService(app, "sendToWindows", {"/tmp/%25;$(id)"}));
  // Paths are encoded, not decoded, on the way out: the literal % in /tmp/%25;$(id) becomes %25,
  // which gives %2525.
  EXPECT_EQ(launched, (std::vector<Argv>{
                          {exe, "-NSServiceMessage", "openInWindows",
                           "file:///home/u/Kurulum%20Dosyas%C4%B1.exe", "file:///tmp/a"},
                          {exe, "-NSServiceMessage", "sendToWindows", "file:///tmp/%2525%3B%24%28id%29"}}));
  EXPECT_EQ(filePathFromURL(launched[0][3]), "/home/u/Kurulum Dosyası.exe");

  launched.clear();
  struct Refusal {
    std::string bundle, message;
    Argv paths;
  };
  // One relative path refuses the whole request, even beside a good one. The last folder exists
  // but is no bundle itself.
  const Refusal refusals[] = {
      {app, "openInWindows:userData:error:", {"/tmp/a"}},  // the message is the entry's name
      {app, "printFiles", {"/tmp/a"}},
      {app, "speak", {"/tmp/a"}},
      {app, "empty", {"/tmp/a"}},
      {app, "", {"/tmp/a"}},
      {app, "openInWindows", {}},
      {app, "openInWindows", {"/tmp/a", "relative.txt"}},
      {dir / "Nowhere.app", "openInWindows", {"/tmp/a"}},
      {dir.path(), "openInWindows", {"/tmp/a"}},
  };
  for (const auto& r : refusals)
    EXPECT_FALSE(ws.performService(r.bundle, r.message, r.paths)) << r.bundle << " " << r.message;
  EXPECT_TRUE(launched.empty());

  failWith = ENOENT;
  EXPECT_FALSE(ws.performService(app, "openInWindows", {"/tmp/a"}));
}

}  // namespace

namespace {

// The desktop's animations switch as gsettings prints it, through a stand-in gsettings first on
// PATH; without one (or with its setting missing) there is no wish for less motion.
TEST_F(WorkspaceTest, LessMotionFollowsTheDesktopsAnimationsSwitch) {
  struct Case {
    const char* printed;  // nullptr: the tool fails
    bool reduce;
  } cases[] = {{"false\n", true}, {"true\n", false}, {"", false}, {nullptr, false}};
  const char* oldPath = std::getenv("PATH");
  const std::string path = oldPath ? oldPath : "";
  const auto tool = dir / "gsettings";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed ? c.printed : "(fails)");
    {
      // The block closes the stream before the script runs, because Linux refuses to execute a
      // file that is still open for writing.
      std::ofstream script(tool);
      script << "#!/bin/sh\n";
      // Any other query exits with 3 and prints nothing, so the first case passes only for this
      // exact key.
      script << "[ \"$*\" = \"get org.gnome.desktop.interface enable-animations\" ] || exit 3\n";
      if (c.printed)
        script << "printf '" << c.printed << "'\n";
      else
        script << "echo 'No such schema' >&2; exit 1\n";
    }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir.path() + ":" + path).c_str(), 1);
    EXPECT_EQ(Workspace::systemReduceMotion(), c.reduce);
    ::setenv("PATH", path.c_str(), 1);
  }
  // The shared workspace asks the desktop; another asks its own source, none meaning no.
  EXPECT_TRUE(Workspace::shared()->reduceMotionSource);
  EXPECT_FALSE(ws.accessibilityDisplayShouldReduceMotion());
  ws.reduceMotionSource = [] { return true; };
  EXPECT_TRUE(ws.accessibilityDisplayShouldReduceMotion());
}

}  // namespace
