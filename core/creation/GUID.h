#pragma once
// GUIDs in the mixed-endian byte layout that VHDX and UEFI store: the first group as a
// little-endian 32-bit number, the next two as little-endian 16-bit numbers, the last eight
// bytes as written.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelto {

using GUIDBytes = std::array<uint8_t, 16>;

namespace GUID {
// The 36-character text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case) to bytes;
// nothing when malformed.
std::optional<GUIDBytes> fromText(std::string_view text);
// Bytes to lower-case text; the empty text unless exactly 16 bytes are given.
std::string toText(std::span<const uint8_t> bytes);
}  // namespace GUID

namespace DiskImport {

// A built-in GUID constant's bytes (the text must be well formed).
GUIDBytes guidBytes(std::string_view text);

}  // namespace DiskImport
}  // namespace kelto
