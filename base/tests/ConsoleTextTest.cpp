/*
 * Runs findConsoleText over a table of outputs, comparing both ends of the match; a search that
 * fails must leave start and end at npos.
 */
#include <gtest/gtest.h>

#include "base/testing/ConsoleText.h"

namespace base::testing {
namespace {

struct Case {
  const char* name;
  std::string output;
  std::string text;
  size_t from;
  size_t start, end;  // npos: not found
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Case's namespace; a
// failure then shows the case's name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FindConsoleTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(FindConsoleTextTest, FindsTheGuestsTextAcrossTheRunnersLines) {
  const Case& c = GetParam();
  const ConsoleMatch m = findConsoleText(c.output, c.text, c.from);
  EXPECT_EQ(m.start, c.start);
  EXPECT_EQ(m.end, c.end);
}

constexpr size_t npos = std::string::npos;
// Offsets count the runner's bytes too. In "LineInside" five guest bytes precede a 27-byte
// bracketed line, so the final space is at 32 and end is 33. In "FalseStartThenMatch" the tries at
// 0 and 1 break off and the one at 3 succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindConsoleTextTest,
    ::testing::Values(
        Case{"Whole", "boot\ntty1> x", "tty1> ", 0, 5, 11},
        Case{"LineInside", "tty1>[ajan] konuk: ip=10.0.2.15\n \x1b[6n", "tty1> ", 0, 0, 33},
        Case{"TwoLinesInside", "tt[a] 1\n[b] 2\ny1> ", "tty1> ", 0, 0, 18},
        Case{"LineBetweenReturnAndNewline", "kelto42\r[x] y\n\n", "kelto42\r\n", 0, 0, 15},
        Case{"OtherTextInsideIsNoMatch", "tty1 > ", "tty1> ", 0, npos, npos},
        Case{"UnfinishedLineIsNoMatch", "tty1>[ajan] ", "tty1> ", 0, npos, npos},
        Case{"FalseStartThenMatch", "ttytty1> ", "tty1> ", 0, 3, 9},
        Case{"BeforeFromIsNotSeen", "tty1> and tty1> ", "tty1> ", 1, 10, 16},
        Case{"Missing", "nothing here", "tty1> ", 0, npos, npos}));

}  // namespace
}  // namespace base::testing
