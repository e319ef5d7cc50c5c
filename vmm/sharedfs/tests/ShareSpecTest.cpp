#include <gtest/gtest.h>

#include "vmm/agent/AgentCodec.h"
#include "vmm/agent/ShareProfileMessage.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {
namespace {

std::vector<std::string> names(const std::vector<ShareSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

TEST(ShareSpecTest, FromEnvironmentFiltersAndOrders) {
  const std::string two55(255, 'n'), two56(256, 'n');
  struct Case {
    const char* what;
    Environment env;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"user folders in order",
       {{"HV_SHARES", R"([{"name":"B","path":"/b","readOnly":false},{"name":"A","path":"/a","readOnly":true,"extra":1}])"}},
       {"B", "A"}},
      {"missing readOnly drops the whole list",
       {{"HV_SHARES", R"([{"name":"B","path":"/b","readOnly":false},{"name":"A","path":"/a"}])"}},
       {}},
      {"wrong type drops the whole list", {{"HV_SHARES", R"([{"name":1,"path":"/a","readOnly":false}])"}}, {}},
      {"malformed JSON", {{"HV_SHARES", "[{"}}, {}},
      {"home folders", {{"HV_SHARE_HOME", "1"}}, {"Desktop", "Documents", "Downloads"}},
      {"home folders only for exactly 1", {{"HV_SHARE_HOME", "true"}}, {}},
      {"user folder beats a home folder of the same name",
       {{"HV_SHARE_HOME", "1"}, {"HV_SHARES", R"([{"name":"documents","path":"/d","readOnly":false}])"}},
       {"documents", "Desktop", "Downloads"}},
      {"profile Home beats a user folder",
       {{"HV_SHARE_PROFILE", "desktop"}, {"HV_SHARES", R"([{"name":"HOME","path":"/h","readOnly":false}])"}},
       {"Home"}},
      {"invalid names and empty paths",
       {{"HV_SHARES", R"([{"name":"a/b","path":"/x","readOnly":false},{"name":"..","path":"/x","readOnly":false},)"
                      R"({"name":"","path":"/x","readOnly":false},{"name":")" + two56 + R"(","path":"/x","readOnly":false},)"
                      R"({"name":")" + two55 + R"(","path":"/x","readOnly":false},{"name":"E","path":"","readOnly":false}])"}},
       {two55}},
      {"first of two names differing in case",
       {{"HV_SHARES", R"([{"name":"Work","path":"/1","readOnly":false},{"name":"WORK","path":"/2","readOnly":false}])"}},
       {"Work"}},
      {"normal forms are not folded",
       {{"HV_SHARES", "[{\"name\":\"caf\xC3\xA9\",\"path\":\"/1\",\"readOnly\":false},"
                      "{\"name\":\"cafe\xCC\x81\",\"path\":\"/2\",\"readOnly\":false}]"}},
       {"caf\xC3\xA9", "cafe\xCC\x81"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(ShareSpec::fromEnvironment(c.env, "/Users/u")), c.expected) << c.what;

  auto home = ShareSpec::fromEnvironment({{"HV_SHARE_HOME", "1"}}, "/Users/u");
  EXPECT_EQ(home[1], ShareSpec("Documents", "/Users/u/Documents", false));
  auto user = ShareSpec::fromEnvironment(
      {{"HV_SHARES", R"([{"name":"A","path":"/a","readOnly":true,"allowTop":["x"]}])"}}, "/h");
  EXPECT_EQ(user[0], ShareSpec("A", "/a", true, std::vector<std::string>{"x"}));
  EXPECT_EQ(ShareSpec("A", "/a", true).toJSON().dump(), R"({"name":"A","path":"/a","readOnly":true})");
}

TEST(ShareSpecTest, PathBytesThatAreNotUTF8TravelEscaped) {
  const ShareSpec odd("ortak", "/lib/\xff\xfe.vm/ortak", false);
  const std::string list = nlohmann::json::array({odd.toJSON()}).dump();
  EXPECT_EQ(ShareSpec::fromEnvironment({{"HV_SHARES", list}}, "/h"), std::vector<ShareSpec>{odd});
  // A NUL not followed by two hex digits is no escape: the list is unreadable.
  EXPECT_TRUE(ShareSpec::fromEnvironment(
                  {{"HV_SHARES", R"([{"name":"ortak","path":"/a\u0000zz","readOnly":false}])"}}, "/h")
                  .empty());
}

TEST(SharedProfileTest, ParseListKeepsKnownFoldersInCanonicalOrder) {
  using F = SharedProfileFolder;
  EXPECT_EQ(SharedProfileFolders::parseList(" Music,desktop,,DOCUMENTS ,nonsense,desktop"),
            (std::vector<F>{F::desktop, F::documents, F::music}));
  EXPECT_TRUE(SharedProfileFolders::parseList(std::nullopt).empty());
  EXPECT_EQ(SharedProfileFolders::macName(F::movies), "Movies");
  EXPECT_EQ(SharedProfileFolders::parse("Movies"), std::nullopt);
}

TEST(SharedProfileTest, ConfigurationsGiveSharesAndAgentMessage) {
  struct Case {
    const char* what;
    Environment env;
    std::vector<ShareSpec> specs;
    AgentMessage::ShareProfile message;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {false, "Home", {}}},
      {"folders restrict Home",
       {{"HV_SHARE_PROFILE", "documents,desktop"}},
       {ShareSpec("Home", "/Users/u", false, std::vector<std::string>{"Desktop", "Documents"})},
       {true, "Home", {"desktop", "documents"}}},
      {"full home plus folders",
       {{"HV_SHARE_PROFILE", "music"}, {"HV_SHARE_PROFILE_FULLHOME", "1"}},
       {ShareSpec("Home", "/Users/u", false)},
       {true, "Home", {"music"}}},
      {"full home alone", {{"HV_SHARE_PROFILE_FULLHOME", "1"}}, {ShareSpec("Home", "/Users/u", false)}, {false, "Home", {}}},
      {"Mac read-only in capitals", {{"HV_SHARE_MAC", "RO"}}, {ShareSpec("Mac", "/", true)}, {false, "Home", {}}},
      {"Mac 1", {{"HV_SHARE_MAC", "1"}}, {ShareSpec("Mac", "/", true)}, {false, "Home", {}}},
      {"Mac writable", {{"HV_SHARE_MAC", "rw"}}, {ShareSpec("Mac", "/", false)}, {false, "Home", {}}},
      {"Mac 0", {{"HV_SHARE_MAC", "0"}}, {}, {false, "Home", {}}},
      {"home override, empty keeps the caller's",
       {{"HV_SHARE_PROFILE_HOME", ""}, {"HV_SHARE_PROFILE_FULLHOME", "1"}},
       {ShareSpec("Home", "/Users/u", false)},
       {false, "Home", {}}},
      {"home override",
       {{"HV_SHARE_PROFILE_HOME", "/Volumes/x"}, {"HV_SHARE_PROFILE_FULLHOME", "1"}, {"HV_SHARE_MAC", "ro"}},
       {ShareSpec("Home", "/Volumes/x", false), ShareSpec("Mac", "/", true)},
       {false, "Home", {}}},
  };
  for (const auto& c : cases) {
    auto config = SharedProfileConfig::fromEnvironment(c.env, "/Users/u");
    EXPECT_EQ(config.shareSpecs(), c.specs) << c.what;
    EXPECT_EQ(shareProfileMessage(config), c.message) << c.what;
    EXPECT_EQ(config.homeShared(), !c.specs.empty() && c.specs[0].name == "Home") << c.what;
  }
  auto msg = shareProfileMessage(SharedProfileConfig::fromEnvironment({{"HV_SHARE_PROFILE", "pictures"}}, "/h"));
  auto json = AgentCodec::encodeJSON(AgentMessage{msg});
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"enabled":true,"folders":["pictures"],"share":"Home","type":"share-profile"})");
}

}  // namespace
}  // namespace davoz
