// What the boot thread gives the agent bridge: the session's parts, and the host clipboard with a
// window and only then, so clipboard sharing runs wherever an application loop serves the
// pasteboard.
#include "pivla/agent/AgentStartup.h"

#include <gtest/gtest.h>

#include "pivla/agent/GuestExecHost.h"
#include "pivla/agent/HostClipboard.h"

namespace pivla {
namespace {

TEST(AgentStartupTest, TheHostClipboardGoesToTheBridgeExactlyInWindowMode) {
  struct Case {
    std::map<std::string, std::string> env;
    bool pasteboard;
  };
  for (const auto& c : {Case{{{"HV_WINDOW", "1"}}, true}, Case{{{"HV_WINDOW", "1"}, {"HV_CLIPBOARD", "0"}}, true},
                        Case{{{"HV_WINDOW", "0"}}, false}, Case{{{"HV_WINDOW", "yes"}}, false}, Case{{}, false}}) {
    const AgentHosts hosts;
    GuestAgentBridge::Options parts;
    parts.hosts = &hosts;
    parts.exec = GuestExecHost::create([] { return std::shared_ptr<davoz::AgentHostSession>(); });
    const auto settings = AgentSettings::fromEnvironment(c.env, "/home/u");
    const auto options = agentBridgeOptions(settings, parts);
    EXPECT_EQ(options.pasteboard, c.pasteboard ? generalPasteboard() : nullptr) << testing::PrintToString(c.env);
    EXPECT_EQ(options.settings, settings);
    // The session's parts go through unchanged.
    EXPECT_EQ(options.hosts, &hosts);
    EXPECT_EQ(options.exec, parts.exec);
  }
}

}  // namespace
}  // namespace pivla
