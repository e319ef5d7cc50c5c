// Feeds FUSE requests to the file server over a small share tree (a writable share with a file,
// a folder, a FIFO and a link to outside; a read-only share; a restricted share). Input: records
// of [op selector u8][node u8][body length u16 LE][body]; selector 0xFF sends the body as a
// whole raw buffer. Every reply must be well-formed; every second request is answered into one
// reply buffer kept for the whole run. After the requests the tables go through a suspend save
// and a restore into a fresh server.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/sharedfs/ShareFS.h"

using namespace davoz;
namespace fsys = std::filesystem;

namespace {

constexpr int kMaxIO = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

const fsys::path& base() {
  static const fsys::path p = [] {
    // One fixed folder, reused by every run, so an exit that skips cleanup leaves one behind
    // at most.
    fsys::path b = fsys::temp_directory_path() / "sharefs-fuzz";
    fsys::create_directories(b / "outside");
    std::ofstream(b / "outside/secret") << "secret";
    std::atexit([] {
      std::error_code ec;
      fsys::remove_all(base(), ec);
    });
    return b;
  }();
  return p;
}

void freshTree() {
  const fsys::path& b = base();
  for (const char* d : {"rw", "ro", "home"}) fsys::remove_all(b / d);
  fsys::create_directories(b / "rw/d");
  fsys::create_directories(b / "ro");
  fsys::create_directories(b / "home/Desktop");
  std::ofstream(b / "rw/a.txt") << "0123456789";
  std::ofstream(b / "rw/d/b.txt") << "b";
  std::ofstream(b / "ro/r.txt") << "r";
  fsys::create_symlink(b / "outside", b / "rw/out");
  ::mkfifo((b / "rw/fifo").c_str(), 0644);
}

std::vector<ShareSpec> specs() {
  const fsys::path& b = base();
  return {ShareSpec("rw", (b / "rw").string(), false), ShareSpec("ro", (b / "ro").string(), true),
          ShareSpec("home", (b / "home").string(), false, std::vector<std::string>{"Desktop"})};
}

uint32_t opcodeFor(uint8_t selector) {
  static const uint32_t ops[] = {1,  2,  3,  4,  5,  6,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                 35, 36, 37, 38, 39, 40, 42, 43, 44, 45, 46, 47, 50, 7,  99};
  return ops[selector % std::size(ops)];
}

void checkReply(const std::optional<std::vector<uint8_t>>& out, std::optional<uint64_t> unique) {
  if (!out) return;
  check(out->size() >= 16 && out->size() <= 16 + kMaxIO + 4096);
  uint32_t len;
  int32_t err;
  uint64_t u;
  std::memcpy(&len, out->data(), 4);
  std::memcpy(&err, out->data() + 4, 4);
  std::memcpy(&u, out->data() + 8, 8);
  check(len == out->size());
  check(err <= 0 && err > -4096);
  check(err == 0 || len == 16);
  if (unique) check(u == *unique);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  freshTree();
  ShareFS server(specs(), kMaxIO, [](const std::string&) {});
  ShareFS::ReplyBuffer replies;
  size_t sent = 0;
  auto handle = [&](std::span<const uint8_t> req) -> std::optional<std::vector<uint8_t>> {
    if (sent++ % 2 == 0) return server.handle(req);
    auto out = server.handle(req, replies);
    if (!out) return std::nullopt;
    return std::vector<uint8_t>(out->begin(), out->end());
  };
  size_t p = 0;
  uint64_t unique = 1;
  while (p + 4 <= size) {
    uint8_t selector = data[p], node = data[p + 1];
    size_t len = data[p + 2] | (size_t{data[p + 3]} << 8);
    p += 4;
    len = std::min(len, size - p);
    std::span<const uint8_t> body(data + p, len);
    p += len;
    if (selector == 0xFF) {
      checkReply(handle(body), std::nullopt);
      continue;
    }
    std::vector<uint8_t> req(40 + len);
    uint32_t total = static_cast<uint32_t>(req.size()), op = opcodeFor(selector);
    uint64_t nodeid = node % 12;
    std::memcpy(req.data(), &total, 4);
    std::memcpy(req.data() + 4, &op, 4);
    std::memcpy(req.data() + 8, &unique, 8);
    std::memcpy(req.data() + 16, &nodeid, 8);
    std::copy(body.begin(), body.end(), req.begin() + 40);
    checkReply(handle(req), unique);
    ++unique;
  }
  if (!server.snapshotBlocker()) {
    StateWriter w;
    server.snapshotSave(w);
    ShareFS fresh(specs(), kMaxIO, [](const std::string&) {});
    StateReader r(w.data, "virtio-fs");
    try {
      fresh.snapshotRestore(r);
      check(fresh.nodes() == server.nodes() && fresh.dirs() == server.dirs());
    } catch (const SuspendError&) {
    }
  }
  return 0;
}
