/*
 * Checks which problems are reported after a resume, their exact wording, and when a power button
 * press is repeated. The functions keep no state: each case passes in the full situation and
 * compares the answer.
 */
#include <gtest/gtest.h>

#include "vmm/runner/PowerButtonRetry.h"
#include "vmm/runner/ResumeHealth.h"

namespace davoz {
namespace {

using ResumeHealth::Finding;
using ResumeHealth::Input;

TEST(ResumeHealth, Evaluate) {
  struct Case {
    Input in;
    std::vector<Finding> findings;
  };
  // The first two flags decide the guest finding, the last three the display finding. With the
  // third set and the fourth clear, the fifth picks between a firmware frame and a sleeping
  // display. A set fourth flag rules out both.
  const Case cases[] = {
      {{}, {}},
      {{true, false, false, false, false}, {Finding::guestNotResponding}},
      {{true, true, false, false, true}, {}},  // display findings need an active driver
      {{false, false, true, false, true}, {Finding::firmwareFrameShown}},
      {{false, false, true, false, false}, {Finding::displayAsleep}},
      {{false, false, true, true, true}, {}},
      {{true, false, true, false, true},
       {Finding::guestNotResponding, Finding::firmwareFrameShown}},
      {{true, false, true, false, false}, {Finding::guestNotResponding, Finding::displayAsleep}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeHealth::evaluate(c.in), c.findings);
}

// The texts are compared in full, so a change of wording has to be made here too.
TEST(ResumeHealth, Messages) {
  EXPECT_EQ(ResumeHealth::message(Finding::guestNotResponding),
            "Askıdan devam edildi ama konuk yanıt vermiyor. Birkaç saniye bekleyin; düzelmezse "
            "VM'yi menüden kapatıp yeniden açın.");
  EXPECT_EQ(ResumeHealth::message(Finding::firmwareFrameShown),
            "Askıdan devamdan sonra ekranda Windows yerine açılış (UEFI) görüntüsü var. Fareyi "
            "oynatın; düzelmezse VM'yi yeniden başlatın.");
  EXPECT_EQ(ResumeHealth::message(Finding::displayAsleep),
            "Konuk ekranı kapattı (güç tasarrufu). Uyandırmak için fareyi oynatın ya da bir tuşa "
            "basın.");
}

TEST(PowerButtonRetry, ShouldRepress) {
  struct Case {
    bool sleepingAtPress, sleepingNow;
    std::optional<double> wokeFor;
    double elapsed;
    bool alreadyRepressed, expected;
  };
  // A repeat needs a guest that slept at the press and no earlier repeat. It then comes after 2.0
  // s awake, or after 6.0 s if the guest still sleeps. Both limits are inclusive.
  const Case cases[] = {
      {true, false, 1.9, 3, false, false},          {true, false, 2.0, 3, false, true},
      {true, true, std::nullopt, 6.0, false, true}, {true, true, std::nullopt, 5.99, false, false},
      {true, false, std::nullopt, 3, false, false},  // awake, but since when is unknown
      {true, true, 5.0, 3, false, false},            // a stale wake time while asleep again
      {true, false, 10, 10, true, false},           {false, false, 10, 10, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PowerButtonRetry::shouldRepress(c.sleepingAtPress, c.sleepingNow, c.wokeFor,
                                              c.elapsed, c.alreadyRepressed),
              c.expected);
  }
}

}  // namespace
}  // namespace davoz
