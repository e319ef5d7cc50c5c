// The configuration's JSON form: defaults, the per-key strict or lenient reading, round trips,
// and the saved file's shape as another JSON reader sees it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/library/VMBundle.h"
#include "core/library/VMConfig.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using nlohmann::json;
using namespace librarytest;

// Takes an object that is already parsed, so the table below can hand over values of any JSON
// type. The tests that use decode start from text instead and so also cover input that is not JSON
// at all.
VMConfig read(const json& object) { return VMConfig::fromJSON(object); }

// The literals fix what a file without these keys reads as. Changing a default in the struct
// therefore changes the meaning of files that leave the key out, and has to show up here.
TEST(VMConfigTest, NameOnlyFileGivesEveryDefault) {
  VMConfig c = VMConfig::decode(R"({"name":"Win"})");
  EXPECT_EQ(c.name, "Win");
  EXPECT_EQ(c.cpus, 2);
  EXPECT_EQ(c.memoryMB, 4096);
  EXPECT_EQ(c.diskPath, "disk.raw");
  EXPECT_EQ(c.varsPath, "vars.fd");
  EXPECT_TRUE(c.isoPaths.empty());
  EXPECT_EQ(c.network, VMNetworkMode::none);
  EXPECT_TRUE(c.extraEnv.empty());
  EXPECT_TRUE(c.sharedFolders.empty());
  EXPECT_TRUE(c.sharedClipboard && c.timeSync && c.bootSplash && c.updateGuard && c.audioOutput && c.autoUpdateTools);
  EXPECT_FALSE(c.shareHomeFolders || c.sharedProfile || c.sharedProfileFullHome || c.shareAllMacFiles ||
               c.allMacFilesWritable || c.autostart || c.autoPause || c.disposable || c.audioInput ||
               c.reduceGuestEffects || c.gpu3D);
  EXPECT_EQ(c.autoPauseMinutes, 5);
  EXPECT_EQ(c.autoSnapshotHours, 0);
  EXPECT_EQ(c.autoSnapshotKeep, 3);
  EXPECT_EQ(c.updateGuardKeep, 2);
  EXPECT_EQ(c.resolution, "1920x1080");
  EXPECT_EQ(c.startupView, VMStartupView::last);
  EXPECT_EQ(c.onWindowClose, VMWindowCloseAction::ask);
  EXPECT_EQ(c.batterySaver, VMBatterySaver::off);
  // The threshold is an optional, so this asks whether it is absent, not whether it is zero.
  EXPECT_FALSE(c.batterySaverThreshold);
  EXPECT_EQ(c.displayQuality, VMDisplayQuality::quality);
  EXPECT_EQ(c.guestOS, VMGuestOS::windows);
  EXPECT_EQ(c.display, VMDisplayAdapter::autoAdapter);
  // The full folder list is the default although sharedProfile itself starts off, so switching the
  // profile on without choosing folders starts from all of them.
  EXPECT_EQ(c.sharedProfileFolders, allVMSharedProfileFolders());
  EXPECT_EQ(c.portForwards, "");
  EXPECT_EQ(c.hostLoopback, "off");
  EXPECT_EQ(c.coherence, CoherenceSettings());
  // The same as a configuration made in memory from its name.
  VMConfig made;
  made.name = "Win";
  // Comparing whole objects ties the reader's defaults to the struct's own and also covers fields
  // that have no line above.
  EXPECT_EQ(c, made);
}

// Each row: one key's value added to a name-only object, and what reading makes of it.
struct KeyCase {
  const char* label;
  const char* key;
  json value;
  bool refused;
  // Called only for rows that are not refused, which is why refused rows carry nullptr. A readable
  // row without a check would throw std::bad_function_call.
  std::function<bool(const VMConfig&)> check;  // when read
};

