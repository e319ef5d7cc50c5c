#include "core/library/ResourceLocator.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "networking/VMHelperLayout.h"

extern char** environ;

namespace kelto {

namespace {

std::string extensionOf(const std::string& path) {
  std::string last = base::paths::lastComponent(path);
  auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

std::string executablePath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  return "";
}

}  // namespace

ResourceLocator ResourceLocator::current() {
  ResourceLocator locator;
  locator.executableURL = executablePath();
  // An application laid out as "<name>.app/Contents/MacOS/<executable>" is its own bundle; a
  // bare executable stands for itself with its folder.
  std::string folder = base::paths::parent(locator.executableURL);
  std::string contents = base::paths::parent(folder);
  std::string app = base::paths::parent(contents);
  if (base::paths::lastComponent(folder) == "MacOS" && base::paths::lastComponent(contents) == "Contents" &&
      extensionOf(app) == "app")
    locator.bundleURL = app;
  else
    locator.bundleURL = folder;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) locator.environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  locator.fileExists = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  locator.isExecutable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  return locator;
}

std::optional<std::string> ResourceLocator::contentsDir() const {
  if (!bundleURL || extensionOf(*bundleURL) != "app") return std::nullopt;
  return base::paths::append(*bundleURL, "Contents");
}

std::optional<std::string> ResourceLocator::resourcesDir() const {
  auto contents = contentsDir();
  if (!contents) return std::nullopt;
  return base::paths::append(*contents, "Resources");
}

std::optional<std::string> ResourceLocator::helpersDir() const {
  auto contents = contentsDir();
  if (!contents) return std::nullopt;
  return base::paths::append(*contents, "Helpers");
}

std::optional<std::string> ResourceLocator::envURL(const std::string& key) const {
  auto it = environment.find(key);
  if (it == environment.end() || it->second.empty()) return std::nullopt;
  std::string path = base::paths::expandTilde(it->second);
  if (!path.empty() && path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) path = base::paths::append(cwd, path);
  }
  return path;
}

std::vector<std::string> ResourceLocator::devCandidates(const std::string& rel) const {
  std::vector<std::string> out;
  std::string root = base::paths::parent(executableURL);
  for (int i = 0; i < 4; ++i) {
    root = base::paths::parent(root);
    out.push_back(base::paths::append(root, rel));
  }
  return out;
}

std::optional<std::string> ResourceLocator::resource(const std::string& name, const std::string& envKey,
                                                     const std::string& devPath) const {
  std::vector<std::string> candidates;
  if (auto resources = resourcesDir()) candidates.push_back(base::paths::append(*resources, name));
  if (auto override = envURL(envKey)) candidates.push_back(*override);
  candidates.push_back(base::paths::append(base::paths::parent(executableURL), name));
  for (auto& c : devCandidates(devPath)) candidates.push_back(std::move(c));
  for (const auto& c : candidates)
    if (fileExists && fileExists(c)) return c;
  return std::nullopt;
}

std::optional<std::string> ResourceLocator::toolsISO() const {
  return resource(toolsISOName, "KELTO_TOOLS_ISO", "tools/guest-tools/out/kelto-tools.iso");
}

std::optional<std::string> ResourceLocator::setupISO() const {
  return resource(setupISOName, "KELTO_SETUP_ISO", "tools/unattend/out/kelto-setup-d1.iso");
}

