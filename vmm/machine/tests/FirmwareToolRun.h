#pragma once
// Test helper: runs an outside tool through the shell and collects its status and output, and
// makes a scratch folder that is removed again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "base/testing/ReadFile.h"

namespace davoz::firmwaretest {

struct ToolResult {
  int status = -1;
  std::string output;  // standard output, then standard error when merged
};

// With mergeErrors the tool's standard error is part of output.
inline ToolResult runTool(const std::string& command, bool mergeErrors = true) {
  ToolResult r;
  FILE* p = ::popen((command + (mergeErrors ? " 2>&1" : "")).c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  r.status = ::pclose(p);
  return r;
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p) {
  return base::testing::readBytes(p.string());
}

inline void writeBytes(const std::filesystem::path& p, std::span<const uint8_t> b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The scratch folder with filesystem paths, which these tests compose.
class ScratchDir : base::testing::ScratchDir {
 public:
  explicit ScratchDir(const char* prefix) : base::testing::ScratchDir(prefix) {}
  std::filesystem::path path() const { return base::testing::ScratchDir::path(); }
  std::filesystem::path operator/(const std::string& name) const { return path() / name; }
  std::string str() const { return base::testing::ScratchDir::path(); }
};

}  // namespace davoz::firmwaretest
