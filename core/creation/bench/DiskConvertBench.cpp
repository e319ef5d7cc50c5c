// Conversion throughput of qcow2 (plain and compressed) and VHDX (32 MiB blocks) images into
// sparse raw images, against `qemu-img convert -O raw` of the same files (its defaults: sparse
// output, zero detection, one coroutine pipeline). Both sides end with the output on disk: ours
// syncs, and qemu-img's output (it does not flush by default) is fsynced inside its timing. The
// source is in the page cache for both. Both sides run interleaved, several rounds; prints the
// median MB/s of each and the median ratio with its range.
// Usage: DiskConvertBench [size-in-MiB (default 1024)] [scratch folder (default /tmp)] [rounds
//        (default 5)] [only images whose name contains this text]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/testing/PeerRounds.h"
#include "core/creation/DiskImport.h"

namespace fs = std::filesystem;

namespace {

bool run(const std::string& command) {
  int status = std::system((command + " >/dev/null").c_str());
  if (status != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return status == 0;
}

void syncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Three quarters data that deflate halves (16 distinct byte values), one quarter zeros, in 1 MiB
// stretches, like a used guest disk.
bool writeSource(const fs::path& path, uint64_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  std::vector<uint64_t> chunk(1 << 17);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (uint64_t at = 0; at < size; at += 1 << 20) {
    if ((at >> 20) % 4 == 3) {
      std::fill(chunk.begin(), chunk.end(), 0);
    } else {
      for (auto& word : chunk) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        word = (state & 0x0F0F0F0F0F0F0F0Full) | 0x4040404040404040ull;
      }
    }
    std::fwrite(chunk.data(), 8, chunk.size(), out);
  }
  return std::fclose(out) == 0;
}

double seconds(uint64_t from) { return static_cast<double>(base::hostTicks() - from) / 1e9; }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path scratch = fs::path(argc > 2 ? argv[2] : "/tmp") / "kelto-disk-bench";
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const uint64_t size = mib << 20;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const std::string only = argc > 4 ? argv[4] : "";
  const fs::path raw = scratch / "source.raw";
  std::printf("preparing %llu MiB images in %s\n", static_cast<unsigned long long>(mib),
              scratch.c_str());
  if (!writeSource(raw, size)) return 1;

  struct Image {
    const char* name;
    const char* format;
    std::string options;
  };
  const Image images[] = {{"qcow2", "qcow2", ""},
                          {"qcow2-compressed", "qcow2", "-c"},
                          {"vhdx-32M", "vhdx", "-o subformat=dynamic,block_size=33554432"}};
  for (const Image& image : images) {
    if (std::string(image.name).find(only) == std::string::npos) continue;
    const fs::path file = scratch / (std::string(image.name) + "." + image.format);
    if (!run("qemu-img convert -f raw -O " + std::string(image.format) + " " + image.options + " " +
             raw.string() + " " + file.string())) {
      return 1;
    }
    const fs::path out = scratch / "out.raw";
    const double bytes = static_cast<double>(size);
    bool failed = false;
    auto ours = [&] {
      fs::remove(out);
      uint64_t start = base::hostTicks();
      try {
        kelto::DiskImport::convert(file, out, false);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "conversion failed: %s\n", error.what());
        failed = true;
      }
      double rate = bytes / seconds(start);
      fs::remove(out);
      return rate;
    };
    auto theirs = [&] {
      fs::remove(out);
      uint64_t start = base::hostTicks();
      if (!run("qemu-img convert -O raw " + file.string() + " " + out.string())) failed = true;
      syncFile(out);
      double rate = bytes / seconds(start);
      fs::remove(out);
      return rate;
    };
    auto r = base::testing::peerRounds(rounds, ours, theirs);
    if (failed) return 1;
    base::testing::printRounds(image.name, r, "MB/s", 1e6);
    fs::remove(file);
  }
  fs::remove_all(scratch);
  return 0;
}