namespace {

std::optional<std::string> firstPassing(const std::vector<std::string>& candidates,
                                        const std::function<bool(const std::string&)>& test) {
  for (const auto& c : candidates)
    if (test && test(c)) return c;
  return std::nullopt;
}

std::string withoutExtension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::string ResourceLocator::pivla() const {
  const std::string executable = vmnetd::VMHelperLayout::executableName;
  if (auto helpers = helpersDir()) {
    std::string own = withoutExtension(base::paths::lastComponent(*bundleURL));
    for (const auto& mainName : {own, std::string("Tavrin")}) {
      std::string candidate = base::paths::append(*helpers, vmnetd::VMHelperLayout::helperAppName(mainName)) +
                              "/Contents/MacOS/" + executable;
      if (isExecutable && isExecutable(candidate)) return candidate;
    }
    std::string direct = base::paths::append(*helpers, executable);
    if (isExecutable && isExecutable(direct)) return direct;
  }
  if (auto override = envURL("KELTO_PIVLA")) return *override;
  std::string folder = base::paths::parent(executableURL);
  if (base::paths::lastComponent(folder) == "debug") {
    std::string release = base::paths::append(base::paths::parent(folder), "release/" + executable);
    if (isExecutable && isExecutable(release)) return release;
  }
  return base::paths::append(folder, executable);
}

std::optional<std::string> ResourceLocator::netd() const {
  std::vector<std::string> candidates;
  if (auto helpers = helpersDir()) candidates.push_back(base::paths::append(*helpers, "kelto-netd"));
  candidates.push_back(base::paths::append(base::paths::parent(executableURL), "kelto-netd"));
  return firstPassing(candidates, isExecutable);
}

std::optional<std::string> ResourceLocator::exeHandler() const {
  std::vector<std::string> candidates;
  if (auto helpers = helpersDir()) candidates.push_back(base::paths::append(*helpers, "kelto-exe"));
  if (auto override = envURL("KELTO_EXE_HANDLER")) candidates.push_back(*override);
  candidates.push_back(base::paths::append(base::paths::parent(executableURL), "kelto-exe"));
  return firstPassing(candidates, isExecutable);
}

std::optional<std::string> ResourceLocator::firmwareCode() const {
  std::vector<std::string> candidates;
  if (auto resources = resourcesDir()) candidates.push_back(base::paths::append(*resources, std::string("firmware/") + firmwareName));
  if (auto override = envURL("KELTO_FIRMWARE")) candidates.push_back(*override);
  for (auto& c : devCandidates(patchedFirmwareRel)) candidates.push_back(std::move(c));
  candidates.push_back(homebrewFirmware);
  return firstPassing(candidates, fileExists);
}

std::optional<std::string> ResourceLocator::netdInstaller() const {
  std::vector<std::string> candidates;
  if (auto resources = resourcesDir()) candidates.push_back(base::paths::append(*resources, "install-netd.sh"));
  for (auto& c : devCandidates("tools/netd/install-netd.sh")) candidates.push_back(std::move(c));
  return firstPassing(candidates, fileExists);
}

std::string ResourceLocator::summary() const {
  auto line = [](std::string label, const std::string& value) {
    if (label.size() < 14) label.append(14 - label.size(), ' ');
    return label + value;
  };
  auto orNone = [](const std::optional<std::string>& path) { return path ? *path : std::string("(yok)"); };
  auto contents = contentsDir();
  std::string runner = pivla();
  bool runnerOK = isExecutable && isExecutable(pivla());
  std::vector<std::string> lines = {
      line("paket:", contents ? base::paths::parent(*contents) : "(paket dışı / geliştirme)"),
      line("pivla:", runner + (runnerOK ? "" : "  (YOK)")),
      line("kelto-netd:", orNone(netd())),
      line("firmware:", orNone(firmwareCode())),
      line("kurulum CD:", orNone(setupISO())),
      line("tools CD:", orNone(toolsISO())),
      line("netd kurucu:", orNone(netdInstaller())),
  };
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

namespace ToolsAutoAttach {

std::string relocated(const std::string& path, const std::function<bool(const std::string&)>& exists,
                      const std::function<std::optional<std::string>(const std::string&)>& locate) {
  std::string name = text::lowercased(base::paths::lastComponent(path));
  bool productISO = name == "kelto-tools.iso" || name == "tavrin-tools.iso" ||
                    ((name.starts_with("kelto-setup") || name.starts_with("tavrin-setup")) && name.ends_with(".iso"));
  if (!productISO || exists(path)) return path;
  if (auto found = locate(name)) return *found;
  return path;
}

}  // namespace ToolsAutoAttach

}  // namespace kelto
