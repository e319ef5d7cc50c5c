/*
 * Picks a route by trying rules in a fixed order, where the first match wins and supplies the
 * reason shown to the user. A saved choice comes first, then anti-cheat markers, then what the PE
 * header rules out. Next, imports and the file name decide whether the program counts as a game.
 * Programs that do not count get the default for applications, and games get a Wine back end
 * chosen by the Direct3D version they import.
 */
#include "game-launcher/GameRouter.h"

#include "game-launcher/Text.h"

namespace gamelauncher {

std::string toString(const ExeRoute& r) {
  switch (r.kind) {
    case ExeRoute::Kind::wine: return "wine(" + toString(r.backend) + ")";
    case ExeRoute::Kind::vm: return "vm";
    case ExeRoute::Kind::unsupported: return "unsupported";
  }
  return {};
}

namespace GameRouter {

// Must be lower case, because they are searched for as substrings of lowercased file names.
const std::vector<std::string>& kernelAntiCheatMarkers() {
  static const std::vector<std::string> v{
      "easyanticheat", "battleye", "beservice", "vgk.sys",  "vanguard",
      "faceit",        "mhyprot",  "xigncode",  "nprotect", "gameguard",
      "ace-base",      "acebase",  "atvi-randgrid", "ricochet", "eac_launcher"};
  return v;
}

// A match only marks the program as game-like; the back end is chosen later from a smaller set.
// The names are compared whole and with case, so entries must be lower case.
const std::set<std::string>& graphicsImports() {
  static const std::set<std::string> s{
      "d3d8.dll",        "d3d9.dll",        "d3d10.dll",        "d3d10_1.dll",   "d3d11.dll",
      "d3d12.dll",       "dxgi.dll",        "ddraw.dll",        "opengl32.dll",  "vulkan-1.dll",
      "xinput1_3.dll",   "xinput1_4.dll",   "xinput9_1_0.dll",  "dinput8.dll",   "x3daudio1_7.dll",
      "xaudio2_7.dll",   "xaudio2_9.dll",   "steam_api.dll",    "steam_api64.dll"};
  return s;
}

namespace {
const std::vector<std::string>& gameNameMarkers() {
  static const std::vector<std::string> v{"game", "launcher", "-win64-shipping", "unityplayer",
                                          "steam"};
  return v;
}

// The false records that the route was worked out here and not taken from a saved choice.
RoutingDecision decision(ExeRoute r, std::string reason) { return {r, {std::move(reason)}, false}; }
}  // namespace

RoutingDecision decide(const RoutingInput& in) {
  // Being first, a saved choice overrides even the anti-cheat check below and is returned without
  // testing whether Wine or the VM is available.
  if (in.userPreference)
    return {*in.userPreference, {"Saved user choice for this program."}, true};

  // Neighbouring files are searched as well as the program, since the marker often sits in a
  // separate file: a sibling "BEService_x64.exe" becomes "beservice_x64.exe" and matches
  // "beservice".
  std::vector<std::string> names;
  for (const auto& s : in.siblingNames) names.push_back(text::lowercased(s));
  names.push_back(text::lowercased(in.exeName));
  for (const auto& marker : kernelAntiCheatMarkers())
    for (const auto& n : names)
      if (n.find(marker) != std::string::npos)
        return decision(ExeRoute::unsupported(),
                        "Kernel-level anti-cheat detected (" + marker +
                            "); it cannot run under Wine and usually blocks VMs too.");

  // Shared by the rules below where Wine cannot take the program: the VM if there is one,
  // otherwise unsupported.
  const ExeRoute fallback = in.vmAvailable ? ExeRoute::vm() : ExeRoute::unsupported();
  // Has to precede the header checks, which dereference in.pe.
  if (!in.pe) return decision(fallback, "Not a readable Windows PE executable.");
  using MK = exeinspect::PEInfo::Machine::Kind;
  const MK machine = in.pe->machine.kind;
  if (machine == MK::other) return decision(fallback, "Unknown CPU architecture.");
  if (machine == MK::arm64 || machine == MK::arm)
    return decision(fallback,
                    "ARM Windows binary: runs natively in the Windows on ARM VM, not under "
                    "Wine/Rosetta.");
  if (in.pe->subsystem.kind == exeinspect::PEInfo::Subsystem::Kind::native)
    return decision(fallback, "Native/driver binary: needs a real Windows kernel.");

  const std::set<std::string> imports = in.pe->importsSet();
  bool gameLike = false;
  for (const auto& dll : imports)
    if (graphicsImports().count(dll)) gameLike = true;
  // The name is consulted only when the imports gave no sign, for instance when graphics libraries
  // are loaded at run time. "MyLauncher.exe" then counts through "launcher".
  if (!gameLike) {
    const std::string lower = text::lowercased(in.exeName);
    for (const auto& m : gameNameMarkers())
      if (lower.find(m) != std::string::npos) gameLike = true;
  }
  if (!gameLike) {
    ExeRoute r = in.defaultForApps;
    // Only a VM default is replaced, and only if there is no VM while Wine is ready; any other
    // default is returned as it is.
    if (r.kind == ExeRoute::Kind::vm && !in.vmAvailable && in.wineReady)
      r = ExeRoute::wine(GraphicsBackend::wined3d);
    return decision(r, "No game/graphics imports found; using the default for applications.");
  }
  if (!in.wineReady)
    return decision(fallback,
                    "Looks like a game, but the Wine runtime is not installed (the VM has no 3D "
                    "acceleration, expect low FPS).");
  auto has = [&](std::initializer_list<const char*> dlls) {
    for (const char* d : dlls)
      if (imports.count(d)) return true;
    return false;
  };
  // Tested from newest to oldest because a program may import several versions. One with both
  // d3d12.dll and d3d11.dll is handled here, and without D3DMetal it goes to the fallback, not to
  // DXVK.
  if (has({"d3d12.dll"})) {
    if (in.d3dMetalAvailable)
      return decision(ExeRoute::wine(GraphicsBackend::d3dmetal),
                      "Direct3D 12 game: D3DMetal (Apple GPTK) translates it to Metal.");
    return decision(fallback,
                    "Direct3D 12 game: only D3DMetal (Apple Game Porting Toolkit) can run it "
                    "natively; install GPTK and set the bottle's d3dmetal path. The VM has no 3D "
                    "acceleration, expect it to be slow or fail.");
  }
  // dxgi.dll alone is enough, so a program importing dxgi.dll and opengl32.dll gets DXVK.
  if (has({"d3d11.dll", "d3d10.dll", "d3d10_1.dll", "dxgi.dll"}))
    return decision(ExeRoute::wine(GraphicsBackend::dxvk),
                    "Direct3D 10/11 game: DXVK + MoltenVK to Metal.");
  if (has({"d3d9.dll", "d3d8.dll", "ddraw.dll", "opengl32.dll"}))
    return decision(ExeRoute::wine(GraphicsBackend::wined3d),
                    "Direct3D 9/older or OpenGL game: Wine's own WineD3D handles it.");
  // Reached by programs that look like games but import no Direct3D or OpenGL library listed
  // above, such as one with only xinput1_4.dll or a matching name.
  return decision(ExeRoute::wine(GraphicsBackend::dxvk),
                  "Game-like executable: running on the Mac with Wine.");
}

}  // namespace GameRouter
}  // namespace gamelauncher
