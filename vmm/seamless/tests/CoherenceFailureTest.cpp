/*
 * Pins down how seamless mode names, explains and classifies the reasons it cannot start or has
 * closed. The first test walks the failure list in its declared order and compares the raw name,
 * Turkish texts, remedy and flags of each entry. The second covers the lookups from text, where
 * guest codes and raw names are separate vocabularies. The last checks the rules that pick a
 * failure: first from the guest's state before a start, then after a start has run out of time.
 */
#include "vmm/seamless/CoherenceFailure.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using F = CoherenceFailure;
using Remedy = F::Remedy;

TEST(CoherenceFailure, TextsAndProperties) {
  struct Row {
    F failure;
    const char* raw;
    const char* title;
    const char* detail;
    Remedy remedy;
    // The flags do not follow from each other: busy and agentLost count as start failures without
    // being warnings, while vmPaused is neither.
    bool warning, counts;
  };
  const Row rows[] = {
      {F::toolsMissing, "toolsMissing", "Kesintisiz Mod başlatılamadı: Windows'ta Tavrin Araçları çalışmıyor",
       "Tavrin Araçları kurulu değil ya da Windows henüz açılıyor. Araçları kurun veya Windows açıldıktan sonra yeniden deneyin.",
       Remedy::installTools, true, true},
      {F::toolsOutdated, "toolsOutdated", "Kesintisiz Mod için Tavrin Araçları güncel değil",
       "Windows'taki Tavrin Araçları Kesintisiz Mod'u desteklemiyor. Araçları güncelleyin.", Remedy::updateTools, true, true},
      {F::noSession, "noSession", "Kesintisiz Mod için Windows'ta oturum açılmış olmalı",
       "Windows oturum açma ya da kilit ekranında. Oturum açtıktan sonra yeniden deneyin.", Remedy::retry, true, true},
      {F::lowMemory, "lowMemory", "Kesintisiz Mod başlatılamadı: kullanılabilir bellek yetersiz",
       "Mac'te ya da Windows'ta boş bellek çok az. Birkaç uygulamayı kapatıp yeniden deneyin.", Remedy::retry, true, true},
      {F::displayConfigFailed, "displayConfigFailed", "Kesintisiz Mod başlatılamadı: Windows ekran ayarını uygulayamadı",
       "Windows, Mac ekranına uyan çözünürlüğe geçemedi. Tavrin Araçları'nın görüntü sürücüsünü denetleyip yeniden deneyin.",
       Remedy::retry, true, true},
      {F::noDisplay, "noDisplay", "Kesintisiz Mod başlatılamadı: Windows'tan görüntü gelmiyor",
       "Windows ekrana henüz bir şey çizmiyor (görüntü sürücüsü yüklenmemiş ya da ekran kapalı olabilir).", Remedy::retry, true, true},
      {F::busy, "busy", "Kesintisiz Mod şu an başlatılamıyor: Windows meşgul",
       "Windows bir güvenlik onayı (UAC) ya da kilit ekranı gösteriyor veya önceki görünüm geçişi sürüyor. Biraz sonra yeniden deneyin.",
       Remedy::retry, false, true},
      {F::vmPaused, "vmPaused", "Kesintisiz Mod için VM'nin çalışıyor olması gerekir",
       "VM duraklatılmış. Sürdürdükten sonra Kesintisiz Mod'a geçebilirsiniz.", Remedy::retry, false, false},
      {F::timeout, "timeout", "Kesintisiz Mod başlatılamadı: Windows pencere listesini göndermedi",
       "Tavrin Araçları zamanında yanıt vermedi. Windows'un tamamen açılmasını bekleyip yeniden deneyin.", Remedy::retry, true, true},
      {F::repeatedFailures, "repeatedFailures", "Kesintisiz Mod üst üste başlatılamadı; VM pencerede kalıyor",
       "Kesintisiz Mod birkaç kez üst üste açılamadı; bu çalıştırmada kendiliğinden yeniden denenmeyecek. Görünüm menüsünden elle deneyebilirsiniz.",
       Remedy::none, true, true},
      {F::agentLost, "agentLost", "Kesintisiz Mod kapandı: Windows ile bağlantı koptu",
       "Windows yeniden başlıyor ya da Tavrin Araçları durdu. Bağlantı gelince Kesintisiz Mod'a yeniden geçebilirsiniz.",
       Remedy::none, false, true},
  };
  // This has to be an ASSERT: the loop indexes allCases() by row number and would read past its
  // end if that list were shorter.
  ASSERT_EQ(F::allCases().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    // Comparing by index makes the order of allCases() part of the contract, so a new failure
    // needs its row at the same position.
    EXPECT_EQ(F::allCases()[i], r.failure);
    EXPECT_EQ(r.failure.rawValue(), r.raw);
    EXPECT_EQ(r.failure.title(), r.title);
    EXPECT_EQ(r.failure.detail(), r.detail);
    EXPECT_EQ(r.failure.remedy(), r.remedy);
    EXPECT_EQ(r.failure.isWarning(), r.warning);
    EXPECT_EQ(r.failure.countsAsStartFailure(), r.counts);
    EXPECT_EQ(F::fromRawValue(r.raw), r.failure);
  }
}

