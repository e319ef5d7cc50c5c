#pragma once
// Adds the NTP-servers option (RFC 2132, option 42) to DHCP offers and acknowledgments on
// their way to the guest, unless they already name time servers.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vmnetd {

namespace DHCPNTPOption {

// The rewritten frame, or nothing when the frame is to be delivered unchanged.
std::optional<std::vector<uint8_t>> inject(std::span<const uint8_t> frame, std::span<const uint8_t> ntp);
// The Internet checksum (RFC 1071).
uint16_t checksum(std::span<const uint8_t> bytes);
std::optional<std::array<uint8_t, 4>> ipv4Bytes(std::string_view text);

}  // namespace DHCPNTPOption

}  // namespace vmnetd
