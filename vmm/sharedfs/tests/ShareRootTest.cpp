/*
 * Exercises the name checks, path confinement and directory lookups of ShareRoot against real
 * temporary folders. Failures arrive as FSError exceptions, which errorOf turns into plain codes
 * so that refusals and successes compare in the same way. In the confinement test an open root and
 * one limited to a single top folder look at the same tree. The lookup tests open a directory
 * themselves and pass its descriptor to the static functions.
 */
#include <gtest/gtest.h>

#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareRoot.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

std::optional<std::string> valid(const std::string& s) {
  return ShareRoot::validName(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Gives 0 when f returns normally, so a comparison with 0 means no error was raised. An exception
// of another type passes through and fails the test.
int32_t errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const FSError& e) {
    return e.code;
  }
  return 0;
}

TEST(ShareRootTest, NameValidation) {
  EXPECT_TRUE(valid(std::string(255, 'n')));
  EXPECT_TRUE(valid("caf\xC3\xA9"));
  for (const std::string& bad : {std::string(256, 'n'), std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("a\0b", 3), std::string("\xC3"),
                                 std::string("\xff")})
    EXPECT_FALSE(valid(bad)) << bad;
}

TEST(ShareRootTest, ConfinedAccess) {
  TempDir dir, outside;
  writeFile(dir / "Desktop/a.txt", "a");
  writeFile(dir / "Music/m.txt", "m");
  writeFile(dir / "plain/x", "x");
  std::filesystem::create_symlink(outside.path(), dir / "plain/link");
  std::filesystem::create_symlink(dir.path(), outside / "rootlink");
  ShareRoot open(ShareSpec("Open", outside / "rootlink", false));  // a root that is itself a link
  EXPECT_EQ(open.path(), dir.path());
  ShareRoot top(ShareSpec("Top", dir.path(), false, std::vector<std::string>{"Desktop"}));

  EXPECT_EQ(errorOf([&] { hostfs::FD(open.openDir({"plain", ""})); }), herr::kEINVAL);
  EXPECT_EQ(errorOf([&] { hostfs::FD(open.openDir({"plain", ".."})); }), herr::kEINVAL);
  EXPECT_EQ(errorOf([&] { hostfs::FD(open.openDir({"plain", "link"})); }), herr::kELOOP);
  EXPECT_EQ(errorOf([&] { hostfs::FD(open.openDir({"plain", "x"})); }), herr::kENOTDIR);
  // A link in the middle of a path is refused, while the same link as the last part, on the next
  // line, is reported as the link itself and not followed.
  EXPECT_EQ(errorOf([&] { open.lstat({"plain", "link", "y"}); }), herr::kELOOP);
  EXPECT_TRUE(S_ISLNK(open.lstat({"plain", "link"}).st_mode));
  EXPECT_TRUE(S_ISDIR(open.lstat({}).st_mode));
  // The empty path has no last part, so the callback gets the root's descriptor and a dot. The
  // lambda returns an empty string for another descriptor, which checks both arguments in one
  // comparison.
  EXPECT_EQ(open.withLeaf({}, [&](int fd, const std::string& leaf) { return fd == open.rootFD() ? leaf : ""; }), ".");

  EXPECT_EQ(errorOf([&] { top.lstat({"desktop"}); }), herr::kENOENT);  // allowed, but case-sensitive host
  EXPECT_EQ(errorOf([&] { top.lstat({"Desktop", "a.txt"}); }), 0);
  // Music exists on disk but is not on the list, so it is reported as absent, not as forbidden.
  EXPECT_EQ(errorOf([&] { top.lstat({"Music"}); }), herr::kENOENT);
  EXPECT_EQ(errorOf([&] { top.checkChild({}, "Desktop", true); }), herr::kEACCES);
  EXPECT_EQ(errorOf([&] { top.checkChild({}, "Music", false); }), herr::kENOENT);
  EXPECT_EQ(errorOf([&] { top.checkChild({}, "DESKTOP", false); }), 0);
  // The flag that got EACCES for a top-level name passes here, since inside an allowed folder the
  // list no longer applies.
  EXPECT_EQ(errorOf([&] { top.checkChild({"Desktop"}, "new", true); }), 0);
  EXPECT_TRUE(top.allowsTop("DeskTop"));
  EXPECT_FALSE(top.allowsTop("Music"));
  // Case and normal form are both folded.
  ShareRoot accented(ShareSpec("A", dir.path(), false, std::vector<std::string>{"Caf\xC3\xA9"}));
  // The list holds the composed é, the query a capital E with a combining accent. The bare CAFE
  // below lacks the accent and stays a different name.
  EXPECT_TRUE(accented.allowsTop("CAFE\xCC\x81"));
  EXPECT_FALSE(accented.allowsTop("CAFE"));
}

