// Construction, render-server environment, contexts, submits, blobs and teardown of the
// virglrenderer back end. Fences and polling are in VirglFences.cpp.
#include "vmm/gpu3d/VirglRendererBackend.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace davoz {

namespace {

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a" gives "/", while a bare "a" gives an empty string, so a library path without folders never
// matches in packagedEnvironment.
std::string dropLastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& rest) {
  if (dir.empty() || dir.back() == '/') return dir + rest;
  return dir + "/" + rest;
}

constexpr const char* kFallbackLibraryPath = "/opt/homebrew/lib:/usr/local/lib:/usr/lib";

}  // namespace

// Works on the path text and asks fileExists only once the folder names match.
// "/A.app/Contents/Frameworks/libv.dylib" gives contents "/A.app/Contents", so the server is
// looked for at "/A.app/Contents/MacOS/virgl_render_server". A file that is not there leaves its
// variable out of the map.
std::map<std::string, std::string> VirglRendererBackend::packagedEnvironment(
    const std::string& libraryPath, const std::function<bool(const std::string&)>& fileExists) {
  const std::string frameworks = dropLastComponent(libraryPath);
  const std::string contents = dropLastComponent(frameworks);
  std::map<std::string, std::string> env;
  if (lastComponent(frameworks) != "Frameworks" || lastComponent(contents) != "Contents") return env;
  const std::string server = joinPath(contents, "MacOS/virgl_render_server");
  if (fileExists(server)) env["RENDER_SERVER_EXEC_PATH"] = server;
  // This platform's packaged Vulkan driver is lavapipe.
  const std::string icd = joinPath(contents, "Resources/vulkan/icd.d/lvp_icd.json");
  if (fileExists(icd)) env["VK_DRIVER_FILES"] = icd;
  return env;
}

void VirglRendererBackend::prepareRenderServerEnvironment(
    const std::string& libraryPath, int32_t flags, const EnvironmentAccess& env,
    const std::function<bool(const std::string&)>& fileExists, const Log& log) {
  auto packaged = packagedEnvironment(libraryPath, fileExists);
  for (const auto& [name, value] : packaged) {  // ascending by name
    auto present = env.get(name);
    // A non-empty value that is already set wins over the packaged one; an empty value counts as
    // unset.
    if (present && !present->empty()) {
      log(name + " already set (" + *present + "); leaving it");
    } else {
      env.set(name, value);
      log("set " + name + "=" + value + " (packaged GPU3D)");
    }
  }
  // Depends on what was found in the package, not on what is set: a RENDER_SERVER_EXEC_PATH that
  // came from outside still leads here.
  if ((flags & VirglABI::flagRenderServer) && !packaged.count("RENDER_SERVER_EXEC_PATH")) {
    // Without a packaged server the library's own default path is used; the fallback search path
    // is the one the server needs on hosts whose loader honours it.
    auto present = env.get("DYLD_FALLBACK_LIBRARY_PATH");
    if (!present || present->empty()) {
      env.set("DYLD_FALLBACK_LIBRARY_PATH", kFallbackLibraryPath);
      log(std::string("set DYLD_FALLBACK_LIBRARY_PATH=") + kFallbackLibraryPath +
          " for virgl_render_server (libvulkan)");
    } else {
      log("DYLD_FALLBACK_LIBRARY_PATH already set (" + *present + "); leaving it");
    }
  }
}

// Makes no library call; create does that. An empty log is replaced by one that does nothing, so
// log_ can be called without a check.
VirglRendererBackend::VirglRendererBackend(VirglSymbols symbols, int32_t flags,
                                           int64_t hostPageSize,
                                           std::optional<std::string> libraryPath,
                                           GuestMemoryTranslator guestMemory, Log log)
    : flags_(flags),
      hostPageSize_(hostPageSize),
      libraryPath_(std::move(libraryPath)),
      sym_(std::move(symbols)),
      guestMemory_(std::move(guestMemory)),
      log_(log ? std::move(log) : [](const std::string&) {}) {}

