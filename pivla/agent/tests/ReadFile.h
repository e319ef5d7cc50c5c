#pragma once
// The whole of a file the tests read back, empty when it cannot be read.
#include <fstream>
#include <iterator>
#include <string>

namespace pivla::agenttest {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pivla::agenttest
