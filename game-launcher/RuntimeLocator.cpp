/*
 * Finds Wine runtimes and a graphics toolkit on disk without changing anything there. locate turns
 * an id or a path into a runtime root, accepting it only if wineBinary finds a program in it, and
 * firstAvailable applies locate to a list of names. GPTKInstall::detect settles on a library
 * folder, from which overlayCopies derives the copies that makeD3DMetalRuntime carries out.
 */
#include "game-launcher/RuntimeLocator.h"

#include <sys/stat.h>
#include <unistd.h>

namespace gamelauncher {

// The regular-file test is needed because access also reports X_OK for a searchable folder. stat
// follows links, so a link to a program counts.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

const std::vector<std::string>& RuntimeLocator::externalAppCandidates() {
  static const std::vector<std::string> v{"/Applications/Wine Staging.app",
                                          "/Applications/Wine Devel.app",
                                          "/Applications/Wine Stable.app"};
  return v;
}

std::optional<Path> RuntimeLocator::wineBinary(const Path& root) const {
  for (const char* name : {"bin/wine", "bin/wine64"}) {
    Path p = root / name;
    if (isExecutable(p.string())) return p;
  }
  return std::nullopt;
}

std::optional<Path> RuntimeLocator::locate(const std::string& name) const {
  if (name.starts_with("/") || name.starts_with("~")) {
    // The slash has to go first: "/Applications/Wine Staging.app/" has an empty last component and
    // hence no ".app" extension to test.
    Path u = withoutTrailingSlash(Path(expandTilde(name, home)));
    std::vector<Path> candidates;
    if (u.extension() == ".app") {
      candidates = {u / "Contents/Resources/wine"};
    } else {
      candidates = {u, u / "Contents/Resources/wine"};
    }
    for (const auto& c : candidates)
      if (wineBinary(c)) return c;
    return std::nullopt;
  }
  // An id is joined under the runtimes folder only when it names a single folder there.
  if (!isSafeRuntimeID(name)) return std::nullopt;
  Path root = paths.runtimeDir(name);
  if (wineBinary(root)) return root;
  return std::nullopt;
}

std::optional<std::pair<std::string, Path>> RuntimeLocator::firstAvailable(
    const std::vector<std::string>& installedIDs) const {
  // The caller's order decides among installed ids, and the application folders are tried only
  // when none of them is usable. For an application, the returned name is its full path.
  for (const auto& id : installedIDs)
    if (auto r = locate(id)) return std::make_pair(id, *r);
  for (const auto& app : externalAppCandidates())
    if (auto r = locate(app)) return std::make_pair(app, *r);
  return std::nullopt;
}

const std::vector<std::string>& GPTKInstall::overlayDLLs() {
  static const std::vector<std::string> v{"d3d10.dll", "d3d11.dll", "d3d12.dll", "dxgi.dll"};
  return v;
}

std::optional<GPTKInstall> GPTKInstall::detect(const std::string& path,
                                               const std::function<bool(const std::string&)>& exists,
                                               const Path& home) {
  Path p = withoutTrailingSlash(Path(expandTilde(path, home)));
  for (const Path& c : {p, p / "redist/lib", p / "lib", p / "Contents/Resources/wine/lib"}) {
    GPTKInstall g{c};
    // All three items must exist in the same candidate folder. d3d10.dll and d3d11.dll are not
    // required, although overlayCopies lists them.
    if (exists(g.d3dMetalFramework().string()) && exists((g.windowsDLLDir() / "d3d12.dll").string()) &&
        exists((g.windowsDLLDir() / "dxgi.dll").string()))
      return g;
  }
  return std::nullopt;
}

// Only pairs source with target under r and checks nothing, so a listed source may be absent;
// makeD3DMetalRuntime skips those.
std::vector<std::pair<Path, Path>> GPTKInstall::overlayCopies(const Path& r) const {
  std::vector<std::pair<Path, Path>> out{
      {d3dMetalFramework(), r / "lib/external/D3DMetal.framework"},
      {libDir / "external/libd3dshared.dylib", r / "lib/external/libd3dshared.dylib"},
  };
  for (const auto& dll : overlayDLLs())
    out.emplace_back(windowsDLLDir() / dll, r / "lib/wine/x86_64-windows" / dll);
  return out;
}

}  // namespace gamelauncher
