/*
 * Maps paths between the guest's drive-letter form and absolute host paths. Both directions run
 * the share root and the path through the same resolver and then compare the results component by
 * component, so a link leading out of a share gives no mapping. hostPath picks its share by name
 * from the first component, while guestPath tries each share and keeps the one with the longest
 * root. A refusal is nullopt without a reason, and no state is kept between calls.
 */
#include "vmm/sharedfs/SharePathMap.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/Unicode.h"

namespace davoz {

namespace {

// With keepEmpty, "a//b" gives "a", "", "b" and "a/" gives "a", ""; without it the blanks vanish.
// hostPath needs the blanks so that it can refuse a doubled separator.
std::vector<std::string> split(const std::string& s, bool (*isSep)(char), bool keepEmpty) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (isSep(c)) {
      if (keepEmpty || !cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (keepEmpty || !cur.empty()) out.push_back(cur);
  return out;
}

bool isSlash(char c) { return c == '/'; }
bool isEitherSep(char c) { return c == '/' || c == '\\'; }

// An empty list means path is the root itself, nullopt means it lies outside. Testing the
// character after the prefix keeps siblings out: under "/srv/a", "/srv/a/b" gives "b", but
// "/srv/ab" fails because a 'b' follows instead of '/'.
std::optional<std::vector<std::string>> relative(const std::string& path, std::string root) {
  if (root == "/") root.clear();
  else if (!root.empty() && root.back() == '/') root.pop_back();
  if (path == root || (root.empty() && path == "/")) return std::vector<std::string>{};
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return split(path.substr(root.size() + 1), isSlash, false);
  return std::nullopt;
}

bool sameCaseless(const std::string& a, const std::string& b) {
  return base::unicode::caselessKey(a) == base::unicode::caselessKey(b);
}

// Dereferences allowTop, so callers test that it is set first.
bool inAllowTop(const ShareSpec& s, const std::string& first) {
  for (const auto& n : *s.allowTop)
    if (sameCaseless(n, first)) return true;
  return false;
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

bool SharePathMap::isWindowsComponent(const std::string& c) {
  if (c.empty() || c == "." || c == ".." || c.size() > 255) return false;
  for (unsigned char ch : c) {
    if (ch < 0x20 || ch == 0x7F) return false;
    if (std::string_view("\\/:*?\"<>|").find(static_cast<char>(ch)) != std::string_view::npos)
      return false;
  }
  // Win32 path handling strips a trailing dot or space, so a name ending in one would reach a
  // different entry.
  return c.back() != '.' && c.back() != ' ';
}

std::optional<std::string> SharePathMap::realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::optional<std::string> SharePathMap::hostPath(const std::string& guest,
                                                  const std::vector<ShareSpec>& shares,
                                                  char drive, const Resolver& resolve) {
  if (guest.size() > 4096 || guest.find('\0') != std::string::npos) return std::nullopt;
  if (guest.size() < 3) return std::nullopt;
  auto first = static_cast<unsigned char>(guest[0]);
  if (first >= 0x80 || std::toupper(first) != std::toupper(static_cast<unsigned char>(drive)))
    return std::nullopt;
  if (guest[1] != ':' || !isEitherSep(guest[2])) return std::nullopt;
  auto pieces = split(guest.substr(3), isEitherSep, true);
  // One trailing separator is accepted: "Z:\Docs\" loses its blank piece here. A second one leaves
  // a blank that isWindowsComponent refuses, and a bare "Z:\" is refused on the next line.
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  if (pieces.empty() || pieces.front().empty()) return std::nullopt;
  for (const auto& p : pieces)
    if (!isWindowsComponent(p)) return std::nullopt;
  const ShareSpec* share = nullptr;
  for (const auto& s : shares)
    if (sameCaseless(s.name, pieces.front())) {
      share = &s;
      break;
    }
  if (!share) return std::nullopt;
  auto root = resolve(share->path);
  if (!root) return std::nullopt;
  std::string candidate = *root;
  if (pieces.size() > 1) {
    candidate = (*root == "/" ? std::string() : *root);
    for (size_t i = 1; i < pieces.size(); ++i) candidate += "/" + pieces[i];
  }
  // The checks below use the resolved path, not the typed one. With allowTop set, a link at an
  // allowed name that points to a sibling outside the list is therefore refused, and so is the
  // share root itself.
  auto resolved = resolve(candidate);
  if (!resolved) return std::nullopt;
  auto rel = relative(*resolved, *root);
  if (!rel) return std::nullopt;
  if (share->allowTop && (rel->empty() || !inAllowTop(*share, rel->front()))) return std::nullopt;
  return resolved;
}

std::optional<std::string> SharePathMap::guestPath(const std::string& host,
                                                   const std::vector<ShareSpec>& shares,
                                                   char drive, const Resolver& resolve) {
  if (host.empty() || host[0] != '/') return std::nullopt;
  auto resolved = resolve(host);
  if (!resolved) return std::nullopt;
  const ShareSpec* best = nullptr;
  size_t bestLen = 0;
  std::vector<std::string> bestRel;
  for (const auto& s : shares) {
    auto root = resolve(s.path);
    if (!root) continue;
    auto rel = relative(*resolved, *root);
    if (!rel) continue;
    if (s.allowTop && (rel->empty() || !inAllowTop(s, rel->front()))) continue;
    size_t len = codePoints(*root);
    // Matching roots are all ancestors of the same path, so the longest is the innermost: with
    // shares at /srv and /srv/docs, /srv/docs/a maps into the second. On a tie the earlier share
    // stays.
    if (!best || len > bestLen) {
      best = &s;
      bestLen = len;
      bestRel = *rel;
    }
  }
  if (!best) return std::nullopt;
  // Checked after the choice is made, so an unusable share name ends in nullopt and not in a
  // fallback to an outer share.
  if (!isWindowsComponent(best->name)) return std::nullopt;
  for (const auto& c : bestRel)
    if (!isWindowsComponent(c)) return std::nullopt;
  std::string out(1, drive);
  out += ":\\" + best->name;
  for (const auto& c : bestRel) out += "\\" + c;
  return out;
}

std::optional<std::string> SharePathMap::guestPath(const std::string& host,
                                                   const std::vector<ShareSpec>& shares,
                                                   char drive) {
  return guestPath(host, shares, drive, realPath);
}

}  // namespace davoz
