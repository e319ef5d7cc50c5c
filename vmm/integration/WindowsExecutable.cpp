#include "vmm/integration/WindowsExecutable.h"

#include <unistd.h>

#include <array>

#include "vmm/integration/TextRules.h"

namespace davoz {

const std::vector<WindowsExecutable::DocType>& WindowsExecutable::docTypes() {
  static const std::vector<DocType> types = {
      {"com.microsoft.windows-executable", {"exe"}, "Windows Programı", true},
      {"com.microsoft.windows-installer", {"msi"}, "Windows Installer Paketi", false},
      {"com.microsoft.windows-shortcut", {"lnk"}, "Windows Kısayolu", false},
      {"com.microsoft.windows-batch", {"bat", "cmd"}, "Windows Komut Dosyası", false},
  };
  return types;
}

std::optional<WindowsExecutable::Kind> WindowsExecutable::kind(const std::string& path) {
  const std::string ext = textrules::asciiLower(textrules::pathExtension(textrules::lastComponent(path)));
  if (ext == "exe") return Kind::exe;
  if (ext == "msi") return Kind::msi;
  if (ext == "lnk") return Kind::lnk;
  if (ext == "bat" || ext == "cmd") return Kind::script;
  return std::nullopt;
}

bool WindowsExecutable::isLikelyInstaller(const std::string& fileName, Kind kind) {
  switch (kind) {
    case Kind::msi:
      return true;
    case Kind::lnk:
    case Kind::script:
      return false;
    case Kind::exe:
      break;
  }
  static const std::array<const char*, 10> words = {"setup",  "install", "instal",   "unins",   "update",
                                                    "patch",  "redist",  "vcredist", "dxsetup", "dxwebsetup"};
  const std::string stem = textrules::lower(textrules::deletingPathExtension(fileName));
  for (const char* w : words)
    if (stem.find(w) != std::string::npos) return true;
  return false;
}

namespace {
const char* const kKindRaw[] = {"exe", "msi", "lnk", "script"};
const char* const kKindTitle[] = {"Windows programı", "Windows Installer paketi", "Windows kısayolu",
                                  "Windows komut dosyası"};
const char* const kElevationRaw[] = {"auto", "always", "never"};
const char* const kRouteRaw[] = {"vm", "native"};
const char* const kRouteTitle[] = {"Windows VM'inde", "Mac'te doğrudan (Wine)"};
}  // namespace

std::string toString(WindowsExecutable::Kind k) { return kKindRaw[int(k)]; }
std::string title(WindowsExecutable::Kind k) { return kKindTitle[int(k)]; }
const std::vector<WindowsExecutable::Kind>& allKinds() {
  using K = WindowsExecutable::Kind;
  static const std::vector<K> all = {K::exe, K::msi, K::lnk, K::script};
  return all;
}
std::optional<WindowsExecutable::Kind> parseKind(const std::string& raw) {
  for (auto k : allKinds())
    if (raw == kKindRaw[int(k)]) return k;
  return std::nullopt;
}

std::string toString(ExeElevation e) { return kElevationRaw[int(e)]; }
const std::vector<ExeElevation>& allElevations() {
  static const std::vector<ExeElevation> all = {ExeElevation::automatic, ExeElevation::always,
                                                ExeElevation::never};
  return all;
}
std::optional<ExeElevation> parseElevation(const std::string& raw) {
  for (auto e : allElevations())
    if (raw == kElevationRaw[int(e)]) return e;
  return std::nullopt;
}
bool elevate(ExeElevation e, WindowsExecutable::Kind kind) {
  return e == ExeElevation::always && kind != WindowsExecutable::Kind::lnk;
}

std::string toString(ExeRoute r) { return kRouteRaw[int(r)]; }
std::string title(ExeRoute r) { return kRouteTitle[int(r)]; }
const std::vector<ExeRoute>& allRoutes() {
  static const std::vector<ExeRoute> all = {ExeRoute::vm, ExeRoute::native};
  return all;
}
std::optional<ExeRoute> parseRoute(const std::string& raw) {
  for (auto r : allRoutes())
    if (raw == kRouteRaw[int(r)]) return r;
  return std::nullopt;
}

std::string CommandNativeBackend::name() const { return textrules::lastComponent(executable); }

bool CommandNativeBackend::canRun(const std::string&, WindowsExecutable::Kind kind) const {
  if (kind != WindowsExecutable::Kind::exe && kind != WindowsExecutable::Kind::msi) return false;
  return !executable.empty() && ::access(executable.c_str(), X_OK) == 0;
}

ExeRoute ExeRouter::route(const std::string& path, WindowsExecutable::Kind kind) const {
  auto it = perFile.find(path);
  const ExeRoute wanted = it != perFile.end() ? it->second : preferred;
  if (wanted == ExeRoute::vm) return ExeRoute::vm;
  return offersChoice(path, kind) ? ExeRoute::native : ExeRoute::vm;
}

bool ExeRouter::offersChoice(const std::string& path, WindowsExecutable::Kind kind) const {
  return native && native->canRun(path, kind);
}

}  // namespace davoz
