#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "base/testing/ScratchDir.h"
#include "pivla/NetworkSetup.h"
#include "vmm/virtio/NetRxRewrite.h"

namespace pivla {
namespace {

struct Case {
  const char* name;
  Env env;
  std::optional<int> status;
  std::optional<std::string> fd;     // HV_NET_FD afterwards ("*": the NAT's socket)
  std::optional<std::string> vmnet;  // HV_VMNET afterwards
  std::vector<std::string> logs;     // lines that must appear, in order
};

TEST(NetworkSetupTest, PlansTable) {
  base::testing::ScratchDir dir("netsetup");
  const std::string noHelper = dir / "kelto-netd.sock";  // nothing listens there
  const Case cases[] = {
      {"descriptor kept", {{"HV_NET_FD", "7"}, {"HV_VMNET", "shared"}}, std::nullopt, "7", "shared", {}},
      {"vmnet left to the machine", {{"HV_VMNET", "host"}}, std::nullopt, std::nullopt, "host", {}},
      {"none drops both", {{"HV_NET", "none"}, {"HV_NET_FD", "7"}, {"HV_VMNET", "host"}},
       std::nullopt, std::nullopt, std::nullopt, {}},
      {"no helper, nothing asked: no network", {}, std::nullopt, std::nullopt, std::nullopt, {}},
      {"bad plan", {{"HV_NET", "bridge"}}, 1, std::nullopt, std::nullopt,
       {"HATA: HV_NET geçersiz: bridge (user|helper|none|auto)"}},
      {"bad descriptor", {{"HV_NET_FD", "abc"}}, 1, "abc", std::nullopt, {"HATA: HV_NET_FD geçersiz: abc"}},
      {"explicit helper missing", {{"HV_NET", "helper"}}, 1, std::nullopt, std::nullopt, {"HATA: "}},
      {"forward rules outside the NAT", {{"HV_NET", "none"}, {"HV_NET_FORWARD", "tcp:8080:80"}},
       std::nullopt, std::nullopt, std::nullopt,
       {"UYARI: HV_NET_FORWARD yalnız paylaşımlı ağda (HV_NET=user) geçerli — yok sayıldı."}},
      {"blank forward rules: no warning", {{"HV_NET", "none"}, {"HV_NET_FORWARD", "  \t"}},
       std::nullopt, std::nullopt, std::nullopt, {}},
      {"user NAT", {{"HV_NET", "user"}, {"HV_VMNET", "shared"}, {"HV_NET_HOST_LOOPBACK", "x,y"}},
       std::nullopt, "*", std::nullopt,
       {"UYARI: HV_NET_HOST_LOOPBACK: ", "[usernat: konuk 10.0.2.15/24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    KeptNetwork kept;
    std::vector<std::string> lines;
    const auto result = setUpNetwork(env, noHelper, kept, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(result.exitStatus, c.status);
    auto network = davoz::BoardSpec::fromSettings(env).network;
    auto named = WindowSettings::fromEnvironment(env, "/home/u").devices.network;
    result.applyTo(network);
    result.applyTo(named);
    result.applyTo(env);
    // The board and the window's status bar see what the variables now say.
    EXPECT_EQ(network, davoz::BoardSpec::fromSettings(env).network);
    EXPECT_EQ(named, WindowSettings::fromEnvironment(env, "/home/u").devices.network);
    auto fd = env.count("HV_NET_FD") ? std::optional<std::string>(env["HV_NET_FD"]) : std::nullopt;
    if (c.fd && *c.fd == "*") {
      ASSERT_TRUE(fd);
      EXPECT_EQ(std::stoi(*fd), kept.userNAT->frameFD());
      EXPECT_EQ(network.fd, kept.userNAT->frameFD());
    } else {
      EXPECT_EQ(fd, c.fd);
    }
    EXPECT_EQ(env.count("HV_VMNET") ? std::optional<std::string>(env["HV_VMNET"]) : std::nullopt, c.vmnet);
    size_t at = 0;
    for (const auto& want : c.logs) {
      bool found = false;
      for (; at < lines.size() && !found; ++at) found = lines[at].rfind(want, 0) == 0;
      EXPECT_TRUE(found) << "missing line starting " << want;
    }
    if (c.logs.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST(NetworkSetupTest, OnlyATCPForwardToPort3389ReachesTheRemoteDesktop) {
  const std::pair<const char*, bool> cases[] = {
      {"tcp:13389:3389", true},  {"udp:13389:3389", false}, {"tcp:3389:80", false},
      {"tcp:8080:80,tcp:13389:3389", true}, {"", false},
  };
  for (const auto& [rules, reaches] : cases) {
    auto parsed = vmnetd::UserNATForward::parse(rules);
    ASSERT_TRUE(parsed.errors.empty()) << rules;
    EXPECT_EQ(forwardsRemoteDesktop(parsed.rules), reaches) << rules;
  }
  EXPECT_FALSE(forwardsRemoteDesktop(KeptNetwork{})) << "no NAT, no forward";
}

TEST(NetworkSetupTest, EnvironmentFollowsTheRewrite) {
  ::setenv("KELTO_NS_KEEP", "1", 1);
  ::setenv("KELTO_NS_DROP", "1", 1);
  applyEnvironment({{"KELTO_NS_KEEP", "1"}, {"KELTO_NS_DROP", "1"}},
                   {{"KELTO_NS_KEEP", "2"}, {"KELTO_NS_NEW", "3"}});
  EXPECT_STREQ(::getenv("KELTO_NS_KEEP"), "2");
  EXPECT_EQ(::getenv("KELTO_NS_DROP"), nullptr);
  EXPECT_STREQ(::getenv("KELTO_NS_NEW"), "3");
}

}  // namespace
}  // namespace pivla