TEST(CoherenceFailure, CodesAndRawValues) {
  // Two guest codes, busy and secure-desktop, lead to the same failure. Matching is exact, so a
  // capital letter or a leading space yields nothing, and "timeout" is refused here although it is
  // a valid raw name.
  const std::pair<const char*, std::optional<F>> codes[] = {
      {"no-session", F::noSession}, {"low-memory", F::lowMemory}, {"display", F::displayConfigFailed},
      {"no-display", F::noDisplay}, {"busy", F::busy}, {"secure-desktop", F::busy},
      {"Busy", std::nullopt}, {" busy", std::nullopt}, {"timeout", std::nullopt}};
  for (auto& [code, f] : codes) EXPECT_EQ(F::fromGuestCode(code), f) << code;
  EXPECT_EQ(F::fromRawValue("agentLost"), F::agentLost);
  EXPECT_EQ(F::fromRawValue("agent-lost"), std::nullopt);
  EXPECT_EQ(F::parseRemedy("installTools"), Remedy::installTools);
  EXPECT_EQ(F::parseRemedy("Retry"), std::nullopt);
}

TEST(CoherencePrecheck, FailureTable) {
  struct Row {
    bool ready;
    std::optional<int64_t> version;
    bool paused;
    std::optional<int64_t> mb;
    std::optional<F> expected;
  };
  // The rows fix the priority of the checks. A paused VM wins even when the tools are not ready
  // and only 1 MB is free. Next come missing tools, which means either not ready or no version
  // known, then a version below 4. Memory fails at 255 and passes at 256; an unknown amount passes
  // too.
  const Row rows[] = {
      {false, std::nullopt, true, 1, F::vmPaused},     {true, 3, false, std::nullopt, F::toolsOutdated},
      {true, 4, false, 255, F::lowMemory},             {true, 4, false, 256, std::nullopt},
      {true, 4, false, std::nullopt, std::nullopt},    {true, std::nullopt, false, 1000, F::toolsMissing},
      {false, 5, false, 1000, F::toolsMissing},
  };
  for (const auto& r : rows) EXPECT_EQ(CoherencePrecheck::failure(r.ready, r.version, r.paused, r.mb), r.expected);
  // When the second argument is true the result is a display failure, and the first argument
  // decides which one. When it is false, a failure passed as the third argument is returned, and
  // plain timeout is the fallback.
  EXPECT_EQ(CoherencePrecheck::timeoutFailure(false, true, std::nullopt), F::noDisplay);
  EXPECT_EQ(CoherencePrecheck::timeoutFailure(true, true, std::nullopt), F::displayConfigFailed);
  EXPECT_EQ(CoherencePrecheck::timeoutFailure(false, false, F::busy), F::busy);
  EXPECT_EQ(CoherencePrecheck::timeoutFailure(true, false, std::nullopt), F::timeout);
}

}  // namespace
}  // namespace davoz
