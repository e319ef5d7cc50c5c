#pragma once
// Named threads with a quality-of-service class. The class is mapped to a Linux nice level in
// one place (niceLevel) so every subsystem that starts a thread agrees on the mapping.
#include <functional>
#include <string>
#include <thread>

namespace base {

enum class QoS { userInteractive, userInitiated, defaultQoS, utility, background };

// The nice level a thread of this class runs at.
int niceLevel(QoS qos);

// Names the calling thread (Linux keeps at most 15 bytes of it).
void setCurrentThreadName(const std::string& name);
// The calling thread's name; tests read it to check where work ran.
std::string currentThreadName();

// Applies the class to the calling thread only. Raising priority above the process's may be
// refused for unprivileged users; that is not an error.
void applyQoS(QoS qos);

// Starts a thread that names itself and applies its class before running body.
std::thread startThread(std::string name, QoS qos, std::function<void()> body);

// One spin-wait step: tells the core that this thread waits on another, where the host's
// architecture has such a hint.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace base
