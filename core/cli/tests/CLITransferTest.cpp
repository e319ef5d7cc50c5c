// Share choice, guest paths and the guest copy command, with its refusals.
#include <gtest/gtest.h>

#include "core/cli/CLIError.h"
#include "core/cli/CLITransfer.h"

namespace kelto {
namespace {

using namespace CLITransfer;
using Shares = std::vector<ShareChoice>;

// Runs the call and returns the error it threw. When nothing is thrown the test fails here, and
// the ok error is returned only so that the caller has something to compare.
CLIError failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const CLIError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return CLIError(CLIExit::ok, "");
}

TEST(CLITransferTest, ChoosingAShare) {
  // The third field marks a share as read-only.
  ShareChoice a{"A", "/a", false}, ar{"A", "/a", true}, b{"B", "/b", false}, t{"dravo-transfer", "/t", false},
      tCase{"Dravo-Transfer", "/T", false}, data{"data", "/d", true};
  // Without a requested name the share called exactly "dravo-transfer" is preferred, even when it
  // is not first. "Dravo-Transfer" earns no such preference: it wins the third case only by
  // standing first and loses the fourth.
  EXPECT_EQ(chooseShare({a, t}, std::nullopt, false), t);
  EXPECT_EQ(chooseShare({ar, b}, std::nullopt, true), b);
  EXPECT_EQ(chooseShare({tCase, b}, std::nullopt, false), tCase);
  EXPECT_EQ(chooseShare({b, tCase}, std::nullopt, false), b);
  EXPECT_EQ(chooseShare({ar, t}, std::nullopt, false), t);
  // A share asked for by name is matched without regard to case, unlike the preference above.
  EXPECT_EQ(chooseShare({a, data}, "DATA", false), data);
  EXPECT_EQ(failure([&] { chooseShare({ar}, std::nullopt, true); }),
            CLIError(CLIExit::unavailable, "yazılabilir paylaşılan klasör yok: VM'i dravo start ile başlatın ya da "
                                           "Ayarlar > Paylaşım'dan yazılabilir bir klasör ekleyin"));
  // No share at all and no writable share are both unavailable but carry different advice; a name
  // that matches nothing is notFound.
  EXPECT_EQ(failure([&] { chooseShare({}, std::nullopt, false); }),
            CLIError(CLIExit::unavailable, "paylaşılan klasör yok: VM'i dravo start ile başlatın ya da Ayarlar > "
                                           "Paylaşım'dan bir klasör ekleyin"));
  EXPECT_EQ(failure([&] { chooseShare({a, data}, "DATA", true); }),
            CLIError(CLIExit::unavailable, "paylaşılan klasör salt okunur: DATA"));
  EXPECT_EQ(failure([&] { chooseShare({}, "Yok", false); }), CLIError(CLIExit::notFound, "paylaşılan klasör yok: Yok"));
}

TEST(CLITransferTest, GuestPathsAndCommands) {
  // Slashes turn into backslashes, and nothing else is resolved: an empty path leaves the share's
  // root with its final backslash, and ".." stays in the path.
  EXPECT_EQ(guestPath("dravo-transfer", "a/b.txt"), "Z:\\dravo-transfer\\a\\b.txt");
  EXPECT_EQ(guestPath("s", ""), "Z:\\s\\");
  EXPECT_EQ(guestPath("s", "../x"), "Z:\\s\\..\\x");
  EXPECT_EQ(copyCommand("Z:\\dravo-transfer\\x.bin", "C:\\Users\\Public\\x.bin"),
            "copy /y /b \"Z:\\dravo-transfer\\x.bin\" \"C:\\Users\\Public\\x.bin\"");
  EXPECT_EQ(cmdQuote("C:\\a b&c^d"), "\"C:\\a b&c^d\"");
  // A quote would end the quoted word, and cmd expands %NAME% even inside quotes, so both are
  // refused, whereas & and ^ are plain text there. The message names the first offending
  // character: "\r\n" is reported as \x0d.
  const std::pair<std::string, std::string> refused[] = {
      {"C:\\a\"b", "konuk yolu '\"' içeremez: C:\\a\"b"},
      {"C:\\%PATH%", "konuk yolu '%' içeremez: C:\\%PATH%"},
      {"C:\\a\r\nb", "konuk yolu '\\x0d' içeremez: C:\\a\r\nb"},
      {"C:\\a\nb", "konuk yolu '\\x0a' içeremez: C:\\a\nb"},
      {"C:\\a\x1b", "konuk yolu '\\x1b' içeremez: C:\\a\x1b"},
      {"C:\\a\u0085", "konuk yolu '\\u0080-\\u009f' içeremez: C:\\a\u0085"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(failure([&] { cmdQuote(c.first); }), CLIError(CLIExit::usage, c.second)) << c.first;
  // The source is checked first.
  EXPECT_EQ(failure([] { copyCommand("a\"", "b%"); }).message(), "konuk yolu '\"' içeremez: a\"");
}

}  // namespace
}  // namespace kelto
