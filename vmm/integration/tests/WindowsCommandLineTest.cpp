/*
 * Checks how a Windows command line is split into words, and how a link is put into a handler's
 * command. Each case pairs an input with the exact words it must give; expand() returns the
 * program apart from its arguments, or nothing when it refuses.
 */
#include "vmm/integration/WindowsCommandLine.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Words = std::vector<std::string>;

TEST(WindowsCommandLine, Split) {
  // The program word has simpler rules than the arguments: its backslashes are literal and its
  // closing quote ends it, so "a"b gives a and b. In arguments, backslashes are halved only before
  // a quote: \\"a b" becomes \a b, while a\\b keeps both.
  const std::vector<std::pair<std::string, Words>> cases = {
      {R"("C:\Program Files\App\app.exe" "%1")", {R"(C:\Program Files\App\app.exe)", "%1"}},
      {R"("C:\Program Files\App\app.exe" %1)", {R"(C:\Program Files\App\app.exe)", "%1"}},
      {R"(C:\Program Files\App\app.exe %1)", {R"(C:\Program)", R"(Files\App\app.exe)", "%1"}},
      {R"("a"b)", {"a", "b"}},
      {R"("a\")", {R"(a\)"}},
      {R"(p a\"b)", {"p", R"(a"b)"}},
      {R"(p \\"a b")", {"p", R"(\a b)"}},
      {R"(p \\\"a)", {"p", R"(\"a)"}},
      {R"(p a\\b)", {"p", R"(a\\b)"}},
      {R"(p a\\)", {"p", R"(a\\)"}},
      {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
      {R"(p "" x)", {"p", "", "x"}},
      {"  \t ", {}},
      {"\"\"", {""}},
      {"\t prog\targ ", {"prog", "arg"}},
      {R"("unterminated program)", {"unterminated program"}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(WindowsCommandLine::split(line), words) << line;
}

TEST(WindowsCommandLine, Expand) {
  using Result = std::optional<std::pair<std::string, Words>>;
  // A link that no placeholder took is appended as the last argument. %1 in the program is left as
  // it stands.
  const std::vector<std::tuple<std::string, Result>> cases = {
      {"notepad.exe", Result({"notepad.exe", {"U"}})},
      {R"(app.exe -url=%1)", Result({"app.exe", {"-url=U"}})},
      {R"(app.exe %1,%L)", Result({"app.exe", {"U,U"}})},
      {R"(app.exe %l %*)", Result({"app.exe", {"U", "U"}})},
      {R"(app.exe %2 %%)", Result({"app.exe", {"%2", "%%", "U"}})},
      {R"(app.exe 100%)", Result({"app.exe", {"100%", "U"}})},
      {R"(%1.exe -x)", Result({"%1.exe", {"-x", "U"}})},
      {R"("" %1)", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(WindowsCommandLine::expand(command, "U"), expected) << command;
  auto withQuote = WindowsCommandLine::expand("app.exe %1", "zoom:\"x y\"");
  ASSERT_TRUE(withQuote);
  EXPECT_EQ(withQuote->second, Words{"zoom:\"x y\""}) << "inserted as it is";
  // As long as a Windows command line may be, and not a byte longer.
  const std::string url(1000, 'u');
  std::string fits = "a.exe", over = "a.exe";
  // The program's 5 bytes plus 1000 for each placeholder stay within the limit; one more
  // placeholder passes it.
  for (size_t i = 0; (i + 1) * url.size() + 5 <= WindowsCommandLine::maxExpandedBytes; ++i) fits += " %1";
  over = fits + " %1";
  EXPECT_TRUE(WindowsCommandLine::expand(fits, url));
  EXPECT_FALSE(WindowsCommandLine::expand(over, url));
  EXPECT_FALSE(WindowsCommandLine::expand("a.exe", std::string(WindowsCommandLine::maxExpandedBytes, 'u')));
}

}  // namespace
}  // namespace davoz
