// What the runner shows when the 3D guard started the VM without its 3D device.
#include "vmm/display/policies/GPU3DGuardBannerPolicy.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

namespace Banner = GPU3DGuardBannerPolicy;
using Reason = Banner::Reason;

// In these rows a decision yields a reason when it starts with "safe:". The text after the prefix
// is then looked up, and an empty or unknown one, such as "weird", counts as noReport, so a
// guarded start still has something to show. "full:split" and the empty string give nullopt, which
// means there is no reason at all.
TEST(GPU3DGuardBanner, SafeReasons) {
  struct Case {
    std::string decision;  // HV_GPU3D_GUARD
    std::optional<Reason> reason;
  } cases[] = {
      {"safe:drivers", Reason::drivers}, {"safe:crashloop", Reason::crashLoop}, {"safe:", Reason::noReport},
      {"safe:weird", Reason::noReport},  {"full:split", std::nullopt},         {"", std::nullopt},
      {"safe:noreport", Reason::noReport},
  };
  for (const auto& c : cases) EXPECT_EQ(Banner::safeReason(c.decision), c.reason) << c.decision;
  // Reasons are spelled in lower case and compared exactly; the enumerator's own spelling,
  // "crashLoop", is refused.
  EXPECT_EQ(Banner::parse("crashloop"), Reason::crashLoop);
  EXPECT_FALSE(Banner::parse("crashLoop"));
  // A fourth reason breaks this line until the count is raised, and it needs a row above and a
  // text below as well.
  EXPECT_EQ(Banner::allCases().size(), 3u);
}

// An unknown guest sees the banner as a Windows guest would; only a guest known to be Linux is
// left out. The offer to install the tools depends on both the reason and the guest: noReport on
// an unknown guest gets it, drivers on Windows does not, and noReport on Linux does not.
TEST(GPU3DGuardBanner, WhoSeesWhat) {
  EXPECT_FALSE(Banner::showsGuardBanner(GuestOSHint::linux));
  EXPECT_TRUE(Banner::showsGuardBanner(GuestOSHint::unknown));
  EXPECT_TRUE(Banner::showsDesktopWatch(GuestOSHint::windows));
  EXPECT_TRUE(Banner::offersToolsInstall(Reason::noReport, GuestOSHint::unknown));
  EXPECT_FALSE(Banner::offersToolsInstall(Reason::drivers, GuestOSHint::windows));
  EXPECT_FALSE(Banner::offersToolsInstall(Reason::noReport, GuestOSHint::linux));
}

TEST(GPU3DGuardBanner, Texts) {
  // Shared ending of the crashLoop texts. The noReport and drivers texts carry endings of their
  // own, so they are spelled out in full below.
  const std::string tail =
      "; VM 3D'siz (güvenli kip) açıldı. Misafir araçlarını yeniden kurun; sürücüler değişince 3D "
      "yeniden denenir (ya da Ayarlar'da 3D'yi kapatıp açın).";
  EXPECT_EQ(Banner::text(Reason::crashLoop, "dwm", GuestOSHint::windows),
            "Windows masaüstü (DWM) 3D ile art arda çöktü" + tail);
  EXPECT_EQ(Banner::text(Reason::crashLoop, "DWM", GuestOSHint::windows),
            "Windows 3D açıkken açılışta art arda yeniden başladı" + tail)
      << "the cause is compared exactly";
  EXPECT_EQ(Banner::text(Reason::crashLoop, std::nullopt, GuestOSHint::linux),
            "Konuk 3D açıkken açılışta art arda yeniden başladı" + tail);
  // The cause and the guest vary independently: "dwm" selects the desktop wording, while a guest
  // not known to be Windows gets the neutral word for guest.
  EXPECT_EQ(Banner::text(Reason::crashLoop, "dwm", GuestOSHint::unknown),
            "Konuk masaüstü 3D ile art arda çöktü" + tail);
  EXPECT_EQ(Banner::text(Reason::noReport, std::nullopt, GuestOSHint::windows),
            "3D sürücüleri kurulu değil – önce misafir araçlarını kurun (araçlar CD'si: "
            "kelto-setup.cmd). Bu açılış 3D'siz (güvenli kip); araçlar kurulduktan sonra "
            "Windows'u yeniden başlatınca 3D kendiliğinden açılır.");
  EXPECT_EQ(Banner::text(Reason::drivers, std::nullopt, GuestOSHint::unknown),
            "Konuğun 3D sürücüleri kurulu değil – misafir araçlarını kurun. Bu açılış 3D'siz "
            "(güvenli kip); misafir araçları kurulduktan sonra konuk yeniden başlatılınca 3D "
            "kendiliğinden açılır.");
  // Just one word of this text is checked, so the rest of its wording can change without failing
  // here.
  EXPECT_NE(Banner::text(Reason::drivers, std::nullopt, GuestOSHint::windows).find("morvexpak"),
            std::string::npos);
  EXPECT_EQ(Banner::readyText(GuestOSHint::windows),
            "3D sürücüleri hazır – 3D hızlandırma Windows yeniden başlatılınca açılır.");
  EXPECT_EQ(Banner::readyText(GuestOSHint::linux),
            "3D sürücüleri hazır – 3D hızlandırma konuk yeniden başlatılınca açılır.");
  // The log line rebuilds the whole decision string from the reason, so its spelling must stay in
  // step with what parse accepts.
  EXPECT_EQ(Banner::skippedLog(Reason::crashLoop),
            "[3d] HV_GPU3D_GUARD=safe:crashloop Linux konuğunda yok sayıldı: 3D koruması yalnız "
            "Windows içindir, bant gösterilmez");
}

}  // namespace
}  // namespace davoz
