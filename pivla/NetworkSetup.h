#pragma once
// The runner's networking, decided before any machine exists so that the board finds a ready
// frame socket: a descriptor given by the caller, a vmnet interface the machine starts itself, a
// session with the network helper, the in-process user-mode NAT, or nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "networking/NetdClient.h"
#include "networking/NetworkSettings.h"
#include "networking/UserNAT.h"
#include "pivla/session/KeptNetwork.h"
#include "pivla/settings/WindowSettings.h"
#include "vmm/assembly/BoardSpec.h"

namespace pivla {

using LogLine = std::function<void(const std::string&)>;

// What the set-up decided: a value the runner puts into its typed settings; the settings' texts
// stay as they were read.
struct NetworkResult {
  // The runner must stop with this status (1: plan error, explicit helper unreachable, NAT not
  // created).
  std::optional<int> exitStatus;
  // False: the settings' own descriptor or vmnet mode stand. True: the board's frame socket is
  // `frameFD` (none: no network) and no vmnet interface is started.
  bool replacesSettings = false;
  std::optional<int> frameFD;

  // Puts the choice into the board's network (its address stays).
  void applyTo(davoz::BoardSpec::Network& network) const;
  // The same choice as the window's status bar names the network.
  void applyTo(WindowSettings::Network& network) const;
};

// Acts on the plan for `settings`. `socketPath` is the helper's socket; `resolvConf` the NAT's
// resolver file.
NetworkResult setUpNetwork(const vmnetd::NetworkSettings& settings, const std::string& socketPath, KeptNetwork& kept, const LogLine& log,
                           const std::string& resolvConf = "/etc/resolv.conf");

// Whether the user-mode NAT's forwards reach the guest's remote desktop (TCP port 3389).
bool forwardsRemoteDesktop(const std::vector<vmnetd::UserNATForward>& forwards);
bool forwardsRemoteDesktop(const KeptNetwork& kept);

}  // namespace pivla
