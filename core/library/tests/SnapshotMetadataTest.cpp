// Snapshot folder names, their dates under different time zones, "snapshot.json", the marker
// and the rules for names and notes.
#include <gtest/gtest.h>

#include "core/library/SnapshotInfo.h"
#include "core/library/tests/SnapshotTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Checks the text and disk formats snapshots rely on, mostly through tables that pair an input
// with its exact result, where an empty optional means refused or absent. Folder stamps are local
// wall-clock time while the stored creation date is UTC, so zone-dependent tests hold a
// ScopedTimeZone, which changes TZ for the whole process and restores it on leaving scope.
// Expected moments come from utc(), which ignores that zone. Tests that need a bundle build it in
// their own scratch directory, so they share no files.
TEST(SnapshotDatesTest, StampAndTitleFollowTheLocalZone) {
  struct Case {
    const char* zone;
    const char* stamp;
    const char* turkish;
  };
  // 2025-03-05 11:07:09 UTC; in February-March the months' names and a day change both show.
  const Case cases[] = {
      {"Europe/Istanbul", "2025-03-05_14-07-09", "5 Mart 2025 14:07"},
      {"America/New_York", "2025-03-05_06-07-09", "5 Mart 2025 06:07"},
      {"Pacific/Kiritimati", "2025-03-06_01-07-09", "6 Mart 2025 01:07"},
  };
  // The 999 ms show that stamp and title cut the fraction instead of rounding: 11:07:09.999 still
  // ends in 09, and reading the stamp back gives the whole second.
  SnapshotTime moment = utc(2025, 3, 5, 11, 7, 9) + std::chrono::milliseconds(999);
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(snapshotdate::stamp(moment), c.stamp) << c.zone;
    EXPECT_EQ(SnapshotNaming::formatted(moment), c.turkish) << c.zone;
    // Reading must happen in the zone that wrote the stamp. Kiritimati is 14 hours ahead, so
    // 01:07:09 on 6 March goes back to 11:07:09 UTC on 5 March.
    EXPECT_EQ(snapshotdate::parseStamp(c.stamp), utc(2025, 3, 5, 11, 7, 9)) << c.zone;
    VMSnapshot snapshot(std::string(c.stamp) + "-otomatik", "/x");
    EXPECT_EQ(snapshot.date(), utc(2025, 3, 5, 11, 7, 9)) << c.zone;
  }
}

TEST(SnapshotDatesTest, EveryTurkishMonth) {
  ScopedTimeZone zone("UTC");
  const char* months[] = {"Ocak",   "Şubat",   "Mart",  "Nisan", "Mayıs", "Haziran",
                          "Temmuz", "Ağustos", "Eylül", "Ekim",  "Kasım", "Aralık"};
  // Day 9 stays unpadded while 08:05 keeps its zeros.
  for (int month = 1; month <= 12; ++month)
    EXPECT_EQ(SnapshotNaming::formatted(utc(2024, month, 9, 8, 5, 0)), "9 " + std::string(months[month - 1]) + " 2024 08:05");
}

TEST(SnapshotDatesTest, StampReaderIsStrict) {
  ScopedTimeZone zone("UTC");
  // Calendar fields need checks of their own, since C time functions would turn 31 April into 1
  // May. "+9" is two characters a lenient number parser would accept, and "not a stamp at all!"
  // has the 19 characters of a real stamp, so length alone proves nothing.
  for (const char* bad : {"2025-03-05_14-07-0", "2025-03-05 14-07-09", "2025-13-05_14-07-09", "2025-04-31_14-07-09",
                          "2025-02-29_00-00-00", "2025-03-05_24-00-00", "2025-03-05_14-60-09", "2025-03-05_14-07-+9",
                          "not a stamp at all!", "",
                          // Folder names with a year the clock cannot hold.
                          "5022-03-05_14-07-09", "1600-01-01_00-00-00"})
    EXPECT_FALSE(snapshotdate::parseStamp(bad)) << bad;
  EXPECT_EQ(snapshotdate::parseStamp("2024-02-29_23-59-59"), utc(2024, 2, 29, 23, 59, 59));
  EXPECT_FALSE(VMSnapshot("Benim görüntüm-otomatik", "/x").date());
}

