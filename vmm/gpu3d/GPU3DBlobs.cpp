// Blob resources, their mappings in the host-visible window, and blob scan-outs.
#include <cstdio>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"

namespace davoz {

using namespace VirtioGPU3DProto;

// The size printed is the one the guest asked for in createBlob, not the size of the host
// allocation.
std::string VirtioGPU3DLayer::Resource::kindText() const {
  if (!isBlob) return "classic";
  return "blob(mem: " + std::to_string(blobMem) + ", flags: " + std::to_string(blobFlags) +
         ", size: " + std::to_string(size) + ")";
}

// Each check here runs before the renderer is called, so a refused request leaves the table, the
// budget and the contexts as they were. The blob enters the table once the renderer has accepted
// it.
void VirtioGPU3DLayer::createBlob(std::span<const uint8_t> req,
                                  const std::function<bool(uint32_t)>& isResource2D) {
  if (req.size() < 56) throw GPU3DFailure::unspec;
  const uint32_t id = u32(req, 24), mem = u32(req, 28), flags = u32(req, 32),
                 count = u32(req, 36), ctx = u32(req, 16);
  const uint64_t blobID = u64(req, 40), size = u64(req, 48);
  checkNewResourceID(id, isResource2D);
  // The size must be a nonzero multiple of 4096, and flags may use the low three bits alone, so 7
  // passes and 8 is refused.
  if (size == 0 || size % 4096 != 0 || flags >= 8) throw GPU3DFailure::invalidParameter;
  switch (mem) {
    case blobMemGuest:
      if (count < 1 || count > 65536) throw GPU3DFailure::invalidParameter;
      break;
    case blobMemHost3D:
      // createContext refuses id 0, so a blob with host memory can't be made under context 0. A
      // guest-memory blob has no such check.
      if (count != 0 || !contexts_.count(ctx)) throw GPU3DFailure::invalidContext;
      break;
    case blobMemHost3DGuest:
      if (count == 0 || !contexts_.count(ctx)) throw GPU3DFailure::invalidContext;
      if (count > 65536) throw GPU3DFailure::invalidParameter;
      break;
    default:
      throw GPU3DFailure::invalidParameter;
  }
  // The count is already capped, and the size_t product keeps the sum from wrapping. Two entries,
  // for example, need 56 + 32 = 88 bytes.
  if (req.size() < 56 + 16 * size_t{count}) throw GPU3DFailure::invalidParameter;
  GuestRanges entries;
  if (count != 0) {
    entries.reserve(count);
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t at = 56 + 16 * i;
      const uint32_t length = u32(req, at + 8);
      entries.emplace_back(u64(req, at), int64_t{length});
      total += length;  // at most 65536 × 4 GiB: no overflow
    }
    // The ranges must cover the whole blob: for a size of 8192, two entries of 4096 pass and one
    // is refused. A surplus is accepted.
    if (total < size) throw GPU3DFailure::invalidParameter;
  }
  const bool onHost = mem != blobMemGuest;
  // Comparing the remaining budget with size avoids the sum hostBlobBytes_ + size, which a huge
  // guest value could overflow.
  if (onHost && hostBlobBudget - hostBlobBytes_ < size) throw GPU3DFailure::outOfMemory;
  auto host = renderer_->createBlob(GPU3DBlobArgs{id, ctx, mem, flags, blobID, size}, entries);
  // Charged after the renderer succeeds, so an exception from it costs no budget. unrefResource
  // gives the same amount back.
  if (onHost) hostBlobBytes_ += size;
  Resource r;
  r.isBlob = true;
  r.blobMem = mem;
  r.blobFlags = flags;
  r.size = size;
  r.host = std::move(host);
  r.hasBacking = count > 0;
  r.guestBacking = std::move(entries);
  resources_[id] = std::move(r);
  auto c = contexts_.find(ctx);
  // A guest blob may name context 0 or an unknown one. It is then created without being attached
  // anywhere.
  if (ctx != 0 && c != contexts_.end()) {
    c->second.resources.insert(id);
    renderer_->attach(id, ctx);
  }
}

// Places the blob's host memory at a guest-chosen offset in the window. The reply carries the
// renderer's map info. A blob has at most one mapping at a time, so a second request is refused
// until the first is undone.
std::vector<uint8_t> VirtioGPU3DLayer::mapBlob(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 24);
  const uint64_t offset = u64(req, 32);
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  Resource& r = it->second;
  if (!r.isBlob || !(r.blobFlags & blobFlagMappable) || !r.host || r.mappedAt) {
    throw GPU3DFailure::invalidParameter;
  }
  const uint64_t page = static_cast<uint64_t>(hostPageSize_);
  const uint64_t hostSize = static_cast<uint64_t>(r.host->size);
  // The zero test comes first because the remainders that follow would divide by it. Pointer and
  // size must both be whole host pages, whose size may differ from the 4096 checked at creation.
  if (page == 0 || reinterpret_cast<uintptr_t>(r.host->pointer) % page != 0 || r.host->size < 0 ||
      hostSize % page != 0) {
    throw GPU3DFailure::unspec;
  }
  // The offset is tested against the window before it is subtracted from it, so the subtraction
  // can't wrap.
  if (offset % page != 0 || offset > config_.hostVisibleBytes ||
      hostSize > config_.hostVisibleBytes - offset) {
    throw GPU3DFailure::invalidParameter;
  }
  for (const auto& [otherID, other] : resources_) {
    if (!other.mappedAt || !other.host) continue;
    const uint64_t start = *other.mappedAt, end = start + static_cast<uint64_t>(other.host->size);
    // Both ranges are half-open, so neighbours may touch: with 0x0 to 0x4000 taken, offset 0x4000
    // is free and 0x3000 is not. The sum can't wrap, since the window check above bounds it.
    if (offset < end && start < offset + hostSize) throw GPU3DFailure::invalidParameter;
  }
  if (!hostVisibleBase_ || !mapper) throw GPU3DFailure::unspec;
  if (!mapper(r.host->pointer, *hostVisibleBase_ + offset, r.host->size)) {
    throw GPU3DFailure::unspec;
  }
  // Recorded after the mapper succeeds, so a failed attempt leaves the blob unmapped and free to
  // be tried again.
  r.mappedAt = offset;
  statsStorage_.mapped(r.host->size);
  // The first four bytes hold mapInfo in little-endian order and the last four stay zero.
  std::vector<uint8_t> out(8, 0);
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(r.host->mapInfo >> (8 * i));
  return out;
}