// Goes in a fixed order: callbacks, environment, library start, capsets, and the poll thread last,
// so that no thread of this object runs beside the earlier steps. An error return drops the only
// reference, and the destructor then undoes what initialized_ says was started.
std::variant<std::shared_ptr<VirglRendererBackend>, VirglBackendError> VirglRendererBackend::create(
    VirglSymbols symbols, int32_t flags, std::vector<uint32_t> capsetIDs, int64_t hostPageSize,
    std::optional<std::string> libraryPath, GuestMemoryTranslator guestMemory,
    std::optional<std::chrono::nanoseconds> pollInterval, Log log) {
  std::shared_ptr<VirglRendererBackend> b(new VirglRendererBackend(
      std::move(symbols), flags, hostPageSize, std::move(libraryPath), std::move(guestMemory),
      std::move(log)));
  // When this is false, createFence marks global fences done itself instead of waiting for
  // writeFence.
  b->useCtx0Fences_ = (flags & VirglABI::flagNoVirgl) ? false : bool(b->sym_.createFence);

  const int32_t version = VirglABI::callbacksVersion;
  const VirglABI::WriteFenceCallback wf = &VirglRendererBackend::writeFence;
  const VirglABI::WriteContextFenceCallback wcf = &VirglRendererBackend::writeContextFence;
  // The fields are copied to their byte offsets in a zero-filled block, so whatever is not set
  // here stays zero. The block is a member because the library goes on using it after the start
  // call.
  std::memcpy(b->callbacks_.data() + VirglABI::cbOffVersion, &version, sizeof version);
  std::memcpy(b->callbacks_.data() + VirglABI::cbOffWriteFence, &wf, sizeof wf);
  std::memcpy(b->callbacks_.data() + VirglABI::cbOffWriteContextFence, &wcf, sizeof wcf);

  if (b->libraryPath_) {
    // Before the library starts its server and before the poll thread exists: setenv is not
    // safe while other threads read the environment.
    EnvironmentAccess env{
        [](const std::string& name) -> std::optional<std::string> {
          const char* v = std::getenv(name.c_str());
          if (!v) return std::nullopt;
          return std::string(v);
        },
        [](const std::string& name, const std::string& value) {
          ::setenv(name.c_str(), value.c_str(), 1);
        }};
    prepareRenderServerEnvironment(
        *b->libraryPath_, flags, env,
        [](const std::string& p) {
          struct stat st;
          return ::stat(p.c_str(), &st) == 0;
        },
        b->log_);
  }

  // Nothing else can reach the object yet, so construction calls the library without callLock.
  const int32_t status = b->sym_.initRenderer(b.get(), flags, b->callbacks_.data());
  if (status != 0) return VirglBackendError::failedInit(status, flags);
  // Set before the capset check, so that the error return below still makes the destructor clean
  // the library up.
  b->initialized_ = true;

  for (uint32_t id : capsetIDs) {
    uint32_t maxVersion = 0, maxSize = 0;
    b->sym_.getCapSet(id, &maxVersion, &maxSize);
    // A capset of size zero or above 1 MiB is skipped without failing the start, which bounds the
    // allocation below.
    if (maxSize == 0 || maxSize > maxCapsetBytes) continue;
    std::vector<uint8_t> data(maxSize, 0);
    b->sym_.fillCaps(id, maxVersion, data.data());
    b->capsets_.push_back(GPU3DCapset{id, maxVersion, std::move(data)});
  }
  if (b->capsets_.empty()) return VirglBackendError::withoutCapsets(std::move(capsetIDs));

  if (!(flags & VirglABI::flagAsyncFenceCB) && pollInterval &&
      (b->sym_.poll || b->sym_.contextPoll)) {
    // The thread gets a raw pointer because a shared one would keep the object alive, and the
    // destructor that joins the thread would never run.
    VirglRendererBackend* raw = b.get();
    b->poller_ = std::make_unique<PollThread>("kelto.gpu3d.virgl.poll", *pollInterval,
                                              [raw] { raw->poll(); });
  }
  return b;
}

// By now weak pointers to the object have expired, so the callbacks of blobs still held do nothing
// and the loop below has to unmap what is left. Contexts go after the mappings, and cleanup comes
// last because the calls before it need the library running.
VirglRendererBackend::~VirglRendererBackend() {
  poller_.reset();  // cancelled and joined before anything it polls goes away
  if (initialized_) {
    std::map<uint32_t, uint64_t> still;
    {
      std::lock_guard guard(mappedLock_);
      still = mapped_;
    }
    for (const auto& [resource, generation] : still) sym_.resourceUnmap(resource);
    for (uint32_t ctx : contexts_) sym_.contextDestroy(ctx);
    if (sym_.cleanup) sym_.cleanup(this);
  }
}

