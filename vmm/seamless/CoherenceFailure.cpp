/*
 * Keeps one fixed table row per failure case and answers the accessors from it by using the case
 * value as the row index. Two lookups turn text into a case: one goes through the list of cases by
 * raw name, the other maps the guest's codes. The precheck functions at the end choose a case from
 * plain inputs, either before a start or after a start has run out of time. Nothing here changes
 * after it is built, so the calls need no particular order.
 */
#include "vmm/seamless/CoherenceFailure.h"

namespace davoz {

namespace {

struct Info {
  const char* raw;
  const char* title;
  const char* detail;
  CoherenceFailure::Remedy remedy;
  bool warning;
  // False only for vmPaused, so a start refused because of a paused VM does not count as a failed
  // start.
  bool counts;
};

using R = CoherenceFailure::Remedy;

// Row order must follow the Case enum exactly, because the accessors index with the enum value and
// compare no names. A case inserted in the middle of the enum needs its row at the same position,
// or the cases after it show a neighbour's text and remedy.
const Info kInfo[] = {
    {"toolsMissing", "Kesintisiz Mod başlatılamadı: Windows'ta Tavrin Araçları çalışmıyor",
     "Tavrin Araçları kurulu değil ya da Windows henüz açılıyor. Araçları kurun veya Windows "
     "açıldıktan sonra yeniden deneyin.",
     R::installTools, true, true},
    {"toolsOutdated", "Kesintisiz Mod için Tavrin Araçları güncel değil",
     "Windows'taki Tavrin Araçları Kesintisiz Mod'u desteklemiyor. Araçları güncelleyin.",
     R::updateTools, true, true},
    {"noSession", "Kesintisiz Mod için Windows'ta oturum açılmış olmalı",
     "Windows oturum açma ya da kilit ekranında. Oturum açtıktan sonra yeniden deneyin.", R::retry,
     true, true},
    {"lowMemory", "Kesintisiz Mod başlatılamadı: kullanılabilir bellek yetersiz",
     "Mac'te ya da Windows'ta boş bellek çok az. Birkaç uygulamayı kapatıp yeniden deneyin.",
     R::retry, true, true},
    {"displayConfigFailed", "Kesintisiz Mod başlatılamadı: Windows ekran ayarını uygulayamadı",
     "Windows, Mac ekranına uyan çözünürlüğe geçemedi. Tavrin Araçları'nın görüntü sürücüsünü "
     "denetleyip yeniden deneyin.",
     R::retry, true, true},
    {"noDisplay", "Kesintisiz Mod başlatılamadı: Windows'tan görüntü gelmiyor",
     "Windows ekrana henüz bir şey çizmiyor (görüntü sürücüsü yüklenmemiş ya da ekran kapalı "
     "olabilir).",
     R::retry, true, true},
    {"busy", "Kesintisiz Mod şu an başlatılamıyor: Windows meşgul",
     "Windows bir güvenlik onayı (UAC) ya da kilit ekranı gösteriyor veya önceki görünüm geçişi "
     "sürüyor. Biraz sonra yeniden deneyin.",
     R::retry, false, true},
    {"vmPaused", "Kesintisiz Mod için VM'nin çalışıyor olması gerekir",
     "VM duraklatılmış. Sürdürdükten sonra Kesintisiz Mod'a geçebilirsiniz.", R::retry, false,
     false},
    {"timeout", "Kesintisiz Mod başlatılamadı: Windows pencere listesini göndermedi",
     "Tavrin Araçları zamanında yanıt vermedi. Windows'un tamamen açılmasını bekleyip yeniden "
     "deneyin.",
     R::retry, true, true},
    {"repeatedFailures", "Kesintisiz Mod üst üste başlatılamadı; VM pencerede kalıyor",
     "Kesintisiz Mod birkaç kez üst üste açılamadı; bu çalıştırmada kendiliğinden yeniden "
     "denenmeyecek. Görünüm menüsünden elle deneyebilirsiniz.",
     R::none, true, true},
    {"agentLost", "Kesintisiz Mod kapandı: Windows ile bağlantı koptu",
     "Windows yeniden başlıyor ya da Tavrin Araçları durdu. Bağlantı gelince Kesintisiz Mod'a "
     "yeniden geçebilirsiniz.",
     R::none, false, true},
};

}  // namespace

const std::vector<CoherenceFailure>& CoherenceFailure::allCases() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. A new case must be added here too, or fromRawValue() will not find it.
  static const std::vector<CoherenceFailure> all{
      toolsMissing, toolsOutdated, noSession, lowMemory,        displayConfigFailed, noDisplay,
      busy,         vmPaused,      timeout,   repeatedFailures, agentLost};
  return all;
}

