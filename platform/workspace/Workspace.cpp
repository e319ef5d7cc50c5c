#include "platform/workspace/Workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/Log.h"
#include "platform/proc/Process.h"
#include "platform/workspace/Bundle.h"
#include "platform/workspace/ServiceEntry.h"

extern char** environ;

namespace workspace {
namespace fs = std::filesystem;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986, 3.1: a scheme is a letter followed by letters, digits, "+", "-" and ".".
std::optional<std::string> schemeOf(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
    scheme += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return scheme;
}

}  // namespace

std::optional<std::string> filePathFromURL(const std::string& url) {
  if (!url.empty() && url[0] == '/') return url;
  constexpr std::string_view prefix = "file://";
  if (url.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  // "file://localhost/x" names the same file as "file:///x"; other hosts are not ours.
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexDigit(rest[i + 1]) >= 0 &&
        hexDigit(rest[i + 2]) >= 0) {
      char c = char(hexDigit(rest[i + 1]) * 16 + hexDigit(rest[i + 2]));
      // A NUL would cut the path short where the system reads it.
      if (c == '\0') return std::nullopt;
      path += c;
      i += 2;
    } else {
      path += rest[i];
    }
  }
  return path;
}

std::string fileURLFromPath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::shared_ptr<Workspace> Workspace::shared() {
  static auto workspace = [] {
    auto w = std::make_shared<Workspace>(ApplicationRegistry::shared(), &spawnDetached);
    w->folderViewerProblem = &Workspace::systemFolderViewerProblem;
    w->reduceMotionSource = &Workspace::systemReduceMotion;
    return w;
  }();
  return workspace;
}

Workspace::Workspace(std::shared_ptr<ApplicationRegistry> registry, Launcher launcher)
    : registry_(std::move(registry)), launcher_(std::move(launcher)) {}

pid_t Workspace::spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) throw std::system_error(ENOENT, std::generic_category(), "spawn");
  proc::Spec spec;
  spec.executable = argv[0];
  // A bare name is looked up on PATH, as a shell would, but never run through one.
  if (argv[0].find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + argv[0];
      if (::access(candidate.c_str(), X_OK) == 0) {
        spec.executable = candidate;
        break;
      }
      start = end + 1;
    }
  }
  spec.arguments.assign(argv.begin() + 1, argv.end());
  proc::Child child = proc::Child::spawn(spec);
  pid_t pid = child.pid();
  child.detach();  // its reaper ends when the program does
  return pid;
}

std::optional<ApplicationRecord> Workspace::handlerFor(const std::string& url) const {
  std::optional<std::string> handler;
  if (auto path = filePathFromURL(url)) {
    std::string ext = fs::path(*path).extension().string();
    if (ext.size() > 1) {
      if (auto type = registry_->contentTypeForExtension(ext.substr(1)))
        handler = registry_->defaultHandlerForContentType(*type);
    }
  } else if (auto scheme = schemeOf(url)) {
    handler = registry_->defaultHandlerForURLScheme(*scheme);
  }
  if (!handler) return std::nullopt;
  auto app = registry_->applicationForBundleIdentifier(*handler);
  if (!app || !app->executable) return std::nullopt;
  return app;
}

bool Workspace::openURL(const std::string& url) {
  auto path = filePathFromURL(url);
  auto scheme = schemeOf(url);
  // A file URL that names no local file is refused rather than handed on.
  if (!path && (!scheme || *scheme == "file")) return false;
  std::string target = path ? *path : url;
  std::vector<std::string> argv;
  if (auto app = handlerFor(url)) argv = {*app->executable, target};
  else argv = {"xdg-open", target};
  try {
    launcher_(argv);
    return true;
  } catch (const std::exception& e) {
    base::logWarning(base::LogTag::workspace, "cannot open " + target + ": " + e.what());
    return false;
  }
}

void Workspace::launchApplication(const std::string& applicationPath, std::vector<std::string> rest,
                                  const OpenCompletion& completion) {
  auto report = [&](std::optional<RunningApplication> app, std::optional<std::string> error) {
    if (completion) completion(std::move(app), std::move(error));
  };
  auto bundle = Bundle::application(applicationPath);
  auto exe = bundle ? bundle->executablePath() : std::nullopt;
  if (!exe) return report(std::nullopt, "Uygulama bulunamadı: " + applicationPath);
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), rest.begin(), rest.end());
  RunningApplication app;
  try {
    app.processIdentifier = launcher_(argv);
  } catch (const std::system_error& e) {
    return report(std::nullopt, "Uygulama başlatılamadı: " + applicationPath + " (" +
                                    std::strerror(e.code().value()) + ")");
  }
  app.executablePath = *exe;
  app.bundlePath = bundle->bundlePath();
  app.bundleIdentifier = bundle->bundleIdentifier();
  app.localizedName = bundle->displayName();
  report(std::move(app), std::nullopt);
}

void Workspace::openURLs(const std::vector<std::string>& urls, const std::string& applicationPath,
                         const OpenConfiguration& configuration, const OpenCompletion& completion) {
  std::vector<std::string> rest = configuration.arguments;
  for (const auto& url : urls) {
    auto path = filePathFromURL(url);
    rest.push_back(path ? *path : url);
  }
  launchApplication(applicationPath, std::move(rest), completion);
}

void Workspace::openApplication(const std::string& applicationPath,
                                const OpenConfiguration& configuration,
                                const OpenCompletion& completion) {
  launchApplication(applicationPath, configuration.arguments, completion);
}

