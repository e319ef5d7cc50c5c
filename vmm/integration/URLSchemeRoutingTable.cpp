#include "vmm/integration/URLSchemeRoutingTable.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/AtomicFile.h"
#include "base/FileBytes.h"
#include "base/PathRules.h"
#include "base/Graphemes.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

URLSchemeRoute::URLSchemeRoute(const std::string& scheme, std::string vm, std::string command,
                               std::optional<std::string> displayName, bool enabled, std::optional<bool> userSet)
    : scheme(textrules::lower(scheme)), vm(std::move(vm)), command(std::move(command)),
      displayName(std::move(displayName)), enabled(enabled), userSet(userSet) {}

std::string URLSchemeRoute::title() const {
  if (displayName) {
    // Horizontal white space: tabs and every space separator, never a line break.
    std::string t = textrules::trimHorizontal(*displayName);
    if (!t.empty()) {
      if (textrules::asciiLower(t.substr(0, 4)) == "url:") t = textrules::trimHorizontal(t.substr(4));
      return t;
    }
  }
  auto words = WindowsCommandLine::split(command);
  const std::string program = words.empty() ? scheme : words.front();
  std::string last;
  std::string piece;
  for (char c : program) {
    if (c == '\\' || c == '/') {
      if (!piece.empty()) last = piece;
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) last = piece;
  return last.empty() ? scheme : last;
}

nlohmann::json URLSchemeRoute::toJSON() const {
  nlohmann::json j = {{"scheme", scheme}, {"vm", vm}, {"command", command}, {"enabled", enabled}};
  if (displayName) j["displayName"] = *displayName;
  if (userSet) j["userSet"] = *userSet;
  return j;
}

std::optional<URLSchemeRoute> URLSchemeRoute::fromJSON(const nlohmann::json& j) {
  using namespace jsonfields;
  auto scheme = requiredString(j, "scheme");
  auto vm = requiredString(j, "vm");
  auto command = requiredString(j, "command");
  auto enabled = requiredBool(j, "enabled");
  auto name = optionalString(j, "displayName");
  auto userSet = optionalBool(j, "userSet");
  if (!scheme || !vm || !command || !enabled || !name || !userSet) return std::nullopt;
  URLSchemeRoute r;
  r.scheme = *scheme;
  r.vm = *vm;
  r.command = *command;
  r.enabled = *enabled;
  r.displayName = *name;
  r.userSet = *userSet;
  return r;
}

std::optional<URLShimType> URLShimType::fromJSON(const nlohmann::json& j) {
  auto scheme = jsonfields::requiredString(j, "scheme");
  auto title = jsonfields::requiredString(j, "title");
  if (!scheme || !title) return std::nullopt;
  return URLShimType{*scheme, *title};
}

void URLSchemeRoutingTable::merge(const std::vector<URLSchemeHandler>& discovered, const std::string& vm,
                                  const std::function<bool(const std::string&)>& hasMacHandler) {
  std::vector<const URLSchemeHandler*> handlers;
  std::map<std::string, const URLSchemeHandler*> byScheme;
  for (const auto& h : discovered) {
    if (!URLSchemePolicy::isRoutable(h.scheme) || byScheme.count(h.scheme)) continue;
    byScheme[h.scheme] = &h;
    handlers.push_back(&h);
  }
  std::vector<URLSchemeRoute> rebuilt;
  for (auto& r : routes) {
    if (r.vm != vm) {
      rebuilt.push_back(std::move(r));
      continue;
    }
    auto it = byScheme.find(r.scheme);
    if (it == byScheme.end()) continue;
    r.command = it->second->command;
    r.displayName = it->second->displayName;
    rebuilt.push_back(std::move(r));
  }
  routes = std::move(rebuilt);

  std::set<std::string> others;
  for (const auto& r : routes)
    if (r.vm != vm && r.enabled) others.insert(r.scheme);
  auto decide = [&](const std::string& scheme, const std::string& command) {
    return URLSchemePolicy::defaultEnabled(scheme, command, hasMacHandler(scheme)) && !others.count(scheme);
  };
  std::set<std::string> mine;
  for (auto& r : routes) {
    if (r.vm != vm) continue;
    mine.insert(r.scheme);
    if (!r.userSet.value_or(false)) r.enabled = decide(r.scheme, r.command);
  }
  for (const auto* h : handlers) {
    if (mine.count(h->scheme)) continue;
    routes.emplace_back(h->scheme, vm, h->command, h->displayName, decide(h->scheme, h->command));
  }
  // std::string compares bytes, and UTF-8 byte order is Unicode scalar order.
  std::stable_sort(routes.begin(), routes.end(), [](const URLSchemeRoute& a, const URLSchemeRoute& b) {
    return a.scheme != b.scheme ? a.scheme < b.scheme : a.vm < b.vm;
  });
}

void URLSchemeRoutingTable::setEnabled(bool enabled, const std::string& scheme, const std::string& vm) {
  const std::string s = textrules::lower(scheme);
  for (auto& r : routes) {
    if (r.scheme != s) continue;
    if (r.vm == vm) {
      r.enabled = enabled;
      r.userSet = true;
    } else if (enabled) {
      r.enabled = false;
    }
  }
}

std::vector<std::string> URLSchemeRoutingTable::enabledSchemes() const {
  std::set<std::string> s;
  for (const auto& r : routes)
    if (r.enabled) s.insert(r.scheme);
  return {s.begin(), s.end()};
}

std::vector<std::string> URLSchemeRoutingTable::conflicts() const {
  std::map<std::string, int> count;
  for (const auto& r : routes)
    if (r.enabled) ++count[r.scheme];
  std::vector<std::string> out;
  for (const auto& [scheme, n] : count)
    if (n >= 2) out.push_back(scheme);
  return out;
}

URLRouteResult URLSchemeRoutingTable::route(const std::string& url) const {
  using R = URLRouteResult;
  if (base::graphemeCount(url) > URLSchemePolicy::maxURLLength) return {R::Rejected{"Bağlantı çok uzun."}};
  size_t colon = url.find(':');
  if (colon == std::string::npos) return {R::Rejected{"Bağlantıda şema yok."}};
  const std::string scheme = textrules::lower(url.substr(0, colon));
  if (!URLSchemePolicy::isValidScheme(scheme)) return {R::Rejected{"Geçersiz şema: " + scheme}};
  if (!URLSchemePolicy::isRoutable(scheme)) return {R::Rejected{"Bu şema misafire yönlendirilmez: " + scheme}};
  if (textrules::hasControlCharacter(url)) return {R::Rejected{"Bağlantıda denetim karakteri var."}};
  const URLSchemeRoute* taken = nullptr;
  for (const auto& r : routes)
    if (r.scheme == scheme && r.enabled) {
      taken = &r;
      break;
    }
  if (!taken) return {R::NoRoute{}};
  std::string quoted;
  for (char c : url) {
    if (c == '"') quoted += "%22";
    else quoted += c;
  }
  auto expanded = WindowsCommandLine::expand(taken->command, quoted);
  if (!expanded) {
    const auto words = WindowsCommandLine::split(taken->command);
    if (!words.empty() && !words.front().empty()) return {R::Rejected{scheme + " için misafir komutu çok uzun."}};
    return {R::Rejected{scheme + " için misafir komutu boş."}};
  }
  return {R::Launch{GuestURLLaunch{taken->vm, expanded->first, expanded->second}}};
}

std::vector<URLShimType> URLSchemeRoutingTable::shimURLTypes(const std::string& vm) const {
  std::vector<URLShimType> out;
  for (const auto& r : routes)
    if (r.vm == vm && r.enabled) out.push_back({r.scheme, r.title()});
  return out;
}

nlohmann::json URLSchemeRoutingTable::bundleURLTypes(const std::string& vm) const {
  return bundleURLTypes(shimURLTypes(vm), vm);
}

nlohmann::json URLSchemeRoutingTable::bundleURLTypes(const std::vector<URLShimType>& types, const std::string& vm) {
  auto out = nlohmann::json::array();
  for (const auto& t : types)
    out.push_back({{"CFBundleURLName", t.title + " (" + vm + ")"},
                   {"CFBundleURLSchemes", nlohmann::json::array({t.scheme})},
                   {"CFBundleTypeRole", "Viewer"}});
  return out;
}

nlohmann::json URLSchemeRoutingTable::toJSON() const {
  auto list = nlohmann::json::array();
  for (const auto& r : routes) list.push_back(r.toJSON());
  return {{"version", version}, {"routes", list}};
}

URLSchemeRoutingTable URLSchemeRoutingTable::fromJSON(const nlohmann::json& j) {
  auto version = jsonfields::requiredInt(j, "version", INT64_MIN, INT64_MAX);
  if (!version) throw std::runtime_error("url-schemes.json: \"version\" eksik ya da geçersiz");
  auto it = j.find("routes");
  if (it == j.end() || !it->is_array()) throw std::runtime_error("url-schemes.json: \"routes\" eksik ya da geçersiz");
  URLSchemeRoutingTable t;
  t.version = *version;
  for (const auto& e : *it) {
    auto r = URLSchemeRoute::fromJSON(e);
    if (!r) throw std::runtime_error("url-schemes.json: geçersiz yol kaydı");
    if (URLSchemePolicy::isRoutable(r->scheme)) t.routes.push_back(std::move(*r));
  }
  return t;
}

void URLSchemeRoutingTable::save(const std::string& path) const {
  base::writeFileAtomically(path, toJSON().dump(2) + "\n");
}

URLSchemeRoutingTable URLSchemeRoutingTable::load(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto bytes = base::readFileBytes(path);
  if (!bytes) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
  auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw std::runtime_error(path + ": JSON değil");
  return fromJSON(j);
}

URLSchemeRoutingTable URLSchemeRoutingTable::update(const std::string& path,
                                                    const std::function<void(URLSchemeRoutingTable&)>& edit) {
  ownedfiles::createFolders(base::paths::parent(path));
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(EACCES, std::generic_category(), lockPath);
  // Released and closed on every way out, a throwing edit or save included: a lock left held
  // would block every runner of this user.
  struct Held {
    int fd;
    ~Held() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } held{fd};
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  URLSchemeRoutingTable loaded;
  try {
    loaded = load(path);
  } catch (const std::exception&) {
    loaded = {};
  }
  URLSchemeRoutingTable edited = loaded;
  edit(edited);
  if (!(edited == loaded)) edited.save(path);
  return edited;
}

std::string URLSchemeRoutingTable::sharedURL(const std::string& home) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return (h == "/" ? "" : h) + "/Library/Application Support/kelto/" + fileName;
}

}  // namespace davoz
