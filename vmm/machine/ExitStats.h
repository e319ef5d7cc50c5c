#pragma once
// Optional exit statistics ("HV_EXITSTATS" = "1"): per-vCPU counters of guest time, exit
// handling time and WFI behaviour, and per-period tables of the devices and system registers
// the guest touches most, printed by a background reporter. One object per machine (the machine
// owns it and its reporter); the layout, the labels and the report text are shared.
//
// Threads: vCPU threads record into the tables under the object's lock; the reporter takes them.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "vmm/machine/MMIODevice.h"

namespace davoz {

struct ExitStats {
  enum class Kind : uint8_t { canceled, vtimer, wfi, wfe, hvc, sysreg, mmio, other };
  static constexpr int kindCount = 8;
  static const char* label(Kind k);
  static std::optional<Kind> kind(unsigned raw);

  struct MMIOKey {
    const void* dev = nullptr;
    uint64_t off = 0;
    bool write = false;
    bool operator==(const MMIOKey&) const = default;
  };
  struct MMIOKeyHash {
    size_t operator()(const MMIOKey& k) const {
      size_t h = std::hash<const void*>()(k.dev);
      h ^= std::hash<uint64_t>()(k.off) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h ^ (k.write ? 0x5bd1e995 : 0);
    }
  };
  struct Entry {
    uint64_t count = 0;
    uint64_t ticks = 0;
  };
  using MMIOTable = std::unordered_map<MMIOKey, Entry, MMIOKeyHash>;
  using SysregTable = std::unordered_map<uint32_t, uint64_t>;
  using LabelTable = std::unordered_map<const void*, std::string>;

  // Counter layout of a vCPU's block.
  enum Index : int {
    kindCountBase = 0,
    kindTimeBase = 8,
    run = 16,
    imm,
    shortWait,
    sleep,
    sleepTime,
    endTok,
    endNudge,
    endPoll,
    endDeadline,
    idleNudge,
    idlePoll,
    wakeLatency,
    wakeLatencyMax,
    timerLate,
    timerLateMax,
    spin,
    spinTime,
    counters  // 33
  };
  using Snapshot = std::array<uint64_t, counters>;

  // One per vCPU; written by its own thread (relaxed), read by the reporter.
  struct Block {
    std::array<std::atomic<uint64_t>, counters> p{};
    uint64_t get(int i) const { return p[i].load(std::memory_order_relaxed); }
    void add(int i, uint64_t v) {
      p[i].store(p[i].load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
    }
    void raise(int i, uint64_t v) {
      if (v > p[i].load(std::memory_order_relaxed)) p[i].store(v, std::memory_order_relaxed);
    }
    Snapshot snapshot() const;
  };

  // The class name without namespaces ("PL011").
  static std::string typeName(const std::type_info& type);
  // A PCI function's label: its name in diagnostics where it has one, else its class name.
  template <typename T>
  static std::string pciLabel(const T& function) {
    if constexpr (requires { function.typeName(); }) return "pci:" + function.typeName();
    else return "pci:" + typeName(typeid(function));
  }

  ExitStats() = default;
  ExitStats(const ExitStats&) = delete;
  ExitStats& operator=(const ExitStats&) = delete;

  void recordMMIO(const MMIODevice& device, uint64_t offset, bool write, uint64_t ticks);
  void recordMMIO(const void* device, const std::function<std::string()>& label, uint64_t offset,
                  bool write, uint64_t ticks);
  void recordSysreg(uint32_t key);
  // The background reporter: one group of lines per period on standard error until released.
  // The destructor wakes it from its sleep and joins it.
  class Reporter {
   public:
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

   private:
    friend struct ExitStats;
    Reporter(ExitStats& stats, std::vector<std::shared_ptr<Block>> blocks, double periodSeconds);
    void run(std::vector<std::shared_ptr<Block>> blocks, double periodSeconds);
    ExitStats& stats_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
  };
  // A reporter over the blocks and these tables every `periodSeconds` when no other reporter of
  // this object runs; else nothing. The caller starts one only with statistics switched on, and
  // releases it before the object.
  std::unique_ptr<Reporter> startReporter(std::vector<std::shared_ptr<Block>> blocks, double periodSeconds);

  // "HV_EXITSTATS_SEC" to seconds (nullptr = absent).
  static double periodFromText(const char* text);

  // The lines of one report period, each ending in a newline. wallT is the wall clock in
  // seconds since 1970, periodSeconds the monotonic time since the previous report.
  static std::string formatReport(double wallT, double periodSeconds,
                                  const std::vector<Snapshot>& now,
                                  const std::vector<Snapshot>& previous, const MMIOTable& mmio,
                                  const SysregTable& sysregs, const LabelTable& labels);

  // Takes the current period's tables, leaving them empty, and a copy of the labels (the
  // reporter's step; tests use it).
  void takeTables(MMIOTable& mmio, SysregTable& sysregs, LabelTable& labels);

 private:
  std::mutex lock_;
  MMIOTable mmio_;
  LabelTable labels_;  // one per device ever recorded; never cleared
  SysregTable sysregs_;
  bool reporterStarted_ = false;
};

}  // namespace davoz
