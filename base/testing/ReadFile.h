#pragma once
// Whole files for tests, read in one go. Test code compiles unoptimised, where a stream iterator
// costs tens of calls a byte: seconds for a firmware image or a suspend file.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/FileBytes.h"

namespace base::testing {

// The file's bytes; empty when it cannot be read.
inline std::vector<uint8_t> readBytes(const std::string& path) {
  auto bytes = base::readFileBytes(path);
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

// The file's text; empty when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace base::testing
