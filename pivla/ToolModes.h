#pragma once
// The runner's tool and self-test modes: "gicinfo", "gic", "mkdisk" and "basic".
#include <cstdint>
#include <string>
#include <vector>

#include "vmm/machine/MonitorSettings.h"

namespace pivla {

// Each returns the process exit status; the machines they make follow `monitor`.
int runGICInfo(const davoz::MonitorSettings& monitor);
int runMkdisk(const std::vector<std::string>& args);
int runGICSelfTest(const davoz::MonitorSettings& monitor);
int runBasicSelfTest(const davoz::MonitorSettings& monitor);

// Bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD) and shown as a quoted, escaped
// string literal: "Hi\n".
std::string quotedLiteral(const std::vector<uint8_t>& bytes);

}  // namespace pivla
