#pragma once
// One host buffer over a blob that the guest describes as a scatter list of guest-physical
// ranges, so the frame path reads it as if it were contiguous. At creation the view picks the
// cheapest way: the ranges are already host-contiguous (direct); the guest pages can be mapped a
// second time, side by side, from the file behind guest RAM (remapped); only some can (mixed,
// the rest copied); or everything is copied into a heap buffer (gather). Copied parts are
// brought up to date with refresh().
//
// No lock: the owning device calls create and refresh under its own lock; readers of pointer()
// may see a refresh in progress, which only ever writes current guest bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

// Where guest RAM lives in a shareable file (a memfd): the host address of its first byte,
// its length and the file. Guest pages can then be mapped again with MAP_SHARED.
struct GuestRAMFile {
  int fd = -1;
  const uint8_t* hostBase = nullptr;
  uint64_t length = 0;
};

// Implemented by guest memories that are file-backed (besides the machine itself).
class GuestRAMFileSource {
 public:
  virtual ~GuestRAMFileSource() = default;
  virtual GuestRAMFile ramFile() const = 0;
};

// The file behind a GuestMemory, when it has one.
std::optional<GuestRAMFile> guestRAMFile(GuestMemory& memory);

class GuestBlobView {
 public:
  enum class Mode { direct, remapped, mixed, gather };
  static std::string toString(Mode mode);
  static std::optional<Mode> parseMode(const std::string& text);

  struct Range {
    int64_t lower, upper;  // half-open
    bool operator==(const Range&) const = default;
  };

  // Nothing when the entries cannot back `size` bytes: size outside 1..2^62-1, no entries, a
  // negative length, an entry not wholly guest RAM, or a total that overflows or falls short.
  // `file` makes remapping possible; without it (or when a mapping fails) copies are used.
  static std::unique_ptr<GuestBlobView> create(
      const std::vector<std::pair<uint64_t, int64_t>>& entries, int64_t size,
      GuestMemory& memory, int64_t pageSize, bool allowRemap,
      std::optional<GuestRAMFile> file);
  ~GuestBlobView();
  GuestBlobView(const GuestBlobView&) = delete;
  GuestBlobView& operator=(const GuestBlobView&) = delete;

  Mode mode() const { return mode_; }
  const uint8_t* pointer() const { return pointer_; }
  int64_t size() const { return size_; }
  bool needsRefresh() const { return !copied_.empty(); }
  // Which parts are copies, read by tests and diagnostics; the device only asks needsRefresh.
  const std::vector<Range>& copiedRanges() const { return copied_; }
  int64_t copiedBytes() const;

  // Copies the current guest bytes of the copied parts within [offset, offset + count) into the
  // view; returns the bytes refreshed.
  int64_t refresh(int64_t offset, int64_t count);

 private:
  struct Backing {
    std::vector<uint64_t> addrs;
    std::vector<int64_t> lens;
    std::vector<int64_t> starts;
  };
  GuestBlobView() = default;
  void buildBacking(const std::vector<std::pair<uint64_t, int64_t>>& entries);

  Mode mode_ = Mode::direct;
  uint8_t* pointer_ = nullptr;
  int64_t size_ = 0;
  std::vector<Range> copied_;
  std::optional<std::pair<uint8_t*, size_t>> mapped_;
  uint8_t* buffer_ = nullptr;
  std::optional<Backing> backing_;
  GuestMemory* memory_ = nullptr;
};

}  // namespace davoz
