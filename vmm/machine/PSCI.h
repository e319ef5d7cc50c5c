#pragma once
// The PSCI 1.0 decision function: given the guest's x0..x3, the calling vCPU and the power state
// of every vCPU, says what the call site must do. Pure; the call site holds the SMP lock around
// the decision and applies it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace davoz {

struct PSCI {
  static constexpr uint32_t version = 0x84000000;
  static constexpr uint32_t cpuSuspend32 = 0x84000001;
  static constexpr uint32_t cpuSuspend64 = 0xC4000001;
  static constexpr uint32_t cpuOff = 0x84000002;
  static constexpr uint32_t cpuOn32 = 0x84000003;
  static constexpr uint32_t cpuOn64 = 0xC4000003;
  static constexpr uint32_t affinityInfo32 = 0x84000004;
  static constexpr uint32_t affinityInfo64 = 0xC4000004;
  static constexpr uint32_t migrateInfoType = 0x84000006;
  static constexpr uint32_t migrateInfoType64 = 0xC4000006;
  static constexpr uint32_t systemOff = 0x84000008;
  static constexpr uint32_t systemReset = 0x84000009;
  static constexpr uint32_t features = 0x8400000A;

  static constexpr uint32_t supported[] = {version,        cpuSuspend32,    cpuSuspend64,
                                           cpuOff,         cpuOn32,         cpuOn64,
                                           affinityInfo32, affinityInfo64,  migrateInfoType,
                                           migrateInfoType64, systemOff,    systemReset,
                                           features};

  static constexpr int64_t success = 0;
  static constexpr int64_t notSupported = -1;
  static constexpr int64_t invalidParameters = -2;
  static constexpr int64_t denied = -3;
  static constexpr int64_t alreadyOn = -4;
  static constexpr int64_t onPending = -5;

  // The raw values are the AFFINITY_INFO answers.
  enum class PowerState : int { on = 0, off = 1, onPending = 2 };
  static std::optional<PowerState> powerState(int raw);

  struct Action {
    enum class Kind { ret, cpuOn, cpuOff, suspend, systemOff, systemReset };
    Kind kind = Kind::ret;
    int64_t value = 0;  // ret
    int target = 0;     // cpuOn
    uint64_t entry = 0;
    uint64_t context = 0;

    static Action ret(int64_t v) { return {Kind::ret, v, 0, 0, 0}; }
    static Action cpuOnAction(int target, uint64_t entry, uint64_t context) {
      return {Kind::cpuOn, 0, target, entry, context};
    }
    static Action of(Kind k) { return {k, 0, 0, 0, 0}; }
    bool operator==(const Action&) const = default;
    // "ret(-3)", "cpuOn(target: 1, entry: 1073741824, context: 0)", "systemOff", ...
    std::string toString() const;
  };

  static Action dispatch(uint64_t fn, uint64_t x1, uint64_t x2, uint64_t x3, int caller,
                         std::span<const PowerState> states);
  static uint64_t affinity(int cpu) { return static_cast<uint64_t>(cpu) & 0xFFFF; }
  // Nothing when Aff2 or Aff3 is set or the index is not below cpuCount.
  static std::optional<int> index(uint64_t mpidr, int cpuCount);
};

}  // namespace davoz
