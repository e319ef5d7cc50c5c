#pragma once
// The runner's network settings (HV_NET and its relatives), read once from the checked
// environment at start. The choice between a descriptor, vmnet, the helper, the user-mode NAT and
// nothing is made later from this value (NetdClient::plan), when it is known whether the helper
// is installed; a setting that cannot be used is kept as the refusal that plan gives.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "networking/NetdProtocol.h"
#include "networking/UserNAT.h"
#include "networking/UserNATForward.h"

namespace vmnetd {

struct NetworkSettings {
  // HV_NET: "user"/"usernat"/"nat", "helper"/"netd", "none"/"off"/"0", or empty/"auto".
  enum class Choice { automatic, none, user, helper };
  Choice choice = Choice::automatic;
  // HV_NET_MODE (default "shared"): the helper's interface mode.
  NetdMode mode = NetdMode::shared;
  // HV_NET_FD: a frame socket given by the caller; looked at only for an automatic choice.
  std::optional<int32_t> fd;
  // HV_VMNET: the vmnet mode the machine starts itself; empty when not given.
  std::string vmnet;
  // The first of HV_NET_MODE, HV_NET and HV_NET_FD (automatic choice only) that cannot be used,
  // as the line that refuses the run.
  std::optional<std::string> refusal;

  // HV_NET_MAC when the helper accepts it as an address; otherwise the helper picks one.
  std::optional<std::string> helperMAC;
  // HV_NET_NTP: the time server announced to the guest behind the helper.
  enum class TimeServer { helpers, off, given };
  TimeServer timeServer = TimeServer::helpers;
  std::string timeServerAddress;  // `given` only

  // HV_NET_FORWARD: the NAT's forward rules and the rules it skips; `forwardsGiven` when the text
  // is not blank (rules outside the NAT are then worth a warning).
  UserNATForward::ParseResult forwards;
  bool forwardsGiven = false;
  // HV_NET_HOST_LOOPBACK, or what made it unusable (the NAT then keeps it off).
  UserNATLoopback hostLoopback;
  std::optional<std::string> hostLoopbackError;

  static NetworkSettings fromEnvironment(const std::map<std::string, std::string>& env);
};

}  // namespace vmnetd
