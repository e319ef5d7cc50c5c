// Guest-account provisioning over a real ISO made by xorriso, a temporary VM store and an
// in-memory secret store: the patched private copy, the roll-back of every failure, the log
// lines, and the password generator's alphabet, rules and uniformity.
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/creation/GuestCredentials.h"
#include "core/creation/tests/DiskImageTestSupport.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/VMStore.h"
#include "platform/keychain/MemorySecretStore.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using disktest::readAll;
using disktest::mustRun;
using disktest::quote;
using disktest::ScratchFolder;

// Held as a std::string so the tests can join and cut it. It is 32 characters long, the one
// password length patchISO() accepts below.
const std::string kPlaceholder = GuestCredentials::placeholder;

// Creates the parent folders first, since ofstream does not, and replaces earlier content. The
// temporary stream closes at the end of its statement, so the bytes are in the file before a test
// reads it or xorriso packs it.
void writeAll(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Counts matches that do not overlap, because the search resumes behind the whole match. The
// needle must not be empty, or the position would never advance.
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

// An ISO 9660 image whose answer files carry the placeholder `times` times in all.
fs::path makeSetupISO(const fs::path& dir, int times, const std::string& name = "kelto-setup-d1.iso") {
  fs::path tree = dir / ("tree" + std::to_string(times));
  writeAll(tree / "README.TXT", "kurulum verisi\n");
  // One placeholder per file, so `times` is also the number of answer files. The upper-case 8.3
  // names fit plain ISO 9660, which lets the tests find them unchanged after extraction.
  for (int i = 0; i < times; ++i)
    writeAll(tree / ("ANSWER" + std::to_string(i) + ".XML"), "<Password><Value>" + kPlaceholder + "</Value></Password>\n");
  fs::path iso = dir / name;
  // ISO 9660 stores file contents uncompressed, so each placeholder appears byte for byte in the
  // image and can be found by a plain search.
  mustRun("xorriso -as mkisofs -quiet -V KELTOSETUP -o " + quote(iso) + " " + quote(tree) + " 2>&1");
  return iso;
}

// The scratch folder is declared first and therefore destroyed last, after the store that works
// inside it. The log callback captures `this`, so a copied or moved Fixture would still write to
// the lines of the old one.
struct Fixture {
  ScratchFolder dir;
  VMStore store{(dir / "store").string(), nullptr, nullptr};
  keychain::MemorySecretStore secrets;
  std::vector<std::string> lines;
  GuestCredentials::Log log = [this](const std::string& line) { lines.push_back(line); };

  // The name "Büro" returns in the label of the stored secret, which also takes a non-ASCII letter
  // through that path.
  VMBundle newVM(std::vector<std::string> isoPaths = {"/isos/win.iso"}) {
    VMConfig config("Büro", 2, 4096, "disk.raw", "vars.fd", std::move(isoPaths), VMNetworkMode::shared, {});
    return store.create(config, 1);
  }
  VMBundle provision(const VMBundle& bundle, const fs::path& iso) {
    // The secret store is a member of the fixture, so the shared_ptr gets a deleter that does
    // nothing; the default one would try to free memory that was not allocated by itself.
    GuestCredentials::KeychainStore keychain(std::shared_ptr<keychain::SecretStore>(&secrets, [](auto*) {}));
    return GuestCredentials::provision(bundle, iso.string(), store, keychain, log);
  }
};

// Follows a successful run from end to end. The password is random, so the test first reads it
// from the secret store and then looks for that value in the copied ISO, the extracted files, the
// JSON file and the log.
TEST(GuestCredentials, ProvisionPatchesBothPlaceholdersOfAPrivateCopy) {
  Fixture f;
  fs::path iso = makeSetupISO(f.dir.path(), 2);
  std::string sharedBefore = readAll(iso);
  VMBundle bundle = f.newVM();
  auto before = std::chrono::system_clock::now();
  VMBundle result = f.provision(bundle, iso);

  ASSERT_EQ(f.secrets.items().size(), 1u);
  keychain::GenericPassword item = f.secrets.items()[0];
  std::string password(item.value.begin(), item.value.end());
  EXPECT_EQ(item.service, "com.tavrin.guest-account");
  EXPECT_EQ(item.label, "Tavrin konuk hesabı: Büro (kullanici)");
  EXPECT_EQ(password.size(), 32u);

  fs::path copy = fs::path(bundle.url) / "kelto-setup-d1.iso";
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The mask drops the file-type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds the password";
  std::string patched = readAll(copy);
  EXPECT_EQ(count(patched, kPlaceholder), 0u);
  // The password is as long as the placeholder, so it can be written over it without moving any
  // byte. The sector positions in the ISO's directory stay right, which the extraction below
  // depends on.
  EXPECT_EQ(count(patched, password), 2u);
  EXPECT_EQ(readAll(iso), sharedBefore) << "the shared ISO is untouched";

  // The patched image is still a valid ISO whose files carry the password.
  fs::path out = f.dir / "extracted";
  // Without -osirrox on, xorriso refuses to copy files out of an image to the local disk.
  mustRun("xorriso -osirrox on -indev " + quote(copy) + " -extract / " + quote(out) + " 2>&1");
  EXPECT_EQ(readAll(out / "ANSWER0.XML"), "<Password><Value>" + password + "</Value></Password>\n");
  EXPECT_EQ(readAll(out / "ANSWER1.XML"), "<Password><Value>" + password + "</Value></Password>\n");
  std::string listing = mustRun("xorriso -indev " + quote(copy) + " -find / -type f 2>/dev/null");
  EXPECT_NE(listing.find("README.TXT"), std::string::npos) << listing;

  auto info = GuestCredentials::info(bundle.url);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user, "kullanici");
  EXPECT_EQ(info->keychainService, "com.tavrin.guest-account");
  EXPECT_EQ(info->keychainAccount, item.account);
  EXPECT_EQ(info->keychainAccount.size(), 36u);
  // Compares the account with an upper-cased copy of itself, so a lower-case letter anywhere in it
  // fails the test.
  EXPECT_EQ(info->keychainAccount, [&] { std::string u = info->keychainAccount; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }());
  // The date is stored in whole seconds and can therefore lie slightly before `before`; the
  // absolute difference allows for that.
  EXPECT_LE(std::chrono::abs(info->created - before), std::chrono::seconds(5));
  EXPECT_EQ(readAll(fs::path(bundle.url) / "guest-account.json").find(password), std::string::npos);

  // The copy is listed by its bare name, not a full path, while the installation ISO keeps its
  // place at the front.
  EXPECT_EQ(result.config.isoPaths, (std::vector<std::string>{"/isos/win.iso", "kelto-setup-d1.iso"}));
  // Loading the bundle again shows that the new list was saved to disk and not just returned.
  EXPECT_EQ(VMBundle::load(bundle.url).config.isoPaths, result.config.isoPaths);

  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "konuk parolası: Anahtar Zinciri'nde (com.tavrin.guest-account / " + item.account +
                            "); kişiye özel kurulum ISO'su hazır");
  for (const auto& line : f.lines) EXPECT_EQ(line.find(password), std::string::npos);
}

