/*
 * Turns a 2D resource table into a suspend record and back. The writer and the reader walk the
 * same field order, so a change to one needs the same change in the other. Reading builds a
 * separate map and throws at the first field found out of bounds, so a damaged record leaves the
 * running table as it was.
 */
#include "vmm/display/virtiogpu/ResourceSnapshot.h"

#include <cstdio>

#include "vmm/gpu3d/PixelFormats.h"
#include "vmm/snapshot/SparseBlocks.h"
#include "vmm/snapshot/SuspendError.h"

namespace davoz::gpu::ResourceSnapshot {

namespace {

constexpr uint32_t kPixelBlock = 65536;

std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

void saveEntries(StateWriter& w, const Entries& entries) {
  std::vector<uint64_t> addrs, lens;
  for (const auto& [address, length] : entries) {
    addrs.push_back(address);
    lens.push_back(static_cast<uint64_t>(length));
  }
  w.u64s(addrs);
  w.u64s(lens);
}

Entries loadEntries(StateReader& r, GuestMemory* memory, const std::string& label) {
  auto addrs = r.u64s();
  auto lens = r.u64s();
  if (addrs.size() != lens.size() || addrs.size() > Resources2D::maxEntriesPerList) {
    throw SuspendError::corrupt(label + " sayfa listesi");
  }
  Entries entries;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // A length must fit in 32 bits, the width it has in a guest's own entry, and address plus
    // length must not wrap. Without memory the first entry is refused, while an empty list still
    // loads.
    if (lens[i] >= (uint64_t{1} << 32) || addrs[i] + lens[i] < addrs[i] ||
        !memory || !memory->hostPointer(addrs[i], static_cast<int64_t>(lens[i]))) {
      throw SuspendError::corrupt(label + ": misafir RAM dışında sayfa 0x" + hex(addrs[i]));
    }
    entries.emplace_back(addrs[i], static_cast<int64_t>(lens[i]));
  }
  return entries;
}

void save(StateWriter& w, const Resources2D& table) {
  w.u32(static_cast<uint32_t>(table.all().size()));
  for (const auto& [id, r] : table.all()) {  // ascending ids
    w.u32(id);
    w.integer(r.width);
    w.integer(r.height);
    w.u32(r.format);
    w.boolean(r.backing.has_value());
    if (r.backing) {
      Entries entries;
      for (size_t i = 0; i < r.backing->count(); ++i) {
        entries.emplace_back(r.backing->addrs[i], r.backing->lens[i]);
      }
      saveEntries(w, entries);
    }
    SparseBlocks::save(w, r.pixels.data(), r.pixels.size(), kPixelBlock, 0);
  }
}

std::map<uint32_t, Resource2D> load(StateReader& r, GuestMemory* memory, const std::string& device) {
  std::map<uint32_t, Resource2D> resources;
  int64_t sum = 0;
  int64_t backingEntries = 0;
  const uint32_t count = r.u32();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = r.u32();
    const int64_t w = r.integer(), h = r.integer();
    const uint32_t format = r.u32();
    const std::string label = device + " kaynak " + std::to_string(id);
    // emplace would silently keep the first of two equal ids, so a repeat is refused here. The
    // dimension limits also have to come before the product below: 16384 x 16384 x 4 is 2^30, so
    // neither it nor the running sum can overflow.
    if (id == 0 || resources.count(id) || !isSupportedFormat(format) || w < 1 ||
        w > Resources2D::maxDimension || h < 1 || h > Resources2D::maxDimension ||
        resources.size() >= Resources2D::maxResources) {
      throw SuspendError::corrupt(label);
    }
    sum += w * h * 4;
    // Tested before the pixels are allocated, so a record cannot make the loader reserve more than
    // maxPixelBytes for them in all.
    if (sum > Resources2D::maxPixelBytes) {
      throw SuspendError::corrupt(device + " kaynak toplamı " + std::to_string(sum));
    }
    Resource2D res;
    res.width = static_cast<int>(w);
    res.height = static_cast<int>(h);
    res.format = format;
    if (r.boolean()) {
      res.backing = BackingMap::make(loadEntries(r, memory, label));
      backingEntries += static_cast<int64_t>(res.backing->count());
    }
    // Sized from the checked width and height, not from the record's pixel data.
    res.pixels.assign(static_cast<size_t>(w * h * 4), 0);
    SparseBlocks::restore(r, res.pixels.data(), res.pixels.size());
    resources.emplace(id, std::move(res));
  }
  // The same bound the running device keeps on page-list records.
  if (backingEntries > Resources2D::maxTotalBackingEntries) {
    throw SuspendError::corrupt(device + " kaynak toplamı " + std::to_string(sum));
  }
  return resources;
}

}  // namespace davoz::gpu::ResourceSnapshot