std::set<uint32_t> VirglRendererBackend::contexts() const {
  std::lock_guard guard(callLock_);
  return contexts_;
}

size_t VirglRendererBackend::mappedCount() const {
  std::lock_guard guard(mappedLock_);
  return mapped_.size();
}

// The insert tells whether the key is new, so a key logs once in the object's life even if later
// messages differ. The log function runs after fenceLock is released.
void VirglRendererBackend::warnOnce(const std::string& key, const std::string& message) {
  bool first;
  {
    std::lock_guard guard(fenceLock_);
    first = warned_.insert(key).second;
  }
  if (first) log_(message);
}

void VirglRendererBackend::logEveryTime(const std::string& message) {
  // The guest can trigger these as often as it likes.
  {
    std::lock_guard guard(fenceLock_);
    // One budget is shared by all callers and never refilled: the 501st line and those after it
    // are dropped.
    if (everyTimeLines_ >= maxEveryTimeLines) return;
    ++everyTimeLines_;
  }
  log_(message);
}

// Only a context the library accepted enters contexts_, the set that poll and the destructor walk.
// On failure the log function runs with callLock held, so it must not call a method that takes
// that lock.
void VirglRendererBackend::createContext(uint32_t id, uint32_t capsetID, const std::string& name) {
  std::lock_guard guard(callLock_);
  const int32_t status = sym_.contextCreateWithFlags(
      id, capsetID & VirglABI::contextFlagCapsetIDMask, static_cast<uint32_t>(name.size()),
      name.c_str());
  if (status != 0) {
    logEveryTime("context_create_with_flags(ctx=" + std::to_string(id) +
                 ", capset=" + std::to_string(capsetID) + ") rc=" + std::to_string(status));
    throw GPU3DFailure::unspec;
  }
  contexts_.insert(id);
}

void VirglRendererBackend::destroyContext(uint32_t id) {
  std::lock_guard guard(callLock_);
  // An id that is unknown or already destroyed erases nothing, so the library is not called for
  // it.
  if (contexts_.erase(id)) sym_.contextDestroy(id);
}

// With blob 9 created in context 3, attach(9, 3) does nothing until detach(9, 3) drops the record;
// after that it reaches the library. blobContext_ is read outside callLock here and in detach, so
// callers must not run these methods, createBlob or unref at the same time.
void VirglRendererBackend::attach(uint32_t resource, uint32_t context) {
  auto it = blobContext_.find(resource);
  if (it != blobContext_.end() && it->second == context) return;  // attached at creation
  std::lock_guard guard(callLock_);
  sym_.ctxAttachResource(static_cast<int32_t>(context), static_cast<int32_t>(resource));
}

void VirglRendererBackend::detach(uint32_t resource, uint32_t context) {
  auto it = blobContext_.find(resource);
  if (it != blobContext_.end() && it->second == context) blobContext_.erase(it);
  if (!sym_.ctxDetachResource) return;
  std::lock_guard guard(callLock_);
  sym_.ctxDetachResource(static_cast<int32_t>(context), static_cast<int32_t>(resource));
}

void VirglRendererBackend::createResource3D(uint32_t, const GPU3DResource3DArgs&) {
  warnOnce("res3d",
           "RESOURCE_CREATE_3D refused: classic virgl resources need the GL renderer "
           "(venus-only backend)");
  throw GPU3DFailure::unspec;
}

void VirglRendererBackend::transfer(bool, uint32_t, uint32_t, const GPU3DTransfer&) {
  warnOnce("transfer", "TRANSFER_*_HOST_3D refused (venus-only backend)");
  throw GPU3DFailure::unspec;
}

// A stream must be whole 32-bit words: 10 bytes are refused, 12 bytes go out as a count of 3. An
// empty stream succeeds without a library call, so its context is not checked.
void VirglRendererBackend::submit(uint32_t context, std::span<const uint8_t> commands) {
  if (commands.size() % 4 != 0) throw GPU3DFailure::invalidParameter;
  if (commands.empty()) return;
  // The library counts in 32-bit words held in a signed int.
  if (commands.size() / 4 > static_cast<size_t>(INT32_MAX)) throw GPU3DFailure::invalidParameter;
  // The span is read-only, so the library gets a private, writable copy that lives until the call
  // returns.
  std::vector<uint8_t> buffer(commands.begin(), commands.end());
  int32_t status;
  {
    std::lock_guard guard(callLock_);
    status = sym_.submitCmd(buffer.data(), static_cast<int32_t>(context),
                            static_cast<int32_t>(buffer.size() / 4));
  }
  if (status != 0) {
    logEveryTime("submit_cmd(ctx=" + std::to_string(context) + ", " +
                 std::to_string(commands.size()) + " B) rc=" + std::to_string(status));
    throw GPU3DFailure::unspec;
  }
}

