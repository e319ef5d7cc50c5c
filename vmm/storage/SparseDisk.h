#pragma once
// A new, empty raw disk image for a machine whose disk does not exist yet.
#include <cstdint>
#include <string>

namespace davoz {

struct SparseDisk {
  // A sparse raw image of `gigabytes` GiB when nothing exists at the path (anything there,
  // whatever it is, is left alone). Throws HVError::guest; a failed creation leaves no file.
  static void create(const std::string& path, int64_t gigabytes);
};

}  // namespace davoz
