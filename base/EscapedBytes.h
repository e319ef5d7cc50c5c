#pragma once
// Byte strings (paths above all) carried through text that must be valid UTF-8, such as JSON,
// without losing a byte. Well-formed UTF-8 passes unchanged; each byte outside a well-formed
// sequence, and NUL itself, becomes NUL followed by two lower-case hex digits. A POSIX path never
// holds NUL, so a reader that does not unescape gets a path that names no file, never another one.
#include <optional>
#include <string>
#include <string_view>

namespace base::escapedbytes {

// Valid UTF-8 for any input.
std::string escape(std::string_view bytes);
// The bytes `escape` was given; nothing when a NUL is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view text);

}  // namespace base::escapedbytes
