// The runner's environment built from a bundle: the whole map for a plain VM, the rules for
// resolution, ISO relocation, loopback and shares, extraEnv's precedence and its loader refusal.
#include <gtest/gtest.h>

#include <set>

#include "base/PathRules.h"
#include "base/Unicode.h"
#include "core/library/ResourceLocator.h"
#include "core/library/VMBundle.h"
#include "core/library/tests/LibraryTestSupport.h"
#include "core/library/ShareSettings.h"

namespace kelto {
namespace {

using namespace librarytest;

// A locator over a fixed set of existing files, with no application bundle.
ResourceLocator fakeLocator(std::set<std::string> files, std::map<std::string, std::string> env = {}) {
  // No bundle folder ends in ".app" here, and both paths are plain strings that need not exist on
  // the machine running the tests. Tests that need another layout overwrite these fields on the
  // returned copy.
  ResourceLocator l;
  l.executableURL = "/opt/app/bin/tavrin";
  l.bundleURL = "/opt/app/bin";
  l.environment = std::move(env);
  // The set is captured by value, so the function stays usable after this helper returns. With an
  // empty set nothing is ever found.
  l.fileExists = [files](const std::string& p) { return files.count(p) > 0; };
  // This copies the function as it is now. A test that later replaces fileExists, as
  // LocatorSearchOrder does, leaves isExecutable answering from the old set.
  l.isExecutable = l.fileExists;
  return l;
}

// Every setting except the name keeps its default, and the change runs before the VMBundle is
// built, so it sees those defaults and can override them. The bundle path is fixed: expected
// values such as "/vms/Win 11.vm/disk.raw" depend on it, and its space shows that paths are passed
// on unquoted.
VMBundle bundle(std::function<void(VMConfig&)> change = nullptr) {
  VMConfig c;
  c.name = "Win 11";
  if (change) change(c);
  return VMBundle("/vms/Win 11.vm", c);
}

// The base plays the part of the application's own environment. With the default locator no file
// exists, so a test that expects an ISO to be relocated has to pass its own locator.
Environment build(const VMBundle& b, Environment base = {}, ResourceLocator l = fakeLocator({})) {
  return b.pivlaEnvironment(base, l);
}

TEST(RunnerEnvironmentTest, PlainVMGivesExactlyTheseVariables) {
  // The base mixes variables that must pass through (KELTO_STORE_ROOT, PATH) with an inherited
  // HV_OLD, which is absent from the expected map: an HV_ variable of the parent process must not
  // leak into the runner.
  Environment base{{"HV_NET", "none"}, {"HV_OLD", "x"}, {"KELTO_STORE_ROOT", "/vms"}, {"PATH", "/bin"}};
  Environment expected{
      {"KELTO_STORE_ROOT", "/vms"},
      {"PATH", "/bin"},
      {"HV_WINDOW", "1"},
      {"HV_NAME", "Win 11"},
      {"HV_CPUS", "2"},
      {"HV_MEM", "4096"},
      {"HV_DISK", "/vms/Win 11.vm/disk.raw"},
      {"HV_VARS", "/vms/Win 11.vm/vars.fd"},
      {"HV_ISO_BUS", "both"},
      {"HV_SPI_RETRIGGER", "0"},
      {"HV_RESOLUTION", "1920x1080"},
      {"HV_BOOT_SPLASH", "1"},
      {"HV_COHERENCE_TASKBAR", "0"},
      {"HV_COHERENCE_TRAY_MENU", "1"},
      {"HV_COHERENCE_AUTO_FULLSCREEN", "1"},
      {"HV_COHERENCE_SHADOW", "1"},
      {"HV_COHERENCE_BORDER", "0"},
      {"HV_COHERENCE_ANIMATION", "1"},
      {"HV_COHERENCE_DOCK_ICONS", "1"},
      {"HV_COHERENCE_DOCK_GROUP", "1"},
      {"HV_COHERENCE_BOUNCE", "1"},
      {"HV_COHERENCE_WORKAREA", "1"},
      {"HV_COHERENCE_MAX_FAILURES", "3"},
      {"HV_GUEST_NOTIFICATIONS", "coherence"},
      {"HV_GUEST_SYSTRAY", "coherence"},
      {"HV_APP_SHIMS", "0"},
      {"HV_CURSOR_STYLE", "mac"},
      {"HV_PREVIEW", "/vms/Win 11.vm/preview.png"},
      {"HV_BUNDLE", "/vms/Win 11.vm"},
      {"HV_NET", "none"},
      {"HV_SHARE_HOME", "0"},
      {"HV_SHARE_PROFILE", ""},
      {"HV_SHARE_PROFILE_FULLHOME", "0"},
      {"HV_SHARE_MAC", "0"},
      {"HV_CLIPBOARD", "1"},
      {"HV_TIMESYNC", "1"},
      {"HV_ON_CLOSE", "ask"},
      {"HV_AUTOPAUSE", "0"},
      {"HV_AUDIO", "out"},
      {"HV_BATTERY_SAVER", "off"},
      {"HV_DISPLAY_QUALITY", "quality"},
      {"HV_REDUCE_EFFECTS", "0"},
      {"HV_GUEST_OS", "windows"},
      {"HV_GPU", "vdisplay"},
      {"HV_TOOLS_AUTO", "1"},
  };
  // Comparing whole maps makes the test fail for an extra variable as well as for a missing or
  // changed one. A variable newly emitted for a default VM therefore has to be added to the list
  // above.
  EXPECT_EQ(build(bundle(), base), expected);
}

// Each row: a change to the configuration, variables that must hold these values ("" with
// absent = true means the variable must be missing).
struct Row {
  const char* label;
  std::function<void(VMConfig&)> change;
  // When the last element is false the value is ignored and the variable must be missing, which is
  // different from being present and empty: HV_SHARE_PROFILE is expected to be there with an empty
  // value.
  std::vector<std::tuple<const char*, std::string, bool>> expect;  // name, value, present
};

TEST(RunnerEnvironmentTest, RulesTable) {
  // A row states just its difference from the default configuration. The default network is none,
  // which is why the row "none with forwards" sets no mode and still expects both forwarding
  // variables to be missing.
  const std::vector<Row> rows = {
      {"extraEnv overrides HV_WINDOW", [](VMConfig& c) { c.extraEnv = {{"HV_WINDOW", "0"}}; },
       {{"HV_WINDOW", "0", true}}},
      {"host with a descriptor drops HV_NET",
       [](VMConfig& c) {
         // Compare the plain "host" row, which gives HV_NET the value "helper". A descriptor
         // handed over in extraEnv replaces that way of connecting, so HV_NET disappears while
         // HV_NET_MODE stays "host".
         c.network = VMNetworkMode::host;
         c.extraEnv = {{"HV_NET_FD", "3"}};
       },
       {{"HV_NET_FD", "3", true}, {"HV_NET_MODE", "host", true}, {"HV_NET", "", false}}},
      {"shared with forwards and loopback ports",
       [](VMConfig& c) {
         c.network = VMNetworkMode::shared;
         // White space around the forwards is trimmed, leaving "tcp:8080:80". The loopback ports
         // are parsed rather than copied: " 80, 22 " comes out sorted and without spaces as
         // "22,80".
         c.portForwards = " \n tcp:8080:80 \n";
         c.hostLoopback = " 80, 22 ";
       },
       {{"HV_NET", "user", true}, {"HV_NET_FORWARD", "tcp:8080:80", true}, {"HV_NET_HOST_LOOPBACK", "22,80", true}}},
      {"shared with blank forwards and bad loopback",
       [](VMConfig& c) {
         c.network = VMNetworkMode::shared;
         // The two fields treat unusable text differently. Forwards that are blank after trimming
         // leave their variable out, while a loopback text that cannot be read still produces one,
         // with the value "off".
         c.portForwards = "  \n\t ";
         c.hostLoopback = "sometimes";
       },
       {{"HV_NET_FORWARD", "", false}, {"HV_NET_HOST_LOOPBACK", "off", true}}},
      {"none with forwards",
       [](VMConfig& c) { c.portForwards = "tcp:8080:80"; },
       {{"HV_NET_FORWARD", "", false}, {"HV_NET_HOST_LOOPBACK", "", false}}},
      {"host", [](VMConfig& c) { c.network = VMNetworkMode::host; },
       {{"HV_NET", "helper", true}, {"HV_NET_MODE", "host", true}, {"HV_NET_FORWARD", "", false}}},
      {"capital X resolution", [](VMConfig& c) { c.resolution = "1920X1080"; }, {{"HV_RESOLUTION", "1920X1080", true}}},
      {"bad resolution", [](VMConfig& c) { c.resolution = "639x480"; }, {{"HV_RESOLUTION", "", false}}},
      {"start view", [](VMConfig& c) { c.startupView = VMStartupView::fullScreen; }, {{"HV_START_VIEW", "fullScreen", true}}},
      {"ISO slots",
       [](VMConfig& c) { c.isoPaths = {"", "/isos/b.iso", "/isos/c.iso"}; },
       {{"HV_ISO", "", false}, {"HV_ISO2", "/isos/b.iso", true}}},
      {"relative ISO", [](VMConfig& c) { c.isoPaths = {"../x.iso"}; }, {{"HV_ISO", "/vms/Win 11.vm/../x.iso", true}}},
      {"auto-pause raised to 1", [](VMConfig& c) { c.autoPause = true; c.autoPauseMinutes = -4; }, {{"HV_AUTOPAUSE", "1", true}}},
      {"auto-pause off", [](VMConfig& c) { c.autoPauseMinutes = 30; }, {{"HV_AUTOPAUSE", "0", true}}},
      {"auto-pause 30", [](VMConfig& c) { c.autoPause = true; c.autoPauseMinutes = 30; }, {{"HV_AUTOPAUSE", "30", true}}},
      {"audio in only", [](VMConfig& c) { c.audioOutput = false; c.audioInput = true; }, {{"HV_AUDIO", "in", true}}},
      {"audio none", [](VMConfig& c) { c.audioOutput = false; }, {{"HV_AUDIO", "off", true}}},
      {"audio both", [](VMConfig& c) { c.audioInput = true; }, {{"HV_AUDIO", "inout", true}}},
      {"battery auto without threshold", [](VMConfig& c) { c.batterySaver = VMBatterySaver::autoMode; },
       {{"HV_BATTERY_SAVER", "auto", true}, {"HV_BATTERY_THRESHOLD", "", false}}},
      {"battery auto at 150", [](VMConfig& c) { c.batterySaver = VMBatterySaver::autoMode; c.batterySaverThreshold = 150; },
       {{"HV_BATTERY_THRESHOLD", "", false}}},
      {"battery auto at 20", [](VMConfig& c) { c.batterySaver = VMBatterySaver::autoMode; c.batterySaverThreshold = 20; },
       {{"HV_BATTERY_THRESHOLD", "20", true}}},
      {"battery always at 20", [](VMConfig& c) { c.batterySaver = VMBatterySaver::always; c.batterySaverThreshold = 20; },
       {{"HV_BATTERY_SAVER", "always", true}, {"HV_BATTERY_THRESHOLD", "", false}}},
      {"basic display", [](VMConfig& c) { c.display = VMDisplayAdapter::basic; }, {{"HV_GPU", "", false}}},
      {"linux without 3D", [](VMConfig& c) { c.guestOS = VMGuestOS::linux; },
       {{"HV_GPU", "", false}, {"HV_GUEST_OS", "linux", true}}},
      {"linux with 3D",
       [](VMConfig& c) {
         // For a Linux guest gpu3D decides whether HV_GPU exists at all: the row above, without
         // it, expects the variable to be missing. With it the value is "both", as on Windows, but
         // the class and tools variables of the Windows row must stay out.
         c.guestOS = VMGuestOS::linux;
         c.gpu3D = true;
       },
       {{"HV_GPU", "both", true}, {"HV_GPU3D_RENDERER", "virgl", true}, {"HV_GPU_CLASS", "", false},
        {"HV_TOOLS_GPU", "", false}}},
      {"windows with 3D", [](VMConfig& c) { c.gpu3D = true; },
       {{"HV_GPU", "both", true}, {"HV_GPU_CLASS", "0380", true}, {"HV_GPU3D_SPLIT", "1", true}, {"HV_TOOLS_GPU", "1", true}}},
      {"profile off with folders", [](VMConfig& c) { c.sharedProfileFullHome = true; },
       {{"HV_SHARE_PROFILE", "", true}, {"HV_SHARE_PROFILE_FULLHOME", "0", true}}},
      {"profile on",
       [](VMConfig& c) {
         // Both switches are needed. The row before this one sets sharedProfileFullHome alone and
         // gets "0", so sharedProfile acts as the main switch for the folder list and for the full
         // home.
         c.sharedProfile = c.sharedProfileFullHome = true;
         c.sharedProfileFolders = {VMSharedProfileFolder::desktop, VMSharedProfileFolder::music};
       },
       {{"HV_SHARE_PROFILE", "desktop,music", true}, {"HV_SHARE_PROFILE_FULLHOME", "1", true}}},
      {"Mac files writable", [](VMConfig& c) { c.shareAllMacFiles = c.allMacFilesWritable = true; }, {{"HV_SHARE_MAC", "rw", true}}},
      {"Mac files read-only", [](VMConfig& c) { c.shareAllMacFiles = true; }, {{"HV_SHARE_MAC", "ro", true}}},
      {"two of three shares",
       [](VMConfig& c) {
         // The last two fields are read-only and enabled. "Off" is disabled and drops out, the
         // other two keep their order, and the relative path "docs" is resolved against the bundle
         // to "/vms/Win 11.vm/docs".
         c.sharedFolders = {{"Kod", "/src/kod", false, true}, {"Off", "/x", false, false}, {"Ev", "docs", true, true}};
       },
       {{"HV_SHARES",
         R"([{"name":"Kod","path":"/src/kod","readOnly":false},{"name":"Ev","path":"/vms/Win 11.vm/docs","readOnly":true}])",
         true}}},
      {"only disabled shares", [](VMConfig& c) { c.sharedFolders = {{"Off", "/x", false, false}}; }, {{"HV_SHARES", "", false}}},
      {"guard and snapshot settings stay out",
       [](VMConfig& c) {
         // These are switched on so that a variable named after them would show up if the builder
         // started to export them. The runner is not told about either.
         c.autostart = c.disposable = true;
         c.autoSnapshotHours = 5;
       },
       {{"HV_AUTOSTART", "", false}, {"HV_DISPOSABLE", "", false}}},
  };
  for (const auto& row : rows) {
    // The base is empty, so whatever a row finds in the result was put there by the bundle.
    Environment env = build(bundle(row.change));
    for (const auto& [name, value, present] : row.expect) {
      if (present) {
        // The assertion has to come before at(), which throws for a missing name. It also ends the
        // whole test, so the rows after a missing variable are not checked in that run.
        ASSERT_TRUE(env.count(name)) << row.label << ": " << name;
        EXPECT_EQ(env.at(name), value) << row.label << ": " << name;
      } else {
        // The message is built only when the expectation fails, and then the name exists, so
        // env[name] does not insert an empty entry on the way.
        EXPECT_FALSE(env.count(name)) << row.label << ": " << name << " = " << env[name];
      }
    }
  }
}

TEST(RunnerEnvironmentTest, LoaderVariablesFromTheBundleAreDroppedWithALogLine) {
  // Three of the five names belong to the dynamic loader. MY_LD_FLAG contains "LD_" in the middle
  // and must be kept, so the refusal has to match the start of a name and not search inside it.
  auto b = bundle([](VMConfig& c) {
    c.extraEnv = {{"LD_PRELOAD", "/tmp/evil.so"}, {"LD_LIBRARY_PATH", "/tmp"}, {"DYLD_INSERT_LIBRARIES", "/x"},
                  {"HV_TRACE", "1"}, {"MY_LD_FLAG", "kept"}};
  });
  // Capturing must begin before the build, since the refusals are written to standard error while
  // the environment is put together.
  testing::internal::CaptureStderr();
  // LD_LIBRARY_PATH is given twice: by the application as "/usr/lib/app" and by the bundle as
  // "/tmp". Dropping the bundle's entry must not remove the one inherited from the base.
  Environment env = build(b, {{"LD_LIBRARY_PATH", "/usr/lib/app"}});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(env.count("LD_PRELOAD"), 0u);
  EXPECT_EQ(env.count("DYLD_INSERT_LIBRARIES"), 0u);
  EXPECT_EQ(env.at("LD_LIBRARY_PATH"), "/usr/lib/app") << "the application's own value stays";
  EXPECT_EQ(env.at("HV_TRACE"), "1");
  EXPECT_EQ(env.at("MY_LD_FLAG"), "kept");
  EXPECT_NE(log.find("kelto: extraEnv LD_PRELOAD yok sayıldı"), std::string::npos) << log;
  EXPECT_NE(log.find("LD_LIBRARY_PATH"), std::string::npos) << log;
  // One line for each refused name: LD_PRELOAD, LD_LIBRARY_PATH and DYLD_INSERT_LIBRARIES. The two
  // accepted names must not be logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

TEST(RunnerEnvironmentTest, ProductISOsFollowTheApplication) {
  // This path stands for a tools ISO remembered from an application that has since moved. It is
  // missing from the locator's set, and its file name is what links it to the current copy.
  const std::string gone = "/Applications/Old Tavrin.app/Contents/Resources/kelto-tools.iso";
  const std::string current = "/opt/app/bin/kelto-tools.iso";
  const std::string setupCurrent = "/dev-tree/tools/unattend/out/kelto-setup-d1.iso";
  ResourceLocator l = fakeLocator({current, "/isos/KELTO-TOOLS.ISO", "/isos/still.iso"});
  // The locator is a parameter because the same lookup is tried against an installed layout, a
  // development tree and a place where nothing exists.
  auto iso = [&](std::vector<std::string> paths, ResourceLocator loc) {
    return build(bundle([&](VMConfig& c) { c.isoPaths = paths; }), {}, loc);
  };
  EXPECT_EQ(iso({gone}, l).at("HV_ISO"), current);
  EXPECT_EQ(iso({"/isos/KELTO-TOOLS.ISO"}, l).at("HV_ISO"), "/isos/KELTO-TOOLS.ISO") << "still exists";
  EXPECT_EQ(iso({"/old/tavrin-tools.iso"}, l).at("HV_ISO"), "/old/tavrin-tools.iso") << "nothing locates it";
  // The file is missing but its name is not a product's, so the configured path is passed on
  // unchanged even though it leads nowhere.
  EXPECT_EQ(iso({"/old/other.iso"}, l).at("HV_ISO"), "/old/other.iso");
  // The setup ISO is found in a development tree four folders above the executable.
  ResourceLocator dev = fakeLocator({setupCurrent});
  // Going up from /dev-tree/build/x/y/tavrin passes y, x and build and reaches /dev-tree, below
  // which tools/unattend/out holds the ISO. The empty first path keeps slot one unused, so the
  // result is read from HV_ISO2.
  dev.executableURL = "/dev-tree/build/x/y/tavrin";
  EXPECT_EQ(iso({"", "/gone/kelto-setup-d1.iso"}, dev).at("HV_ISO2"), setupCurrent);
  // Nothing found anywhere: the configured path stays.
  EXPECT_EQ(iso({gone}, fakeLocator({})).at("HV_ISO"), gone);
}

TEST(RunnerEnvironmentTest, LocatorSearchOrder) {
  ResourceLocator l = fakeLocator({}, {{"KELTO_TOOLS_ISO", "~/iso/t.iso"}});
  // Here the application is a real ".app" path, unlike in fakeLocator, so that its
  // Contents/Resources folder takes part in the search.
  l.bundleURL = "/Applications/Tavrin.app";
  l.executableURL = "/Applications/Tavrin.app/Contents/MacOS/Tavrin";
  std::vector<std::string> seen;
  // Answering false for every path makes the locator go through its whole list, and the recorded
  // calls are then the search order itself.
  l.fileExists = [&](const std::string& p) {
    seen.push_back(p);
    return false;
  };
  EXPECT_FALSE(l.toolsISO());
  // Seven probes: the bundle's resources, the path from KELTO_TOOLS_ISO, the executable's folder,
  // and four parent folders from Contents up to the root. The assertion also protects the indexing
  // below.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], "/Applications/Tavrin.app/Contents/Resources/kelto-tools.iso");
  // The variable holds "~/iso/t.iso", so the tilde is expanded before the file is looked for. It
  // comes second, after the copy inside the application.
  EXPECT_EQ(seen[1], base::paths::homeFolder() + "/iso/t.iso");
  EXPECT_EQ(seen[2], "/Applications/Tavrin.app/Contents/MacOS/kelto-tools.iso");
  EXPECT_EQ(seen[3], "/Applications/Tavrin.app/Contents/tools/guest-tools/out/kelto-tools.iso");
  EXPECT_EQ(seen[6], "/tools/guest-tools/out/kelto-tools.iso");
}

TEST(RunnerEnvironmentTest, FolderBytesThatAreNotUTF8NeitherStopTheBuilderNorReachTheRunnerChanged) {
  struct Case {
    const char* what;
    std::vector<VMSharedFolder> folders;
    // What the reading side must get back, byte for byte, after the folders have gone through the
    // HV_SHARES text.
    std::vector<davoz::ShareSpec> runnerReads;
  };
  // A file name on disk may hold any bytes, while JSON text has to be UTF-8. A path with such
  // bytes must survive, but a name with them drops its folder. In the last case the literal is
  // split before "e" because a hex escape takes in every hex digit that follows, so "\x9fe" would
  // be read as one number.
  const std::vector<Case> cases = {
      {"two bytes above 0x7f in a folder name",
       {{"ortak", "/lib/\xff\xfe.vm/ortak", false, true}},
       {{"ortak", "/lib/\xff\xfe.vm/ortak", false}}},
      {"a relative path resolves inside the bundle",
       {{"ham", "\xff\xfe", true, true}},
       {{"ham", "/vms/Win 11.vm/\xff\xfe", true}}},
      {"a cut-off sequence and a stray continuation byte",
       {{"a", "/x/\xc3", false, true}, {"b", "/y/\x80z", false, true}},
       {{"a", "/x/\xc3", false}, {"b", "/y/\x80z", false}}},
      {"a name that is not UTF-8 is left out, the others stay",
       {{"\xc3(", "/x", false, true}, {"Ev", "/ev/ay\xc5\x9f" "e", false, true}},
       {{"Ev", "/ev/ay\xc5\x9f" "e", false}}},
  };
  for (const auto& c : cases) {
    auto b = bundle([&](VMConfig& config) {
      // Host networking is chosen so that the preflight check further down has something to report
      // for the same bundle.
      config.network = VMNetworkMode::host;
      config.sharedFolders = c.folders;
    });
    Environment env;
    ASSERT_NO_THROW(env = build(b)) << c.what;
    ASSERT_TRUE(env.count("HV_SHARES")) << c.what;
    // The text itself must be valid even where a path inside it is not, so odd bytes have to
    // travel in an encoded form that the next check reads back.
    EXPECT_TRUE(base::unicode::isValidUTF8(env.at("HV_SHARES"))) << c.what;
    // This ties the writer in VMBundle to the reader in ShareSettings: changing the encoding on
    // one side alone fails here.
    EXPECT_EQ(ShareSettings::shares(env, "/Users/u"), c.runnerReads) << c.what;
    std::optional<std::string> message;
    // The preflight has to cope with the same folders. It must neither throw nor lose its message
    // because of bytes that have nothing to do with the network.
    ASSERT_NO_THROW(message = b.networkPreflightMessage(false)) << c.what;
    EXPECT_TRUE(message.has_value()) << c.what;
  }
}

TEST(RunnerEnvironmentTest, NetworkPreflight) {
  const std::string missing =
      "Ağ yardımcısı (kelto-netd) kurulu değil: /var/run/kelto-netd.sock bulunamadı. Bir kez kurun (yönetici "
      "parolası yalnızca kurulumda sorulur): sudo tools/netd/install-netd.sh \u2014 ya da ağsız açmak için "
      "HV_NET=none kullanın.";
  auto host = bundle([](VMConfig& c) { c.network = VMNetworkMode::host; });
  // The argument tells whether the helper is there: false gives the message, true gives none for
  // the same bundle.
  EXPECT_EQ(host.networkPreflightMessage(false), missing);
  EXPECT_EQ(host.networkPreflightMessage(true), std::nullopt);
  EXPECT_EQ(bundle([](VMConfig& c) { c.network = VMNetworkMode::shared; }).networkPreflightMessage(false), std::nullopt);
  // With a descriptor supplied HV_NET is left out, so the helper is not needed and its absence is
  // no obstacle.
  auto withFD = bundle([](VMConfig& c) {
    c.network = VMNetworkMode::host;
    c.extraEnv = {{"HV_NET_FD", "3"}};
  });
  EXPECT_EQ(withFD.networkPreflightMessage(false), std::nullopt);
  // The configured mode is still none here. The message appears because extraEnv sets HV_NET to
  // "helper", so the check follows the resulting variable rather than the network setting.
  auto forced = bundle([](VMConfig& c) { c.extraEnv = {{"HV_NET", "helper"}}; });
  EXPECT_EQ(forced.networkPreflightMessage(false), missing);
}

}  // namespace
}  // namespace kelto
