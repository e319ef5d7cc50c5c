#pragma once
// The disk devices' settings, which the runner reads once at its edge and hands to the
// controllers they configure.
#include <cstdint>
#include <string>

namespace davoz {

struct StorageSettings {
  bool cloneWarmup = true;  // "HV_DISK_WARMUP" is not "0": a writable image is warmed as it opens
  bool asyncIO = true;      // "HV_NVME_ASYNC" is not "0": NVMe I/O runs on its worker
  uint32_t nvmeQueues = 0;  // "HV_NVME_QUEUES": zero-based number of NVMe I/O queue pairs granted
  bool operator==(const StorageSettings&) const = default;
};

}  // namespace davoz
