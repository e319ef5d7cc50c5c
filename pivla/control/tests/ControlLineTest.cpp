// The control pipe's line syntax: tokens, checked arguments, the argument text, and how bytes
// arriving in pieces become lines.
#include <gtest/gtest.h>

#include <cmath>

#include "pivla/control/ControlLine.h"

namespace pivla {
namespace {

using namespace ControlLine;
using Tokens = std::vector<std::string>;

TEST(ControlLineTest, TokensSplitAtSpacesTabsAndCarriageReturns) {
  // Backslashes are ordinary characters here, so a path with a blank breaks into two tokens; a
  // command that takes a path needs argumentText instead. The bytes ef bf bd, the UTF-8
  // replacement character, separate nothing and stay inside their token.
  const std::pair<std::string, Tokens> cases[] = {
      {"key 30 1", {"key", "30", "1"}},
      {"\tkey \t 30   1 \r", {"key", "30", "1"}},
      {"", {}},
      {" \t\r ", {}},
      {"launch C:\\Program Files\\x.exe", {"launch", "C:\\Program", "Files\\x.exe"}},
      {"a\xef\xbf\xbd" "b c", {"a\xef\xbf\xbd" "b", "c"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(tokens(line), expected) << line;
}

TEST(ControlLineTest, IntegerArgumentsAreWholeSignedDecimalsInsideTheirRange) {
  struct Case {
    std::string token;
    int64_t min, max;
    std::optional<int64_t> expected;
  };
  // Both bounds are inclusive: with min -127, "-127" is taken and "-128" is not. A number one past
  // INT64_MAX gives no value instead of wrapping or clamping, while INT64_MIN itself still parses.
  const Case cases[] = {
      {"30", 0, 65535, 30},     {"+30", 0, 65535, 30},    {"-127", -127, 127, -127},
      {"-128", -127, 127, {}},  {"70000", 0, 65535, {}},  {"65535", 0, 65535, 65535},
      {"3O", 0, 65535, {}},     {"0x1e", 0, 65535, {}},   {"+", 0, 10, {}},
      {"--1", -10, 10, {}},     {"1.0", 0, 10, {}},       {"9223372036854775808", INT64_MIN, INT64_MAX, {}},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
  };
  for (const auto& c : cases) {
    // Index 0 is the command word, so 1 asks for its first argument.
    EXPECT_EQ(intArgument(1, c.min, c.max, {"x", c.token}), c.expected) << c.token;
  }
  EXPECT_EQ(intArgument(2, 0, 1, {"key", "30"}), std::nullopt) << "a missing token";
}

TEST(ControlLineTest, DoubleArgumentsTakeTheWholeTokenInTheCLocale) {
  EXPECT_EQ(doubleArgument(1, {"x", "2.5"}), 2.5);
  EXPECT_EQ(doubleArgument(1, {"x", "1e3"}), 1000);
  EXPECT_EQ(doubleArgument(1, {"x", "-0.25"}), -0.25);
  // Infinity and NaN come back as values, so a result is not necessarily finite. NaN compares
  // unequal even to itself, hence isnan in place of EXPECT_EQ.
  EXPECT_TRUE(std::isinf(*doubleArgument(1, {"x", "inf"})));
  EXPECT_TRUE(std::isnan(*doubleArgument(1, {"x", "nan"})));
  // Parsing "2" and leaving ",5" behind is not enough: leftover characters reject the token.
  EXPECT_EQ(doubleArgument(1, {"x", "2,5"}), std::nullopt);
  EXPECT_EQ(doubleArgument(1, {"x", "2.5px"}), std::nullopt);
  EXPECT_EQ(doubleArgument(1, {"x"}), std::nullopt);
  EXPECT_EQ(unsignedArgument(1, {"x", "18446744073709551615"}), UINT64_MAX);
  EXPECT_EQ(unsignedArgument(1, {"x", "-1"}), std::nullopt);
  // Unlike intArgument, which takes "+30", the unsigned form refuses either sign.
  EXPECT_EQ(unsignedArgument(1, {"x", "+1"}), std::nullopt);
}

TEST(ControlLineTest, ArgumentTextKeepsInnerSpacesAndAFinalCarriageReturn) {
  EXPECT_EQ(argumentText("screenshot   /tmp/a b.png \t"), "/tmp/a b.png");
  // Trailing blanks and tabs are trimmed, but a carriage return stays part of the text.
  EXPECT_EQ(argumentText("  exec\t/tmp/r.req.json\r"), "/tmp/r.req.json\r");
  EXPECT_EQ(argumentText("launch"), "");
  EXPECT_EQ(argumentText("suspend \t "), "");
}

TEST(ControlLineTest, LinesAreCutAtLineFeedsWhateverPiecesTheyArriveIn) {
  LineBuffer buffer;
  EXPECT_TRUE(buffer.append("key 30").lines.empty());
  EXPECT_EQ(buffer.append(" 1\nkey 30 0\ntap").lines, (Tokens{"key 30 1", "key 30 0"}));
  // Only "tap" is waiting: the two finished lines have left the buffer, and the next piece
  // completes this one.
  EXPECT_EQ(buffer.pending(), 3u);
  EXPECT_EQ(buffer.append(" 29\r\n\n").lines, (Tokens{"tap 29\r", ""}));
  EXPECT_EQ(buffer.append("a\xff" "b\n").lines, (Tokens{"a\xef\xbf\xbd" "b"})) << "invalid UTF-8 is replaced";
}

TEST(ControlLineTest, AnUnterminatedLinePastTheCapIsDroppedUpToItsLineFeed) {
  // With a cap of 16, the first 10 bytes wait; 10 more make 20 without a line feed, so all 20 go
  // and overlong becomes 1.
  LineBuffer buffer(16);
  auto out = buffer.append(std::string(10, 'a'));
  EXPECT_TRUE(out.lines.empty());
  out = buffer.append(std::string(10, 'b'));
  EXPECT_EQ(out.overlong, 1);
  EXPECT_EQ(buffer.pending(), 0u) << "nothing of it is kept";
  out = buffer.append(std::string(100, 'c'));
  EXPECT_EQ(out.overlong, 0) << "counted once";
  // The first line feed ends the skipping, so "ccc" vanishes with its line and the next line is
  // read normally.
  out = buffer.append("ccc\nkey 1 1\n");
  EXPECT_EQ(out.lines, (Tokens{"key 1 1"})) << "the tail of the long line is not a command";
  EXPECT_EQ(buffer.append(std::string(16, 'd') + "\n").lines, (Tokens{std::string(16, 'd')}))
      << "a line of exactly the cap is kept";
}

}  // namespace
}  // namespace pivla
