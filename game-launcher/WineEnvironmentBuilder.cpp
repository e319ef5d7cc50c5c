/*
 * Derives the environment of a Wine process from a bottle's settings and folders. build() layers
 * its sources, and since later assignments replace earlier ones, their order decides which wins:
 * host variables, computed values, then the bottle's extras. formatDLLOverrides turns the merged
 * backend and bottle overrides into one string.
 */
#include "game-launcher/WineEnvironmentBuilder.h"

#include <algorithm>

#include "game-launcher/BackendResolver.h"
#include "game-launcher/Text.h"

namespace gamelauncher {

std::string formatDLLOverrides(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::vector<std::string>> byMode;  // ordered: the empty mode first
  // For mscoree with an empty mode and D3D11 and dxgi with n,b the result is
  // mscoree=;d3d11,dxgi=n,b. Sorting follows lower-casing, so names that differ in case still come
  // out in order.
  for (const auto& [dll, mode] : overrides) byMode[mode].push_back(text::lowercased(dll));
  std::string out;
  for (auto& [mode, dlls] : byMode) {
    std::sort(dlls.begin(), dlls.end());
    if (!out.empty()) out += ";";
    for (size_t i = 0; i < dlls.size(); ++i) out += (i ? "," : "") + dlls[i];
    out += "=" + mode;
  }
  return out;
}

const std::vector<std::string>& WineEnvironmentBuilder::inheritedKeys() {
  static const std::vector<std::string> keys{"HOME", "USER",     "LOGNAME", "TMPDIR", "LANG",
                                             "LC_ALL", "LC_CTYPE", "SHELL",   "DISPLAY"};
  return keys;
}

Environment WineEnvironmentBuilder::build() const {
  // Variables hold folder paths without a trailing separator, so that "prefix/" still has the
  // bottle folder as its parent.
  const Path root = withoutTrailingSlash(wineRoot);
  const Path prefixPath = withoutTrailingSlash(prefix);
  const Path logsPath = withoutTrailingSlash(logsDir);
  Environment env;
  // Host variables outside the list are not copied, and a listed one that the host lacks stays
  // unset rather than empty.
  for (const auto& k : inheritedKeys())
    if (auto it = hostEnvironment.find(k); it != hostEnvironment.end()) env[k] = it->second;
  env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin:/usr/sbin:/sbin";
  env["WINEPREFIX"] = prefixPath.string();
  env["WINEDEBUG"] = config.wineDebug.value_or("-all");
  auto overrides = BackendResolver::dllOverrides(backend);
  // The bottle's entry replaces the backend's for the same DLL name.
  for (const auto& [k, v] : config.dllOverrides) overrides[k] = v;
  env["WINEDLLOVERRIDES"] = formatDLLOverrides(overrides);
  if (config.sync == WineSyncMode::msync) env["WINEMSYNC"] = "1";
  if (config.sync == WineSyncMode::esync) env["WINEESYNC"] = "1";
  if (backend == GraphicsBackend::dxvk) {
    // The cache and dxvk.conf live beside the prefix, not inside it.
    Path bottle = prefixPath.parent_path();
    env["DXVK_ASYNC"] = "1";
    env["DXVK_LOG_PATH"] = logsPath.string();
    env["DXVK_STATE_CACHE_PATH"] = (bottle / "cache").string();
    env["DXVK_CONFIG_FILE"] = (bottle / "dxvk.conf").string();
    env["MVK_CONFIG_RESUME_LOST_DEVICE"] = "1";
    env["MVK_CONFIG_USE_METAL_ARGUMENT_BUFFERS"] = "1";
    if (config.showHUD) env["DXVK_HUD"] = "fps,devinfo,frametimes";
  }
  if (config.showHUD) env["MTL_HUD_ENABLED"] = "1";
  env["DYLD_FALLBACK_LIBRARY_PATH"] =
      (root / "lib").string() + ":" + (root / "lib/external").string() + ":/usr/lib";
  // Runs last so that a bottle can replace any variable set above, even PATH or WINEPREFIX.
  for (const auto& [k, v] : config.extraEnvironment) env[k] = v;
  return env;
}

}  // namespace gamelauncher
