#pragma once
// The suspend image ("state.bin"): machine identity, a free-text info string and one
// checksummed section per part of the machine, with a checksum over the whole file.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace davoz {

struct SuspendImage {
  struct Section {
    std::string tag;
    uint32_t version = 0;
    std::vector<uint8_t> payload;
    bool operator==(const Section&) const = default;
  };

  static constexpr std::array<uint8_t, 8> magic = {'K', 'E', 'L', 'T', 'O', 'S', 'U', 'S'};
  static constexpr uint32_t formatVersion = 1;
  // The largest state file a resume reads: device state, never guest RAM, is far below it.
  static constexpr uint64_t maxStateBytes = uint64_t(1) << 30;

  std::string topology;
  std::string info;
  std::vector<Section> sections;

  bool operator==(const SuspendImage&) const = default;

  std::vector<uint8_t> encode() const;
  // SuspendError for anything but a complete, intact image of this format.
  static SuspendImage decode(std::span<const uint8_t> file);
  // The first section with this tag, or nullptr.
  const Section* section(const std::string& tag) const;
};

}  // namespace davoz
