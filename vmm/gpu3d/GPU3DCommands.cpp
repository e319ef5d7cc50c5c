// The command handlers of the 3D layer for capsets, contexts, classic 3D resources, backing,
// transfers, submits, unref, scan-out and flush. Each raises GPU3DFailure to refuse.
#include <algorithm>
#include <climits>

#include "vmm/gpu3d/VirtioGPU3DLayer.h"

namespace davoz {

using namespace VirtioGPU3DProto;

namespace {

// Appends the low byte first: 0x01020304 becomes 04 03 02 01.
void putU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The index is a position in the renderer's list, not a capset id. The reply gives the id that
// capset() expects and the length of the data it will return.
std::vector<uint8_t> VirtioGPU3DLayer::capsetInfo(std::span<const uint8_t> req) {
  const uint32_t index = u32(req, 24);
  const auto& list = renderer_->capsets();
  if (index >= list.size()) throw GPU3DFailure::invalidParameter;
  const GPU3DCapset& c = list[index];
  std::vector<uint8_t> out;
  putU32(out, c.id);
  putU32(out, c.maxVersion);
  putU32(out, static_cast<uint32_t>(c.data.size()));
  putU32(out, 0);
  return out;
}

std::vector<uint8_t> VirtioGPU3DLayer::capset(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 24), version = u32(req, 28);
  for (const GPU3DCapset& c : renderer_->capsets()) {
    if (c.id != id) continue;
    // A version below the maximum is accepted and gets the same data as the maximum.
    if (version > c.maxVersion) throw GPU3DFailure::invalidParameter;
    return c.data;
  }
  throw GPU3DFailure::invalidParameter;
}

void VirtioGPU3DLayer::createContext(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 16);
  const uint32_t nlen = u32(req, 24);
  // The name must lie fully inside the request: with a length of 5, at least 37 bytes are needed.
  // Id 0 is refused because other commands use it to mean no context.
  if (id == 0 || contexts_.count(id) || nlen > maxNameBytes || req.size() < 32 + size_t{nlen}) {
    throw GPU3DFailure::invalidContext;
  }
  if (contexts_.size() >= maxContexts) throw GPU3DFailure::outOfMemory;
  // The low byte picks the capset and 0 falls back to virgl, so 0x104 selects 4 and 0x100 selects
  // virgl. The higher bits are ignored.
  uint32_t capsetID = u32(req, 28) & 0xFF;
  if (capsetID == 0) capsetID = capsetVirgl;
  bool offered = false;
  for (const GPU3DCapset& c : renderer_->capsets()) offered = offered || c.id == capsetID;
  if (!offered) throw GPU3DFailure::invalidParameter;
  std::string name = decodeUTF8Lossy(req.subspan(32, nlen));
  // The renderer goes first: if it throws, no entry is left in the table for a context it doesn't
  // have.
  renderer_->createContext(id, capsetID, name);
  contexts_[id] = Context{capsetID, std::move(name), {}};
}

void VirtioGPU3DLayer::destroyContext(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 16);
  auto it = contexts_.find(id);
  if (it == contexts_.end()) throw GPU3DFailure::invalidContext;
  // Taken out of the table before the renderer calls, since the resource set is still needed after
  // the entry is erased. The resources are detached but live on until they are unreferenced.
  Context c = std::move(it->second);
  contexts_.erase(it);
  for (uint32_t resource : c.resources) renderer_->detach(resource, id);
  renderer_->destroyContext(id);
}

void VirtioGPU3DLayer::attachToContext(std::span<const uint8_t> req, bool attach) {
  const uint32_t ctx = u32(req, 16), id = u32(req, 24);
  auto it = contexts_.find(ctx);
  if (it == contexts_.end()) throw GPU3DFailure::invalidContext;
  if (!owns(id)) throw GPU3DFailure::invalidResource;
  if (attach) {
    // The renderer is told about real changes alone. Attaching twice or detaching something not
    // attached succeeds quietly, which keeps its attachments in step with the set.
    if (it->second.resources.insert(id).second) renderer_->attach(id, ctx);
  } else if (it->second.resources.erase(id)) {
    renderer_->detach(id, ctx);
  }
}

void VirtioGPU3DLayer::createResource3D(std::span<const uint8_t> req,
                                        const std::function<bool(uint32_t)>& isResource2D) {
  const uint32_t id = u32(req, 24);
  checkNewResourceID(id, isResource2D);
  GPU3DResource3DArgs a{u32(req, 28), u32(req, 32), u32(req, 36), u32(req, 40), u32(req, 44),
                        u32(req, 48), u32(req, 52), u32(req, 56), u32(req, 60), u32(req, 64)};
  // Bounds the guest's dimensions before the renderer sees them. Width and height run from 1 to
  // 16384, and the last mip level may be at most 15.
  if (a.width < 1 || a.width > 16384 || a.height < 1 || a.height > 16384 || a.depth > 2048 ||
      a.arraySize > 2048 || a.lastLevel > 15) {
    throw GPU3DFailure::invalidParameter;
  }
  renderer_->createResource3D(id, a);
  resources_[id] = Resource{};
}

