#include "vmm/integration/URLSchemePolicy.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

TEST(URLSchemePolicy, SchemeGrammar) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},          {"web+shop.beta-1", true}, {std::string(64, 'z'), true},
      {std::string(65, 'z'), false}, {"1abc", false},  {"-abc", false},
      {".abc", false},      {"", false},               {"a b", false},
      {"caf\xC3\xA9", false}, {"a_b", false},          {"a\xFF", false},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(URLSchemePolicy::isValidScheme(s), ok) << s;
}

TEST(URLSchemePolicy, RoutabilityIsJudgedOnTheLoweredName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"FTP", false},           {"MailTo", false},       {"x-apple-foo", false}, {"com.apple.music", false},
      {"windows.foo", false},   {"ms-windows-x", false}, {"ms-settings-extra", false},
      {"Microsoft.Windows.Photos", false}, {"MS-Photos", false}, {"kelto", false}, {"Tavrin", false},
      {"zoommtg", true},        {"steam", true},         {"msteams", true},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(URLSchemePolicy::isRoutable(s), ok) << s;
}

TEST(URLSchemePolicy, DefaultEnabled) {
  EXPECT_TRUE(URLSchemePolicy::defaultEnabled("zoommtg", std::nullopt, false));
  EXPECT_TRUE(URLSchemePolicy::defaultEnabled("zoommtg", R"("C:\Zoom\zoom.exe" "%1")", false));
  EXPECT_FALSE(URLSchemePolicy::defaultEnabled("zoommtg", R"("C:\Zoom\zoom.exe" "%1")", true));
  EXPECT_FALSE(URLSchemePolicy::defaultEnabled("zoommtg", "rundll32.exe url.dll,FileProtocolHandler %1", false));
  EXPECT_FALSE(URLSchemePolicy::defaultEnabled("http", std::nullopt, false));
}

TEST(URLSchemePolicy, WindowsComponentCommands) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rundll32.exe url.dll,FileProtocolHandler %1", true},
      {"RUNDLL32.EXE URL.DLL,FILEPROTOCOLHANDLER %1", true},
      {R"(%SystemRoot%\system32\rundll32.exe x)", true},
      {R"(%windir%\explorer.exe)", true},
      {R"(\SystemRoot\System32\x.exe)", true},
      {"C:/Windows/explorer.exe", true},
      {R"(D:\Windows\foo.exe)", true},
      {R"("C:\Program Files\Windows Mail\wab.exe" %1)", true},
      {R"("C:\Program Files\Windows Mailer\x.exe")", false},
      {R"("C:\Program Files (x86)\Internet Explorer\iexplore.exe" %1)", true},
      {R"("C:\Program Files\Zoom\zoom.exe" %1)", false},
      {"notepad.exe", false},
      {R"(C:\Tools\app.exe)", false},
      {R"(C:x\windows\a.exe)", false},
      {R"(C:\)", false},
      {"", false},
      {"    ", false},
  };
  for (const auto& [c, yes] : cases) EXPECT_EQ(URLSchemePolicy::isWindowsComponent(c), yes) << c;
}

TEST(URLSchemeHandler, InitialiserLowersButJSONKeepsTheScheme) {
  URLSchemeHandler h("MyApp", "app.exe %1");
  EXPECT_EQ(h.scheme, "myapp");
  EXPECT_EQ(h.toJSON(), (nlohmann::json{{"scheme", "myapp"}, {"command", "app.exe %1"}}));
  auto read = URLSchemeHandler::fromJSON({{"scheme", "MyApp"}, {"command", "x"}, {"displayName", nullptr}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scheme, "MyApp");
  EXPECT_FALSE(read->displayName);
  EXPECT_FALSE(URLSchemeHandler::fromJSON({{"scheme", "a"}}));
  EXPECT_FALSE(URLSchemeHandler::fromJSON({{"scheme", "a"}, {"command", 3}}));
}

}  // namespace
}  // namespace davoz
