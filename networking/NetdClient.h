#pragma once
// The runner's side of the helper protocol: the networking choice made from the network
// settings, the daemon's presence, and one request/reply exchange that yields a live session.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "networking/NetdProtocol.h"
#include "networking/NetworkSettings.h"

namespace vmnetd {

// One open session with the daemon. The session owns the control connection only; the frame
// descriptor belongs to whoever uses it. Closing the control connection ends the daemon's
// session and tears the interface down.
class NetdSession {
 public:
  NetdSession(int controlFD, int frameFD, NetdReply reply)
      : controlFD_(controlFD), frameFD_(frameFD), reply_(std::move(reply)) {}
  ~NetdSession() { close(); }
  NetdSession(const NetdSession&) = delete;
  NetdSession& operator=(const NetdSession&) = delete;

  int controlFD() const { return controlFD_; }
  int frameFD() const { return frameFD_; }
  const NetdReply& reply() const { return reply_; }
  void close();

 private:
  int controlFD_;
  int frameFD_;
  NetdReply reply_;
  bool closed_ = false;
  std::mutex lock_;
};

namespace NetdClient {

struct Plan {
  enum class Kind { fd, vmnet, helper, none, user };
  Kind kind = Kind::none;
  int32_t fd = 0;             // fd
  std::string vmnet;          // vmnet
  NetdMode mode = NetdMode::shared;  // helper
  bool required = false;      // helper

  static Plan makeFD(int32_t fd) { return Plan{Kind::fd, fd, {}, NetdMode::shared, false}; }
  static Plan makeVmnet(std::string name) { return Plan{Kind::vmnet, 0, std::move(name), NetdMode::shared, false}; }
  static Plan makeHelper(NetdMode mode, bool required) { return Plan{Kind::helper, 0, {}, mode, required}; }
  static Plan makeNone() { return Plan{Kind::none, 0, {}, NetdMode::shared, false}; }
  static Plan makeUser() { return Plan{Kind::user, 0, {}, NetdMode::shared, false}; }
  bool operator==(const Plan&) const = default;
};

bool isInstalled(const std::string& socketPath);
std::string missingMessage(const std::string& socketPath);
// What the settings ask for, now that it is known whether the helper is installed; throws
// NetdError with the settings' refusal, or when the helper is asked for and not installed.
Plan plan(const NetworkSettings& settings, bool helperInstalled);
std::shared_ptr<NetdSession> open(const NetdRequest& request, const std::string& socketPath, double timeout);

}  // namespace NetdClient

}  // namespace vmnetd
