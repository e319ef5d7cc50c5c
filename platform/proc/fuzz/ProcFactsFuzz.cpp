// Another process's /proc files: its stat line (the command name is the process's own choice
// and may hold blanks, parentheses and newlines) and its environment block. The first byte picks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/proc/ProcFacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto line = proc::parseStat(text)) {
      if (line->cpuTicks) (void)proc::tickSeconds(*line->cpuTicks);
    }
  } else {
    for (const auto& [name, value] : proc::parseEnvironBlock(text)) {
      // A name ends at the first '=' of its entry.
      if (name.find('=') != std::string::npos) std::abort();
    }
  }
  return 0;
}
