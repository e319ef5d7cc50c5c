#include "pivla/ConsoleOutput.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace pivla {

ConsoleOutput::ConsoleOutput(int fd, double holdSeconds)
    : fd_(fd), holdSeconds_(holdSeconds), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  held_.reserve(bufferLimit);
}

ConsoleOutput::~ConsoleOutput() {
  flush();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ConsoleOutput::put(uint8_t byte) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_.push_back(byte);
    // Without a flusher (no eventfd) nothing may wait: every byte goes out as it comes.
    if (byte == '\n' || held_.size() >= bufferLimit || wakeFd_ < 0) {
      writeLocked();
    } else if (!pending_) {
      pending_ = true;
      wake = true;
    }
  }
  if (wake) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
}

void ConsoleOutput::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  writeLocked();
}

void ConsoleOutput::writeLocked() {
  pending_ = false;
  size_t done = 0;
  while (done < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A closed or broken output loses the bytes, as a write to it would have.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  held_.clear();
}

void ConsoleOutput::runFlusher(const base::StopToken& stop) {
  if (wakeFd_ < 0) return;
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) break;
    uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
    // A short wait lets the rest of the line join the run; a stop ends it early.
    const bool stopped = !stop.sleepFor(holdSeconds_);
    flush();
    if (stopped) break;
  }
  flush();
}

}  // namespace pivla
