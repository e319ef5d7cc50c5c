#pragma once
// Header of an uncompressed arm64 Linux kernel Image.
#include <cstdint>
#include <span>

namespace davoz::LinuxImage {

struct Header {
  uint64_t textOffset = 0;  // load offset from the start of RAM
  uint64_t imageSize = 0;   // memory the kernel occupies from its load address
  bool operator==(const Header&) const = default;
};

// "ARMd" at byte 56, little-endian.
inline constexpr uint32_t magic = 0x644D5241;

// Throws HVError (guest) for a file too short for the header or without the magic (a
// compressed kernel, for example). An image_size of 0 becomes the file length.
Header parse(std::span<const uint8_t> kernel);

}  // namespace davoz::LinuxImage
