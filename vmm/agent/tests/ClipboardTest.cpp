/*
 * Covers clipboard sharing between host and guest at three levels: the content itself with its
 * key, limits and message form, the filters that stop a change from bouncing back to its sender,
 * and the mapping of file paths between host folders and share names. The filter tests are
 * sequences, where each step depends on what the earlier ones left in the filter. The path tests
 * build real folders and links in a scratch directory, because resolving goes through the file
 * system. The key test needs the sha256sum program.
 */
#include "vmm/agent/Clipboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/testing/ScratchDir.h"

namespace davoz {
namespace {

using Files = std::vector<std::string>;

// An independent reference for key(): the bytes go through a temporary file to the system's own
// tool.
std::string sha256sum(const std::string& bytes) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/kelto-clip-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  FILE* p = popen((std::string("sha256sum ") + path).c_str(), "r");
  char buf[128] = {};
  EXPECT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  unlink(path);
  // A SHA-256 digest is 32 bytes, so 64 hex digits; the file name that follows on the line is cut
  // off.
  return std::string(buf, 64);
}

TEST(ClipboardContent, KeyEqualsSha256sumOfTheDocumentedBytes) {
  ClipboardContent c{"merhaba", std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0}, Files{"Home/a", "Home/b"}};
  // The key covers three labelled parts separated by NUL, with file names joined by 0x01. The
  // image is built with an explicit length of 5, as its last byte is a NUL that a plain C string
  // would lose.
  std::string bytes = std::string("t:merhaba") + '\0' + "f:Home/a\x01Home/b" + '\0' + "p:" +
                      std::string("\x89PNG\0", 5);
  EXPECT_EQ(c.key(), sha256sum(bytes));
  ClipboardContent textOnly{"a", std::nullopt, std::nullopt};
  // Absent parts still contribute their labels "f:" and "p:".
  EXPECT_EQ(textOnly.key(), sha256sum(std::string("t:a") + '\0' + "f:" + '\0' + "p:"));
  // The order of the files is part of the key.
  ClipboardContent swapped{"merhaba", c.png, Files{"Home/b", "Home/a"}};
  EXPECT_NE(swapped.key(), c.key());
}

TEST(ClipboardContent, LimitsJudgeEachPartOnItsOwn) {
  std::string atLimit(ClipboardContent::maxTextBytes, 'x');
  std::vector<uint8_t> image(10, 1);
  ClipboardContent c{atLimit, image, std::nullopt};
  EXPECT_EQ(c.limited().text, atLimit);
  // One byte over the limit removes the text altogether instead of shortening it, and the image
  // stays.
  c.text->push_back('y');
  auto l = c.limited();
  EXPECT_FALSE(l.text);
  EXPECT_EQ(l.png, image);

  // 256 names pass; the 257th makes the whole list go.
  Files many(256, "f");
  EXPECT_TRUE((ClipboardContent{{}, {}, many}.limited().files));
  many.push_back("f");
  EXPECT_FALSE((ClipboardContent{{}, {}, many}.limited().files));
  // The lengths add up to 30000 + 30000 + 5537 = 65537 bytes, which is refused; one byte less,
  // 65536, passes.
  Files heavy{std::string(30000, 'a'), std::string(30000, 'b'), std::string(5537, 'c')};
  EXPECT_FALSE((ClipboardContent{{}, {}, heavy}.limited().files));
  heavy[2].pop_back();
  EXPECT_TRUE((ClipboardContent{{}, {}, heavy}.limited().files));
  // Parts that are present but empty count as empty, just like absent ones.
  EXPECT_TRUE((ClipboardContent{{""}, std::vector<uint8_t>{}, Files{}}.isEmpty()));
}

