#pragma once
// Whole-file replacement that never leaves a half-written file in place: the data goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over the target. An
// existing target keeps its permission bits.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Throws std::system_error on failure; the temporary file is removed and the target untouched.
void writeFileAtomically(const std::string& path, std::span<const uint8_t> data,
                         unsigned defaultMode = 0644);
void writeFileAtomically(const std::string& path, std::string_view text,
                         unsigned defaultMode = 0644);

}  // namespace base
