/*
 * Gives a guest's scattered blob one contiguous host pointer. create() checks the entries, trims
 * them to the blob's size and tries direct, then mapped, then gathered storage; pagePlan decides
 * page by page what can be mapped. Parts that are not mapped are listed in copied_, and refresh()
 * fills them through the address table from buildBacking(). The view keeps a raw pointer to the
 * guest memory, which must outlive every later refresh.
 */
#include "vmm/display/virtiogpu/GuestBlobView.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vmm/machine/HVMachine.h"

namespace davoz {

std::optional<GuestRAMFile> guestRAMFile(GuestMemory& memory) {
  if (auto* source = dynamic_cast<GuestRAMFileSource*>(&memory)) return source->ramFile();
  if (auto* machine = dynamic_cast<HVMachine*>(&memory)) {
    auto base = machine->hostPointer(machine->ramBase(), 0);
    if (machine->ramFileDescriptor() < 0 || !base) return std::nullopt;
    return GuestRAMFile{machine->ramFileDescriptor(), *base,
                        static_cast<uint64_t>(machine->ramSize())};
  }
  return std::nullopt;
}

std::string GuestBlobView::toString(Mode mode) {
  switch (mode) {
    case Mode::direct: return "direct";
    case Mode::remapped: return "remapped";
    case Mode::mixed: return "mixed";
    case Mode::gather: return "gather";
  }
  return "";
}

std::optional<GuestBlobView::Mode> GuestBlobView::parseMode(const std::string& text) {
  for (Mode m : {Mode::direct, Mode::remapped, Mode::mixed, Mode::gather}) {
    if (toString(m) == text) return m;
  }
  return std::nullopt;
}

namespace {

struct Piece {
  uint8_t* host;
  int64_t used;
  int64_t entryLength;
};

struct Run {
  int64_t offset;
  uint8_t* host;
  int64_t used;
  int64_t entryLength;
};

// Host address of each page that can be mapped from guest RAM, or nothing for a copied page.
std::vector<std::optional<uint8_t*>> pagePlan(const std::vector<Piece>& pieces, int64_t size,
                                              int64_t page) {
  // The last bound keeps the rounding sum size + page - 1 from overflowing. An empty plan makes
  // create() fall back to gathering.
  if (page < 1 || size < 1 || size > INT64_MAX - page) return {};
  std::vector<Run> runs;
  bool copyAll = false;
  int64_t offset = 0;
  for (const Piece& p : pieces) {
    if (p.entryLength < p.used || p.used > size - offset) copyAll = true;
    // Neighbours merge only if the earlier one is used to its full length and ends where the next
    // begins in host memory, so that one mapped page may span both.
    if (!runs.empty() && runs.back().used == runs.back().entryLength &&
        p.host == runs.back().host + runs.back().used) {
      runs.back().used += p.used;
      runs.back().entryLength += p.entryLength;
    } else {
      runs.push_back({offset, p.host, p.used, p.entryLength});
    }
    offset += p.used;
  }
  // Rounds up: 10,000 bytes with 4,096-byte pages give 3 pages, the last one holding 1,808 bytes.
  int64_t pages = (size + page - 1) / page;
  std::vector<std::optional<uint8_t*>> plan(static_cast<size_t>(pages));
  if (copyAll) return plan;
  size_t r = 0;
  for (int64_t j = 0; j < pages; ++j) {
    int64_t start = j * page, end = std::min(start + page, size);
    while (r < runs.size() && runs[r].offset + runs[r].used <= start) ++r;
    if (r == runs.size()) break;
    const Run& run = runs[r];
    // A page that crosses into another run has no single host address, so it is left to be copied.
    if (run.offset > start || run.offset + run.used < end) continue;
    int64_t within = start - run.offset;
    // A mapping covers a whole page even where the blob ends early, so the run's entries must own
    // the rest of it too; otherwise bytes outside the guest's list would show in the view.
    if (within + page > run.entryLength) continue;
    auto address = reinterpret_cast<uintptr_t>(run.host + within);
    if (address % static_cast<uintptr_t>(page) != 0 ||
        address > UINTPTR_MAX - static_cast<uintptr_t>(page)) {
      continue;
    }
    plan[static_cast<size_t>(j)] = run.host + within;
  }
  return plan;
}

}  // namespace

std::unique_ptr<GuestBlobView> GuestBlobView::create(
    const std::vector<std::pair<uint64_t, int64_t>>& entries, int64_t size, GuestMemory& memory,
    int64_t pageSize, bool allowRemap, std::optional<GuestRAMFile> file) {
  if (size < 1 || size >= (int64_t{1} << 62) || entries.empty()) return nullptr;
  std::vector<uint8_t*> hosts;
  uint64_t total = 0;
  for (auto& [addr, len] : entries) {
    if (len < 0) return nullptr;
    auto p = memory.hostPointer(addr, len);
    if (!p) return nullptr;
    hosts.push_back(*p);
    if (total + static_cast<uint64_t>(len) < total) return nullptr;
    total += static_cast<uint64_t>(len);
  }
  if (total < static_cast<uint64_t>(size)) return nullptr;

  std::vector<Piece> pieces;
  int64_t remaining = size;
  for (size_t i = 0; i < entries.size() && remaining > 0; ++i) {
    // Zero-length entries are dropped so they cannot break the contiguity test, while hosts keeps
    // one element per entry and can still be indexed by i.
    if (entries[i].second <= 0) continue;
    int64_t used = std::min(remaining, entries[i].second);
    pieces.push_back({hosts[i], used, entries[i].second});
    remaining -= used;
  }

  std::unique_ptr<GuestBlobView> view(new GuestBlobView());
  view->size_ = size;
  view->memory_ = &memory;
  bool contiguous = true;
  for (size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i - 1].host + pieces[i - 1].used != pieces[i].host) contiguous = false;
  }
  if (contiguous) {
    // The pointer goes straight into guest RAM, so there is nothing to copy or free. A blob held
    // by a single piece always ends up here.
    view->mode_ = Mode::direct;
    view->pointer_ = pieces.front().host;
    return view;
  }

  if (allowRemap && file && file->fd >= 0) {
    auto plan = pagePlan(pieces, size, pageSize);
    if (std::any_of(plan.begin(), plan.end(), [](auto& p) { return p.has_value(); })) {
      size_t length = plan.size() * static_cast<size_t>(pageSize);
      // Reserves one address range first so the stretches can be placed side by side. Pages left
      // out of the plan keep this private zeroed memory and receive the copies.
      void* reservation =
          ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      bool ok = reservation != MAP_FAILED;
      auto* base = static_cast<uint8_t*>(reservation);
      for (size_t j = 0; ok && j < plan.size();) {
        if (!plan[j]) {
          ++j;
          continue;
        }
        // Extends from j to the end of a stretch that is contiguous in host memory, so it takes
        // one mmap rather than one per page.
        size_t k = j + 1;
        while (k < plan.size() && plan[k] && *plan[k] == *plan[k - 1] + pageSize) ++k;
        const uint8_t* host = *plan[j];
        size_t stretch = (k - j) * static_cast<size_t>(pageSize);
        if (host < file->hostBase || static_cast<uint64_t>(host - file->hostBase) + stretch >
                                         file->length) {
          ok = false;
          break;
        }
        uint8_t* at = base + j * static_cast<size_t>(pageSize);
        // Read-only second view of the same guest pages, not inherited by child processes.
        void* m = ::mmap(at, stretch, PROT_READ, MAP_SHARED | MAP_FIXED, file->fd,
                         static_cast<off_t>(host - file->hostBase));
        ok = m == at && ::madvise(at, stretch, MADV_DONTFORK) == 0;
        j = k;
      }
      if (ok) {
        for (size_t j = 0; j < plan.size(); ++j) {
          if (plan[j]) continue;
          int64_t lower = static_cast<int64_t>(j) * pageSize;
          int64_t upper = std::min(lower + pageSize, size);
          // Joins neighbouring copied pages; going upwards keeps copied_ sorted and disjoint, as
          // the binary search in refresh() needs.
          if (!view->copied_.empty() && view->copied_.back().upper == lower) {
            view->copied_.back().upper = upper;
          } else {
            view->copied_.push_back({lower, upper});
          }
        }
        view->mapped_ = std::make_pair(base, length);
        view->pointer_ = base;
        if (view->copied_.empty()) {
          view->mode_ = Mode::remapped;
        } else {
          view->mode_ = Mode::mixed;
          // refresh() returns 0 without backing_, so the table has to be built before the first
          // fill; size_, memory_, pointer_ and copied_ are already set by now.
          view->buildBacking(entries);
          for (Range r : std::vector<Range>(view->copied_)) view->refresh(r.lower, r.upper - r.lower);
        }
        return view;
      }
      // Drops the reservation together with any stretches already mapped in it, then falls through
      // to gathering.
      if (reservation != MAP_FAILED) ::munmap(reservation, length);
    }
  }

  view->mode_ = Mode::gather;
  view->buffer_ = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
  if (!view->buffer_) return nullptr;
  view->pointer_ = view->buffer_;
  view->copied_ = {{0, size}};
  view->buildBacking(entries);
  view->refresh(0, size);
  return view;
}

