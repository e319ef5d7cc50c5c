/*
 * Checks the transition's duration and the text helpers for lower-casing, trimming and natural
 * ordering.
 */
#include "vmm/seamless/CoherenceOptions.h"

#include <gtest/gtest.h>

#include "platform/text/Text.h"
#include "vmm/seamless/CoherenceText.h"

namespace davoz {
namespace {

TEST(CoherenceTransition, Duration) {
  EXPECT_EQ(CoherenceTransition::duration(true, true), 0);
  EXPECT_EQ(CoherenceTransition::duration(false, false), 0);
  EXPECT_EQ(CoherenceTransition::duration(true, false), 0.22);
}

TEST(CoherenceText, LowerTrimAndNaturalOrder) {
  EXPECT_EQ(CoherenceText::lowercased("HAYIR \xC4\xB0"), "hayir i\xCC\x87");  // root locale
  // The no-break space and tab go, but a newline is not trimmed, so it also protects the space
  // before it.
  EXPECT_EQ(CoherenceText::trimmedWhitespace("\xC2\xA0\t a b \n"), "a b \n");
  EXPECT_LT(::text::standardCompare("file2", "file10"), 0);
  EXPECT_EQ(::text::standardCompare("Notepad", "notepad"), 0);
  EXPECT_LT(::text::standardCompare("apple", "Banana"), 0);
}

}  // namespace
}  // namespace davoz
