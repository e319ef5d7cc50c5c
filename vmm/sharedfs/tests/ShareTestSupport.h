/*
 * Drives a ShareFS from tests at the level of raw bytes. The round trip is in call: request puts a
 * header in front of a Body, handle answers, and decode splits the answer into a Reply. Tests can
 * then pick fields out of the payload with Reply::at and the offset constants.
 */
#pragma once
// Test support: temporary folders, raw FUSE request buffers and reply decoding.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/sharedfs/FUSE.h"
#include "vmm/sharedfs/ShareFS.h"

namespace davoz::testing {

using TempDir = base::testing::ScratchDir;

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Request body builder.
struct Body {
  FUSE::Writer w;
  Body& u32(uint32_t v) { w.u32(v); return *this; }
  Body& u64(uint64_t v) { w.u64(v); return *this; }
  // Ends the name with a NUL, as FUSE names are on the wire; raw adds none.
  Body& name(const std::string& s) {
    w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    w.bytes(std::vector<uint8_t>{0});
    return *this;
  }
  Body& raw(const std::string& s) {
    w.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    return *this;
  }
  Body& zeros(size_t n) {
    w.bytes(std::vector<uint8_t>(n, 0));
    return *this;
  }
};

inline std::vector<uint8_t> request(FUSE::Op op, uint64_t node, const std::vector<uint8_t>& body,
                                    uint64_t unique = 7, uint32_t uid = 501, uint32_t gid = 20) {
  FUSE::Writer w;
  // The length counts the header too: two fields of 4 bytes, two of 8 and four more of 4 make 40,
  // so a 3-byte body gives 43.
  w.u32(static_cast<uint32_t>(40 + body.size()));
  w.u32(static_cast<uint32_t>(op));
  w.u64(unique);
  w.u64(node);
  w.u32(uid);
  w.u32(gid);
  w.u32(1234);
  w.u32(0);
  w.bytes(body);
  return w.data();
}

struct Reply {
  bool present = false;
  int32_t error = 0;
  uint64_t unique = 0;
  std::vector<uint8_t> payload;
  // Copies instead of casting, since off need not be aligned for T. off plus the size of T must
  // stay within payload.
  template <typename T>
  T at(size_t off) const {
    T v{};
    std::memcpy(&v, payload.data() + off, sizeof v);
    return v;
  }
};

inline Reply decode(const std::optional<std::vector<uint8_t>>& out) {
  Reply r;
  // An absent answer is kept apart from a reply with error 0 through present, which stays false.
  if (!out) return r;
  r.present = true;
  uint32_t len;
  std::memcpy(&len, out->data(), 4);
  std::memcpy(&r.error, out->data() + 4, 4);
  std::memcpy(&r.unique, out->data() + 8, 8);
  if (len != out->size()) std::abort();
  r.payload.assign(out->begin() + 16, out->end());
  return r;
}

inline Reply call(ShareFS& fs, FUSE::Op op, uint64_t node, const Body& body = Body()) {
  return decode(fs.handle(request(op, node, body.w.data())));
}

// Offsets inside fuse_entry_out / fuse_attr_out.
inline constexpr size_t kEntryNode = 0, kEntryAttr = 40;
// These offsets count from the start of the attributes, so in an entry reply the mode is at 40 +
// 60 = 100.
inline constexpr size_t kAttrIno = 0, kAttrSize = 8, kAttrMode = 60, kAttrUID = 68, kAttrGID = 72;

}  // namespace davoz::testing
