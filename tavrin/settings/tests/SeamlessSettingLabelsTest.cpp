/*
 * Compares cursor style and integration scope labels with their exact Turkish text, so a reworded
 * title fails here.
 */
#include <gtest/gtest.h>

#include "tavrin/settings/SeamlessSettingLabels.h"

namespace {

using namespace tavrin;

TEST(SeamlessSettingLabelsTest, SeamlessChoicesHaveTurkishTitlesInCaseOrder) {
  using C = kelto::CoherenceSettings;
  // EXPECT carries on after a mismatch, so one run reports every wrong title.
  EXPECT_EQ(cursorStyleLabel(C::CursorStyle::mac), "Mac görünümü");
  EXPECT_EQ(cursorStyleLabel(C::CursorStyle::windows), "Windows görünümü");
  EXPECT_EQ(integrationScopeLabel(C::GuestIntegrationScope::coherenceOnly), "Yalnız Kesintisiz Mod'da");
  EXPECT_EQ(integrationScopeLabel(C::GuestIntegrationScope::always), "Her zaman (pencere görünümünde de)");
}

}  // namespace
