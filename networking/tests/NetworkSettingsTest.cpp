/*
 * Passes literal environment maps to NetworkSettings::fromEnvironment and compares the resulting
 * fields, so the tests set no process variables. Bad input is expected back as data: a refusal
 * text, an empty optional, or an error beside the parts that did parse. One test carries the
 * result on into an encoded NetdRequest line.
 */
#include "networking/NetworkSettings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace vmnetd;

namespace {

using Env = std::map<std::string, std::string>;

// Two bad values in one map pin the order of the checks: mode first, then HV_NET, then the
// descriptor. Matching is case-sensitive, so "Auto" is refused while "auto" passes.
TEST(NetworkSettings, RefusalNamesTheFirstUnusableSetting) {
  struct Case {
    Env env;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"HV_NET_MODE", "bridge"}, {"HV_NET", "Auto"}}, "HV_NET_MODE geçersiz: bridge (shared|host)"},
      {{{"HV_NET", "Auto"}, {"HV_NET_FD", "x"}}, "HV_NET geçersiz: Auto (user|helper|none|auto)"},
      {{{"HV_NET", "auto"}, {"HV_NET_FD", "x"}}, "HV_NET_FD geçersiz: x"},
      // The descriptor counts only when nothing else was chosen.
      {{{"HV_NET", "none"}, {"HV_NET_FD", "x"}}, std::nullopt},
      {{{"HV_NET", "user"}, {"HV_NET_FD", "-3"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkSettings::fromEnvironment(c.env).refusal, c.refusal) << nlohmann::json(c.env).dump();
  }
}

TEST(NetworkSettings, HelperAddressOnlyWhenTheHelperAcceptsIt) {
  EXPECT_EQ(NetworkSettings::fromEnvironment({{"HV_NET_MAC", "52:54:00:AB:cd:01"}}).helperMAC, "52:54:00:AB:cd:01");
  EXPECT_EQ(NetworkSettings::fromEnvironment({{"HV_NET_MAC", "52:54:00:12:34:5g"}}).helperMAC, std::nullopt);
  EXPECT_EQ(NetworkSettings::fromEnvironment({}).helperMAC, std::nullopt);
  // A rejected address must leave no "mac" text at all in the request, not an empty value.
  const auto line = NetdRequest(NetdMode::shared, NetworkSettings::fromEnvironment({{"HV_NET_MAC", "bad"}}).helperMAC)
                        .encodedLine();
  EXPECT_EQ(std::string(line.begin(), line.end()).find("mac"), std::string::npos);
}

TEST(NetworkSettings, TimeServer) {
  using T = NetworkSettings::TimeServer;
  const std::tuple<Env, T, std::string> cases[] = {
      {{}, T::helpers, ""},
      {{{"HV_NET_NTP", ""}}, T::helpers, ""},
      {{{"HV_NET_NTP", "0"}}, T::off, ""},
      {{{"HV_NET_NTP", "10.0.0.9"}}, T::given, "10.0.0.9"},
  };
  for (const auto& [env, kind, address] : cases) {
    const auto s = NetworkSettings::fromEnvironment(env);
    EXPECT_EQ(s.timeServer, kind) << nlohmann::json(env).dump();
    EXPECT_EQ(s.timeServerAddress, address);
  }
}

TEST(NetworkSettings, ForwardsAndLoopbackKeepTheirErrors) {
  // One bad entry does not discard its neighbours: "tcp:8080:80" still yields a rule with guest
  // port 80, and "bogus" yields the single error. A bad loopback list falls back to off.
  auto s = NetworkSettings::fromEnvironment(
      {{"HV_NET_FORWARD", "tcp:8080:80,bogus"}, {"HV_NET_HOST_LOOPBACK", "x,y"}});
  EXPECT_TRUE(s.forwardsGiven);
  ASSERT_EQ(s.forwards.rules.size(), 1u);
  EXPECT_EQ(s.forwards.rules[0].guestPort, 80);
  EXPECT_EQ(s.forwards.errors.size(), 1u);
  ASSERT_TRUE(s.hostLoopbackError);
  EXPECT_EQ(s.hostLoopback, UserNATLoopback::off());

  // A value of only blanks counts as not given.
  s = NetworkSettings::fromEnvironment({{"HV_NET_FORWARD", " \t"}, {"HV_NET_HOST_LOOPBACK", "22,80"}});
  EXPECT_FALSE(s.forwardsGiven);
  EXPECT_FALSE(s.hostLoopbackError);
  EXPECT_EQ(s.hostLoopback, UserNATLoopback::only({22, 80}));
}

}  // namespace
