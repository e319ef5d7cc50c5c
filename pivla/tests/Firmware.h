#pragma once
// Debian's arm64 UEFI firmware (qemu-efi-aarch64): the code and the variable-store template.

namespace pivla::testing {

inline constexpr const char* kCode = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr const char* kVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

}  // namespace pivla::testing
