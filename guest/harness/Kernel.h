#pragma once
// The kernel services a guest driver calls, played over emulated guest RAM: pool and contiguous
// memory are carved out of the guest's RAM so every physical address the driver hands a device
// is a real guest-physical address the device DMAs from. One Kernel is current at a time (the
// driver's calls are plain C functions); it counts what it hands out so a test can demand that
// teardown leaks nothing.
//
// Threading: every member is safe from any thread; the interrupt and DPC threads of the display
// kernel call in while test threads do.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "guest/harness/KernelMdls.h"
#include "guest/harness/KernelObjects.h"
#include "guest/harness/KernelTimers.h"
#include "guest/include/kwdm/KernelTypes.h"
#include "vmm/machine/MMIODevice.h"

namespace guestharness {

// A stopped system: thrown out of KeBugCheckEx so the test sees the four parameters.
struct BugCheck : std::runtime_error {
  BugCheck(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
  uint32_t code;
  uint64_t p[4];
};

// Four characters read as a little-endian word, as bug-check site tags are; tests build the
// parameters they expect with it.
constexpr uint64_t tag4(const char (&s)[5]) {
  return uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[1])) << 8 | uint64_t(uint8_t(s[2])) << 16 |
         uint64_t(uint8_t(s[3])) << 24;
}

struct DebugLine {
  uint32_t component = 0, level = 0;
  std::string text;
};

struct RegistryValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const RegistryValue&) const = default;
  static RegistryValue dword(uint32_t v);
  static RegistryValue string(const std::string& ascii);  // UTF-16 with its terminator
};

// A range of driver-visible addresses whose loads and stores go to a device.
struct RegisterWindow {
  std::function<uint64_t(uint64_t offset, int size)> read;
  std::function<void(uint64_t offset, int size, uint64_t value)> write;
};

class Kernel {
 public:
  // Memory comes from [base, base + size) of `memory`.
  Kernel(davoz::GuestMemory& memory, uint64_t base, uint64_t size);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  static Kernel& current();

  // Memory.
  void* allocate(size_t size, size_t align);
  void release(void* p);
  std::optional<uint64_t> physical(const void* p) const;
  void* virtualOf(uint64_t gpa, size_t length) const;
  size_t liveAllocations() const;
  // The next `n` pool or contiguous allocations fail (failure injection).
  void failAllocations(int n) { failAllocations_ = n; }

  // Register windows: the returned address is reserved and never backed, so a driver that
  // bypasses the register accessors faults at once.
  void* mapRegisters(uint64_t length, RegisterWindow window);
  void unmapRegisters(void* va);
  size_t liveRegisterMappings() const;  // tests demand zero after removal
  bool registerAccess(const volatile void* p, int size, uint64_t* value, bool write);

  // Fake processes: each has an id and its own writable user ranges. Driver calls act for the
  // current process of the calling thread (process 4, the system, unless a test switches).
  void addUserRange(uint32_t process, void* p, size_t n);
  void removeUserRange(uint32_t process, void* p);
  bool isUserWritable(uint32_t process, const void* p, size_t n) const;
  static void setCurrentProcess(uint32_t process);
  static uint32_t currentProcess();
  // Process objects are what PsGetCurrentProcess gives; references a driver takes on them are
  // counted per process until given back (tests demand none left after removal).
  static PVOID processObject(uint32_t process);
  static std::optional<uint32_t> processOf(const void* object);
  void referenceProcess(uint32_t process);
  bool dereferenceProcess(uint32_t process);  // false: no reference was held
  int processReferences() const;

  // Threads: thread objects alive (running, or held by a handle or reference). The objects,
  // handles, waits and their failure injection are `objects()`.
  int liveThreads() const { return objects_.liveThreads(); }
  // KeSetPriorityThread calls, recorded for tests: the priority, and whether a system thread
  // (not the caller of the DDI) set it.
  struct PrioritySet {
    KPRIORITY priority;
    bool systemThread;
  };
  void recordPriority(PrioritySet p);
  std::vector<PrioritySet> prioritiesSet() const;

