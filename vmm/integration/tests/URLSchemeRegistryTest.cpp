#include "vmm/integration/URLSchemeRegistry.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using H = URLSchemeHandler;

TEST(URLSchemeRegistry, OneProtocolKey) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_CLASSES_ROOT\\Foo]\r\n"
      "@=\"URL:Foo Protocol\"\r\n"
      "\"URL Protocol\"=\"\"\r\n\r\n"
      "[HKEY_CLASSES_ROOT\\Foo\\shell\\open\\command]\r\n"
      "@=\"\\\"C:\\\\Program Files\\\\Foo\\\\foo.exe\\\" \\\"%1\\\"\"\r\n";
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text),
            (std::vector<H>{H("foo", R"("C:\Program Files\Foo\foo.exe" "%1")", "URL:Foo Protocol")}));
}

TEST(URLSchemeRegistry, HigherHiveWinsWhateverTheOrderAndLaterWinsAtEqualPriority) {
  // The command value names the hive it was written under.
  auto text = [](const char* first, const char* second) {
    return std::string("[") + first + "\\s]\n\"URL Protocol\"=\"\"\n[" + first + "\\s\\shell\\open\\command]\n@=\"from " +
           first + "\"\n[" + second + "\\s\\shell\\open\\command]\n@=\"from " + second + "\"\n";
  };
  const char* lm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes";
  const char* cu = "HKEY_CURRENT_USER\\Software\\Classes";
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text(lm, cu)).at(0).command, "from HKEY_CURRENT_USERSoftwareClasses");
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text(cu, lm)).at(0).command, "from HKEY_CURRENT_USERSoftwareClasses");
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text("HKEY_CLASSES_ROOT", "HKCR")).at(0).command, "from HKCR");
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text("HKCR", "HKEY_CLASSES_ROOT")).at(0).command,
            "from HKEY_CLASSES_ROOT");
}

TEST(URLSchemeRegistry, MarkerAndCommandAreBothNeeded) {
  EXPECT_TRUE(URLSchemeRegistry::parseRegExport("[HKCR\\a\\shell\\open\\command]\n@=\"a.exe\"\n").empty());
  EXPECT_TRUE(URLSchemeRegistry::parseRegExport("[HKCR\\a]\n\"URL Protocol\"=\"\"\n").empty());
  auto dword = URLSchemeRegistry::parseRegExport(
      "[hkcr\\FOO]\n\"url PROTOCOL\"=dword:00000001\n[hkcr\\foo\\Shell\\Open\\Command]\n@=\"x\"\n");
  EXPECT_EQ(dword, (std::vector<H>{H("foo", "x")}));
  EXPECT_TRUE(URLSchemeRegistry::parseRegExport(
                  "[HKCR\\.txt]\n\"URL Protocol\"=\"\"\n[HKCR\\.txt\\shell\\open\\command]\n@=\"x\"\n")
                  .empty())
      << "not a valid scheme";
}

TEST(URLSchemeRegistry, MalformedValueLinesAndDeletedKeysAreSkipped) {
  const std::string text =
      "[HKCR\\a]\n\"URL Protocol\" =\"\"\n"  // space before '=': not a value line
      "[HKCR\\b]\n\"URL Protocol\"=\"\"\n[-HKCR\\b\\shell\\open\\command]\n@=\"ignored\"\n"
      "[HKCR\\b\\shell\\open\\command]\n@=\"   \"\n"
      "[HKCR\\c]\n\"URL Protocol\"=\"\"\n[HKCR\\c\\shell\\open\\command]\n@=\"  lead.exe\"\n";
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(text), (std::vector<H>{H("c", "  lead.exe")}));
}