TEST(ShareRootTest, HostNameFindsTheStoredSpellingAndListingIsRepeatable) {
  TempDir dir;
  const std::string nfd = "caf" "e\xCC\x81", nfc = "caf" "\xC3\xA9";
  writeFile(dir / nfd, "x");
  writeFile(dir / "plain", "y");
  hostfs::FD fd(hostfs::openAt(AT_FDCWD, dir.path(), hostfs::kODIRECTORY | hostfs::kOCLOEXEC));
  auto found = ShareRoot::hostName(fd.get(), nfc);
  EXPECT_EQ(found.name, nfd);
  EXPECT_TRUE(found.exists);
  auto missing = ShareRoot::hostName(fd.get(), "new" "e\xCC\x81");
  EXPECT_EQ(missing.name, "new" "\xC3\xA9");
  EXPECT_FALSE(missing.exists);
  // Both listings use one descriptor and so one directory position; without a rewind the second
  // would come back empty.
  auto first = ShareRoot::listDir(fd.get()), second = ShareRoot::listDir(fd.get());
  EXPECT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].name, second[i].name);
  for (const auto& e : first) EXPECT_EQ(e.type, 8) << e.name;
}

TEST(ShareRootTest, HostNameFindsStoredSpellingsThatOnlyAListingReveals) {
  // Canonically equivalent to an ASCII name yet stored with a character outside ASCII: the
  // guest's spelling and its normal forms all miss, and only the listing finds the entry.
  struct Case {
    std::string stored, guest;
  };
  // The literals are split because a hex escape takes in the hex digits after it: the e of ey and
  // the b would join the byte before them.
  const Case cases[] = {
      {"\xE2\x84\xAA" "ey", "Key"},         // KELVIN SIGN
      {"a\xCD\xBE" "b", "a;b"},              // GREEK QUESTION MARK
      {"x\xE1\xBF\xAF", "x`"},              // GREEK VARIA
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir / c.stored, "x");
    hostfs::FD fd(hostfs::openAt(AT_FDCWD, dir.path(), hostfs::kODIRECTORY | hostfs::kOCLOEXEC));
    auto found = ShareRoot::hostName(fd.get(), c.guest);
    EXPECT_TRUE(found.exists) << c.guest;
    EXPECT_EQ(found.name, c.stored) << c.guest;
    // A name that shares no character with them is new, and created as sent.
    auto other = ShareRoot::hostName(fd.get(), "other");
    EXPECT_FALSE(other.exists);
    EXPECT_EQ(other.name, "other");
  }
}

TEST(ShareRootTest, MissingRootFailsWithTheHostError) {
  TempDir dir;
  EXPECT_EQ(errorOf([&] { ShareRoot(ShareSpec("X", dir / "none", false)); }), herr::kENOENT);
  writeFile(dir / "file", "x");
  EXPECT_EQ(errorOf([&] { ShareRoot(ShareSpec("X", dir / "file", false)); }), herr::kENOTDIR);
}

}  // namespace
}  // namespace davoz::testing
