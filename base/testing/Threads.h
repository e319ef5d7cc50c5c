#pragma once
// This process's threads as /proc lists them, for tests that check a thread is started and
// joined.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace base::testing {

// How many of this process's threads carry `name` (the kernel keeps 15 characters of it); every
// thread when `name` is empty.
inline int threadsNamed(const std::string& name = "") {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (name.empty()) {
        ++n;
        continue;
      }
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(in, comm);
      n += comm == name;
    }
    ::closedir(dir);
  }
  return n;
}

// Whether threadsNamed(name) comes to `count` within `limit`. A joined thread's task entry leaves
// /proc a moment after the join returns (the kernel wakes the joiner while the thread is still
// exiting), so the count may lag briefly; a thread that was not joined stays counted.
inline bool threadsSettleAt(const std::string& name, int count,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (threadsNamed(name) != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace base::testing
