// Test controls of the stand-in: failure injection, the instruction counter switch and the
// log of interrupts raised by devices.
#include <mutex>
#include <string>
#include <vector>

#include "platform/hypervisor/CodeBuffer.h"
#include "platform/hypervisor/Vm.h"

namespace hypervisor {

namespace {

struct Injection {
  std::string call;
  hv_return_t code;
  // Empty matches every use of the call; a set value matches only a use that passes an equal one,
  // so it never matches a call made without an argument.
  std::optional<uint64_t> argument;
  // Uses left before the entry is erased; zero or negative at the start means it stays until
  // clearFailures.
  int remaining;
};

std::mutex gTestLock;
std::vector<Injection> gInjections;
std::vector<hvtest::GicEvent> gGicLog;
// Off until a test first clears the log, so that a long-running VM records nothing.
std::atomic<bool> gGicLogging{false};

// Vcpu::open reads this once to decide on its per-instruction hook, so a change affects only vCPUs
// opened afterwards.
std::atomic<bool> gCountInstructions{false};
}  // namespace

std::atomic<bool> gInjecting{false};

bool countingInstructions() { return gCountInstructions.load(); }

std::optional<hv_return_t> injected(const char* call, std::optional<uint64_t> argument) {
  if (!injecting()) return std::nullopt;
  std::lock_guard lock(gTestLock);
  // The oldest matching entry wins; a later one for the same call takes over once that is used up.
  for (auto it = gInjections.begin(); it != gInjections.end(); ++it) {
    if (it->call != call) continue;
    if (it->argument && (!argument || *argument != *it->argument)) continue;
    // Copied first, since the erase below invalidates the iterator. With a count of 2, the first
    // use leaves 1 and the second reaches 0 and erases the entry, yet both return the code.
    const hv_return_t code = it->code;
    if (it->remaining > 0 && --it->remaining == 0) gInjections.erase(it);
    return code;
  }
  return std::nullopt;
}

void logGicEvent(const hvtest::GicEvent& event) {
  if (!gGicLogging.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(gTestLock);
  gGicLog.push_back(event);
}

}  // namespace hypervisor

// ---- test control ----

namespace hvtest {

void injectFailure(const std::string& call, hv_return_t code, std::optional<uint64_t> argument,
                   int count) {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gInjections.push_back({call, code, argument, count});
  // Set under the lock, as clearFailures resets it, so flag and list change together. It stays set
  // when counted entries run out.
  hypervisor::gInjecting.store(true);
}

void clearFailures() {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gInjections.clear();
  hypervisor::gInjecting.store(false);
}

void setCountInstructions(bool on) { hypervisor::gCountInstructions.store(on); }

uint64_t instructionsExecuted(hv_vcpu_t vcpu) {
  auto vm = hypervisor::currentVm();
  if (!vm) return 0;
  auto v = vm->vcpu(vcpu);
  return v ? v->instructions() : 0;
}

void setCodeBufferLimit(uint64_t bytes) {
  hypervisor::setCodeBufferLimit(bytes ? bytes : hypervisor::kDefaultCodeBufferLimit);
}

uint64_t codeBufferFlushes() { return hypervisor::codeBufferFlushes(); }
uint64_t codeBufferReleased() { return hypervisor::codeBufferReleased(); }

std::vector<GicEvent> gicLog() {
  std::lock_guard lock(hypervisor::gTestLock);
  return hypervisor::gGicLog;
}

void clearGicLog() {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gGicLog.clear();
  // Nothing here turns logging off again, so the log grows until the next clear.
  hypervisor::gGicLogging.store(true);
}

}  // namespace hvtest
