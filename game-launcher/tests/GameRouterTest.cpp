/*
 * Checks where an executable is sent: to Wine with a certain backend, to the VM, or nowhere,
 * together with the reason shown for it. route() gathers the parsed PE data, the names of
 * neighbouring files, a saved choice and the host's abilities into one RoutingInput and passes it
 * to GameRouter::decide(). The tests pin an order of precedence: a saved choice beats anti-cheat
 * names, and those beat what the imports say. The inputs are small fixture executables, plus one
 * PEInfo filled in by hand.
 */
#include <gtest/gtest.h>

#include "exe-inspect/PEInspector.h"
#include "game-launcher/GameRouter.h"

namespace gamelauncher {
namespace {

using G = GraphicsBackend;

// The ARM file comes from a second fixture folder; both folder macros must be defined by the
// build. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value,
// so after a failure the empty result still goes on to the router.
std::optional<exeinspect::PEInfo> fixture(const std::string& name) {
  const std::string dir = name == "arm64.exe" ? EXE_INSPECT_FIXTURES : GAME_LAUNCHER_FIXTURES;
  auto pe = exeinspect::PEInspector::inspectFile(dir + "/" + name);
  EXPECT_TRUE(pe) << name;
  return pe;
}

// The defaults describe a Mac with Wine and a VM but no D3DMetal. Cases name just the fields that
// differ, as in Host{.vm = false}.
struct Host {
  bool wine = true, vm = true, metal = false;
  ExeRoute defaultForApps = ExeRoute::vm();
};

// An empty file name stands for a program that could not be read as PE: the router then gets no PE
// data at all.
RoutingDecision route(const std::string& exe, const std::string& file, Host h,
                      std::vector<std::string> siblings = {},
                      std::optional<ExeRoute> preference = std::nullopt) {
  // Filled by position, with three bools in a row: swapping wine, vm and metal would compile and
  // quietly test something else.
  RoutingInput in{exe, file.empty() ? std::nullopt : fixture(file), std::move(siblings), preference,
                  h.wine, h.vm, h.metal, h.defaultForApps};
  return GameRouter::decide(in);
}

TEST(GameRouter, RoutesRealExecutables) {
  // The reason stays the same with and without a VM; only the route changes from vm to
  // unsupported.
  const std::string d3d12NoToolkit =
      "Direct3D 12 game: only D3DMetal (Apple Game Porting Toolkit) can run it natively; install "
      "GPTK and set the bottle's d3dmetal path. The VM has no 3D acceleration, expect it to be slow "
      "or fail.";
  // Shared by several outcomes: the default applies as set, except that a VM default on a host
  // without one becomes Wine with WineD3D. With neither Wine nor a VM it stays vm.
  const std::string apps = "No game/graphics imports found; using the default for applications.";
  Host noVM{.vm = false};
  Host withMetal{.metal = true};
  Host noWine{.wine = false};
  Host noWineNoVM{.wine = false, .vm = false};
  // Some rows differ in one input only. office.exe goes to Wine as MyLauncher.exe but to the
  // default as Writer.exe, so the name alone decides. dx12and11.exe gets the Direct3D 12 answer,
  // so that import outranks Direct3D 11.
  struct Case {
    std::string exe, file;
    Host host;
    ExeRoute route;
    std::string reason;
  } cases[] = {
      {"Game.exe", "dx12game.exe", {}, ExeRoute::vm(), d3d12NoToolkit},
      {"Game.exe", "dx12game.exe", noVM, ExeRoute::unsupported(), d3d12NoToolkit},
      {"Game.exe", "dx12game.exe", withMetal, ExeRoute::wine(G::d3dmetal),
       "Direct3D 12 game: D3DMetal (Apple GPTK) translates it to Metal."},
      {"Both.exe", "dx12and11.exe", {}, ExeRoute::vm(), d3d12NoToolkit},
      {"Both.exe", "dx12and11.exe", withMetal, ExeRoute::wine(G::d3dmetal),
       "Direct3D 12 game: D3DMetal (Apple GPTK) translates it to Metal."},
      {"x.exe", "dx11game.exe", {}, ExeRoute::wine(G::dxvk), "Direct3D 10/11 game: DXVK + MoltenVK to Metal."},
      {"x.exe", "dx9game.exe", {}, ExeRoute::wine(G::wined3d),
       "Direct3D 9/older or OpenGL game: Wine's own WineD3D handles it."},
      {"x.exe", "glgame.exe", {}, ExeRoute::wine(G::wined3d),
       "Direct3D 9/older or OpenGL game: Wine's own WineD3D handles it."},
      {"x.exe", "dx11game.exe", noWine, ExeRoute::vm(),
       "Looks like a game, but the Wine runtime is not installed (the VM has no 3D acceleration, "
       "expect low FPS)."},
      {"MyLauncher.exe", "office.exe", {}, ExeRoute::wine(G::dxvk),
       "Game-like executable: running on the Mac with Wine."},
      {"Writer.exe", "office.exe", {}, ExeRoute::vm(), apps},
      {"Writer.exe", "office.exe", noVM, ExeRoute::wine(G::wined3d), apps},
      {"Writer.exe", "office.exe", noWineNoVM, ExeRoute::vm(), apps},
      {"Writer.exe", "office.exe", Host{.defaultForApps = ExeRoute::unsupported()}, ExeRoute::unsupported(), apps},
      {"tool.exe", "console.exe", Host{.defaultForApps = ExeRoute::wine(G::dxvk)}, ExeRoute::wine(G::dxvk), apps},
      {"arm.exe", "arm64.exe", {}, ExeRoute::vm(),
       "ARM Windows binary: runs natively in the Windows on ARM VM, not under Wine/Rosetta."},
      {"arm.exe", "arm64.exe", noVM, ExeRoute::unsupported(),
       "ARM Windows binary: runs natively in the Windows on ARM VM, not under Wine/Rosetta."},
      {"drv.exe", "driver.exe", {}, ExeRoute::vm(), "Native/driver binary: needs a real Windows kernel."},
      {"readme.exe", "", noVM, ExeRoute::unsupported(), "Not a readable Windows PE executable."},
  };
  for (const auto& c : cases) {
    auto d = route(c.exe, c.file, c.host);
    EXPECT_EQ(d.route, c.route) << c.exe << " " << c.file << ": " << toString(d.route);
    // Compares the whole list, so a second reason would fail as well.
    EXPECT_EQ(d.reasons, std::vector<std::string>{c.reason}) << c.exe << " " << c.file;
    EXPECT_FALSE(d.fromUserPreference);
  }
}

TEST(GameRouter, AntiCheatAndPreferences) {
  // A sibling with the marker in mixed case beats harmless imports and name.
  auto d = route("x.exe", "dx11game.exe", {}, {"readme.txt", "EasyAntiCheat_Setup.exe", "BEService.exe"});
  EXPECT_EQ(d.route, ExeRoute::unsupported());
  EXPECT_EQ(d.reasons, std::vector<std::string>{
                           "Kernel-level anti-cheat detected (easyanticheat); it cannot run under Wine and "
                           "usually blocks VMs too."});
  // The first marker of the list wins, whichever name holds it.
  d = route("FACEIT.exe", "office.exe", {}, {"vgk.sys"});
  EXPECT_NE(d.reasons[0].find("(vgk.sys)"), std::string::npos);

  // A saved choice wins over everything, anti-cheat included.
  d = route("x.exe", "dx11game.exe", {}, {"EasyAntiCheat.sys"}, ExeRoute::unsupported());
  EXPECT_EQ(d, (RoutingDecision{ExeRoute::unsupported(), {"Saved user choice for this program."}, true}));
  // The choice is taken without checking that it can work: this is an ARM binary, and the host has
  // no D3DMetal.
  d = route("arm.exe", "arm64.exe", Host{.vm = false}, {}, ExeRoute::wine(G::d3dmetal));
  EXPECT_EQ(d.route, ExeRoute::wine(G::d3dmetal));
  EXPECT_TRUE(d.fromUserPreference);
}

TEST(GameRouter, UnknownMachineAndRouteEquality) {
  exeinspect::PEInfo pe;
  pe.machine = exeinspect::PEInfo::Machine::fromCode(0x5032);  // RISC-V
  // For a known CPU this import would lead to Wine with DXVK. Here it must not count, because the
  // architecture is judged first.
  pe.imports = {"d3d11.dll"};
  auto d = GameRouter::decide(RoutingInput{"x.exe", pe, {}, std::nullopt, true, true, false, ExeRoute::vm()});
  EXPECT_EQ(d.route, ExeRoute::vm());
  EXPECT_EQ(d.reasons[0], "Unknown CPU architecture.");
  EXPECT_NE(ExeRoute::wine(G::dxvk), ExeRoute::wine(G::wined3d));
  // A VM route built by hand with a backend must equal vm(), while Wine routes with different
  // backends must differ.
  EXPECT_EQ(ExeRoute::vm(), (ExeRoute{ExeRoute::Kind::vm, G::dxvk}));
  // Pins the size of both tables, so adding or dropping an entry fails here until the number is
  // changed as well.
  EXPECT_EQ(GameRouter::kernelAntiCheatMarkers().size(), 15u);
  EXPECT_EQ(GameRouter::graphicsImports().size(), 19u);
}

}  // namespace
}  // namespace gamelauncher
