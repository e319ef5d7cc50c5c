#pragma once
// The runner's tool and self-test modes: "gicinfo", "gic", "mkdisk" and "basic".
#include <cstdint>
#include <string>
#include <vector>

namespace pivla {

// Each returns the process exit status.
int runGICInfo();
int runMkdisk(const std::vector<std::string>& args);
int runGICSelfTest();
int runBasicSelfTest();

// Bytes decoded as UTF-8 (invalid sequences replaced by U+FFFD) and shown as a quoted, escaped
// string literal: "Hi\n".
std::string quotedLiteral(const std::vector<uint8_t>& bytes);

}  // namespace pivla
