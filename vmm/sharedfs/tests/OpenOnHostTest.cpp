/*
 * Checks the rules that decide whether a guest may have a file opened on the host. The policy
 * tests pass path, directory flag, executable flag and content type by hand, so they touch no
 * files. The snapshot tests build real files in a temporary directory, take a snapshot of a path
 * and ask it for a verdict. The last test covers the two-step use: a first snapshot, then a second
 * one that confirm compares with it before the open may go ahead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vmm/sharedfs/OpenOnHost.h"
#include "vmm/sharedfs/SharePathMap.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace davoz::testing {
namespace {

using Verdict = OpenOnHostPolicy::Verdict;

TEST(OpenOnHostPolicyTest, ExtensionExecutableAndTypeRules) {
  struct Case {
    std::string path;
    bool dir, exec;
    std::optional<std::string> type;
    Verdict expected;
  };
  // A type is refused through the broader type it belongs to, and the message names both:
  // public.iso-image is denied because of public.disk-image. script.SH shows that the extension is
  // compared without regard to case. A plain folder passes although its executable flag is set,
  // while Tool.app is refused by extension even as a directory.
  const std::vector<Case> cases = {
      {"/s/script.SH", false, false, std::nullopt, Verdict::deny("güvenlik: .sh dosyaları konuktan açılamaz")},
      {"/s/archive.tar.gz", false, false, std::nullopt, Verdict::allow()},
      {"/s/Tool.app", true, false, std::nullopt, Verdict::deny("güvenlik: .app dosyaları konuktan açılamaz")},
      {"/s/folder", true, true, std::nullopt, Verdict::allow()},
      {"/s/run", false, true, std::nullopt, Verdict::deny("güvenlik: çalıştırılabilir dosya konuktan açılamaz")},
      {"/s/notes.txt", false, false, "public.shell-script",
       Verdict::deny("güvenlik: public.shell-script türü (public.script) konuktan açılamaz")},
      {"/s/a.iso", false, false, "public.iso-image",
       Verdict::deny("güvenlik: public.iso-image türü (public.disk-image) konuktan açılamaz")},
      {"/s/b", false, false, "com.apple.application-bundle",
       Verdict::deny("güvenlik: com.apple.application-bundle türü (com.apple.application) konuktan açılamaz")},
      {"/s/c.pdf", false, false, "com.adobe.pdf", Verdict::allow()},
      {"/s/d.txt", false, false, "public.plain-text", Verdict::allow()},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenOnHostPolicy::check(c.path, c.dir, c.exec, c.type), c.expected) << c.path;
  // The sizes are pinned so that an entry added to or dropped from either list fails here, even if
  // no case above uses it.
  EXPECT_EQ(OpenOnHostPolicy::blockedExtensions().size(), 58u);
  EXPECT_EQ(OpenOnHostPolicy::deniedTypes().size(), 12u);
}

TEST(OpenOnHostSnapshotTest, VerdictsOfRealFiles) {
  TempDir tmp;
  // The directory must be free of links: a path that resolves elsewhere is refused as a link, so a
  // linked temporary directory would turn the expected verdicts below into that one.
  const std::string dir = SharePathMap::realPath(tmp.path()).value();
  writeFile(dir + "/doc.txt", "just words\n");
  // The name says text but the content is a script, so the verdict has to come from the content.
  writeFile(dir + "/hidden.txt", "#!/bin/sh\necho hi\nexit 0\n");
  writeFile(dir + "/tool", "data");
  ::chmod((dir + "/tool").c_str(), 0744);
  std::filesystem::create_directories(dir + "/Folder");
  std::filesystem::create_symlink(dir + "/doc.txt", dir + "/link");
  ::mkfifo((dir + "/pipe").c_str(), 0644);
  struct Case {
    std::string name;
    std::string text;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"doc.txt", ""},
      {"Folder", ""},
      {"hidden.txt", "güvenlik: public.shell-script türü (public.script) konuktan açılamaz"},
      {"tool", "güvenlik: çalıştırılabilir dosya konuktan açılamaz"},
      {"link", "güvenlik: sembolik bağ konuktan açılamaz"},
      {"pipe", "güvenlik: özel dosya konuktan açılamaz"},
  };
  for (const auto& c : cases) {
    auto snap = OpenOnHostSnapshot::take(dir + "/" + c.name);
    ASSERT_TRUE(snap) << c.name;
    auto v = snap->verdict(dir + "/" + c.name);
    EXPECT_EQ(v, c.text.empty() ? Verdict::allow() : Verdict::deny(c.text)) << c.name;
  }
  EXPECT_FALSE(OpenOnHostSnapshot::take(dir + "/none"));
  // A link still yields a snapshot, but without a content type, since that would describe the
  // target.
  EXPECT_FALSE(OpenOnHostSnapshot::take(dir + "/link")->contentType);
  // A path through a link resolves elsewhere: refused like a link.
  std::filesystem::create_symlink(dir + "/Folder", dir + "/via");
  writeFile(dir + "/Folder/x.txt", "x");
  EXPECT_EQ(OpenOnHostSnapshot::take(dir + "/via/x.txt")->verdict(dir + "/via/x.txt"),
            Verdict::deny("güvenlik: sembolik bağ konuktan açılamaz"));
}

TEST(OpenOnHostSnapshotTest, ConfirmRejectsAnyChangeBetweenTheTwoLooks) {
  TempDir tmp;
  const std::string dir = SharePathMap::realPath(tmp.path()).value();
  const std::string p = dir + "/f.txt";
  writeFile(p, "one\n");
  auto before = OpenOnHostSnapshot::take(p).value();
  EXPECT_TRUE(OpenOnHostSnapshot::confirm(before, OpenOnHostSnapshot::take(p), p));

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // "replaced" writes the same bytes to another file and renames it over the first, so comparing
  // content alone would miss it.
  const std::vector<Change> changes = {
      {"deleted", [&] { std::filesystem::remove(p); }},
      {"replaced", [&] { writeFile(dir + "/other", "one\n"); std::filesystem::rename(dir + "/other", p); }},
      {"made executable", [&] { ::chmod(p.c_str(), 0755); }},
      {"turned into a link", [&] { std::filesystem::remove(p); std::filesystem::create_symlink(dir + "/t", p); }},
      {"became a script", [&] { writeFile(p, "#!/bin/sh\nrm -rf /tmp/x\n"); }},
  };
  for (const auto& c : changes) {
    // Removing first gives each case a new plain file. Writing over the old one would keep mode
    // 0755 from an earlier case, or write through the link left by another. Removing a path that
    // is already gone is not an error.
    std::filesystem::remove(p);
    writeFile(p, "one\n");
    auto first = OpenOnHostSnapshot::take(p).value();
    c.apply();
    // The second look is passed as an optional, so a deleted file reaches confirm as an empty one
    // and must be rejected too.
    EXPECT_FALSE(OpenOnHostSnapshot::confirm(first, OpenOnHostSnapshot::take(p), p)) << c.what;
  }
}

}  // namespace
}  // namespace davoz::testing
