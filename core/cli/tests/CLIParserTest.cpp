// The command table's lookups and the parser: every example and error text, suggestions and the
// seconds reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/cli/CLIError.h"
#include "core/cli/CLISpec.h"

namespace kelto {
namespace {

using Args = std::vector<std::string>;

CLIError parseError(const Args& args) {
  try {
    CLISpec::parse(args);
  } catch (const CLIError& e) {
    return e;
  }
  ADD_FAILURE() << "parse succeeded";
  return CLIError(CLIExit::ok, "");
}

TEST(CLISpecTest, TableLookups) {
  const auto& cmds = CLISpec::commands();
  ASSERT_EQ(cmds.size(), 31u);
  EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(), [](auto& c) { return c.hidden; }), 1);
  EXPECT_EQ(CLISpec::spec("ls")->name, "list");
  EXPECT_EQ(CLISpec::spec("snapshot rm")->name, "snapshot delete");
  EXPECT_EQ(CLISpec::spec("reboot")->name, "restart");
  for (const char* absent : {"snapshot", "LIST", "lis"}) EXPECT_EQ(CLISpec::spec(absent), nullptr) << absent;
  EXPECT_EQ(CLISpec::subcommands("snapshot"), (Args{"list", "create", "restore", "delete"}));
  EXPECT_TRUE(CLISpec::subcommands("snap").empty());
  Args restart;
  for (const auto& o : CLISpec::spec("restart")->options) restart.push_back(o.name);
  EXPECT_EQ(restart, (Args{"force", "timeout", "headless", "coherence", "window", "fullscreen", "wait-agent"}));
  EXPECT_EQ(CLISpec::spec("start")->options, CLISpec::startOptions());
  EXPECT_EQ(CLISpec::spec("__supervise")->options, CLISpec::startOptions());
}

TEST(CLISpecTest, NamesAndShortLettersAreDistinctPerCommand) {
  std::set<std::string> names;
  for (const auto& c : CLISpec::commands()) {
    for (const auto& n : c.aliases) EXPECT_TRUE(names.insert(n).second) << n;
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    std::set<std::string> longs;
    std::set<char> shorts;
    auto all = c.options;
    all.insert(all.end(), CLISpec::globalOptions().begin(), CLISpec::globalOptions().end());
    for (const auto& o : all) {
      EXPECT_TRUE(longs.insert(o.name).second) << c.name << " " << o.name;
      if (o.shortName) {
        EXPECT_TRUE(shorts.insert(*o.shortName).second) << c.name << " " << o.name;
      }
    }
  }
}

struct Good {
  Args args;
  std::string command;
  Args positional;
  std::set<std::string> flags = {};
  std::map<std::string, std::string> values = {};
  bool json = false;
  std::optional<std::string> root = std::nullopt;
  bool help = false;
};

TEST(CLIParserTest, AcceptedCommandLines) {
  const Good cases[] = {
      {{}, "help", {}},
      {{"--json"}, "help", {}, {}, {}, true},
      {{"-V", "--bogus"}, "version", {}},
      {{"--json", "--version", "list"}, "version", {}, {}, {}, true},
      {{"--root", "--json", "list"}, "list", {}, {}, {}, false, "--json"},
      {{"--root=", "list"}, "list", {}, {}, {}, false, ""},
      {{"-h", "stop"}, "stop", {}, {}, {}, false, std::nullopt, true},
      {{"snapshot"}, "help", {"snapshot"}},
      {{"snapshot", "--help"}, "help", {"snapshot"}},
      {{"snapshot", "list", "vm1"}, "snapshot list", {"vm1"}},
      {{"snapshot", "ls", "vm1"}, "snapshot list", {"vm1"}},
      {{"rm", "vm1"}, "delete", {"vm1"}},
      {{"exec", "vm1", "cmd", "/c", "dir", "-x"}, "exec", {"vm1", "cmd", "/c", "dir", "-x"}},
      {{"exec", "vm1", "--", "-weird"}, "exec", {"vm1", "-weird"}},
      {{"exec", "vm1", "--", "a", "--"}, "exec", {"vm1", "a", "--"}},
      {{"exec", "vm1", "-t", "30", "cmd"}, "exec", {"vm1", "cmd"}, {}, {{"timeout", "30"}}},
      {{"exec", "vm1", "cmd", "-t", "30"}, "exec", {"vm1", "cmd", "-t", "30"}},
      {{"stop", "vm1", "--timeout=5", "--timeout", "7"}, "stop", {"vm1"}, {}, {{"timeout", "7"}}},
      {{"stop", "vm1", "--timeout", "-5"}, "stop", {"vm1"}, {}, {{"timeout", "-5"}}},
      {{"list", "--json=0"}, "list", {}, {}, {}, true},
      {{"type", "vm1", "-abc"}, "type", {"vm1", "-abc"}},
      {{"send-keys", "vm1", "-٣"}, "send-keys", {"vm1", "-٣"}},
      {{"stop", "vm1", "-f", "--force", "--no-wait"}, "stop", {"vm1"}, {"force", "no-wait"}},
      {{"list", "--root", "/r", "-q"}, "list", {}, {"quiet"}, {}, false, "/r"},
      {{"start", "vm1", "-H", "--wait-agent", "30"}, "start", {"vm1"}, {"headless"}, {{"wait-agent", "30"}}},
      {{"stop", "--help"}, "stop", {}, {}, {}, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CLIInvocation inv = CLISpec::parse(c.args);
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.args, c.positional);
    EXPECT_EQ(inv.flags, c.flags);
    EXPECT_EQ(inv.values, c.values);
    EXPECT_EQ(inv.json, c.json);
    EXPECT_EQ(inv.root, c.root);
    EXPECT_EQ(inv.help, c.help);
    EXPECT_FALSE(inv.value("root"));
    EXPECT_FALSE(inv.flag("json"));
    EXPECT_FALSE(inv.flag("help"));
  }
}