// Runs with the default log in place of the fixture's callback, so it calls
// GuestCredentials::provision() directly. Capturing starts before that call and ends right after
// it.
TEST(GuestCredentials, StandardErrorLogNeverHoldsThePassword) {
  Fixture f;
  fs::path iso = makeSetupISO(f.dir.path(), 2);
  VMBundle bundle = f.newVM();
  GuestCredentials::KeychainStore keychain(std::shared_ptr<keychain::SecretStore>(&f.secrets, [](auto*) {}));
  testing::internal::CaptureStderr();
  GuestCredentials::provision(bundle, iso.string(), f.store, keychain, GuestCredentials::defaultLog());
  std::string captured = testing::internal::GetCapturedStderr();
  auto items = f.secrets.items();
  ASSERT_EQ(items.size(), 1u);
  std::string password(items[0].value.begin(), items[0].value.end());
  // rfind with position 0 can only match at the very start, which makes this a prefix test.
  EXPECT_EQ(captured.rfind("kelto: konuk parolası: Anahtar Zinciri'nde (", 0), 0u) << captured;
  EXPECT_EQ(captured.find(password), std::string::npos);
}

TEST(GuestCredentials, WrongPlaceholderCountRollsEverythingBack) {
  // One below and one above the expected two, so neither too few nor too many placeholders may
  // pass.
  for (int times : {1, 3}) {
    Fixture f;
    fs::path iso = makeSetupISO(f.dir.path(), times);
    VMBundle bundle = f.newVM();
    // Kept as text so that the comparison after the failed run also notices a config that was
    // merely rewritten with other content.
    std::string configBefore = readAll(bundle.configURL());
    VMBundle result = f.provision(bundle, iso);
    EXPECT_EQ(result, bundle);
    EXPECT_TRUE(f.secrets.items().empty()) << "the stored password is removed again";
    // One add together with an empty store shows that the password was stored first and deleted
    // once the count turned out wrong.
    EXPECT_EQ(f.secrets.addCalls(), 1);
    EXPECT_FALSE(fs::exists(fs::path(bundle.url) / "kelto-setup-d1.iso"));
    EXPECT_FALSE(fs::exists(fs::path(bundle.url) / "guest-account.json"));
    EXPECT_EQ(readAll(bundle.configURL()), configBefore);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "konuk parolası: kurulum ISO'sunda parola yer tutucusu " + std::to_string(times) +
                              " kez var (beklenen 2); eski ISO?; ortak ISO kullanılıyor, konuk kendi rastgele "
                              "parolasını üretir");
  }
}

