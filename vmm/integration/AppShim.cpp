/*
 * Derives the names, folders and identifiers of application shims and converts their manifests to
 * and from JSON. Host file names go through fileName, on which vmFolderName and assignNames build,
 * while identifiers hash the unmodified VM and target text. A manifest read back is either
 * complete or absent, never partly filled. The functions work on their arguments and constants
 * alone and leave the disk untouched.
 */
#include "vmm/integration/AppShim.h"

#include "base/FNV1a.h"
#include "base/Graphemes.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

namespace {
// Both arrays are indexed by the enum's value, so their order must match the declarations of Kind
// and Mode.
const char* const kKindRaw[] = {"app", "opener"};
const char* const kModeRaw[] = {"launch", "open", "send", "url"};

// Trailing slashes go first, so "/home//" and "x" give "/home/x". A home of "/" becomes empty and
// gives "/x" instead of "//x".
std::string joinPath(const std::string& home, const std::string& rest) {
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (h == "/") h.clear();
  return h + "/" + rest;
}
}  // namespace

std::string toString(AppShim::Kind k) { return kKindRaw[int(k)]; }
std::optional<AppShim::Kind> parseShimKind(const std::string& raw) {
  if (raw == "app") return AppShim::Kind::app;
  if (raw == "opener") return AppShim::Kind::opener;
  return std::nullopt;
}
std::string toString(AppShim::Mode m) { return kModeRaw[int(m)]; }
std::optional<AppShim::Mode> parseShimMode(const std::string& raw) {
  // The bound must equal the length of kModeRaw, and the index is cast straight back: "send" is
  // found at 2, which is Mode::send.
  for (int i = 0; i < 4; ++i)
    if (raw == kModeRaw[i]) return AppShim::Mode(i);
  return std::nullopt;
}

const std::set<std::string>& AppShim::blockedExtensions() {
  // Entries must be lower case and without a dot, because normalizeExtensions looks them up in
  // that form.
  static const std::set<std::string> blocked = {
      "app",  "exe",  "com",  "bat",     "cmd",  "msi",     "msix",  "appx",     "lnk",         "url",      "scr",
      "pif",  "cpl",  "dll",  "sys",     "reg",  "ps1",     "psm1",  "vbs",      "vbe",         "jse",      "wsf",
      "wsh",  "hta",  "sh",   "command", "tool", "zsh",     "bash",  "csh",      "pkg",         "mpkg",     "dmg",
      "workflow", "scpt", "scptd", "applescript", "terminal", "prefpane", "kext", "plugin", "appex"};
  return blocked;
}

AppShim::Manifest::Manifest(Kind kind, std::string vm, std::optional<std::string> bundlePath,
                            std::optional<std::string> controlApp, std::string name, std::string target,
                            std::vector<std::string> exts, std::optional<std::string> iconHash,
                            std::optional<std::vector<URLShimType>> urlTypes)
    : kind(kind), vm(std::move(vm)), bundlePath(std::move(bundlePath)), controlApp(std::move(controlApp)),
      name(std::move(name)), target(std::move(target)), exts(std::move(exts)), iconHash(std::move(iconHash)),
      urlTypes(std::move(urlTypes)) {
  // The parameter of the same name hides the member and has already been moved from, so this-> is
  // needed. Dropping the empty list makes such a manifest equal to one without URL types.
  if (this->urlTypes && this->urlTypes->empty()) this->urlTypes.reset();
}

nlohmann::json AppShim::Manifest::toJSON() const {
  nlohmann::json j = {{"version", version}, {"kind", toString(kind)}, {"vm", vm},
                      {"name", name},       {"target", target},       {"exts", exts}};
  // Absent values are left out instead of being written as null.
  if (bundlePath) j["bundlePath"] = *bundlePath;
  if (controlApp) j["controlApp"] = *controlApp;
  if (iconHash) j["iconHash"] = *iconHash;
  if (urlTypes) {
    auto list = nlohmann::json::array();
    for (const auto& t : *urlTypes) list.push_back(t.toJSON());
    j["urlTypes"] = list;
  }
  return j;
}