void VirtioGPU3DLayer::unmapBlobCommand(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 24);
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  if (!it->second.mappedAt) throw GPU3DFailure::invalidParameter;
  unmapBlob(id);
}

// Does nothing for an unknown or unmapped id, which lets unrefResource call it without checking
// first. The guest's own command goes through unmapBlobCommand, which turns those cases into
// errors.
void VirtioGPU3DLayer::unmapBlob(uint32_t id) {
  auto it = resources_.find(id);
  if (it == resources_.end() || !it->second.mappedAt || !it->second.host) return;
  Resource& r = it->second;
  // With no window base the mapper's work is already undone, so just the record and the statistics
  // are cleared.
  if (hostVisibleBase_ && unmapper) unmapper(*hostVisibleBase_ + *r.mappedAt, r.host->size);
  r.mappedAt.reset();
  statsStorage_.mapped(-r.host->size);
}

// An unknown id and an unmapped resource both give nullopt.
std::optional<uint64_t> VirtioGPU3DLayer::mappedOffset(uint32_t id) const {
  auto it = resources_.find(id);
  if (it == resources_.end()) return std::nullopt;
  return it->second.mappedAt;
}

// Moves the live mappings along with the window. With a base of 0x10000000 becoming 0x20000000, a
// blob at offset 0x4000 leaves 0x10004000 and reappears at 0x20004000.
void VirtioGPU3DLayer::setHostVisibleBase(std::optional<uint64_t> base) {
  if (base == hostVisibleBase_) return;
  for (auto& [id, r] : resources_) {
    if (!r.mappedAt || !r.host) continue;
    const uint64_t o = *r.mappedAt;
    if (hostVisibleBase_ && unmapper) unmapper(*hostVisibleBase_ + o, r.host->size);
    // With the window gone, mappedAt is kept on purpose: it reserves the offset and lets the next
    // base restore the mapping.
    if (!base) continue;
    if (mapper && mapper(r.host->pointer, *base + o, r.host->size)) continue;
    // A blob that can't be mapped at the new base is forgotten as mapped, so a later unmap won't
    // touch an address that holds nothing.
    r.mappedAt.reset();
    statsStorage_.mapped(-r.host->size);
    char line[128];
    std::snprintf(line, sizeof line, "remap failed res=%u gpa=0x%llX size=%lld", id,
                  static_cast<unsigned long long>(*base + o),
                  static_cast<long long>(r.host->size));
    log->info(base::LogTag::gpu3d, line);
  }
  // Stored last, because the loop needs the old base to undo the old mappings.
  hostVisibleBase_ = base;
}

void VirtioGPU3DLayer::scanoutBlob(std::span<const uint8_t> req) {
  auto blob = ScanoutBlob::parse(req);
  if (!blob) throw GPU3DFailure::unspec;
  if (blob->scanoutID != 0) throw GPU3DFailure(errInvalidScanout);
  // Resource 0 turns the blob scan-out off, which the device learns as nullopt.
  if (blob->resourceID == 0) {
    if (onScanoutBlob) onScanoutBlob(std::nullopt);
    return;
  }
  auto it = resources_.find(blob->resourceID);
  if (it == resources_.end() || !it->second.isBlob) throw GPU3DFailure::invalidResource;
  if (!blob->isValid(it->second.size)) throw GPU3DFailure::invalidParameter;
  if (onScanoutBlob) onScanoutBlob(*blob);
}

// Host memory is preferred when it covers the full declared size. Otherwise the guest ranges serve
// as the source, and with neither there is none.
std::optional<VirtioGPU3D::BlobSource> VirtioGPU3DLayer::blobSource(uint32_t id) {
  auto it = resources_.find(id);
  if (it == resources_.end() || !it->second.isBlob) return std::nullopt;
  const Resource& r = it->second;
  BlobSource source;
  source.size = r.size;
  if (r.host && r.host->size >= 0 && static_cast<uint64_t>(r.host->size) >= r.size) {
    source.host = r.host;
    return source;
  }
  if (r.guestBacking.empty()) return std::nullopt;
  source.entries = r.guestBacking;
  return source;
}

}  // namespace davoz