TEST(ClipboardContent, MessageRoundTripAndBadBase64Image) {
  ClipboardContent c{"t", std::vector<uint8_t>{1, 2, 3, 4, 5}, Files{"Home/x"}};
  auto back = ClipboardContent::from(c.message());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // An image that does not decode costs only the image; text and files still come through.
  AgentMessage bad{AgentMessage::Clipboard{"t", "not base64!", Files{"Home/x"}}};
  auto d = ClipboardContent::from(bad);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "t");
  EXPECT_EQ(d->files, Files{"Home/x"});
  EXPECT_FALSE(d->png);
  EXPECT_FALSE(ClipboardContent::from(AgentMessage{AgentMessage::Ping{1}}));
  // Strict decoding: a trailing newline, missing padding, too much padding and padding in the
  // middle are all refused.
  for (const char* s : {"QUJD\n", "QUJ", "Q===", "QU=D"}) EXPECT_FALSE(Base64::decode(s)) << s;
  EXPECT_EQ(Base64::decode("QUI="), (std::vector<uint8_t>{'A', 'B'}));
}

TEST(ClipboardSyncFilter, EchoesAreSuppressedInBothDirections) {
  ClipboardSyncFilter f(10);
  int reads = 0;
  // Builds a reader that counts its calls, which shows when the filter really fetches the content.
  // It holds c by value because it outlives the parameter.
  auto reader = [&](ClipboardContent c) {
    return [&reads, c]() -> std::optional<ClipboardContent> {
      ++reads;
      return c;
    };
  };
  ClipboardContent a{"a", {}, {}};
  EXPECT_FALSE(f.hostPolled(10, reader(a)));
  EXPECT_EQ(reads, 0);  // unchanged count: the pasteboard is not read
  EXPECT_EQ(f.hostPolled(11, reader(a)), a);
  EXPECT_FALSE(f.hostPolled(12, reader(a)));  // same content again
  // The count moves on even when the content was held back, so change 12 is not read again.
  EXPECT_EQ(f.lastChangeCount(), 12);

  ClipboardContent b{"b", {}, {}};
  EXPECT_EQ(f.guestReceived(b), b);
  // Tells the filter that writing the guest's content produced change 13, so the poll at 13 sees
  // nothing new.
  f.applied(13);
  EXPECT_FALSE(f.hostPolled(13, reader(b)));
  EXPECT_FALSE(f.hostPolled(14, reader(b)));  // the pasteboard reports a change, same content
  EXPECT_FALSE(f.guestReceived(b));
  EXPECT_FALSE(f.guestReceived(ClipboardContent{"", {}, {}}));
}

TEST(ClipboardEchoFilter, TextOnlyFilter) {
  // The text given at construction counts as already seen, so polling "start" at change 2 reports
  // nothing.
  ClipboardEchoFilter f(1, "start");
  auto text = [](std::optional<std::string> t) { return [t] { return t; }; };
  EXPECT_FALSE(f.hostPolled(2, text("start")));
  EXPECT_EQ(f.hostPolled(3, text("new")), "new");
  EXPECT_FALSE(f.hostPolled(4, text(std::string(ClipboardEchoFilter::maxTextBytes + 1, 'x'))));
  EXPECT_TRUE(f.guestReceived("guest"));
  EXPECT_FALSE(f.guestReceived("guest"));
  EXPECT_FALSE(f.guestReceived(""));
}

class ClipboardFilesTest : public ::testing::Test {
 protected:
  // The share folder is root/u. The file secret lies beside it, outside the share, and the link
  // inside the share points to it.
  void SetUp() override {
    home = root + "/u";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home + "/Documents").c_str(), 0755), 0);
    std::ofstream(home + "/Documents/a.txt") << "x";
    std::ofstream(root + "/secret") << "s";
    ASSERT_EQ(symlink((root + "/secret").c_str(), (home + "/link").c_str()), 0);
  }
  // Must be declared before root, which is initialised from its path.
  base::testing::ScratchDir scratch{"kelto-share"};
  std::string root = scratch.path(), home;
};

