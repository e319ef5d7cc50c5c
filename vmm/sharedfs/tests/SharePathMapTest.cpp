/*
 * Checks the translation of share paths between the guest's drive-letter form and the host's real
 * paths, in both directions. The fixture builds a small tree of real files, with one symlink
 * leading out of the shared folder, and prepares three share lists over it. Two table-driven tests
 * run those lists through hostPath and guestPath, where an absent result means the path is
 * refused. A last test passes its own resolver and needs no files.
 */
#include <gtest/gtest.h>

#include "vmm/sharedfs/SharePathMap.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

class SharePathMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is resolved first because hostPath answers with resolved paths; if the temporary
    // folder lay behind a link, the expected strings built from root would not match.
    root = SharePathMap::realPath(tmp.path()).value();
    writeFile(root + "/Users/u/Documents/a.txt", "a");
    writeFile(root + "/Users/u/Desktop/a", "a");
    writeFile(root + "/Users/u/Library/x", "x");
    // This name and the next exist on disk, so their refusal in HostToGuest comes from the
    // trailing space and the question mark, not from a missing file.
    writeFile(root + "/Users/u/Documents/bad ", "x");
    writeFile(root + "/Users/u/Documents/q?", "x");
    writeFile(root + "/outside/secret", "s");
    std::filesystem::create_symlink(root + "/outside", root + "/Users/u/Documents/escape");
    docs = {ShareSpec("Docs", root + "/Users/u/Documents", false)};
    // The shallower share stands first, so a lookup that took the first match would answer with
    // User instead of Docs.
    nested = {ShareSpec("User", root + "/Users/u", false), ShareSpec("Docs", root + "/Users/u/Documents", false)};
    home = {ShareSpec("Home", root + "/Users/u", false, std::vector<std::string>{"Desktop"})};
  }
  std::optional<std::string> host(const std::string& guest, const std::vector<ShareSpec>& shares) {
    return SharePathMap::hostPath(guest, shares, 'Z', SharePathMap::realPath);
  }
  std::optional<std::string> guest(const std::string& hostPath, const std::vector<ShareSpec>& shares) {
    return SharePathMap::guestPath(hostPath, shares);
  }
  TempDir tmp;
  std::string root;
  std::vector<ShareSpec> docs, nested, home;
};

TEST_F(SharePathMapTest, GuestToHost) {
  const std::string a = root + "/Users/u/Documents/a.txt";
  struct Case {
    std::string guest;
    std::optional<std::string> expected;
  };
  // The last row gives its length explicitly: built from the bare literal, the string would end at
  // the NUL and test Z:/Docs/a instead.
  const std::vector<Case> cases = {
      {"z:/docs/a.txt", a},
      {"Z:\\Docs\\a.txt", a},
      {"Z:/DOCS/a.txt", a},
      {"Z:/Docs/a.txt/", a},
      {"Z:/Docs", root + "/Users/u/Documents"},
      {"Y:/Docs/a.txt", std::nullopt},
      {"Z:Docs/a.txt", std::nullopt},
      {"Z:/", std::nullopt},
      {"Z://Docs/a.txt", std::nullopt},
      {"Z:/Docs/../x", std::nullopt},
      {"Z:/Docs/a//b", std::nullopt},
      {"Z:/Docs/a.", std::nullopt},
      {"Z:/Docs/missing.txt", std::nullopt},
      {"Z:/Docs/escape/secret", std::nullopt},
      {"Z:/Other/a.txt", std::nullopt},
      {"Z:/Docs/" + std::string(4089, 'n'), std::nullopt},  // 4097 bytes
      {std::string("Z:/Docs/a\0b", 11), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host(c.guest, docs), c.expected) << c.guest;
  EXPECT_EQ(host("z:/HOME/Desktop/a", home), root + "/Users/u/Desktop/a");
  EXPECT_EQ(host("z:/home/Library/x", home), std::nullopt);
  // With a list of allowed folders the share's own root has no mapping either; HostToGuest expects
  // the same in reverse.
  EXPECT_EQ(host("z:/home", home), std::nullopt);
}

TEST_F(SharePathMapTest, HostToGuest) {
  struct Case {
    std::string host;
    const std::vector<ShareSpec>* shares;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {root + "/Users/u/Documents/a.txt", &docs, "Z:\\Docs\\a.txt"},
      {root + "/Users/u/Documents", &docs, "Z:\\Docs"},
      {root + "/Users/u/Documents/a.txt", &nested, "Z:\\Docs\\a.txt"},  // the deeper share wins
      {root + "/Users/u/Library/x", &nested, "Z:\\User\\Library\\x"},
      {root + "/Users/u/Desktop/a", &home, "Z:\\Home\\Desktop\\a"},
      {root + "/Users/u/Library/x", &home, std::nullopt},
      {root + "/Users/u", &home, std::nullopt},
      {root + "/Users/u/Documents/escape/secret", &docs, std::nullopt},
      {root + "/Users/u/Documents/bad ", &docs, std::nullopt},
      {root + "/Users/u/Documents/q?", &docs, std::nullopt},
      {"Users/u/Documents/a.txt", &docs, std::nullopt},
      {root + "/Users/u/Documents/none", &docs, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(guest(c.host, *c.shares), c.expected) << c.host;
}

TEST_F(SharePathMapTest, ResolverIsTheCallers) {
  // A resolver that maps everything under /virtual: no file system involved.
  auto identity = [](const std::string& p) -> std::optional<std::string> { return p; };
  // A share of the host root is the case where plain joining would give //etc/x, and where the
  // share itself maps to a lone slash.
  std::vector<ShareSpec> shares = {ShareSpec("All", "/", true)};
  EXPECT_EQ(SharePathMap::hostPath("Z:/All/etc/x", shares, 'Z', identity), "/etc/x");
  EXPECT_EQ(SharePathMap::guestPath("/etc/x", shares, 'Z', identity), "Z:\\All\\etc\\x");
  EXPECT_EQ(SharePathMap::hostPath("Z:/All", shares, 'Z', identity), "/");
}

}  // namespace
}  // namespace davoz::testing
