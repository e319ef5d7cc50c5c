#pragma once
// Small helpers the guest-integration parts share: the wall clock and the executable check.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace pivla {

inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace pivla
