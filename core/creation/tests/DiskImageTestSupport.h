#pragma once
// Shared by the disk-image tests: a scratch folder, the qemu-img/qemu-io oracle, the python
// patcher, deterministic contents, a hole-aware file comparison and whole-file reads.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/ScratchDir.h"
#include "base/testing/ReadFile.h"

namespace kelto::disktest {

namespace fs = std::filesystem;

inline constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

// The scratch folder with filesystem paths, which these tests compose.
class ScratchFolder : base::testing::ScratchDir {
 public:
  ScratchFolder() : ScratchDir("kelto-disk") {}
  fs::path path() const { return ScratchDir::path(); }
  fs::path operator/(const std::string& name) const { return path() / name; }
};

inline std::string readAll(const fs::path& path) { return base::testing::readText(path.string()); }

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; returns its exit status and fills output with stdout and stderr.
inline int runCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  int status = ::pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a command that must succeed; a failure is a test failure with the command's output.
inline std::string mustRun(const std::string& command) {
  std::string output;
  int status = runCommand(command, &output);
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

inline void patchImage(const fs::path& file, const std::vector<std::string>& ops) {
  // The Debian interpreter directly: version-manager shims on PATH cost seconds per call.
  std::string command = std::string("/usr/bin/python3 ") + quote(KELTO_TEST_DIR "/disk-image-patch.py") +
                        " " + quote(file.string());
  for (const auto& op : ops) command += " " + quote(op);
  mustRun(command);
}

inline void writeAt(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Half-compressible bytes (16 distinct values), so deflate stores them compressed.
inline std::vector<uint8_t> pseudoRandom(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>((rng() & 0x0F) | 0x40);
  return bytes;
}

// Counted after fsync, so delayed allocation and extent-tree blocks are settled in both files.
inline uint64_t allocatedBlocks(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << file;
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return static_cast<uint64_t>(st.st_blocks);
}

// Data ranges of a file as SEEK_DATA/SEEK_HOLE see them.
inline std::vector<std::pair<uint64_t, uint64_t>> dataRanges(int fd, uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  off_t at = 0;
  while (static_cast<uint64_t>(at) < size) {
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    ranges.emplace_back(data, hole);
    at = hole;
  }
  return ranges;
}

// The first offset where two files differ (a length difference counts), or nothing. Ranges that
// are holes in both files read as zeros in both and are skipped.
inline std::optional<uint64_t> firstDifference(const fs::path& a, const fs::path& b) {
  int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  EXPECT_GE(fa, 0) << a;
  EXPECT_GE(fb, 0) << b;
  if (fa < 0 || fb < 0) return 0;
  struct stat sa {}, sb {};
  ::fstat(fa, &sa);
  ::fstat(fb, &sb);
  std::optional<uint64_t> result;
  if (sa.st_size != sb.st_size) {
    result = static_cast<uint64_t>(std::min(sa.st_size, sb.st_size));
  } else {
    auto size = static_cast<uint64_t>(sa.st_size);
    auto ranges = dataRanges(fa, size);
    auto more = dataRanges(fb, size);
    ranges.insert(ranges.end(), more.begin(), more.end());
    std::vector<uint8_t> x(1 << 20), y(1 << 20);
    for (auto [start, end] : ranges) {
      for (uint64_t at = start; at < end && !result; at += x.size()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(x.size(), end - at));
        if (::pread(fa, x.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
            ::pread(fb, y.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
          result = at;
          break;
        }
        if (std::memcmp(x.data(), y.data(), n) == 0) continue;
        for (size_t i = 0; i < n; ++i) {
          if (x[i] != y[i]) {
            result = at + i;
            break;
          }
        }
      }
      if (result) break;
    }
  }
  ::close(fa);
  ::close(fb);
  return result;
}

}  // namespace kelto::disktest
