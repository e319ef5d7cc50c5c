// Arbitrary bytes as the start of a disk whose guest system is read: its partition table, table
// entries and file-system headers all come from the input. Beyond "no crash": no read the
// detection asks for wraps around, and the answer depends only on the bytes (asked twice, alike).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/creation/DiskGuestSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [&](uint64_t offset, std::span<uint8_t> into) {
    if (offset + into.size() < offset) {
      std::fprintf(stderr, "disk guest system: a read wrapped around\n");
      std::abort();
    }
    if (offset > size || into.size() > size - offset) return false;
    if (!into.empty()) std::memcpy(into.data(), data + offset, into.size());
    return true;
  };
  const auto first = kelto::DiskGuestSystem::detect(read);
  if (kelto::DiskGuestSystem::detect(read) != first) std::abort();
  return 0;
}
