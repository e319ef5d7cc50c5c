// The guest's driver and compositor reports, the crash-loop watch, their files, and the guard
// banner policy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "vmm/gpu3d/GPU3DGuardBannerPolicy.h"
#include "vmm/gpu3d/GPU3DReports.h"

namespace davoz {
namespace {

using Event = GPU3DDesktopWatch::Event;

TEST(GPU3DDwmReport, Parsing) {
  EXPECT_EQ(GPU3DDwmReport::parse("starts=4;up=1;pid=812"), (GPU3DDwmReport{4, true, 812}));
  // Spaces and letter case don't matter and empty parts are skipped. A pid that is no number is
  // left out, while the rest of the report still counts.
  EXPECT_EQ(GPU3DDwmReport::parse(" STARTS = 2 ; Up=TRUE;;pid=x"), (GPU3DDwmReport{2, true, {}}));
  EXPECT_EQ(GPU3DDwmReport::parse("starts=+1;up=no;starts=3"), (GPU3DDwmReport{3, false, {}}))
      << "a later key replaces an earlier one";
  // Both starts and up are required, and starts must be a number that is not negative. Unlike a
  // bad pid, a fault in either rejects the whole report.
  for (const char* bad : {"up=true", "starts=-1;up=1", "starts=x;up=1", "starts=2", "starts;up=1",
                          ""}) {
    EXPECT_FALSE(GPU3DDwmReport::parse(bad)) << bad;
  }
}

// The guest reports a running total of starts, and the watch turns each rise into that many start
// times. Three of them within 120 seconds are a loop.
TEST(GPU3DDesktopWatch, ThreeStartsInTwoMinutesAreALoop) {
  GPU3DDesktopWatch w;
  EXPECT_EQ(w.received({1, true, {}}, 100), Event{});
  EXPECT_EQ(w.received({2, true, {}}, 110), Event{});
  EXPECT_EQ(w.received({3, true, {}}, 120), (Event{Event::failed, 3}));
  EXPECT_TRUE(w.failed);

  GPU3DDesktopWatch jump;
  // The first report already says 7, and all of these count as new at second 5. No more than three
  // start times are kept, so the event says 3 and not 7.
  EXPECT_EQ(jump.received({7, true, {}}, 5), (Event{Event::failed, 3}));
  EXPECT_EQ(jump.startTimes.size(), 3u);

  GPU3DDesktopWatch slow;
  EXPECT_EQ(slow.received({1, true, {}}, 0), Event{});
  // The start at second 0 is 130 seconds old by now and has dropped out, so there are never three
  // within the window.
  EXPECT_EQ(slow.received({2, true, {}}, 130), Event{});
  EXPECT_EQ(slow.received({3, true, {}}, 260), Event{});
  EXPECT_FALSE(slow.failed);

  GPU3DDesktopWatch reboot;
  reboot.received({5, true, {}}, 0);
  reboot.startTimes.clear();  // as if the loop had aged out
  reboot.failed = false;
  // The total falls from 5 to 2. Taking the difference would give -3, so after a fall the new
  // total itself is used: two fresh starts, one short of a loop.
  EXPECT_EQ(reboot.received({2, true, {}}, 10), Event{}) << "a lower count: the guest rebooted";
  EXPECT_EQ(reboot.startTimes.size(), 2u) << "its full value counts as new starts";
}

TEST(GPU3DDesktopWatch, RecoversOnceAfterTwoStableMinutes) {
  GPU3DDesktopWatch w;
  w.received({3, true, {}}, 0);
  ASSERT_TRUE(w.failed);
  // The desktop has been up since second 0, so 119 seconds are one short of the 120 needed.
  EXPECT_EQ(w.tick(119), Event{});
  // The watch has no clock of its own and works with the times it is given, which is why a report
  // for second 100 may follow a tick for 119.
  EXPECT_EQ(w.received({3, false, {}}, 100), Event{}) << "down: stability starts again";
  EXPECT_FALSE(w.stableSince);
  // Being up again restarts the wait at second 110. It is therefore still running at 229 and over
  // at 230.
  EXPECT_EQ(w.received({3, true, {}}, 110), Event{});
  EXPECT_EQ(w.tick(229), Event{});
  EXPECT_EQ(w.tick(230), (Event{Event::recovered, 0}));
  EXPECT_FALSE(w.failed);
  // The old start times go away on recovery, so they can't join later starts and make up a loop.
  EXPECT_TRUE(w.startTimes.empty());
  EXPECT_EQ(w.tick(400), Event{});
  // The total rises from 3 to 6, which is three new starts at once and a failure again.
  EXPECT_EQ(w.received({6, true, {}}, 500), (Event{Event::failed, 3})) << "a new loop still counts";
  // The second failure has been stable for 500 seconds, but recovery is announced once per watch.
  // Neither a tick nor a report brings it a second time.
  EXPECT_EQ(w.tick(1000), Event{}) << "never recovered twice";
  EXPECT_EQ(w.received({6, true, {}}, 1000), Event{});
}

TEST(GPU3DDesktopWatch, RecoveryByReport) {
  GPU3DDesktopWatch w;
  w.received({3, true, {}}, 0);
  // A report checks the stable time as a tick does, so recovery does not depend on the ticks.
  EXPECT_EQ(w.received({3, true, {}}, 120), (Event{Event::recovered, 0}));
}

TEST(GPU3DReportFiles, WrittenAtomicallyWithSortedKeys) {
  base::testing::ScratchDir dir;
  const std::string bundle = dir.path();
  GPU3DDesktopWatch::writeFailure("split", 3, bundle, 1700000000.5);
  std::ifstream in(bundle + "/gpu3d-dwm.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The whole text is compared, which fixes the key order and the absence of spaces. The guest
  // file below is parsed first, so its layout is not checked.
  EXPECT_EQ(text, R"({"at":1700000000.5,"layout":"split","starts":3})");
  GPU3DDesktopWatch::removeFailure(bundle);
  EXPECT_FALSE(std::filesystem::exists(bundle + "/gpu3d-dwm.json"));
  // Removing a file that is already gone throws, so a caller that can't be sure it exists has to
  // expect this.
  EXPECT_THROW(GPU3DDesktopWatch::removeFailure(bundle), std::filesystem::filesystem_error);

  GPU3DGuestReport::write("sorvan3d=1.2;sorvanblob=1.2", bundle, 12.25);
  std::ifstream guest(bundle + "/gpu3d-guest.json");
  auto json = nlohmann::json::parse(guest);
  EXPECT_EQ(json, (nlohmann::json{{"gpu", "sorvan3d=1.2;sorvanblob=1.2"}, {"reported", 12.25}}));
  // Missing directories are not created, and the failed write reaches the caller as an exception.
  EXPECT_THROW(GPU3DGuestReport::write("x", bundle + "/missing/dir", 1), std::exception);
}

TEST(GPU3DGuestReport, ReadinessAndSignature) {
  // Names are compared without regard to case, surrounding spaces or order. Both packages have to
  // be there for the guest to count as ready.
  auto ready = GPU3DGuestReport::parse("SorvanBlob = 1.2; sorvan3d=1.2");
  EXPECT_TRUE(ready.isReady());
  EXPECT_EQ(ready.render(), "1.2");
  EXPECT_FALSE(ready.stock());
  // Both needed packages are present, but the third name alone makes the guest not ready. It
  // counts even without a value, and the signature writes it with a bare equals sign.
  auto stock = GPU3DGuestReport::parse("sorvan3d=1.2;sorvanblob=1.2;sorvando");
  EXPECT_FALSE(stock.isReady());
  EXPECT_EQ(stock.stock(), "");
  EXPECT_EQ(stock.signature(), "sorvan3d=1.2;sorvanblob=1.2;sorvando=");
  // The signature sorts its entries, so a guest that lists the same packages in another order is
  // not taken for a changed one.
  EXPECT_EQ(GPU3DGuestReport::parse("sorvanblob=1.2;sorvan3d=1.2").signature(), ready.signature());
  EXPECT_TRUE(GPU3DGuestReport::parse("").packages.empty());
  // An entry without a name is dropped, and so are empty parts.
  EXPECT_TRUE(GPU3DGuestReport::parse("=x;;").packages.empty());
}

namespace Banner = GPU3DGuardBannerPolicy;
using Reason = Banner::Reason;

// A reason is given only for values that start with "safe:". An empty or unknown word after it
// falls back to noReport, so safe mode is never left without a reason. The demo setting wins over
// the guard value, as the last row shows with drivers turning into noReport.
TEST(GPU3DGuardBanner, SafeReasons) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<Reason> reason;
  } cases[] = {
      {{{"HV_GPU3D_GUARD", "safe:drivers"}}, Reason::drivers},
      {{{"HV_GPU3D_GUARD", "safe:crashloop"}}, Reason::crashLoop},
      {{{"HV_GPU3D_GUARD", "safe:"}}, Reason::noReport},
      {{{"HV_GPU3D_GUARD", "safe:weird"}}, Reason::noReport},
      {{{"HV_GPU3D_GUARD", "full:split"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"HV_UI_DEMO", "gpu3d-guard"}, {"HV_GPU3D_GUARD", "safe:drivers"}}, Reason::noReport},
  };
  for (const auto& c : cases) EXPECT_EQ(Banner::safeReason(c.env), c.reason);
  EXPECT_EQ(Banner::parse("crashloop"), Reason::crashLoop);
  // The spelling has to match exactly: the name of the enum value is not the word used in the
  // environment.
  EXPECT_FALSE(Banner::parse("crashLoop"));
  EXPECT_EQ(Banner::allCases().size(), 3u);
}

TEST(GPU3DGuardBanner, WhoSeesWhat) {
  EXPECT_FALSE(Banner::showsGuardBanner(GuestOSHint::linux));
  // An unknown guest is treated as one that may need the banner. Only Linux is left out.
  EXPECT_TRUE(Banner::showsGuardBanner(GuestOSHint::unknown));
  EXPECT_TRUE(Banner::showsDesktopWatch(GuestOSHint::windows));
  EXPECT_TRUE(Banner::offersToolsInstall(Reason::noReport, GuestOSHint::unknown));
  // The reason matters as well as the guest: the install is offered when no report came, but not
  // when the report shows missing drivers.
  EXPECT_FALSE(Banner::offersToolsInstall(Reason::drivers, GuestOSHint::windows));
  EXPECT_FALSE(Banner::offersToolsInstall(Reason::noReport, GuestOSHint::linux));
}

TEST(GPU3DGuardBanner, Texts) {
  // The ending is shared by the crash-loop texts below, so only their beginnings differ by cause
  // and guest. Users read these strings, and each comparison is exact down to the punctuation.
  const std::string tail =
      "; VM 3D'siz (güvenli kip) açıldı. Misafir araçlarını yeniden kurun; sürücüler değişince 3D "
      "yeniden denenir (ya da Ayarlar'da 3D'yi kapatıp açın).";
  EXPECT_EQ(Banner::text(Reason::crashLoop, "dwm", GuestOSHint::windows),
            "Windows masaüstü (DWM) 3D ile art arda çöktü" + tail);
  EXPECT_EQ(Banner::text(Reason::crashLoop, "DWM", GuestOSHint::windows),
            "Windows 3D açıkken açılışta art arda yeniden başladı" + tail)
      << "the cause is compared exactly";
  // Without a cause the text speaks of repeated restarts during boot instead of a crashing
  // desktop, and a guest other than Windows is called by the general word for guest.
  EXPECT_EQ(Banner::text(Reason::crashLoop, std::nullopt, GuestOSHint::linux),
            "Konuk 3D açıkken açılışta art arda yeniden başladı" + tail);
  // The cause still selects the desktop wording for an unknown guest, but the text leaves out the
  // Windows name and "DWM".
  EXPECT_EQ(Banner::text(Reason::crashLoop, "dwm", GuestOSHint::unknown),
            "Konuk masaüstü 3D ile art arda çöktü" + tail);
  EXPECT_EQ(Banner::text(Reason::noReport, std::nullopt, GuestOSHint::windows),
            "3D sürücüleri kurulu değil – önce misafir araçlarını kurun (araçlar CD'si: "
            "kelto-setup.cmd). Bu açılış 3D'siz (güvenli kip); araçlar kurulduktan sonra "
            "Windows'u yeniden başlatınca 3D kendiliğinden açılır.");
  // An unknown guest gets the general advice, without the Windows setup command named in the text
  // above.
  EXPECT_EQ(Banner::text(Reason::drivers, std::nullopt, GuestOSHint::unknown),
            "Konuğun 3D sürücüleri kurulu değil – misafir araçlarını kurun. Bu açılış 3D'siz "
            "(güvenli kip); misafir araçları kurulduktan sonra konuk yeniden başlatılınca 3D "
            "kendiliğinden açılır.");
  // Checks a single word, so the rest of this message can be reworded without breaking the test.
  EXPECT_NE(Banner::text(Reason::drivers, std::nullopt, GuestOSHint::windows).find("morvexpak"),
            std::string::npos);
  EXPECT_EQ(Banner::readyText(GuestOSHint::windows),
            "3D sürücüleri hazır – 3D hızlandırma Windows yeniden başlatılınca açılır.");
  EXPECT_EQ(Banner::readyText(GuestOSHint::linux),
            "3D sürücüleri hazır – 3D hızlandırma konuk yeniden başlatılınca açılır.");
  // The line repeats the guard value in the form it has in the environment, "safe:crashloop", so
  // it can be matched with the setting that was ignored.
  EXPECT_EQ(Banner::skippedLog(Reason::crashLoop),
            "[3d] HV_GPU3D_GUARD=safe:crashloop Linux konuğunda yok sayıldı: 3D koruması yalnız "
            "Windows içindir, bant gösterilmez");
}

}  // namespace
}  // namespace davoz
