#include "base/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace base {

int niceLevel(QoS qos) {
  switch (qos) {
    case QoS::userInteractive: return -10;
    case QoS::userInitiated: return -5;
    case QoS::defaultQoS: return 0;
    case QoS::utility: return 5;
    case QoS::background: return 10;
  }
  return 0;
}

void setCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string currentThreadName() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

void applyQoS(QoS qos) {
  // On Linux, PRIO_PROCESS with a thread id sets that thread's nice value alone.
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceLevel(qos));
}

std::thread startThread(std::string name, QoS qos, std::function<void()> body) {
  return std::thread([name = std::move(name), qos, body = std::move(body)] {
    setCurrentThreadName(name);
    applyQoS(qos);
    body();
  });
}

}  // namespace base
