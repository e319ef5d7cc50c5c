// The guest's driver and compositor reports, the crash-loop watch and their files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "vmm/gpu3d/GPU3DReports.h"

namespace davoz {
namespace {

using Event = GPU3DDesktopWatch::Event;

// Key case and surrounding spaces do not matter, and a field with nothing between its semicolons
// is skipped. Both starts and up must be present, and starts must be a number that is not
// negative. A pid that does not parse is just dropped.
TEST(GPU3DDwmReport, Parsing) {
  EXPECT_EQ(GPU3DDwmReport::parse("starts=4;up=1;pid=812"), (GPU3DDwmReport{4, true, 812}));
  EXPECT_EQ(GPU3DDwmReport::parse(" STARTS = 2 ; Up=TRUE;;pid=x"), (GPU3DDwmReport{2, true, {}}));
  EXPECT_EQ(GPU3DDwmReport::parse("starts=+1;up=no;starts=3"), (GPU3DDwmReport{3, false, {}}))
      << "a later key replaces an earlier one";
  for (const char* bad : {"up=true", "starts=-1;up=1", "starts=x;up=1", "starts=2", "starts;up=1",
                          ""}) {
    EXPECT_FALSE(GPU3DDwmReport::parse(bad)) << bad;
  }
}

// The watch has no clock of its own: the second argument is the time in seconds.
TEST(GPU3DDesktopWatch, ThreeStartsInTwoMinutesAreALoop) {
  GPU3DDesktopWatch w;
  EXPECT_EQ(w.received({1, true, {}}, 100), Event{});
  EXPECT_EQ(w.received({2, true, {}}, 110), Event{});
  EXPECT_EQ(w.received({3, true, {}}, 120), (Event{Event::failed, 3}));
  EXPECT_TRUE(w.failed);

  GPU3DDesktopWatch jump;
  // A first report of 7 starts records three times, all stamped 5, because the list stops at the
  // three that make a loop.
  EXPECT_EQ(jump.received({7, true, {}}, 5), (Event{Event::failed, 3}));
  EXPECT_EQ(jump.startTimes.size(), 3u);

  GPU3DDesktopWatch slow;
  EXPECT_EQ(slow.received({1, true, {}}, 0), Event{});
  EXPECT_EQ(slow.received({2, true, {}}, 130), Event{});
  // By 260 the start at 130 is 130 seconds old and no longer counts.
  EXPECT_EQ(slow.received({3, true, {}}, 260), Event{});
  EXPECT_FALSE(slow.failed);

  GPU3DDesktopWatch reboot;
  // This leaves 5 as the last count seen. Clearing the times and the flag below does not reset
  // that count, so the report of 2 reads as a drop.
  reboot.received({5, true, {}}, 0);
  reboot.startTimes.clear();  // as if the loop had aged out
  reboot.failed = false;
  EXPECT_EQ(reboot.received({2, true, {}}, 10), Event{}) << "a lower count: the guest rebooted";
  EXPECT_EQ(reboot.startTimes.size(), 2u) << "its full value counts as new starts";
}

TEST(GPU3DDesktopWatch, RecoversOnceAfterTwoStableMinutes) {
  GPU3DDesktopWatch w;
  w.received({3, true, {}}, 0);
  ASSERT_TRUE(w.failed);
  // Stable since 0, so 119 is one second short.
  EXPECT_EQ(w.tick(119), Event{});
  EXPECT_EQ(w.received({3, false, {}}, 100), Event{}) << "down: stability starts again";
  EXPECT_FALSE(w.stableSince);
  EXPECT_EQ(w.received({3, true, {}}, 110), Event{});
  // Stability now runs from 110: 229 gives 119 seconds and 230 gives exactly 120, which is enough.
  EXPECT_EQ(w.tick(229), Event{});
  EXPECT_EQ(w.tick(230), (Event{Event::recovered, 0}));
  EXPECT_FALSE(w.failed);
  EXPECT_TRUE(w.startTimes.empty());
  EXPECT_EQ(w.tick(400), Event{});
  // Recovery emptied the times but kept the last count, so going from 3 to 6 adds three starts at
  // 500.
  EXPECT_EQ(w.received({6, true, {}}, 500), (Event{Event::failed, 3})) << "a new loop still counts";
  EXPECT_EQ(w.tick(1000), Event{}) << "never recovered twice";
  EXPECT_EQ(w.received({6, true, {}}, 1000), Event{});
}

// A report checks the stable time as well, so recovery does not depend on tick being called.
TEST(GPU3DDesktopWatch, RecoveryByReport) {
  GPU3DDesktopWatch w;
  w.received({3, true, {}}, 0);
  EXPECT_EQ(w.received({3, true, {}}, 120), (Event{Event::recovered, 0}));
}

TEST(GPU3DReportFiles, WrittenAtomicallyWithSortedKeys) {
  base::testing::ScratchDir dir;
  const std::string bundle = dir.path();
  GPU3DDesktopWatch::writeFailure("split", 3, bundle, 1700000000.5);
  std::ifstream in(bundle + "/gpu3d-dwm.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"at":1700000000.5,"layout":"split","starts":3})");
  GPU3DDesktopWatch::removeFailure(bundle);
  EXPECT_FALSE(std::filesystem::exists(bundle + "/gpu3d-dwm.json"));
  // Removing a file that is already gone throws, so a caller has to expect it.
  EXPECT_THROW(GPU3DDesktopWatch::removeFailure(bundle), std::filesystem::filesystem_error);

  GPU3DGuestReport::write("sorvan3d=1.2;sorvanblob=1.2", bundle, 12.25);
  std::ifstream guest(bundle + "/gpu3d-guest.json");
  auto json = nlohmann::json::parse(guest);
  EXPECT_EQ(json, (nlohmann::json{{"gpu", "sorvan3d=1.2;sorvanblob=1.2"}, {"reported", 12.25}, {"reportedAt", 12.25}}));
  // Missing directories are not created.
  EXPECT_THROW(GPU3DGuestReport::write("x", bundle + "/missing/dir", 1), std::exception);
}

TEST(GPU3DGuestReport, ReadinessAndSignature) {
  auto ready = GPU3DGuestReport::parse("SorvanBlob = 1.2; sorvan3d=1.2");
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.render(), "1.2");
  EXPECT_FALSE(ready.stock());
  // A package named without "=" is still recorded, which gives stock() a value and keeps the guest
  // from being ready.
  auto stock = GPU3DGuestReport::parse("sorvan3d=1.2;sorvanblob=1.2;sorvando");
  EXPECT_FALSE(stock.isReady());
  EXPECT_EQ(stock.stock(), "");
  EXPECT_EQ(stock.signature(), "sorvan3d=1.2;sorvanblob=1.2;sorvando=");
  EXPECT_EQ(GPU3DGuestReport::parse("sorvanblob=1.2;sorvan3d=1.2").signature(), ready.signature());
  EXPECT_TRUE(GPU3DGuestReport::parse("").packages.empty());
  // A field with no name before "=" is dropped.
  EXPECT_TRUE(GPU3DGuestReport::parse("=x;;").packages.empty());
}

}  // namespace
}  // namespace davoz
