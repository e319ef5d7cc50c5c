#pragma once
// The runner's networking, decided before any machine exists so that the device builders find a
// ready frame socket in HV_NET_FD: a descriptor given by the caller, a vmnet interface the
// machine starts itself, a session with the network helper, the in-process user-mode NAT, or
// nothing.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "networking/NetdClient.h"
#include "networking/UserNAT.h"

namespace pivla {

using Env = std::map<std::string, std::string>;
using LogLine = std::function<void(const std::string&)>;

// What must stay open for the whole run: the helper tears the interface down when its session
// closes, and the NAT ends when its frame socket does.
struct KeptNetwork {
  std::shared_ptr<vmnetd::NetdSession> netdSession;
  std::shared_ptr<vmnetd::UserNAT> userNAT;
};

// Acts on the plan for `env`, rewriting HV_NET_FD and HV_VMNET in it. Returns the exit status
// when the runner must stop (1: plan error, explicit helper unreachable, NAT not created).
// `socketPath` is the helper's socket; `resolvConf` the NAT's resolver file.
std::optional<int> setUpNetwork(Env& env, const std::string& socketPath, KeptNetwork& kept,
                                const LogLine& log,
                                const std::string& resolvConf = "/etc/resolv.conf");

// Whether the user-mode NAT's forwards reach the guest's remote desktop (TCP port 3389).
bool forwardsRemoteDesktop(const std::vector<vmnetd::UserNATForward>& forwards);
bool forwardsRemoteDesktop(const KeptNetwork& kept);

// Makes the process environment match `after`, for the variables that differ from `before`.
void applyEnvironment(const Env& before, const Env& after);

}  // namespace pivla
