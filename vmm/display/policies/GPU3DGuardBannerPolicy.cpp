/*
 * Maps the 3D guard's decision string to a reason, and the reason and guest system to what the
 * user sees. safeReason comes first, since the banner text, the tools offer and the log line all
 * take its result. The functions keep no state besides one constant list of reasons.
 */
#include "vmm/display/policies/GPU3DGuardBannerPolicy.h"

namespace davoz::GPU3DGuardBannerPolicy {

std::string toString(Reason reason) {
  switch (reason) {
    case Reason::noReport: return "noreport";
    case Reason::drivers: return "drivers";
    case Reason::crashLoop: return "crashloop";
  }
  return "";
}

std::optional<Reason> parse(const std::string& raw) {
  // Searching through toString keeps this reader in step with the words it writes. safeReason
  // spells its words out itself, so a renamed word must be changed there as well.
  for (Reason r : allCases()) {
    if (toString(r) == raw) return r;
  }
  return std::nullopt;
}

const std::vector<Reason>& allCases() {
  // Built once on first use and alive until the program ends, so callers may keep the reference.
  static const std::vector<Reason> all{Reason::noReport, Reason::drivers, Reason::crashLoop};
  return all;
}

std::optional<Reason> safeReason(const std::string& decision) {
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  if (decision.rfind("safe:", 0) != 0) return std::nullopt;
  const std::string word = decision.substr(5);
  if (word == "drivers") return Reason::drivers;
  if (word == "crashloop") return Reason::crashLoop;
  // An unknown or empty word after the prefix still means the VM runs without 3D, so it is
  // reported as `noReport` and not dropped: "safe:" and "safe:abc" both end here.
  return Reason::noReport;
}

bool showsGuardBanner(GuestOSHint os) { return os != GuestOSHint::linux; }
bool showsDesktopWatch(GuestOSHint os) { return showsGuardBanner(os); }

bool offersToolsInstall(Reason reason, GuestOSHint os) {
  // Only a missing report brings the offer; for `drivers` and `crashLoop` the advice stays in the
  // banner text.
  return reason == Reason::noReport && os != GuestOSHint::linux;
}

std::string text(Reason reason, const std::optional<std::string>& cause, GuestOSHint os) {
  // Starts with a semicolon because it continues the crash sentence chosen below; both crash-loop
  // texts share it.
  const std::string tail =
      "; VM 3D'siz (güvenli kip) açıldı. Misafir araçlarını yeniden kurun; sürücüler değişince "
      "3D yeniden denenir (ya da Ayarlar'da 3D'yi kapatıp açın).";
  // An absent cause gives false and so the general restart wording. The flag matters only for
  // `crashLoop`.
  const bool dwm = cause && *cause == "dwm";
  if (os == GuestOSHint::windows) {
    switch (reason) {
      case Reason::noReport:
        return "3D sürücüleri kurulu değil – önce misafir araçlarını kurun (araçlar CD'si: "
               "kelto-setup.cmd). Bu açılış 3D'siz (güvenli kip); araçlar kurulduktan sonra "
               "Windows'u yeniden başlatınca 3D kendiliğinden açılır.";
      case Reason::drivers:
        return "3D sürücüleri kurulu değil – araçlar CD'sinden kelto-setup.cmd'yi yönetici "
               "olarak çalıştırın (morvexpak ekran sürücüsü 3D ile açılışta çöker). Bu açılış "
               "3D'siz (güvenli kip); araçlar kurulduktan sonra Windows'u yeniden başlatınca 3D "
               "kendiliğinden açılır.";
      case Reason::crashLoop:
        return (dwm ? "Windows masaüstü (DWM) 3D ile art arda çöktü"
                    : "Windows 3D açıkken açılışta art arda yeniden başladı") +
               tail;
    }
  }
  // Reached for each guest not hinted as Windows, since the switch above returns for all three
  // reasons. The wording names neither Windows nor its setup script.
  switch (reason) {
    case Reason::noReport:
      return "Konuğun 3D sürücüleri doğrulanmadı – önce misafir araçlarını kurun. Bu açılış "
             "3D'siz (güvenli kip); misafir araçları kurulduktan sonra konuk yeniden "
             "başlatılınca 3D kendiliğinden açılır.";
    case Reason::drivers:
      return "Konuğun 3D sürücüleri kurulu değil – misafir araçlarını kurun. Bu açılış 3D'siz "
             "(güvenli kip); misafir araçları kurulduktan sonra konuk yeniden başlatılınca 3D "
             "kendiliğinden açılır.";
    case Reason::crashLoop:
      return (dwm ? "Konuk masaüstü 3D ile art arda çöktü"
                  : "Konuk 3D açıkken açılışta art arda yeniden başladı") +
             tail;
  }
  return "";
}

std::string readyText(GuestOSHint os) {
  if (os == GuestOSHint::windows) {
    return "3D sürücüleri hazır – 3D hızlandırma Windows yeniden başlatılınca açılır.";
  }
  return "3D sürücüleri hazır – 3D hızlandırma konuk yeniden başlatılınca açılır.";
}

std::string skippedLog(Reason reason) {
  return "[3d] HV_GPU3D_GUARD=safe:" + toString(reason) +
         " Linux konuğunda yok sayıldı: 3D koruması yalnız Windows içindir, bant gösterilmez";
}

}  // namespace davoz::GPU3DGuardBannerPolicy
