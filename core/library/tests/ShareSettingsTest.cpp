// The shared-folder variables as the runner and the control centre read them: each name spelled
// out, the order the sources are combined in, and the exact texts that switch a source on.
#include <gtest/gtest.h>

#include "core/library/ShareSettings.h"

namespace kelto {
namespace {

using Env = std::map<std::string, std::string>;

// Reduces the shares to their names so that the table can check order and duplicates. Paths and
// the read-only flag are checked separately below.
std::vector<std::string> names(const std::vector<davoz::ShareSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

TEST(ShareSettingsTest, SharesCombineProfileListAndHomeFolders) {
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> expected;
  };
  // Sources are combined in a fixed order: Home and Mac from the profile, then the listed folders,
  // then the home folders. Names are compared without regard to case and the first one wins. With
  // "documents" listed, the later "Documents" is skipped; "mac" loses to the "Mac" that came
  // before it.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"the list in order",
       {{"HV_SHARES", R"([{"name":"B","path":"/b","readOnly":false},{"name":"A","path":"/a","readOnly":true}])"}},
       {"B", "A"}},
      {"an unreadable list shares nothing", {{"HV_SHARES", "[{"}}, {}},
      {"home folders", {{"HV_SHARE_HOME", "1"}}, {"Desktop", "Documents", "Downloads"}},
      {"home folders only for exactly 1", {{"HV_SHARE_HOME", "true"}}, {}},
      {"a listed folder beats a home folder of the same name",
       {{"HV_SHARE_HOME", "1"}, {"HV_SHARES", R"([{"name":"documents","path":"/d","readOnly":false}])"}},
       {"documents", "Desktop", "Downloads"}},
      {"profile Home beats a listed folder",
       {{"HV_SHARE_PROFILE", "desktop"}, {"HV_SHARES", R"([{"name":"HOME","path":"/h","readOnly":false}])"}},
       {"Home"}},
      {"the whole home and the Mac first",
       {{"HV_SHARE_PROFILE_FULLHOME", "1"}, {"HV_SHARE_MAC", "rw"}, {"HV_SHARE_HOME", "1"},
        {"HV_SHARES", R"([{"name":"mac","path":"/m","readOnly":false},{"name":"X","path":"/x","readOnly":false}])"}},
       {"Home", "Mac", "X", "Desktop", "Documents", "Downloads"}},
      {"invalid listed names are dropped",
       {{"HV_SHARES", R"([{"name":"a/b","path":"/x","readOnly":false},{"name":"ok","path":"/x","readOnly":false}])"}},
       {"ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ShareSettings::shares(c.env, "/Users/u")), c.expected) << c.what;

  const auto home = ShareSettings::shares({{"HV_SHARE_HOME", "1"}}, "/Users/u");
  ASSERT_EQ(home.size(), 3u);
  // A home folder share is the folder of that name below the home passed in, and it is writable.
  EXPECT_EQ(home[1], davoz::ShareSpec("Documents", "/Users/u/Documents", false));
}

TEST(ShareSettingsTest, SharedProfileReadsEachVariable) {
  using F = davoz::SharedProfileFolder;
  struct Case {
    const char* what;
    Env env;
    std::vector<F> folders;
    bool fullHome;
    std::string homeDir;
    // Three states: no value means the Mac's files are not shared, true means read-only and false
    // means writable.
    std::optional<bool> macReadOnly;
  };
  // The folder text is split at commas, trimmed and read without regard to case, and empty or
  // unknown parts are ignored. " Music,desktop,,nonsense" gives desktop before music, so the
  // result does not follow the order of the text. For the Mac "1" means read-only; writing has to
  // be asked for with "rw".
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false, "/Users/u", std::nullopt},
      {"folders", {{"HV_SHARE_PROFILE", " Music,desktop,,nonsense"}}, {F::desktop, F::music}, false, "/Users/u",
       std::nullopt},
      {"full home for exactly 1", {{"HV_SHARE_PROFILE_FULLHOME", "1"}}, {}, true, "/Users/u", std::nullopt},
      {"full home not for yes", {{"HV_SHARE_PROFILE_FULLHOME", "yes"}}, {}, false, "/Users/u", std::nullopt},
      {"another home", {{"HV_SHARE_PROFILE_HOME", "/Volumes/x"}}, {}, false, "/Volumes/x", std::nullopt},
      {"an empty home keeps the caller's", {{"HV_SHARE_PROFILE_HOME", ""}}, {}, false, "/Users/u", std::nullopt},
      {"Mac read-only in capitals", {{"HV_SHARE_MAC", "RO"}}, {}, false, "/Users/u", true},
      {"Mac 1", {{"HV_SHARE_MAC", "1"}}, {}, false, "/Users/u", true},
      {"Mac writable", {{"HV_SHARE_MAC", "rw"}}, {}, false, "/Users/u", false},
      {"Mac 0", {{"HV_SHARE_MAC", "0"}}, {}, false, "/Users/u", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = ShareSettings::sharedProfile(c.env, "/Users/u");
    EXPECT_EQ(p.folders, c.folders) << c.what;
    EXPECT_EQ(p.fullHome, c.fullHome) << c.what;
    EXPECT_EQ(p.homeDir, c.homeDir) << c.what;
    EXPECT_EQ(p.macReadOnly, c.macReadOnly) << c.what;
  }
  // "~" in the profile's home is the user's home folder.
  const auto tilde = ShareSettings::sharedProfile({{"HV_SHARE_PROFILE_HOME", "~/Ev"}}, "/Users/u");
  // The tilde stands for what expandTilde finds, not for the "/Users/u" passed by the caller, so
  // the expected value is worked out the same way.
  EXPECT_EQ(tilde.homeDir, davoz::expandTilde("~") + "/Ev");
}

}  // namespace
}  // namespace kelto
