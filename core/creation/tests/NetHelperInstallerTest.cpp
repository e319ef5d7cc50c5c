// The helper installer's quoting and its run through a stand-in interpreter that decodes the
// AppleScript and runs the shell command: install scripts that succeed, are cancelled, fail
// with and without a message, and flood their output.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "core/creation/NetHelperInstaller.h"
#include "core/creation/tests/DiskImageTestSupport.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using disktest::readAll;

// KELTO_TEST_DIR has to be defined by the build as a string literal, because it is joined with the
// file name at compile time.
const std::string kInterpreter = KELTO_TEST_DIR "/fake-osascript.py";

struct Installer {
  base::testing::ScratchDir dir{"kelto-netd-install"};
  // Space, apostrophe, double quotes, backslash and non-ASCII letters each put the shell or the
  // AppleScript quoting to the test.
  std::string folder = dir / "Yönetici's \"dosya\" \\ klasörü";
  Installer() {
    fs::create_directories(folder);
    ::setenv("FAKE_OSASCRIPT_PROMPT", (dir / "prompt").c_str(), 1);
  }
  // The file is not made executable and need not be, since the command passes it to /bin/bash as
  // an argument.
  std::string script(const std::string& body) {
    std::string path = folder + "/install netd.sh";
    std::ofstream(path) << body;
    return path;
  }
};

TEST(NetHelperInstaller, QuotingRoundTripsThroughTheShell) {
  // The text is quoted twice, as an argument of printf and again inside the argument of bash -c,
  // so both layers must undo cleanly. The empty string has to survive as an empty argument.
  for (std::string s : {"plain", "it's", "a \"q\" \\ b", "$HOME `x` *", "'", ""}) {
    std::string out = disktest::mustRun("/bin/bash -c " + NetHelperInstaller::shellQuote("printf %s " +
                                                                                          NetHelperInstaller::shellQuote(s)));
    EXPECT_EQ(out, s);
  }
  // Nothing can be escaped inside single quotes, so an apostrophe closes the quotes, follows as \'
  // and opens them again.
  EXPECT_EQ(NetHelperInstaller::shellQuote("it's"), "'it'\\''s'");
  // Four characters become six: the backslash and the double quote each gain a backslash in front.
  EXPECT_EQ(NetHelperInstaller::appleScriptEscape("a\\\"b"), "a\\\\\\\"b");
  EXPECT_EQ(NetHelperInstaller::appleScript("/i.sh", "/n", "P"),
            "do shell script \"/bin/bash '/i.sh' '/n'\" with prompt \"P\" with administrator privileges");
}

TEST(NetHelperInstaller, ScriptReceivesTheDaemonPathUnchanged) {
  Installer f;
  std::string netd = f.folder + "/kelto netd";
  // Writes the argument count and the first argument beside the script; a count of 1 proves that
  // the space did not split the path.
  std::string installer = f.script("printf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n");
  EXPECT_EQ(NetHelperInstaller::run(installer, netd, kInterpreter), std::nullopt);
  EXPECT_EQ(readAll(f.folder + "/args"), "1|" + netd);
  EXPECT_EQ(readAll(f.dir / "prompt"), "Tavrin ağ yardımcısını (kelto-netd) kurmak istiyor.");
}

TEST(NetHelperInstaller, FailuresBecomeMessages) {
  struct Case {
    std::string body;
    std::optional<std::string> expected;
  };
  // A cancellation has its own message. Otherwise the trimmed error output is used, and if that is
  // blank, the exit code.
  const Case cases[] = {
      {"exit 0\n", std::nullopt},
      {"echo '0:1: execution error: User canceled. (-128)' >&2; exit 1\n", "Kurulum iptal edildi."},
      {"exit 3\n", "Kurulum başarısız (çıkış kodu 3)."},
      {"printf '\\n  launchctl reddetti  \\n' >&2; exit 1\n", "launchctl reddetti"},
      {"echo '   ' >&2; exit 2\n", "Kurulum başarısız (çıkış kodu 2)."},
  };
  for (const auto& c : cases) {
    Installer f;
    EXPECT_EQ(NetHelperInstaller::run(f.script(c.body), "/n", kInterpreter), c.expected) << c.body;
  }
}

TEST(NetHelperInstaller, LargeOutputOnBothStreamsDoesNotHang) {
  // Far more than a pipe buffer on standard output before anything on standard error.
  Installer f;
  // With 4 MiB ahead of the first error text, a reader that empties standard error first would
  // wait forever on a script blocked by a full output pipe.
  std::string installer = f.script("head -c 4194304 /dev/zero; echo son hata >&2; head -c 1048576 /dev/zero >&2; exit 1\n");
  auto result = NetHelperInstaller::run(installer, "/n", kInterpreter);
  ASSERT_TRUE(result);
  // Zero bytes follow the text, so only the start is compared.
  EXPECT_EQ(result->rfind("son hata", 0), 0u);
}

TEST(NetHelperInstaller, MissingInterpreterCannotRun) {
  Installer f;
  auto result = NetHelperInstaller::run(f.script("exit 0\n"), "/n", f.dir / "no-osascript");
  EXPECT_EQ(result, "osascript çalıştırılamadı: No such file or directory");
  // The platform's own interpreter does not exist on this system.
  if (!fs::exists(NetHelperInstaller::interpreter)) {
    EXPECT_EQ(NetHelperInstaller::run(f.script("exit 0\n"), "/n")->rfind("osascript çalıştırılamadı: ", 0), 0u);
  }
}

}  // namespace
}  // namespace kelto
