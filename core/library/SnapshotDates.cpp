/*
 * Converts between points in time and the date texts used for snapshots. Writing drops to whole
 * seconds, splits them into calendar parts in local time or UTC, and prints. Reading runs the
 * other way: readFields checks separators, digits and the calendar, toTM rebases the parts, the C
 * library turns them into seconds, and representable guards the conversion back to the clock's
 * type. The local-time paths call tzset first, so a changed TZ takes effect. A text that fails a
 * check gives nothing instead of an exception.
 */
#include "core/library/SnapshotDates.h"

#include <cstdio>
#include <ctime>

namespace kelto::snapshotdate {
namespace {

// Written out rather than taken from the C library's locale data, which this machine may lack.
constexpr const char* turkishMonths[12] = {"Ocak",    "Şubat",   "Mart",  "Nisan", "Mayıs", "Haziran",
                                           "Temmuz",  "Ağustos", "Eylül", "Ekim",  "Kasım", "Aralık"};

std::tm localParts(SnapshotTime date) {
  // Flooring matters before 1970: half a second before the epoch becomes -1, which is 23:59:59
  // UTC, where truncation would round it up to 0.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(date));
  std::tm parts{};
  ::tzset();
  ::localtime_r(&seconds, &parts);
  return parts;
}

// Reads `count` digits at `at`; -1 when any is not a digit.
int digits(std::string_view text, size_t at, size_t count) {
  // The caller must ensure that at + count lies within the text; no bounds are checked here. With
  // at most four digits the value can't overflow.
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

struct Fields {
  int year, month, day, hour, minute, second;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid(const Fields& f) {
  static constexpr int monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes monthDays. The lower bounds also catch the -1 that
  // digits returns for a non-digit.
  if (f.year < 0 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  int days = monthDays[f.month - 1] + (f.month == 2 && isLeap(f.year) ? 1 : 0);
  return f.day <= days && f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 &&
         f.second <= 59;
}

// "yyyy?MM?dd?HH?mm?ss" with the given separators at positions 4, 7, 10, 13, 16.
std::optional<Fields> readFields(std::string_view text, const char separators[5]) {
  if (text.size() < 19) return std::nullopt;
  static constexpr size_t at[5] = {4, 7, 10, 13, 16};
  for (int i = 0; i < 5; ++i)
    if (text[at[i]] != separators[i]) return std::nullopt;
  Fields f{digits(text, 0, 4), digits(text, 5, 2),  digits(text, 8, 2),
           digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2)};
  if (!valid(f)) return std::nullopt;
  return f;
}

std::tm toTM(const Fields& f) {
  std::tm parts{};
  // struct tm counts years from 1900 and months from 0, so 5 March 2025 becomes 125, 2, 5.
  parts.tm_year = f.year - 1900;
  parts.tm_mon = f.month - 1;
  parts.tm_mday = f.day;
  parts.tm_hour = f.hour;
  parts.tm_min = f.minute;
  parts.tm_sec = f.second;
  return parts;
}

// The clock counts nanoseconds in 64 bits (about 1678 to 2262): a date past that would wrap.
bool representable(std::time_t seconds) {
  constexpr auto limit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  return seconds < limit && seconds > -limit;
}

}  // namespace

std::string stamp(SnapshotTime date) {
  std::tm p = localParts(date);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d_%02d-%02d-%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                p.tm_hour, p.tm_min, p.tm_sec);
  return text;
}

std::optional<SnapshotTime> parseStamp(std::string_view text) {
  // readFields accepts text after the nineteenth character, so the exact length is tested here.
  if (text.size() != 19) return std::nullopt;
  auto fields = readFields(text, "--_--");
  if (!fields) return std::nullopt;
  std::tm parts = toTM(*fields);
  // With -1 mktime works out for itself whether summer time applied on that date; the 0 left by
  // toTM would claim standard time and shift summer stamps.
  parts.tm_isdst = -1;
  ::tzset();
  std::time_t seconds = ::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1) && !(parts.tm_year == 69 && parts.tm_mon == 11)) return std::nullopt;
  if (!representable(seconds)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::string turkish(SnapshotTime date) {
  std::tm p = localParts(date);
  char text[64];
  std::snprintf(text, sizeof text, "%d %s %04d %02d:%02d", p.tm_mday, turkishMonths[p.tm_mon], p.tm_year + 1900,
                p.tm_hour, p.tm_min);
  return text;
}

std::string iso8601(SnapshotTime date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm p{};
  ::gmtime_r(&seconds, &p);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                p.tm_hour, p.tm_min, p.tm_sec);
  return text;
}

std::optional<SnapshotTime> parseISO8601(std::string_view text) {
  auto fields = readFields(text, "--T::");
  if (!fields) return std::nullopt;
  std::string_view zone = text.substr(19);
  int offsetMinutes = 0;
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
    if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
    offsetMinutes = (hours * 60 + minutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm parts = toTM(*fields);
  // The zone's offset is subtracted to reach UTC: 14:07:09+03:00 has offsetMinutes 180 and becomes
  // 11:07:09Z. timegm ignores the process's time zone.
  std::time_t seconds = ::timegm(&parts) - static_cast<std::time_t>(offsetMinutes) * 60;
  if (!representable(seconds)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace kelto::snapshotdate
