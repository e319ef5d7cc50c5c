// Building the layer, routing requests, the vsync pseudo-resources, finishing commands and reset.
#include "vmm/gpu3d/VirtioGPU3DLayer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "base/Log.h"
#include "vmm/gpu3d/GPU3DRendererFactory.h"

namespace davoz {

using namespace VirtioGPU3DProto;

// Decides for each control request whether this layer answers it or returns nothing, which leaves
// it to the 2D device. intercept routes by request type, negotiated features and resource
// ownership; filterVsyncResource goes first, because the ids it keeps have no entry in resources_.
// execute checks lengths and dispatches, reporting errors by throwing, and finish turns the
// outcome into a response code, statistics and, when requested, a renderer fence. Fence reports
// come back through a book shared with the renderer's handler, which create installs and the
// destructor removes.
std::shared_ptr<VirtioGPU3D> VirtioGPU3D::make(const GPU3DSettings& settings, GuestMemory& memory) {
  return VirtioGPU3DLayer::make(settings, memory);
}

VirtioGPU3D::Factory VirtioGPU3D::factory(bool pciWindow64) {
  return [pciWindow64](const GPU3DSettings& settings, GuestMemory& memory) -> std::shared_ptr<VirtioGPU3D> {
    return VirtioGPU3DLayer::make(settings, memory, pciWindow64);
  };
}

std::shared_ptr<VirtioGPU3DLayer> VirtioGPU3DLayer::make(const GPU3DSettings& settings, GuestMemory& memory,
                                                         bool pciWindow64) {
  auto config = GPU3DConfig::from(settings, pciWindow64);
  if (!config) return nullptr;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  // The device owns the layer and the machine outlives the device, so the layer may hold the
  // memory without owning it; the renderer only ever sees it weakly.
  std::shared_ptr<GuestMemory> held(&memory, [](GuestMemory*) {});
  auto renderer = GPU3DRendererFactory::make(
      *config, held, page, GPU3DRendererFactory::openLibrary, base::Logger::processShared());
  auto layer = create(*config, std::move(renderer), page);
  // The layer has to keep this handle: weak references taken from it expire when the last strong
  // one goes, even though the guest memory itself still exists.
  layer->memory_ = std::move(held);
  layer->statsLogInterval = settings.statsInterval;
  layer->logRejects = settings.logRejects;
  return layer;
}

std::shared_ptr<VirtioGPU3DLayer> VirtioGPU3DLayer::create(GPU3DConfig config,
                                                           std::shared_ptr<GPU3DRenderer> renderer,
                                                           int64_t hostPageSize) {
  std::shared_ptr<VirtioGPU3DLayer> layer(
      new VirtioGPU3DLayer(std::move(config), std::move(renderer), hostPageSize));
  // Captured weakly, so the handler stored in the renderer does not keep the book alive. Once the
  // book is gone, lock() yields null and a late report is dropped.
  std::weak_ptr<FenceBook> book = layer->fences_;
  layer->renderer_->setFenceRetired(
      [book](uint32_t context, std::optional<uint8_t> ring, uint64_t fenceID) {
        auto b = book.lock();
        if (!b) return;
        VirtioGPU3DLayer* owner;
        {
          std::lock_guard guard(b->lock);
          owner = b->layer;
        }
        if (owner) owner->noteFenceRetired(context, ring, fenceID);
      });
  return layer;
}

VirtioGPU3DLayer::VirtioGPU3DLayer(GPU3DConfig config, std::shared_ptr<GPU3DRenderer> renderer,
                                   int64_t hostPageSize)
    : config_(std::move(config)), renderer_(std::move(renderer)), hostPageSize_(hostPageSize) {
  fences_->layer = this;
}

VirtioGPU3DLayer::~VirtioGPU3DLayer() {
  {
    std::lock_guard guard(fences_->lock);
    fences_->layer = nullptr;
  }
  if (renderer_) renderer_->setFenceRetired(nullptr);
}

const VirtioGPU3DLayer::Resource* VirtioGPU3DLayer::resource(uint32_t id) const {
  auto it = resources_.find(id);
  return it == resources_.end() ? nullptr : &it->second;
}

const VirtioGPU3DLayer::Context* VirtioGPU3DLayer::context(uint32_t id) const {
  auto it = contexts_.find(id);
  return it == contexts_.end() ? nullptr : &it->second;
}

std::optional<VirtioGPU3D::Answer> VirtioGPU3DLayer::intercept(
    std::span<const uint8_t> req, uint64_t negotiated,
    const std::function<bool(uint32_t)>& isResource2D) {
  // Both flags describe the latest request, so they are cleared ahead of every early return;
  // otherwise a short or refused request would still show its predecessor's values.
  lastRequestCreatedFence_ = false;
  lastRequestWasVsyncWait_ = false;
  if (req.size() < headerSize) return std::nullopt;
  const uint32_t type = u32(req, 0);
  const bool virgl = negotiated & featureVirgl;
  const bool blob = negotiated & featureResourceBlob;
  // This has to precede the ownership checks below: owns() knows nothing of vsync ids, so an unref
  // of one would otherwise fall through to the 2D device.
  if (virgl) {
    if (auto answer = filterVsyncResource(req, type, isResource2D)) return answer;
  }
  auto refuse = [] { return Answer{errUnspec, {}}; };
  // Three outcomes follow: refuse() answers errUnspec at once, bypassing finish and its
  // statistics; run == true executes the command here; run == false returns nothing and hands the
  // request over.
  bool run = false;
  switch (type) {
    case ctxCreate: case ctxDestroy: case ctxAttachResource: case ctxDetachResource:
    case resourceCreate3D: case transferToHost3D: case transferFromHost3D:
    case getCapsetInfo: case getCapset:
      if (!virgl) return refuse();
      run = true;
      break;
    case submit3D:
      if (!virgl) return refuse();
      // Answering here instead of through finish means that a fence flag in the header creates no
      // renderer fence.
      if (req.size() >= 32 && u32(req, 16) == 0 && u32(req, 24) == 0 && u32(req, 28) == 0) {
        // The guest's empty submit: nothing to render and no fence to make.
        recordStats(req, true, false);
        return Answer{okNoData, {}};
      }
      run = true;
      break;
    case resourceMapBlob: case resourceUnmapBlob: case resourceCreateBlob: case setScanoutBlob:
      if (!blob) return refuse();
      run = true;
      break;
    case resourceUnref: case attachBacking: case detachBacking:
      // The id occupies bytes 24 to 27, hence the minimum of 28. A request too short to hold its
      // id, or one naming a resource that is not ours, leaves run false and goes to the 2D device,
      // which then judges it.
      run = req.size() >= 28 && owns(u32(req, 24));
      break;
    case setScanout:
      run = req.size() >= 48 && owns(u32(req, 44));
      break;
    case resourceFlush:
      run = req.size() >= 44 && owns(u32(req, 40));
      break;
    case transferToHost2D:
      run = req.size() >= 52 && owns(u32(req, 48));
      break;
    default:
      break;
  }
  if (!run) return std::nullopt;
  // Handlers report refusals by throwing GPU3DFailure, whose code becomes the response type; other
  // exceptions are folded into errUnspec so that they do not unwind into the device.
  try {
    auto payload = execute(req, type, isResource2D);
    return finish(req, type, std::nullopt, std::move(payload));
  } catch (const GPU3DFailure& f) {
    return finish(req, type, f.code, {});
  } catch (...) {
    return finish(req, type, errUnspec, {});
  }
}

std::optional<VirtioGPU3D::Answer> VirtioGPU3DLayer::filterVsyncResource(
    std::span<const uint8_t> req, uint32_t type,
    const std::function<bool(uint32_t)>& isResource2D) {
  std::optional<uint32_t> code;
  switch (type) {
    case resourceUnref: case attachBacking: case detachBacking: case ctxAttachResource:
    case ctxDetachResource:
      // A vsync id stands for no storage, so attaching and detaching are acknowledged without
      // doing anything, and unref merely forgets the id, which frees it for reuse.
      if (req.size() >= 28 && vsyncResources_.count(u32(req, 24))) {
        if (type == resourceUnref) vsyncResources_.erase(u32(req, 24));
        code = okNoData;
      }
      break;
    case resourceCreate3D:
      // A shorter create is not judged here even if its flags match: at 70 bytes, code stays
      // empty, intercept passes the request to execute, and the minimum of 72 there yields
      // errUnspec.
      if (req.size() >= 72 && u32(req, 64) == vsyncResourceFlags) {
        const uint32_t id = u32(req, 24);
        // A new id must be unused among this layer's resources, the vsync set and the 2D device's
        // resources. This is tested before the size limit, so a duplicate gets errInvalidResource
        // even when the set is full.
        if (id == 0 || owns(id) || vsyncResources_.count(id) ||
            (isResource2D && isResource2D(id))) {
          code = errInvalidResource;
        } else if (vsyncResources_.size() >= maxResources) {
          // The guest picks the ids: without a bound it could grow the set without end.
          code = errOutOfMemory;
        } else {
          vsyncResources_.insert(id);
          code = okNoData;
        }
      }
      break;
    case transferToHost3D:
      if (req.size() > 71 && vsyncResources_.count(u32(req, 56))) {
        // The transfer moves no data. With the fence flag it is marked as a vsync wait for
        // lastRequestWasVsyncWait(); without the flag it is just acknowledged.
        lastRequestWasVsyncWait_ = (u32(req, 4) & flagFence) != 0;
        code = okNoData;
      }
      break;
    default:
      break;
  }
  if (!code) return std::nullopt;
  // Success codes sort below errUnspec and error codes start at it, so one comparison separates
  // them.
  const bool ok = *code < errUnspec;
  recordStats(req, ok, (u32(req, 4) & flagFence) != 0);
  return Answer{*code, {}};
}

namespace {

// The request length below which a command is refused errUnspec.
size_t minimumLength(uint32_t type) {
  switch (type) {
    case resourceUnref: return 28;
    case setScanout: return 48;
    case resourceFlush: return 44;
    case transferToHost2D: return 52;
    case attachBacking: return 32;
    case detachBacking: return 28;
    case getCapsetInfo: case getCapset: return 32;
    case resourceCreateBlob: return 56;
    case setScanoutBlob: return 96;
    case ctxCreate: return 32;
    case ctxDestroy: return 24;
    case ctxAttachResource: case ctxDetachResource: return 32;
    case resourceCreate3D: return 72;
    case transferToHost3D: case transferFromHost3D: return 72;
    case submit3D: return 32;
    case resourceMapBlob: return 40;
    case resourceUnmapBlob: return 32;
    // Zero means that the type has no handler; execute treats it as a failure, not as "any length
    // will do".
    default: return 0;
  }
}

}  // namespace

std::vector<uint8_t> VirtioGPU3DLayer::execute(std::span<const uint8_t> req, uint32_t type,
                                               const std::function<bool(uint32_t)>& isResource2D) {
  // Ring indices run from 0 to 63, so 63 passes and 64 is refused. The check has to come before
  // the handler runs, because finish reads the same byte again without checking it, after the
  // command has taken effect.
  if ((u32(req, 4) & flagInfoRingIdx) && u8(req, 20) >= 64) throw GPU3DFailure::invalidParameter;
  // Covers the fixed part of a request before its handler runs; a 55-byte resourceCreateBlob, for
  // example, is below 56 and throws unspec with nothing changed.
  const size_t minimum = minimumLength(type);
  if (minimum == 0 || req.size() < minimum) throw GPU3DFailure::unspec;
  switch (type) {
    case getCapsetInfo: return capsetInfo(req);
    case getCapset: return capset(req);
    case ctxCreate: createContext(req); break;
    case ctxDestroy: destroyContext(req); break;
    case ctxAttachResource: attachToContext(req, true); break;
    case ctxDetachResource: attachToContext(req, false); break;
    case resourceCreate3D: createResource3D(req, isResource2D); break;
    case attachBacking: attachBackingTo(req); break;
    case detachBacking: detachBackingFrom(req); break;
    case transferToHost2D: transfer2D(req); break;
    case transferToHost3D: case transferFromHost3D: transfer3D(req, type); break;
    case submit3D: submit(req); break;
    case resourceUnref: unrefResource(req); break;
    case setScanout: scanout3D(req); break;
    case resourceFlush: flush(req); break;
    case resourceCreateBlob: createBlob(req, isResource2D); break;
    case resourceMapBlob: return mapBlob(req);
    case resourceUnmapBlob: unmapBlobCommand(req); break;
    case setScanoutBlob: scanoutBlob(req); break;
    default: throw GPU3DFailure::unspec;
  }
  return {};
}

VirtioGPU3D::Answer VirtioGPU3DLayer::finish(std::span<const uint8_t> req, uint32_t type,
                                             std::optional<uint32_t> failure,
                                             std::vector<uint8_t> payload) {
  // This path returns before the fence block, so a command that failed in execute gets no fence
  // even if its header asked for one.
  if (failure) {
    recordStats(req, false, std::nullopt);
    if (logRejects) logReject(req, *failure);
    return Answer{*failure, {}};
  }
  recordStats(req, true, std::nullopt);
  const uint32_t flags = u32(req, 4);
  if (flags & flagFence) {
    lastRequestCreatedFence_ = true;
    // An absent ring differs from ring 0: without flagInfoRingIdx the byte at offset 20 is ignored
    // and the fence is created with no ring. The fence comes after execute, so it follows the
    // command's own work.
    std::optional<uint8_t> ring;
    if (flags & flagInfoRingIdx) ring = u8(req, 20);
    renderer_->createFence(u32(req, 16), ring, u64(req, 8));
  }
  // The three special codes belong to the three commands whose handlers return a payload; the
  // others answer okNoData with an empty body.
  uint32_t code = okNoData;
  if (type == getCapsetInfo) code = okCapsetInfo;
  else if (type == getCapset) code = okCapset;
  else if (type == resourceMapBlob) code = okMapInfo;
  return Answer{code, std::move(payload)};
}

// Throws instead of returning a result, so a caller that runs it first leaves no state behind on
// refusal. An empty isResource2D counts as "no 2D resources". The limit applies to new ids once
// 65536 resources exist.
void VirtioGPU3DLayer::checkNewResourceID(uint32_t id,
                                          const std::function<bool(uint32_t)>& isResource2D) const {
  if (id == 0 || owns(id) || (isResource2D && isResource2D(id))) {
    throw GPU3DFailure::invalidResource;
  }
  if (resources_.size() >= maxResources) throw GPU3DFailure::outOfMemory;
}

void VirtioGPU3DLayer::reset() {
  // Mappings are taken down first, while the resource entries and their host memory still exist;
  // contexts and resources are released in the renderer after that, and the maps are cleared last
  // because these loops walk them.
  for (auto& [id, r] : resources_) {
    if (r.mappedAt) unmapBlob(id);
  }
  for (auto& [id, c] : contexts_) renderer_->destroyContext(id);
  for (auto& [id, r] : resources_) renderer_->unref(id);
  contexts_.clear();
  resources_.clear();
  vsyncResources_.clear();
  // Left as it was, the old total would keep counting against the host blob budget with no
  // resource left to give it back.
  hostBlobBytes_ = 0;
  pending_.clear();
  lastRequestCreatedFence_ = false;
  std::lock_guard guard(fences_->lock);
  // The book keeps the highest retired id per timeline. If a restarted guest counts from 1 again,
  // a leftover 500 would make its new fences look retired already.
  fences_->retired.clear();
  fences_->retiredGlobal = 0;
  fences_->pendingMirror = 0;
}

// Walks the input once, copying valid sequences unchanged. Input that is cut off in the middle of
// a character yields one replacement for the bytes present, and an empty span yields an empty
// string.
std::string decodeUTF8Lossy(std::span<const uint8_t> bytes) {
  static const std::string replacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Lead byte: the sequence length and the allowed range of the second byte (Unicode 15,
    // table 3-7), so overlong forms and surrogates are refused.
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) { length = 3; low = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) { length = 3; high = 0x9F; }
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) { length = 4; low = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) { length = 4; high = 0x8F; }
    // Reached by stray continuation bytes, by C0 and C1, which could only begin overlong forms,
    // and by F5 to FF, which lie beyond U+10FFFF. Each such byte is replaced on its own.
    if (length == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // Counts the lead byte plus the continuation bytes accepted so far. For E2 82 41 it stops at
    // 2: the pair becomes one replacement and 41 is then decoded as "A". For ED A0 80, a
    // surrogate, it stops at 1, and A0 and 80 follow as stray bytes, giving three replacements.
    size_t good = 1;
    while (good < length && i + good < n) {
      const uint8_t c = bytes[i + good];
      const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == length) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += replacement;  // the maximal valid prefix becomes one replacement
    }
    // good is at least 1, so the loop makes progress, and the byte that broke a sequence is not
    // consumed but examined again as a possible lead.
    i += good;
  }
  return out;
}

}  // namespace davoz
