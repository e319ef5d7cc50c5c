// The zsh completion script: exact pieces, zsh's own syntax check, and completion driven in a
// real interactive zsh (zpty) with a stub tool on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/cli/CLICompletion.h"
#include "core/cli/tests/CLITestSupport.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

using clitest::run;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CLICompletionTest, ScriptPieces) {
  std::string s = CLICompletion::zsh();
  EXPECT_EQ(s.rfind("#compdef dravo\n# dravo zsh tamamlama — üreten: dravo completion zsh (CLISpec tablosundan)\n\n", 0), 0u);
  ASSERT_GE(s.size(), 22u);
  EXPECT_EQ(s.substr(s.size() - 22), "\ncompdef _dravo dravo\n");
  EXPECT_NE(s.find("  commands=('list:VM'\\''leri ve durumlarını listele' 'status:"), std::string::npos);
  EXPECT_NE(s.find(" 'version:Sürüm' 'snapshot:anlık görüntü işlemleri')\n  snapcmds=('list:"), std::string::npos);
  std::string commandsLine = s.substr(s.find("  commands=("));
  commandsLine = commandsLine.substr(0, commandsLine.find('\n'));
  EXPECT_EQ(count(commandsLine, "' '") + 1, 27u);
  EXPECT_EQ(s.find("__supervise"), std::string::npos);
  EXPECT_NE(s.find("    (stop)\n      _arguments -s '(-f --force)'{-f,--force}'[Beklemeden kapat\\: NVRAM kaydedilip hemen "
                   "çıkılır; yanıt yoksa SIGKILL]' '--no-wait[Kapanmayı bekleme]' '(-t --timeout)'{-t,--timeout}'[Kapanma "
                   "için en çok bekleme (varsayılan 120)]:SN:' '1:VM:_dravo_vms' && return 0 ;;\n"),
            std::string::npos);
  EXPECT_NE(s.find("    (snapshot-restore)\n      _arguments -s  '1:VM:_dravo_vms' '2:anlık görüntü:_dravo_snapshots' && "
                   "return 0 ;;\n"),
            std::string::npos);
  EXPECT_NE(s.find("    (version)\n      _arguments -s   && return 0 ;;\n"), std::string::npos);
  EXPECT_NE(s.find("'[Yalnız VM adları (satır başına bir)]'  && return 0 ;;\n"), std::string::npos);
  EXPECT_NE(s.find("'[Konuktaki klavye düzeni (varsayılan us; tr = Türkçe Q)]:düzen:(us tr)'"), std::string::npos);
  EXPECT_NE(s.find("]:HEDEF.fd:'"), std::string::npos);
  EXPECT_EQ(count(s, ")\n      _arguments -s "), 29u);
  EXPECT_EQ(count(s, "\n    (help)\n"), 1u);
  EXPECT_LT(s.find("    (suspend)"), s.find("    (snapshot-list)"));
  EXPECT_LT(s.find("    (snapshot-delete)"), s.find("    (clone)"));
  EXPECT_EQ(s.find("    (reboot)"), std::string::npos);
  EXPECT_EQ(s.find("    (ls)"), std::string::npos);
}

class CLICompletionShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("completion-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "fn");
    std::ofstream(dir_ / "fn" / "_dravo") << CLICompletion::zsh();
    // The stub answers the two questions the script asks the tool.
    std::ofstream(dir_ / "bin" / "dravo")
        << "#!/bin/sh\ncase \"$*\" in\n"
           "  \"list -q\") printf 'win11\\nKış VM\\n' ;;\n"
           "  \"--json snapshot list win11\") printf '[\\n  {\\n    \"name\": \"2025-01-02_10-00-00\",\\n    \"title\": "
           "\"a\"\\n  },\\n  {\\n    \"name\": \"temiz\",\\n    \"title\": \"b\"\\n  }\\n]\\n' ;;\n"
           "esac\n";
    fs::permissions(dir_ / "bin" / "dravo", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> complete(const std::string& line) {
    std::string out = run("BIN='" + (dir_ / "bin").string() + "' FN='" + (dir_ / "fn").string() +
                          "' timeout 120 zsh -f '" KELTO_TEST_DIR "/data/complete.zsh' '" + line + "'");
    std::set<std::string> hits;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("HIT:", 0) == 0) hits.insert(l.substr(4));
    return hits;
  }

  fs::path dir_;
};

TEST_F(CLICompletionShellTest, ZshAcceptsTheScript) {
  EXPECT_EQ(run("zsh -n '" + (dir_ / "fn" / "_dravo").string() + "' 2>&1; echo rc=$?"), "rc=0\n");
}

TEST_F(CLICompletionShellTest, OffersCommandsSubcommandsAndNames) {
  std::set<std::string> top = complete("dravo ");
  EXPECT_EQ(top.size(), 27u);
  for (const char* c : {"list", "snapshot", "send-keys", "help", "version"}) EXPECT_TRUE(top.count(c)) << c;
  EXPECT_FALSE(top.count("__supervise"));
  EXPECT_FALSE(top.count("ls"));
  EXPECT_EQ(complete("dravo snapshot "), (std::set<std::string>{"list", "create", "restore", "delete"}));
  EXPECT_EQ(complete("dravo stop "), (std::set<std::string>{"win11", "Kış\\ VM"}));
  EXPECT_EQ(complete("dravo snapshot restore win11 "), (std::set<std::string>{"2025-01-02_10-00-00", "temiz"}));
  EXPECT_EQ(complete("dravo --root /x st"), (std::set<std::string>{"start", "status", "stop"}));
}

}  // namespace
}  // namespace kelto
