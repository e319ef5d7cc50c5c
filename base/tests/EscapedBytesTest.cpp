#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/EscapedBytes.h"
#include "base/Unicode.h"

namespace {

namespace eb = base::escapedbytes;
using namespace std::string_literals;

TEST(EscapedBytes, IllFormedBytesAndNulAreEscapedAndComeBack) {
  struct Case {
    std::string bytes, escaped;
  };
  // One escaped byte: NUL and two hex digits (spelt out, so no octal escape swallows a digit).
  auto e = [](const char* hex) { return std::string(1, '\0') + hex; };
  const std::vector<Case> cases = {
      {"", ""},
      {"/Users/ayşe/Sanal Makineler/ortak", "/Users/ayşe/Sanal Makineler/ortak"},
      {"/lib/\xff\xfe.vm/ortak", "/lib/" + e("ff") + e("fe") + ".vm/ortak"},
      {"a\0b"s, "a" + e("00") + "b"},
      {"\xc3", e("c3")},                                   // a lead byte cut off at the end
      {"\xc3(", e("c3") + "("},                            // a lead byte without its continuation
      {"\xe2\x82", e("e2") + e("82")},                     // a three-byte sequence cut short
      {"\xed\xa0\x80", e("ed") + e("a0") + e("80")},        // an encoded surrogate is not UTF-8
      {"\xc0\xaf", e("c0") + e("af")},                     // an overlong "/"
      {"\xf4\x90\x80\x80", e("f4") + e("90") + e("80") + e("80")},  // above U+10FFFF
      {"é\x80ü", "é" + e("80") + "ü"},                     // a stray continuation byte between letters
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // four-byte UTF-8 passes
  };
  for (const auto& c : cases) {
    const std::string escaped = eb::escape(c.bytes);
    EXPECT_EQ(escaped, c.escaped) << c.bytes;
    EXPECT_TRUE(base::unicode::isValidUTF8(escaped)) << c.bytes;
    EXPECT_EQ(eb::unescape(escaped), c.bytes) << c.bytes;
  }
}

TEST(EscapedBytes, EscapedTextSurvivesJSON) {
  const std::string path = "/lib/\xff\xfe\x80.vm/\xc3";
  const std::string text = nlohmann::json(eb::escape(path)).dump();
  EXPECT_EQ(eb::unescape(nlohmann::json::parse(text).get<std::string>()), path);
}

TEST(EscapedBytes, MalformedEscapesAreRefused) {
  for (const std::string& text : {"\0"s, "a\0f"s, "\0g0"s, "\0 f"s, "x\0"s, "\0" "0"s})
    EXPECT_EQ(eb::unescape(text), std::nullopt) << text.size();
}

}  // namespace
