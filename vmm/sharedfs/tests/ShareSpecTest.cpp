/*
 * Checks how share lists are read, cleaned up and produced, and how a shared-profile configuration
 * becomes shares and a message for the agent. Decoding and validation are separate steps:
 * parseList accepts a list as a whole or returns nothing, and validated then drops single entries.
 * The profile tests start from text settings and end with the specs and the JSON built from the
 * typed configuration.
 */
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

TEST(ShareSpecTest, ParseListDecodesAWholeArrayOrNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"empty array", "[]", {}},
      {"in order, extra fields ignored",
       R"([{"name":"B","path":"/b","readOnly":false},{"name":"A","path":"/a","readOnly":true,"extra":1}])",
       {"B", "A"}},
      {"missing readOnly drops the whole list",
       R"([{"name":"B","path":"/b","readOnly":false},{"name":"A","path":"/a"}])", {}},
      {"wrong type drops the whole list", R"([{"name":1,"path":"/a","readOnly":false}])", {}},
      {"malformed JSON", "[{", {}},
      {"an object is not a list", R"({"name":"A","path":"/a","readOnly":false})", {}},
      {"empty text", "", {}},
      // The list keeps what the device later refuses: validation is a step of its own.
      {"invalid names are still decoded", R"([{"name":"a/b","path":"","readOnly":false}])", {"a/b"}},
  };
  // Only names are compared here, so an empty result stands for an empty list as well as for a
  // refused one.
  for (const auto& c : cases) EXPECT_EQ(names(ShareSpec::parseList(c.text)), c.expected) << c.what;

  EXPECT_EQ(ShareSpec::parseList(R"([{"name":"A","path":"/a","readOnly":true,"allowTop":["x"]}])"),
            std::vector<ShareSpec>{ShareSpec("A", "/a", true, std::vector<std::string>{"x"})});
  // A spec without a folder list leaves allowTop out of its JSON instead of writing null.
  EXPECT_EQ(ShareSpec("A", "/a", true).toJSON().dump(), R"({"name":"A","path":"/a","readOnly":true})");
}

TEST(ShareSpecTest, ValidatedDropsUnusableAndLaterDuplicateNames) {
  const std::string two55(255, 'n'), two56(256, 'n');
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // Names may have up to 255 bytes, and of names that differ only in case the first spelling is
  // kept. Composed and decomposed é stay two names here, although ShareRoot::allowsTop treats them
  // as one.
  const std::vector<Case> cases = {
      {"invalid names", {"a/b", "..", ".", "", two56, two55, std::string("a\0b", 3)}, {two55}},
      {"first of two names differing in case", {"Work", "WORK", "work"}, {"Work"}},
      {"non-ASCII case is folded", {"Çalışma", "çalışma"}, {"Çalışma"}},
      {"normal forms are not folded", {"caf\xC3\xA9", "cafe\xCC\x81"}, {"caf\xC3\xA9", "cafe\xCC\x81"}},
      {"not UTF-8", {"\xff", "ok"}, {"ok"}},
  };
  for (const auto& c : cases) {
    std::vector<ShareSpec> all;
    for (const auto& n : c.names) all.emplace_back(n, "/x", false);
    EXPECT_EQ(names(ShareSpec::validated(all)), c.expected) << c.what;
  }
  // The entry without a path must be dropped before it claims its name; otherwise e would be lost
  // as a duplicate of E and the result would be empty.
  const std::vector<ShareSpec> pathless = {ShareSpec("E", "", false), ShareSpec("e", "/e", true)};
  EXPECT_EQ(ShareSpec::validated(pathless), std::vector<ShareSpec>{ShareSpec("e", "/e", true)});
}

TEST(ShareSpecTest, HomeFoldersAreTheThreeUserFolders) {
  const std::vector<ShareSpec> expected = {ShareSpec("Desktop", "/Users/u/Desktop", false),
                                           ShareSpec("Documents", "/Users/u/Documents", false),
                                           ShareSpec("Downloads", "/Users/u/Downloads", false)};
  EXPECT_EQ(ShareSpec::homeFolders("/Users/u"), expected);
  EXPECT_EQ(ShareSpec::homeFolders("/Users/u/"), expected);
}

TEST(ShareSpecTest, PathBytesThatAreNotUTF8TravelEscaped) {
  const ShareSpec odd("ortak", "/lib/\xff\xfe.vm/ortak", false);
  // By default dump throws on strings that are not valid UTF-8, so toJSON has to escape the bytes
  // \xff and \xfe beforehand, and parseList has to restore them exactly.
  const std::string list = nlohmann::json::array({odd.toJSON()}).dump();
  EXPECT_EQ(ShareSpec::parseList(list), std::vector<ShareSpec>{odd});
  // A NUL not followed by two hex digits is no escape: the list is unreadable.
  EXPECT_TRUE(ShareSpec::parseList(R"([{"name":"ortak","path":"/a\u0000zz","readOnly":false}])").empty());
}

