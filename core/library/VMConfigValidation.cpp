// The checks run before a configuration is stored, and the share-name suggestion.
#include <algorithm>
#include <charconv>

#include <unicode/utf8.h>

#include "core/library/LibraryText.h"
#include "core/library/VMConfig.h"
#include "core/library/VMMemoryRange.h"
#include "networking/UserNATForward.h"

namespace kelto {

namespace {

constexpr size_t kMaxShareNameGraphemes = 80;
// Ten below the accepted maximum, which leaves room for the number suggestedShareName may append:
// a full base plus " 2" is 72 graphemes.
constexpr size_t kSuggestedShareNameGraphemes = 70;

// The 15 characters a share name may not hold, in the order the message lists them.
const std::u32string& forbiddenShareCharacters() {
  // Every entry is ASCII, which is what lets sharedFoldersError narrow each one to char when it
  // lists them.
  static const std::u32string chars = U"\\/:*?\"<>|[]=;,+";
  return chars;
}

bool isForbidden(char32_t c) { return forbiddenShareCharacters().find(c) != std::u32string::npos; }

// Decodes UTF-8 one code point at a time and hands the visitor both the value and the bytes it
// came from. An ill-formed sequence arrives as a negative value with its bytes, so each visitor
// must decide what to do with it before casting to char32_t. Offsets are 32-bit, as U8_NEXT is
// used here, so the text must stay below 2 GiB.
template <typename Visit>
void eachScalar(std::string_view s, Visit visit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t length = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < length;) {
    // U8_NEXT moves i past the sequence, so its start has to be kept beforehand.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    visit(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

bool hasForbiddenCharacter(std::string_view s) {
  bool found = false;
  // The sign test comes first because a negative value marks ill-formed bytes, which are not
  // counted as forbidden here.
  eachScalar(s, [&](UChar32 c, std::string_view) { found = found || (c >= 0 && isForbidden(static_cast<char32_t>(c))); });
  return found;
}

// Accepts an optional sign followed by ASCII digits, with nothing before or after, that fits in
// signed 64 bits. "+640" gives 640; "", "-", "12a" and an overflowing number give nothing.
std::optional<int64_t> wholeDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t value = 0;
  // std::from_chars understands '-' but rejects '+', so only a plus is stepped over. Reading s[0]
  // is valid because the digits were just found to be non-empty.
  const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

}  // namespace

// Splits the lower-cased text at each 'x' and needs exactly two non-empty pieces, so "1920X1080"
// gives 1920 and 1080, while "1920" or "1x2x3" fails. The bounds are inclusive: 640 to 8192 wide
// and 480 to 8192 high.
bool VMConfig::isValidResolution(std::string_view resolution) {
  std::string lowered = text::lowercased(resolution);
  std::vector<std::string_view> pieces;
  // The pieces are views into lowered, which must therefore stay alive and unchanged until both
  // numbers are read.
  std::string_view rest = lowered;
  while (true) {
    auto x = rest.find('x');
    auto piece = rest.substr(0, x);
    if (!piece.empty()) pieces.push_back(piece);
    if (x == std::string_view::npos) break;
    rest.remove_prefix(x + 1);
  }
  if (pieces.size() != 2) return false;
  auto width = wholeDecimal(pieces[0]);
  auto height = wholeDecimal(pieces[1]);
  return width && height && inRange(*width, 640, 8192) && inRange(*height, 480, 8192);
}

// Checks the folders in list order and reports the first problem. Disabled folders are checked as
// well, unlike in sharedProfileError. Names are judged after trimming, so surrounding blanks
// neither count towards the length nor make a name distinct.
std::optional<std::string> VMConfig::sharedFoldersError(const std::vector<VMSharedFolder>& folders) {
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    std::string n = text::trimWhitespace(folder.name);
    if (n.empty()) return "Paylaşılan klasör adı boş olamaz.";
    if (text::graphemeCount(n) > kMaxShareNameGraphemes) return "Paylaşılan klasör adı çok uzun: " + n;
    if (hasForbiddenCharacter(n)) {
      std::string listed;
      for (char32_t c : forbiddenShareCharacters()) listed += std::string(1, static_cast<char>(c)) + " ";
      return "Paylaşılan klasör adı şu karakterleri içeremez: " + listed + "(" + n + ")";
    }
    // The guest turns the name into a path and a mount tag; a control character there could cut
    // it short or forge a line of the runner's log.
    if (text::hasControlCharacters(n)) return "Paylaşılan klasör adı denetim karakteri içeremez.";
    // Uniqueness ignores case: " Docs" and "docs" both become "docs", and the second is refused.
    std::string lowered = text::lowercased(n);
    if (std::find(seen.begin(), seen.end(), lowered) != seen.end())
      return "Aynı adla iki paylaşılan klasör olamaz: " + n;
    seen.push_back(lowered);
    // Only a blank path is refused; whether the folder exists is not looked at here.
    if (text::trimWhitespace(folder.hostPath).empty()) return n + " için Mac klasörü seçilmedi.";
  }
  return std::nullopt;
}

// Refuses an enabled folder whose name collides with a share that the profile options claim. A
// name is reserved only while its option is in effect, so a folder called "home" passes when
// sharedProfile is off.
std::optional<std::string> VMConfig::sharedProfileError() const {
  std::vector<std::string> reserved;
  // With no folder selected and the full home off, the profile claims no name even though
  // sharedProfile is set.
  if (sharedProfile && (!sharedProfileFolders.empty() || sharedProfileFullHome))
    reserved.push_back(SharedProfileFolder::homeShareName);
  if (shareAllMacFiles) reserved.push_back(SharedProfileFolder::macShareName);
  for (const auto& folder : sharedFolders) {
    if (!folder.enabled) continue;
    std::string lowered = text::lowercased(text::trimWhitespace(folder.name));
    for (const auto& name : reserved)
      if (lowered == text::lowercased(name))
        return "'" + name + "' adı ortak profil için ayrılmıştır; paylaşılan klasörü yeniden adlandırın.";
  }
  return std::nullopt;
}

// Runs the checks in a fixed order and stops at the first failure, so a configuration with several
// faults reports them one at a time as each is corrected.
std::optional<std::string> VMConfig::validationError() const {
  if (text::trimWhitespace(name).empty()) return "Ad boş olamaz.";
  // A slash would split the name into path components, and the leading-dot test also excludes "."
  // and "..".
  if (name.find('/') != std::string::npos || (!name.empty() && name[0] == '.'))
    return "Ad '/' içeremez ve '.' ile başlayamaz.";
  // The name becomes a folder name; U+0000 would cut the path short and other control
  // characters make names that cannot be shown or typed.
  if (text::hasControlCharacters(name)) return "Ad denetim karakteri içeremez.";
  if (!inRange(cpus, 1, 8)) return "CPU sayısı 1–8 arasında olmalı.";
  // Only the lower bound is tested, since the upper one depends on the host and comes from
  // VMMemoryRange. The message spells out 512, so it has to change together with minimumMB.
  if (memoryMB < VMMemoryRange::minimumMB) return "Bellek en az 512 MB olmalı.";
  if (diskPath.empty()) return "Disk yolu boş olamaz.";
  if (!isValidResolution(resolution)) return "Çözünürlük GENİŞLİKxYÜKSEKLİK biçiminde olmalı (ör. 1920x1080).";
  if (auto e = sharedFoldersError(sharedFolders)) return e;
  if (auto e = sharedProfileError()) return e;
  if (auto e = vmnetd::UserNATForward::validationError(portForwards)) return "Ağ: " + *e;
  if (auto e = vmnetd::UserNATLoopback::validationError(hostLoopback)) return "Ağ: " + *e;
  if (!inRange(autoSnapshotHours, 0, maxAutoSnapshotHours))
    return "Otomatik anlık görüntü aralığı 0–" + std::to_string(maxAutoSnapshotHours) + " saat arasında olmalı.";
  // The minutes matter only while autoPause is on; an out-of-range value is let through when it is
  // off.
  if (autoPause && !inRange(autoPauseMinutes, 1, 240))
    return "Otomatik duraklatma süresi 1–240 dakika arasında olmalı.";
  if (!inRange(autoSnapshotKeep, 1, maxAutoSnapshotKeep))
    return "Tutulacak otomatik anlık görüntü sayısı 1–" + std::to_string(maxAutoSnapshotKeep) + " arasında olmalı.";
  if (!inRange(updateGuardKeep, 1, maxAutoSnapshotKeep))
    return "Tutulacak güncelleme öncesi görüntü sayısı 1–" + std::to_string(maxAutoSnapshotKeep) +
           " arasında olmalı.";
  return std::nullopt;
}

// Takes the last path component, replaces unusable characters, trims and shortens it, then numbers
// it until it is free. "/Users/a/Docs/" gives "Docs", or "Docs 2" when "docs" exists.
std::string VMConfig::suggestedShareName(const std::string& path, const std::vector<std::string>& existing) {
  std::string last = path;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  // The size test keeps a bare "/" intact; the replacement below then turns it into "_".
  if (auto slash = last.rfind('/'); slash != std::string::npos && last.size() > 1) last = last.substr(slash + 1);
  std::string replaced;
  eachScalar(last, [&](UChar32 c, std::string_view bytes) {
    // A control character is replaced too, so the suggestion always passes the checks.
    bool bad = c < 0 || isForbidden(static_cast<char32_t>(c)) || text::hasControlCharacters(bytes);
    replaced += bad ? std::string("_") : std::string(bytes);
  });
  std::string base = text::trimWhitespace(replaced);
  // "_" alone says nothing about the folder, as for the root path, so it gets the generic name
  // like an empty result does.
  if (base.empty() || base == "_") base = "Paylaşım";
  base = text::graphemePrefix(base, kSuggestedShareNameGraphemes);
  std::vector<std::string> taken;
  for (const auto& e : existing) taken.push_back(text::lowercased(e));
  auto isTaken = [&](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), text::lowercased(candidate)) != taken.end();
  };
  if (!isTaken(base)) return base;
  // Ends because existing is finite and each n gives a different candidate.
  for (int64_t n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!isTaken(candidate)) return candidate;
  }
}

}  // namespace kelto