void VirtioGPU3DLayer::attachBackingTo(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 24), count = u32(req, 28);
  // The cap on count also bounds the reservation below. One entry needs 48 bytes of request, two
  // need 64.
  if (count < 1 || count > 65536 || req.size() < 32 + 16 * size_t{count}) {
    throw GPU3DFailure::invalidParameter;
  }
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  // A blob got its ranges in createBlob and keeps them for life. The request is counted and
  // answered as a success rather than refused.
  if (it->second.isBlob) {
    ++statsStorage_.blobBackingIgnored;
    return;
  }
  GuestRanges ranges;
  ranges.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 32 + 16 * i;
    ranges.emplace_back(u64(req, at), int64_t{u32(req, at + 8)});
  }
  renderer_->attachBacking(id, ranges);
  it->second.hasBacking = true;
}

void VirtioGPU3DLayer::detachBackingFrom(std::span<const uint8_t> req) {
  auto it = resources_.find(u32(req, 24));
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  // As with attaching, a blob's backing can't be taken away, so blobSource may go on using its
  // ranges.
  if (it->second.isBlob) {
    ++statsStorage_.blobBackingIgnored;
    return;
  }
  renderer_->detachBacking(it->first);
  it->second.hasBacking = false;
}

void VirtioGPU3DLayer::transfer2D(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 48);
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  // A guest-memory blob has its contents in the guest's own ranges, so there is nothing to copy
  // and the command succeeds.
  if (it->second.isBlob && it->second.blobMem == blobMemGuest) return;
  GPU3DTransfer t;
  // The 2D rectangle becomes a box at z 0 with depth 1. The transfer runs towards the host,
  // outside any context.
  t.box = GPU3DBox{u32(req, 24), u32(req, 28), 0, u32(req, 32), u32(req, 36), 1};
  t.offset = u64(req, 40);
  renderer_->transfer(true, id, 0, t);
}

void VirtioGPU3DLayer::transfer3D(std::span<const uint8_t> req, uint32_t type) {
  const uint32_t id = u32(req, 56), ctx = u32(req, 16);
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  // Context 0 is allowed and means the transfer belongs to no context.
  if (ctx != 0 && !contexts_.count(ctx)) throw GPU3DFailure::invalidContext;
  // Reading back needs guest memory to write into. A classic resource has it between
  // attachBackingTo and detachBackingFrom, while blobs are exempt from this flag.
  if (type == transferFromHost3D && !it->second.isBlob && !it->second.hasBacking) {
    throw GPU3DFailure::invalidParameter;
  }
  GPU3DTransfer t;
  t.box = GPU3DBox{u32(req, 24), u32(req, 28), u32(req, 32), u32(req, 36), u32(req, 40),
                   u32(req, 44)};
  t.offset = u64(req, 48);
  t.level = u32(req, 60);
  t.stride = u32(req, 64);
  t.layerStride = u32(req, 68);
  renderer_->transfer(type == transferToHost3D, id, ctx, t);
}

void VirtioGPU3DLayer::submit(std::span<const uint8_t> req) {
  const uint32_t ctx = u32(req, 16), size = u32(req, 24), padding = u32(req, 28);
  if (!contexts_.count(ctx)) throw GPU3DFailure::invalidContext;
  if (padding != 0 || size > req.size() - 32) throw GPU3DFailure::invalidParameter;
  // Just the declared size is passed on, so trailing bytes of the request never reach the renderer
  // as commands.
  renderer_->submit(ctx, req.subspan(32, size));
}

// Tears a resource down in dependency order: the guest mapping first, then the context
// attachments, then the renderer's object, and last the notice to the device.
void VirtioGPU3DLayer::unrefResource(std::span<const uint8_t> req) {
  const uint32_t id = u32(req, 24);
  // Must precede the erase, because unmapBlob finds the offset and host memory through the table.
  // An unknown id passes through here and is refused below.
  unmapBlob(id);
  auto it = resources_.find(id);
  if (it == resources_.end()) throw GPU3DFailure::invalidResource;
  // The local copy keeps the record alive until the function ends, past the renderer's detach and
  // unref.
  Resource r = std::move(it->second);
  resources_.erase(it);
  for (auto& [ctx, c] : contexts_) {
    if (c.resources.erase(id)) renderer_->detach(id, ctx);
  }
  // Mirrors the charge in createBlob. Guest-memory blobs were never charged, so subtracting them
  // would corrupt the count.
  if (r.isBlob && r.blobMem != blobMemGuest) hostBlobBytes_ -= r.size;
  renderer_->unref(id);
  if (onResourceUnref) onResourceUnref(id);
}

void VirtioGPU3DLayer::scanout3D(std::span<const uint8_t> req) {
  // Scan-out 0 is the one supported, as in scanoutBlob.
  if (u32(req, 40) != 0) throw GPU3DFailure(errInvalidScanout);
  if (onScanout3D) {
    onScanout3D(0, u32(req, 44), u32(req, 24), u32(req, 28), u32(req, 32), u32(req, 36));
  }
}

void VirtioGPU3DLayer::flush(std::span<const uint8_t> req) {
  // The device takes signed coordinates: a guest value past their range stays far outside the
  // scan-out instead of wrapping to a negative one.
  auto coordinate = [&](size_t at) { return static_cast<int>(std::min<uint32_t>(u32(req, at), INT32_MAX)); };
  // For example, 0xFFFFFFF0 arrives as 2147483647 and not as -16.
  if (onFlush3D) onFlush3D(u32(req, 40), coordinate(24), coordinate(28), coordinate(32), coordinate(36));
}

}  // namespace davoz
