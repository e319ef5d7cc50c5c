/*
 * Keeps two kinds of records in step when a VM is renamed or removed: entries in a JSON routes
 * file, and shim application bundles whose manifest names the VM. Either part is skipped when its
 * path is not set. Routes are edited through lockedUpdate as one change under a file lock; shims
 * are found by findShims in a folder named after the VM and handled one by one. An item that fails
 * is passed over and not counted, so Outcome reports what was changed.
 */
#include "core/runner-control/VMNameReferenceFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/AtomicFile.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"
#include "core/runner-control/GPU3DRecords.h"
#include "core/runner-control/VMDockApp.h"
#include "platform/proc/Process.h"

namespace kelto {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<std::string> textMember(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string pretty(const json& value) { return value.dump(2) + "\n"; }

// Turns a failed write into false, so that callers can undo a step or go on with the next item.
bool writeJSON(const std::string& path, const json& value) {
  try {
    base::writeFileAtomically(path, pretty(value));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Runs `change` on the routes array under the routes file's lock; writes only when it counts.
int lockedUpdate(const std::string& routesFile, const std::function<int(json& routes)>& change) {
  // Without a routes file there is nothing to change, and no lock file is left behind.
  if (::access(routesFile.c_str(), F_OK) != 0) return 0;
  // The lock is on a file of its own: an atomic write may put a new file in place of the routes
  // file, and a lock on the old one would not hold back a program that opens the new one.
  int lock = ::open((routesFile + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) {
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  auto release = [&] {
    if (lock >= 0) {
      ::flock(lock, LOCK_UN);
      ::close(lock);
    }
  };
  int count = 0;
  auto text = GPU3DFiles::readFile(routesFile);
  // With exceptions off, broken JSON yields a value that is not an object, so such a file is left
  // untouched and the count is 0.
  json object = text ? json::parse(*text, nullptr, false) : json();
  if (text && object.is_object() && object.contains("routes") && object["routes"].is_array()) {
    json routes = object["routes"];
    count = change(routes);
    if (count >= 1) {
      // Only this member is replaced; whatever else the object holds is written back with it.
      object["routes"] = routes;
      if (!writeJSON(routesFile, object)) count = 0;
    } else {
      count = 0;
    }
  }
  release();
  return count;
}

struct Shim {
  std::string url;
  json manifest;
};

std::string manifestPath(const std::string& bundle) {
  return base::paths::append(bundle, std::string("Contents/Resources/") + VMNameReferenceFiles::shimManifestName);
}

// weakly_canonical resolves the part of a path that exists and keeps the rest, so a bundle that
// was already moved or deleted can still be compared.
bool sameBundle(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code e1, e2;
  fs::path ca = fs::weakly_canonical(a, e1), cb = fs::weakly_canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

std::vector<Shim> findShims(const std::string& folder, const std::string& vm, const std::optional<std::string>& bundlePath) {
  std::vector<std::string> bundles;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".app") bundles.push_back(it->path().filename().string());
  std::sort(bundles.begin(), bundles.end());
  std::vector<Shim> out;
  for (const auto& name : bundles) {
    std::string url = base::paths::append(folder, name);
    auto text = GPU3DFiles::readFile(manifestPath(url));
    if (!text) continue;
    json manifest = json::parse(*text, nullptr, false);
    if (!manifest.is_object() || textMember(manifest, "vm") != vm) continue;
    auto recorded = textMember(manifest, "bundlePath");
    // The recorded path tells two VMs of the same name apart. If the caller gives none, or the
    // manifest has none, the name alone decides.
    if (bundlePath && recorded && !recorded->empty() && !sameBundle(*recorded, *bundlePath)) continue;
    out.push_back({url, manifest});
  }
  return out;
}

// A .DS_Store does not count as content and goes with the folder; any other entry keeps it.
void removeIfEmpty(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != ".DS_Store") return;
  fs::remove_all(folder, ec);
}

// Does not follow a link at the end of the path, so a dangling link also counts as an occupied
// place.
bool pathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

std::shared_ptr<VMNameReferenceFiles> VMNameReferenceFiles::standard(const std::map<std::string, std::string>& env,
                                                                     const std::string& home) {
  std::string routes = base::paths::append(base::paths::append(home, "Library/Application Support/kelto"), routesFileName);
  std::string shims = base::paths::append(base::paths::append(home, "Applications"), shimRootFolderName);
  auto it = env.find(shimRootEnv);
  // A relative value is ignored and the folder under home stays in use.
  if (it != env.end() && it->second.starts_with("/")) shims = it->second;
  return std::make_shared<VMNameReferenceFiles>(routes, shims);
}

// " .a/b " becomes "a-b". The result can be empty, as for "...", which vmFolderName turns into
// "VM". Changing these steps would change the folder in which existing shims are looked for.
std::string VMNameReferenceFiles::fileName(const std::string& name) {
  std::string s;
  for (char c : name) s += (c == '/' || c == ':') ? '-' : c;
  s = text::trimWhitespaceAndNewlines(s);
  while (!s.empty() && s[0] == '.') s.erase(0, 1);
  std::string kept;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 31 || u == 127) continue;  // ASCII bytes never occur inside a multi-byte sequence
    kept += c;
  }
  kept = text::graphemePrefix(kept, 80);
  return text::trimWhitespaceAndNewlines(kept);
}

std::string VMNameReferenceFiles::vmFolderName(const std::string& name) {
  std::string f = fileName(name);
  return f.empty() ? "VM" : f;
}

VMNameReferences::Outcome VMNameReferenceFiles::renameVM(const std::string& from, const std::string& to,
                                                         const std::optional<std::string>& oldBundlePath,
                                                         const std::optional<std::string>& newBundlePath) {
  Outcome outcome;
  if (from == to) return outcome;
  if (routesFile) {
    outcome.routes = lockedUpdate(*routesFile, [&](json& routes) {
      // The first pass collects the schemes of the old name, in lower case, so the second can drop
      // routes of the new name that would clash. Renaming A to B with routes A/mailto, B/Mailto
      // and B/tel leaves B/mailto and B/tel, and the count is 1.
      std::set<std::string> oldSchemes;
      bool any = false;
      for (const auto& r : routes) {
        if (!r.is_object() || textMember(r, "vm") != from) continue;
        any = true;
        if (auto scheme = textMember(r, "scheme")) oldSchemes.insert(text::lowercased(*scheme));
      }
      if (!any) return 0;
      json out = json::array();
      int count = 0;
      for (auto r : routes) {
        auto vm = r.is_object() ? textMember(r, "vm") : std::nullopt;
        // Entries that name no VM are carried over as they are.
        if (!vm) {
          out.push_back(r);
          continue;
        }
        auto scheme = textMember(r, "scheme");
        if (*vm == to && scheme && oldSchemes.count(text::lowercased(*scheme))) continue;
        if (*vm == from) {
          r["vm"] = to;
          ++count;
        }
        out.push_back(r);
      }
      routes = out;
      return count;
    });
  }
  if (!shimRoot) return outcome;
  std::string oldFolder = base::paths::append(*shimRoot, vmFolderName(from));
  std::string newFolder = base::paths::append(*shimRoot, vmFolderName(to));
  auto shims = findShims(oldFolder, from, oldBundlePath);
  if (shims.empty()) return outcome;
  // Two names can share a folder: "a/b" and "a:b" both give "a-b". The manifests are then
  // rewritten in place.
  bool moving = oldFolder != newFolder;
  std::error_code ec;
  if (moving) fs::create_directories(newFolder, ec);
  std::set<std::string> ownedByNew;
  // Noted before anything moves: only shims that already belonged to the new name may be
  // overwritten. Another item in the way stays, and the shim then keeps its old place and name.
  for (const auto& s : findShims(newFolder, to, std::nullopt)) ownedByNew.insert(base::paths::lastComponent(s.url));
  for (const auto& shim : shims) {
    std::string name = base::paths::lastComponent(shim.url);
    std::string destination = moving ? base::paths::append(newFolder, name) : shim.url;
    if (destination != shim.url && pathExists(destination)) {
      if (!ownedByNew.count(name)) continue;
      fs::remove_all(destination, ec);
      if (ec) continue;
    }
    json updated = shim.manifest;
    updated["vm"] = to;
    if (newBundlePath) updated["bundlePath"] = *newBundlePath;
    updated["iconHash"] = "";
    // The manifest is changed before the move, so the shim arrives with its new name. If the move
    // fails, the old manifest is written back to keep folder and content in agreement.
    if (!writeJSON(manifestPath(shim.url), updated)) continue;
    if (destination != shim.url && ::rename(shim.url.c_str(), destination.c_str()) != 0) {
      writeJSON(manifestPath(shim.url), shim.manifest);
      continue;
    }
    ++outcome.shims;
    // Called after the move, so it gets the path where the bundle now is.
    if (registerBundle) registerBundle(destination);
  }
  if (moving) removeIfEmpty(oldFolder);
  return outcome;
}

// Drops the routes of the VM and deletes its shims. bundlePath spares shims recorded for another
// VM of the same name; routes are matched by name only.
VMNameReferences::Outcome VMNameReferenceFiles::removeVM(const std::string& name,
                                                         const std::optional<std::string>& bundlePath) {
  Outcome outcome;
  if (routesFile) {
    outcome.routes = lockedUpdate(*routesFile, [&](json& routes) {
      json out = json::array();
      int count = 0;
      for (const auto& r : routes) {
        if (r.is_object() && textMember(r, "vm") == name) {
          ++count;
          continue;
        }
        out.push_back(r);
      }
      routes = out;
      return count;
    });
  }
  if (shimRoot) {
    std::string folder = base::paths::append(*shimRoot, vmFolderName(name));
    for (const auto& shim : findShims(folder, name, bundlePath)) {
      std::error_code ec;
      fs::remove_all(shim.url, ec);
      if (!ec) ++outcome.shims;
    }
    // The folder is considered only if a shim was removed from it here.
    if (outcome.shims > 0) removeIfEmpty(folder);
  }
  return outcome;
}

// Connects the two implementations to their registries. The environment for the cleaner is read at
// each call, and with no process list given, removeClones looks up the running programs itself;
// copies in use stay for a later sweep.
void registerRunnerControlHooks() {
  VMNameReferences::registerStandard([](const std::map<std::string, std::string>& env, const std::string& home) {
    return std::static_pointer_cast<VMNameReferences>(VMNameReferenceFiles::standard(env, home));
  });
  VMDockAppCleaners::registerDefaultCleaner([](const std::string& vmPath) {
    VMDockApp::standard(proc::currentEnvironment()).removeClones(vmPath, std::nullopt);
  });
}

}  // namespace kelto