  // Registry: one driver key per device object.
  std::map<std::string, RegistryValue>& registry() { return registry_; }
  std::mutex& registryLock() { return registryLock_; }
  bool failRegistryOpen = false;
  int openKeys = 0;
  // Values written by absolute path (RtlWriteRegistryValue): "path\\name" → value; tests read
  // one back with `absoluteValue`.
  std::map<std::string, RegistryValue> absoluteRegistry;
  std::optional<RegistryValue> absoluteValue(const std::string& path, const std::string& name);

  // I/O-space mappings of device memory, answered by the display kernel when one is current.
  std::function<void*(uint64_t pa, size_t length)> mapIo;
  std::function<bool(void* va)> unmapIo;

  // Named events created by drivers: name → user-wait-only (guarded by the registry lock).
  std::map<std::string, bool> namedEvents;

  // Diagnostics: drivers print, assert and stop the system through the C entry points; tests
  // read the lines, assertions and bug checks back (the clear calls are for fuzz harnesses).
  void print(uint32_t component, uint32_t level, std::string text);
  // Forgets the lines printed so far: a harness that runs without end keeps only each input's.
  void clearLines();
  std::vector<DebugLine> lines() const;
  bool sawLine(const std::string& fragment) const;
  void assertion(std::string text);
  std::vector<std::string> assertions() const;
  void clearAssertions();  // as clearLines, for a harness that runs without end
  void recordBugCheck(const BugCheck& b);
  std::vector<BugCheck> bugChecks() const;
  bool debuggerAttached = false;
  std::atomic<int> breakpoints{0};

  // Timers, kernel DPC objects and the system clock.
  KernelTimers& timers() { return timers_; }
  // Memory descriptor lists, their locks and system mappings.
  KernelMdls& mdls() { return mdls_; }
  // Events, system threads, handles and waits.
  KernelObjects& objects() { return objects_; }

  // Set by the display kernel: waits until its DPC thread is idle.
  std::function<void()> flushDpcs;

 private:
  mutable std::mutex priorityLock_;
  std::vector<PrioritySet> priorities_;
  davoz::GuestMemory& memory_;
  uint64_t base_, size_;
  uint8_t* host_ = nullptr;
  mutable std::mutex memLock_;
  // The pool's bookkeeping keeps its nodes for reuse (under memLock_): allocations that split and
  // merge free blocks then take no heap memory once the pool has been that fragmented, so a long
  // fuzz run's churn does not look like growth to libFuzzer's leak check after each input.
  std::pmr::unsynchronized_pool_resource nodes_;
  std::pmr::map<uint64_t, uint64_t> free_{&nodes_};  // offset → length
  std::pmr::map<uint64_t, uint64_t> used_{&nodes_};  // offset → length
  std::atomic<int> failAllocations_{0};

  struct Window {
    uint64_t length;
    RegisterWindow access;
  };
  mutable std::mutex windowLock_;
  std::map<uintptr_t, Window> windows_;

  mutable std::mutex userLock_;
  std::map<uint32_t, std::map<uintptr_t, size_t>> userRanges_;
  std::map<uint32_t, int> processRefs_;  // guarded by userLock_
  std::mutex registryLock_;
  std::map<std::string, RegistryValue> registry_;

  KernelTimers timers_;
  KernelMdls mdls_{*this};

  mutable std::mutex diagLock_;
  std::vector<DebugLine> lines_;
  std::vector<std::string> assertions_;
  std::vector<BugCheck> bugChecks_;
  // Last: its threads may still call into everything above until it has joined them.
  KernelObjects objects_{*this, timers_};
};

// The IRQL of the calling thread; the display kernel raises it around ISRs and DPCs.
void setCurrentIrql(KIRQL irql);

// Windows-style format ("%I64x", "%ws") in vsnprintf's terms.
std::string formatWindows(const char* format, va_list args);

}  // namespace guestharness
