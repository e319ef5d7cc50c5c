// Delete plans with their quoted advice (checked through bash), outside files and the rename
// rules.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/cli/CLIVMRemoval.h"
#include "core/cli/tests/CLITestSupport.h"
#include "base/PathRules.h"

namespace kelto {
namespace {

using Plan = CLIVMRemoval::DeletePlan;

// What bash reads back from the quoted word.
std::string bashRoundTrip(const std::string& quoted) {
  return clitest::run("bash -c 'printf %s \"$1\"' _ " + quoted);
}

TEST(CLIVMRemovalTest, DeletePlans) {
  EXPECT_EQ(CLIVMRemoval::deletePlan("a", CLIVMState::stopped, false), (Plan{Plan::Kind::trash, ""}));
  EXPECT_EQ(CLIVMRemoval::deletePlan("a", CLIVMState::stopped, true), (Plan{Plan::Kind::trash, ""}));
  EXPECT_EQ(CLIVMRemoval::deletePlan("a", CLIVMState::paused, true), (Plan{Plan::Kind::stopThenTrash, ""}));
  EXPECT_EQ(CLIVMRemoval::deletePlan("Windows 11", CLIVMState::running, false).message,
            "Windows 11 çalışıyor (running); silmek için önce kapatın: dravo stop 'Windows 11' (ya da kapatıp "
            "silmek için: dravo delete --force 'Windows 11')");
  EXPECT_EQ(CLIVMRemoval::deletePlan("win11.test", CLIVMState::starting, false),
            (Plan{Plan::Kind::refuse,
                  "win11.test çalışıyor (starting); silmek için önce kapatın: dravo stop win11.test (ya da kapatıp "
                  "silmek için: dravo delete --force win11.test)"}));
  EXPECT_NE(CLIVMRemoval::deletePlan("v", CLIVMState::paused, false).message.find("(paused)"), std::string::npos);
}

TEST(CLIVMRemovalTest, ShellQuotingRoundTripsThroughBash) {
  const std::pair<const char*, bool> names[] = {
      {"Kış-2", false}, {"win11.test", false}, {"Windows 11", true}, {"O'Neil", true},
      {"$(touch /tmp/x)", true}, {"a\"b`c\\d", true}, {"''", true}, {"tab\there", true}, {"*", true}, {"٣x", false},
      // Judged by character: a letter written with a combining mark (as decomposed names are)
      // is a letter, and a character that begins with a letter but carries a quote is not.
      {"Kıs\u0327-2", false}, {"Cafe\u0301", false}, {"\u0D4E'x", true}};
  for (const auto& [name, quoted] : names) {
    std::string q = shellQuoted(name);
    EXPECT_EQ(q != name, quoted) << name;
    EXPECT_EQ(bashRoundTrip(q), name) << q;
  }
  EXPECT_EQ(shellQuoted("O'Neil"), "'O'\\''Neil'");
  EXPECT_EQ(shellQuoted(""), "");
}

TEST(CLIVMRemovalTest, OutsideFiles) {
  VMConfig config;
  config.diskPath = "disk.raw";
  config.varsPath = "/elsewhere/vars.fd";
  EXPECT_EQ(CLIVMRemoval::outsideFiles(VMBundle("/vms/a.kelto", config)),
            (std::vector<std::string>{"/elsewhere/vars.fd"}));
  config.diskPath = "../a.kelto2/disk.raw";   // a sibling whose name starts like the bundle's
  config.varsPath = "sub/../vars.fd";
  EXPECT_EQ(CLIVMRemoval::outsideFiles(VMBundle("/vms/./a.kelto/", config)),
            (std::vector<std::string>{"/vms/a.kelto2/disk.raw"}));
  config.diskPath = "/vms/a.kelto";
  config.varsPath = "~/vars.fd";
  EXPECT_EQ(CLIVMRemoval::outsideFiles(VMBundle("/vms/a.kelto", config)),
            (std::vector<std::string>{"/vms/a.kelto", base::paths::append(base::paths::homeFolder(), "vars.fd")}));
}

TEST(CLIVMRemovalTest, RenameRules) {
  const std::string caseOnly =
      "Yalnız büyük/küçük harf değişikliği desteklenmiyor (APFS harf duyarsız); araya başka bir ad koyun.";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "ş";
  struct Case { std::string name; bool exists; std::optional<std::string> error; };
  const Case cases[] = {
      {"   ", false, "Ad boş olamaz."},
      {"Win ", false, "Yeni ad eskisiyle aynı."},
      {"a/b", false, "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {"a:b", false, "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {" .hidden", false, "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {eighty, false, std::nullopt},
      {eighty + "x", false, "Ad en fazla 80 karakter olabilir."},
      {"WIN", false, caseOnly},
      {"Yeni", true, "Bu adda bir VM zaten var."},
      {"other", false, "Bu adda bir VM zaten var."},
      {"Yeni\n", false, std::nullopt},
      // Only spaces and tabs are stripped, as the rename itself strips them: a no-break space
      // is part of the name, so the name differs from the old one and from the others.
      {"Win\u00a0", false, std::nullopt},
      {"\u3000Other", false, std::nullopt},
      {eighty + "\u00a0", false, "Ad en fazla 80 karakter olabilir."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CLIVMRemoval::renameError("Win", c.name, {"Other", "Üçüncü", "Debian Şişli"}, c.exists), c.error)
        << c.name;
}

// The Turkish capitals and small letters of i are one letter to a reader, whichever way round.
TEST(CLIVMRemovalTest, NamesDifferingInTurkishLetterCaseAreOneName) {
  const std::vector<std::string> others = {"Debian Şişli"};
  for (const char* name : {"DEBIAN ŞİŞLİ", "DEBIAN ŞIŞLI", "debian şışlı"})
    EXPECT_EQ(CLIVMRemoval::renameError("Win", name, others, false), "Bu adda bir VM zaten var.") << name;
  EXPECT_EQ(CLIVMRemoval::renameError("Işık", "IŞIK", {}, false),
            "Yalnız büyük/küçük harf değişikliği desteklenmiyor (APFS harf duyarsız); araya başka bir ad koyun.");
  // Another letter is no change of case, though the two names are one name beside others.
  EXPECT_EQ(CLIVMRemoval::renameError("Kisa", "Kısa", {}, false), std::nullopt);
  EXPECT_EQ(CLIVMRemoval::renameError("Win", "Kısa", {"Kisa"}, false), "Bu adda bir VM zaten var.");
  // A new VM has no old name to compare with: only the others count.
  EXPECT_EQ(CLIVMRemoval::renameError("", "Işık", {}, false), std::nullopt);
}

}  // namespace
}  // namespace kelto