TEST(CLIParserTest, RefusedCommandLines) {
  const std::tuple<Args, std::string, std::optional<std::string>> cases[] = {
      {{"stop", "vm1", "-t"}, "stop: --timeout bir değer ister (SN)", "stop"},
      {{"reboot", "a", "b"}, "restart: argüman sayısı hatalı — kullanım: dravo restart [seçenekler] VM", "restart"},
      {{"start", "vm1", "-H", "--fullscreen"}, "start: --headless ile --fullscreen birlikte kullanılamaz", "start"},
      {{"restart", "vm1", "--fullscreen", "--window", "-c"}, "restart: --coherence ile --window birlikte kullanılamaz", "restart"},
      {{"sttus", "vm1"}, "bilinmeyen komut: sttus (bunu mu demek istediniz: status?)", std::nullopt},
      {{"snapshot", "--json"}, "snapshot bir alt komut ister (list, create, restore, delete)", "snapshot"},
      {{"snapshot", "lst", "vm1"}, "bilinmeyen komut: snapshot lst (bunu mu demek istediniz: snapshot list?)", std::nullopt},
      {{"frobnicate"}, "bilinmeyen komut: frobnicate", std::nullopt},
      {{"--root"}, "--root bir dizin ister", std::nullopt},
      {{"--bogus", "list"}, "bilinmeyen genel seçenek: --bogus", std::nullopt},
      {{"list", "--version"}, "list: bilinmeyen seçenek --version", "list"},
      {{"list", "-V"}, "list: bilinmeyen seçenek -V", "list"},
      {{"list", "--bogus=3"}, "list: bilinmeyen seçenek --bogus", "list"},
      {{"stop", "vm1", "--no-wait=1"}, "stop: --no-wait değer almaz", "stop"},
      {{"stop", "vm1", "-5"}, "stop: argüman sayısı hatalı — kullanım: dravo stop [seçenekler] VM", "stop"},
      {{"stop", "vm1", "-ş"}, "stop: bilinmeyen seçenek -ş", "stop"},
      {{"status"}, "status: argüman sayısı hatalı — kullanım: dravo status VM", "status"},
      {{"ls", "--root"}, "list: --root bir değer ister (DİZİN)", "list"},
  };
  for (const auto& [args, message, command] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    CLIError e = parseError(args);
    EXPECT_EQ(e.code(), CLIExit::usage);
    EXPECT_EQ(e.message(), message);
    EXPECT_EQ(e.command(), command);
  }
}

TEST(CLIParserTest, Suggestions) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"lst", "list"},   {"stat", "start"}, {"Start", "start"},    {"STOP", std::nullopt},
      {"kill", std::nullopt}, {"", "ls"}, {"__supervis", std::nullopt}, {"snapshot lst", "snapshot list"},
      {"şlist", "list"},  // one grapheme away though two bytes longer
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(CLISpec::suggestion(word), expected) << word;
}

TEST(CLIParserTest, Seconds) {
  auto with = [](std::string v) {
    CLIInvocation inv;
    inv.command = "stop";
    inv.values["timeout"] = std::move(v);
    return inv;
  };
  EXPECT_EQ(CLIInvocation().seconds("timeout", 120), 120);
  const std::pair<const char*, double> good[] = {{"2.5", 2.5}, {"1e2", 100}, {"-0", 0}, {"0x10", 16}, {"+3", 3}};
  for (const auto& [text, value] : good) {
    double d = with(text).seconds("timeout", 1);
    EXPECT_EQ(d, value) << text;
    EXPECT_FALSE(std::signbit(d)) << text;
  }
  for (const std::string& bad : std::vector<std::string>{" 5", "5 ", "5s", "inf", "nan", "-1", "", "\t5", std::string("5\0", 2), "1e999"}) {
    try {
      with(bad).seconds("timeout", 1);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const CLIError& e) {
      EXPECT_EQ(e, CLIError(CLIExit::usage, "--timeout geçersiz: '" + bad + "' (saniye bekleniyor)", "stop"));
    }
  }
}

}  // namespace
}  // namespace kelto