TEST(SharedProfileTest, ParseListKeepsKnownFoldersInCanonicalOrder) {
  using F = SharedProfileFolder;
  // Entries are trimmed, matched without regard to case and deduplicated, and unknown or empty
  // ones are skipped. The result follows a fixed folder order, so desktop comes before the Music
  // that was typed first.
  EXPECT_EQ(SharedProfileFolders::parseList(" Music,desktop,,DOCUMENTS ,nonsense,desktop"),
            (std::vector<F>{F::desktop, F::documents, F::music}));
  EXPECT_TRUE(SharedProfileFolders::parseList(std::nullopt).empty());
  EXPECT_EQ(SharedProfileFolders::macName(F::movies), "Movies");
  // The capitalised folder name that macName returns is not accepted by parse, although parseList
  // took Music above.
  EXPECT_EQ(SharedProfileFolders::parse("Movies"), std::nullopt);
}

TEST(SharedProfileTest, MacAccessText) {
  struct Case {
    const char* text;
    std::optional<bool> readOnly;
  };
  // There are three outcomes: true for read-only, false for writable, absent for text that is not
  // recognised. Case is ignored but spaces are not trimmed, and 0 is not the opposite of 1.
  const std::vector<Case> cases = {{"ro", true},  {"RO", true},          {"1", true},  {"rw", false},
                                   {"Rw", false}, {"0", std::nullopt},   {"", std::nullopt},
                                   {" ro", std::nullopt}, {"yes", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(SharedProfileConfig::parseMacAccess(c.text), c.readOnly) << c.text;
}

TEST(SharedProfileTest, ConfigurationsGiveSharesAndAgentMessage) {
  using F = SharedProfileFolder;
  auto config = [](std::vector<F> folders, bool fullHome, std::string home, std::optional<bool> mac) {
    SharedProfileConfig c;
    c.folders = std::move(folders);
    c.fullHome = fullHome;
    c.homeDir = std::move(home);
    c.macReadOnly = mac;
    return c;
  };
  struct Case {
    const char* what;
    SharedProfileConfig config;
    std::vector<ShareSpec> specs;
    AgentMessage::ShareProfile message;
  };
  // Folders alone restrict Home to them. fullHome lifts the restriction, but the message still
  // names the folders, and without folders it stays disabled even though Home is shared. An absent
  // Mac setting gives no Mac share, while false gives a writable one.
  const std::vector<Case> cases = {
      {"nothing", config({}, false, "/Users/u", std::nullopt), {}, {false, "Home", {}}},
      {"folders restrict Home",
       config({F::desktop, F::documents}, false, "/Users/u", std::nullopt),
       {ShareSpec("Home", "/Users/u", false, std::vector<std::string>{"Desktop", "Documents"})},
       {true, "Home", {"desktop", "documents"}}},
      {"full home plus folders",
       config({F::music}, true, "/Users/u", std::nullopt),
       {ShareSpec("Home", "/Users/u", false)},
       {true, "Home", {"music"}}},
      {"full home alone", config({}, true, "/Users/u", std::nullopt), {ShareSpec("Home", "/Users/u", false)},
       {false, "Home", {}}},
      {"Mac read-only", config({}, false, "/Users/u", true), {ShareSpec("Mac", "/", true)}, {false, "Home", {}}},
      {"Mac writable", config({}, false, "/Users/u", false), {ShareSpec("Mac", "/", false)}, {false, "Home", {}}},
      {"another home and Mac",
       config({}, true, "/Volumes/x", true),
       {ShareSpec("Home", "/Volumes/x", false), ShareSpec("Mac", "/", true)},
       {false, "Home", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.shareSpecs(), c.specs) << c.what;
    EXPECT_EQ(shareProfileMessage(c.config), c.message) << c.what;
    // Home is looked for at index 0 because it precedes Mac when both are shared. The empty check
    // must come first, as the first row has no specs to index.
    EXPECT_EQ(c.config.homeShared(), !c.specs.empty() && c.specs[0].name == "Home") << c.what;
  }
  auto msg = shareProfileMessage(config({F::pictures}, false, "/h", std::nullopt));
  auto json = AgentCodec::encodeJSON(AgentMessage{msg});
  EXPECT_EQ(std::string(json.begin(), json.end()),
            R"({"enabled":true,"folders":["pictures"],"share":"Home","type":"share-profile"})");
}

}  // namespace
}  // namespace davoz
