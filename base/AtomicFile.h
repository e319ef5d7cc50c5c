#pragma once
// Whole-file replacement that never leaves a half-written file in place: the data goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over the target. An
// existing target keeps its permission bits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// `toDisk` flushes the file and the rename before returning. A file that only says what a
// running process is doing (its pid, its record among the running VMs) means nothing after a
// crash of the machine, so it is replaced with `none`: still never seen half-written, but not
// waited for, which at start-up on a busy disk is tens of milliseconds.
enum class Flush { toDisk, none };

// Throws std::system_error on failure; the temporary file is removed and the target untouched.
void writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                         unsigned defaultMode = 0644, Flush flush = Flush::toDisk);
void writeFileAtomically(const std::string& path, std::string_view text,
                         unsigned defaultMode = 0644, Flush flush = Flush::toDisk);

}  // namespace base
