#pragma once
// The suspend record of a 2D resource table, shared by the mmio and PCI virtio GPUs: per
// resource its id, size, format, guest page list and pixels as sparse blocks. Loading checks
// every field against the table's own limits and every page against guest RAM now, and
// returns a table for Resources2D::install; it changes nothing itself.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vmm/display/virtiogpu/Resources2D.h"
#include "vmm/snapshot/Snapshotable.h"

namespace davoz::gpu::ResourceSnapshot {

using Entries = std::vector<std::pair<uint64_t, int64_t>>;

void save(StateWriter& writer, const Resources2D& table);
// `device` starts every refusal's text ("virtio-gpu", "virtio-gpu (mmio)"). Page lists are
// checked against `memory`; without one (a device never activated) no page lies in guest RAM.
std::map<uint32_t, Resource2D> load(StateReader& reader, GuestMemory* memory,
                                    const std::string& device);

// One guest page list. `label` names its owner in a refusal ("virtio-gpu blob 7").
void saveEntries(StateWriter& writer, const Entries& entries);
Entries loadEntries(StateReader& reader, GuestMemory* memory, const std::string& label);

}  // namespace davoz::gpu::ResourceSnapshot