TEST(GuestCredentials, SetupISONameIsComparedWithoutCase) {
  Fixture f;
  fs::path upper = makeSetupISO(f.dir.path(), 2, "KELTO-SETUP-D1.ISO");
  VMBundle result = f.provision(f.newVM(), upper);
  // The copy gets the lower-case name although the source is upper-case. at() throws if the second
  // entry is absent, where operator[] would read past the end.
  EXPECT_EQ(result.config.isoPaths.at(1), "kelto-setup-d1.iso");
  EXPECT_EQ(f.secrets.items().size(), 1u);
}

TEST(GuestCredentials, OtherSetupISOLeavesNothingBehind) {
  Fixture f;
  // This image holds the right two placeholders, so its name is the only ground for refusing it.
  fs::path other = makeSetupISO(f.dir.path(), 2, "Setup.iso");
  VMBundle bundle = f.newVM();
  EXPECT_EQ(f.provision(bundle, other), bundle);
  // No add was attempted, so the name is checked before a password reaches the secret store and
  // there is nothing to take back.
  EXPECT_EQ(f.secrets.addCalls(), 0);
  EXPECT_FALSE(fs::exists(fs::path(bundle.url) / "kelto-setup-d1.iso"));
  EXPECT_FALSE(fs::exists(fs::path(bundle.url) / "guest-account.json"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "konuk parolası: kurulum ISO'su 'Setup.iso' (beklenen kelto-setup-d1.iso); konuk kendi rastgele parolasını "
            "üretir");
}

TEST(GuestCredentials, RefusedSecretStoreKeepsTheSharedISO) {
  Fixture f;
  fs::path iso = makeSetupISO(f.dir.path(), 2);
  VMBundle bundle = f.newVM();
  // This status carries a text, and the log line shows that text without the code 5.
  // KeychainStoreReplacesAndReportsStatus covers a status that has only a code.
  f.secrets.failAdds(keychain::Status{5, "The collection is locked"});
  EXPECT_EQ(f.provision(bundle, iso), bundle);
  EXPECT_FALSE(fs::exists(fs::path(bundle.url) / "kelto-setup-d1.iso"));
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "konuk parolası: Anahtar Zinciri'ne yazılamadı: The collection is locked; konuk kendi rastgele parolasını "
            "üretir");
}

TEST(GuestCredentials, KeychainStoreReplacesAndReportsStatus) {
  auto secrets = std::make_shared<keychain::MemorySecretStore>();
  GuestCredentials::KeychainStore store(secrets);
  // Both calls use the same service and account, so the second must leave a single item with the
  // new label and value, not a duplicate.
  store.set("svc", "acc", "eski", "one");
  store.set("svc", "acc", "yeni", "two");
  ASSERT_EQ(secrets->items().size(), 1u);
  EXPECT_EQ(secrets->items()[0], (keychain::GenericPassword{"svc", "acc", "yeni", {'t', 'w', 'o'}}));
  EXPECT_EQ(secrets->removeCalls(), 2) << "every set deletes first";

  // Without a text, the status code itself ends up in the message.
  secrets->failAdds(keychain::Status{-25308, std::nullopt});
  try {
    store.set("svc", "acc", "l", "x");
    FAIL() << "expected a refusal";
  } catch (const KeltoCoreError& error) {
    EXPECT_EQ(error.description(), "Anahtar Zinciri'ne yazılamadı: -25308");
  }
  // The refused set had already deleted the old item, so this also checks that removing an absent
  // entry passes quietly.
  store.remove("svc", "acc");
  EXPECT_TRUE(secrets->items().empty());
}

