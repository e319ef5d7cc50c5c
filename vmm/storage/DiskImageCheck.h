#pragma once
// What a disk device accepts as its image: a regular file or a block device holding at least one
// of the device's blocks. A FIFO, a character device such as /dev/zero, or a file shorter than a
// block would become a disk of no size, on which the guest boots without its disk and the
// firmware ends in its shell with no word why.
#include <cstdint>
#include <optional>
#include <string>

namespace davoz {

namespace DiskImageCheck {

// Why the image at `path` cannot be a disk of `blockSize`-byte blocks, or nothing. It looks at
// the path before anything opens it, so that a FIFO never blocks the open.
std::optional<std::string> problem(const std::string& path, uint64_t blockSize);

// The size in bytes of an open regular file or block device; 0 when it cannot be read.
uint64_t sizeOf(int fd);

}  // namespace DiskImageCheck

}  // namespace davoz
