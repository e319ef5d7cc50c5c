#pragma once
// What each virtio transport window is of the device it carries: the device's suspend record as
// its own, and the device's link when the device is a network card.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/virtio/core/VirtioDevice.h"

namespace davoz {

class CarriedDevice : public Snapshotable, public NetworkLinkCarrier {
 public:
  const std::shared_ptr<VirtioDevice>& device() const { return device_; }

  // Snapshotable: the device's own record.
  std::string snapshotKind() const override { return record_.snapshotKind(); }
  uint32_t snapshotVersion() const override { return record_.snapshotVersion(); }
  std::optional<std::string> snapshotBlocker() const override { return record_.snapshotBlocker(); }
  void snapshotQuiesce() override { record_.snapshotQuiesce(); }
  void snapshotSave(StateWriter& writer) override { record_.snapshotSave(writer); }
  void snapshotRestore(StateReader& reader, uint32_t version) override {
    record_.snapshotRestore(reader, version);
  }
  void snapshotResumed() override { record_.snapshotResumed(); }

  // NetworkLinkCarrier: the device when it is a network card.
  std::vector<std::shared_ptr<NetworkLinkControl>> networkLinks() const override {
    if (auto link = std::dynamic_pointer_cast<NetworkLinkControl>(device_)) return {std::move(link)};
    return {};
  }

 protected:
  // `record` is `device` itself, seen as its suspend record.
  CarriedDevice(std::shared_ptr<VirtioDevice> device, Snapshotable& record)
      : device_(std::move(device)), record_(record) {}

  // A record the window itself owns (its transport's registers), kept as one blob in front of
  // the device's and read back whole: bytes left over in it are a corrupt image.
  template <class Part>
  static void saveInFront(Part& part, StateWriter& writer) {
    StateWriter front;
    part.snapshotSave(front);  // takes the lock itself
    writer.bytes(front.data);
  }
  template <class Part>
  static void restoreInFront(Part& part, StateReader& reader) {
    StateReader front = reader.nested();
    part.snapshotRestore(front);
    if (!front.atEnd()) {
      throw SuspendError::corrupt(front.context() + ": " + std::to_string(front.remaining()) + " fazla bayt");
    }
  }
  // The same, with leftovers reported under `name` (the reader's context when empty).
  template <class Part>
  static void restoreInFront(Part& part, StateReader& reader, const std::string& name) {
    StateReader front = reader.nested();
    part.snapshotRestore(front);
    if (!front.atEnd()) {
      throw SuspendError::corrupt((name.empty() ? front.context() : name) + ": " + std::to_string(front.remaining()) +
                                  " fazla bayt");
    }
  }

  const std::shared_ptr<VirtioDevice> device_;

 private:
  Snapshotable& record_;
};

}  // namespace davoz
