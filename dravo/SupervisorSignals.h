#pragma once
// The supervisor's signals (SIGTERM, SIGINT, SIGHUP, SIGUSR1), taken on one thread of its own
// and handed on one by one. The signals must be blocked in every thread before any other thread
// starts, so that none of them takes one by its default action. Destroying it ends and joins the
// thread, so a supervisor that returns leaves no thread behind.
#include <signal.h>

#include <functional>
#include <memory>

#include "base/Worker.h"

namespace dravo {

class SupervisorSignals {
 public:
  SupervisorSignals(const sigset_t& signals, std::function<void(int)> onSignal);
  ~SupervisorSignals();
  SupervisorSignals(const SupervisorSignals&) = delete;
  SupervisorSignals& operator=(const SupervisorSignals&) = delete;

 private:
  int fd_;
  std::unique_ptr<base::Worker> worker_;
};

}  // namespace dravo
