/*
 * Checks the environment a Wine process is started with and the choice of graphics backend behind
 * it. The environment tests mostly go through build(), which hands the builder a fixed runtime
 * root, prefix and log folder, so that a test varies just the bottle, the backend or the host
 * variables. Where a whole map is compared, an extra variable fails as surely as a missing one.
 * The resolver test runs a table of requested backends and installed components against the
 * resolution and its exact warning texts.
 */
#include <gtest/gtest.h>

#include "game-launcher/BackendResolver.h"
#include "game-launcher/WineEnvironmentBuilder.h"

namespace gamelauncher {
namespace {

// Mixes three kinds of variable: HOME, USER and LANG pass through, the host PATH is replaced by
// the builder's own, and DYLD_LIBRARY_PATH and SECRET must not reach Wine.
const Environment kHost{{"HOME", "/home/u"},       {"USER", "u"},   {"PATH", "/host/bin"},
                        {"DYLD_LIBRARY_PATH", "/x"}, {"LANG", "tr_TR.UTF-8"}, {"SECRET", "s"}};

// The cache folder and dxvk.conf are expected beside the prefix, in /g/Bottles/b, although no
// argument names that folder. Passing {} as host gives an empty host environment, not kHost.
Environment build(const BottleConfig& c, GraphicsBackend b, const Environment& host = kHost) {
  return WineEnvironmentBuilder{c, "/rt", "/g/Bottles/b/prefix", "/g/Bottles/b/logs", b, host}.build();
}

TEST(WineEnvironment, TablePerBackend) {
  BottleConfig c("b");
  // What a default bottle gets whatever the backend. Inheritable variables that kHost lacks, such
  // as LOGNAME, are absent here, so the builder must leave them out and not set them empty.
  const Environment common{{"HOME", "/home/u"},
                           {"USER", "u"},
                           {"LANG", "tr_TR.UTF-8"},
                           {"PATH", "/rt/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                           {"WINEPREFIX", "/g/Bottles/b/prefix"},
                           {"WINEDEBUG", "-all"},
                           {"WINEMSYNC", "1"},
                           {"DYLD_FALLBACK_LIBRARY_PATH", "/rt/lib:/rt/lib/external:/usr/lib"}};
  auto with = [&](Environment extra) {
    Environment e = common;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  };
  // In Wine's notation b is the builtin DLL and n the native one. WineD3D and D3DMetal pin the
  // builtin files, while DXVK tries its own copy first and falls back with n,b. DXVK's list has no
  // dxgi.
  EXPECT_EQ(build(c, GraphicsBackend::wined3d), with({{"WINEDLLOVERRIDES", "d3d10core,d3d11,dxgi=b"}}));
  EXPECT_EQ(build(c, GraphicsBackend::d3dmetal),
            with({{"WINEDLLOVERRIDES", "d3d10core,d3d11,d3d12,dxgi=b"}}));
  EXPECT_EQ(build(c, GraphicsBackend::dxvk),
            with({{"WINEDLLOVERRIDES", "d3d10core,d3d11=n,b"},
                  {"DXVK_ASYNC", "1"},
                  {"DXVK_LOG_PATH", "/g/Bottles/b/logs"},
                  {"DXVK_STATE_CACHE_PATH", "/g/Bottles/b/cache"},
                  {"DXVK_CONFIG_FILE", "/g/Bottles/b/dxvk.conf"},
                  {"MVK_CONFIG_RESUME_LOST_DEVICE", "1"},
                  {"MVK_CONFIG_USE_METAL_ARGUMENT_BUFFERS", "1"}}));
}

TEST(WineEnvironment, EveryInheritedHostVariableAndNothingElse) {
  const std::vector<std::string> nine{"HOME", "USER", "LOGNAME", "TMPDIR", "LANG",
                                      "LC_ALL", "LC_CTYPE", "SHELL", "DISPLAY"};
  EXPECT_EQ(WineEnvironmentBuilder::inheritedKeys(), nine);
  Environment host = kHost;
  // The prefix marks the value as coming from this map, so an inherited variable can be told from
  // one the builder made up.
  for (const auto& k : nine) host[k] = "host " + k;
  host["DYLD_FALLBACK_LIBRARY_PATH"] = "/host/lib";
  auto env = build(BottleConfig("b"), GraphicsBackend::wined3d, host);
  for (const auto& k : nine) EXPECT_EQ(env.at(k), "host " + k) << k;
  // With nine inherited variables the map must hold 15 entries, which catches a leaked variable
  // even if no check here names it.
  EXPECT_EQ(env.size(), nine.size() + 6);  // PATH, WINEPREFIX, WINEDEBUG, overrides, sync, DYLD
  EXPECT_EQ(env.at("DYLD_FALLBACK_LIBRARY_PATH"), "/rt/lib:/rt/lib/external:/usr/lib");
  EXPECT_FALSE(env.count("SECRET") || env.count("DYLD_LIBRARY_PATH"));
}

// With std::filesystem the parent of "/g/Bottles/b/prefix/" is "/g/Bottles/b/prefix", so taking it
// without trimming the slash would put the cache and dxvk.conf inside the prefix.
TEST(WineEnvironment, FolderPathsWithoutTrailingSlash) {
  auto env = WineEnvironmentBuilder{BottleConfig("b"), "/rt/", "/g/Bottles/b/prefix/", "/g/Bottles/b/logs/",
                                    GraphicsBackend::dxvk, {}}
                 .build();
  EXPECT_EQ(env.at("WINEPREFIX"), "/g/Bottles/b/prefix");
  EXPECT_EQ(env.at("DXVK_LOG_PATH"), "/g/Bottles/b/logs");
  EXPECT_EQ(env.at("DXVK_STATE_CACHE_PATH"), "/g/Bottles/b/cache");
  EXPECT_EQ(env.at("DXVK_CONFIG_FILE"), "/g/Bottles/b/dxvk.conf");
  EXPECT_EQ(env.at("PATH"), "/rt/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env.at("DYLD_FALLBACK_LIBRARY_PATH"), "/rt/lib:/rt/lib/external:/usr/lib");
}

TEST(WineEnvironment, BottleSettingsOnTop) {
  BottleConfig c("b");
  c.sync = WineSyncMode::esync;
  c.showHUD = true;
  c.wineDebug = "";
  c.dllOverrides = {{"d3d11", "n"}};
  auto dxvk = build(c, GraphicsBackend::dxvk, {});
  // The bottle's d3d11=n takes that DLL out of the backend's n,b group, leaving d3d10core there
  // alone. The groups are joined by semicolons.
  EXPECT_EQ(dxvk.at("WINEDLLOVERRIDES"), "d3d11=n;d3d10core=n,b");
  EXPECT_EQ(dxvk.at("WINEESYNC"), "1");
  EXPECT_FALSE(dxvk.count("WINEMSYNC"));
  EXPECT_EQ(dxvk.at("WINEDEBUG"), "");  // set, even empty
  EXPECT_EQ(dxvk.at("DXVK_HUD"), "fps,devinfo,frametimes");
  EXPECT_EQ(dxvk.at("MTL_HUD_ENABLED"), "1");
  // This build had an empty host, so there is nothing to inherit and HOME is missing, not empty.
  EXPECT_FALSE(dxvk.count("HOME"));

  // The same bottle with the HUD still on: Metal's HUD is switched on here too, but DXVK's
  // variables must stay out.
  auto metal = build(c, GraphicsBackend::d3dmetal);
  EXPECT_EQ(metal.at("MTL_HUD_ENABLED"), "1");
  for (const auto& [k, v] : metal) EXPECT_FALSE(k.starts_with("DXVK_")) << k;

  c.sync = WineSyncMode::none;
  // Extra variables are applied last, so they beat both the bottle's own wineDebug and the PATH
  // the builder computes.
  c.extraEnvironment = {{"WINEDEBUG", "+relay"}, {"PATH", "/mine"}};
  auto extra = build(c, GraphicsBackend::wined3d);
  EXPECT_EQ(extra.at("WINEDEBUG"), "+relay");
  EXPECT_EQ(extra.at("PATH"), "/mine");
  EXPECT_FALSE(extra.count("WINEESYNC") || extra.count("WINEMSYNC"));
}

TEST(WineEnvironment, FormatDLLOverrides) {
  EXPECT_EQ(formatDLLOverrides({}), "");
  EXPECT_EQ(formatDLLOverrides({{"mshtml", ""}, {"mscoree", ""}}), "mscoree,mshtml=");
  // Names are lowercased and grouped by mode, while the mode keeps its case. The groups come in
  // byte order of the mode: empty, then N, then b, since capitals sort before small letters.
  EXPECT_EQ(formatDLLOverrides({{"XInput1_3", "N"}, {"d3d9", "b"}, {"dxgi", ""}}),
            "dxgi=;xinput1_3=N;d3d9=b");
}

TEST(BackendResolver, Rules) {
  const std::optional<GPTKInstall> gptk = GPTKInstall{"/gptk/lib"};
  const std::string longWarning =
      "D3DMetal requested but no valid Game Porting Toolkit install was given (bottle set <b> "
      "d3dmetal=<path>); D3DMetal is never downloaded or bundled by Tavrin.";
  using G = GraphicsBackend;
  // Each expected value holds the requested backend, the effective one and the warnings. An
  // installed toolkit does not change a dxvk request, and d3dmetal without a toolkit goes to DXVK
  // if that is installed, otherwise to WineD3D.
  struct Case {
    G requested;
    bool dxvk;
    bool toolkit;
    BackendResolution expected;
  } cases[] = {
      {G::wined3d, false, false, {G::wined3d, G::wined3d, {}}},
      {G::dxvk, true, true, {G::dxvk, G::dxvk, {}}},
      {G::dxvk, false, true,
       {G::dxvk, G::wined3d,
        {"DXVK component not installed (kelto-game component install); falling back to WineD3D (OpenGL)."}}},
      {G::d3dmetal, false, true, {G::d3dmetal, G::d3dmetal, {}}},
      {G::d3dmetal, true, false, {G::d3dmetal, G::dxvk, {longWarning, "Falling back to DXVK + MoltenVK."}}},
      {G::d3dmetal, false, false,
       {G::d3dmetal, G::wined3d, {longWarning, "Falling back to WineD3D (OpenGL)."}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BackendResolver::resolve(c.requested, c.dxvk, c.toolkit ? gptk : std::nullopt), c.expected)
        << toString(c.requested) << " dxvk=" << c.dxvk << " gptk=" << c.toolkit;
  // Guards the comparison the table relies on: if == ignored the warnings, a wrong text above
  // would still pass.
  EXPECT_NE((BackendResolution{G::dxvk, G::wined3d, {"a"}}), (BackendResolution{G::dxvk, G::wined3d, {"b"}}));
  // The counts agree with the environment table: d3d10core and d3d11 for DXVK, and those two plus
  // d3d12 and dxgi for D3DMetal.
  EXPECT_EQ(BackendResolver::dllOverrides(G::dxvk).size(), 2u);
  EXPECT_EQ(BackendResolver::dllOverrides(G::d3dmetal).size(), 4u);
}

}  // namespace
}  // namespace gamelauncher
