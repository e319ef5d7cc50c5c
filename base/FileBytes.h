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

}  // namespace base
