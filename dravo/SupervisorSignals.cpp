/*
 * Reads the given signals from a signalfd on a worker thread and calls onSignal there for each
 * record, until the worker's stop descriptor reports an event.
 */
#include "dravo/SupervisorSignals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace dravo {

SupervisorSignals::SupervisorSignals(const sigset_t& signals, std::function<void(int)> onSignal)
    : fd_(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK)) {
  const int fd = fd_;
  worker_ = std::make_unique<base::Worker>("dravo.signals", [fd, onSignal = std::move(onSignal)](const base::StopToken& stop) {
    if (fd < 0) return;
    for (;;) {
      pollfd waits[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the read, so a signal arriving together with the stop request is not handed
      // on.
      if (waits[1].revents) return;
      // The descriptor is non-blocking: the read fails once the queue is empty, which leads back
      // to poll.
      signalfd_siginfo info{};
      while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onSignal(static_cast<int>(info.ssi_signo));
    }
  });
}

SupervisorSignals::~SupervisorSignals() {
  worker_.reset();  // joined before its descriptor goes
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dravo