TEST(SnapshotDatesTest, InternetDateTimeReaderIsStrict) {
  // The writer drops the half second, because the reader below refuses fractions and could not
  // load them again.
  EXPECT_EQ(snapshotdate::iso8601(utc(2025, 3, 5, 14, 7, 9) + std::chrono::milliseconds(500)), "2025-03-05T14:07:09Z");
  struct Case {
    const char* text;
    std::optional<SnapshotTime> expected;
  };
  // Offsets are subtracted to reach UTC: 17:07:09+03:00 and 09:37:09-04:30 both mean 14:07:09Z. No
  // zone is set here because accepted texts carry their own, and one without it is refused rather
  // than taken as local.
  const Case cases[] = {
      {"2025-03-05T14:07:09Z", utc(2025, 3, 5, 14, 7, 9)},
      {"2025-03-05T17:07:09+03:00", utc(2025, 3, 5, 14, 7, 9)},
      {"2025-03-05T09:37:09-04:30", utc(2025, 3, 5, 14, 7, 9)},
      {"2025-03-05T14:07:09.5Z", std::nullopt},
      {"2025-03-05T14:07:09", std::nullopt},
      {"2025-03-05 14:07:09Z", std::nullopt},
      {"2025-03-05T14:07:09z", std::nullopt},
      {"2025-03-05T14:07:09+0300", std::nullopt},
      {"2025-03-05T14:07:09Z ", std::nullopt},
      {"2025-02-30T14:07:09Z", std::nullopt},
      {"1741183629", std::nullopt},
      {"5022-03-05T14:07:09Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshotdate::parseISO8601(c.text), c.expected) << c.text;
}

TEST(SnapshotListingTest, NewestFirstFoldersOnly) {
  base::testing::ScratchDir dir("kelto-snapshots");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  EXPECT_TRUE(bundle.snapshots().empty());
  // Two names differ only in the case of one letter, so the scratch directory must be on a
  // case-sensitive file system; otherwise they would share one folder and the list would be short.
  for (const char* name : {"2025-03-05_14-07-09", "2025-03-05_14-07-09-otomatik", "2025-03-06_08-00-00-guncelleme",
                           "2025-03-05_14-07-09-Otomatik"})
    makeSnapshotFolder(bundle, name);
  // The marker is a plain file beside the snapshot folders, and the listing has to skip it.
  writeFile(bundle.snapshotsURL() + "/.current", "2025-03-05_14-07-09");
  std::vector<std::string> names;
  for (const auto& s : bundle.snapshots()) {
    names.push_back(s.name);
    EXPECT_EQ(s.url, bundle.snapshotsURL() + "/" + s.name);
  }
  // The order matches descending byte order of the names: "o" is above "O", and the bare stamp
  // comes last of the three because it is a prefix of the other two.
  EXPECT_EQ(names, (std::vector<std::string>{"2025-03-06_08-00-00-guncelleme", "2025-03-05_14-07-09-otomatik",
                                             "2025-03-05_14-07-09-Otomatik", "2025-03-05_14-07-09"}));
  EXPECT_TRUE(VMSnapshot("2025-03-05_14-07-09-otomatik", "").isAutomatic());
  EXPECT_FALSE(VMSnapshot("2025-03-05_14-07-09-Otomatik", "").isAutomatic());
  EXPECT_TRUE(VMSnapshot("2025-03-06_08-00-00-guncelleme", "").isUpdateGuard());
}

TEST(SnapshotInfoTest, RoundTripAndStrictReading) {
  SnapshotInfo info{"Temiz kurulum", "satır 1\nsatır 2", utc(2025, 3, 5, 14, 7, 9), "2025-03-01_10-00-00"};
  // Keys come out sorted with two-space indents and no final newline, and the unset diskBytes is
  // left out. The comparison is exact, so any change of layout shows here.
  EXPECT_EQ(info.encode(), "{\n  \"createdAt\": \"2025-03-05T14:07:09Z\",\n  \"displayName\": \"Temiz kurulum\",\n"
                           "  \"notes\": \"satır 1\\nsatır 2\",\n  \"parent\": \"2025-03-01_10-00-00\"\n}");
  EXPECT_EQ(SnapshotInfo::decode(info.encode()), info);
  // Notes are written even when empty; the other unset fields leave no key.
  EXPECT_EQ(SnapshotInfo{}.encode(), "{\n  \"notes\": \"\"\n}");

  struct Case {
    const char* json;
    std::optional<SnapshotInfo> expected;
  };
  // Missing and null fields both read as unset, with notes becoming "", and unknown keys are
  // ignored. One field of the wrong type, a date outside the strict form or a negative or
  // fractional size refuses the whole object, so no half-read metadata comes back.
  const Case cases[] = {
      {R"({"notes":"n"})", SnapshotInfo{std::nullopt, "n", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"notes":null,"displayName":null,"parent":null,"createdAt":null,"extra":[1]})", SnapshotInfo{}},
      {R"({})", SnapshotInfo{}},
      {R"({"displayName":"A","createdAt":"2025-03-05T14:07:09.250Z"})", std::nullopt},
      {R"({"displayName":"A","createdAt":"2025-03-05T14:07:09"})", std::nullopt},
      {R"({"displayName":"A","parent":7})", std::nullopt},
      {R"({"notes":["x"]})", std::nullopt},
      {R"(["notes"])", std::nullopt},
      {R"({"notes":"n")", std::nullopt},
      {"", std::nullopt},
      {R"({"notes":"","diskBytes":4194304})", SnapshotInfo{std::nullopt, "", std::nullopt, std::nullopt, 4194304}},
      {R"({"notes":"","diskBytes":null})", SnapshotInfo{}},
      {R"({"notes":"","diskBytes":-1})", std::nullopt},
      {R"({"notes":"","diskBytes":1.5})", std::nullopt},
      {R"({"notes":"","diskBytes":"4194304"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapshotInfo::decode(c.json), c.expected) << c.json;
  SnapshotInfo sized;
  sized.diskBytes = 1 << 20;
  EXPECT_EQ(sized.encode(), "{\n  \"diskBytes\": 1048576,\n  \"notes\": \"\"\n}");
}

TEST(SnapshotInfoTest, EntryTitlesAndBadgesUnderTwoZones) {
  base::testing::ScratchDir dir("kelto-snapshots");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  makeSnapshotFolder(bundle, "2025-03-05_14-07-09-otomatik");
  // A blank display name counts as none, so the title falls back to the date: 05:00 UTC is 08:00
  // in Istanbul and 00:00 in New York.
  makeSnapshotFolder(bundle, "2025-03-06_08-00-00-guncelleme", R"({"displayName":"   ","notes":"x","createdAt":"2025-03-06T05:00:00Z"})");
  makeSnapshotFolder(bundle, "2025-03-07_09-00-00",
                     R"({"displayName":"  Sürücüler \n","notes":"","createdAt":"2025-03-07T06:30:00Z"})");
  makeSnapshotFolder(bundle, "elle-adlandirilmis");
  makeSnapshotFolder(bundle, "2025-03-04_10-00-00", R"({"displayName":"Gizli","createdAt":"2025-03-04T10:00:00.1Z"})");

  struct Row {
    const char* zone;
    std::vector<std::string> titles;  // in listing order
  };
  const Row rows[] = {
      {"Europe/Istanbul",
       {"elle-adlandirilmis", "Sürücüler", "6 Mart 2025 08:00", "5 Mart 2025 14:07", "4 Mart 2025 10:00"}},
      // The folder date is read and shown in the same zone; the stored date is UTC and moves.
      {"America/New_York",
       {"elle-adlandirilmis", "Sürücüler", "6 Mart 2025 00:00", "5 Mart 2025 14:07", "4 Mart 2025 10:00"}},
  };
  for (const auto& row : rows) {
    ScopedTimeZone zone(row.zone);
    auto entries = bundle.snapshotEntries();
    // Stops the test on a wrong count, before the loop can index past the five expected titles.
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].title(), row.titles[i]) << row.zone << " " << i;
  }
  ScopedTimeZone zone("Europe/Istanbul");
  auto entries = bundle.snapshotEntries();
  // The stored date wins over the folder's: 09:00 in Istanbul would be 06:00 UTC, not 06:30.
  EXPECT_EQ(entries[1].date(), utc(2025, 3, 7, 6, 30, 0));
  EXPECT_TRUE(entries[1].hasCustomTitle());
  EXPECT_FALSE(entries[2].hasCustomTitle());
  EXPECT_EQ(entries[2].notes(), "x");
  EXPECT_FALSE(entries[0].date());
  EXPECT_FALSE(entries[4].info) << "a bad date refuses the whole file, its display name too";
  std::vector<std::string> badges;
  for (const auto& e : entries) badges.push_back(e.badge());
  // Badges follow the folder suffix, so a hand-named folder and one with refused metadata both
  // still get "Elle".
  EXPECT_EQ(badges, (std::vector<std::string>{"Elle", "Elle", "Güncelleme", "Otomatik", "Elle"}));
  EXPECT_EQ(entries[3].thumbnailURL(), bundle.snapshotsURL() + "/2025-03-05_14-07-09-otomatik/preview.png");
  EXPECT_EQ(SnapshotNaming::defaultTitle("x", std::nullopt), "x");
}

TEST(SnapshotMarkerTest, MarkerAndItsFallback) {
  base::testing::ScratchDir dir("kelto-snapshots");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  EXPECT_EQ(bundle.currentSnapshotName(), std::nullopt);
  makeSnapshotFolder(bundle, "2025-03-05_14-07-09");
  makeSnapshotFolder(bundle, "2025-03-06_14-07-09");
  struct Case {
    std::optional<std::string> marker;  // nothing: no file
    std::optional<std::string> current;
  };
  // A missing marker, an unknown name and bytes that are not UTF-8 fall back to the newest
  // snapshot. An empty or blank marker is different: it states that there is no current snapshot.
  const Case cases[] = {
      {std::nullopt, "2025-03-06_14-07-09"},
      {"2025-03-05_14-07-09", "2025-03-05_14-07-09"},
      {" 2025-03-05_14-07-09\n", "2025-03-05_14-07-09"},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"2025-01-01_00-00-00", "2025-03-06_14-07-09"},
      {"\xff\xfe", "2025-03-06_14-07-09"},
  };
  for (const auto& c : cases) {
    ::unlink(bundle.currentSnapshotMarkerURL().c_str());
    if (c.marker) writeFile(bundle.currentSnapshotMarkerURL(), *c.marker);
    EXPECT_EQ(bundle.currentSnapshotName(), c.current) << c.marker.value_or("<none>");
  }
  bundle.setCurrentSnapshotName("2025-03-05_14-07-09");
  EXPECT_EQ(readFile(bundle.currentSnapshotMarkerURL()), "2025-03-05_14-07-09");
  // Clearing leaves an empty file instead of removing it, since a missing marker would make the
  // newest snapshot current again.
  bundle.setCurrentSnapshotName(std::nullopt);
  EXPECT_EQ(readFile(bundle.currentSnapshotMarkerURL()), "");
  EXPECT_EQ(bundle.currentSnapshotName(), std::nullopt);
}

TEST(SnapshotNamingTest, NameAndNotesRules) {
  // Each cluster takes 11 bytes, so this name has 704 bytes and 192 code points but counts as 64
  // characters.
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += "\U0001F469\u200D\U0001F4BB";  // one cluster of three code points
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // The name is trimmed first, then checked for being empty, for length and last for line breaks.
  // So 64 letters with outer spaces pass, while 64 letters, a break and "b" make 66 characters and
  // report the length.
  const Case cases[] = {
      {"   ", "Ad boş olamaz."},
      {"\n\t ", "Ad boş olamaz."},
      {std::string(64, 'a'), std::nullopt},
      {std::string(65, 'a'), "Ad en fazla 64 karakter olabilir."},
      {"  " + std::string(64, 'a') + " \n", std::nullopt},
      {"ilk\nikinci", "Ad satır sonu içeremez."},
      {"ilk\u2028ikinci", "Ad satır sonu içeremez."},
      {std::string(64, 'a') + "\n" + "b", "Ad en fazla 64 karakter olabilir."},
      {emoji64, std::nullopt},
      {emoji64 + "x", "Ad en fazla 64 karakter olabilir."},
  };
  for (const auto& c : cases) EXPECT_EQ(SnapshotNaming::nameError(c.name), c.error) << c.name;
  EXPECT_EQ(SnapshotNaming::notesError(std::string(2000, 'n')), std::nullopt);
  // Notes are not trimmed before counting: 1999 letters and two line breaks make 2001.
  EXPECT_EQ(SnapshotNaming::notesError(std::string(1999, 'n') + "\n\n"), "Açıklama en fazla 2000 karakter olabilir.");
  EXPECT_EQ(SnapshotNaming::notesError(""), std::nullopt);
}

}  // namespace
}  // namespace kelto