TEST(GuestCredentials, ISOListGainsTheSetupCopyAsSecondEntry) {
  // The copy always lands at index 1. An empty list is first padded with "" to keep it there, an
  // existing second entry such as /b.iso is replaced, and later entries keep their positions.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {"", "kelto-setup-d1.iso"}},
      {{"/a.iso"}, {"/a.iso", "kelto-setup-d1.iso"}},
      {{"/a.iso", "/b.iso", "/c.iso"}, {"/a.iso", "kelto-setup-d1.iso", "/c.iso"}},
  };
  for (const auto& [before, after] : cases) {
    // A new fixture for each row gives it its own store and scratch folder, so the ISO and VM of
    // one row cannot affect the next.
    Fixture f;
    fs::path iso = makeSetupISO(f.dir.path(), 2);
    EXPECT_EQ(f.provision(f.newVM(before), iso).config.isoPaths, after);
  }
}

TEST(GuestCredentials, PatchISOChecksThePasswordLengthBeforeTouchingAnything) {
  ScratchFolder dir;
  writeAll(dir / "src.iso", kPlaceholder + kPlaceholder);
  writeAll(dir / "dst.iso", "earlier copy");
  // One character short and one too many: any other length would shift the bytes behind the
  // placeholder.
  for (size_t length : {31u, 33u}) {
    try {
      GuestCredentials::patchISO((dir / "src.iso").string(), (dir / "dst.iso").string(), std::string(length, 'x'), 2);
      FAIL() << length;
    } catch (const KeltoCoreError& error) {
      EXPECT_EQ(error.description(), "parola uzunluğu yer tutucuyla aynı olmalı");
    }
    // The destination still has its old content, so the length check has to come before the
    // destination is replaced.
    EXPECT_EQ(readAll(dir / "dst.iso"), "earlier copy");
  }
}

TEST(GuestCredentials, PatchISOCountsAdjacentPlaceholdersSeparately) {
  ScratchFolder dir;
  std::string password(32, 'p');
  // The two placeholders touch, so the search must continue exactly where the last match ended.
  // The final 31 characters are a match cut off by the end of the file; they must be neither
  // counted nor overwritten.
  writeAll(dir / "src.iso", "head" + kPlaceholder + kPlaceholder + "tail" + kPlaceholder.substr(0, 31));
  GuestCredentials::patchISO((dir / "src.iso").string(), (dir / "dst.iso").string(), password, 2);
  EXPECT_EQ(readAll(dir / "dst.iso"), "head" + password + password + "tail" + kPlaceholder.substr(0, 31));
}

TEST(GuestCredentials, PatchISOReportsAMissingSourceAndNeverEatsItsSource) {
  ScratchFolder dir;
  try {
    GuestCredentials::patchISO((dir / "none.iso").string(), (dir / "dst.iso").string(), std::string(32, 'p'), 2);
    FAIL();
  } catch (const KeltoCoreError& error) {
    // The tail of the message is the system's text for a file that does not exist.
    EXPECT_EQ(error.description(), "kurulum ISO'su kopyalanamadı: No such file or directory");
  }
  writeAll(dir / "same.iso", kPlaceholder + kPlaceholder);
  // Source and destination are the same file here. Clearing the destination first would destroy
  // the data still to be read, so the call has to fail with the content intact.
  EXPECT_THROW(GuestCredentials::patchISO((dir / "same.iso").string(), (dir / "same.iso").string(),
                                          std::string(32, 'p'), 2),
               KeltoCoreError);
  EXPECT_EQ(readAll(dir / "same.iso"), kPlaceholder + kPlaceholder);
}

