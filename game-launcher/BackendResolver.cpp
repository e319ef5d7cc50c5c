/*
 * Picks a usable Direct3D back end and the DLL overrides that go with it. A request that cannot be
 * met is no error: it moves down from D3DMetal to DXVK to WineD3D, and the result keeps the
 * request beside the back end really used. Neither function touches the disk, so the caller has to
 * find out what is installed and show the warnings.
 */
#include "game-launcher/BackendResolver.h"

namespace gamelauncher::BackendResolver {

BackendResolution resolve(GraphicsBackend requested, bool dxvkAvailable,
                          const std::optional<GPTKInstall>& gptk) {
  switch (requested) {
    case GraphicsBackend::wined3d:
      return {requested, GraphicsBackend::wined3d, {}};
    case GraphicsBackend::dxvk:
      if (dxvkAvailable) return {requested, GraphicsBackend::dxvk, {}};
      return {requested,
              GraphicsBackend::wined3d,
              {"DXVK component not installed (kelto-game component install); falling back to "
               "WineD3D (OpenGL)."}};
    case GraphicsBackend::d3dmetal:
      if (gptk) return {requested, GraphicsBackend::d3dmetal, {}};
      {
        // Without a toolkit but with DXVK present, the result is d3dmetal requested, dxvk
        // effective and two warnings: the reason, then the replacement.
        BackendResolution r{requested, dxvkAvailable ? GraphicsBackend::dxvk : GraphicsBackend::wined3d,
                            {"D3DMetal requested but no valid Game Porting Toolkit install was given "
                             "(bottle set <b> d3dmetal=<path>); D3DMetal is never downloaded or "
                             "bundled by Tavrin."}};
        r.warnings.push_back(dxvkAvailable ? "Falling back to DXVK + MoltenVK."
                                           : "Falling back to WineD3D (OpenGL).");
        return r;
      }
  }
  return {requested, GraphicsBackend::wined3d, {}};
}

// In Wine's notation "b" loads only the built-in DLL, while "n,b" tries a native one first.
std::map<std::string, std::string> dllOverrides(GraphicsBackend backend) {
  switch (backend) {
    case GraphicsBackend::wined3d:
      return {{"d3d10core", "b"}, {"d3d11", "b"}, {"dxgi", "b"}};
    case GraphicsBackend::dxvk:
      return {{"d3d10core", "n,b"}, {"d3d11", "n,b"}};
    case GraphicsBackend::d3dmetal:
      return {{"d3d10core", "b"}, {"d3d11", "b"}, {"d3d12", "b"}, {"dxgi", "b"}};
  }
  return {};
}

}  // namespace gamelauncher::BackendResolver
