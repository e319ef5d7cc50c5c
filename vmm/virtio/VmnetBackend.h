#pragma once
// A network back end that joins one vmnet interface to one end of a local socket pair: whoever
// holds `guestFD` exchanges raw Ethernet frames with the interface, one frame per record.
//
// Threads: every vmnet call and event runs on the serial queue "davoz.vmnet"; an outbound pump
// thread moves records from the socket to vmnet, entering the queue for each write. stop() may
// be called from any thread but that queue. The pump keeps the object alive while it runs and
// calls onPeerClosed once, on its own thread, when it ends. The back end owns the pump: stop()
// and the destructor wake it and join it (from the pump itself, as from onPeerClosed, they
// only wake it).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/SerialQueue.h"
#include "platform/vmnet/Vmnet.h"

namespace davoz {

enum class VmnetMode { shared, host };
std::string toString(VmnetMode mode);
std::optional<VmnetMode> parseVmnetMode(std::string_view text);

class VmnetBackend : public std::enable_shared_from_this<VmnetBackend> {
 public:
  static constexpr int kSocketBuffer = 1 << 20;
  static constexpr int kPacketsPerRead = 32;
  // Room for the Ethernet header and some spare beyond the MTU.
  static constexpr int kReadSlack = 78;
  static constexpr size_t kOutboundDatagram = 65536;
  static constexpr int kOutboundPollMs = 250;

  // Creates the socket pair, starts the interface and both pumps; returns once vmnet has
  // answered. Throws HVError (guest) when the pair or the interface cannot be had.
  static std::shared_ptr<VmnetBackend> create(VmnetMode mode);
  ~VmnetBackend();
  VmnetBackend(const VmnetBackend&) = delete;
  VmnetBackend& operator=(const VmnetBackend&) = delete;

  // The caller's end of the pair; never closed by this object.
  int guestFD() const { return guestFD_; }
  int maxPacket() const { return maxPacket_; }
  const std::string& info() const { return info_; }
  VmnetMode mode() const { return mode_; }
  const std::string& startAddress() const { return startAddress_; }
  const std::string& subnetMask() const { return subnetMask_; }
  int mtu() const { return mtu_; }
  const std::string& macAddress() const { return macAddress_; }

  std::function<void()> onPeerClosed() const;
  void setOnPeerClosed(std::function<void()> callback);

  // Stops the interface and shuts the host end down, which ends the outbound pump, and waits
  // for the pump (and so for onPeerClosed) to finish.
  void stop();

 private:
  explicit VmnetBackend(VmnetMode mode);
  void start();
  void inboundPump();
  void outboundPump();
  // Ends the interface and closes the host end; on the queue.
  void finish();

  int guestFD_ = -1;
  int hostFD_ = -1;
  interface_ref iface_;
  std::shared_ptr<base::SerialQueue> queue_;
  int maxPacket_ = 1500;
  std::string info_;
  VmnetMode mode_;
  std::string startAddress_;
  std::string subnetMask_;
  int mtu_ = 1500;
  std::string macAddress_;
  std::function<void()> onPeerClosed_;
  mutable std::mutex cbLock_;
  bool stopped_ = false;
  bool hostClosed_ = false;
  std::mutex pumpLock_;  // guards pump_
  std::thread pump_;
  // Joins the pump unless called on it.
  void joinPump();
};

}  // namespace davoz
