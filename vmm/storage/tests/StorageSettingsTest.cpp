// The disk devices' settings as the runner's variables give them.
#include "vmm/storage/StorageSettings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace davoz {
namespace {

// The cases pass their own map, so the process environment plays no part. The value is compared as
// exact text: " 0" with a leading space leaves async I/O on, as do an empty and an absent
// variable.
TEST(StorageSettings, AsyncIOIsOffOnlyForExactlyZero) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
  } cases[] = {
      {{}, true},
      {{{"HV_NVME_ASYNC", "0"}}, false},
      {{{"HV_NVME_ASYNC", "1"}}, true},
      {{{"HV_NVME_ASYNC", ""}}, true},
      {{{"HV_NVME_ASYNC", "off"}}, true},
      {{{"HV_NVME_ASYNC", " 0"}}, true},
      {{{"PATH", "/bin"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageSettings::fromEnvironment(c.env).asyncIO, c.enabled);
}

// The comparison is on text, not on the number: "00" keeps warming on, and a "0" under another
// variable's name has no effect.
TEST(StorageSettings, OnlyZeroTurnsCloneWarmingOff) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
  } cases[] = {
      {{}, true},
      {{{"HV_DISK_WARMUP", "0"}}, false},
      {{{"HV_DISK_WARMUP", "1"}}, true},
      {{{"HV_DISK_WARMUP", ""}}, true},
      {{{"HV_DISK_WARMUP", "false"}}, true},
      {{{"HV_DISK_WARMUP", "00"}}, true},
      {{{"OTHER", "0"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(StorageSettings::fromEnvironment(c.env).cloneWarmup, c.enabled);
}

}  // namespace
}  // namespace davoz
