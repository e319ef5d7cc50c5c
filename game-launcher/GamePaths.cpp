/*
 * Settles the root folder from the environment or the home folder and decides which names may
 * become folders under it. The root is normalised once, in the constructor, and the layout
 * functions only append to it. Bottle names are checked by Unicode rules, with ICU doing the
 * decoding, classifying and counting.
 */
#include "game-launcher/GamePaths.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <memory>

#include "base/Environment.h"
#include "base/PathRules.h"

namespace gamelauncher {

// Works on the text alone, so links are not followed: "a/./b/../c/" becomes "a/c/" and then "a/c".
// A lone "/" is kept, and an empty path becomes ".".
Path standardized(const Path& p) {
  Path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return Path(s);
}

Path withoutTrailingSlash(const Path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return Path(s);
}

std::string expandTilde(const std::string& path, const Path& home) {
  if (path == "~") return home.string();
  // substr(1) keeps the slash, so "~/Games" becomes the home folder followed by "/Games". Forms
  // such as "~name/x" fall through unchanged.
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') return home.string() + path.substr(1);
  return path;
}

Path processHome() { return Path(base::paths::homeFolder()); }

GamePaths::GamePaths(const Path& r) : root(standardized(r)) {}

GamePaths GamePaths::resolve(const Environment& environment, const Path& home) {
  const std::string* root = base::envFind(environment, "KELTO_GAMES_ROOT");
  if (root && !root->empty()) {
    Path p(expandTilde(*root, home));
    // A relative override is tied to the current folder here, so a later change of folder does not
    // move the root.
    if (p.is_relative()) {
      std::error_code ec;
      Path cwd = std::filesystem::current_path(ec);
      p = cwd / p;
    }
    return GamePaths(p);
  }
  return GamePaths(home / "Library/Application Support/kelto/Games");
}

namespace {
bool allowedScalar(UChar32 c) {
  if (c == '-' || c == '_' || c == '.' || c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

// User-perceived characters (extended grapheme clusters) of a valid UTF-8 text.
int32_t graphemeCount(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // The -1 lies below the accepted range, so an ICU failure makes the name invalid.
  if (U_FAILURE(status)) return -1;
  it->setText(text);
  int32_t count = 0;
  // Each step yields the end of one character, so "ab" gives 1, 2 and DONE, a count of 2.
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}
}  // namespace

bool GamePaths::isValidBottleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.front() == '.' || name.front() == ' ' || name.back() == ' ') return false;
  // Decode strictly: a malformed byte sequence is not a name.
  for (size_t i = 0; i < name.size();) {
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), idx, static_cast<int32_t>(name.size()), c);
    if (c < 0) return false;
    // "/" and control characters are not in the allowed set, so a valid name stays a single path
    // component.
    if (!allowedScalar(c)) return false;
    i = static_cast<size_t>(idx);
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  int32_t n = graphemeCount(text);
  // The limit is in visible characters, not bytes: an "e" followed by a combining accent counts as
  // one of the 64.
  return n >= 1 && n <= 64;
}

bool isSafeRuntimeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

}  // namespace gamelauncher
