// The checks before a configuration is stored, the resolution rule and share-name suggestions.
#include <gtest/gtest.h>

#include "core/library/VMConfig.h"

namespace kelto {
namespace {

// A name is all the defaults lack to pass validation, so each row below can break one thing and be
// sure that its message comes from that change.
VMConfig valid() {
  VMConfig c;
  c.name = "Win";
  return c;
}

struct ValidationCase {
  const char* label;
  std::function<void(VMConfig&)> change;
  // No value means the configuration is accepted. The bare network prefix is a marker: the loop
  // then checks only how the message begins.
  std::optional<std::string> message;
};

// Validation reports the first problem it meets, so an empty name hides cpus 0. Blankness is
// judged on the trimmed name, but the leading dot on the name as typed, so " .x" passes. Pause
// minutes count only while autoPause is on, whereas both keep counts are checked even when their
// feature is off.
TEST(VMConfigValidationTest, ChecksInOrderWithTheirMessages) {
  // The trailing space belongs to the message, where the offending name follows directly in
  // brackets.
  const std::string folderChars = "\\ / : * ? \" < > | [ ] = ; , + ";
  const std::vector<ValidationCase> cases = {
      {"valid", [](VMConfig&) {}, std::nullopt},
      {"spaces only", [](VMConfig& c) { c.name = " \t "; }, "Ad boş olamaz."},
      {"no-break spaces only", [](VMConfig& c) { c.name = "\u00a0\u2003"; }, "Ad boş olamaz."},
      {"slash", [](VMConfig& c) { c.name = "a/b"; }, "Ad '/' içeremez ve '.' ile başlayamaz."},
      {"leading dot", [](VMConfig& c) { c.name = ".hidden"; }, "Ad '/' içeremez ve '.' ile başlayamaz."},
      {"space then dot", [](VMConfig& c) { c.name = " .x"; }, std::nullopt},
      {"NUL", [](VMConfig& c) { c.name = std::string("Win\0x", 5); }, "Ad denetim karakteri içeremez."},
      {"line feed", [](VMConfig& c) { c.name = "Win\nFake"; }, "Ad denetim karakteri içeremez."},
      {"C1 control", [](VMConfig& c) { c.name = "Win\u0085"; }, "Ad denetim karakteri içeremez."},
      {"invalid UTF-8", [](VMConfig& c) { c.name = "Win\xff"; }, "Ad denetim karakteri içeremez."},
      {"bad name hides bad cpus", [](VMConfig& c) { c.name = ""; c.cpus = 0; }, "Ad boş olamaz."},
      {"cpus 0", [](VMConfig& c) { c.cpus = 0; }, "CPU sayısı 1–8 arasında olmalı."},
      {"cpus 9", [](VMConfig& c) { c.cpus = 9; }, "CPU sayısı 1–8 arasında olmalı."},
      {"cpus 1", [](VMConfig& c) { c.cpus = 1; }, std::nullopt},
      {"cpus 8", [](VMConfig& c) { c.cpus = 8; }, std::nullopt},
      {"memory 511", [](VMConfig& c) { c.memoryMB = 511; }, "Bellek en az 512 MB olmalı."},
      {"memory 512", [](VMConfig& c) { c.memoryMB = 512; }, std::nullopt},
      {"empty disk", [](VMConfig& c) { c.diskPath = ""; }, "Disk yolu boş olamaz."},
      {"disk of one space", [](VMConfig& c) { c.diskPath = " "; }, std::nullopt},
      {"bad resolution", [](VMConfig& c) { c.resolution = "1920 x 1080"; },
       "Çözünürlük GENİŞLİKxYÜKSEKLİK biçiminde olmalı (ör. 1920x1080)."},
      {"folder without name", [](VMConfig& c) { c.sharedFolders = {{" ", "/x", false, true}}; },
       "Paylaşılan klasör adı boş olamaz."},
      {"folder name forbidden", [](VMConfig& c) { c.sharedFolders = {{"a:b", "/x", false, false}}; },
       "Paylaşılan klasör adı şu karakterleri içeremez: " + folderChars + "(a:b)"},
      {"profile share reserved", [](VMConfig& c) {
         c.sharedProfile = true;
         // Trimming and ignoring case turn "home " into the reserved Home. The profile has to be
         // on for this, and the folder enabled.
         c.sharedFolders = {{"home ", "/x", false, true}};
       }, "'Home' adı ortak profil için ayrılmıştır; paylaşılan klasörü yeniden adlandırın."},
      {"port forwards", [](VMConfig& c) { c.portForwards = "tcp:x:80"; }, "Ağ: "},
      {"loopback", [](VMConfig& c) { c.hostLoopback = "some"; }, "Ağ: "},
      {"snapshot hours 168", [](VMConfig& c) { c.autoSnapshotHours = 168; }, std::nullopt},
      {"snapshot hours 169", [](VMConfig& c) { c.autoSnapshotHours = 169; },
       "Otomatik anlık görüntü aralığı 0–168 saat arasında olmalı."},
      {"snapshot hours -1", [](VMConfig& c) { c.autoSnapshotHours = -1; },
       "Otomatik anlık görüntü aralığı 0–168 saat arasında olmalı."},
      {"pause minutes 0 while off", [](VMConfig& c) { c.autoPauseMinutes = 0; }, std::nullopt},
      {"pause minutes 0 while on", [](VMConfig& c) { c.autoPause = true; c.autoPauseMinutes = 0; },
       "Otomatik duraklatma süresi 1–240 dakika arasında olmalı."},
      {"pause minutes 241", [](VMConfig& c) { c.autoPause = true; c.autoPauseMinutes = 241; },
       "Otomatik duraklatma süresi 1–240 dakika arasında olmalı."},
      {"keep 0 without snapshots", [](VMConfig& c) { c.autoSnapshotKeep = 0; },
       "Tutulacak otomatik anlık görüntü sayısı 1–50 arasında olmalı."},
      {"guard keep 51 while guard off", [](VMConfig& c) { c.updateGuard = false; c.updateGuardKeep = 51; },
       "Tutulacak güncelleme öncesi görüntü sayısı 1–50 arasında olmalı."},
  };
  for (const auto& row : cases) {
    VMConfig c = valid();
    row.change(c);
    auto got = c.validationError();
    if (!row.message) {
      EXPECT_EQ(got, std::nullopt) << row.label;
    } else if (*row.message == "Ağ: ") {
      // The network texts are the rule parser's own; only the prefix is this check's.
      ASSERT_TRUE(got) << row.label;
      // Searching backwards from position 0 can match only at the very start, so this is a
      // starts-with test.
      EXPECT_EQ(got->rfind("Ağ: ", 0), 0u) << row.label << ": " << *got;
      // The prefix is five bytes long, as ğ takes two in UTF-8; anything longer shows that the
      // parser's own text follows.
      EXPECT_GT(got->size(), 5u) << row.label;
    } else {
      // Compares two optionals, so a configuration that is wrongly accepted fails here as well.
      EXPECT_EQ(got, row.message) << row.label;
    }
  }
}

// Width runs from 640 to 8192 and height from 480 to 8192, both ends included. Empty pieces around
// an x are ignored, so "x1920xx1080x" still has two numbers, while "0x1920x1080" has three and
// fails. A plus sign is accepted, spaces are not, and a number too large to hold gives false.
TEST(VMConfigValidationTest, ResolutionRule) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"640x480", true},   {"8192x8192", true},    {"639x480", false},     {"640x479", false},
      {"8193x1080", false}, {"1920x1080x2", false}, {"1920 x 1080", false}, {"", false},
      {"x1920xx1080x", true}, {"1920X1080", true},  {"+1920x1080", true},   {"1920x-1080", false},
      {"0x1920x1080", false}, {"1920x1080.0", false}, {"99999999999999999999x1080", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(VMConfig::isValidResolution(text), ok) << text;
}

TEST(VMConfigValidationTest, SharedFolderRules) {
  auto error = [](std::vector<VMSharedFolder> f) { return VMConfig::sharedFoldersError(f); };
  EXPECT_EQ(error({}), std::nullopt);
  // Names are compared trimmed and without regard to case, and a disabled folder still takes part.
  // The message shows the second name in its trimmed form.
  EXPECT_EQ(error({{"Belgeler", "/a", false, true}, {"belgeler ", "/b", false, false}}),
            "Aynı adla iki paylaşılan klasör olamaz: belgeler");
  // A folder without a Mac folder fails before a later folder is looked at.
  EXPECT_EQ(error({{"A", " ", false, true}, {"", "/b", false, true}}), "A için Mac klasörü seçilmedi.");
  // 80 user-perceived characters pass, 81 fail; a letter with a combining mark counts once.
  std::string eighty;
  // Each round adds one visible letter made of two code points and three bytes. The result is 240
  // bytes long yet counts as 80, so a limit on bytes or code points would wrongly refuse it.
  for (int i = 0; i < 80; ++i) eighty += "e\u0301";
  EXPECT_EQ(error({{eighty, "/a", false, true}}), std::nullopt);
  EXPECT_EQ(error({{eighty + "x", "/a", false, true}}), "Paylaşılan klasör adı çok uzun: " + eighty + "x");
  // The explicit length keeps the NUL and the b after it; a plain literal would end at the NUL and
  // pass as "a".
  EXPECT_EQ(error({{std::string("a\0b", 3), "/a", false, true}}), "Paylaşılan klasör adı denetim karakteri içeremez.");
  EXPECT_EQ(error({{"a\tb", "/a", false, true}}), "Paylaşılan klasör adı denetim karakteri içeremez.");
}

TEST(VMConfigValidationTest, ProfileReservesHomeAndMac) {
  VMConfig c = valid();
  c.sharedProfile = true;
  c.sharedFolders = {{"home", "/x", false, false}};
  EXPECT_EQ(c.sharedProfileError(), std::nullopt) << "disabled folders may carry a reserved name";
  c.sharedFolders[0].enabled = true;
  EXPECT_EQ(c.sharedProfileError(), "'Home' adı ortak profil için ayrılmıştır; paylaşılan klasörü yeniden adlandırın.");
  // The profile is still on, but with nothing to share it needs no Home share, so the name becomes
  // free.
  c.sharedProfileFolders.clear();
  EXPECT_EQ(c.sharedProfileError(), std::nullopt) << "no folders and no full home: Home is free";
  // A full home needs the share even while the folder list is empty, so the name is reserved
  // again.
  c.sharedProfileFullHome = true;
  EXPECT_TRUE(c.sharedProfileError());
  c = valid();
  // Starting from a fresh configuration shows that sharing all Mac files reserves Mac by itself,
  // with sharedProfile off.
  c.shareAllMacFiles = true;
  c.sharedFolders = {{"MAC", "/x", false, true}};
  EXPECT_EQ(c.sharedProfileError(), "'Mac' adı ortak profil için ayrılmıştır; paylaşılan klasörü yeniden adlandırın.");
}

TEST(VMConfigValidationTest, SuggestedShareNames) {
  // Forbidden characters become underscores, and a name with nothing else left falls back to a
  // fixed word. Taken names are matched without case: "my_files" and "My_Files 2" lead to
  // "My_Files 3". The cut at 70 characters leaves room for a number below the limit of 80. The
  // control character row joins two literals because \x would swallow the b as another hex digit.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
      {"/Users/a/My:Files", {}, "My_Files"},
      {"/Users/a/My:Files", {"my_files", "My_Files 2"}, "My_Files 3"},
      {"/Users/a/_", {}, "Paylaşım"},
      {"/Users/a/   ", {}, "Paylaşım"},
      {"/Users/a/Kod/", {}, "Kod"},
      {"/Users/a/Ödev", {"ödev"}, "Ödev 2"},
      {"/x/a*b?c", {}, "a_b_c"},
      {std::string("/x/a\x01") + "b", {}, "a_b"},
      {"/x/" + std::string(75, 'k'), {}, std::string(70, 'k')},
  };
  for (const auto& [path, existing, expected] : cases) {
    std::string got = VMConfig::suggestedShareName(path, existing);
    EXPECT_EQ(got, expected) << path;
    // Whatever it suggests passes the folder checks.
    EXPECT_EQ(VMConfig::sharedFoldersError({{got, "/x", false, true}}), std::nullopt) << got;
  }
}

}  // namespace
}  // namespace kelto
