/*
 * Makes the first write into a disk file early, in one of two ways. touch rewrites the head of an
 * image that is already open, while extendTouch grows a file and shrinks it back, which
 * warmInBackground does through warmFile for a list of paths. Both work under flock, put the
 * file's times back and measure the seconds taken, and slow runs are reported on stderr.
 * Background work is counted in one process-wide group: entered before the work is queued, left
 * after its completion has run, and watched by waitForBackground.
 */
#include "vmm/storage/CloneWarmup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "base/Clock.h"
#include "base/SerialQueue.h"

namespace davoz {

namespace CloneWarmup {

namespace {

constexpr long kForegroundBytes = 512;

// Trailing slashes are dropped first, so "/a/b//" gives "b"; "/" stays "/" and a name without a
// slash comes back whole.
std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos || trimmed.size() == 1) return trimmed;
  return trimmed.substr(slash + 1);
}

std::string secondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// Every background warm-up of the process, so that the application can wait for them at quit.
// Never destroyed: work may still leave it while the process exits.
struct BackgroundGroup {
  // Guards running; waitForBackground holds it while it tests the count.
  std::mutex mutex;
  std::condition_variable idle;
  int64_t running = 0;
  void enter() {
    std::lock_guard guard(mutex);
    ++running;
  }
  void leave() {
    {
      std::lock_guard guard(mutex);
      --running;
    }
    idle.notify_all();
  }
};

BackgroundGroup& backgroundGroup() {
  static auto* group = new BackgroundGroup;
  return *group;
}

int openForWarming(const std::string& path) {
  int fd;
  // A signal can interrupt the open, which is then simply repeated. Without O_CREAT a missing path
  // fails and is not created.
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::optional<double> touch(int fd, long length) {
  // A length of zero or less leaves the buffer empty, so nothing is read or written and the result
  // is empty.
  std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 0);
  uint64_t start = base::hostTicks();

  int rc;
  do {
    // A flock belongs to the open file description: one already held through this descriptor is
    // converted and does not block the call.
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  bool locked = rc == 0;

  // Taken before the read, which may itself move the access time.
  struct stat st {};
  bool haveStat = fstat(fd, &st) == 0;

  std::optional<double> result;
  ssize_t got = buffer.empty() ? 0 : pread(fd, buffer.data(), buffer.size(), 0);
  if (got >= 1) {
    ssize_t put = pwrite(fd, buffer.data(), static_cast<size_t>(got), 0);
    if (haveStat) {
      // The rewrite changes nothing, so neither may the file's times.
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      futimens(fd, times);
    }
    // A partial rewrite yields no time, although the file's times have been put back by then.
    if (put == got) result = static_cast<double>(base::hostTicks() - start) / 1e9;
  }

  // This also drops a flock the descriptor held before the call, which is why DiskImage::open
  // calls ImageLock::keepFlock after warming.
  if (locked) flock(fd, LOCK_UN);
  return result;
}

std::optional<std::string> slowWriteLine(double seconds, const std::string& path) {
  // Exactly 1.0 gives no line, and neither does NaN, which fails every comparison.
  if (!(seconds > 1.0)) return std::nullopt;
  return "[disk] klon ilk yazma " + secondsText(seconds) + " sn (" + lastComponent(path) + ")\n";
}

std::optional<std::string> backgroundLine(double seconds, const std::string& path) {
  if (!(seconds > 1.0)) return std::nullopt;
  return "[disk] arka planda klon ısıtıldı " + secondsText(seconds) + " sn (" +
         lastComponent(path) + ")\n";
}

Result extendTouch(int fd, int64_t minBytes) {
  // A running machine's image is normally flocked by its device, so its length is never changed
  // under the guest then.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return Result::of(Result::Kind::busy);
  // The lambda lets each early return still reach the unlock below.
  Result result = [&] {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Result::of(Result::Kind::failed);
    // The first test refuses an empty file even when minBytes is 0.
    if (st.st_size < 1 || st.st_size < minBytes) return Result::of(Result::Kind::small);
    uint64_t start = base::hostTicks();
    if (ftruncate(fd, st.st_size + 4096) != 0) return Result::of(Result::Kind::failed);
    // The file must not stay longer than it was: three tries before giving up.
    bool restored = false;
    for (int attempt = 0; attempt < 3 && !restored; ++attempt) {
      restored = ftruncate(fd, st.st_size) == 0;
    }
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fd, times);
    if (!restored) return Result::of(Result::Kind::failed);
    return Result::warmed(static_cast<double>(base::hostTicks() - start) / 1e9);
  }();
  flock(fd, LOCK_UN);
  return result;
}

Result warmFile(const std::string& path, int64_t minBytes) {
  // Opening the path again creates a separate description, so its flock conflicts with one held by
  // a device, even in the same process.
  int fd = openForWarming(path);
  if (fd < 0) return Result::of(Result::Kind::failed);
  Result result = extendTouch(fd, minBytes);
  ::close(fd);
  return result;
}

void warmInBackground(const std::vector<std::string>& paths, bool warming, int64_t minBytes,
                      const Submit& submit, std::function<void(const Results&)> completion) {
  if (!warming || paths.empty()) {
    if (completion) completion({});
    return;
  }
  // Entered here, before the work is queued, so that a wait that starts after this call sees it.
  auto& group = backgroundGroup();
  group.enter();
  // Paths and completion are captured by value because the work may run after the caller has
  // returned; the group is never destroyed, so a reference is enough.
  submit([paths, minBytes, completion = std::move(completion), &group] {
    Results results;
    for (const auto& path : paths) {
      Result r = warmFile(path, minBytes);
      // A path listed twice is warmed twice and keeps the later result.
      results[path] = r;
      if (r.kind != Result::Kind::warmed) continue;
      if (auto line = backgroundLine(r.seconds, path)) std::fputs(line->c_str(), stderr);
    }
    if (completion) completion(results);
    // Left last, so that a finished wait also means the completion has returned.
    group.leave();
  });
}

bool waitForBackground(double timeout) {
  auto& group = backgroundGroup();
  std::unique_lock lock(group.mutex);
  // A negative timeout becomes 0 and only tests the count; 0.25 becomes 250,000,000 ns.
  const auto span = std::chrono::nanoseconds(int64_t(std::max(timeout, 0.0) * 1e9));
  return group.idle.wait_for(lock, span, [&] { return group.running == 0; });
}

Submit utilityQueue() {
  // One queue serves every Submit returned here; being static, it needs no capture in the lambda.
  static auto* queue = new base::SerialQueue("disk-warmup", base::QoS::utility);
  return [](std::function<void()> work) { queue->async(std::move(work)); };
}

void warm(int fd, const std::string& path, bool readOnly, bool warming) {
  if (readOnly || !warming) return;
  auto seconds = touch(fd, kForegroundBytes);
  if (!seconds) return;
  if (auto line = slowWriteLine(*seconds, path)) std::fputs(line->c_str(), stderr);
}

}  // namespace CloneWarmup

}  // namespace davoz
