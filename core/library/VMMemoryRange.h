#pragma once
// The guest memory a VM may be given on a host, one range for every place that offers or accepts
// a size (the new-VM assistant, the settings, the command-line tool, the store): from the smallest
// a configuration accepts up to half of the host's memory in whole GiB, never below 2048 MiB.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

struct VMMemoryRange {
  static constexpr int64_t minimumMB = 512;
  // What the runner itself takes from HV_MEM: a size outside its bounds is ignored (with a line
  // in its log) and the VM runs with the runner's default instead.
  static constexpr int64_t runnerMinimumMB = 128;
  static constexpr int64_t runnerMaximumMB = int64_t(1) << 20;
  static constexpr int64_t runnerDefaultMB = 4096;

  int64_t minMB = minimumMB;
  int64_t maxMB = 2048;

  // For a host with `hostMemoryMB` MiB of physical memory.
  static VMMemoryRange forHost(int64_t hostMemoryMB);
  // For this host, read anew on every call.
  static VMMemoryRange current();

  bool contains(int64_t mb) const { return mb >= minMB && mb <= maxMB; }
  // The Turkish reason a size lies outside the range, or nothing.
  std::optional<std::string> error(int64_t mb) const;
  // The sizes a menu offers, ascending: whole GiB steps from 2 GiB up to the largest this host
  // gives, that largest itself, and `current` (shown even when it lies outside, so that a size
  // kept from elsewhere stays visible).
  std::vector<int64_t> choices(int64_t current) const;
  // The memory a VM configured with `mb` runs with on a host of `hostMemoryMB` MiB (0: unknown):
  // a size outside the runner's bounds gets its default, one above what the host offers is
  // taken down to that (the runner clamps it as forHost bounds it).
  static int64_t runnerUses(int64_t mb, int64_t hostMemoryMB) {
    if (mb < runnerMinimumMB || mb > runnerMaximumMB) return runnerDefaultMB;
    return hostMemoryMB > 0 ? std::min(mb, forHost(hostMemoryMB).maxMB) : mb;
  }

  bool operator==(const VMMemoryRange&) const = default;
};

// This host's physical memory in MiB, rounded down; 0 when it cannot be read.
int64_t hostPhysicalMemoryMB();

}  // namespace kelto
