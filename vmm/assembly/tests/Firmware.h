#pragma once
// The firmware images Debian's qemu-efi-aarch64 installs, which the board tests boot.

namespace davoz::assemblytest {

inline constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";
// Formatted (with the secure-boot keys); the plain store above is erased flash.
inline constexpr const char* kFormattedVars = "/usr/share/AAVMF/AAVMF_VARS.ms.fd";

}  // namespace davoz::assemblytest
