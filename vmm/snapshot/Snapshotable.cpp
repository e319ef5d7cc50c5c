#include "vmm/snapshot/Snapshotable.h"

#include <cstdio>
#include <optional>
#include <vector>

namespace davoz {
namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string snapshotSectionTag(size_t position, uint64_t base, std::string_view kind) {
  return "dev:" + std::to_string(position) + "@" + hex(base) + ":" + std::string(kind);
}

std::string unsupportedDeviceBlocker(const SuspendBlocking* blocking, std::string_view typeName,
                                     uint64_t base) {
  if (blocking) return blocking->suspendBlockingReason();
  return "aygıt askıya almayı desteklemiyor: " + std::string(typeName) + " @0x" + hex(base);
}

void restoreSnapshotSection(Snapshotable& device, const std::string& tag, uint32_t storedVersion,
                            std::span<const uint8_t> payload) {
  uint32_t current = device.snapshotVersion();
  if (storedVersion != current) {
    throw SuspendError::unsupportedVersion(tag + " sürüm " + std::to_string(storedVersion) +
                                           ", beklenen " + std::to_string(current));
  }
  // Devices restore field by field and may find a fault halfway; the state saved first is put
  // back on any refusal, so that a refused restore leaves the device as it was.
  std::optional<std::vector<uint8_t>> before;
  try {
    StateWriter w;
    device.snapshotSave(w);
    before = std::move(w.data);
  } catch (const SuspendError&) {
    // A device that cannot save its current state has none worth keeping.
  }
  try {
    StateReader reader(payload, tag);
    device.snapshotRestore(reader, storedVersion);
    if (!reader.atEnd()) {
      throw SuspendError::corrupt(tag + ": " + std::to_string(reader.remaining()) + " fazla bayt");
    }
  } catch (const SuspendError&) {
    if (before) {
      try {
        StateReader back(*before, tag);
        device.snapshotRestore(back, current);
      } catch (const SuspendError&) {
        // The refusal above is the one to report.
      }
    }
    throw;
  }
}

}  // namespace davoz