std::optional<CoherenceFailure> CoherenceFailure::fromRawValue(const std::string& raw) {
  // Compares whole strings with case significant, so "Busy" finds nothing while "busy" does.
  for (auto f : allCases())
    if (f.rawValue() == raw) return f;
  return std::nullopt;
}

std::optional<CoherenceFailure> CoherenceFailure::fromGuestCode(const std::string& code) {
  if (code == "no-session") return noSession;
  if (code == "low-memory") return lowMemory;
  if (code == "display") return displayConfigFailed;
  if (code == "no-display") return noDisplay;
  // Two guest codes share one case here, so the original code cannot be recovered from the result.
  if (code == "busy" || code == "secure-desktop") return busy;
  // An unknown code gives no case rather than a general one, which leaves the choice to the
  // caller.
  return std::nullopt;
}

std::string CoherenceFailure::rawValue() const { return kInfo[case_].raw; }
std::string CoherenceFailure::title() const { return kInfo[case_].title; }
std::string CoherenceFailure::detail() const { return kInfo[case_].detail; }
CoherenceFailure::Remedy CoherenceFailure::remedy() const { return kInfo[case_].remedy; }
bool CoherenceFailure::isWarning() const { return kInfo[case_].warning; }
bool CoherenceFailure::countsAsStartFailure() const { return kInfo[case_].counts; }

std::string CoherenceFailure::toString(Remedy r) {
  switch (r) {
    case Remedy::installTools: return "installTools";
    case Remedy::updateTools: return "updateTools";
    case Remedy::retry: return "retry";
    case Remedy::none: return "none";
  }
  return "";
}

std::optional<CoherenceFailure::Remedy> CoherenceFailure::parseRemedy(const std::string& raw) {
  // Searches through toString(), so the spelling of each remedy is kept in one place. A new remedy
  // has to be added to this list as well as to the switch.
  for (auto r : {Remedy::installTools, Remedy::updateTools, Remedy::retry, Remedy::none})
    if (toString(r) == raw) return r;
  return std::nullopt;
}

namespace CoherencePrecheck {

std::optional<CoherenceFailure> failure(bool agentReady, std::optional<int64_t> agentVersion,
                                        bool paused, std::optional<int64_t> hostAvailableMB) {
  // The order decides which reason is reported when several apply. A paused VM comes first, so it
  // is never reported as missing tools even when the agent is not ready.
  if (paused) return CoherenceFailure::vmPaused;
  // A ready agent without a version counts as missing, which also makes the dereference below
  // valid.
  if (!agentReady || !agentVersion) return CoherenceFailure::toolsMissing;
  if (*agentVersion < 4) return CoherenceFailure::toolsOutdated;
  // An unknown memory figure skips this check instead of blocking the start. With the limit at
  // 256, 255 MB fails and 256 MB passes.
  if (hostAvailableMB && *hostAvailableMB < minHostAvailableMB) return CoherenceFailure::lowMemory;
  return std::nullopt;
}

CoherenceFailure timeoutFailure(bool surfaceSeen, bool listSeen,
                                std::optional<CoherenceFailure> guestReported) {
  // The guest's own reason wins over anything inferred from what arrived. Without one, a missing
  // surface is reported as noDisplay even if the window list came, and timeout remains only when
  // the surface was seen but the list was not.
  if (guestReported) return *guestReported;
  if (!surfaceSeen) return CoherenceFailure::noDisplay;
  if (listSeen) return CoherenceFailure::displayConfigFailed;
  return CoherenceFailure::timeout;
}

}  // namespace CoherencePrecheck

}  // namespace davoz
