#pragma once
// What a run boots when its arguments name nothing: the UEFI mode's firmware files and the Linux
// mode's kernel command line. A suspend's identity records them as well, so they sit below both
// the boot modes and the suspend code.
#include <string>

namespace pivla {

inline constexpr const char* defaultUEFICode = "/usr/share/AAVMF/AAVMF_CODE.fd";
inline constexpr const char* defaultUEFIVars = "/usr/share/AAVMF/AAVMF_VARS.fd";

// The early console is the board's UART, wherever the map puts it.
std::string defaultLinuxCmdline();

}  // namespace pivla
