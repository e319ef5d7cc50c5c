#pragma once
// GUIDs in the mixed-endian byte layout that VHDX and UEFI store: the first group as a
// little-endian 32-bit number, the next two as little-endian 16-bit numbers, the last eight
// bytes as written.
#include <array>
#include <cstdint>
#include <string_view>

namespace kelto {

using GUIDBytes = std::array<uint8_t, 16>;

namespace DiskImport {

// Takes the text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case). Only built-in
// constants are passed; a digit that is not hexadecimal counts as 0.
GUIDBytes guidBytes(std::string_view text);

}  // namespace DiskImport
}  // namespace kelto