TEST_F(ClipboardFilesTest, HostAndWirePathsMapWithinTheirShare) {
  std::vector<ClipboardFiles::Share> shares{{"Home", home}};
  // Paths that cannot be mapped are dropped and the rest keep their order. root/uother begins with
  // the same text as root/u but is another folder, so the prefix must end at a path separator.
  EXPECT_EQ(ClipboardFiles::toWire({home + "/Documents/a.txt", home, root + "/uother/x",
                                    home + "/./x", "/elsewhere"},
                                   shares),
            (Files{"Home/Documents/a.txt", "Home"}));
  // The share name matches in any letter case. A ".." or empty segment, an unknown share or a
  // leading slash drops the entry.
  EXPECT_EQ(ClipboardFiles::toHost({"home/Documents/a.txt", "Home/../etc", "Home//a", "Other/a",
                                    "Home", "/Home/a"},
                                   shares),
            (Files{home + "/Documents/a.txt", home}));
}

TEST_F(ClipboardFilesTest, LinkPlantedInsideAShareCannotReachOutside) {
  std::vector<ClipboardFiles::Share> shares{{"Home", home}};
  // The containment check has to use the resolved path: as text, Home/link lies inside the share.
  EXPECT_EQ(ClipboardFiles::toHost({"Home/link", "Home/Documents/a.txt"}, shares),
            (Files{home + "/Documents/a.txt"}));
}

TEST_F(ClipboardFilesTest, MappedPathsAreResolvedAndAMissingLeafMapsUnderItsFolder) {
  ASSERT_EQ(mkdir((root + "/out").c_str(), 0755), 0);
  ASSERT_EQ(symlink((home + "/Documents").c_str(), (home + "/docs").c_str()), 0);
  ASSERT_EQ(symlink((root + "/out").c_str(), (home + "/outside").c_str()), 0);
  // Taken for an ordinary missing leaf, this link would be mapped, and writing through it would
  // create a file in root/out, outside the share.
  ASSERT_EQ(symlink((root + "/out/none").c_str(), (home + "/dangling").c_str()), 0);
  std::vector<ClipboardFiles::Share> shares{{"Home", home}};
  const std::string documents = ClipboardFiles::realPath(home + "/Documents");
  const struct {
    std::string wire;
    // Empty means that the path must be dropped.
    std::optional<std::string> host;
  } cases[] = {
      {"Home/docs/a.txt", documents + "/a.txt"},  // the link's target, not the link
      {"Home/docs", documents},
      {"Home/Documents/new.txt", documents + "/new.txt"},
      {"Home/docs/new.txt", documents + "/new.txt"},
      {"Home/outside/new.txt", std::nullopt},  // folder outside the share
      {"Home/nodir/new.txt", std::nullopt},    // no folder to resolve
      {"Home/dangling", std::nullopt},         // a link, even if it leads nowhere yet
      {"Home/Documents/a.txt/x", std::nullopt},
  };
  for (const auto& c : cases) {
    Files want;
    if (c.host) want.push_back(*c.host);
    EXPECT_EQ(ClipboardFiles::toHost({c.wire}, shares), want) << c.wire;
  }
}

TEST_F(ClipboardFilesTest, RealPathResolvesLinksOrTidiesText) {
  EXPECT_EQ(ClipboardFiles::realPath(home + "/link"), ClipboardFiles::realPath(root + "/secret"));
  // The path does not exist, so it is tidied as text: the double slash and "." go, "dir/.."
  // cancels out, and the trailing slash is removed.
  EXPECT_EQ(ClipboardFiles::realPath("/no//such/./dir/../file/"), "/no/such/file");
  // Has to precede shares(), which expands "~" from it; the value stays set for the rest of the
  // process.
  setenv("HOME", home.c_str(), 1);
  auto s = ClipboardFiles::shares({ShareSpec("Ev", "~/Documents", false)}, ClipboardFiles::realPath);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "Ev");
  EXPECT_EQ(s[0].path, ClipboardFiles::realPath(home + "/Documents"));
}

}  // namespace
}  // namespace davoz
