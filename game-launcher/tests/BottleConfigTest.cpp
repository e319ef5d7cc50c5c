/*
 * Pins down how a BottleConfig is read from JSON, written back and changed one setting at a time.
 * The decoding tests fix the defaults and which wrong values are forgiven, the encoding test sends
 * a record through encode, decode and Python's parser, and the apply tests run tables of keys and
 * values against a fresh record for each row. Failures are expected as BottleDecodingError from
 * decode and GameLauncherError from apply.
 */
#include <gtest/gtest.h>

#include "game-launcher/BottleConfig.h"
#include "game-launcher/GameLauncherError.h"
#include "Support.h"

namespace gamelauncher {
namespace {

using namespace std::chrono;

TEST(BottleConfig, NameOnlyFileTakesEveryDefault) {
  BottleConfig c = BottleConfig::decode(R"({"name":"Oyun"})");
  EXPECT_EQ(c.schema, 1);
  EXPECT_EQ(c.name, "Oyun");
  EXPECT_EQ(c.runtime, "wine-staging-11.18");
  EXPECT_EQ(c.backend, GraphicsBackend::dxvk);
  EXPECT_EQ(c.sync, WineSyncMode::msync);
  EXPECT_FALSE(c.retinaMode);
  EXPECT_EQ(c.windowsVersion, "win10");
  EXPECT_FALSE(c.showHUD);
  EXPECT_EQ(c.wineDebug, std::nullopt);
  EXPECT_EQ(c.d3dMetalPath, std::nullopt);
  EXPECT_TRUE(c.dllOverrides.empty());
  EXPECT_TRUE(c.extraEnvironment.empty());
  // A missing date falls back to the epoch, not the current time, so decoding the same file twice
  // gives equal records.
  EXPECT_EQ(iso8601(c.created), "1970-01-01T00:00:00Z");
  // Ties two sources of defaults together: a file with just a name and the constructor given just
  // a name must agree.
  EXPECT_EQ(c, BottleConfig("Oyun"));
}

// A backend or sync value that is unknown or of the wrong type falls back to dxvk or msync, while
// a wrong type in the other fields tried here rejects the whole file. Dates need whole seconds and
// a real calendar day; a UTC offset is accepted.
TEST(BottleConfig, BackendAndSyncAreLenientEverythingElseStrict) {
  struct Case {
    std::string extra;
    bool decodes;
  } cases[] = {
      {R"("backend":"vulkan")", true},
      {R"("backend":7)", true},
      {R"("backend":null)", true},
      {R"("sync":"futex")", true},
      {R"("sync":[1])", true},
      {R"("retinaMode":"yes")", false},
      {R"("showHUD":1)", false},
      {R"("schema":"1")", false},
      {R"("runtime":5)", false},
      {R"("wineDebug":true)", false},
      {R"("dllOverrides":{"d3d11":1})", false},
      {R"("extraEnvironment":[])", false},
      {R"("created":"yesterday")", false},
      {R"("created":"2024-05-01T10:00:00.5Z")", false},
      {R"("created":"2024-05-01T12:00:00+02:00")", true},
      {R"("created":"4048-05-01T12:00:00Z")", false},  // beyond the clock
      {R"("created":"2024-02-30T12:00:00Z")", false},
  };
  for (const auto& c : cases) {
    // The row is spliced in after a valid name, so the name cannot be what makes a rejected row
    // fail.
    std::string json = R"({"name":"b",)" + c.extra + "}";
    if (c.decodes) {
      BottleConfig cfg = BottleConfig::decode(json);
      // Both fields can be checked on every accepted row because no row gives a valid non-default
      // backend or sync.
      EXPECT_EQ(cfg.backend, GraphicsBackend::dxvk) << json;
      EXPECT_EQ(cfg.sync, WineSyncMode::msync) << json;
    } else {
      EXPECT_THROW(BottleConfig::decode(json), BottleDecodingError) << json;
    }
  }
  // The name has no default, the top level must be an object, and truncated text is reported as
  // the same error type.
  EXPECT_THROW(BottleConfig::decode(R"({"runtime":"x"})"), BottleDecodingError);
  EXPECT_THROW(BottleConfig::decode("[1]"), BottleDecodingError);
  EXPECT_THROW(BottleConfig::decode("{"), BottleDecodingError);
  // The offset is folded into UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(iso8601(BottleConfig::decode(R"({"name":"b","created":"2024-05-01T12:00:00+02:00"})").created),
            "2024-05-01T10:00:00Z");
}

TEST(BottleConfig, EncodingSortsKeysEscapesSlashesAndReadsBack) {
  // Gives every constructor argument a non-default value, so a field lost on the way shows up in
  // the comparison. The time 1714557600 is 2024-05-01T10:00:00Z, which Python prints below.
  BottleConfig c("Oyun", "/Applications/Wine Devel.app", GraphicsBackend::d3dmetal,
                 WineSyncMode::esync, true, "win7", true, std::string("+relay"),
                 std::string("~/GPTK/redist/lib"), {{"d3d11", "n,b"}},
                 {{"B_VAR", "1"}, {"A_VAR", "x/y"}},
                 system_clock::time_point(seconds(1714557600)));
  const std::string text = c.encode();
  EXPECT_NE(text.find(R"("runtime" : "\/Applications\/Wine Devel.app")"), std::string::npos) << text;
  // Equality holds because the time falls on a whole second; the text stores no fraction.
  EXPECT_EQ(BottleConfig::decode(text), c);

  // Python reads the file back: same keys in sorted order and the slashes unescaped.
  testing::ScratchDir dir;
  testing::writeFile(dir / "bottle.json", text);
  // Python dicts keep insertion order, so list(d) shows the order of the keys in the file, not one
  // imposed by the parser.
  auto r = testing::shell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                          "print(list(d)); print(d[\"runtime\"], d[\"created\"], d[\"extraEnvironment\"])' " +
                          testing::q(dir / "bottle.json"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "['backend', 'created', 'd3dMetalPath', 'dllOverrides', 'extraEnvironment', 'name', "
            "'retinaMode', 'runtime', 'schema', 'showHUD', 'sync', 'windowsVersion', 'wineDebug']\n"
            "/Applications/Wine Devel.app 2024-05-01T10:00:00Z {'A_VAR': 'x/y', 'B_VAR': '1'}\n");

  // Absent optionals are not written; empty maps are.
  std::string plain = BottleConfig("b").encode();
  EXPECT_EQ(plain.find("wineDebug"), std::string::npos);
  EXPECT_EQ(plain.find("d3dMetalPath"), std::string::npos);
  EXPECT_NE(plain.find("\"dllOverrides\""), std::string::npos);
  EXPECT_EQ(BottleConfig::decode(plain), BottleConfig("b"));
}

// Booleans accept several spellings in either case, some settings have two key names, and an empty
// value clears an optional or removes a map entry. DLL names are stored in lower case, environment
// names keep their case.
TEST(BottleConfig, ApplySetsOneKey) {
  struct Case {
    std::string key, value;
    std::function<bool(const BottleConfig&)> check;
  } cases[] = {
      {"runtime", "/opt/wine", [](auto& c) { return c.runtime == "/opt/wine"; }},
      {"backend", "wined3d", [](auto& c) { return c.backend == GraphicsBackend::wined3d; }},
      {"sync", "none", [](auto& c) { return c.sync == WineSyncMode::none; }},
      {"retina", "YES", [](auto& c) { return c.retinaMode; }},
      {"retinaMode", "On", [](auto& c) { return c.retinaMode; }},
      {"hud", "y", [](auto& c) { return c.showHUD; }},
      {"showHUD", "1", [](auto& c) { return c.showHUD; }},
      {"winver", "win7", [](auto& c) { return c.windowsVersion == "win7"; }},
      {"windowsVersion", "winxp", [](auto& c) { return c.windowsVersion == "winxp"; }},
      {"debug", "+seh", [](auto& c) { return c.wineDebug == "+seh"; }},
      {"wineDebug", "", [](auto& c) { return !c.wineDebug; }},
      {"d3dmetal", "~/gptk", [](auto& c) { return c.d3dMetalPath == "~/gptk"; }},
      {"d3dMetalPath", "", [](auto& c) { return !c.d3dMetalPath; }},
      {"avx", "true", [](auto& c) { return c.extraEnvironment.at("ROSETTA_ADVERTISE_AVX") == "1"; }},
      {"avx", "N",
       [](auto& c) { return !c.extraEnvironment.count("ROSETTA_ADVERTISE_AVX") && c.extraEnvironment.count("KEEP"); }},
      {"env.Mixed_Case", "v", [](auto& c) { return c.extraEnvironment.at("Mixed_Case") == "v"; }},
      {"env.KEEP", "", [](auto& c) { return !c.extraEnvironment.count("KEEP"); }},
      {"env.NEVER_SET", "", [](auto& c) { return c.extraEnvironment.size() == 2; }},
      {"dll.D3D11", "n", [](auto& c) { return c.dllOverrides.at("d3d11") == "n"; }},
      {"dll.XInput1_3", "", [](auto& c) { return !c.dllOverrides.count("xinput1_3"); }},
  };
  for (const auto& c : cases) {
    BottleConfig cfg("b");
    // Seeded so that clearing is visible: avx=N must drop its own variable yet keep KEEP, and
    // removing NEVER_SET must leave both entries, hence the size of 2.
    cfg.wineDebug = "+old";
    cfg.d3dMetalPath = "/old";
    cfg.extraEnvironment = {{"KEEP", "1"}, {"ROSETTA_ADVERTISE_AVX", "1"}};
    cfg.dllOverrides = {{"xinput1_3", "n"}};
    cfg.apply(c.key, c.value);
    EXPECT_TRUE(c.check(cfg)) << c.key << "=" << c.value;
  }
}

// Keys and enum values are matched with case, unlike booleans, and dll without a dot and a name is
// no key at all. The messages repeat the key as typed.
TEST(BottleConfig, ApplyRejectsAndLeavesTheRecordAlone) {
  struct Case {
    std::string key, value, text;
  } cases[] = {
      {"backend", "metal", R"(invalid setting: backend=metal: one of ["wined3d", "dxvk", "d3dmetal"])"},
      {"sync", "MSYNC", R"(invalid setting: sync=MSYNC: one of ["msync", "esync", "none"])"},
      {"retina", "maybe", "invalid setting: retina=maybe: expected true/false"},
      {"hud", "", "invalid setting: hud=: expected true/false"},
      {"avx", "2", "invalid setting: avx=2: expected true/false"},
      {"Backend", "dxvk", "invalid setting: unknown key Backend"},
      {"dll", "n", "invalid setting: unknown key dll"},
  };
  for (const auto& c : cases) {
    BottleConfig cfg("b");
    // A copy to compare with afterwards: a rejected value must not leave a partial change behind.
    const BottleConfig before = cfg;
    try {
      cfg.apply(c.key, c.value);
      ADD_FAILURE() << c.key << " was accepted";
    } catch (const GameLauncherError& e) {
      EXPECT_EQ(e.errorCase(), GameLauncherError::Case::invalidSetting);
      EXPECT_EQ(e.description(), c.text);
    }
    EXPECT_EQ(cfg, before);
  }
}

// Parsing is exact: a wrong case yields nullopt rather than an exception.
TEST(GraphicsBackend, RawValuesAndNames) {
  EXPECT_EQ(parseGraphicsBackend("dxvk"), GraphicsBackend::dxvk);
  EXPECT_EQ(parseGraphicsBackend("DXVK"), std::nullopt);
  EXPECT_EQ(parseWineSyncMode("esync"), WineSyncMode::esync);
  EXPECT_EQ(parseWineSyncMode("Esync"), std::nullopt);
  EXPECT_EQ(displayName(GraphicsBackend::dxvk), "DXVK + MoltenVK (Vulkan\u2192Metal)");
  EXPECT_EQ(displayName(GraphicsBackend::wined3d), "WineD3D (OpenGL)");
  EXPECT_EQ(displayName(GraphicsBackend::d3dmetal), "D3DMetal (Apple GPTK)");
}

}  // namespace
}  // namespace gamelauncher
