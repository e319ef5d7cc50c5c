#pragma once
// The whole of a file the tests read back, empty when it cannot be read.
#include <fstream>
#include <iterator>
#include <string>

namespace keltoexe::testfiles {

inline std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace keltoexe::testfiles