TEST(URLSchemeRegistry, HexContinuationOverLFAndCRLFLines) {
  // "a.exe %1" as UTF-16LE in hex(2), over three lines.
  const std::string lf =
      "[HKCR\\h]\n\"URL Protocol\"=\"\"\n[HKCR\\h\\shell\\open\\command]\n"
      "@=hex(2):61,00,2e,00,\\\n  65,00,78,00,65,00,20,00,\\\n  25,00,31,00,00,00\n";
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(lf), (std::vector<H>{H("h", "a.exe %1")}));
  std::string crlf = lf;
  for (size_t p = 0; (p = crlf.find('\n', p)) != std::string::npos; p += 2) crlf.replace(p, 1, "\r\n");
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(crlf), (std::vector<H>{H("h", "a.exe %1")}));
  std::string cr = lf;
  for (char& c : cr)
    if (c == '\n') c = '\r';
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(cr), (std::vector<H>{H("h", "a.exe %1")}));
  // An empty line still ends a continuation.
  std::string broken = lf;
  broken.replace(broken.find("  65,00"), 0, "\n");
  EXPECT_EQ(URLSchemeRegistry::parseRegExport(broken), (std::vector<H>{H("h", "a.")}));
}

// The longest export the agent channel lets through (2^20 characters), as one hex(2) command
// continued over short lines: every line is joined, and the text is read in one pass over it.
TEST(URLSchemeRegistry, LongHexValueOverManyShortLines) {
  std::string text = "[HKCR\\long]\n\"URL Protocol\"=\"\"\n[HKCR\\long\\shell\\open\\command]\n@=hex(2):";
  const std::string line = "61,00,\\\n";  // "a" as UTF-16LE, then a continuation
  size_t letters = 0;
  while (text.size() + line.size() + 16 < (size_t(1) << 20)) {
    text += line;
    ++letters;
  }
  text += "62,00,00,00\n";
  auto got = URLSchemeRegistry::parseRegExport(text);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].command, std::string(letters, 'a') + "b");
  // A quote in a continued line still ends the value there, however long it has run.
  auto lines = URLSchemeRegistry::logicalLines("@=hex(2):61,00,\\\n62,\\\n\"x\\\nc");
  EXPECT_EQ(lines, (std::vector<std::string>{"@=hex(2):61,00,62,\"x\\", "c"}));
}

TEST(URLSchemeRegistry, EmptyHexIsNeitherNameNorCommand) {
  auto got = URLSchemeRegistry::parseRegExport(
      "[HKCR\\z]\n@=hex(2):00,00\n\"URL Protocol\"=\"\"\n[HKCR\\z\\shell\\open\\command]\n@=hex(2):00,00\n");
  EXPECT_TRUE(got.empty());
}

TEST(URLSchemeRegistry, OrderFollowsTheFirstValueLine) {
  const std::string text =
      "[HKCR\\first]\n"  // a key with no values: does not enter the order here
      "[HKCR\\second]\n\"URL Protocol\"=\"\"\n[HKCR\\second\\shell\\open\\command]\n@=\"2\"\n"
      "[HKCR\\first]\n\"URL Protocol\"=\"\"\n[HKCR\\first\\shell\\open\\command]\n@=\"1\"\n"
      "[HKCR\\empty]\n";
  auto got = URLSchemeRegistry::parseRegExport(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].scheme, "second");
  EXPECT_EQ(got[1].scheme, "first");
}

TEST(URLSchemeRegistry, OneLineAndEmptyTexts) {
  EXPECT_TRUE(URLSchemeRegistry::parseRegExport("").empty());
  EXPECT_TRUE(URLSchemeRegistry::parseRegExport("[HKCR\\x]").empty());
  EXPECT_EQ(URLSchemeRegistry::logicalLines("\xEF\xBB\xBFone line"), std::vector<std::string>{"one line"});
  EXPECT_EQ(URLSchemeRegistry::logicalLines("a\\\nb"), (std::vector<std::string>{"a\\", "b"}))
      << "a backslash outside a hex value does not continue";
}

}  // namespace
}  // namespace davoz
