// The tool's command line as a user meets it: refusals of the parser and their codes, errors as
// JSON on standard output, help, version, and the completion script in a real zsh.
#include "core/cli/CLISpec.h"
#include "dravo/tests/DravoTestSupport.h"

namespace dravotest {
namespace {

// Runs the built tool with argument lists and checks its exit status, standard output and standard
// error, by exact text, by prefix or through a jq filter. Usage errors give status 2 and an
// unknown VM gives 3, with the text on standard error or, under --json, as an object on standard
// output. The last two tests tie the tool to things outside it: the manual must quote its help
// word for word, and its zsh script must complete from a library with real VMs in it.
class DravoCommandLineTest : public DravoTest {};

TEST_F(DravoCommandLineTest, MalformedCommandLinesAreRefusedWithTheirTextAndCode) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The VM vm1 is not created, so the rows naming it also show that words and values are judged
  // before the library is searched. The row "status yok" does reach the empty library and gets 3.
  // An alias is reported under its main name: reboot is answered as restart.
  const std::vector<Case> cases{
      {{"sttus", "vm1"}, 2, "dravo: bilinmeyen komut: sttus (bunu mu demek istediniz: status?)\n"},
      {{"stop", "vm1", "-t"}, 2, "dravo: stop: --timeout bir değer ister (SN)\n"},
      {{"reboot", "a", "b"}, 2, "dravo: restart: argüman sayısı hatalı — kullanım: dravo restart [seçenekler] VM\n"},
      {{"start", "vm1", "-H", "--fullscreen"}, 2, "dravo: start: --headless ile --fullscreen birlikte kullanılamaz\n"},
      {{"snapshot", "-x"}, 2, "dravo: snapshot bir alt komut ister (list, create, restore, delete)\n"},
      {{"--bogus"}, 2, "dravo: bilinmeyen genel seçenek: --bogus\n"},
      {{"stop", "vm1", "--timeout", "5s"}, 2, "dravo: --timeout geçersiz: '5s' (saniye bekleniyor)\n"},
      {{"completion", "bash"}, 2, "dravo: completion: desteklenmeyen kabuk: bash (yalnız zsh)\n"},
      {{"status", "yok"}, 3, "dravo: VM bulunamadı: yok (hiç VM yok)\n"},
      {{"type", "vm1", "ğ"}, 2, "dravo: 'us' düzeninde yazılamayan karakter(ler): 'ğ' (Türkçe Q düzeni için --layout tr)\n"},
      {{"send-keys", "vm1", "ctrl++"}, 2, "dravo: geçersiz tuş: 'ctrl++'\n"},
      {{"help", "nope"}, 2, "dravo: help: bilinmeyen komut: nope (bunu mu demek istediniz: type?) — komutlar: dravo help\n"},
      {{"help", "snapshot", "yok"}, 2, "dravo: help: bilinmeyen komut: snapshot yok — komutlar: dravo help\n"},
  };
  for (const auto& c : cases) {
    Result r = dravo(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // Without --json a refusal must leave standard output empty, so that a script reading it does
    // not take an error for data.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST_F(DravoCommandLineTest, UnderJsonAnErrorGoesToStandardOutputAsItsObject) {
  Result r = dravo({"--json", "status", "yok"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "");
  // The message in the object is the plain one without its "dravo: " prefix.
  EXPECT_TRUE(jq(r.out, ".error.code == 3 and .error.kind == \"notFound\" and .error.message == \"VM bulunamadı: yok (hiç VM yok)\""))
      << r.out;
  // Also a parse failure, where "--json" is known only from the words.
  r = dravo({"--json", "stop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(jq(r.out, ".error.kind == \"usage\" and (.error.message | startswith(\"stop: argüman sayısı hatalı\"))"))
      << r.out;
}

TEST_F(DravoCommandLineTest, HelpAndVersion) {
  Result general = dravo({});
  EXPECT_EQ(general.status, 0);
  // rfind with position 0 can match at the very start or not at all, so this is a prefix test and
  // the rest of the help may change freely.
  EXPECT_EQ(general.out.rfind("dravo 1.0 — DAVoz VM'leri için komut satırı", 0), 0u) << general.out;
  Result group = dravo({"snapshot"});
  EXPECT_EQ(group.out.rfind("Kullanım: dravo snapshot <alt komut> ...\n", 0), 0u) << group.out;
  // The alias ls must lead to the help of snapshot list.
  Result command = dravo({"help", "snapshot", "ls"});
  EXPECT_EQ(command.out.rfind("Kullanım: dravo snapshot list VM\n", 0), 0u) << command.out;
  // "-h" after the command word skips the argument count.
  Result stop = dravo({"stop", "-h"});
  EXPECT_EQ(stop.status, 0);
  EXPECT_EQ(stop.out.rfind("Kullanım: dravo stop [seçenekler] VM\n", 0), 0u) << stop.out;
  // The wait is the tool's; the runner ends a guest that does not shut down after its own limit.
  EXPECT_NE(stop.out.find("Güç düğmesine 60 sn içinde kapanmayan konuğu pivla kendisi zorla kapatır"), std::string::npos)
      << stop.out;
  EXPECT_EQ(dravo({"-V"}).out, "dravo 1.0\n");
  EXPECT_TRUE(jq(dravo({"--json", "version"}).out, ".version == \"1.0\""));
}

TEST_F(DravoCommandLineTest, TheManualTheHelpPointsToQuotesEveryCommandsHelp) {
  // The general help ends by naming docs/CLI.md; the manual gives each visible command's help as
  // the tool prints it, followed by examples.
  EXPECT_NE(dravo({"help"}).out.find("· docs/CLI.md\n"), std::string::npos);
  const std::string manual = readFile(KELTO_SOURCE_DIR "/docs/CLI.md");
  // Stops here on an empty manual: the checks for hidden commands would pass and the others would
  // fail one by one without naming the cause.
  ASSERT_FALSE(manual.empty());
  int quoted = 0;
  for (const auto& c : kelto::CLISpec::commands()) {
    if (c.hidden) {
      EXPECT_EQ(manual.find("### dravo " + c.name + "\n"), std::string::npos) << c.name;
      continue;
    }
    Result help = dravo({"help", c.name});
    // The help is pasted between code fences unchanged, so it must end with its own newline for
    // the closing fence to stand on a line by itself.
    const std::string section = "### dravo " + c.name + "\n\n```\n" + help.out + "```\n\nÖrnek:\n\n```\n$ dravo ";
    EXPECT_NE(manual.find(section), std::string::npos) << "docs/CLI.md is out of step for " << c.name;
    ++quoted;
  }
  // Keeps the loop from passing with nothing compared. Adding, hiding or removing a command
  // changes this number.
  EXPECT_EQ(quoted, 30);
}

TEST_F(DravoCommandLineTest, ZshCompletesCommandsAndTheLibrarysVMNamesThroughTheTool) {
  makeVM("win11");
  makeVM("Kış VM");
  fs::create_directories(work_ / "bin");
  fs::create_directories(work_ / "fn");
  // The link gives the built executable the name dravo, in a folder that the zsh driver receives
  // as BIN.
  fs::create_symlink(DRAVO_EXE, work_ / "bin" / "dravo");
  Result script = dravo({"completion", "zsh"});
  ASSERT_EQ(script.status, 0);
  // The temporary stream is closed at the end of this statement, so the script is wholly on disk
  // before zsh reads it.
  std::ofstream(work_ / "fn" / "_dravo") << script.out;
  EXPECT_EQ(sh("zsh -n '" + (work_ / "fn" / "_dravo").string() + "'").status, 0);
  // The line is put between single quotes for the shell, so it must not contain one itself.
  auto complete = [&](const std::string& line) {
    std::string out = sh("DRAVO_ROOT='" + root_.string() + "' BIN='" + (work_ / "bin").string() + "' FN='" +
                         (work_ / "fn").string() + "' timeout 120 zsh -f '" KELTO_SOURCE_DIR
                         "/core/cli/tests/data/complete.zsh' '" + line + "'")
                          .out;
    // A set, so neither the order of the offers nor a repeated one matters.
    std::set<std::string> hits;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind("HIT:", 0) == 0) hits.insert(l.substr(4));
    return hits;
  };
  EXPECT_EQ(complete("dravo snapshot "), (std::set<std::string>{"list", "create", "restore", "delete"}));
  // The space in the VM's name comes back with a backslash before it, as the completed word has to
  // stand on a command line.
  EXPECT_EQ(complete("dravo stop "), (std::set<std::string>{"win11", "Kış\\ VM"}));
}

}  // namespace
}  // namespace dravotest
