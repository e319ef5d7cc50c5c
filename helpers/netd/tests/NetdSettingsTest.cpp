#include <gtest/gtest.h>

#include <ctime>

#include "helpers/netd/NetdLog.h"
#include "helpers/netd/NetdSettings.h"

using namespace keltonetd;

namespace {

using Outcome = ParsedCommandLine::Outcome;

NetdSettings defaults() { return NetdSettings{}; }

}  // namespace

TEST(NetdSettings, Defaults) {
  NetdSettings s;
  EXPECT_EQ(s.socketPath, "/var/run/kelto-netd.sock");
  EXPECT_EQ(s.group, "staff");
  EXPECT_EQ(s.maxSessions, 32);
  EXPECT_TRUE(s.sntpForSessions);
  EXPECT_FALSE(s.sntpServe);
  EXPECT_EQ(s.sntpPort, 123);
  EXPECT_FALSE(s.sntpBind);
}

TEST(NetdSettings, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::function<void(NetdSettings&)> expect;  // applied to the defaults
    std::string unknown = "";
  };
  const std::vector<Case> cases = {
      {{}, Outcome::run, [](NetdSettings&) {}},
      {{"--socket", "/tmp/a", "--group", "wheel", "--max-sessions", "4", "--no-sntp"},
       Outcome::run,
       [](NetdSettings& s) {
         s.socketPath = "/tmp/a";
         s.group = "wheel";
         s.maxSessions = 4;
         s.sntpForSessions = false;
       }},
      {{"--socket", "/tmp/a", "--socket", "/tmp/b"}, Outcome::run, [](NetdSettings& s) { s.socketPath = "/tmp/b"; }},
      // A value-taking option at the end matches nothing.
      {{"--socket"}, Outcome::unknownArgument, nullptr, "--socket"},
      {{"--no-sntp", "--sntp-port"}, Outcome::unknownArgument, nullptr, "--sntp-port"},
      {{"--bogus", "-h"}, Outcome::unknownArgument, nullptr, "--bogus"},
      // Values are taken as they are, also when they look like options.
      {{"--group", "-h"}, Outcome::run, [](NetdSettings& s) { s.group = "-h"; }},
      {{"--socket", "--no-sntp"}, Outcome::run, [](NetdSettings& s) { s.socketPath = "--no-sntp"; }},
      {{"--max-sessions", "many"}, Outcome::run, [](NetdSettings&) {}},
      {{"--max-sessions", "8", "--max-sessions", "8x"}, Outcome::run, [](NetdSettings& s) { s.maxSessions = 8; }},
      {{"--max-sessions", "-3"}, Outcome::run, [](NetdSettings& s) { s.maxSessions = -3; }},
      {{"--max-sessions", "99999999999"}, Outcome::run, [](NetdSettings&) {}},
      {{"--sntp-port", "70000"}, Outcome::run, [](NetdSettings&) {}},
      {{"--sntp-port", "+5"}, Outcome::run, [](NetdSettings& s) { s.sntpPort = 5; }},
      {{"--sntp-port", "-1"}, Outcome::run, [](NetdSettings&) {}},
      {{"--sntp-port", " 5"}, Outcome::run, [](NetdSettings&) {}},
      {{"--sntp-serve", "10.1.2.3", "--no-sntp", "--sntp-bind", "0.0.0.0", "--sntp-port", "0"},
       Outcome::run,
       [](NetdSettings& s) {
         s.sntpServe = "10.1.2.3";
         s.sntpForSessions = false;
         s.sntpBind = "0.0.0.0";
         s.sntpPort = 0;
       }},
      {{"-h"}, Outcome::help, nullptr},
      {{"--no-sntp", "--help", "--bogus"}, Outcome::help, nullptr},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ParsedCommandLine p = parseCommandLine(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.unknown, c.unknown);
    if (c.expect) {
      NetdSettings want = defaults();
      c.expect(want);
      EXPECT_EQ(p.settings, want);
    }
  }
}

TEST(NetdLog, LineHasTheUTCStampAndTheProgramName) {
  // 2026-12-17 05:51:13 UTC.
  const std::time_t at = 1797486673;
  EXPECT_EQ(logLine("sinyal 15: kapanıyor", at), "2026-12-17T05:51:13Z kelto-netd: sinyal 15: kapanıyor\n");
  EXPECT_EQ(logLine("", 0), "1970-01-01T00:00:00Z kelto-netd: \n");
}