GuestBlobView::~GuestBlobView() {
  // At most one of mapped_ and buffer_ is set, and a direct view has neither; freeing a null
  // buffer does nothing.
  if (mapped_) ::munmap(mapped_->first, mapped_->second);
  std::free(buffer_);
}

void GuestBlobView::buildBacking(const std::vector<std::pair<uint64_t, int64_t>>& entries) {
  Backing b;
  // starts has one element more than lens: lengths 4,096 and 8,192 give 0, 4,096 and 12,288, the
  // last being the total.
  b.starts.push_back(0);
  for (auto& [addr, len] : entries) {
    b.addrs.push_back(addr);
    b.lens.push_back(len);
    b.starts.push_back(b.starts.back() + len);
  }
  backing_ = std::move(b);
}

int64_t GuestBlobView::copiedBytes() const {
  int64_t n = 0;
  for (auto& r : copied_) n += r.upper - r.lower;
  return n;
}

int64_t GuestBlobView::refresh(int64_t offset, int64_t count) {
  if (copied_.empty() || !backing_ || !memory_ || offset < 0 || offset >= size_ || count <= 0) {
    return 0;
  }
  const Backing& b = *backing_;
  // Limits count before adding it, so a huge count cannot overflow.
  int64_t end = offset + std::min(count, size_ - offset);
  int64_t refreshed = 0;
  auto first = std::upper_bound(copied_.begin(), copied_.end(), offset,
                                [](int64_t o, const Range& r) { return o < r.upper; });
  for (auto it = first; it != copied_.end() && it->lower < end; ++it) {
    int64_t lo = std::max(offset, it->lower), hi = std::min(end, it->upper);
    if (lo >= hi || b.starts.back() < hi) continue;
    size_t j = 0;
    if (b.starts.size() >= 3) {
      // Finds the last entry starting at or before lo. With starts 0, 4,096 and 12,288, a lo of
      // 5,000 gives j = 1 and within = 904.
      j = static_cast<size_t>(std::upper_bound(b.starts.begin(), b.starts.end(), lo) -
                              b.starts.begin()) - 1;
    }
    if (j >= b.addrs.size()) continue;
    int64_t within = lo - b.starts[j], at = lo;
    bool complete = true;
    while (at < hi) {
      if (j >= b.addrs.size()) {
        complete = false;
        break;
      }
      int64_t take = std::min(hi - at, b.lens[j] - within);
      if (take > 0) {
        auto p = memory_->hostPointer(b.addrs[j] + static_cast<uint64_t>(within), take);
        if (!p) {
          complete = false;
          break;
        }
        std::memcpy(pointer_ + at, *p, static_cast<size_t>(take));
        at += take;
      }
      within = 0;
      ++j;
    }
    // A range cut short by a failed lookup is not counted, though the bytes copied before the
    // failure stay in the view.
    if (complete) refreshed += hi - lo;
  }
  return refreshed;
}

}  // namespace davoz
