/*
 * Keeps the guest's 2D pictures in host memory and fills them from scattered guest pages. A
 * resource is created first, then given a page list, and only then can a transfer copy rows into
 * it. Two running totals, pixel bytes and list entries, bound what the guest can make the host
 * hold, so code that adds, replaces or drops a resource or a list must adjust them.
 */
#include "vmm/display/virtiogpu/Resources2D.h"

#include <algorithm>
#include <cstring>

#include "vmm/gpu3d/GPUProtocol.h"
#include "vmm/gpu3d/PixelFormats.h"

namespace davoz::gpu {

// Maps have to be built here: total() reads starts.back(), which needs the leading 0 even for an
// empty list. Lengths 4096 and 8192 give starts 0, 4096, 12288.
BackingMap BackingMap::make(const std::vector<std::pair<uint64_t, int64_t>>& entries) {
  BackingMap m;
  m.addrs.reserve(entries.size());
  m.lens.reserve(entries.size());
  m.starts.reserve(entries.size() + 1);
  m.starts.push_back(0);
  for (auto& [addr, len] : entries) {
    m.addrs.push_back(addr);
    m.lens.push_back(len);
    m.starts.push_back(m.starts.back() + len);
  }
  return m;
}

bool BackingMap::copyOut(GuestMemory& memory, int64_t offset, uint8_t* out, int64_t n) const {
  if (offset < 0 || n < 0 || offset > total() || n > total() - offset) return false;
  if (n == 0) return true;
  // Entry j holds offsets starts[j] <= o < starts[j + 1].
  size_t j = 0;
  if (addrs.size() > 1) {
    // The last start not beyond the offset names the entry. With lengths 4096, 0, 4096 the starts
    // are 0, 4096, 4096, 8192; offset 4096 finds index 3, and one less is entry 2, so the empty
    // entry is passed over.
    j = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), offset) -
                            starts.begin()) - 1;
  }
  int64_t within = offset - starts[j];
  while (n > 0 && j < addrs.size()) {
    int64_t take = std::min(n, lens[j] - within);
    if (take > 0) {
      uint64_t gpa = addrs[j] + static_cast<uint64_t>(within);
      if (gpa < addrs[j]) return false;
      auto p = memory.hostPointer(gpa, take);
      if (!p) return false;
      std::memcpy(out, *p, static_cast<size_t>(take));
      out += take;
      n -= take;
    }
    // Only the first entry is entered partway; later ones are read from their start.
    within = 0;
    ++j;
  }
  return n == 0;
}

std::optional<std::vector<std::pair<uint64_t, int64_t>>> Resources2D::readEntries(
    std::span<const uint8_t> request, size_t offset, uint32_t count, GuestMemory& memory) {
  std::vector<std::pair<uint64_t, int64_t>> entries;
  entries.reserve(count);
  // The request must already be known to hold count records of 16 bytes behind offset, as
  // attachBacking checks. One bad entry discards the whole list.
  for (uint32_t i = 0; i < count; ++i) {
    size_t at = offset + 16 * static_cast<size_t>(i);
    uint64_t addr = field<uint64_t>(request, at);
    int64_t len = field<uint32_t>(request, at + 8);
    if (addr + static_cast<uint64_t>(len) < addr || !memory.hostPointer(addr, len)) {
      return std::nullopt;
    }
    entries.emplace_back(addr, len);
  }
  return entries;
}

uint32_t Resources2D::create(std::span<const uint8_t> req, bool otherInUse) {
  if (req.size() < sizeof(ResourceCreate2D)) return ERR_UNSPEC;
  uint32_t id = field<uint32_t>(req, 24), format = field<uint32_t>(req, 28);
  uint32_t width = field<uint32_t>(req, 32), height = field<uint32_t>(req, 36);
  if (id == 0 || contains(id) || otherInUse) return ERR_INVALID_RESOURCE_ID;
  if (!isSupportedFormat(format) || width < 1 || width > maxDimension || height < 1 ||
      height > maxDimension) {
    return ERR_INVALID_PARAMETER;
  }
  int64_t bytes = int64_t{width} * height * 4;
  // A 16384 x 16384 resource takes 2^30 bytes, exactly maxPixelBytes, so it is accepted only while
  // no other resource exists.
  if (totalPixelBytes_ + bytes > maxPixelBytes || resources_.size() >= maxResources) {
    return ERR_OUT_OF_MEMORY;
  }
  Resource2D r;
  r.width = static_cast<int>(width);
  r.height = static_cast<int>(height);
  r.format = format;
  r.pixels.assign(static_cast<size_t>(bytes), 0);
  resources_.emplace(id, std::move(r));
  totalPixelBytes_ += bytes;
  return OK_NODATA;
}

