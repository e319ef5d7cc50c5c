#pragma once
// The suspend record of a virtio-mmio device whose record held the register file's state among
// its own: which parts come in which order, so that the window that now owns the register file
// writes and reads those bytes exactly. The device gives its state in pieces
// (VirtioRecordPieces); the layout puts the register file's parts between them.
//
// A constant: a placement points at a layout defined once.
#include <cstdint>
#include <span>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/virtio/core/VirtioDevice.h"
#include "vmm/virtio/core/VirtioMMIORecordShape.h"
#include "vmm/virtio/core/VirtioMMIOTransport.h"
#include "vmm/virtio/core/VirtioRecordPieces.h"

namespace davoz {

class VirtioMMIORecordLayout final : public VirtioMMIORecordShape {
 public:
  enum class Part : uint8_t {
    devicePiece,      // the device's next piece
    selects,          // status, device and driver feature selects, queue select: a u32 each
    driverFeatures,   // the driver's two feature words as a u32 array
    interruptStatus,  // a u32
    // Queue 0 alone: size and ready (0 or 1) as u32s, the three ring addresses, the position.
    // A size past the register file's maximum or another ready value is a corrupt record.
    onlyQueue,
    // The queue count (the device's), then every queue as both transports save one
    // (VirtQueueState::write); a size past the register file's maximum is a corrupt record.
    queueStates,
  };
  enum class Kind : uint8_t { device, deviceOnMMIO };  // "<kind>" or "<kind>-mmio"

  // `name` names the record in restore refusals ("<name> kuyruk sayısı: …").
  constexpr VirtioMMIORecordLayout(const char* name, std::span<const Part> parts, Kind kind = Kind::device)
      : name_(name), parts_(parts), kind_(kind) {}

  int devicePieces() const;

  const char* misfit(VirtioDevice& device) const override;
  bool keepsDeviceKind() const override { return kind_ == Kind::device; }
  // Restore reads the register file's parts into a copy and puts them in only once the whole
  // record was read; the device's pieces restore as they come. Both under the device's lock.
  void save(VirtioMMIOTransport& registers, VirtioDevice& device, StateWriter& writer) const override;
  void restore(VirtioMMIOTransport& registers, VirtioDevice& device, StateReader& reader,
               uint32_t version) const override;

 private:
  const char* name_;
  std::span<const Part> parts_;
  Kind kind_;
};

}  // namespace davoz
