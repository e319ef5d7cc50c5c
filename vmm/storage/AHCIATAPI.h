#pragma once
// The command set of the DVD-ROM drive behind the AHCI port: which ATA commands it accepts, its
// IDENTIFY PACKET DEVICE data, and the answer to each ATAPI packet. Pure functions of the packet
// and the medium size; the controller moves the answers into guest memory and does the reads.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace davoz::ahci {

inline constexpr uint32_t kSectorSize = 2048;

// Answer with these bytes (cut to the guest's buffers; allocation lengths are not applied).
struct ATAPIData {
  std::vector<uint8_t> bytes;
  bool operator==(const ATAPIData&) const = default;
};
// Read `count` sectors from `sector`, already checked against the medium.
struct ATAPIRead {
  uint64_t sector = 0;
  uint64_t count = 0;
  bool operator==(const ATAPIRead&) const = default;
};
// Abort the command (unknown opcode, out-of-range read).
struct ATAPIFail {
  bool operator==(const ATAPIFail&) const = default;
};
using ATAPIReply = std::variant<ATAPIData, ATAPIRead, ATAPIFail>;

// The reply to a 12-byte packet for a medium of `sectors` 2048-byte sectors.
ATAPIReply atapiCommand(std::span<const uint8_t, 12> cdb, uint64_t sectors);

// ATA commands that succeed without data (NOP, resets, power and cache management).
bool ataSucceedsWithoutData(uint8_t command);

// 256 little-endian words.
std::array<uint8_t, 512> identifyPacketDevice();

// A READ TOC address: MSF (0, minutes, seconds, frames of address + 150 frames) or a
// big-endian LBA.
std::array<uint8_t, 4> tocAddress(uint64_t address, bool msf);

}  // namespace davoz::ahci