std::optional<AppShim::Manifest> AppShim::Manifest::fromJSON(const nlohmann::json& j) {
  using namespace jsonfields;
  auto version = requiredInt(j, "version", INT64_MIN, INT64_MAX);
  auto kindText = requiredString(j, "kind");
  auto vm = requiredString(j, "vm");
  auto name = requiredString(j, "name");
  auto target = requiredString(j, "target");
  auto exts = requiredStrings(j, "exts");
  auto bundle = optionalString(j, "bundlePath");
  auto control = optionalString(j, "controlApp");
  auto icon = optionalString(j, "iconHash");
  // The optional fields come back doubly wrapped: an empty outer value means the read failed and
  // rejects the manifest, an empty inner one just leaves the field unset.
  if (!version || !kindText || !vm || !name || !target || !exts || !bundle || !control || !icon) return std::nullopt;
  auto kind = parseShimKind(*kindText);
  if (!kind) return std::nullopt;
  Manifest m;
  m.version = *version;
  m.kind = *kind;
  m.vm = *vm;
  m.name = *name;
  m.target = *target;
  m.exts = *exts;
  m.bundlePath = *bundle;
  m.controlApp = *control;
  m.iconHash = *icon;
  if (auto it = j.find("urlTypes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<URLShimType> types;
    for (const auto& e : *it) {
      auto t = URLShimType::fromJSON(e);
      // One unreadable entry rejects the whole manifest, not just that entry.
      if (!t) return std::nullopt;
      types.push_back(*t);
    }
    m.urlTypes = std::move(types);  // an empty decoded list stays a list
  }
  return m;
}

std::optional<AppShim::Manifest> AppShim::Manifest::decode(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

std::string AppShim::rootDirectory(const std::optional<std::string>& setting, const std::string& home) {
  if (setting && textrules::startsWith(*setting, "/")) return *setting;
  return joinPath(home, "Applications/" + rootFolderName);
}

std::string AppShim::requestDirectory(const std::string& home) {
  return joinPath(home, "Library/Application Support/kelto/launch");
}

std::optional<bool> AppShim::enabledSetting(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "1") return true;
  if (*text == "0") return false;
  return std::nullopt;
}

// Makes a display name usable as one path component: " ..a/b:c " becomes "a-b-c". The result can
// be empty, as for "...", and callers have to handle that.
std::string AppShim::fileName(const std::string& name) {
  std::string s = name;
  for (char& c : s)
    if (c == '/' || c == ':') c = '-';
  s = textrules::trimWhitespaceAndNewlines(s);
  size_t dots = 0;
  while (dots < s.size() && s[dots] == '.') ++dots;
  s.erase(0, dots);
  std::string clean;
  for (char c : s) {
    // Without the cast, bytes of multi-byte UTF-8 characters could be negative where char is
    // signed, and would be dropped as control characters.
    auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7F) continue;
    clean += c;
  }
  // The limit counts graphemes, not bytes, so a character is not cut in half. Trimming again
  // removes a space that the cut or the steps above left at an edge.
  return textrules::trimWhitespaceAndNewlines(base::graphemePrefix(clean, 80));
}

std::string AppShim::vmFolderName(const std::string& vm) {
  std::string f = fileName(vm);
  return f.empty() ? "VM" : f;
}

std::string AppShim::fnv(const std::string& text) { return base::FNV1a::hex(base::FNV1a::hash(text)); }

std::string AppShim::bundleID(const std::string& vm, const std::string& target) {
  // The newline marks where the VM name ends, so "ab" with "c" and "a" with "bc" hash different
  // text.
  return bundleIDPrefix + fnv(vm + "\n" + target);
}

std::string AppShim::openerBundleID(const std::string& vm) { return bundleIDPrefix + "open." + fnv(vm); }

std::string AppShim::aliveFileName(const std::string& vm) { return "vm-" + fnv(vm) + ".pid"; }

std::vector<std::optional<std::string>> AppShim::assignNames(const std::vector<std::string>& names) {
  // The opener's name is reserved first, so an application of that name gets " (2)".
  std::set<std::string> taken = {textrules::lower(fileName(openerName))};
  std::vector<std::optional<std::string>> out;
  for (const auto& n : names) {
    const std::string base = fileName(n);
    if (base.empty()) {
      // An unusable name still takes a slot, which keeps the output aligned with the input by
      // index.
      out.emplace_back();
      continue;
    }
    std::string chosen = base;
    // The number is added to the base name, not to the last attempt, and the comparison ignores
    // case: "A", "a", "A" become "A", "a (2)", "A (3)".
    for (long counter = 2; taken.count(textrules::lower(chosen)); ++counter)
      chosen = base + " (" + std::to_string(counter) + ")";
    taken.insert(textrules::lower(chosen));
    out.emplace_back(chosen);
  }
  return out;
}

std::vector<std::string> AppShim::normalizeExtensions(const std::vector<std::string>& exts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : exts) {
    // The limit counts accepted extensions, so rejected ones use up no room.
    if (out.size() >= maxExtensions) break;
    std::string s = textrules::lower(textrules::trimWhitespaceAndNewlines(e));
    // Accepts patterns as well as bare extensions: "*.TXT" ends as "txt". A dot further in, as in
    // "tar.gz", fails the character test below.
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == '*' || s[lead] == '.')) ++lead;
    s.erase(0, lead);
    if (s.empty() || s.size() > 16) continue;
    bool ok = true;
    for (char c : s)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-')) ok = false;
    if (!ok || blockedExtensions().count(s) || seen.count(s)) continue;
    seen.insert(s);
    out.push_back(s);
  }
  return out;
}

}  // namespace davoz
