/*
 * Stands in for the renderer library by handing the back end a table of lambdas that log their
 * calls as strings and answer with statuses the test sets beforehand. Initialisation stores the
 * cookie and callback table it receives, and the two signal methods later call back through them,
 * so they work only after it has run. Creating a blob saves its arguments, from which a later map
 * takes the size. Mappings are real anonymous memory, released on unref or when the object is
 * destroyed.
 */
#pragma once
// A virglrenderer stand-in for the back end's tests: entry points as lambdas over a recorded
// state, with the fence callbacks of the table it was given.
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vmm/gpu3d/VirglBinding.h"

namespace davoz::gpu3dtest {

struct FakeVirgl {
  // What the library reports and how it answers.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> capsets;  // id -> (ver, size)
  int32_t initStatus = 0, contextStatus = 0, submitStatus = 0, blobStatus = 0, mapStatus = 0,
          contextFenceStatus = 0, fenceStatus = 0;
  uint64_t mapSize = 0;     // 0: the blob's size
  uint64_t mapOffset = 0;  // of the mapping's pointer from a 32 KiB boundary
  std::optional<uint32_t> mapInfo;

  // What it was asked.
  std::vector<std::string> calls;
  void* cookie = nullptr;
  const uint8_t* table = nullptr;
  std::vector<uint8_t> lastBlobArgs;
  std::map<uint32_t, std::pair<void*, size_t>> maps;  // live mappings by resource

  // One capset by default. Filled here rather than from a braced list, whose backing array
  // gcc 12 can take for uninitialized once this header is compiled together with other tests.
  FakeVirgl() { capsets.emplace(4, std::pair<uint32_t, uint32_t>{0, 160}); }

  ~FakeVirgl() {
    for (auto& [id, m] : maps) ::munmap(m.first, m.second);
  }

  // The table is held as raw bytes, so the function pointer is copied out at its offset. The
  // callback runs on the calling thread, before this returns.
  void signalFence(uint32_t fence) {
    VirglABI::WriteFenceCallback f;
    std::memcpy(&f, table + VirglABI::cbOffWriteFence, sizeof f);
    f(cookie, fence);
  }
  void signalContextFence(uint32_t ctx, uint32_t ring, uint64_t fence) {
    VirglABI::WriteContextFenceCallback f;
    std::memcpy(&f, table + VirglABI::cbOffWriteContextFence, sizeof f);
    f(cookie, ctx, ring, fence);
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 matches only at the start of the string, so "map" counts "map 5" but
    // not "unmap 5".
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  // The lambdas capture this object's address, so it must outlive the returned symbols and stay
  // where it is. Without the optional entries, those after the early return are left unset.
  VirglSymbols symbols(bool withOptional = true) {
    VirglSymbols s;
    s.initRenderer = [this](void* c, int32_t flags, void* t) {
      cookie = c;
      table = static_cast<const uint8_t*>(t);
      calls.push_back("init " + std::to_string(flags));
      return initStatus;
    };
    s.getCapSet = [this](uint32_t id, uint32_t* version, uint32_t* size) {
      auto it = capsets.find(id);
      *version = it == capsets.end() ? 0 : it->second.first;
      *size = it == capsets.end() ? 0 : it->second.second;
    };
    s.fillCaps = [](uint32_t id, uint32_t, void* dst) { std::memset(dst, int(id), 1); };
    s.contextCreateWithFlags = [this](uint32_t ctx, uint32_t flags, uint32_t n, const char* name) {
      // The name is logged by its length, and a "!" is added if the byte after it is not zero. A
      // test can thus see whether the name was properly terminated.
      calls.push_back("ctx " + std::to_string(ctx) + " " + std::to_string(flags) + " " +
                      std::to_string(n) + " " + std::string(name, n) + (name[n] ? "!" : ""));
      return contextStatus;
    };
    s.contextDestroy = [this](uint32_t ctx) { calls.push_back("destroy " + std::to_string(ctx)); };
    s.submitCmd = [this](void*, int32_t ctx, int32_t words) {
      calls.push_back("submit " + std::to_string(ctx) + " " + std::to_string(words));
      return submitStatus;
    };
    s.contextCreateFence = [this](uint32_t ctx, uint32_t flags, uint32_t ring, uint64_t id) {
      calls.push_back("cfence " + std::to_string(ctx) + " " + std::to_string(flags) + " " +
                      std::to_string(ring) + " " + std::to_string(id));
      return contextFenceStatus;
    };
    s.resourceCreateBlob = [this](const void* args) {
      lastBlobArgs.assign(static_cast<const uint8_t*>(args),
                          static_cast<const uint8_t*>(args) + VirglABI::blobArgsSize);
      uint32_t res;
      std::memcpy(&res, args, 4);
      calls.push_back("blob " + std::to_string(res));
      return blobStatus;
    };
    s.resourceMap = [this](uint32_t res, void** p, uint64_t* size) {
      calls.push_back("map " + std::to_string(res));
      if (mapStatus != 0) return mapStatus;
      uint64_t blobSize;
      std::memcpy(&blobSize, lastBlobArgs.data() + VirglABI::blobOffSize, 8);
      const uint64_t n = mapSize ? mapSize : blobSize;
      // The extra 64 KiB leaves room to move the pointer up to a 32 KiB boundary and then by
      // mapOffset. A base of 0x1000 gives 0x8000 plus the offset. Rounding uses at most 32767
      // bytes, so offsets up to 32 KiB stay inside the mapping.
      const size_t span = static_cast<size_t>(n + 65536);
      void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      auto base = reinterpret_cast<uintptr_t>(raw);
      uintptr_t at = (base + 32767) / 32768 * 32768 + mapOffset;
      // munmap needs the original address and span, not the shifted pointer given to the caller,
      // so those are what is stored.
      maps[res] = {raw, span};
      *p = reinterpret_cast<void*>(at);
      *size = n;
      return 0;
    };
    s.resourceUnmap = [this](uint32_t res) {
      // Only logged: the memory stays mapped until the resource is unreferenced or the fake is
      // destroyed.
      calls.push_back("unmap " + std::to_string(res));
      return 0;
    };
    s.ctxAttachResource = [this](int32_t ctx, int32_t res) {
      calls.push_back("attach " + std::to_string(ctx) + " " + std::to_string(res));
    };
    s.resourceUnref = [this](uint32_t res) {
      calls.push_back("unref " + std::to_string(res));
      auto it = maps.find(res);
      if (it != maps.end()) {
        ::munmap(it->second.first, it->second.second);
        // The entry goes along with the memory; otherwise the destructor would unmap the same
        // range a second time.
        maps.erase(it);
      }
    };
    if (!withOptional) return s;
    s.cleanup = [this](void*) { calls.push_back("cleanup"); };
    s.createFence = [this](int32_t id, uint32_t ctx) {
      calls.push_back("fence " + std::to_string(id) + " " + std::to_string(ctx));
      return fenceStatus;
    };
    s.resourceGetMapInfo = [this](uint32_t, uint32_t* info) {
      // With no mapInfo set the query fails and leaves the output untouched.
      if (!mapInfo) return -1;
      *info = *mapInfo;
      return 0;
    };
    s.ctxDetachResource = [this](int32_t ctx, int32_t res) {
      calls.push_back("detach " + std::to_string(ctx) + " " + std::to_string(res));
    };
    s.poll = [this] { calls.push_back("poll"); };
    s.contextPoll = [this](uint32_t ctx) { calls.push_back("cpoll " + std::to_string(ctx)); };
    return s;
  }
};

}  // namespace davoz::gpu3dtest
