#pragma once
// The 2D resource table both virtio-gpu devices share: resources with host pixel copies and the
// guest pages attached to them, and the commands that create, back, fill and drop them. Every
// request is guest input: fields are checked before use, guest ranges are resolved through
// GuestMemory at the time of each copy, and the table's growth is bounded so a guest cannot
// exhaust host memory with many small resources or backing lists.
// Not thread-safe: the owning device holds its lock.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz::gpu {

// Guest pages of a resource, in order. Keeps guest addresses, never host pointers.
struct BackingMap {
  std::vector<uint64_t> addrs;
  std::vector<int64_t> lens;
  std::vector<int64_t> starts;  // 0, then running sums: one more than the entries

  static BackingMap make(const std::vector<std::pair<uint64_t, int64_t>>& entries);
  int64_t total() const { return starts.back(); }
  size_t count() const { return addrs.size(); }
  // Copies `n` bytes from backing offset `offset`; false when the range passes the end or a
  // part is no longer guest RAM (bytes before it are copied).
  bool copyOut(GuestMemory& memory, int64_t offset, uint8_t* out, int64_t n) const;
};

struct Resource2D {
  int width = 0;
  int height = 0;
  uint32_t format = 0;
  std::vector<uint8_t> pixels;  // width × height × 4, rows packed, in the guest's format
  std::optional<BackingMap> backing;

  int64_t pixelBytes() const { return int64_t{width} * height * 4; }
  // The rectangle lies inside the resource (width or height 0 allowed).
  bool contains(uint64_t x, uint64_t y, uint64_t w, uint64_t h) const {
    return x + w <= static_cast<uint64_t>(width) && y + h <= static_cast<uint64_t>(height);
  }
};

class Resources2D {
 public:
  static constexpr uint32_t maxDimension = 16384;
  static constexpr int64_t maxPixelBytes = int64_t{1} << 30;
  static constexpr uint32_t maxEntriesPerList = 65536;
  static constexpr size_t maxReadableRequest = 2 * 1024 * 1024;
  // Host-memory bounds per guest: resource records and backing entries cost host memory beyond
  // the pixel budget.
  static constexpr size_t maxResources = 16384;
  static constexpr int64_t maxTotalBackingEntries = int64_t{1} << 20;

  struct TransferResult {
    uint32_t response;
    int64_t bytes = 0;     // the rectangle's bytes, for statistics, once the copy started
    bool copied = false;  // the request passed its checks and reached the row copy
  };

  // RESOURCE_CREATE_2D; `otherInUse` tells whether an id belongs to another table.
  uint32_t create(std::span<const uint8_t> request, bool otherInUse);
  // Removes a resource and gives its budget back.
  std::optional<Resource2D> remove(uint32_t id);
  uint32_t attachBacking(std::span<const uint8_t> request, GuestMemory& memory);
  uint32_t detachBacking(std::span<const uint8_t> request);
  TransferResult transferToHost(std::span<const uint8_t> request, GuestMemory& memory);

  const Resource2D* find(uint32_t id) const;
  bool contains(uint32_t id) const { return resources_.count(id) != 0; }
  const std::map<uint32_t, Resource2D>& all() const { return resources_; }
  int64_t totalBackingEntries() const { return totalBackingEntries_; }  // for tests
  void clear();
  // Takes a restored table whose limits the caller checked.
  void install(std::map<uint32_t, Resource2D> resources);

  // A guest list of MemEntry records at `offset`, each wholly guest RAM; nothing otherwise.
  static std::optional<std::vector<std::pair<uint64_t, int64_t>>> readEntries(
      std::span<const uint8_t> request, size_t offset, uint32_t count, GuestMemory& memory);

 private:
  void setBacking(Resource2D& r, std::optional<BackingMap> backing);
  std::map<uint32_t, Resource2D> resources_;
  int64_t totalPixelBytes_ = 0;
  int64_t totalBackingEntries_ = 0;
};

}  // namespace davoz::gpu
