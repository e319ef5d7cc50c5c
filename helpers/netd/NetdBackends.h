#pragma once
// The per-session back ends the daemon hands to the helper server: a vmnet interface, and the
// same interface with a small SNTP server on its gateway address for as long as it lives.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "networking/NetdServer.h"
#include "networking/SNTP.h"
#include "vmm/virtio/VmnetBackend.h"

namespace keltonetd {

// What a vmnet interface answers a runner: its own addresses and MAC, never the one requested.
vmnetd::NetdReply vmnetReply(const davoz::VmnetBackend& backend);

// A vmnet back end seen through the server's interface.
class VmnetSessionBackend : public vmnetd::NetdBackend {
 public:
  explicit VmnetSessionBackend(std::shared_ptr<davoz::VmnetBackend> inner) : inner_(std::move(inner)) {}
  int guestFD() const override { return inner_->guestFD(); }
  vmnetd::NetdReply reply() const override { return vmnetReply(*inner_); }
  std::function<void()> onPeerClosed() const override { return inner_->onPeerClosed(); }
  void setOnPeerClosed(std::function<void()> callback) override { inner_->setOnPeerClosed(std::move(callback)); }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<davoz::VmnetBackend> inner_;
};

// Holds one reference to the SNTP server of the interface's gateway and drops it exactly once,
// however often stop() is called.
class SNTPBackend : public vmnetd::NetdBackend {
 public:
  static constexpr double kAcquireRetrySeconds = 2;

  // May take up to about two seconds while the gateway's SNTP server cannot bind.
  SNTPBackend(std::shared_ptr<davoz::VmnetBackend> inner, std::shared_ptr<vmnetd::SNTPService> sntp);

  int guestFD() const override { return inner_->guestFD(); }
  vmnetd::NetdReply reply() const override;
  std::function<void()> onPeerClosed() const override { return inner_->onPeerClosed(); }
  void setOnPeerClosed(std::function<void()> callback) override { inner_->setOnPeerClosed(std::move(callback)); }
  void stop() override;

  const std::optional<std::string>& ntp() const { return ntp_; }

 private:
  std::shared_ptr<davoz::VmnetBackend> inner_;
  std::shared_ptr<vmnetd::SNTPService> sntp_;
  std::optional<std::string> ntp_;
  bool released_ = false;
  std::mutex lock_;
};

}  // namespace keltonetd
