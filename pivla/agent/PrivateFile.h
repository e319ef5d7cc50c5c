#pragma once
// Files written where another process chose the path (exec results, screenshots and their error
// notes): the bytes go to a side file created afresh, mode 0600, without following a symbolic
// link, and land under the final name by rename, so a link planted at either name is replaced,
// never written through, and a reader never sees half a file.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pivla {

enum class PrivateWrite { written, notWritten, notRenamed };

// Writes `data` to `path` + `sideSuffix`, then renames it to `path`. On a failure the side file
// is removed and the final name left as it was.
PrivateWrite writePrivateFile(const std::string& path, std::span<const uint8_t> data,
                              const std::string& sideSuffix = ".part");
PrivateWrite writePrivateFile(const std::string& path, std::string_view text,
                              const std::string& sideSuffix = ".part");

}  // namespace pivla
