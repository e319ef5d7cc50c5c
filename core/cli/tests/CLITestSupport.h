#pragma once
// Helpers the command-line library's tests share.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/ReadFile.h"

namespace kelto::clitest {

// The standard output of a shell command.
inline std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string readFile(const std::string& path) { return base::testing::readText(path); }

}  // namespace kelto::clitest
