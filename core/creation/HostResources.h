#pragma once
// What this Mac can give a VM, and the four resource presets of the new-VM assistant fitted to
// it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/VMMemoryRange.h"

namespace kelto {

struct VMResources {
  int64_t cpus = 0;
  int64_t memoryMB = 0;
  int64_t diskGB = 0;
  bool operator==(const VMResources&) const = default;
};

struct HostResources {
  int64_t cores = 0;     // processors online now
  int64_t memoryMB = 0;  // physical memory, MiB rounded down

  HostResources() = default;
  HostResources(int64_t cores, int64_t memoryMB) : cores(cores), memoryMB(memoryMB) {}

  // Read anew on every call.
  static HostResources current();

  // At most 8 processors, never more than the host has, never below 1.
  int64_t maxCPUs() const;
  // Half the host memory in whole GiB, never below 2048.
  int64_t maxMemoryMB() const;
  // The guest memory a VM may be given here (its largest is maxMemoryMB).
  VMMemoryRange memoryRange() const { return VMMemoryRange::forHost(memoryMB); }
  // (cpus, memoryMB) this host can give for the request.
  std::pair<int64_t, int64_t> clamp(int64_t cpus, int64_t memoryMB) const;

  bool operator==(const HostResources&) const = default;
};

enum class VMPreset { productivity, gaming, development, custom };

namespace VMPresets {
const std::vector<VMPreset>& allCases();
std::string_view rawValue(VMPreset preset);
std::optional<VMPreset> fromRawValue(std::string_view raw);
std::string_view displayName(VMPreset preset);
std::string_view detail(VMPreset preset);
std::string_view symbol(VMPreset preset);
// The preset's sizes; nothing for `custom`.
std::optional<VMResources> request(VMPreset preset);
// The sizes fitted to the host (the disk size unchanged); nothing for `custom`.
std::optional<VMResources> resources(VMPreset preset, const HostResources& host);
}  // namespace VMPresets

}  // namespace kelto
