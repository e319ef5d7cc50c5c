// State-folder paths, the two record formats and the start view applied to a configuration.
#include <gtest/gtest.h>

#include "core/cli/CLIStateFolder.h"

namespace kelto {
namespace {

// The paths are built from text alone, so "/R" need not exist. A VM's files are named after its
// bundle folder without the last extension: "a.b.vm/" gives "a.b", with the trailing slash
// ignored.
TEST(CLIStateFolderTest, Paths) {
  CLIPaths p("/R");
  VMBundle work("/R/Work.vm", VMConfig());
  EXPECT_EQ(p.base(), "/R/.dravo");
  EXPECT_EQ(p.tmpDir(), "/R/.dravo/tmp");
  EXPECT_EQ(p.defaultFIFO(work), "/R/.dravo/run/Work.fifo");
  EXPECT_EQ(p.supervisorFile(work), "/R/.dravo/run/Work.supervisor");
  EXPECT_EQ(p.appOwnerFile(work), "/R/.dravo/run/Work.app");
  EXPECT_EQ(p.transferDir(work), "/R/.dravo/transfer/Work");
  EXPECT_EQ(p.defaultFIFO(VMBundle("/R/a.b.vm/", VMConfig())), "/R/.dravo/run/a.b.fifo");
  // An empty HV_CONTROL counts as not set and gives the default FIFO; any other value comes back
  // as written, with "~" left unexpanded.
  work.config.extraEnv["HV_CONTROL"] = "";
  EXPECT_EQ(p.fifo(work), "/R/.dravo/run/Work.fifo");
  work.config.extraEnv["HV_CONTROL"] = "~/x.fifo";
  EXPECT_EQ(p.fifo(work), "~/x.fifo");
}

TEST(CLIStateFolderTest, SupervisorRecords) {
  CLISupervisorRecord r{42, -7, "headless"};
  EXPECT_EQ(r.line(), "42 -7 headless\n");
  EXPECT_EQ(CLISupervisorRecord::parse(r.line()), r);
  // Fields may be parted by tabs or a no-break space as well as by spaces. A missing view reads as
  // "default", an unknown one is kept, and later words are ignored. The first number must be
  // positive and fit 32 bits, so 2147483648, one past the limit, is refused; the second may be
  // negative but must fit 64 bits.
  const std::pair<const char*, std::optional<CLISupervisorRecord>> cases[] = {
      {"  12\t1700000000  ", CLISupervisorRecord{12, 1700000000, "default"}},
      {"+12 +5 window extra", CLISupervisorRecord{12, 5, "window"}},
      {"12\u00a05 odd-view", CLISupervisorRecord{12, 5, "odd-view"}},
      {"0 5", std::nullopt},
      {"-3 5", std::nullopt},
      {"12 abc", std::nullopt},
      {"12", std::nullopt},
      {"2147483648 5", std::nullopt},
      {"12 9223372036854775808", std::nullopt},
      {"+-12 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(CLISupervisorRecord::parse(text), want) << text;
}

TEST(CLIStateFolderTest, OwnerRecords) {
  CLIAppOwnerRecord r{10, 11, 1700000000};
  EXPECT_EQ(r.line(), "10 11 1700000000 kelto-app\n");
  EXPECT_EQ(CLIAppOwnerRecord::parse(r.line()), r);
  EXPECT_EQ(CLIAppOwnerRecord::parse("10 11 5"), (CLIAppOwnerRecord{10, 11, 5}));
  EXPECT_EQ(CLIAppOwnerRecord::parse("10 11 5 other"), (CLIAppOwnerRecord{10, 11, 5}));
  EXPECT_FALSE(CLIAppOwnerRecord::parse("10 11"));
  // 4294967307 is 2^32 + 11: cut down to 32 bits it would pass for 11, so the range has to be
  // checked before narrowing.
  EXPECT_FALSE(CLIAppOwnerRecord::parse("10 4294967307 5"));
  EXPECT_FALSE(CLIAppOwnerRecord::parse("10 0 5"));
}

TEST(CLIStateFolderTest, StartViews) {
  // Of several view flags one wins, here window over fullscreen and headless over window; flags
  // that name no view are passed over.
  EXPECT_EQ(cliStartViewFromFlags({"window", "fullscreen"}), CLIStartView::window);
  EXPECT_EQ(cliStartViewFromFlags({"headless", "window"}), CLIStartView::headless);
  EXPECT_EQ(cliStartViewFromFlags({"force"}), CLIStartView::defaultView);
  EXPECT_FALSE(cliStartViewFlag(CLIStartView::defaultView));
  EXPECT_EQ(cliStartViewFlag(CLIStartView::fullscreen), "--fullscreen");
  EXPECT_EQ(cliStartViewFromText("coherence"), CLIStartView::coherence);
  EXPECT_FALSE(cliStartViewFromText("Window"));

  VMConfig c;
  c.startupView = VMStartupView::window;
  c.extraEnv["HV_CONTROL"] = "/old";
  c.extraEnv["HV_WINDOW"] = "1";
  // Headless works through HV_WINDOW alone and leaves the saved startup view as it was. The old
  // control path is replaced, and without a transfer folder no share is added.
  VMConfig headless = applyCLIStartView(CLIStartView::headless, c, "/f", std::nullopt);
  EXPECT_EQ(headless.startupView, VMStartupView::window);
  EXPECT_EQ(headless.extraEnv, (std::map<std::string, std::string>{{"HV_CONTROL", "/f"}, {"HV_WINDOW", "0"}}));
  EXPECT_TRUE(headless.sharedFolders.empty());
  VMConfig full = applyCLIStartView(CLIStartView::fullscreen, c, "/f", "/t");
  EXPECT_EQ(full.startupView, VMStartupView::fullScreen);
  EXPECT_EQ(full.extraEnv.at("HV_WINDOW"), "1");
  ASSERT_EQ(full.sharedFolders.size(), 1u);
  EXPECT_EQ(full.sharedFolders[0], (VMSharedFolder{"dravo-transfer", "/t", false, true}));
  // Applying the same view twice changes nothing, so the transfer share is not added a second
  // time.
  EXPECT_EQ(applyCLIStartView(CLIStartView::fullscreen, full, "/f", "/t"), full);
  VMConfig other = c;
  // A share already using the transfer name is left untouched, even though it points to another
  // folder.
  other.sharedFolders.push_back(VMSharedFolder{"dravo-transfer", "/elsewhere", true, false});
  EXPECT_EQ(applyCLIStartView(CLIStartView::defaultView, other, "/f", "/t").sharedFolders, other.sharedFolders);
}

}  // namespace
}  // namespace kelto