bool Workspace::performService(const std::string& bundlePath, const std::string& message,
                               const std::vector<std::string>& paths) {
  auto refuse = [&](const std::string& why) {
    base::logWarning(base::LogTag::workspace, "service " + message + " of " + bundlePath + " refused: " + why);
    return false;
  };
  auto bundle = Bundle::application(bundlePath);
  if (!bundle) return refuse("not an application bundle");
  auto entry = ServiceEntry::find(bundle->infoDictionary(), message);
  if (!entry) return refuse("the bundle does not provide it");
  if (!entry->takesFileURLs()) return refuse("it takes no files");
  if (paths.empty()) return refuse("no files");
  auto exe = bundle->executablePath();
  if (!exe) return refuse("no executable");
  std::vector<std::string> argv{*exe, serviceMessageArgument, message};
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') return refuse("not an absolute path: " + p);
    argv.push_back(fileURLFromPath(p));
  }
  try {
    launcher_(argv);
    return true;
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
}

bool Workspace::systemReduceMotion() {
  proc::Spec spec;
  spec.executable = "/usr/bin/env";
  spec.arguments = {"gsettings", "get", "org.gnome.desktop.interface", "enable-animations"};
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::nullDevice();
  try {
    auto result = proc::runAndWait(spec);
    std::string word = result.output;
    word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return c == '\n' || c == ' '; }), word.end());
    // "false": the person switched the desktop's animations off.
    return result.termination.succeeded() && word == "false";
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> Workspace::systemFolderViewerProblem() {
  proc::Spec spec;
  spec.executable = "/usr/bin/env";
  spec.arguments = {"xdg-mime", "query", "default", "inode/directory"};
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::nullDevice();
  std::string handler;
  try {
    auto result = proc::runAndWait(spec);
    if (!result.termination.succeeded() && result.termination.code() == 127)
      return "Klasörleri açacak xdg-open/xdg-mime araçları kurulu değil (xdg-utils paketi).";
    handler = result.output;
  } catch (const std::exception& e) {
    return std::string("Dosya yöneticisi sorgulanamadı: ") + e.what();
  }
  handler.erase(std::remove_if(handler.begin(), handler.end(), [](char c) { return c == '\n' || c == ' '; }),
                handler.end());
  if (handler.empty()) return "Bu sistemde klasörleri açacak bir dosya yöneticisi kurulu değil.";
  return std::nullopt;
}

std::optional<std::string> Workspace::activateFileViewerSelectingURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> folders;
  for (const auto& url : urls) {
    auto path = filePathFromURL(url);
    if (!path) continue;
    std::string folder = fs::path(*path).lexically_normal().parent_path().string();
    if (folder.empty()) folder = "/";
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  if (folders.empty()) return std::nullopt;
  if (folderViewerProblem)
    if (auto why = folderViewerProblem()) {
      base::logWarning(base::LogTag::workspace, "cannot show " + folders.front() + ": " + *why);
      return why;
    }
  std::optional<std::string> failed;
  for (const auto& folder : folders) {
    try {
      launcher_({"xdg-open", folder});
    } catch (const std::exception& e) {
      base::logWarning(base::LogTag::workspace, "cannot show " + folder + ": " + e.what());
      if (!failed) failed = "Dosya yöneticisi başlatılamadı: " + std::string(e.what());
    }
  }
  return failed;
}

std::optional<std::string> Workspace::urlForApplicationWithBundleIdentifier(
    const std::string& bundleID) const {
  if (auto app = registry_->applicationForBundleIdentifier(bundleID)) return app->path;
  return std::nullopt;
}

std::optional<std::string> Workspace::urlForApplicationToOpenURL(const std::string& url) const {
  if (auto app = handlerFor(url)) return app->path;
  return std::nullopt;
}

void Workspace::setDefaultApplication(const std::string& applicationPath, const std::string& scheme,
                                      const std::function<void(std::optional<std::string>)>& completion) {
  auto finish = [&](std::optional<std::string> error) {
    if (completion) completion(std::move(error));
  };
  std::string s = scheme;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (!schemeOf(s + ":")) return finish("Geçersiz URL şeması: " + scheme);
  auto app = registry_->applicationAt(applicationPath);
  if (!app) {
    int32_t status = registry_->registerURL(applicationPath, true);
    if (status != ApplicationRegistry::kOK)
      return finish("Uygulama kaydedilemedi: " + applicationPath + " (" + std::to_string(status) + ")");
    app = registry_->applicationAt(applicationPath);
    if (!app) return finish("Uygulama bulunamadı: " + applicationPath);
  }
  int32_t status = registry_->setDefaultHandlerForURLScheme(s, app->bundleID);
  if (status != ApplicationRegistry::kOK)
    return finish("Varsayılan uygulama yapılamadı: " + s + " (" + std::to_string(status) + ")");
  finish(std::nullopt);
}

std::optional<std::string> Workspace::desktopDirectory() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
  else config = std::string(home) + "/.config";
  // Lines of the form XDG_DESKTOP_DIR="$HOME/Masaüstü" or an absolute path in quotes.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DESKTOP_DIR=\"";
    if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 || line.back() != '"')
      continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value == "$HOME" || value.compare(0, 6, "$HOME/") == 0) value = home + value.substr(5);
    if (!value.empty() && value[0] == '/') return value;
  }
  return std::string(home) + "/Desktop";
}

}  // namespace workspace
