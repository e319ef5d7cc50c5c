#pragma once
// The firmware images Debian's qemu-efi-aarch64 installs, which the board tests boot.

namespace davoz::assemblytest {

inline constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

}  // namespace davoz::assemblytest
