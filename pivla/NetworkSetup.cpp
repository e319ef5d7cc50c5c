/*
 * Turns the network plan into a NetworkResult and carries out the part of it that needs a helper
 * session or a NAT. Whatever is opened is stored in KeptNetwork, while the result carries only the
 * frame descriptor, so the kept object must outlive the board's use of it. The caller checks
 * exitStatus first, then applies the result to both the board and window settings.
 */
#include "pivla/NetworkSetup.h"

#include "base/Log.h"
#include "networking/DHCPNTPOption.h"
#include "networking/UserNATForward.h"
#include "vmm/virtio/NetRxRewrite.h"

namespace pivla {

namespace {

using vmnetd::NetdClient::Plan;
using vmnetd::NetworkSettings;

NetworkResult replaced(std::optional<int> frameFD) {
  NetworkResult r;
  r.replacesSettings = true;
  r.frameFD = frameFD;
  return r;
}

// replacesSettings stays false, so applying a stop result changes nothing.
NetworkResult stop(int status) {
  NetworkResult r;
  r.exitStatus = status;
  return r;
}

// Failure has two outcomes: a required helper stops the runner with status 1, an optional one
// leaves the guest without a network. With a session open, the remaining steps only decide on the
// time server, and each early return there still gives a working network.
NetworkResult openHelper(const NetworkSettings& settings, const Plan& plan, const std::string& socketPath,
                              KeptNetwork& kept, const LogLine& log) {
  vmnetd::NetdRequest request;
  request.mode = plan.mode;
  request.mac = settings.helperMAC;
  request.v = 1;
  try {
    kept.netdSession = vmnetd::NetdClient::open(request, socketPath, 10.0);
  } catch (const vmnetd::NetdError& e) {
    if (plan.required) {
      log("HATA: " + e.description());
      return stop(1);
    }
    log("UYARI: " + e.description() + " — ağsız devam ediliyor (HV_NET=none ile bu uyarı kapanır).");
    return replaced(std::nullopt);
  }
  const NetworkResult result = replaced(kept.netdSession->frameFD());
  log("[" + kept.netdSession->reply().summary() + "]");

  // The helper's time server, announced to the guest in the DHCP replies it receives.
  if (settings.timeServer == NetworkSettings::TimeServer::off) return result;
  // A given address wins over the helper's reply; otherwise the reply's own address is used, which
  // may be absent.
  std::optional<std::string> ntp = settings.timeServer == NetworkSettings::TimeServer::given
                                       ? std::optional<std::string>(settings.timeServerAddress)
                                       : kept.netdSession->reply().ntp;
  if (!ntp) return result;
  auto bytes = vmnetd::DHCPNTPOption::ipv4Bytes(*ntp);
  if (!bytes) return result;
  // The address bytes are captured by value, because the hook runs on received frames long after
  // this call has returned.
  davoz::NetRxRewrite::hook() = [address = *bytes](const std::vector<uint8_t>& frame) {
    return vmnetd::DHCPNTPOption::inject(frame, address);
  };
  log("[DHCP: NTP sunucusu " + *ntp + " duyuruluyor]");
  return result;
}

// A bad forward rule costs only that rule, while a NAT that cannot be created stops the runner
// with status 1.
NetworkResult startUserNAT(const NetworkSettings& settings, KeptNetwork& kept, const LogLine& log,
                                const std::string& resolvConf) {
  vmnetd::UserNAT::Config config;
  for (const auto& error : settings.forwards.errors) log("UYARI: " + error + " — kural atlandı");
  config.forwards = settings.forwards.rules;
  // On an error config.hostLoopback keeps its default and the setting's value is not used.
  if (settings.hostLoopbackError) {
    log("UYARI: HV_NET_HOST_LOOPBACK: " + *settings.hostLoopbackError + " — kapalı sayıldı");
  } else {
    config.hostLoopback = settings.hostLoopback;
  }
  try {
    // This callback does not capture `log`: it is a reference of this call, and the NAT may write
    // lines later.
    kept.userNAT = std::make_shared<vmnetd::UserNAT>(config, [](const std::string& line) {
      base::logLine(line);
    }, resolvConf);
  } catch (const vmnetd::NetdError& e) {
    log("HATA: " + e.description());
    return stop(1);
  }
  for (const auto& error : kept.userNAT->forwardErrors()) log("UYARI: " + error);
  kept.userNAT->start();
  log("[" + kept.userNAT->summary() + "]");
  return replaced(kept.userNAT->frameFD());
}

}  // namespace

// With a NAT on descriptor 7, network.fd becomes 7 and vmnet is cleared; with no network, both end
// up empty.
void NetworkResult::applyTo(davoz::BoardSpec::Network& network) const {
  if (!replacesSettings) return;
  network.fd = frameFD;
  network.vmnet.reset();
}

void NetworkResult::applyTo(WindowSettings::Network& network) const {
  if (!replacesSettings) return;
  // Only the presence of a descriptor matters here, so descriptor 0 counts as a network too.
  network.descriptor = frameFD.has_value();
  network.vmnet.reset();
}

NetworkResult setUpNetwork(const NetworkSettings& settings, const std::string& socketPath, KeptNetwork& kept, const LogLine& log,
                           const std::string& resolvConf) {
  const bool helperInstalled = vmnetd::NetdClient::isInstalled(socketPath);
  Plan plan;
  // Planning can throw before anything has been opened, so this failure leaves nothing in `kept`.
  try {
    plan = vmnetd::NetdClient::plan(settings, helperInstalled);
  } catch (const vmnetd::NetdError& e) {
    log("HATA: " + e.description());
    return stop(1);
  }
  if (settings.forwardsGiven && plan.kind != Plan::Kind::user) {
    log("UYARI: HV_NET_FORWARD yalnız paylaşımlı ağda (HV_NET=user) geçerli — yok sayıldı.");
  }
  switch (plan.kind) {
    case Plan::Kind::fd:
    // The empty result leaves replacesSettings false, so the descriptor or vmnet mode already in
    // the settings is used.
    case Plan::Kind::vmnet: return {};
    case Plan::Kind::helper: return openHelper(settings, plan, socketPath, kept, log);
    case Plan::Kind::none: return replaced(std::nullopt);
    case Plan::Kind::user: return startUserNAT(settings, kept, log, resolvConf);
  }
  return {};
}

// Protocol and guest port must match in the same rule: TCP to guest port 3389 gives true, UDP to
// 3389 alone gives false. The host port plays no part, and an empty list gives false.
bool forwardsRemoteDesktop(const std::vector<vmnetd::UserNATForward>& forwards) {
  for (const auto& f : forwards)
    if (f.proto == vmnetd::UserNATForward::Proto::tcp && f.guestPort == 3389) return true;
  return false;
}

bool forwardsRemoteDesktop(const KeptNetwork& kept) {
  // Without a NAT the answer is false, whatever forwards the settings list.
  return kept.userNAT && forwardsRemoteDesktop(kept.userNAT->config().forwards);
}

}  // namespace pivla
