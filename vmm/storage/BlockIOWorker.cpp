/*
 * Runs block I/O jobs on a serial queue, moves buffer lists to and from an image file, releases or
 * zeroes file ranges, and writes failed host calls to the log at a limited rate. Both kinds of
 * transfer go through one loop that receives the system call as a callback and copes with short
 * and interrupted calls; zero writing has a similar loop. Discarding and zeroing first cut the
 * request down to whole blocks, then punch a hole there. The transfer and range functions log
 * nothing themselves: failures go back to the caller as return values.
 */
#include "vmm/storage/BlockIOWorker.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Thread.h"

namespace davoz {

// The queue is built from the member label_, because the parameter has been moved from by then;
// label_ must therefore stay declared before queue_.
IOWorker::IOWorker(std::string label, bool synchronous, base::QoS qos)
    : label_(std::move(label)),
      synchronous_(synchronous),
      counters_(std::make_shared<Counters>()),
      queue_(label_, qos) {}

void IOWorker::submit(std::function<void()> work) {
  uint64_t mine;
  {
    std::lock_guard guard(counters_->lock);
    mine = ++counters_->submitted;
    // Published before the item is queued, so an item still lingering sees a number other than its
    // own and frees the queue's thread at once.
    counters_->submissions.store(mine, std::memory_order_release);
  }
  queue_.async([counters = counters_, work = std::move(work), mine] {
    if (work) work();
    {
      std::lock_guard guard(counters->lock);
      ++counters->completed;
    }
    // Linger while nothing new was submitted; an item that arrives meanwhile finds the worker
    // awake. The item is counted complete already, so inFlight and waiters see it done.
    uint64_t until = base::hostTicks() + kLingerNanos;
    while (counters->submissions.load(std::memory_order_acquire) == mine && base::hostTicks() < until) {
      base::cpuRelax();
    }
  });
}

// Queues an empty item and waits for it, which on a serial queue means everything earlier has run.
// It does not raise submissions, so the wait can include the last item's linger.
void IOWorker::drain() {
  queue_.sync([] {});
}

uint64_t IOWorker::inFlight() const {
  std::lock_guard guard(counters_->lock);
  return counters_->submitted - counters_->completed;
}

uint64_t IOWorker::completed() const {
  std::lock_guard guard(counters_->lock);
  return counters_->completed;
}

namespace BlockIO {

namespace detail {

bool transferWith(std::span<const iovec> iov, int64_t offset, const VectoredCall& call) {
  // Our own copy: a partly covered element is advanced in place.
  std::vector<iovec> list(iov.begin(), iov.end());
  size_t i = 0;
  while (i < list.size()) {
    // Empty elements are skipped here, since a call over nothing but those would return 0 and be
    // taken for end of file.
    if (list[i].iov_len == 0) {
      ++i;
      continue;
    }
    size_t count = std::min(kMaxElementsPerCall, list.size() - i);
    ssize_t n = call(&list[i], static_cast<int>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    offset += n;
    auto left = static_cast<size_t>(n);
    // Steps past what the call moved. With elements of 512 and 4096 bytes and n = 1536, the first
    // is finished, the second advances by 1024 with 3072 left, and the next call starts there.
    while (left > 0 && i < list.size()) {
      if (left >= list[i].iov_len) {
        left -= list[i].iov_len;
        ++i;
      } else {
        // A null base stays null, as arithmetic on it would be undefined; only the length shrinks.
        if (list[i].iov_base) list[i].iov_base = static_cast<uint8_t*>(list[i].iov_base) + left;
        list[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

}  // namespace detail

bool transfer(ImageIO& io, int fd, std::span<const iovec> iov, int64_t offset, bool write) {
  return detail::transferWith(iov, offset, [&io, fd, write](const iovec* v, int count, int64_t at) {
    return io.vectored(fd, v, count, at, write, 0);
  });
}

bool transfer(int fd, std::span<const iovec> iov, int64_t offset, bool write) {
  ImageIO kernel;
  return transfer(kernel, fd, iov, offset, write);
}

Outcome transferNoWait(ImageIO& io, int fd, std::span<const iovec> iov, int64_t offset, bool write) {
  Outcome failure = Outcome::failed;
  // The callback notes why a call was refused, because transferWith only reports success or
  // failure. An interrupted call leaves the note alone and is retried; end of file and other
  // errors stay `failed`.
  bool ok = detail::transferWith(iov, offset, [&io, fd, write, &failure](const iovec* v, int count, int64_t at) {
    ssize_t n = io.vectored(fd, v, count, at, write, RWF_NOWAIT);
    if (n < 0 && errno == EAGAIN) failure = Outcome::wouldBlock;
    if (n < 0 && errno == EOPNOTSUPP) failure = Outcome::unsupported;
    return n;
  });
  return ok ? Outcome::done : failure;
}

Outcome transferNoWait(int fd, std::span<const iovec> iov, int64_t offset, bool write) {
  ImageIO kernel;
  return transferNoWait(kernel, fd, iov, offset, write);
}

}  // namespace BlockIO

namespace BlockDiscard {

namespace {

constexpr uint64_t kMaxZeroBuffer = 1 << 20;
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool writeZeros(int fd, uint64_t offset, uint64_t length) {
  return detail::writeZerosWith(offset, length, [fd](const void* buf, size_t count, int64_t at) {
    return pwrite(fd, buf, count, at);
  });
}

}  // namespace

namespace detail {

bool writeZerosWith(uint64_t offset, uint64_t length, const PositionalWrite& write) {
  if (length == 0) return true;
  // Keeps the end of the range within int64_t, so the cast offset passed to write never turns
  // negative. Subtracting avoids an overflow in the check itself.
  if (offset > kMaxSigned || length > kMaxSigned - offset) return false;
  std::vector<uint8_t> zeros(std::min(length, kMaxZeroBuffer), 0);
  uint64_t remaining = length;
  while (remaining > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(zeros.size(), remaining));
    ssize_t n = write(zeros.data(), chunk, static_cast<int64_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    offset += static_cast<uint64_t>(n);
    remaining -= std::min<uint64_t>(static_cast<uint64_t>(n), remaining);
  }
  return true;
}

}  // namespace detail

uint64_t granule(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0 || fs.f_bsize <= 0) return 4096;
  return static_cast<uint64_t>(fs.f_bsize);
}

// Rounds the start up and the end down to the granule. Offset 1000 and length 10000 with granule
// 4096 give end 8192 and start 4096, so one block; length 5000 gives 4096 for both, so nothing.
std::optional<Range> alignedRange(uint64_t offset, uint64_t length, uint64_t granule) {
  if (granule == 0 || length == 0 || offset > std::numeric_limits<uint64_t>::max() - length)
    return std::nullopt;
  uint64_t end = (offset + length) / granule * granule;
  // Rounding up may itself overflow near the top of the range; then nothing is aligned.
  uint64_t rem = offset % granule;
  if (rem != 0 && offset > std::numeric_limits<uint64_t>::max() - (granule - rem))
    return std::nullopt;
  uint64_t start = rem == 0 ? offset : offset + (granule - rem);
  if (start >= end) return std::nullopt;
  return Range{start, end - start};
}

int32_t punchHole(int fd, uint64_t offset, uint64_t length) {
  if (offset > kMaxSigned || length > kMaxSigned) return EINVAL;
  int rc;
  do {
    rc = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

uint64_t discard(int fd, uint64_t offset, uint64_t length, uint64_t granule) {
  auto range = alignedRange(offset, length, granule);
  if (!range) return 0;
  // A failed punch returns 0, just as a range without a whole block does, so callers cannot tell
  // the two apart.
  if (punchHole(fd, range->offset, range->length) != 0) return 0;
  return range->length;
}

bool zeroRange(int fd, uint64_t offset, uint64_t length, uint64_t granule) {
  if (length == 0) return true;
  if (auto range = alignedRange(offset, length, granule)) {
    if (punchHole(fd, range->offset, range->length) == 0) {
      uint64_t end = range->offset + range->length;
      // Only the edges outside the hole need writing. For offset 1000, length 10000 and granule
      // 4096 that is 3096 bytes before the hole and 2808 from 8192 on. An aligned edge has length
      // 0 and costs no call.
      if (!writeZeros(fd, offset, range->offset - offset)) return false;
      return writeZeros(fd, end, offset + length - end);
    }
  }
  return writeZeros(fd, offset, length);
}

std::vector<NVMeRange> parseNVMeRanges(std::span<const uint8_t> bytes, int count) {
  // A negative count becomes 0 and a trailing partial entry is dropped: 40 bytes with count 3
  // yield two ranges.
  size_t n = std::min(bytes.size() / kNVMeRangeEntryBytes, static_cast<size_t>(std::max(count, 0)));
  std::vector<NVMeRange> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* e = bytes.data() + k * kNVMeRangeEntryBytes;
    NVMeRange r;
    for (int b = 0; b < 4; ++b) r.nlb |= static_cast<uint32_t>(e[4 + b]) << (8 * b);
    for (int b = 0; b < 8; ++b) r.slba |= static_cast<uint64_t>(e[8 + b]) << (8 * b);
    out.push_back(r);
  }
  return out;
}

}  // namespace BlockDiscard

// Does not take lock_, so no report() may still be running.
HostIOErrorLog::~HostIOErrorLog() {
  // Repeats not yet summed up are said before the device goes.
  for (const auto& [kind, state] : kinds_) {
    if (state.unreported > 0) writeLine(kind.first, kind.second, state.unreported);
  }
}

void HostIOErrorLog::report(const char* operation, int err) {
  std::lock_guard guard(lock_);
  // Read under the lock: a time taken earlier could be older than another thread's lastLine, and
  // the unsigned difference below would wrap.
  const uint64_t now = clock_.nowNanos();
  auto [it, first] = kinds_.try_emplace({operation, err});
  Kind& kind = it->second;
  if (first) {
    kind.lastLine = now;
    writeLine(it->first.first, err, 0);
    return;
  }
  ++kind.unreported;
  // Failures of one kind at 0, 3 and 12 seconds give a line at 0 and one at 12 that counts 2
  // repeats, the current one included.
  if (now - kind.lastLine < kSummaryNanos) return;
  writeLine(it->first.first, err, kind.unreported);
  kind.lastLine = now;
  kind.unreported = 0;
}

void HostIOErrorLog::writeLine(const std::string& operation, int err, uint64_t repeats) {
  std::string line = base::format("%s: %s: %s başarısız: %s (errno %d)", device_.c_str(), path_.c_str(),
                                  operation.c_str(), std::strerror(err), err);
  if (repeats > 0) line += base::format(", %llu kez daha", static_cast<unsigned long long>(repeats));
  logger_.write(base::LogLevel::warning, base::LogTag::none, line);
}

}  // namespace davoz
