#pragma once
// The device access log of "HV_MMIOLOG": counts guest loads and stores by direction and address
// and, at most every two seconds, gives one line with the busiest eight, so that a guest polling
// a register shows up without a line per access.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/Clock.h"

namespace davoz {

class MMIOAccessLog {
 public:
  explicit MMIOAccessLog(base::Clock& clock) : clock_(clock) {}
  MMIOAccessLog(const MMIOAccessLog&) = delete;
  MMIOAccessLog& operator=(const MMIOAccessLog&) = delete;

  // Counts one access. When more than two seconds have passed since the last report (or since
  // the first access), returns the report, "mmio: W a000010=3 R a000000=1" (highest counts first,
  // without a newline), and starts counting afresh. Any thread.
  std::optional<std::string> note(uint64_t ipa, bool write);

 private:
  base::Clock& clock_;
  std::mutex lock_;
  std::unordered_map<std::string, uint64_t> counts_;
  std::optional<uint64_t> lastReport_;  // taken at the first access
};

}  // namespace davoz
