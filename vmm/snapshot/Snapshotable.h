#pragma once
// How suspend and resume talk to devices. A device attached to the machine implements
// Snapshotable and gets one section in the suspend image, named by snapshotSectionTag; a PCI
// capability with state of its own implements SnapshotableCapability and is saved inside its
// function's payload; a device that cannot be saved may say why through SuspendBlocking.
//
// Every call comes from the one thread that runs the suspend or resume. snapshotBlocker is read
// while the guest runs, so a device reads the state behind it under its own lock; the other calls
// come only while no vCPU runs guest code.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"

namespace davoz {

class Snapshotable {
 public:
  virtual ~Snapshotable() = default;

  // Short lower-case name of the device type; part of the section tag.
  virtual std::string snapshotKind() const = 0;
  // Version of the payload layout.
  virtual uint32_t snapshotVersion() const { return 1; }
  // Why the device cannot be suspended right now; absent when it can.
  virtual std::optional<std::string> snapshotBlocker() const { return std::nullopt; }
  // Called after every vCPU has stopped: finish or stop background work so state stops changing.
  virtual void snapshotQuiesce() {}
  virtual void snapshotSave(StateWriter& writer) = 0;
  // Reads every byte of the payload written by snapshotSave of the given version.
  virtual void snapshotRestore(StateReader& reader, uint32_t version) = 0;
  // Restarts what quiesce stopped, after a failed suspend or once a resume is complete.
  virtual void snapshotResumed() {}
};

class SnapshotableCapability {
 public:
  virtual ~SnapshotableCapability() = default;
  virtual void snapshotSave(StateWriter& writer) = 0;
  virtual void snapshotRestore(StateReader& reader) = 0;
};

class SuspendBlocking {
 public:
  virtual ~SuspendBlocking() = default;
  virtual std::string suspendBlockingReason() const = 0;
};

// "dev:<position>@<base in lower-case hex>:<kind>", for example "dev:3@9010000:pl031".
std::string snapshotSectionTag(size_t position, uint64_t base, std::string_view kind);

// The blocker of an attached device without Snapshotable: its own reason when it gives one,
// otherwise a text naming its type (without namespace) and base address.
std::string unsupportedDeviceBlocker(const SuspendBlocking* blocking, std::string_view typeName,
                                     uint64_t base);

// Restores one device from its section: checks the stored version against the device's, hands
// it a reader over exactly the payload labelled with the tag, and refuses leftover bytes. When the
// restore is refused the device is put back into the state it had before.
void restoreSnapshotSection(Snapshotable& device, const std::string& tag, uint32_t storedVersion,
                            std::span<const uint8_t> payload);

}  // namespace davoz