// The library lets go of the resource first; only then may the iovecs it could still be reading be
// freed. A mapping must already be gone, which unref and the failure path of createBlob see to.
void VirglRendererBackend::destroyResource(uint32_t resource) {
  {
    std::lock_guard guard(callLock_);
    sym_.resourceUnref(resource);
  }
  guestIovecs_.erase(resource);
  blobContext_.erase(resource);
}

// Translates the guest ranges, creates the resource, and maps it if the guest asked for that. Bad
// ranges throw before the library is called, so there is nothing to undo. Once the resource
// exists, a failed mapping takes it down again before throwing. A null result means success
// without a host mapping.
std::shared_ptr<GPU3DHostBlob> VirglRendererBackend::createBlob(const GPU3DBlobArgs& a,
                                                                const GuestRanges& backing) {
  std::vector<iovec> iovecs;
  if (!backing.empty()) {
    if (!guestMemory_) {
      warnOnce("nomem", "blob with guest backing refused: no guest-memory translator wired");
      throw GPU3DFailure::unspec;
    }
    // The library takes the count as a 32-bit value.
    if (backing.size() > UINT32_MAX) throw GPU3DFailure::invalidParameter;
    iovecs.reserve(backing.size());
    for (const auto& [gpa, length] : backing) {
      if (length <= 0) throw GPU3DFailure::invalidParameter;
      auto host = guestMemory_(gpa, length);
      if (!host) throw GPU3DFailure::invalidParameter;
      iovecs.push_back(iovec{*host, static_cast<size_t>(length)});
    }
  }

  alignas(8) std::array<uint8_t, VirglABI::blobArgsSize> block{};
  // Copies exactly sizeof value bytes, so each argument must have the width of its field; the
  // iovec count is cast to 32 bits for that reason.
  auto put = [&block](size_t offset, const auto& value) {
    std::memcpy(block.data() + offset, &value, sizeof value);
  };
  put(VirglABI::blobOffResHandle, a.resourceID);
  put(VirglABI::blobOffCtxID, a.ctxID);
  put(VirglABI::blobOffBlobMem, a.blobMem);
  put(VirglABI::blobOffBlobFlags, a.blobFlags);
  put(VirglABI::blobOffBlobID, a.blobID);
  put(VirglABI::blobOffSize, a.size);
  const iovec* list = iovecs.empty() ? nullptr : iovecs.data();
  put(VirglABI::blobOffIovecs, list);
  put(VirglABI::blobOffNumIovs, static_cast<uint32_t>(iovecs.size()));
  int32_t status;
  {
    std::lock_guard guard(callLock_);
    status = sym_.resourceCreateBlob(block.data());
  }
  if (status != 0) {
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", a.blobFlags);
    logEveryTime("resource_create_blob(res=" + std::to_string(a.resourceID) +
                 ", ctx=" + std::to_string(a.ctxID) + ", mem=" + std::to_string(a.blobMem) +
                 ", flags=0x" + flags + ", size=" + std::to_string(a.size) +
                 ") rc=" + std::to_string(status));
    // Both signs are accepted, so a status of 12 or -12 reaches the guest as out of memory.
    throw (status == 12 || status == -12) ? GPU3DFailure::outOfMemory : GPU3DFailure::unspec;
  }
  // The library may keep using the vectors until the resource is destroyed.
  guestIovecs_[a.resourceID] = std::move(iovecs);
  if (a.ctxID != 0) blobContext_[a.resourceID] = a.ctxID;

  if (a.blobMem == VirglABI::blobMemGuest || !(a.blobFlags & VirglABI::blobFlagUseMappable)) {
    return nullptr;
  }
  void* pointer = nullptr;
  uint64_t size = 0;
  int32_t mapStatus;
  {
    std::lock_guard guard(callLock_);
    mapStatus = sym_.resourceMap(a.resourceID, &pointer, &size);
  }
  // Stays empty while the mapping is usable. The library's size may exceed the requested one, as
  // when 20000 bytes come back as 32768, and the larger size is what the blob carries. The last
  // check protects the cast to int64_t further down.
  std::string failure;
  // A page size of zero or less becomes 1, which every address and size divides by, so the
  // granularity check then passes. With 16384, a mapping of 20480 bytes is refused because 4096
  // are left over.
  const uint64_t page = hostPageSize_ > 0 ? static_cast<uint64_t>(hostPageSize_) : 1;
  if (mapStatus != 0 || !pointer) {
    failure = "resource_map rc=" + std::to_string(mapStatus);
  } else if (size < a.size) {
    failure = "resource_map returned " + std::to_string(size) + " B < blob size";
  } else if (reinterpret_cast<uintptr_t>(pointer) % page != 0 || size % page != 0) {
    char where[32];
    std::snprintf(where, sizeof where, "0x%016" PRIxPTR, reinterpret_cast<uintptr_t>(pointer));
    failure = std::string("mapping ") + where + " +" + std::to_string(size) + " not " +
              std::to_string(hostPageSize_) +
              "-byte granular (16 KiB rule; needs MoltenVK/virgl 16K patches)";
  } else if (size > static_cast<uint64_t>(INT64_MAX)) {
    failure = "resource_map returned " + std::to_string(size) + " B (too large)";
  }
  if (!failure.empty()) {
    // A map call that succeeded but gave a null pointer is unmapped too. This has to come before
    // destroyResource, which drops the resource itself.
    if (mapStatus == 0) {
      std::lock_guard guard(callLock_);
      sym_.resourceUnmap(a.resourceID);
    }
    destroyResource(a.resourceID);
    logEveryTime("blob res=" + std::to_string(a.resourceID) + " size=" + std::to_string(a.size) +
                 ": " + failure);
    throw GPU3DFailure::unspec;
  }

  uint32_t mapInfo = VirtioGPU3DProto::mapCacheCached;
  if (sym_.resourceGetMapInfo) {
    uint32_t info = 0;
    int32_t rc;
    {
      std::lock_guard guard(callLock_);
      rc = sym_.resourceGetMapInfo(a.resourceID, &info);
    }
    // The cached default stays if the call fails or bits 1 to 3 are all clear: an info of 1 gives
    // 1 & 0xE = 0 and is ignored.
    if (rc == 0 && (info & 0xE)) mapInfo = info & VirglABI::mapCacheMask;
  }
  uint64_t generation;
  {
    std::lock_guard guard(mappedLock_);
    // The number tells mappings of a reused resource id apart. If resource 7 is mapped as
    // generation 1, unreferenced and mapped again as generation 2, the first blob's callback still
    // carries 1 and leaves the new mapping alone.
    generation = ++mapGeneration_;
    mapped_[a.resourceID] = generation;
  }
  // A blob may outlive the back end. The weak pointer then fails to lock and the callback does
  // nothing, since the destructor has taken over the unmapping.
  std::weak_ptr<VirglRendererBackend> weak = weak_from_this();
  const uint32_t resource = a.resourceID;
  return std::make_shared<GPU3DHostBlob>(static_cast<uint8_t*>(pointer), static_cast<int64_t>(size),
                                         mapInfo, [weak, resource, generation] {
                                           if (auto b = weak.lock()) {
                                             b->unmapIfCurrent(resource, generation, false);
                                           }
                                         });
}

// Erasing the entry decides who unmaps: of two callers racing for one mapping, only the one that
// removed it goes on to the library. mappedLock is released before callLock is taken, which keeps
// the two from nesting.
void VirglRendererBackend::unmapIfCurrent(uint32_t resource, uint64_t generation, bool force) {
  bool removed = false;
  {
    std::lock_guard guard(mappedLock_);
    auto it = mapped_.find(resource);
    if (it != mapped_.end() && (force || it->second == generation)) {
      mapped_.erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  std::lock_guard guard(callLock_);
  sym_.resourceUnmap(resource);
}

void VirglRendererBackend::unref(uint32_t resource) {
  // The generation is ignored when force is true, so the current mapping goes whatever its number.
  // A blob callback that comes later finds no matching entry.
  unmapIfCurrent(resource, 0, true);
  destroyResource(resource);
}

}  // namespace davoz