TEST(VMConfigTest, StrictKeysRefuseTheFileLenientKeysFallBack) {
  auto is = [](auto f) { return std::function<bool(const VMConfig&)>(f); };
  const std::vector<KeyCase> cases = {
      {"cpus as string", "cpus", "4", true, nullptr},
      {"cpus null", "cpus", nullptr, false, is([](const VMConfig& c) { return c.cpus == 2; })},
      {"cpus as 3.0", "cpus", 3.0, false, is([](const VMConfig& c) { return c.cpus == 3; })},
      {"cpus as 3.5", "cpus", 3.5, true, nullptr},
      {"memory beyond int64", "memoryMB", json::parse("18446744073709551615"), true, nullptr},
      {"diskPath as number", "diskPath", 1, true, nullptr},
      {"isoPaths with a number", "isoPaths", json::array({"a.iso", 2}), true, nullptr},
      {"network unknown", "network", "bridged", true, nullptr},
      {"network as number", "network", 1, true, nullptr},
      {"network host", "network", "host", false, is([](const VMConfig& c) { return c.network == VMNetworkMode::host; })},
      {"extraEnv with a number", "extraEnv", json{{"A", 1}}, true, nullptr},
      {"shared folder without enabled", "sharedFolders",
       json::array({json{{"name", "a"}, {"hostPath", "/x"}, {"readOnly", false}}}), true, nullptr},
      {"shared folder with enabled null", "sharedFolders",
       json::array({json{{"name", "a"}, {"hostPath", "/x"}, {"readOnly", false}, {"enabled", nullptr}}}), true, nullptr},
      {"shareHomeFolders as string", "shareHomeFolders", "true", true, nullptr},
      {"bootSplash as 1", "bootSplash", 1, true, nullptr},
      {"resolution as number", "resolution", 1920, true, nullptr},
      {"sharedProfileFolders not a list", "sharedProfileFolders", "desktop", true, nullptr},
      {"sharedProfileFolders mixed", "sharedProfileFolders", json::array({"Music", "desktop", "music", "games"}), false,
       is([](const VMConfig& c) {
         // Of "Music", "desktop", "music" and "games" only the two exact lower-case names are
         // known. The others are dropped without refusing the file, and an empty list stays empty
         // instead of becoming the default.
         return c.sharedProfileFolders ==
                std::vector<VMSharedProfileFolder>{VMSharedProfileFolder::desktop, VMSharedProfileFolder::music};
       })},
      {"sharedProfileFolders empty", "sharedProfileFolders", json::array(), false,
       is([](const VMConfig& c) { return c.sharedProfileFolders.empty(); })},
      {"startupView unknown", "startupView", "tiny", false,
       is([](const VMConfig& c) { return c.startupView == VMStartupView::last; })},
      {"guestOS number", "guestOS", 3, false, is([](const VMConfig& c) { return c.guestOS == VMGuestOS::windows; })},
      {"guestOS linux", "guestOS", "linux", false, is([](const VMConfig& c) { return c.guestOS == VMGuestOS::linux; })},
      {"onWindowClose wrong case", "onWindowClose", "Shutdown", false,
       is([](const VMConfig& c) { return c.onWindowClose == VMWindowCloseAction::ask; })},
      {"coherence string", "coherence", "x", false,
       is([](const VMConfig& c) { return c.coherence == CoherenceSettings(); })},
      {"autoUpdateTools string", "autoUpdateTools", "no", false, is([](const VMConfig& c) { return c.autoUpdateTools; })},
      {"gpu3D string", "gpu3D", "yes", false, is([](const VMConfig& c) { return !c.gpu3D; })},
      {"batterySaver unknown", "batterySaver", "max", false,
       is([](const VMConfig& c) { return c.batterySaver == VMBatterySaver::off; })},
      {"displayQuality balanced", "displayQuality", "balanced", false,
       is([](const VMConfig& c) { return c.displayQuality == VMDisplayQuality::balanced; })},
      {"threshold 0", "batterySaverThreshold", 0, false, is([](const VMConfig& c) { return !c.batterySaverThreshold; })},
      {"threshold 100", "batterySaverThreshold", 100, false,
       is([](const VMConfig& c) { return !c.batterySaverThreshold; })},
      {"threshold as string", "batterySaverThreshold", "50", false,
       is([](const VMConfig& c) { return !c.batterySaverThreshold; })},
      {"threshold 50", "batterySaverThreshold", 50, false,
       is([](const VMConfig& c) { return c.batterySaverThreshold == 50; })},
      {"portForwards number", "portForwards", 8080, false, is([](const VMConfig& c) { return c.portForwards.empty(); })},
      {"hostLoopback list", "hostLoopback", json::array(), false,
       is([](const VMConfig& c) { return c.hostLoopback == "off"; })},
      {"display basic", "display", "basic", false,
       is([](const VMConfig& c) { return c.display == VMDisplayAdapter::basic; })},
      {"unknown key", "favouriteColour", "blue", false, is([](const VMConfig& c) { return c.name == "Win"; })},
  };
  for (const auto& row : cases) {
    // Each row starts from a fresh object that has a name, since without one the read would throw
    // for that reason and a refused row would pass by accident.
    json object{{"name", "Win"}};
    // A null value still creates the key, so the null row tests an explicit null and not a missing
    // key.
    object[row.key] = row.value;
    if (row.refused) {
      EXPECT_THROW(read(object), VMConfigReadError) << row.label;
    } else {
      VMConfig c;
      // An unexpected throw ends the test here, so check never judges a configuration that was not
      // read.
      ASSERT_NO_THROW(c = read(object)) << row.label;
      EXPECT_TRUE(row.check(c)) << row.label;
    }
  }
}