std::optional<Resource2D> Resources2D::remove(uint32_t id) {
  auto it = resources_.find(id);
  if (it == resources_.end()) return std::nullopt;
  // Moved out before the erase, which would destroy it; the totals are then lowered by the
  // record's own size and list.
  Resource2D r = std::move(it->second);
  resources_.erase(it);
  totalPixelBytes_ -= r.pixelBytes();
  if (r.backing) totalBackingEntries_ -= static_cast<int64_t>(r.backing->count());
  return r;
}

void Resources2D::setBacking(Resource2D& r, std::optional<BackingMap> backing) {
  if (r.backing) totalBackingEntries_ -= static_cast<int64_t>(r.backing->count());
  r.backing = std::move(backing);
  if (r.backing) totalBackingEntries_ += static_cast<int64_t>(r.backing->count());
}

uint32_t Resources2D::attachBacking(std::span<const uint8_t> req, GuestMemory& memory) {
  if (req.size() < sizeof(ResourceAttachBacking)) return ERR_UNSPEC;
  uint32_t id = field<uint32_t>(req, 24), count = field<uint32_t>(req, 28);
  auto it = resources_.find(id);
  if (it == resources_.end()) return ERR_INVALID_RESOURCE_ID;
  if (count > maxEntriesPerList || req.size() < 32 + 16 * static_cast<size_t>(count)) {
    return ERR_INVALID_PARAMETER;
  }
  // The old list is about to be replaced, so its entries do not count against the limit: with the
  // total at its maximum, a resource that holds 100 entries may still get a new list of up to 100.
  int64_t held = it->second.backing ? static_cast<int64_t>(it->second.backing->count()) : 0;
  if (totalBackingEntries_ - held + count > maxTotalBackingEntries) return ERR_OUT_OF_MEMORY;
  // Nothing has changed up to here, so the old list stays attached when the new one is refused.
  auto entries = readEntries(req, 32, count, memory);
  if (!entries) return ERR_INVALID_PARAMETER;
  setBacking(it->second, BackingMap::make(*entries));
  return OK_NODATA;
}

uint32_t Resources2D::detachBacking(std::span<const uint8_t> req) {
  if (req.size() < sizeof(ResourceDetachBacking)) return ERR_UNSPEC;
  auto it = resources_.find(field<uint32_t>(req, 24));
  if (it == resources_.end()) return ERR_INVALID_RESOURCE_ID;
  setBacking(it->second, std::nullopt);
  return OK_NODATA;
}

Resources2D::TransferResult Resources2D::transferToHost(std::span<const uint8_t> req,
                                                        GuestMemory& memory) {
  if (req.size() < sizeof(TransferToHost2D)) return {ERR_UNSPEC};
  uint32_t x = field<uint32_t>(req, 24), y = field<uint32_t>(req, 28);
  uint32_t w = field<uint32_t>(req, 32), h = field<uint32_t>(req, 36);
  uint64_t offset = field<uint64_t>(req, 40);
  auto it = resources_.find(field<uint32_t>(req, 48));
  if (it == resources_.end()) return {ERR_INVALID_RESOURCE_ID};
  Resource2D& r = it->second;
  if (!r.contains(x, y, w, h)) return {ERR_INVALID_PARAMETER};
  if (!r.backing) return {ERR_UNSPEC};
  // The offset names the rectangle's first pixel in the backing, where rows lie a full resource
  // row apart. For a resource 100 wide and a rectangle 20 wide at (10, 2), stride is 400, rowBytes
  // is 80, and the first row lands at 2 x 400 + 10 x 4 = 840.
  const int64_t stride = int64_t{r.width} * 4, rowBytes = int64_t{w} * 4;
  // The offset is guest-controlled: beyond 2^62 no backing can reach it.
  if (offset > (uint64_t{1} << 62)) return {ERR_INVALID_PARAMETER, rowBytes * h, true};
  for (uint32_t i = 0; i < h; ++i) {
    int64_t from = static_cast<int64_t>(offset) + int64_t{i} * stride;
    uint8_t* to = r.pixels.data() + (int64_t{y} + i) * stride + int64_t{x} * 4;
    // A failing row ends the copy; the rows before it stay in pixels, and the result still counts
    // the whole rectangle.
    if (!r.backing->copyOut(memory, from, to, rowBytes)) {
      return {ERR_INVALID_PARAMETER, rowBytes * h, true};
    }
  }
  return {OK_NODATA, rowBytes * h, true};
}

const Resource2D* Resources2D::find(uint32_t id) const {
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : &it->second;
}

void Resources2D::clear() {
  resources_.clear();
  totalPixelBytes_ = 0;
  totalBackingEntries_ = 0;
}

void Resources2D::install(std::map<uint32_t, Resource2D> resources) {
  clear();
  resources_ = std::move(resources);
  // The totals are counted afresh from the records, because later removals subtract these same
  // amounts.
  for (auto& [id, r] : resources_) {
    totalPixelBytes_ += r.pixelBytes();
    if (r.backing) totalBackingEntries_ += static_cast<int64_t>(r.backing->count());
  }
}

}  // namespace davoz::gpu