TEST(GuestCredentials, InfoNeedsAllFourKeys) {
  ScratchFolder dir;
  // A folder without the JSON file gives an empty result, not an exception.
  EXPECT_FALSE(GuestCredentials::info(dir.path().string()));
  // The time is a whole hour because the text form has no fractions of a second; with any, the
  // round trip below would not compare equal.
  GuestCredentials::Info info{"kullanici", "com.tavrin.guest-account", "0F4E-X",
                              std::chrono::sys_days(std::chrono::year(2025) / 3 / 5) + std::chrono::hours(14)};
  std::string text = GuestCredentials::encodeInfo(info);
  EXPECT_NE(text.find("\"created\": \"2025-03-05T14:00:00Z\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"created\""), text.find("\"user\"")) << "keys sorted";
  writeAll(dir / "guest-account.json", text);
  EXPECT_EQ(GuestCredentials::info(dir.path().string()), info);
  // Three of the four keys are present and `created` is absent, which is enough to reject the
  // file.
  writeAll(dir / "guest-account.json",
           R"({"user":"kullanici","keychainService":"com.tavrin.guest-account","keychainAccount":"A"})");
  EXPECT_FALSE(GuestCredentials::info(dir.path().string()));
  // A date the clock cannot hold is no date, not a wrapped one.
  EXPECT_FALSE(GuestCredentials::decodeInfo(
      R"({"user":"u","keychainService":"s","keychainAccount":"A","created":"6358-03-05T14:00:00Z"})"));
  // The counterpart with a date in range: a 64-bit count of nanoseconds reaches the year 2262, so
  // 2200 fits. It also shows that a zone offset is accepted besides Z.
  EXPECT_TRUE(GuestCredentials::decodeInfo(
      R"({"user":"u","keychainService":"s","keychainAccount":"A","created":"2200-03-05T14:00:00+01:00"})"));
}

TEST(GuestCredentials, RandomPasswordsFollowTheirRules) {
  const std::string alphabet(GuestCredentials::alphabet);
  // 24 upper-case letters, 25 lower-case letters and 8 digits make 57.
  EXPECT_EQ(alphabet.size(), 57u);
  for (char excluded : {'I', 'O', 'l', '0', '1'}) EXPECT_EQ(alphabet.find(excluded), std::string::npos) << excluded;
  // Three is the shortest length that can hold an upper-case letter, a lower-case letter and a
  // digit, so there the rule leaves no spare position. Each length is drawn 200 times because one
  // lucky password would prove little.
  for (int length : {3, 4, 32}) {
    for (int i = 0; i < 200; ++i) {
      std::string p = GuestCredentials::randomPassword(length);
      ASSERT_EQ(p.size(), static_cast<size_t>(length));
      EXPECT_EQ(p.find_first_not_of(alphabet), std::string::npos) << p;
      EXPECT_NE(p.find_first_of("ABCDEFGHJKLMNPQRSTUVWXYZ"), std::string::npos) << p;
      EXPECT_NE(p.find_first_of("abcdefghijkmnopqrstuvwxyz"), std::string::npos) << p;
      EXPECT_NE(p.find_first_of("23456789"), std::string::npos) << p;
    }
  }
}

TEST(GuestCredentials, EveryByteValueMapsEvenlyOrIsDrawnAgain) {
  // 256 = 4 x 57 + 28: the top 28 byte values are redrawn, the rest hit each index four times.
  std::array<int, 57> hits{};
  int redrawn = 0;
  for (int b = 0; b < 256; ++b) {
    // Values 0 to 227 give an index, as 4 x 57 = 228; values 228 to 255 give an empty result,
    // which asks for another draw.
    if (auto index = GuestCredentials::uniformIndex(static_cast<uint8_t>(b), 57)) ++hits[*index];
    else ++redrawn;
  }
  EXPECT_EQ(redrawn, 28);
  for (int h : hits) EXPECT_EQ(h, 4);
}

TEST(GuestCredentials, ManyDrawsShowNoFavouredCharacter) {
  // Position 0 of many passwords: with modulo bias the first 28 characters would come 25 % more
  // often, a chi-square in the thousands; uniform draws stay near 56 (bound at p < 1e-6).
  const std::string alphabet(GuestCredentials::alphabet);
  std::array<int, 57> counts{};
  const int draws = 4000;
  for (int i = 0; i < draws; ++i) {
    std::string p = GuestCredentials::randomPassword(32);
    // Takes the first eight characters of each password, 4000 x 8 = 32000 samples or about 561 per
    // character. The lookup relies on each character being in the alphabet, since npos would index
    // outside the array.
    for (int k = 0; k < 8; ++k) ++counts[alphabet.find(p[static_cast<size_t>(k)])];
  }
  double expected = draws * 8.0 / 57.0, chi = 0;
  // The chi-square sum over 57 characters has 56 degrees of freedom, which is also its mean for
  // uniform draws.
  for (int c : counts) chi += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi, 125.0);
}

}  // namespace
}  // namespace kelto
