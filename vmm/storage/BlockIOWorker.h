#pragma once
// How a disk controller touches its backing image file: a serial background worker for block
// I/O away from the vCPU threads, positional scatter/gather transfers robust against short and
// interrupted calls, and space reclamation (hole punching, write-zeroes, discard ranges).
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/SerialQueue.h"
#include "base/Thread.h"
#include "vmm/storage/ImageIO.h"

namespace davoz {

// One serial queue per controller. submit() may be called from any thread (vCPU threads holding
// the controller's lock); work items run one at a time, in submission order, on the queue's
// thread. The counters are guarded by their own lock and never reset, so inFlight stays
// meaningful across controller resets. Destruction runs the items already queued first.
class IOWorker {
 public:
  IOWorker(std::string label, bool synchronous, base::QoS qos);
  IOWorker(const IOWorker&) = delete;
  IOWorker& operator=(const IOWorker&) = delete;

  const std::string& label() const { return label_; }
  // Read only by the owner, to decide whether a command runs inline or is submitted.
  bool synchronous() const { return synchronous_; }

  void submit(std::function<void()> work);
  // Returns once every item submitted before the call has finished. Must not be called from
  // inside a work item.
  void drain();
  uint64_t inFlight() const;
  uint64_t completed() const;

 private:
  struct Counters {
    std::mutex lock;
    uint64_t submitted = 0;
    uint64_t completed = 0;
    // A copy of `submitted` the worker can watch without the lock.
    std::atomic<uint64_t> submissions{0};
  };

  // How long the worker keeps watching for the next item after finishing one, before it may
  // sleep: a guest at queue depth 1 submits again within microseconds, and waking a sleeping
  // thread costs far more than that on a busy host.
  static constexpr uint64_t kLingerNanos = 50'000;

  std::string label_;
  bool synchronous_;
  // Shared with the queued items so they can count themselves whatever the order of teardown.
  std::shared_ptr<Counters> counters_;
  base::SerialQueue queue_;
};

namespace BlockIO {

// The most elements one vectored system call accepts.
constexpr size_t kMaxElementsPerCall = 1024;

// Moves every byte of the buffer list to (write) or from (read) the file at offset, through
// `io` (the kernel's calls without one). Returns false on any error but EINTR and on a call that
// moves 0 bytes (end of file); the file may then have been partly read or written. The caller's
// list is not modified.
bool transfer(ImageIO& io, int fd, std::span<const iovec> iov, int64_t offset, bool write);
bool transfer(int fd, std::span<const iovec> iov, int64_t offset, bool write);

enum class Outcome { done, failed, wouldBlock, unsupported };

// The same transfer, but only as far as the kernel can do it without waiting on the disk (a read
// the page cache holds, a write it takes at once). wouldBlock when it cannot, unsupported when
// the file system does not offer that for this direction (buffered writes on ext4); the caller
// then runs the ordinary transfer, which may redo bytes already moved.
Outcome transferNoWait(ImageIO& io, int fd, std::span<const iovec> iov, int64_t offset, bool write);
Outcome transferNoWait(int fd, std::span<const iovec> iov, int64_t offset, bool write);

namespace detail {
// One positional vectored call over count elements; returns bytes moved or -1 with errno set.
using VectoredCall = std::function<ssize_t(const iovec* iov, int count, int64_t offset)>;
bool transferWith(std::span<const iovec> iov, int64_t offset, const VectoredCall& call);
}  // namespace detail

}  // namespace BlockIO

namespace BlockDiscard {

struct Range {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const Range&) const = default;
};

// A decoded NVMe Dataset Management range.
struct NVMeRange {
  uint64_t slba = 0;
  uint32_t nlb = 0;
  bool operator==(const NVMeRange&) const = default;
};

// Size of one NVMe Dataset Management range entry in guest memory.
constexpr size_t kNVMeRangeEntryBytes = 16;

// The file system's fundamental block size for the file; 4096 when unknown.
uint64_t granule(int fd);
// The largest granule-aligned part of [offset, offset + length), if any.
std::optional<Range> alignedRange(uint64_t offset, uint64_t length, uint64_t granule);
// Deallocates the range keeping the file size; 0 or the error number.
int32_t punchHole(int fd, uint64_t offset, uint64_t length);
// Punches the aligned part of the range; returns the bytes released.
uint64_t discard(int fd, uint64_t offset, uint64_t length, uint64_t granule);
// Makes the range read back as zeros: punches the aligned interior and writes zeros elsewhere,
// or writes zeros over all of it where punching is not possible.
bool zeroRange(int fd, uint64_t offset, uint64_t length, uint64_t granule);
// Decodes min(bytes / 16, count) little-endian range entries.
std::vector<NVMeRange> parseNVMeRanges(std::span<const uint8_t> bytes, int count);

namespace detail {
// Writes length zero bytes at offset through write, using one buffer of at most 1 MiB.
using PositionalWrite = std::function<ssize_t(const void* buf, size_t count, int64_t offset)>;
bool writeZerosWith(uint64_t offset, uint64_t length, const PositionalWrite& write);
}  // namespace detail

}  // namespace BlockDiscard

// Failed host calls on a disk image, as lines naming the device, the image, the operation and
// errno. The first failure of each kind (operation and errno) is written at once; repeats of a
// kind are counted, and summed up in one line when one comes at least kSummaryNanos after the
// kind's last line, and when the log is destroyed. A guest retrying a failing write can then
// neither flood the log nor hide a later, different error behind the first one.
class HostIOErrorLog {
 public:
  static constexpr uint64_t kSummaryNanos = 10'000'000'000;

  HostIOErrorLog(std::string device, std::string path, base::Clock& clock = base::HostClock::shared(),
                 base::Logger& logger = base::Logger::process())
      : device_(std::move(device)), path_(std::move(path)), clock_(clock), logger_(logger) {}
  ~HostIOErrorLog();
  HostIOErrorLog(const HostIOErrorLog&) = delete;
  HostIOErrorLog& operator=(const HostIOErrorLog&) = delete;

  // May be called from several threads at once (a controller's worker and its vCPUs).
  void report(const char* operation, int err);

 private:
  struct Kind {
    uint64_t lastLine = 0;    // clock time of the kind's last line
    uint64_t unreported = 0;  // failures since that line
  };
  void writeLine(const std::string& operation, int err, uint64_t repeats);

  const std::string device_;
  const std::string path_;
  base::Clock& clock_;
  base::Logger& logger_;
  std::mutex lock_;
  // Bounded: a controller has a handful of operations, and errno values are few.
  std::map<std::pair<std::string, int>, Kind> kinds_;
};

}  // namespace davoz
