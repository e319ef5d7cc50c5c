// Arbitrary bytes as a picked disk file: format detection and inspection, as the import
// assistant runs them before converting. Beyond "no crash": only the bytes decide the format
// (the same bytes under an image-like name are detected alike), inspection agrees with
// detection, a raw disk is as large as its file, and every result has a usable block size.
// The input is the sparse-file form of DiskFuzzInput.h, written to a real (sparse) file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/creation/DiskImport.h"
#include "core/creation/fuzz/DiskFuzzInput.h"

namespace fs = std::filesystem;

namespace {

fs::path folder;

void removeFolder() {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "disk detection: %s\n", what);
    std::abort();
  }
}

// Writes the input's file at `path`, as DiskFuzzInput's materialize builds it in memory; false
// when the input has no file.
bool writeFile(const uint8_t* data, size_t size, const fs::path& path, uint64_t& length) {
  using kelto::diskfuzz::le;
  if (size < 8) return false;
  length = le(data, 8) % (kelto::diskfuzz::kMaxFileLength + 1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  bool ok = ::ftruncate(fd, static_cast<off_t>(length)) == 0;
  size_t at = 8;
  while (ok && at + 12 <= size) {
    const uint64_t offset = le(data + at, 8);
    const uint64_t count = std::min<uint64_t>(le(data + at + 8, 4), size - at - 12);
    at += 12;
    if (offset < length) {
      const uint64_t n = std::min(count, length - offset);
      ok = ::pwrite(fd, data + at, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    }
    at += count;
  }
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/disk-detect-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  folder = dir;
  std::atexit(removeFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto;
  const fs::path path = folder / "picked";
  const fs::path named = folder / "picked.qcow2";
  uint64_t length = 0;
  if (!writeFile(data, size, path, length)) return 0;
  std::error_code ec;
  fs::remove(named, ec);
  fs::create_hard_link(path, named, ec);
  std::optional<DiskImageFormat> format;
  try {
    format = DiskImport::detectFormat(path);
  } catch (const DiskImportError&) {
  }
  try {
    const auto again = DiskImport::detectFormat(named);
    check(format == again, "the name changed the format");
  } catch (const DiskImportError&) {
    check(!format, "the name changed whether detection works");
  }
  try {
    const DiskImageInfo info = DiskImport::inspect(path);
    check(format && info.format == *format, "inspection disagrees with detection");
    check(isConvertible(info.format), "a refused format was inspected");
    check(info.blockSize > 0, "no block size");
    if (info.format == DiskImageFormat::raw) check(info.virtualSize == length, "raw size");
  } catch (const DiskImportError&) {
  }
  return 0;
}
