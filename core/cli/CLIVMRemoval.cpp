#include "core/cli/CLIVMRemoval.h"

#include <cctype>
#include <filesystem>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/Graphemes.h"
#include "core/cli/CLIText.h"
#include "core/library/LibraryText.h"

namespace kelto {

namespace {

// A character (grapheme cluster) the shell takes as part of a plain word: "-", "_", "." or one
// that begins with a letter or a number. Its other code points may be marks, never ASCII
// punctuation, so no quote or shell syntax can ride along behind a letter.
bool isPlainCharacter(std::string_view c) {
  if (c == "-" || c == "_" || c == ".") return true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(c.data());
  int32_t i = 0, n = static_cast<int32_t>(c.size());
  UChar32 first;
  U8_NEXT(bytes, i, n, first);
  if (first < 0 || !(u_isalpha(first) || u_isdigit(first) || u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE))
    return false;
  for (char b : c)
    if (static_cast<unsigned char>(b) < 0x80 && !std::isalnum(static_cast<unsigned char>(b))) return false;
  return true;
}

}  // namespace

std::string shellQuoted(const std::string& word) {
  bool plain = true;
  for (std::string_view c : base::graphemeClusters(word))
    if (!isPlainCharacter(c)) {
      plain = false;
      break;
    }
  if (plain) return word;
  std::string out = "'";
  for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

CLIVMRemoval::DeletePlan CLIVMRemoval::deletePlan(const std::string& name, CLIVMState state, bool force) {
  if (state == CLIVMState::stopped) return {DeletePlan::Kind::trash, ""};
  if (force) return {DeletePlan::Kind::stopThenTrash, ""};
  std::string q = shellQuoted(name);
  return {DeletePlan::Kind::refuse, name + " çalışıyor (" + cliVMStateText(state) +
                                        "); silmek için önce kapatın: dravo stop " + q +
                                        " (ya da kapatıp silmek için: dravo delete --force " + q + ")"};
}

std::vector<std::string> CLIVMRemoval::outsideFiles(const VMBundle& bundle) {
  std::string prefix = clitext::standardizedPath(bundle.url) + "/";
  std::vector<std::string> out;
  for (const std::string& file : {bundle.diskURL(), bundle.varsURL()}) {
    std::string s = clitext::standardizedPath(file);
    if (s.compare(0, prefix.size(), prefix) != 0) out.push_back(s);
  }
  return out;
}

std::optional<std::string> CLIVMRemoval::renameError(const std::string& oldName, const std::string& newName,
                                                     const std::vector<std::string>& existing, bool bundleExists) {
  std::string n = clitext::trimSpacesAndTabs(newName);
  if (n.empty()) return "Ad boş olamaz.";
  if (n == oldName) return "Yeni ad eskisiyle aynı.";
  if (n.find('/') != std::string::npos || n.find(':') != std::string::npos || n[0] == '.')
    return "Ad '/' veya ':' içeremez ve '.' ile başlayamaz.";
  if (text::graphemeCount(n) > 80) return "Ad en fazla 80 karakter olabilir.";
  // A change of letter case only, in the plain mapping or in Turkish (I and ı, İ and i): "Işık"
  // to "IŞIK" is one, "Kisa" to "Kısa" is a different letter.
  auto turkishLower = [](std::string t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == 'I') {
        out += "\xC4\xB1";
      } else if (t.compare(i, 2, "\xC4\xB0") == 0) {
        out += 'i';
        ++i;
      } else {
        out += t[i];
      }
    }
    return text::lowercased(out);
  };
  if (!oldName.empty() &&
      (text::lowercased(n) == text::lowercased(oldName) || turkishLower(n) == turkishLower(oldName)))
    return "Yalnız büyük/küçük harf değişikliği desteklenmiyor (APFS harf duyarsız); araya başka bir ad koyun.";
  // Names the Turkish I's make alike are one name to a reader: they do not stand side by side.
  const std::string key = text::nameKey(n);
  if (bundleExists) return "Bu adda bir VM zaten var.";
  for (const auto& e : existing)
    if (text::nameKey(e) == key) return "Bu adda bir VM zaten var.";
  return std::nullopt;
}

}  // namespace kelto
