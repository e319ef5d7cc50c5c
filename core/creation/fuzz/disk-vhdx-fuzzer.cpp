// Opens arbitrary bytes as a VHDX image and reads its blocks as a conversion would. Unless the
// input asks otherwise, the header and region-table checksums are made valid first.
#include <unistd.h>

#include <vector>

#include "core/creation/CRC32C.h"
#include "core/creation/VHDXReader.h"
#include "core/creation/fuzz/DiskFuzzInput.h"

namespace {

void fixChecksums(kelto::SourceFile& file) {
  const struct {
    uint64_t offset;
    size_t length;
  } structures[] = {{65536, 4096}, {131072, 4096}, {196608, 65536}, {262144, 65536}};
  for (const auto& s : structures) {
    if (file.size() < s.offset + s.length) continue;
    std::vector<uint8_t> bytes(s.length);
    if (::pread(file.fd(), bytes.data(), s.length, static_cast<off_t>(s.offset)) !=
        static_cast<ssize_t>(s.length)) {
      continue;
    }
    std::fill(bytes.begin() + 4, bytes.begin() + 8, 0);
    uint32_t crc = kelto::DiskImport::crc32c(bytes);
    uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                     static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    if (::pwrite(file.fd(), le, 4, static_cast<off_t>(s.offset + 4)) != 4) continue;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelto::diskfuzz::run<kelto::VHDXReader>(data, size, fixChecksums);
}
