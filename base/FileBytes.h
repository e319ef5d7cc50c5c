#pragma once
// A whole file read into memory with one allocation and large reads: firmware images, kernels
// and suspend images are tens of MiB, where a byte-at-a-time stream read costs seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {

// The file's bytes, or nothing when it cannot be opened or read to its end.
std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path);

// A file some other process may have put in place (a bundle's files): read only when it is a
// regular file (a symbolic link to one is followed) of at most `maxBytes`. The open never
// blocks, so a named pipe planted there is refused at once instead of waiting for a writer, and
// a device or a growing file never fills memory.
struct RegularFile {
  enum class Status { ok, missing, notRegular, tooLarge, unreadable };
  Status status = Status::unreadable;
  std::vector<uint8_t> bytes;  // ok only
  int error = 0;               // missing, unreadable: the errno
  uint64_t size = 0;           // tooLarge: the size seen
  bool ok() const { return status == Status::ok; }
  // Why it was not read, in the runner's words: "yok", "düzenli dosya değil",
  // "çok büyük (<size> bayt, en çok <max>)" or the system's error text.
  std::string reason(uint64_t maxBytes) const;
};
RegularFile readRegularFile(const std::string& path, uint64_t maxBytes);

// Opens `path` read-only without blocking and keeps it only when it is a regular file: the
// descriptor (close-on-exec, blocking again), or -1 with errno set (EINVAL for a file that is
// not regular).
int openRegularFile(const std::string& path);

}  // namespace base