// The name is the one key without a default, so null is refused here although it is accepted for
// cpus. Broken or empty text gives the same exception type as a wrong value, so a caller needs one
// handler for both.
TEST(VMConfigTest, FilesWithoutANameOrNotAnObjectAreRefused) {
  for (const char* text : {"{}", R"({"name":null})", R"({"name":5})", "[]", "\"Win\"", "{", ""})
    EXPECT_THROW(VMConfig::decode(text), VMConfigReadError) << text;
}

// Moves the fields away from their defaults, so a key lost in writing or reading shows up as a
// difference. A new field needs a line here, otherwise its loss would go unnoticed by the round
// trip.
VMConfig everythingChanged() {
  // The name mixes a slash, quotes and a non-ASCII letter to exercise escaping. It would fail
  // validationError because of the slash, but encoding and VMBundle::save do not apply that check.
  // The empty ISO path must survive too.
  VMConfig c("Linux/Test \"q\" ü", 6, 8192, "/vms/a disk.raw", "~/vars.fd", {"/isos/a.iso", ""},
             VMNetworkMode::shared, {{"HV_NET_MAC", "52:54:00:12:34:56"}, {"HV_TRACE", "1"}});
  c.sharedFolders = {{"Belgeler", "~/Documents", true, true}, {"Kod", "/src", false, false}};
  c.shareHomeFolders = c.sharedProfile = c.sharedProfileFullHome = true;
  // Already in canonical order and free of repeats; any other order would come back changed and
  // break the plain equality test.
  c.sharedProfileFolders = {VMSharedProfileFolder::documents, VMSharedProfileFolder::movies};
  c.shareAllMacFiles = c.allMacFilesWritable = true;
  c.sharedClipboard = c.timeSync = false;
  c.autostart = true;
  c.onWindowClose = VMWindowCloseAction::keepRunning;
  c.autoPause = true;
  c.autoPauseMinutes = 30;
  c.autoSnapshotHours = 12;
  c.autoSnapshotKeep = 7;
  // The capital X is kept as typed, since reading does not normalise the resolution.
  c.resolution = "2560X1600";
  c.startupView = VMStartupView::coherence;
  c.bootSplash = false;
  c.disposable = true;
  c.updateGuard = false;
  c.updateGuardKeep = 9;
  c.coherence.showTaskbar = true;
  c.coherence.maxStartFailures = 7;
  c.coherence.cursorStyle = CoherenceSettings::CursorStyle::windows;
  c.coherence.guestIntegrationScope = CoherenceSettings::GuestIntegrationScope::always;
  c.audioOutput = false;
  c.audioInput = true;
  c.batterySaver = VMBatterySaver::autoMode;
  // Has to lie strictly between 0 and 100, because both of those read back as absent.
  c.batterySaverThreshold = 30;
  c.displayQuality = VMDisplayQuality::performance;
  c.reduceGuestEffects = c.gpu3D = true;
  c.guestOS = VMGuestOS::linux;
  c.display = VMDisplayAdapter::basic;
  c.autoUpdateTools = false;
  c.portForwards = "tcp:8080:80\nudp:5353:53";
  c.hostLoopback = "22,80";
  return c;
}

TEST(VMConfigTest, RoundTripsKeepEveryField) {
  for (const VMConfig& c : {VMConfig(), everythingChanged()}) {
    VMConfig named = c;
    if (named.name.empty()) named.name = "x";
    EXPECT_EQ(VMConfig::decode(named.encode()), named);
  }
  // What does not come back as it was: the profile list in canonical order without repeats, a
  // threshold out of range as absent.
  VMConfig odd = everythingChanged();
  odd.sharedProfileFolders = {VMSharedProfileFolder::movies, VMSharedProfileFolder::desktop, VMSharedProfileFolder::movies};
  odd.batterySaverThreshold = 150;
  // Zero is raised to 1 on the way back, neither refused nor kept.
  odd.coherence.maxStartFailures = 0;
  VMConfig back = VMConfig::decode(odd.encode());
  EXPECT_EQ(back.sharedProfileFolders,
            (std::vector<VMSharedProfileFolder>{VMSharedProfileFolder::desktop, VMSharedProfileFolder::movies}));
  EXPECT_FALSE(back.batterySaverThreshold);
  EXPECT_EQ(back.coherence.maxStartFailures, 1);
}

