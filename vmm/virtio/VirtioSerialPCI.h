#pragma once
// Virtio console (device type 3), multiport mode only: named byte streams ("ports") between host
// code and guest user space. Console ports are only announced; terminal size and emergency write
// are not implemented. The agent channel runs on one of these ports.
//
// The device does not know its bus: a transport window carries it (a VirtioPCIWindow on the UEFI
// machine, a VirtioMMIOWindow on machines without PCI), owns the registers and the queue states and
// keeps their record in front of the device's. This device walks the rings its activation handed
// it through VirtQueue, speaks the console control protocol (virtio 1.2, 5.3.6.2) and buffers
// host-to-guest bytes per port.
//
// Threads: one lock guards all device state and is shared with the transport, which holds it
// around every register access, so notifications and resets run on the trapping vCPU thread with
// it held. Port::send, Port::isOpen, negotiatedFeatures and the snapshot calls take it themselves.
// Nothing under the lock calls user code: receive and open-change handlers are posted, in event
// order, to the creator's callback queue, and may call Port::send.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/SerialQueue.h"
#include "vmm/agent/AgentPort.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/virtio/core/VirtQueue.h"
#include "vmm/virtio/core/VirtioDevice.h"

namespace davoz {

// The monitor's switches a serial device follows, fixed when it is made.
struct VirtioSerialSwitches {
  bool traceControl = false;      // HV_TRACE_VIRTIO: control messages
  bool honourNoInterrupt = true;  // unless HV_SERIAL_NOINT is "0": the driver's no-interrupt flag
};

class VirtioSerialPCI : public VirtioDevice,
                        public Snapshotable,
                        public std::enable_shared_from_this<VirtioSerialPCI> {
 public:
  static constexpr uint64_t featureSize = 1;       // console size; never offered
  static constexpr uint64_t featureMultiport = 2;  // VIRTIO_CONSOLE_F_MULTIPORT
  static constexpr uint64_t deviceFeatures = 0x0000'0001'0000'0002;
  static constexpr uint16_t deviceType = 3;
  static constexpr int configLength = 12;
  static constexpr uint32_t maxQueue = 256;
  static constexpr const char* agentPortName = "org.kelto.agent.0";
  static constexpr size_t maxPendingBytes = 0x800000;

  // Control events (virtio 1.2, 5.3.6.2).
  struct Event {
    static constexpr uint16_t deviceReady = 0;
    static constexpr uint16_t portAdd = 1;
    static constexpr uint16_t portRemove = 2;
    static constexpr uint16_t portReady = 3;
    static constexpr uint16_t consolePort = 4;
    static constexpr uint16_t resize = 5;
    static constexpr uint16_t portOpen = 6;
    static constexpr uint16_t portName = 7;
  };

  struct PortConfig {
    uint32_t id = 0;
    std::string name;
    bool isConsole = false;
  };

  // One named stream. Its state lives under the device's lock.
  class Port : public AgentPort, public std::enable_shared_from_this<Port> {
   public:
    uint32_t id() const { return id_; }
    const std::string& name() const { return name_; }
    bool isConsole() const { return isConsole_; }

    // Queues bytes for the guest and delivers what fits now. True means accepted, not
    // delivered. False, queuing nothing, when the device is gone, the guest has not opened the
    // port, the driver is not ready, or the undelivered bytes would pass maxPendingBytes.
    bool send(std::span<const uint8_t> bytes) override;
    bool isOpen() const override;
    // Set before the guest can open the port; read by the callback queue.
    void setReceiveHandler(std::function<void(std::span<const uint8_t>)> handler) override;
    void setOpenChangeHandler(std::function<void(bool)> handler) override;

   private:
    friend class VirtioSerialPCI;
    explicit Port(const PortConfig& config) : id_(config.id), name_(config.name), isConsole_(config.isConsole) {}
    std::function<void(std::span<const uint8_t>)> receiveHandler() const;
    std::function<void(bool)> openChangeHandler() const;

    const uint32_t id_;
    const std::string name_;
    const bool isConsole_;
    mutable std::mutex handlerLock_;  // only around copying the handlers in and out
    std::function<void(std::span<const uint8_t>)> onReceive_;
    std::function<void(bool)> onOpenChange_;
    std::weak_ptr<VirtioSerialPCI> device_;
    // Guarded by the device's lock.
    bool guestReady_ = false;
    bool guestOpen_ = false;
    bool hostOpen_ = true;
    std::vector<uint8_t> pending_;
    size_t pendingHead_ = 0;
  };

  // Ids must lie in 1...30 and be distinct; anything else stops the process.
  static std::shared_ptr<VirtioSerialPCI> create(const std::vector<PortConfig>& ports,
                                                 std::shared_ptr<base::SerialQueue> callbackQueue,
                                                 VirtioSerialSwitches switches = {});
  ~VirtioSerialPCI() override;

  std::shared_ptr<Port> port(const std::string& name) const;
  const std::vector<std::shared_ptr<Port>>& ports() const { return ports_; }
  uint32_t maxPorts() const { return maxPorts_; }  // also in the configuration; tests read it
  // The driver's features once FEATURES_OK is set, else 0.
  uint64_t negotiatedFeatures() const;

  // What any transport carrying the device is made of.
  VirtioDeviceShape virtioShape() const;

  // VirtioDevice; called by either transport with the lock held.
  uint64_t offeredFeatures() const override { return deviceFeatures; }
  bool acceptFeatures(uint64_t features) const override { return (features & featureMultiport) != 0; }
  std::vector<uint8_t> configBytes() override;
  void writeConfig(int offset, int size, uint64_t value) override;
  void notifyQueue(int queue) override;
  void resetDevice() override;

  // Snapshotable.
  // The ports' state; the window keeps the transport's record in front of it.
  std::string snapshotKind() const override { return "virtio-serial"; }
  void snapshotSave(StateWriter& writer) override;
  void snapshotRestore(StateReader& reader, uint32_t version) override;

 private:
  VirtioSerialPCI(const std::vector<PortConfig>& ports,
                  std::shared_ptr<base::SerialQueue> callbackQueue, VirtioSerialSwitches switches);
  static std::shared_ptr<VirtioSerialPCI> finish(std::shared_ptr<VirtioSerialPCI> device);

  Port* portByIDLocked(uint32_t id) const;
  std::optional<VirtQueue> openQueueLocked(int q);
  // Stores the used index once per operation and raises the queue's interrupt unless the
  // driver asked for none (honoured only without message interrupts).
  void publishLocked(VirtQueue& queue, int q);
  void handleControlLocked(uint32_t id, uint16_t event, uint16_t value);
  void sendControlLocked(uint32_t id, uint16_t event, uint16_t value,
                         std::span<const uint8_t> payload = {});
  void flushControlLocked();
  void deliverPendingLocked(Port& port);
  void drainTransmitLocked(Port& port);
  void discardTransmitLocked(int q);
  void postOpenChange(Port& port, bool open);
  void postReceive(Port& port, std::vector<uint8_t> data);
  int queueTotal() const { return 2 * static_cast<int>(maxPorts_) + 2; }

  std::vector<std::shared_ptr<Port>> ports_;
  uint32_t maxPorts_ = 2;
  std::shared_ptr<base::SerialQueue> callbackQueue_;
  mutable std::mutex lock_;
  std::deque<std::vector<uint8_t>> controlPending_;
  const bool traceControl_;
  const bool honourNoInterrupt_;
};

}  // namespace davoz
