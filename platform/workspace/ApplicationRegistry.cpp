/*
 * Keeps application bundles and default handlers in one JSON document and answers lookups from it.
 * Registration turns a bundle's information dictionary into a record keyed by normalized path;
 * lookups load the document again, rebuild the records and skip those that are malformed or whose
 * folder is gone. Changes go through the store's update call, and an exception there becomes a
 * status value. Types, schemes and extensions are lowered before they are stored and again when
 * they are looked up, and both sides must keep doing so for the exact string comparisons to match.
 */
#include "platform/workspace/ApplicationRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/workspace/Bundle.h"

namespace workspace {
namespace fs = std::filesystem;

namespace {

// The store domain, followed by the top-level keys of its document. The first key maps bundle
// paths to records; the other two map a lower-case type or scheme to a bundle identifier. Renaming
// one would hide what users already have on disk.
constexpr const char* kDomain = "registry";
constexpr const char* kApplications = "applications";
constexpr const char* kContentTypeHandlers = "contentTypeHandlers";
constexpr const char* kURLSchemeHandlers = "urlSchemeHandlers";

// Types the system declares itself, so that bundles claim them without declaring them.
const std::map<std::string, std::string>& systemDeclaredTypes() {
  // Keys must be lower case, because contentTypeForExtension lowers the extension before looking
  // here.
  static const std::map<std::string, std::string> types = {
      {"exe", "com.microsoft.windows-executable"},
  };
  return types;
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Drops empty strings and repeats while keeping the order of first appearance. Callers lower the
// value first, so "HTTP" and "http" end up as one entry.
void addUnique(std::vector<std::string>& list, std::string value) {
  if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
    list.push_back(std::move(value));
}

// The strings of a JSON array; anything else contributes nothing.
std::vector<std::string> strings(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// Returns a reference into `object`, or to a shared null when the key is missing or `object` is no
// object. Calls can therefore be nested without checks in between, but `object` must outlive the
// result: pass a named variable, not a temporary.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The caller must have checked that the bundle has an identifier, since it is dereferenced below.
// Missing keys come back as null, which iterates as empty, so a bundle without claims still gets a
// record.
nlohmann::json recordFromBundle(const Bundle& bundle) {
  const auto& info = bundle.infoDictionary();
  std::vector<std::string> contentTypes, schemes;
  for (const auto& type : member(info, "CFBundleDocumentTypes")) {
    if (!type.is_object()) continue;
    for (const auto& uti : strings(member(type, "LSItemContentTypes"))) addUnique(contentTypes, lower(uti));
  }
  for (const auto& urlType : member(info, "CFBundleURLTypes")) {
    if (!urlType.is_object()) continue;
    for (const auto& scheme : strings(member(urlType, "CFBundleURLSchemes"))) addUnique(schemes, lower(scheme));
  }
  auto declared = nlohmann::json::object();
  for (const char* key : {"UTExportedTypeDeclarations", "UTImportedTypeDeclarations"}) {
    for (const auto& decl : member(info, key)) {
      const auto& uti = member(decl, "UTTypeIdentifier");
      if (!uti.is_string() || uti.get_ref<const std::string&>().empty()) continue;
      const auto& tags = member(member(decl, "UTTypeTagSpecification"), "public.filename-extension");
      std::vector<std::string> exts;
      // A single extension may stand as a string instead of an array.
      if (tags.is_string()) addUnique(exts, lower(tags.get<std::string>()));
      // strings() yields nothing for a plain string, so this loop and the case above never both
      // add extensions.
      for (const auto& ext : strings(tags)) addUnique(exts, lower(ext));
      // Assignment replaces earlier extensions. A type found in both lists ends up with the
      // imported ones, because that list is read second.
      declared[lower(uti.get<std::string>())] = exts;
    }
  }
  nlohmann::json record = {{"bundleID", *bundle.bundleIdentifier()},
                           {"name", bundle.displayName()},
                           {"contentTypes", contentTypes},
                           {"urlSchemes", schemes},
                           {"declaredTypes", declared}};
  // Left out when the bundle names no usable executable; recordFromJSON then leaves the field
  // empty.
  if (auto exe = bundle.executablePath()) record["executable"] = *exe;
  return record;
}

// Rebuilds a record from stored JSON. The identifier is essential, while other fields of the wrong
// shape are simply left empty.
std::optional<ApplicationRecord> recordFromJSON(const std::string& path, const nlohmann::json& j) {
  const auto& id = member(j, "bundleID");
  if (!id.is_string()) return std::nullopt;
  std::error_code ec;
  // Checked at each lookup and never written back: the entry stays in the file, so an application
  // whose folder returns is found again without registering.
  if (!fs::is_directory(path, ec)) return std::nullopt;
  ApplicationRecord r;
  r.path = path;
  r.bundleID = id.get<std::string>();
  if (const auto& name = member(j, "name"); name.is_string()) r.name = name.get<std::string>();
  if (const auto& exe = member(j, "executable"); exe.is_string()) r.executable = exe.get<std::string>();
  r.contentTypes = strings(member(j, "contentTypes"));
  r.urlSchemes = strings(member(j, "urlSchemes"));
  if (const auto& declared = member(j, "declaredTypes"); declared.is_object())
    for (const auto& [uti, exts] : declared.items()) r.declaredTypes[uti] = strings(exts);
  return r;
}

// Registered paths are kept as absolute, normal paths so that one bundle has one entry.
std::string normalPath(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) p = path;
  // Works on the text alone, so a path whose folder is already gone still yields its key and can
  // be unregistered. "/Apps/./Foo.app/" becomes "/Apps/Foo.app/" and, after the loop,
  // "/Apps/Foo.app". Symbolic links are not resolved.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The store is built from folder_, not from the parameter, which has been moved from by then. This
// relies on folder_ being declared before store_.
ApplicationRegistry::ApplicationRegistry(std::string folder)
    : folder_(std::move(folder)), store_(std::make_unique<defaults::FileStore>(folder_)) {}

std::string ApplicationRegistry::defaultFolder() {
  if (const char* dir = std::getenv("KELTO_APP_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return std::string(data) + "/kelto/applications";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.local/share/kelto/applications";
}

std::shared_ptr<ApplicationRegistry> ApplicationRegistry::shared() {
  static std::once_flag once;
  static std::shared_ptr<ApplicationRegistry> registry;
  // The folder is chosen at the first call; later changes to the environment have no effect on the
  // shared registry.
  std::call_once(once, [] { registry = std::make_shared<ApplicationRegistry>(defaultFolder()); });
  return registry;
}

// A store without the domain gives an empty object, so lookups need no separate case for a
// registry that was never written.
defaults::Dictionary ApplicationRegistry::load() const {
  auto d = store_->load(kDomain);
  return d ? *d : defaults::Dictionary::object();
}

// The bundle is read before the update begins, so a bad path returns without touching the file.
// Forgetting a path needs no bundle there and succeeds even if it was not registered.
// Default-handler choices are left alone, so they apply again once the application is back.
int32_t ApplicationRegistry::registerURL(const std::string& bundlePath, bool update) {
  std::string path = normalPath(bundlePath);
  nlohmann::json record;
  if (update) {
    auto bundle = Bundle::application(path);
    if (!bundle || !bundle->bundleIdentifier()) return kApplicationNotFound;
    record = recordFromBundle(*bundle);
  }
  try {
    store_->updateOrThrow(kDomain, [&](std::optional<defaults::Dictionary>& d) {
      if (!d) d = defaults::Dictionary::object();
      auto& apps = (*d)[kApplications];
      // A missing key has just been created as null by operator[]; that, or a value of another
      // type, is replaced by an empty table.
      if (!apps.is_object()) apps = nlohmann::json::object();
      if (update) apps[path] = record;
      else apps.erase(path);
    });
  } catch (const std::exception&) {
    return kRegistryUnavailable;
  }
  return kOK;
}

std::vector<ApplicationRecord> ApplicationRegistry::applications() const {
  std::vector<ApplicationRecord> out;
  // Must stay a named variable, because `apps` refers into it during the loop.
  auto d = load();
  if (const auto& apps = member(d, kApplications); apps.is_object())
    for (const auto& [path, j] : apps.items())
      if (auto r = recordFromJSON(path, j)) out.push_back(std::move(*r));
  return out;  // JSON objects keep their keys sorted: by path
}

std::optional<ApplicationRecord> ApplicationRegistry::applicationAt(const std::string& bundlePath) const {
  std::string path = normalPath(bundlePath);
  auto d = load();
  // Either level may be missing; both cases come out as null and end in the check below.
  const auto& j = member(member(d, kApplications), path.c_str());
  if (j.is_null()) return std::nullopt;
  return recordFromJSON(path, j);
}

std::optional<ApplicationRecord> ApplicationRegistry::applicationForBundleIdentifier(
    const std::string& bundleID) const {
  std::string id = lower(bundleID);
  for (auto& r : applications())
    if (lower(r.bundleID) == id) return std::move(r);
  return std::nullopt;
}

// Stores the identifier as the caller spelled it, under the lowered key, in the given table.
// Registration is checked beforehand, and defaultHandler checks it again at lookup, so a choice
// may outlive its application.
int32_t ApplicationRegistry::setDefault(const char* table, const std::string& key,
                                        const std::string& bundleID) {
  if (key.empty() || !applicationForBundleIdentifier(bundleID)) return kApplicationNotFound;
  try {
    store_->updateOrThrow(kDomain, [&](std::optional<defaults::Dictionary>& d) {
      if (!d) d = defaults::Dictionary::object();
      auto& handlers = (*d)[table];
      if (!handlers.is_object()) handlers = nlohmann::json::object();
      handlers[lower(key)] = bundleID;
    });
  } catch (const std::exception&) {
    return kRegistryUnavailable;
  }
  return kOK;
}

// Shared by types and schemes: `table` names the saved choices and `claims` is the record field to
// search when none applies. The answer uses the bundle's own spelling of the identifier.
std::optional<std::string> ApplicationRegistry::defaultHandler(const char* table, Claims claims,
                                                               const std::string& key) const {
  std::string k = lower(key);
  auto d = load();
  auto apps = applications();
  // A saved choice wins even if that application does not claim the key. If it is no longer
  // registered, the search goes on: with "http" set to a removed application, the first one by
  // path that lists "http" is returned.
  if (const auto& chosen = member(member(d, table), k.c_str()); chosen.is_string()) {
    std::string id = lower(chosen.get<std::string>());
    for (const auto& r : apps)
      if (lower(r.bundleID) == id) return r.bundleID;
  }
  for (const auto& r : apps) {
    const auto& list = r.*claims;
    if (std::find(list.begin(), list.end(), k) != list.end()) return r.bundleID;
  }
  return std::nullopt;
}

int32_t ApplicationRegistry::setDefaultHandlerForContentType(const std::string& contentType,
                                                             const std::string& bundleID) {
  return setDefault(kContentTypeHandlers, contentType, bundleID);
}

std::optional<std::string> ApplicationRegistry::defaultHandlerForContentType(
    const std::string& contentType) const {
  return defaultHandler(kContentTypeHandlers, &ApplicationRecord::contentTypes, contentType);
}

int32_t ApplicationRegistry::setDefaultHandlerForURLScheme(const std::string& scheme,
                                                           const std::string& bundleID) {
  return setDefault(kURLSchemeHandlers, scheme, bundleID);
}

std::optional<std::string> ApplicationRegistry::defaultHandlerForURLScheme(
    const std::string& scheme) const {
  return defaultHandler(kURLSchemeHandlers, &ApplicationRecord::urlSchemes, scheme);
}

// Expects the extension without its dot: "EXE" is lowered to "exe" and matches the system table,
// ".exe" does not. Applications are searched first, in path order, so one that declares "exe"
// overrides the system's type.
std::optional<std::string> ApplicationRegistry::contentTypeForExtension(const std::string& ext) const {
  std::string e = lower(ext);
  if (e.empty()) return std::nullopt;
  for (const auto& r : applications())
    for (const auto& [uti, exts] : r.declaredTypes)
      if (std::find(exts.begin(), exts.end(), e) != exts.end()) return uti;
  auto it = systemDeclaredTypes().find(e);
  if (it != systemDeclaredTypes().end()) return it->second;
  return std::nullopt;
}

}  // namespace workspace
