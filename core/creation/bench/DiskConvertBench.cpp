// Conversion throughput of qcow2 (plain and compressed) and VHDX (32 MiB blocks) images into
// sparse raw images, against `qemu-img convert -O raw` of the same files (its defaults: sparse
// output, zero detection, 8 requests in flight, no flush at the end). Both sides end with the
// output on disk: ours syncs, and qemu-img's output is fsynced inside its timing. qemu-img is
// started directly (no shell), so its share of process start-up is only its own.
// Both sides start from the same state: the source images are written back and read once before
// the rounds, so both read them from the page cache and no writeback of the set-up competes with
// a side; each side's output is removed and the file system synced outside the timing, so the
// freed blocks (discarded on a file system mounted with discard) are settled before the next
// side starts. Both sides run interleaved, several rounds; prints the median MB/s of each and
// the median ratio with its range. The scratch folder's disk is shared with the rest of the
// machine: use enough rounds for a stable median.
// Usage: DiskConvertBench [size-in-MiB (default 1024)] [scratch folder (default /tmp)] [rounds
//        (default 9)] [only images whose name contains this text]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Runs a program without a shell, its standard output discarded.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int status = -1;
  if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok) {
    std::string command;
    for (const std::string& arg : args) command += (command.empty() ? "" : " ") + arg;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
  }
  return ok;
}

void syncFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Writes back everything dirty on the scratch file system, including the journal commit that
// frees a removed file's blocks.
void syncFileSystem(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

// Reads the file once so that both sides find it in the page cache.
void warm(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<uint8_t> buffer(8 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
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
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 9;
  const std::string only = argc > 4 ? argv[4] : "";
  const fs::path raw = scratch / "source.raw";
  std::printf("preparing %llu MiB images in %s\n", static_cast<unsigned long long>(mib),
              scratch.c_str());
  if (!writeSource(raw, size)) return 1;
  syncFileSystem(scratch);

  struct Image {
    const char* name;
    const char* format;
    std::vector<std::string> options;
  };
  const Image images[] = {{"qcow2", "qcow2", {}},
                          {"qcow2-compressed", "qcow2", {"-c"}},
                          {"vhdx-32M", "vhdx", {"-o", "subformat=dynamic,block_size=33554432"}}};
  for (const Image& image : images) {
    if (std::string(image.name).find(only) == std::string::npos) continue;
    const fs::path file = scratch / (std::string(image.name) + "." + image.format);
    std::vector<std::string> make = {"qemu-img", "convert", "-f", "raw", "-O", image.format};
    for (const std::string& option : image.options) make.push_back(option);
    make.insert(make.end(), {raw.string(), file.string()});
    if (!run(make)) return 1;
    syncFileSystem(scratch);
    warm(file);
    const fs::path out = scratch / "out.raw";
    auto settle = [&] {
      fs::remove(out);
      syncFileSystem(scratch);
    };
    const double bytes = static_cast<double>(size);
    bool failed = false;
    auto ours = [&] {
      settle();
      uint64_t start = base::hostTicks();
      try {
        kelto::DiskImport::convert(file, out, false);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "conversion failed: %s\n", error.what());
        failed = true;
      }
      return bytes / seconds(start);
    };
    auto theirs = [&] {
      settle();
      uint64_t start = base::hostTicks();
      if (!run({"qemu-img", "convert", "-O", "raw", file.string(), out.string()})) failed = true;
      syncFile(out);
      return bytes / seconds(start);
    };
    auto r = base::testing::peerRounds(rounds, ours, theirs);
    if (failed) return 1;
    base::testing::printRounds(image.name, r, "MB/s", 1e6);
    fs::remove(file);
  }
  fs::remove_all(scratch);
  return 0;
}
