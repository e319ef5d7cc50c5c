/*
 * Checks XXH64::hash against fixed test vectors and against the xxhsum command-line tool. The
 * vectors cover short inputs and seeds; the generated files add lengths up to several megabytes. A
 * last test confirms that neither the alignment of the input nor a buffer copy changes the result,
 * while the seed does.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/snapshot/XXH64.h"

namespace davoz {
namespace {

// The sanity buffer of the published XXH64 test vectors: byte i is the top byte of
// 2654435761 * 11400714785074694797^i.
std::vector<uint8_t> sanityBuffer(size_t n) {
  // Multiplication wraps modulo 2^64 and depends only on the index, so a shorter buffer is a
  // prefix of a longer one. Byte 0 is 0, since the 32-bit start value has nothing in its top byte.
  std::vector<uint8_t> b(n);
  uint64_t gen = 2654435761u;
  for (auto& byte : b) {
    byte = static_cast<uint8_t>(gen >> 56);
    gen *= 11400714785074694797ull;
  }
  return b;
}

TEST(XXH64, MatchesPublishedVectors) {
  constexpr uint64_t prime = 2654435761u;
  struct Vector {
    size_t length;
    uint64_t seed;
    uint64_t hash;
  };
  const Vector vectors[] = {
      {0, 0, 0xEF46DB3751D8E999ull},   {0, prime, 0xAC75FDA2929B17EFull},
      {1, 0, 0xE934A84ADB052768ull},   {1, prime, 0x5014607643A9B4C3ull},
      {4, 0, 0x9136A0DCA57457EEull},   {14, 0, 0x8282DCC4994E35C8ull},
      {14, prime, 0xC3BD6BF63DEB6DF0ull}, {222, 0, 0xB641AE8CB691C174ull},
      {222, prime, 0x20CB8AB7AE10C14Aull},
  };
  // Every vector hashes a prefix of this one buffer, so it must be at least 222 bytes long. That
  // length is six 32-byte stripes plus a tail of 30, which splits into 3 * 8 + 4 + 2.
  auto buffer = sanityBuffer(256);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.length);
    EXPECT_EQ(XXH64::hash(std::span(buffer.data(), v.length), v.seed), v.hash);
    EXPECT_EQ(XXH64::hash(buffer.data(), v.length, v.seed), v.hash);
  }
  const std::string abc = "abc";
  EXPECT_EQ(XXH64::hash(abc.data(), abc.size()), 0x44BC2CF5AD770999ull);
  // A null pointer with length 0 must give the same hash as the empty row above with seed 0,
  // without being dereferenced.
  EXPECT_EQ(XXH64::hash(nullptr, 0), 0xEF46DB3751D8E999ull);
}

// Needs xxhsum on the PATH, as the expected hashes come from running it.
class XXH64File : public ::testing::Test {
 protected:

  // The hash xxhsum prints for the file, as a number.
  static uint64_t xxhsum(const std::string& path) {
    // Only stdout: xxhsum writes a progress line to stderr.
    std::string cmd = "xxhsum -H64 '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char line[512] = {};
    std::string out = fgets(line, sizeof line, p) ? line : "";
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    // The hash is the first word of the line, in hexadecimal; the file name after the space is cut
    // off.
    return std::stoull(out.substr(0, out.find(' ')), nullptr, 16);
  }

  base::testing::ScratchDir scratch{"kelto-xxh64"};
  std::string dir = scratch.path();
};

TEST_F(XXH64File, MatchesXxhsumOnGeneratedFiles) {
  // The fixed seed gives the same file contents on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261216);
  // Lengths straddle the 32-byte stripe and the 8/4/1-byte tail steps.
  const size_t lengths[] = {0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 100, 4096 + 13, 5 * 1024 * 1024 + 7};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::string path = dir + "/f" + std::to_string(length);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before xxhsum opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(length));
    EXPECT_EQ(XXH64::hash(data), xxhsum(path));
  }
}

TEST(XXH64, UnalignedInputHashesLikeAligned) {
  auto buffer = sanityBuffer(1000);
  // Three extra bytes in front move the same data off any 4- or 8-byte boundary.
  std::vector<uint8_t> shifted(buffer.size() + 3);
  std::memcpy(shifted.data() + 3, buffer.data(), buffer.size());
  EXPECT_EQ(XXH64::hash(shifted.data() + 3, buffer.size()), XXH64::hash(buffer));
  EXPECT_NE(XXH64::hash(buffer, 0), XXH64::hash(buffer, 1));
}

}  // namespace
}  // namespace davoz
