#include "base/Graphemes.h"

#include <gtest/gtest.h>

#include "base/UTF8.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

// Every line of the Unicode grapheme break test: "÷ 0020 × 0308 ÷ 000D ÷" lists the code points
// and whether a break falls between them. Each prefix we cut must end exactly on a break.
TEST(Graphemes, UnicodeBreakTestFile) {
  std::ifstream in("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  ASSERT_TRUE(in) << "the unicode-data package provides the test file";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    if (line.find("÷") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word, text;
    std::vector<std::string> clusters;
    std::string current;
    while (words >> word) {
      if (word == "÷") {
        if (!current.empty()) clusters.push_back(current);
        current.clear();
      } else if (word == "×") {
        continue;
      } else {
        std::string ch = base::utf8(std::stoul(word, nullptr, 16));
        current += ch;
        text += ch;
      }
    }
    ASSERT_EQ(graphemeCount(text), clusters.size()) << line;
    const auto views = graphemeClusters(text);
    EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()), clusters) << line;
    std::string expected;
    for (size_t n = 0; n <= clusters.size(); ++n) {
      EXPECT_EQ(graphemePrefix(text, n), expected) << line << " n=" << n;
      if (n < clusters.size()) expected += clusters[n];
    }
    ++checked;
  }
  EXPECT_GT(checked, 600);
}

TEST(Graphemes, CutKeepsMarksWithTheirLetter) {
  std::string e = "e\xCC\x81";  // e + combining acute
  EXPECT_EQ(graphemeCount(e + e + "x"), 3u);
  EXPECT_EQ(graphemePrefix(e + e + "x", 2), e + e);
  EXPECT_EQ(graphemePrefix("\r\nab", 1), "\r\n");
  EXPECT_EQ(graphemePrefix("abc", 10), "abc");
  EXPECT_EQ(graphemePrefix("abc", 0), "");
}

}  // namespace
}  // namespace base