// Looks at the raw text, because a JSON parser would hide the indentation, the key order and the
// escapes that are being checked.
TEST(VMConfigTest, SavedFileIsSortedPrettyWithEscapedSlashes) {
  base::testing::ScratchDir dir("kelto-config");
  VMBundle bundle(dir / "Win.vm", everythingChanged());
  bundle.save();
  std::string text = readFile(bundle.configURL());
  // Pretty: one key per line at the first level.
  EXPECT_NE(text.find("\n  \"cpus\": 6,\n"), std::string::npos) << text;
  // In a raw string literal the backslashes are the file's own characters. JSON allows a slash to
  // be written as \/ and reads it as a plain slash.
  EXPECT_NE(text.find(R"("diskPath": "\/vms\/a disk.raw")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name": "Linux\/Test \"q\" ü")"), std::string::npos) << text;
  // Visits each slash in the file, nested values included. The text opens with a brace, so the
  // character before a slash always exists.
  for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1))
    EXPECT_EQ(text[at - 1], '\\') << "slash at " << at << " is not escaped";
  std::vector<std::string> keys;
  // A line break, exactly two spaces and a quote mark a first-level key. Nested keys are indented
  // further, so a space stands where the quote would have to be and they do not match.
  for (size_t at = 0; (at = text.find("\n  \"", at)) != std::string::npos;) {
    // Steps over the four matched characters. For "cpus" the position lands on the c, the key runs
    // to the next quote, and the next search starts past this match, so the loop moves on.
    at += 4;
    keys.push_back(text.substr(at, text.find('"', at) - at));
  }
  // Counts the first-level keys with the threshold present. A new key changes this number and the
  // 41 below together.
  EXPECT_EQ(keys.size(), 42u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Without a threshold the key is left out.
  bundle.config.batterySaverThreshold.reset();
  bundle.save();
  EXPECT_EQ(json::parse(readFile(bundle.configURL())).size(), 41u);
  EXPECT_FALSE(json::parse(readFile(bundle.configURL())).contains("batterySaverThreshold"));
}

// A second JSON implementation reads the files, so a mistake shared by this program's writer and
// reader cannot cancel itself out.
TEST(VMConfigTest, PythonReadsSavedFilesToTheSameValues) {
  base::testing::ScratchDir dir("kelto-config");
  VMConfig plain;
  plain.name = "Plain";
  for (const VMConfig& c : {plain, everythingChanged()}) {
    // The folder names are fixed because the changed configuration's own name contains a slash and
    // cannot serve as one.
    VMBundle bundle(dir / (c.name == "Plain" ? "a.vm" : "b.vm"), c);
    bundle.save();
    std::string out = mustRun("/usr/bin/python3 -c " +
                              quote("import json,sys; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8')), "
                                    "ensure_ascii=False))") +
                              " " + quote(bundle.configURL()));
    json seenByPython = json::parse(out);
    // Both sides are parsed values, so key order and spacing in Python's output do not matter.
    EXPECT_EQ(seenByPython, c.toJSON());
    // For the changed configuration this shows that the escaped slashes arrive in Python as
    // ordinary ones.
    EXPECT_EQ(seenByPython["diskPath"], c.diskPath);
  }
}

TEST(VMConfigTest, EnumerationsAndPresets) {
  EXPECT_EQ(displayName(VMNetworkMode::shared), "Paylaşımlı (NAT)");
  EXPECT_EQ(displayName(VMWindowCloseAction::keepRunning), "Arka planda çalışmaya devam et");
  EXPECT_EQ(toString(VMStartupView::fullScreen), "fullScreen");
  // Matching is case-sensitive: only "fullScreen" is the stored form, and a near miss gives no
  // value instead of a guess.
  EXPECT_FALSE(parseVMStartupView("fullscreen"));
  EXPECT_EQ(toString(VMDisplayAdapter::autoAdapter), "auto");
  EXPECT_EQ(displayName(VMSharedProfileFolder::downloads), "İndirilenler");
  EXPECT_EQ(SharedProfileFolder::macName(VMSharedProfileFolder::movies), "Movies");
  EXPECT_EQ(allVMStartupViews().size(), 4u);

  VMConfig c;
  // The answer depends on two fields. The automatic adapter with a Windows guest gives true;
  // choosing basic, or changing the guest to Linux under the automatic adapter, gives false.
  EXPECT_TRUE(c.wantsVDisplay());
  c.display = VMDisplayAdapter::basic;
  EXPECT_FALSE(c.wantsVDisplay());
  c.display = VMDisplayAdapter::autoAdapter;
  c.guestOS = VMGuestOS::linux;
  EXPECT_FALSE(c.wantsVDisplay());
  EXPECT_EQ(VMConfig::gpu3DEnvironment(VMGuestOS::windows).size(), 6u);
  // The Linux set is made separately from the six Windows entries and must not carry this key.
  EXPECT_EQ(VMConfig::gpu3DEnvironment(VMGuestOS::linux).count("HV_GPU_CLASS"), 0u);
  EXPECT_EQ(VMConfig::vdisplayEnvironment().at("HV_GPU"), "vdisplay");
}

}  // namespace
}  // namespace kelto
