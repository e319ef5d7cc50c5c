// The installer's archive digest against sha256sum on a file the size of a Wine runtime archive
// (~190 MB). Both sides run interleaved, several rounds, with the file in the page cache; the
// result is sha256sum's time over ours (above 1: we are faster), as the median and its range.
//
// Usage: game_launcher_sha256_bench [rounds]
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "game-launcher/RuntimeInstaller.h"

namespace {

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <typename F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return seconds(std::chrono::steady_clock::now() - start);
}

std::string sha256sum(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {0};
  size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  constexpr size_t kSize = 193105336;  // the size of the first catalog runtime
  base::testing::ScratchDir dir{"kelto-sha-bench"};
  const std::string file = dir / "archive.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t written = 0; written < kSize;) {
      for (auto& c : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      size_t n = std::min(block.size(), kSize - written);
      out.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  // Warm the page cache and check both sides agree.
  std::string ours = gamelauncher::RuntimeInstaller::sha256(file);
  if (ours != sha256sum(file)) {
    std::fprintf(stderr, "digests differ\n");
    return 1;
  }

  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double theirs = 0, mine = 0;
    // Alternate which side goes first so neither always meets the warmer cache.
    if (r % 2 == 0) {
      theirs = timed([&] { sha256sum(file); });
      mine = timed([&] { gamelauncher::RuntimeInstaller::sha256(file); });
    } else {
      mine = timed([&] { gamelauncher::RuntimeInstaller::sha256(file); });
      theirs = timed([&] { sha256sum(file); });
    }
    ratios.push_back(theirs / mine);
    std::printf("round %d: sha256sum %.3f s, ours %.3f s, ratio %.3f\n", r + 1, theirs, mine, theirs / mine);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("sha256 of %zu bytes, speed relative to sha256sum: median %.3fx (range %.3fx .. %.3fx, %d rounds)\n",
              kSize, ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
  return 0;
}
