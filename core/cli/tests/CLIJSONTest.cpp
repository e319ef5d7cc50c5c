// JSON values: exact texts for the rules, python3's reader for every rendered value, and the
// error record's JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "core/cli/CLIError.h"
#include "core/cli/CLIJSON.h"

namespace kelto {
namespace {

using J = CLIJSON;

TEST(CLIJSONTest, ExactTexts) {
  EXPECT_EQ(J::object({{"b", J::num(1)}, {"a", J::num(2)}}).render(), "{\"b\":1,\"a\":2}");
  EXPECT_EQ(J::object({{"x", J::array({J::num(1), J::num(2)})}}).render(true),
            "{\n  \"x\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(J::object({{"a", J::array({})}, {"o", J::object({})}}).render(true),
            "{\n  \"a\": [],\n  \"o\": {}\n}");
  EXPECT_EQ(J::string("\t\"é").render(), "\"\\t\\\"é\"");
  EXPECT_EQ(J::string("\x1b\b/\x7f\\\r\n").render(), "\"\\u001b\\u0008/\x7f\\\\\\r\\n\"");
  const std::pair<double, const char*> numbers[] = {
      {7.0, "7"}, {7.5, "7.5"}, {-0.0, "0"}, {0.1, "0.1"}, {1e15, "1e+15"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}, {-3.0, "-3"}};
  for (const auto& [d, text] : numbers) EXPECT_EQ(J::number(d).render(), text) << d;
  EXPECT_EQ(J::num(-5).render(), "-5");
  EXPECT_EQ(J::opt(std::optional<std::string>()).render(), "null");
  EXPECT_EQ(J::opt(std::optional<int>(4)), J::num(4));
}

TEST(CLIJSONTest, SubscriptAndEquality) {
  J o = J::object({{"k", J::num(1)}, {"k", J::num(2)}});
  ASSERT_NE(o["k"], nullptr);
  EXPECT_EQ(*o["k"], J::num(1));
  EXPECT_EQ(o["K"], nullptr);
  EXPECT_EQ(J::array({J::num(1)})["k"], nullptr);
  EXPECT_EQ(J::string("k")["k"], nullptr);
  EXPECT_NE(J::num(1), J::number(1.0));
  EXPECT_NE(J::number(std::nan("")), J::number(std::nan("")));
  EXPECT_NE(J::object({{"a", J::num(1)}, {"b", J::num(2)}}), J::object({{"b", J::num(2)}, {"a", J::num(1)}}));
}

// python3 reads the text with key order kept and writes back what it read as repr, with doubles
// compared by value.
TEST(CLIJSONTest, Python3ReadsEveryRenderedValue) {
  J value = J::object({
      {"zeta", J::string("Kış \"tırnak\" \\ \t\n\x01 /")},
      {"alpha", J::number(0.1)},
      {"m", J::array({J::number(1.0 / 3), J::number(-2.5e-300), J::number(1e300), J::num(INT64_MIN),
                      J::boolean(true), J::null(), J::array({}), J::object({})})},
      {"nested", J::object({{"b", J::num(2)}, {"a", J::num(1)}})},
  });
  for (bool pretty : {false, true}) {
    char path[] = "/tmp/clijsonXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = value.render(pretty);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    std::string cmd = std::string("python3 -c '") +
                      "import json,sys\n"
                      "v=json.loads(open(sys.argv[1],encoding=\"utf-8\").read())\n"
                      "assert list(v)==[\"zeta\",\"alpha\",\"m\",\"nested\"]\n"
                      "assert list(v[\"nested\"])==[\"b\",\"a\"]\n"
                      "assert v[\"zeta\"]==\"Kış \\\"tırnak\\\" \\\\ \\t\\n\\x01 /\"\n"
                      "assert v[\"alpha\"]==0.1 and v[\"m\"][0]==1/3 and v[\"m\"][1]==-2.5e-300\n"
                      "assert v[\"m\"][2]==1e300 and v[\"m\"][3]==-2**63 and v[\"m\"][4] is True\n"
                      "assert v[\"m\"][5] is None and v[\"m\"][6]==[] and v[\"m\"][7]=={}\n"
                      "' " + path;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
    unlink(path);
  }
}

TEST(CLIErrorTest, CodesAndJSON) {
  for (int32_t bad : {7, 123, 256, -1}) EXPECT_FALSE(cliExitFromRaw(bad)) << bad;
  EXPECT_EQ(cliExitFromRaw(124), CLIExit::guestTimeout);
  EXPECT_EQ(cliExitFromRaw(255), CLIExit::transport);
  EXPECT_EQ(rawValue(CLIExit::transport), 255);
  EXPECT_STREQ(cliExitKind(CLIExit::transport), "transport");
  EXPECT_EQ(allCLIExits.size(), 9u);
  CLIError e(CLIExit::notFound, "yok", "status");
  EXPECT_EQ(e.json().render(), "{\"error\":{\"code\":3,\"kind\":\"notFound\",\"message\":\"yok\"}}");
  EXPECT_NE(e, CLIError(CLIExit::notFound, "yok"));
  EXPECT_EQ(e.description(), "yok");
  EXPECT_EQ(CLIError(CLIExit::usage, "bilinmeyen komut: x").json().render(),
            "{\"error\":{\"code\":2,\"kind\":\"usage\",\"message\":\"bilinmeyen komut: x\"}}");
}

}  // namespace
}  // namespace kelto
