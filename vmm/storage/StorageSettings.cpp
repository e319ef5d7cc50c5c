#include "vmm/storage/StorageSettings.h"

#include <charconv>
#include <string_view>

namespace davoz {

namespace {

// The zero-based number of I/O queue pairs granted for the variable's text: one less than a whole
// number of queues (a leading "+" allowed), 0 below two, 14 from sixteen up, 0 for anything else.
uint32_t grantedQueues(const char* value) {
  if (!value) return 0;
  std::string_view text(value);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  if (n < 2) return 0;
  if (n >= 16) return 14;
  return static_cast<uint32_t>(n - 1);
}

}  // namespace

StorageSettings StorageSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  StorageSettings s;
  // Warming is off exactly for "0".
  auto warmup = env.find("HV_DISK_WARMUP");
  s.cloneWarmup = warmup == env.end() || warmup->second != "0";
  // Asynchronous disk I/O is on unless the variable is exactly "0".
  auto async = env.find("HV_NVME_ASYNC");
  s.asyncIO = async == env.end() || async->second != "0";
  auto queues = env.find("HV_NVME_QUEUES");
  s.nvmeQueues = grantedQueues(queues == env.end() ? nullptr : queues->second.c_str());
  return s;
}

}  // namespace davoz
