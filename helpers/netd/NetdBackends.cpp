/*
 * Turns a running vmnet interface into the reply a runner gets, and ties a reference to the
 * gateway's SNTP server to the session: the constructor acquires it and stop() gives it back.
 */
#include "helpers/netd/NetdBackends.h"

namespace keltonetd {

vmnetd::NetdReply vmnetReply(const davoz::VmnetBackend& backend) {
  vmnetd::NetdReply r;
  r.ok = true;
  r.mode = backend.mode() == davoz::VmnetMode::host ? vmnetd::NetdMode::host : vmnetd::NetdMode::shared;
  r.start = backend.startAddress();
  r.subnet = backend.subnetMask();
  r.mtu = backend.mtu();
  if (!backend.macAddress().empty()) r.mac = backend.macAddress();
  return r;
}

SNTPBackend::SNTPBackend(std::shared_ptr<davoz::VmnetBackend> inner, std::shared_ptr<vmnetd::SNTPService> sntp)
    : inner_(std::move(inner)), sntp_(std::move(sntp)) {
  ntp_ = sntp_->acquire(inner_->startAddress(), inner_->subnetMask(), kAcquireRetrySeconds);
}

vmnetd::NetdReply SNTPBackend::reply() const {
  vmnetd::NetdReply r = vmnetReply(*inner_);
  r.ntp = ntp_;
  return r;
}

void SNTPBackend::stop() {
  inner_->stop();
  bool was;
  {
    std::lock_guard guard(lock_);
    was = released_;
    released_ = true;
  }
  // Done outside the lock and by the one call that flipped the flag; a session that acquired no
  // address has nothing to give back.
  if (!was && ntp_) sntp_->release(*ntp_);
}

}  // namespace keltonetd
