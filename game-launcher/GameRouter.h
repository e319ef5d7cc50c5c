#pragma once
// Chooses where a Windows program runs: on the host through Wine (with a Direct3D back end) or
// in the Windows VM, from what is known about the program and the host. Pure: reads no files.
//
// This ExeRoute is the launcher's own; the open-routing subsystem has a different type of the
// same name in its own namespace.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exe-inspect/PEInspector.h"
#include "game-launcher/BottleConfig.h"

namespace gamelauncher {

struct ExeRoute {
  enum class Kind { wine, vm, unsupported };
  Kind kind = Kind::vm;
  GraphicsBackend backend = GraphicsBackend::wined3d;  // meaningful for wine only

  static ExeRoute wine(GraphicsBackend b) { return {Kind::wine, b}; }
  static ExeRoute vm() { return {Kind::vm, GraphicsBackend::wined3d}; }
  static ExeRoute unsupported() { return {Kind::unsupported, GraphicsBackend::wined3d}; }

  bool operator==(const ExeRoute& o) const {
    return kind == o.kind && (kind != Kind::wine || backend == o.backend);
  }
};

std::string toString(const ExeRoute& r);  // "wine(dxvk)", "vm", "unsupported"

struct RoutingInput {
  std::string exeName;
  std::optional<exeinspect::PEInfo> pe;
  std::vector<std::string> siblingNames;
  std::optional<ExeRoute> userPreference;
  bool wineReady = false;
  bool vmAvailable = false;
  bool d3dMetalAvailable = false;
  ExeRoute defaultForApps = ExeRoute::vm();

  bool operator==(const RoutingInput&) const = default;
};

struct RoutingDecision {
  ExeRoute route;
  std::vector<std::string> reasons;
  bool fromUserPreference = false;

  bool operator==(const RoutingDecision&) const = default;
};

namespace GameRouter {
const std::vector<std::string>& kernelAntiCheatMarkers();
const std::set<std::string>& graphicsImports();
RoutingDecision decide(const RoutingInput& input);
}  // namespace GameRouter

}  // namespace gamelauncher
