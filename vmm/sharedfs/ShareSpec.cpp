/*
 * Produces share lists from JSON, from the standard home folders or from a profile's folder
 * choice. Parsing JSON is all or nothing, while validated drops unusable entries one at a time and
 * keeps the rest. On the profile side, comma-separated text becomes enum values, and shareSpecs
 * turns these into at most two shares, one for the home folder and one for the whole disk.
 */
#include "vmm/sharedfs/ShareSpec.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/EscapedBytes.h"
#include "base/PathRules.h"
#include "base/Unicode.h"

namespace davoz {

namespace {

// Both tables are indexed by the enum's integer value, so their order must follow it. These
// entries stay lower case because parseList lowers its input before comparing.
const char* kRaw[] = {"desktop", "documents", "downloads", "pictures", "music", "movies"};
const char* kMac[] = {"Desktop", "Documents", "Downloads", "Pictures", "Music", "Movies"};

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Only "~" and "~/..." expand: with a home of /home/u, "~/x" becomes /home/u/x. A form such as
// "~name/x" is returned unchanged.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;
  return base::paths::homeFolder() + path.substr(1);
}

nlohmann::json ShareSpec::toJSON() const {
  nlohmann::json j = {{"name", name}, {"path", base::escapedbytes::escape(path)}, {"readOnly", readOnly}};
  // Left out when unset, because an empty list means something else: ShareRoot then allows no
  // top-level name, whereas no list allows all of them.
  if (allowTop) j["allowTop"] = *allowTop;
  return j;
}

// A missing key, a wrong type or a bad escape throws; parseList catches this. A null allowTop
// counts as absent.
ShareSpec ShareSpec::fromJSON(const nlohmann::json& j) {
  ShareSpec s;
  s.name = j.at("name").get<std::string>();
  // The control centre escapes the bytes of a path that are not UTF-8 (a share list is JSON).
  auto path = base::escapedbytes::unescape(j.at("path").get<std::string>());
  if (!path) throw std::invalid_argument("path");
  s.path = std::move(*path);
  s.readOnly = j.at("readOnly").get<bool>();
  if (j.contains("allowTop") && !j.at("allowTop").is_null())
    s.allowTop = j.at("allowTop").get<std::vector<std::string>>();
  return s;
}

// Looser than the Windows rule: "a:b" is valid here, but SharePathMap::guestPath gives no path for
// a share of that name.
bool ShareSpec::isValidName(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n.find('\0') == std::string::npos &&
         n.find('/') == std::string::npos && n != "." && n != ".." && base::unicode::isValidUTF8(n);
}

std::vector<ShareSpec> ShareSpec::parseList(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    std::vector<ShareSpec> decoded;
    for (const auto& e : j) decoded.push_back(fromJSON(e));
    return decoded;
  } catch (const std::exception&) {
    // One bad element discards the whole list, and the caller cannot tell that from an empty
    // array.
    return {};
  }
}

std::vector<ShareSpec> ShareSpec::homeFolders(const std::string& homeDir) {
  std::string base = homeDir;
  // Avoids a double slash: "/home/u/" and "/home/u" both give /home/u/Desktop.
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<ShareSpec> out;
  for (const char* n : {"Desktop", "Documents", "Downloads"}) out.emplace_back(n, base + "/" + n, false);
  return out;
}

std::vector<ShareSpec> ShareSpec::validated(std::vector<ShareSpec> all) {
  std::vector<ShareSpec> kept;
  std::vector<std::string> seen;
  for (auto& s : all) {
    if (s.name.empty() || s.path.empty() || !isValidName(s.name)) continue;
    // Case is ignored because SharePathMap::hostPath also matches share names that way. Of "Docs"
    // and "docs" only the first is kept, in its own spelling.
    std::string key = base::unicode::lower(s.name);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    kept.push_back(std::move(s));
  }
  return kept;
}

const std::vector<SharedProfileFolder>& SharedProfileFolders::allCases() {
  // This order is also the order of parseList's result.
  static const std::vector<SharedProfileFolder> all = {
      SharedProfileFolder::desktop,  SharedProfileFolder::documents, SharedProfileFolder::downloads,
      SharedProfileFolder::pictures, SharedProfileFolder::music,     SharedProfileFolder::movies};
  return all;
}

std::string SharedProfileFolders::rawValue(SharedProfileFolder f) {
  return kRaw[static_cast<int>(f)];
}

std::string SharedProfileFolders::macName(SharedProfileFolder f) {
  return kMac[static_cast<int>(f)];
}

std::optional<SharedProfileFolder> SharedProfileFolders::parse(const std::string& raw) {
  for (auto f : allCases())
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

// The result follows allCases, not the text, and holds no duplicates: "music, Desktop,music" gives
// desktop, music. Unknown words are dropped.
std::vector<SharedProfileFolder> SharedProfileFolders::parseList(
    const std::optional<std::string>& text) {
  if (!text) return {};
  std::vector<std::string> pieces;
  size_t start = 0;
  // start may equal the size after a trailing comma; substr then gives an empty piece, which is
  // skipped, and the next start ends the loop.
  while (start <= text->size()) {
    size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    std::string piece = text->substr(start, comma - start);
    if (!piece.empty()) pieces.push_back(base::unicode::lower(trim(piece)));
    start = comma + 1;
  }
  std::vector<SharedProfileFolder> out;
  for (auto f : allCases())
    if (std::find(pieces.begin(), pieces.end(), rawValue(f)) != pieces.end()) out.push_back(f);
  return out;
}

// The value is the read-only flag, so "rw" gives a set optional holding false, distinct from
// nullopt for unknown text.
std::optional<bool> SharedProfileConfig::parseMacAccess(const std::string& text) {
  const std::string m = base::unicode::lower(text);
  if (m == "ro" || m == "1") return true;
  if (m == "rw") return false;
  return std::nullopt;
}

std::vector<ShareSpec> SharedProfileConfig::shareSpecs() const {
  std::vector<ShareSpec> out;
  // fullHome takes precedence over folders. Chosen folders become one home share limited by
  // allowTop, not a share for each.
  if (fullHome) {
    out.emplace_back(homeShareName, homeDir, false);
  } else if (!folders.empty()) {
    std::vector<std::string> top;
    for (auto f : folders) top.push_back(SharedProfileFolders::macName(f));
    out.emplace_back(homeShareName, homeDir, false, top);
  }
  // Tests whether the optional is set, not its value: false still adds the share of "/", as a
  // writable one.
  if (macReadOnly) out.emplace_back(macShareName, "/", *macReadOnly);
  return out;
}

}  // namespace davoz
