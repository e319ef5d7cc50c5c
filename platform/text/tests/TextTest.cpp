/*
 * Pins down the text functions through GoogleTest cases, mostly tables of inputs and expected
 * results run through one loop. Each loop streams its input into the failure message, so a broken
 * row can be told from its neighbours. The cases share no data, but the date test changes the
 * process's TZ variable and has to put it back. The last test calls three of the functions from
 * eight threads at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/Text.h"

namespace text {
namespace {

using namespace std::chrono;

// Builds the expected instants without the code under test: the calendar day counts from the epoch
// in UTC, then the clock time is added. The fields are not checked, so an hour of 25 would run on
// into the next day.
Time utc(int y, int mo, int d, int h, int mi, int s) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST(TextTest, StandardOrderIgnoresCaseAndComparesDigitRunsByValue) {
  std::vector<std::string> names = {"vm 10", "VM 2", "Ubuntu", "ubuntu 1", "VM 1", "Écran", "ecran", "a"};
  // The comparison returns a signed number, while the sort needs a strict "comes before", hence
  // the test for below zero.
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return standardCompare(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ecran", "Écran", "Ubuntu", "ubuntu 1", "VM 1", "VM 2", "vm 10"}));
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"Windows", "windows", 0},   // case alone is no difference
      {"x9", "x10", -1},           // digits by value
      {"x010", "x10", 0},          // leading zeros do not change the value
      {"e", "é", -1},              // accents count
      {"", "a", -1},
      {"\xff", "\xff", 0},         // ill-formed bytes are compared, not trusted
  };
  for (const auto& c : cases) {
    int r = standardCompare(c.a, c.b);
    // Only the sign of the result is promised, so it is folded to -1, 0 or 1 first: a result of -7
    // gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
    // Swapping the arguments must not make the order contradict itself: for "x9" and "x10" the
    // swapped call is positive, its negation is not above zero, and neither is the sign -1.
    EXPECT_EQ(-standardCompare(c.b, c.a) > 0, c.sign > 0) << c.b << " / " << c.a;
  }
}

TEST(TextTest, ContainsIgnoresCaseAndDiacritics) {
  struct Case {
    const char* text;
    const char* part;
    bool found;
  } cases[] = {
      {"Göktürk Ünlü", "gokturk", true}, {"Göktürk Ünlü", "UNLU", true}, {"Ubuntu 24.04", "ubuntu", true},
      {"Çalışma", "calısma", true},      {"Windows 11", "windows 10", false}, {"abc", "", true},
      {"", "a", false},                  {"ab", "abc", false},               {"x\xffy", "y", true},
  };
  // The dotless ı in "calısma" is matched by the same letter in "Çalışma"; only the ç and ş rely
  // on diacritics being ignored.
  for (const auto& c : cases) EXPECT_EQ(standardContains(c.text, c.part), c.found) << c.text << " ∋ " << c.part;
}

TEST(TextTest, GraphemesAreUserPerceivedCharacters) {
  struct Case {
    const char* text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                                  // e + combining acute
      {"\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7", 1},           // a regional-indicator flag
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},  // woman, ZWJ, laptop
      {"\r\n", 1},
      {"ş\xff", 2},  // an ill-formed byte counts as one character
  };
  // Counts are of clusters, not bytes or code points: the flag is eight bytes and two code points,
  // yet counts as 1.
  for (const auto& c : cases) EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
}

TEST(TextTest, GraphemesCutTheTextIntoItsCharacters) {
  EXPECT_EQ(graphemes(""), std::vector<std::string>{});
  EXPECT_EQ(graphemes("ab"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(graphemes("e\xCC\x81x\r\n"), (std::vector<std::string>{"e\xCC\x81", "x", "\r\n"}));
  EXPECT_EQ(graphemes("\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7!"),
            (std::vector<std::string>{"\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7", "!"}));
  // The ill-formed byte comes back as the three bytes of U+FFFD, so joining the pieces need not
  // give the input bytes again.
  EXPECT_EQ(graphemes("\xff"), std::vector<std::string>{"\xEF\xBF\xBD"});
}

TEST(TextTest, CaseMappingIsFullAndLanguageNeutral) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"Setup.EXE", "setup.exe", "SETUP.EXE"},
      {"ÇALIŞ.exe", "çaliş.exe", "ÇALIŞ.EXE"},  // no Turkish dotless rule either way
      {"Straße", "straße", "STRASSE"},
      {"040904b0", "040904b0", "040904B0"},
      {"", "", ""},
  };
  // Full mapping may change the length: the six letters of "Straße" become the seven of "STRASSE",
  // so callers cannot assume equal sizes.
  for (const auto& c : cases) {
    EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
    EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
  }
}

TEST(TextTest, NameKeysTakeTheTurkishIsForOneLetter) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Debian Şişli", "DEBIAN ŞİŞLİ", true},
      {"Debian Şişli", "DEBIAN ŞIŞLI", true},
      {"Debian Şişli", "debian şışlı", true},
      {"Işık", "ışık", true},
      {"Straße", "STRASSE", true},
      {"Çalış", "C\u0327alis\u0327", true},  // decomposed letters are the same letters
      {"Debian Şişli", "Debian Sisli", false},  // the cedilla still counts
      {"Işık", "Işıl", false},
  };
  // Only the equality of two keys is checked, not their spelling, so the key's form may change as
  // long as the same names still meet.
  for (const auto& c : cases) EXPECT_EQ(nameKey(c.a) == nameKey(c.b), c.same) << c.a << " / " << c.b;
}

TEST(TextTest, DatesUseTheFixedLocaleAndTheGivenZone) {
  // The 999 milliseconds show that fractions are cut: rounding would turn the seconds from 09 into
  // 10.
  Time t = utc(2025, 3, 5, 14, 7, 9) + milliseconds(999);
  EXPECT_EQ(formatDate(t, "yyyy-MM-dd_HH-mm-ss", "en_US_POSIX", "UTC"), "2025-03-05_14-07-09");
  EXPECT_EQ(formatDate(t, "d MMMM yyyy HH:mm", "tr_TR", "UTC"), "5 Mart 2025 14:07");
  EXPECT_EQ(formatDate(utc(2025, 8, 30, 1, 2, 0), "d MMMM yyyy HH:mm", "tr_TR", "Europe/Istanbul"),
            "30 Ağustos 2025 04:02");
  // The process's zone is read at each call.
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned; afterwards
  // that pointer only tells whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead of UTC, so 14:07 reads 23:07; New York in early March is five
  // behind, which gives 09:07.
  EXPECT_EQ(formatDate(t, "HH:mm", "en_US_POSIX"), "23:07");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  EXPECT_EQ(formatDate(t, "HH:mm", "en_US_POSIX"), "09:07");
  // An unset TZ is not the same as an empty one, so it is removed again rather than set to "".
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(TextTest, DateParsingIsStrict) {
  const char* pattern = "yyyy-MM-dd_HH-mm-ss";
  EXPECT_EQ(parseDate("2025-03-05_14-07-09", pattern, "en_US_POSIX", "UTC"), utc(2025, 3, 5, 14, 7, 9));
  // The pattern has no seconds, so they come back as 0.
  EXPECT_EQ(parseDate("5 Mart 2025 14:07", "d MMMM yyyy HH:mm", "tr_TR", "UTC"), utc(2025, 3, 5, 14, 7, 0));
  // In order: month 13, 31 April, hour 25, a trailing letter, a missing time, no text at all and
  // ill-formed UTF-8.
  for (const char* bad : {"2025-13-05_14-07-09", "2025-04-31_14-07-09", "2025-03-05_25-07-09", "2025-03-05_14-07-09x",
                          "2025-03-05", "", "\xff\xfe"})
    EXPECT_FALSE(parseDate(bad, pattern, "en_US_POSIX", "UTC")) << bad;
}

TEST(TextTest, ByteCountsUseDecimalUnitsAndAComma) {
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bayt"},           {999, "999 bayt"},       {1000, "1,0 KB"},
      {1536, "1,5 KB"},        {99949, "99,9 KB"},      {99950, "100,0 KB"},
      {123456, "123 KB"},      {999949, "1000 KB"},     {999950, "1,0 MB"},
      {5000000000, "5,0 GB"},  {2500000000000, "2,5 TB"}, {INT64_MAX, "9223372 TB"},  // no unit above TB
      {-5, "-5 bayt"},
  };
  // The edges matter most: 99950 is 99.95 KB, still below 100, so it keeps its decimal and shows
  // "100,0 KB"; 999949 stays in KB, and one byte more moves to MB.
  for (const auto& c : cases) EXPECT_EQ(byteCount(c.bytes), c.text) << c.bytes;
}

TEST(TextTest, CallsFromManyThreadsAgree) {
  std::vector<std::thread> threads;
  // One int for each thread: they write to separate elements, so the counting needs no lock.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // A round adds 1 only when the three answers are all right, so a faultless thread ends at
      // exactly 200.
      for (int k = 0; k < 200; ++k)
        ok[size_t(i)] += standardCompare("VM 2", "vm 10") < 0 && standardContains("Ünlü", "un") &&
                         graphemeCount("e\xCC\x81x") == 2;
    });
  // The counters are read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, std::vector<int>(8, 200));
}

}  // namespace
}  // namespace text
