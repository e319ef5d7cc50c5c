#pragma once
// Text rules the platform offers, over ICU. All functions take and give UTF-8 and are safe to call
// from any thread; invalid UTF-8 never crashes them (ill-formed bytes compare and count as
// U+FFFD).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// The Finder's order: the process locale's collation (LANG/LC_*; the C locale stands for "no
// language", the root collation), letter case ignored, accents counted, runs of digits compared
// by value ("VM 2" before "VM 10"). Negative, zero or positive.
int standardCompare(std::string_view a, std::string_view b);

// Whether `text` contains `part`, ignoring letter case and diacritics ("o" finds "ö", "U" finds
// "ü") whatever the locale. An empty part is contained in every text.
bool standardContains(std::string_view text, std::string_view part);

// User-perceived characters: extended grapheme clusters.
size_t graphemeCount(std::string_view text);
// The text cut into its user-perceived characters, in order.
std::vector<std::string> graphemes(std::string_view text);

// Full Unicode case mapping without a language's special rules ("ÇALIŞ" gives "çaliş", "ß" gives
// "SS"), as file names and Windows resource keys are compared.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);
// The key two names are compared by when one must not stand beside the other: full case folding
// in canonical decomposition, with the Turkish I, İ, ı and i as one letter, so "DEBIAN ŞİŞLİ",
// "Debian Şişli" and "debian şışlı" give one key whichever language lowered or raised them.
std::string nameKey(std::string_view text);

using Time = std::chrono::system_clock::time_point;

// The date in an ICU pattern ("yyyy-MM-dd_HH-mm-ss", "d MMMM yyyy HH:mm") with a fixed locale
// ("en_US_POSIX", "tr_TR"), in the given time zone ID or, when absent, the process's (TZ).
// Fractions below the pattern's precision are dropped, not rounded.
std::string formatDate(Time date, std::string_view pattern, std::string_view locale,
                       std::optional<std::string_view> timeZone = std::nullopt);
// The strict inverse: the whole text must match the pattern and name a real date; nothing
// otherwise.
std::optional<Time> parseDate(std::string_view text, std::string_view pattern, std::string_view locale,
                              std::optional<std::string_view> timeZone = std::nullopt);

// A file's byte count for people: up to 999 "<n> bayt"; above, decimal units (1 KB = 1,000
// bytes) KB, MB, GB, TB, moving up while the value would show as 1000; from 100 on a whole number
// (halves away from zero), below one decimal with a comma: "1,5 KB", "123 KB", "5,0 GB".
std::string byteCount(int64_t bytes);

}  // namespace text
