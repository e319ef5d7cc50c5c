// The hv_* interface over Unicorn: one emulator engine per vCPU over the shared guest memory,
// exits taken by stopping the engine, the GIC model served inside the engine, and a scheduler
// that lets one engine execute at a time (exclusive accesses are not atomic across engines).
//
// Stopping: an engine that is asked to stop while it executes a block of translated code
// leaves that block midway and resumes at the block's start, executing its first instructions
// twice (lost or doubled stores). So nothing stops an engine from outside, and nothing inside
// it changes its interrupt state in the middle of a block: other threads and the register and
// MMIO hooks set Vcpu::stopWanted, and a block hook stops the engine at the start of the next
// block, before any of its instructions. The run loop then updates the virtual IRQ line and the
// timer outside the engine and starts it again. Exceptions (HVC, SMC, traps) and faults stop
// the engine at an exact PC by themselves.
//
// Threads: each vCPU's engine is only touched by its owner thread; others only set flags.
// The GIC is called without Vm::mutex.
#include "platform/hypervisor/Hypervisor.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "platform/hypervisor/Gic.h"
#include "platform/hypervisor/HypervisorTestControl.h"
#include "platform/hypervisor/Syndrome.h"

namespace hypervisor {

namespace {

// Sizes the vCPU slots, the per-thread owner table and the loop over CpuMask bits, so a vCPU's
// identifier, its index in the GIC and its bit in a mask are the same number.
constexpr int kMaxVcpus = Gic::kMaxCpus;
// Guest mappings are made in 4 KiB units: map() and unmap() refuse anything finer, which matches
// the granularity Unicorn accepts for its own memory regions.
constexpr uint64_t kPageSize = 0x1000;
// Emulation never reaches this address: it is not guest memory.
constexpr uint64_t kNeverAddress = 0xFFFFFFFFFFFFFFFCull;
// A vCPU executes at most this long while another one waits.
constexpr uint64_t kSliceNanos = 2'000'000;
// The guest is told 1 GHz, so one counter tick is one nanosecond. The watchdog depends on the same
// unit when it turns a tick value into a steady_clock time point.
constexpr uint64_t kCounterFrequency = 1'000'000'000;

// EL2/EL3 set-up that makes the emulated CPU behave as a guest under a hypervisor.
constexpr uint64_t kSCR = (1u << 10) | (1u << 8) | 1u;  // RW, HCE, NS
// RW, TWE, TWI, AMO, IMO, FMO. VI (bit 7) is raised while the GIC signals an IRQ.
constexpr uint64_t kHCR = (1ull << 31) | (1u << 14) | (1u << 13) | (1u << 5) | (1u << 4) |
                          (1u << 3);
// Kept out of kHCR because it is the one bit that changes while the VM runs; updateVirq() adds it
// or leaves it out.
constexpr uint64_t kHCR_VI = 1u << 7;
constexpr uint64_t kMDCR = (1u << 6) | (1u << 5);  // TPM, TPMCR: PMU accesses trap
constexpr uint64_t kResetCPSR = 0x3C5;

// ---- failure injection and logs (test control) ----

struct Injection {
  // Compared with the string each entry point passes to injected(), which is the name of the hv_*
  // function.
  std::string call;
  hv_return_t code;
  // Empty matches every call of that name; a value matches only calls that supply the same
  // argument, for example one register or one INTID.
  std::optional<uint64_t> argument;
  // Counts down on each hit, and the entry is erased when it reaches zero. A starting value of
  // zero or less is not counted down, so the entry stays until clearFailures().
  int remaining;
};

// Guards gInjections and gGicLog. The flags beside them are atomic so that the usual case, with no
// test active, takes no lock.
std::mutex gTestLock;
std::vector<Injection> gInjections;
// Becomes true with the first injection and false in clearFailures(). It stays true after the last
// entry is used up, which costs a lock per call but changes no result.
std::atomic<bool> gInjecting{false};
std::vector<hvtest::GicEvent> gGicLog;
// Off until a test first clears the log, so that a long-running VM records nothing.
std::atomic<bool> gGicLogging{false};
// Read once, when a vCPU is opened, since the counting hook is costly: it runs for every guest
// instruction.
std::atomic<bool> gCountInstructions{false};

// The first matching entry in the order of insertion wins. With entries for argument 5 and then
// for no argument, a call with 5 uses the first and a call with 6 skips to the second.
std::optional<hv_return_t> injected(const char* call, std::optional<uint64_t> argument = {}) {
  if (!gInjecting.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(gTestLock);
  for (auto it = gInjections.begin(); it != gInjections.end(); ++it) {
    if (it->call != call) continue;
    if (it->argument && (!argument || *argument != *it->argument)) continue;
    // Copied out before the erase below, which invalidates the iterator.
    const hv_return_t code = it->code;
    if (it->remaining > 0 && --it->remaining == 0) gInjections.erase(it);
    return code;
  }
  return std::nullopt;
}

// Called with the final result of hv_gic_set_spi() and hv_gic_send_msi(), so refused and injected
// calls are recorded as well as successful ones.
void logGicEvent(const hvtest::GicEvent& event) {
  if (!gGicLogging.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(gTestLock);
  gGicLog.push_back(event);
}

// Returns from the enclosing function, so it fits only functions that return hv_return_t. It
// stands ahead of the argument checks, so an injected code wins over HV_BAD_ARGUMENT.
#define HV_INJECT(...)                                  \
  do {                                                  \
    if (auto injectedCode = injected(__VA_ARGS__)) {    \
      return *injectedCode;                             \
    }                                                   \
  } while (0)

// ---- helpers ----

constexpr uint16_t encode(uint32_t op0, uint32_t op1, uint32_t crn, uint32_t crm, uint32_t op2) {
  return hv_sys_reg_encode(op0, op1, crn, crm, op2);
}

constexpr uint16_t kCNTFRQ = encode(3, 3, 14, 0, 0);
constexpr uint16_t kCNTPCT = encode(3, 3, 14, 0, 1);
constexpr uint16_t kCNTVCT = encode(3, 3, 14, 0, 2);
constexpr uint16_t kCNTP_TVAL = encode(3, 3, 14, 2, 0);
constexpr uint16_t kCNTP_CTL = encode(3, 3, 14, 2, 1);
constexpr uint16_t kCNTP_CVAL = encode(3, 3, 14, 2, 2);
constexpr uint16_t kCNTV_TVAL = encode(3, 3, 14, 3, 0);
constexpr uint16_t kCNTV_CTL = encode(3, 3, 14, 3, 1);
constexpr uint16_t kCNTV_CVAL = encode(3, 3, 14, 3, 2);

// Splits the 16-bit encoding into the fields Unicorn wants: op0 in bits 15:14, op1 in 13:11, CRn
// in 10:7, CRm in 6:3, op2 in 2:0. For example 0xDF19 gives 3, 3, 14, 3, 1, which is kCNTV_CTL.
uc_arm64_cp_reg cpReg(uint16_t enc) {
  uc_arm64_cp_reg cp{};
  cp.op0 = enc >> 14 & 3;
  cp.op1 = enc >> 11 & 7;
  cp.crn = enc >> 7 & 15;
  cp.crm = enc >> 3 & 15;
  cp.op2 = enc & 7;
  return cp;
}

// X29 and X30 have their own constants because Unicorn does not number them after X28. Any index
// above 29 becomes X30, so callers must check the range first, as getReg() and setReg() do.
int ucGeneralRegister(uint32_t index) {
  if (index <= 28) return UC_ARM64_REG_X0 + static_cast<int>(index);
  if (index == 29) return UC_ARM64_REG_X29;
  return UC_ARM64_REG_X30;
}

struct Mapping {
  void* host;
  hv_ipa_t ipa;
  size_t size;
  hv_memory_flags_t flags;
  // syncMemory() compares whole mappings, so a range mapped again with another host address or
  // other permissions counts as a different mapping and is replaced in the engine.
  bool operator==(const Mapping&) const = default;
};

uint32_t ucPermissions(hv_memory_flags_t flags) {
  uint32_t p = 0;
  if (flags & HV_MEMORY_READ) p |= UC_PROT_READ;
  if (flags & HV_MEMORY_WRITE) p |= UC_PROT_WRITE;
  if (flags & HV_MEMORY_EXEC) p |= UC_PROT_EXEC;
  return p;
}

// Treats both ranges as half-open, so neighbours do not overlap: 0x1000 and 0x2000, each of size
// 0x1000, fail the second test because 0x2000 < 0x2000 is false. The sums must not wrap; map() and
// unmap() check that for their own ranges.
bool overlaps(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}

class Vm;

// ---- vCPU ----

class Vcpu {
 public:
  Vcpu(Vm& vm, int index) : vm_(vm), index_(index) {}
  ~Vcpu() {
    if (uc_) uc_close(uc_);
  }

  hv_return_t open(uint64_t vtimerOffset);
  hv_return_t run();

  int index() const { return index_; }
  Vm& vm() { return vm_; }
  // The caller of hv_vcpu_create() keeps this address and reads it after each run. It stays valid
  // until the vCPU is destroyed, and run() overwrites the record at each exit.
  hv_vcpu_exit_t* exitRecord() { return &exit_; }
  uc_engine* engine() { return uc_; }

  hv_return_t getReg(hv_reg_t reg, uint64_t* value);
  hv_return_t setReg(hv_reg_t reg, uint64_t value);
  hv_return_t getSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t* value);
  hv_return_t setSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t value);
  hv_return_t getSysReg(hv_sys_reg_t reg, uint64_t* value);
  hv_return_t setSysReg(hv_sys_reg_t reg, uint64_t value);

  bool vtimerMasked() const { return vtimerMasked_; }
  void setVtimerMasked(bool masked) { vtimerMasked_ = masked; }
  uint64_t vtimerOffset() const { return vtimerOffset_; }
  // Moving the offset moves the virtual count and therefore the moment the timer expires, so the
  // deadline has to be worked out again.
  void setVtimerOffset(uint64_t offset) {
    vtimerOffset_ = offset;
    timerChanged();
  }
  uint64_t instructions() const { return instructions_.load(std::memory_order_relaxed); }

  // Set by Vm::requestExit() from any thread and consumed by run(). It survives while the vCPU is
  // not running, so a request made between two runs ends the next one at once.
  std::atomic<bool> cancelRequested{false};
  // The GIC or the timer changed what this vCPU should see: re-evaluate before running on.
  std::atomic<bool> refreshRequested{false};
  // Stop the engine at the start of the next block.
  std::atomic<bool> stopWanted{false};

 private:
  static bool onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int size,
                         int64_t value, void* self);
  static void onMemoryAccess(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}
  // Runs at the start of each block. The plain load comes first so that the costlier exchange
  // happens only when a stop is pending; the exchange consumes the request, so one request leads
  // to one stop.
  static void onBlock(uc_engine* uc, uint64_t, uint32_t, void* self) {
    auto* v = static_cast<Vcpu*>(self);
    // An exit recorded by an exception hook must also hold here: the stop that hook asked for
    // is dropped when a later register hook moves PC, and the guest would run on.
    if (v->pendingExit_ ||
        (v->stopWanted.load(std::memory_order_relaxed) && v->stopWanted.exchange(false)))
      uc_emu_stop(uc);
  }
  static void onInterrupt(uc_engine* uc, uint32_t intno, void* self);
  static uint32_t onMrs(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self);
  static uint32_t onMsr(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self);
  static void onCode(uc_engine*, uint64_t, uint32_t, void* self) {
    static_cast<Vcpu*>(self)->instructions_.fetch_add(1, std::memory_order_relaxed);
  }
  static uint64_t onDistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self);
  static void onDistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                 void* self);
  static uint64_t onRedistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self);
  static void onRedistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                   void* self);

  bool readEmulated(uint16_t enc, uint64_t* value);
  bool writeEmulated(uint16_t enc, uint64_t value);
  void skipInstruction();
  uint32_t instructionAt(uint64_t pc);
  void setPendingException(uint32_t ec, uint32_t iss, uint64_t va, uint64_t ipa);

  // Unsigned subtraction, so an offset larger than the host count wraps around instead of failing.
  // With now = 1500 and an offset of 500 the guest sees 1000.
  uint64_t virtualCount(uint64_t now) const { return now - vtimerOffset_; }
  uint64_t timerControl(uint64_t ctl, uint64_t cval, uint64_t count) const;
  bool timerFires(uint64_t now) const;
  uint64_t timerDeadline() const;
  void timerChanged();
  void updateVirq();
  void afterGicChange(CpuMask changed);
  hv_return_t syncMemory();
  hv_return_t readCp(uint16_t enc, uint64_t* value);
  hv_return_t writeCp(uint16_t enc, uint64_t value);

  Vm& vm_;
  const int index_;
  uc_engine* uc_ = nullptr;
  hv_vcpu_exit_t exit_{};

  // The three identification values are kept here and served by readEmulated(), so what the host
  // sets through setSysReg() is what the guest reads.
  uint64_t mpidr_ = 0;
  uint64_t dfr0_ = 0;
  uint64_t pfr0_ = 0;
  // Only the enable and mask bits of the control registers are stored. The status bit depends on
  // the current count and is computed at each read by timerControl().
  uint64_t cntvCtl_ = 0, cntvCval_ = 0, cntpCtl_ = 0, cntpCval_ = 0;
  // Set by run() when it reports the timer, and cleared by the caller through
  // hv_vcpu_set_vtimer_mask(). While it is set, an expired timer no longer ends a run.
  bool vtimerMasked_ = false;
  uint64_t vtimerOffset_ = 0;
  // The state last written to HCR_EL2, so the register is written only on a change. False agrees
  // with the kHCR value that open() installs.
  bool virqRaised_ = false;

  // What this engine has mapped at present, as opposed to Vm::maps_, which is what it should have;
  // syncMemory() closes the gap.
  std::vector<Mapping> mapped_;
  // Starts at a value the VM's counter, which begins at 0, does not have, so the first run
  // compares the lists.
  uint64_t mapGeneration_ = ~uint64_t{0};
  bool gicMapped_ = false;

  // Filled by the hooks while the engine executes and copied to exit_ by run() once it has
  // stopped. Empty after a stop means that the engine was merely paused and the loop goes round
  // again.
  std::optional<hv_vcpu_exit_t> pendingExit_;
  // A PC to write once the engine has returned, for exits that must be reported at an earlier
  // instruction than the one the engine stands at.
  std::optional<uint64_t> pcAfterStop_;
  std::atomic<uint64_t> instructions_{0};
};

// ---- VM ----

class Vm {
 public:
  // The host count at creation becomes the virtual timer offset of every vCPU, so the guest's
  // virtual counter starts near zero and agrees between vCPUs. The thread starts in the body, when
  // all members it uses are initialised.
  Vm() : vtimerOffset_(base::hostTicks()) {
    watchdog_ = std::thread([this] { watch(); });
  }
  ~Vm() {
    {
      // The flag is set under the mutex so that the watchdog cannot test it, miss the notification
      // and then sleep for good. The join ends the thread before the members it reads are
      // destroyed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    watchCv_.notify_all();
    watchdog_.join();
  }

  hv_return_t map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags);
  hv_return_t unmap(hv_ipa_t ipa, size_t size);
  // Returns the list and its generation under one lock, so the pair belongs together. Read
  // separately, a change in between could mark an engine as up to date with a list it never saw.
  std::pair<std::vector<Mapping>, uint64_t> mappings() {
    std::lock_guard lock(mutex_);
    return {maps_, mapGeneration_.load()};
  }
  uint64_t mapGeneration() const { return mapGeneration_.load(std::memory_order_acquire); }

  hv_return_t createVcpu(hv_vcpu_t* id, hv_vcpu_exit_t** exit);
  hv_return_t destroyVcpu(hv_vcpu_t id);
  // Gives out shared ownership, so a vCPU that its owner destroys meanwhile stays alive until the
  // calling thread has finished with it. Null means a free slot or an identifier out of range.
  std::shared_ptr<Vcpu> vcpu(hv_vcpu_t id) {
    std::lock_guard lock(mutex_);
    if (id >= kMaxVcpus) return nullptr;
    return vcpus_[id];
  }
  bool hasVcpus() {
    std::lock_guard lock(mutex_);
    return std::any_of(vcpus_.begin(), vcpus_.end(), [](auto& v) { return v != nullptr; });
  }

  // Read without the mutex by vCPU threads. That works because createGic() refuses to run once a
  // vCPU exists and does not replace a GIC that is already there.
  Gic* gic() { return gic_.get(); }
  hv_return_t createGic(const Gic::Config& config);

  // Scheduling: one engine executes at a time.
  bool acquire(Vcpu& v);
  void release(Vcpu& v);
  void setDeadline(Vcpu& v, uint64_t deadline);
  void requestExit(Vcpu& v);
  // The GIC changed what these vCPUs should see: stop the executing one if it is among them.
  void refresh(CpuMask changed);

 private:
  void watch();
  // The caller must hold mutex_, as vcpus_ is walked here. Setting the flag on vCPUs that are not
  // executing does no harm, since run() clears it before it starts the engine.
  void stopAllLocked() {
    for (auto& v : vcpus_)
      if (v) v->stopWanted.store(true);
  }

  std::mutex mutex_;
  std::vector<Mapping> maps_;
  // Increased under mutex_ but atomic, so each pass of the run loop can compare it without taking
  // the lock.
  std::atomic<uint64_t> mapGeneration_{0};
  std::array<std::shared_ptr<Vcpu>, kMaxVcpus> vcpus_{};
  std::unique_ptr<Gic> gic_;
  const uint64_t vtimerOffset_;

  std::condition_variable scheduleCv_;
  // Waiting vCPUs, first come first served. The raw pointers stay valid because each vCPU takes
  // itself out before acquire() returns.
  std::deque<Vcpu*> queue_;
  // The one vCPU whose engine may execute, or null. It is set in acquire() and cleared in
  // release(), both under mutex_.
  Vcpu* executing_ = nullptr;
  uint64_t sliceStart_ = 0;
  // Host tick at which the executing vCPU's timer expires, or UINT64_MAX for none. It belongs to
  // the current turn and is reset at acquire() and release().
  uint64_t deadline_ = UINT64_MAX;
  std::condition_variable watchCv_;
  bool stopping_ = false;
  std::thread watchdog_;
};

std::mutex gVmMutex;
// Guarded by gVmMutex. Callers work on the copy that currentVm() returns, which keeps the VM alive
// through their call.
std::shared_ptr<Vm> gVm;

std::shared_ptr<Vm> currentVm() {
  std::lock_guard lock(gVmMutex);
  return gVm;
}

hv_return_t Vm::map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags) {
  const uint64_t host = reinterpret_cast<uint64_t>(addr);
  // The sum is compared with ipa to catch ranges that wrap past the top of the address space;
  // overlaps() relies on that. Every check comes before the list is touched, so a refused call
  // changes nothing.
  if (!addr || size == 0 || host % kPageSize || ipa % kPageSize || size % kPageSize ||
      ipa + size < ipa || (flags & ~(HV_MEMORY_READ | HV_MEMORY_WRITE | HV_MEMORY_EXEC)))
    return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  for (const Mapping& m : maps_)
    if (overlaps(m.ipa, m.size, ipa, size)) return HV_BAD_ARGUMENT;
  // GIC registers are MMIO regions in each engine, so guest memory may not cover them. createGic()
  // makes the same check the other way round, and the two calls can therefore come in either
  // order.
  if (gic_) {
    const auto& c = gic_->config();
    if (overlaps(c.distributorBase, Gic::kDistributorSize, ipa, size) ||
        overlaps(c.redistributorBase, Gic::kRedistributorRegionSize, ipa, size))
      return HV_BAD_ARGUMENT;
  }
  maps_.push_back({addr, ipa, size, flags});
  ++mapGeneration_;
  stopAllLocked();  // running vCPUs pick the change up at their next block
  return HV_SUCCESS;
}

hv_return_t Vm::unmap(hv_ipa_t ipa, size_t size) {
  if (size == 0 || ipa % kPageSize || size % kPageSize || ipa + size < ipa)
    return HV_BAD_ARGUMENT;
  std::lock_guard lock(mutex_);
  // Only whole mappings inside the range can be removed.
  for (const Mapping& m : maps_)
    if (overlaps(m.ipa, m.size, ipa, size) && (m.ipa < ipa || m.ipa + m.size > ipa + size))
      return HV_BAD_ARGUMENT;
  // A range that matches no mapping is an error, which shows up as an unchanged list size. A range
  // may cover several mappings: 0x0 to 0x10000 removes both 0x1000-0x2000 and 0x8000-0x9000, while
  // a range that cuts into one has already been refused.
  const size_t before = maps_.size();
  std::erase_if(maps_, [&](const Mapping& m) { return overlaps(m.ipa, m.size, ipa, size); });
  if (maps_.size() == before) return HV_BAD_ARGUMENT;
  ++mapGeneration_;
  stopAllLocked();
  return HV_SUCCESS;
}

// Takes the lowest free slot and fills it under the lock, so two threads cannot get the same one.
// The engine is then opened outside the lock, because open() calls into the GIC.
hv_return_t Vm::createVcpu(hv_vcpu_t* id, hv_vcpu_exit_t** exit) {
  std::shared_ptr<Vcpu> v;
  {
    std::lock_guard lock(mutex_);
    int slot = -1;
    for (int i = 0; i < kMaxVcpus && slot < 0; ++i)
      if (!vcpus_[i]) slot = i;
    if (slot < 0) return HV_NO_RESOURCES;
    // Injected here and not in hv_vcpu_create(), because the slot number is the argument a test
    // matches on. Nothing has been reserved yet, so there is nothing to undo.
    if (auto code = injected("hv_vcpu_create", static_cast<uint64_t>(slot))) return *code;
    v = std::make_shared<Vcpu>(*this, slot);
    vcpus_[slot] = v;
  }
  const hv_return_t r = v->open(vtimerOffset_);
  if (r != HV_SUCCESS) {
    // Frees the slot for a later attempt. The engine, if one was opened, is closed by the
    // destructor when the last reference goes.
    std::lock_guard lock(mutex_);
    vcpus_[v->index()].reset();
    return r;
  }
  *id = static_cast<hv_vcpu_t>(v->index());
  *exit = v->exitRecord();
  return HV_SUCCESS;
}

// Expects an identifier already checked by ownedVcpu(), as it indexes the array directly. The vCPU
// is moved out under the lock and then removed from the GIC without it; the engine closes when the
// last reference is dropped.
hv_return_t Vm::destroyVcpu(hv_vcpu_t id) {
  std::shared_ptr<Vcpu> v;
  {
    std::lock_guard lock(mutex_);
    v = std::move(vcpus_[id]);
  }
  if (gic_) gic_->removeCpu(v->index());
  return HV_SUCCESS;
}

hv_return_t Vm::createGic(const Gic::Config& config) {
  std::lock_guard lock(mutex_);
  // There is one GIC per VM and it must exist before the first vCPU, since open() is where a vCPU
  // is registered with it.
  if (gic_) return HV_BUSY;
  for (auto& v : vcpus_)
    if (v) return HV_BUSY;
  for (const Mapping& m : maps_)
    if (overlaps(config.distributorBase, Gic::kDistributorSize, m.ipa, m.size) ||
        overlaps(config.redistributorBase, Gic::kRedistributorRegionSize, m.ipa, m.size))
      return HV_BAD_ARGUMENT;
  if (overlaps(config.distributorBase, Gic::kDistributorSize, config.redistributorBase,
               Gic::kRedistributorRegionSize))
    return HV_BAD_ARGUMENT;
  gic_ = std::make_unique<Gic>(config);
  return HV_SUCCESS;
}

// Waits for the turn to execute. Returns false when the vCPU was cancelled while waiting, and
// leaves cancelRequested set so that run() reports it on its next pass. After true the caller must
// call release().
bool Vm::acquire(Vcpu& v) {
  std::unique_lock lock(mutex_);
  // A vCPU stopped at the end of its slice comes back here and joins behind those already waiting,
  // which is what shares the time between them.
  queue_.push_back(&v);
  if (executing_) watchCv_.notify_all();  // a waiter now limits the executing vCPU's slice
  scheduleCv_.wait(lock, [&] {
    return v.cancelRequested.load() || (executing_ == nullptr && queue_.front() == &v);
  });
  if (v.cancelRequested.load()) {
    // The entry may be anywhere in the queue. Left in place at the front, it would block everyone
    // behind it; the others are woken because one of them may now be first.
    std::erase(queue_, &v);
    scheduleCv_.notify_all();
    return false;
  }
  queue_.pop_front();
  executing_ = &v;
  sliceStart_ = base::hostTicks();
  deadline_ = UINT64_MAX;
  if (!queue_.empty()) watchCv_.notify_all();  // the watchdog ends the slice for the waiter
  return true;
}

// All waiters are woken because they share one condition variable and only the one at the front
// may proceed.
void Vm::release(Vcpu&) {
  std::lock_guard lock(mutex_);
  executing_ = nullptr;
  deadline_ = UINT64_MAX;
  scheduleCv_.notify_all();
}

// Ignored unless the vCPU is executing: a timer register set from the host between runs needs no
// watchdog, as run() passes the current deadline when it starts the engine.
void Vm::setDeadline(Vcpu& v, uint64_t deadline) {
  std::lock_guard lock(mutex_);
  if (executing_ != &v || deadline_ == deadline) return;
  deadline_ = deadline;
  if (deadline != UINT64_MAX) watchCv_.notify_all();
}

// The flags are set first, then the mutex is taken before notifying. Without the lock, a vCPU in
// acquire() could test the flag just before it was set and go to sleep just after the
// notification.
void Vm::requestExit(Vcpu& v) {
  v.cancelRequested.store(true);
  v.stopWanted.store(true);
  std::lock_guard lock(mutex_);
  scheduleCv_.notify_all();
}

// Bit i of the mask stands for vCPU i, so 0b101 flags vCPUs 0 and 2. Must be called without mutex_
// held, which is why the GIC calls return a mask instead of notifying by themselves.
void Vm::refresh(CpuMask changed) {
  if (!changed) return;
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kMaxVcpus; ++i) {
    if (!(changed >> i & 1) || !vcpus_[i]) continue;
    vcpus_[i]->refreshRequested.store(true);
    vcpus_[i]->stopWanted.store(true);
  }
}

// Holds the mutex except while it waits. It touches no engine: it sets flags and leaves the stop
// to the block hook, then sleeps until the deadline or the end of the slice, whichever comes
// first.
void Vm::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (!executing_) {
      watchCv_.wait(lock);
      continue;
    }
    Vcpu* v = executing_;
    const uint64_t now = base::hostTicks();
    // The deadline is cleared once it has been acted on, otherwise the loop would spin on a time
    // already past. The run loop sets a new one when it starts the engine again.
    if (now >= deadline_) {
      v->refreshRequested.store(true);
      v->stopWanted.store(true);
      deadline_ = UINT64_MAX;
    }
    // A slice ends only if somebody waits; a lone vCPU runs on undisturbed. With a slice begun at
    // tick 10,000,000 and a waiter in the queue, the stop is requested at 12,000,000.
    if (!queue_.empty() && now - sliceStart_ >= kSliceNanos) {
      v->stopWanted.store(true);
      sliceStart_ = now;  // asked once per slice
    }
    uint64_t wake = deadline_;
    if (!queue_.empty()) wake = std::min(wake, sliceStart_ + kSliceNanos);
    // No timer and no waiter: sleep until setDeadline() or acquire() reports one.
    if (wake == UINT64_MAX) {
      watchCv_.wait(lock);
      continue;
    }
    watchCv_.wait_until(lock, std::chrono::steady_clock::time_point(
                                  std::chrono::nanoseconds(wake)));
  }
}

// ---- vCPU implementation ----

hv_return_t Vcpu::open(uint64_t vtimerOffset) {
  if (uc_open(UC_ARCH_ARM64, UC_MODE_ARM, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    return HV_NO_RESOURCES;
  }
  // One variable takes each handle in turn, since no hook is removed individually; they go with
  // the engine. The range 1 to 0, with the start above the end, means every address.
  uc_hook hook;
  bool ok = uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&onInterrupt), this,
                        1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook,
                         UC_HOOK_MEM_READ_UNMAPPED | UC_HOOK_MEM_WRITE_UNMAPPED |
                             UC_HOOK_MEM_FETCH_UNMAPPED | UC_HOOK_MEM_PROT,
                         reinterpret_cast<void*>(&onUnmapped), this, 1, 0) == UC_ERR_OK;
  // Any memory-access hook makes the engine keep PC exact at every load and store, so a fault
  // reports the faulting instruction rather than the start of its block.
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                         reinterpret_cast<void*>(&onMemoryAccess), this, 1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&onBlock), this,
                         1, 0) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onMrs), this, 1, 0,
                         UC_ARM64_INS_MRS) == UC_ERR_OK;
  ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&onMsr), this, 1, 0,
                         UC_ARM64_INS_MSR) == UC_ERR_OK;
  // Decided at creation, so turning the count on later has no effect on a vCPU that already
  // exists.
  if (gCountInstructions.load())
    ok = ok && uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&onCode), this, 1,
                           0) == UC_ERR_OK;
  ok = ok && writeCp(encode(3, 6, 1, 1, 0), kSCR) == HV_SUCCESS;
  ok = ok && writeCp(encode(3, 4, 1, 1, 0), kHCR) == HV_SUCCESS;
  ok = ok && writeCp(encode(3, 4, 1, 1, 1), kMDCR) == HV_SUCCESS;
  uint64_t cpsr = kResetCPSR;
  ok = ok && uc_reg_write(uc_, UC_ARM64_REG_PSTATE, &cpsr) == UC_ERR_OK;
  ok = ok && readCp(HV_SYS_REG_ID_AA64DFR0_EL1, &dfr0_) == HV_SUCCESS;
  ok = ok && readCp(HV_SYS_REG_ID_AA64PFR0_EL1, &pfr0_) == HV_SUCCESS;
  if (!ok) return HV_ERROR;
  // The GIC system-register interface is implemented (ID_AA64PFR0_EL1.GIC = 1).
  pfr0_ = (pfr0_ & ~(uint64_t{0xF} << 24)) | (uint64_t{1} << 24);
  // Bit 31 of MPIDR_EL1 reads as one by architecture, and the index serves as the lowest affinity
  // level: vCPU 3 gets 0x80000003. The host can replace it through setSysReg().
  mpidr_ = static_cast<uint64_t>(index_) | (uint64_t{1} << 31);
  vtimerOffset_ = vtimerOffset;
  if (Gic* gic = vm_.gic()) gic->addCpu(index_, mpidr_);
  return HV_SUCCESS;
}

// Encodings that are not system registers (Op0 0 and 1), and registers whose raw access makes
// Unicorn 2.0.1 abort the process (an assertion in its register code): MDCCINT_EL1, OSLAR_EL1,
// OSDLR_EL1, DBGVCR32_EL2, CurrentEL, NZCV, PMSWINC_EL0, found by reading every Op0 2/3
// encoding.
bool crashesEmulator(uint16_t enc) {
  constexpr uint16_t kBad[] = {0x8010, 0x8084, 0x809C, 0xA038, 0xC212, 0xDA10, 0xDCE4};
  // Op0 sits in the top two bits of the encoding, so everything below 0x8000 has Op0 0 or 1.
  return enc < 0x8000 || std::find(std::begin(kBad), std::end(kBad), enc) != std::end(kBad);
}

hv_return_t Vcpu::readCp(uint16_t enc, uint64_t* value) {
  // Must come before the Unicorn call: the abort it avoids would end the whole process, not return
  // an error.
  if (crashesEmulator(enc)) return HV_BAD_ARGUMENT;
  uc_arm64_cp_reg cp = cpReg(enc);
  if (uc_reg_read(uc_, UC_ARM64_REG_CP_REG, &cp) != UC_ERR_OK) return HV_BAD_ARGUMENT;
  *value = cp.val;
  return HV_SUCCESS;
}

hv_return_t Vcpu::writeCp(uint16_t enc, uint64_t value) {
  if (crashesEmulator(enc)) return HV_BAD_ARGUMENT;
  uc_arm64_cp_reg cp = cpReg(enc);
  cp.val = value;
  if (uc_reg_write(uc_, UC_ARM64_REG_CP_REG, &cp) != UC_ERR_OK) return HV_BAD_ARGUMENT;
  return HV_SUCCESS;
}

hv_return_t Vcpu::syncMemory() {
  // Mappings that disappeared are removed before new ones are added, because a new one may lie
  // where an old one was and Unicorn refuses overlaps. Those present in both lists are left alone.
  if (vm_.mapGeneration() != mapGeneration_) {
    auto [maps, generation] = vm_.mappings();
    for (const Mapping& m : mapped_)
      if (std::find(maps.begin(), maps.end(), m) == maps.end()) uc_mem_unmap(uc_, m.ipa, m.size);
    for (const Mapping& m : maps) {
      if (std::find(mapped_.begin(), mapped_.end(), m) != mapped_.end()) continue;
      // Maps the caller's host memory itself and not a copy, so a store by one engine is seen by
      // the others and by the host.
      if (uc_mem_map_ptr(uc_, m.ipa, m.size, ucPermissions(m.flags), m.host) != UC_ERR_OK)
        return HV_ERROR;
    }
    mapped_ = std::move(maps);
    mapGeneration_ = generation;
  }
  Gic* gic = vm_.gic();
  // The GIC cannot change after the first vCPU exists, so its two regions are mapped once per
  // engine. Their hooks may therefore use the GIC pointer without a null check.
  if (gic && !gicMapped_) {
    const auto& c = gic->config();
    if (uc_mmio_map(uc_, c.distributorBase, Gic::kDistributorSize, &onDistributorRead, this,
                    &onDistributorWrite, this) != UC_ERR_OK ||
        uc_mmio_map(uc_, c.redistributorBase, Gic::kRedistributorRegionSize,
                    &onRedistributorRead, this, &onRedistributorWrite, this) != UC_ERR_OK)
      return HV_ERROR;
    gicMapped_ = true;
  }
  return HV_SUCCESS;
}

// Builds the control value as the guest reads it: enable in bit 0, mask in bit 1, and condition
// met in bit 2. Enabled with cval = 100 and count = 150 this gives 5; the same timer masked gives
// 7; disabled it leaves bit 2 clear.
uint64_t Vcpu::timerControl(uint64_t ctl, uint64_t cval, uint64_t count) const {
  const bool met = (ctl & 1) && count >= cval;
  return (ctl & 3) | (met ? 4 : 0);
}

bool Vcpu::timerFires(uint64_t now) const {
  // 0b101 is enabled, not masked and expired, the one combination that signals an interrupt.
  return timerControl(cntvCtl_, cntvCval_, virtualCount(now)) == 0b101;
}

// Converts the compare value from guest to host ticks: cval = 1000 with an offset of 500 is due at
// host tick 1500. A timer that is off or masked has no deadline, and neither has one whose sum
// overflows, as it lies beyond the range of the host count.
uint64_t Vcpu::timerDeadline() const {
  if ((cntvCtl_ & 3) != 1) return UINT64_MAX;
  const uint64_t deadline = cntvCval_ + vtimerOffset_;
  return deadline < cntvCval_ ? UINT64_MAX : deadline;
}

// Reached from the register hooks while the guest runs and from the host between runs. In the
// first case the engine goes on to the next block boundary before the change takes effect.
void Vcpu::timerChanged() {
  // The run loop re-evaluates the timer and its interrupt before the guest goes on.
  refreshRequested.store(true);
  stopWanted.store(true);
  vm_.setDeadline(*this, timerDeadline());
}

// Called from run() before the engine starts, because the interrupt state must not change in the
// middle of a block. Without a GIC the line stays low.
void Vcpu::updateVirq() {
  Gic* gic = vm_.gic();
  const bool raise = gic && gic->irqSignalled(index_);
  if (raise == virqRaised_) return;
  virqRaised_ = raise;
  writeCp(encode(3, 4, 1, 1, 0), kHCR | (raise ? kHCR_VI : 0));
}

void Vcpu::afterGicChange(CpuMask changed) { vm_.refresh(changed); }

// Each pass serves a cancellation, brings memory up to date, waits for its turn, evaluates the
// timer and the interrupt line, and executes until something stops the engine. It returns only for
// an exit or an error; other stops start a new pass.
hv_return_t Vcpu::run() {
  for (;;) {
    // The exchange consumes the request, so one hv_vcpus_exit() ends one run. Several requests
    // made before this point count as one.
    if (cancelRequested.exchange(false)) {
      exit_ = {};
      exit_.reason = HV_EXIT_REASON_CANCELED;
      return HV_SUCCESS;
    }
    if (syncMemory() != HV_SUCCESS) return HV_ERROR;
    if (!vm_.acquire(*this)) continue;
    // Requests made from here on stop the engine; earlier ones are served right now.
    stopWanted.store(false);
    refreshRequested.store(false);
    // A cancellation that arrived after acquire() had its stop flag wiped just above.
    // requestExit() sets cancelRequested before stopWanted, so it is either seen here or stops the
    // engine at its first block.
    if (cancelRequested.load()) {
      vm_.release(*this);
      continue;
    }
    const bool fires = timerFires(base::hostTicks());
    // The line follows the timer in both directions, so it also drops once the guest has
    // reprogrammed or disabled the timer. It is driven even when the exit is masked.
    if (Gic* gic = vm_.gic()) gic->setPrivateLine(index_, Gic::kVirtualTimerIntid, fires);
    if (fires && !vtimerMasked_) {
      vm_.release(*this);
      // Masks further timer exits by itself. Otherwise, with the timer still expired, the next run
      // would return here before the guest executed a single instruction.
      vtimerMasked_ = true;
      exit_ = {};
      exit_.reason = HV_EXIT_REASON_VTIMER_ACTIVATED;
      return HV_SUCCESS;
    }
    // After the flags were cleared, so that a deadline already passed stops the engine at once.
    vm_.setDeadline(*this, fires ? UINT64_MAX : timerDeadline());
    updateVirq();
    // Left over from the previous run, these would make the block hook stop at once and report an
    // old exit again.
    pendingExit_.reset();
    pcAfterStop_.reset();
    uint64_t pc = 0;
    uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
    const uc_err err = uc_emu_start(uc_, pc, kNeverAddress, 0, 0);
    vm_.release(*this);
    // Written after the engine has returned and before the exit is reported, so the caller reads
    // the corrected PC.
    if (pcAfterStop_) uc_reg_write(uc_, UC_ARM64_REG_PC, &*pcAfterStop_);
    // Looked at before the error code: a fault makes uc_emu_start() return an error, but when the
    // hook has recorded an exit it is a normal result for the caller.
    if (pendingExit_) {
      exit_ = *pendingExit_;
      return HV_SUCCESS;
    }
    if (err != UC_ERR_OK) return HV_ERROR;
  }
}

// Joins four bytes with the lowest first, so 02 00 00 D4 becomes 0xD4000002. When the read fails
// the result is 0, and callers decode that instead of receiving an error.
uint32_t Vcpu::instructionAt(uint64_t pc) {
  uint32_t word = 0;
  uint8_t bytes[4] = {};
  if (uc_mem_read(uc_, pc, bytes, 4) == UC_ERR_OK)
    word = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return word;
}

// Only records the exit; stopping the engine is up to the calling hook. A later call before the
// engine returns replaces the earlier record.
void Vcpu::setPendingException(uint32_t ec, uint32_t iss, uint64_t va, uint64_t ipa) {
  hv_vcpu_exit_t e{};
  e.reason = HV_EXIT_REASON_EXCEPTION;
  e.exception.syndrome = makeSyndrome(ec, iss);
  e.exception.virtual_address = va;
  e.exception.physical_address = ipa;
  pendingExit_ = e;
}

bool Vcpu::onUnmapped(uc_engine* uc, uc_mem_type type, uint64_t address, int, int64_t,
                      void* self) {
  auto* v = static_cast<Vcpu*>(self);
  uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  // Accesses the mapping does not permit fault like accesses to no mapping, as a stage-2
  // permission fault would.
  if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
    v->setPendingException(kECInstructionAbortLower, 0x06, address, address);
  } else {
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    v->setPendingException(kECDataAbortLower, dataAbortISS(v->instructionAt(pc), write), address,
                           address);
  }
  return false;  // stops the engine at the access
}

// Turns an exception raised by the engine into an exit with the syndrome a hypervisor would see.
// For HVC, SMC and SVC the engine's PC is already past the instruction, hence pc - 4 to read its
// immediate.
void Vcpu::onInterrupt(uc_engine* uc, uint32_t intno, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  uint64_t pc = 0;
  uc_reg_read(uc, UC_ARM64_REG_PC, &pc);
  switch (intno) {
    case 11:  // HVC: PC already follows the instruction, as the platform reports it
      v->setPendingException(kECHVC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      break;
    case 13:  // SMC: reported at the instruction
      v->setPendingException(kECSMC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      // For an SMC at 0x1000 the engine stands at 0x1004 and the caller is shown 0x1000, so the
      // caller has to advance PC itself. After an HVC at the same place PC stays 0x1004.
      v->pcAfterStop_ = pc - 4;
      break;
    case 1: {  // undefined at EL1, or trapped to EL2: WFI/WFE, PMU and unknown registers
      const uint32_t insn = v->instructionAt(pc);
      if (isWFI(insn) || isWFE(insn)) {
        // CV = 1, COND = 0b1110 (always), TI.
        v->setPendingException(kECWFx, 1u << 24 | 0xEu << 20 | (isWFE(insn) ? 1 : 0), 0, 0);
      } else if (isSysregInstruction(insn)) {
        v->setPendingException(kECSysreg, sysregISS(insn), 0, 0);
      } else {
        v->setPendingException(kECUnknown, 0, 0, 0);
      }
      break;
    }
    case 2:  // SVC
      v->setPendingException(kECSVC, exceptionImmediate(v->instructionAt(pc - 4)), 0, 0);
      break;
    case 3:
      v->setPendingException(kECInstructionAbortSame, 0, pc, pc);
      break;
    case 4:
      v->setPendingException(kECDataAbortSame, 0, 0, 0);
      break;
    case 7:
      v->setPendingException(kECBreakpoint, exceptionImmediate(v->instructionAt(pc)), 0, 0);
      break;
    default:
      // Leaves without stopping the engine and without recording an exit.
      return;  // interrupts taken by the guest
  }
  uc_emu_stop(uc);
}

void Vcpu::skipInstruction() {
  uint64_t pc = 0;
  uc_reg_read(uc_, UC_ARM64_REG_PC, &pc);
  pc += 4;
  uc_reg_write(uc_, UC_ARM64_REG_PC, &pc);
}

// Serves both the guest's MRS, through onMrs(), and the host's getSysReg(), so the two see the
// same values. False means that the register is not emulated here and the engine's own copy
// applies.
bool Vcpu::readEmulated(uint16_t enc, uint64_t* value) {
  const uint64_t now = base::hostTicks();
  switch (enc) {
    case HV_SYS_REG_MPIDR_EL1: *value = mpidr_; return true;
    case HV_SYS_REG_ID_AA64DFR0_EL1: *value = dfr0_; return true;
    case HV_SYS_REG_ID_AA64PFR0_EL1: *value = pfr0_; return true;
    case kCNTFRQ: *value = kCounterFrequency; return true;
    case kCNTPCT: *value = now; return true;
    case kCNTVCT: *value = virtualCount(now); return true;
    case kCNTV_CTL: *value = timerControl(cntvCtl_, cntvCval_, virtualCount(now)); return true;
    case kCNTV_CVAL: *value = cntvCval_; return true;
    // The timer value is the signed distance to the compare value, cut to 32 bits. With cval = 100
    // and a count of 150 it reads 0xFFFFFFCE, which is -50.
    case kCNTV_TVAL:
      *value = static_cast<uint32_t>(cntvCval_ - virtualCount(now));
      return true;
    case kCNTP_CTL: *value = timerControl(cntpCtl_, cntpCval_, now); return true;
    case kCNTP_CVAL: *value = cntpCval_; return true;
    case kCNTP_TVAL: *value = static_cast<uint32_t>(cntpCval_ - now); return true;
    default: return false;
  }
}

// The virtual timer cases leave the switch with break and reach timerChanged(); the physical ones
// return directly, as they have no effect outside their own registers.
bool Vcpu::writeEmulated(uint16_t enc, uint64_t value) {
  const uint64_t now = base::hostTicks();
  // A timer value is a signed 32-bit number, so it is sign-extended before it is added. Writing
  // 0xFFFFFFFF means one tick ago and gives a timer that has already expired, not one about four
  // seconds ahead.
  const auto signed32 = [](uint64_t v) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  };
  switch (enc) {
    // Bit 2 is read-only status and is dropped here.
    case kCNTV_CTL: cntvCtl_ = value & 3; break;
    case kCNTV_CVAL: cntvCval_ = value; break;
    case kCNTV_TVAL: cntvCval_ = virtualCount(now) + signed32(value); break;
    // The physical timer keeps its registers but raises no interrupt.
    case kCNTP_CTL: cntpCtl_ = value & 3; return true;
    case kCNTP_CVAL: cntpCval_ = value; return true;
    case kCNTP_TVAL: cntpCval_ = now + signed32(value); return true;
    default: return false;
  }
  timerChanged();
  return true;
}

// Returning 1 tells Unicorn that the read is done and must not be carried out by the engine;
// returning 0 lets the engine execute the instruction itself.
uint32_t Vcpu::onMrs(uc_engine* uc, uc_arm64_reg reg, const uc_arm64_cp_reg* cp, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  const uint16_t enc = encode(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
  uint64_t value = 0;
  if (Gic::isCpuInterfaceRegister(enc)) {
    Gic* gic = v->vm_.gic();
    CpuMask changed = 0;
    if (!gic || !gic->guestReadCpuRegister(v->index_, enc, &value, &changed)) return 0;
    // Even a read can change the interrupt state, for example when the guest acknowledges an
    // interrupt, so the affected vCPUs are told to look again.
    v->afterGicChange(changed);
  } else if (!v->readEmulated(enc, &value)) {
    return 0;  // the CPU's own register (or an undefined one, which traps)
  }
  // A read into XZR discards the value, but the register's side effects above have taken place all
  // the same.
  if (reg != UC_ARM64_REG_XZR) uc_reg_write(uc, reg, &value);
  v->skipInstruction();
  return 1;
}

// The counterpart of onMrs() with the same meaning of the return value. PC is moved past the
// instruction by hand, since its work has been done here.
uint32_t Vcpu::onMsr(uc_engine*, uc_arm64_reg, const uc_arm64_cp_reg* cp, void* self) {
  auto* v = static_cast<Vcpu*>(self);
  const uint16_t enc = encode(cp->op0, cp->op1, cp->crn, cp->crm, cp->op2);
  if (Gic::isCpuInterfaceRegister(enc)) {
    Gic* gic = v->vm_.gic();
    CpuMask changed = 0;
    if (!gic || !gic->guestWriteCpuRegister(v->index_, enc, cp->val, &changed)) return 0;
    v->afterGicChange(changed);
  } else if (!v->writeEmulated(enc, cp->val)) {
    return 0;
  }
  v->skipInstruction();
  return 1;
}

uint64_t Vcpu::onDistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
  return static_cast<Vcpu*>(self)->vm_.gic()->readDistributor(offset, size);
}

// The GIC answers with the set of vCPUs whose view changed, which may include this one; they are
// stopped at their next block and re-evaluate their interrupt line in run().
void Vcpu::onDistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                              void* self) {
  auto* v = static_cast<Vcpu*>(self);
  v->afterGicChange(v->vm_.gic()->writeDistributor(offset, size, value));
}

// The offset counts from the start of the whole region, which holds one frame per vCPU, so a vCPU
// can also reach the frames of the others.
uint64_t Vcpu::onRedistributorRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
  return static_cast<Vcpu*>(self)->vm_.gic()->readRedistributor(offset, size);
}

void Vcpu::onRedistributorWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                                void* self) {
  auto* v = static_cast<Vcpu*>(self);
  v->afterGicChange(v->vm_.gic()->writeRedistributor(offset, size, value));
}

// X0 to X30 come first in the numbering, so one comparison covers them; other registers are picked
// one by one. The result is cleared before the read, so a register narrower than 64 bits leaves no
// stale upper bits.
hv_return_t Vcpu::getReg(hv_reg_t reg, uint64_t* value) {
  int id;
  if (reg <= HV_REG_X30) id = ucGeneralRegister(reg);
  else if (reg == HV_REG_PC) id = UC_ARM64_REG_PC;
  else if (reg == HV_REG_FPCR) id = UC_ARM64_REG_FPCR;
  else if (reg == HV_REG_FPSR) id = UC_ARM64_REG_FPSR;
  else if (reg == HV_REG_CPSR) id = UC_ARM64_REG_PSTATE;
  else return HV_BAD_ARGUMENT;
  *value = 0;
  return uc_reg_read(uc_, id, value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
}

hv_return_t Vcpu::setReg(hv_reg_t reg, uint64_t value) {
  int id;
  if (reg <= HV_REG_X30) id = ucGeneralRegister(reg);
  else if (reg == HV_REG_PC) id = UC_ARM64_REG_PC;
  else if (reg == HV_REG_FPCR) id = UC_ARM64_REG_FPCR;
  else if (reg == HV_REG_FPSR) id = UC_ARM64_REG_FPSR;
  else if (reg == HV_REG_CPSR) id = UC_ARM64_REG_PSTATE;
  else return HV_BAD_ARGUMENT;
  return uc_reg_write(uc_, id, &value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
}

hv_return_t Vcpu::getSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t* value) {
  if (reg > HV_SIMD_FP_REG_Q31) return HV_BAD_ARGUMENT;
  uint8_t bytes[16] = {};
  if (uc_reg_read(uc_, UC_ARM64_REG_Q0 + static_cast<int>(reg), bytes) != UC_ERR_OK)
    return HV_ERROR;
  // The first eight bytes are the low half of the vector register; setSimd() uses the same order.
  std::memcpy(&value->low, bytes, 8);
  std::memcpy(&value->high, bytes + 8, 8);
  return HV_SUCCESS;
}

hv_return_t Vcpu::setSimd(hv_simd_fp_reg_t reg, hv_simd_fp_uchar16_t value) {
  if (reg > HV_SIMD_FP_REG_Q31) return HV_BAD_ARGUMENT;
  uint8_t bytes[16];
  std::memcpy(bytes, &value.low, 8);
  std::memcpy(bytes + 8, &value.high, 8);
  return uc_reg_write(uc_, UC_ARM64_REG_Q0 + static_cast<int>(reg), bytes) == UC_ERR_OK
             ? HV_SUCCESS
             : HV_ERROR;
}

// Tries the special cases before the engine: GIC registers are refused, stack pointers are looked
// up by processor state, emulated registers come from this class, and the rest is read from the
// engine.
hv_return_t Vcpu::getSysReg(hv_sys_reg_t reg, uint64_t* value) {
  if (Gic::isCpuInterfaceRegister(reg)) return HV_BAD_ARGUMENT;  // hv_gic_get_icc_reg
  if (reg == HV_SYS_REG_SP_EL0 || reg == HV_SYS_REG_SP_EL1) {
    // The stack pointer in use lives in SP; the other one in its banked copy.
    uint64_t cpsr = 0;
    uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &cpsr);
    // Bits 3:2 of the state are the exception level and bit 0 selects the stack pointer. With
    // 0x3C5 SP_EL1 is the one in use; with 0x3C4 it is SP_EL0, although the CPU is at EL1.
    const bool el1 = (cpsr >> 2 & 3) == 1, spx = cpsr & 1;
    const bool current = reg == HV_SYS_REG_SP_EL1 ? (el1 && spx) : !spx;
    const int id = current ? UC_ARM64_REG_SP
                           : (reg == HV_SYS_REG_SP_EL1 ? UC_ARM64_REG_SP_EL1
                                                        : UC_ARM64_REG_SP_EL0);
    return uc_reg_read(uc_, id, value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
  }
  if (readEmulated(reg, value)) return HV_SUCCESS;
  return readCp(reg, value);
}

hv_return_t Vcpu::setSysReg(hv_sys_reg_t reg, uint64_t value) {
  if (Gic::isCpuInterfaceRegister(reg)) return HV_BAD_ARGUMENT;
  switch (reg) {
    case HV_SYS_REG_MPIDR_EL1:
      mpidr_ = value;
      // The GIC routes interrupts by affinity, so it has to learn the new value as well.
      if (Gic* gic = vm_.gic()) gic->setAffinity(index_, value);
      return HV_SUCCESS;
    case HV_SYS_REG_ID_AA64DFR0_EL1: dfr0_ = value; return HV_SUCCESS;
    case HV_SYS_REG_ID_AA64PFR0_EL1: pfr0_ = value; return HV_SUCCESS;
    case HV_SYS_REG_SP_EL0:
    case HV_SYS_REG_SP_EL1: {
      uint64_t cpsr = 0;
      uc_reg_read(uc_, UC_ARM64_REG_PSTATE, &cpsr);
      const bool el1 = (cpsr >> 2 & 3) == 1, spx = cpsr & 1;
      // Same choice as in getSysReg(). It depends on the state at this moment, so when CPSR is to
      // change too, set it before the stack pointers.
      const bool current = reg == HV_SYS_REG_SP_EL1 ? (el1 && spx) : !spx;
      const int id = current ? UC_ARM64_REG_SP
                             : (reg == HV_SYS_REG_SP_EL1 ? UC_ARM64_REG_SP_EL1
                                                          : UC_ARM64_REG_SP_EL0);
      return uc_reg_write(uc_, id, &value) == UC_ERR_OK ? HV_SUCCESS : HV_ERROR;
    }
    default:
      break;
  }
  if (writeEmulated(reg, value)) return HV_SUCCESS;
  return writeCp(reg, value);
}

// ---- the calling convention of every vCPU function ----

// The vCPUs the calling thread created, by identifier: their owner reaches them without a lock
// (only the owner destroys a vCPU, and the VM outlives its vCPUs).
thread_local std::array<Vcpu*, kMaxVcpus> tOwned{};

// Finds the vCPU when the caller is its owner thread.
hv_return_t ownedVcpu(hv_vcpu_t id, Vcpu*& v) {
  // The range test comes first and protects the array access. This is the path of every regular
  // call and takes no lock.
  if (id < kMaxVcpus && tOwned[id]) {
    v = tOwned[id];
    return HV_SUCCESS;
  }
  // Reached when the caller is not the owner: HV_DENIED for a vCPU of another thread or when there
  // is no VM, HV_BAD_ARGUMENT for an identifier that is not in use.
  auto vm = currentVm();
  if (!vm) return HV_DENIED;
  return vm->vcpu(id) ? HV_DENIED : HV_BAD_ARGUMENT;
}

}  // namespace

}  // namespace hypervisor

using hypervisor::Gic;
using hypervisor::injected;
using hypervisor::Vcpu;
using hypervisor::Vm;

// ---- VM ----

hv_return_t hv_vm_create(hv_vm_config_t config) {
  HV_INJECT("hv_vm_create");
  if (config) return HV_BAD_ARGUMENT;
  std::lock_guard lock(hypervisor::gVmMutex);
  if (hypervisor::gVm) return HV_BUSY;
  hypervisor::gVm = std::make_shared<Vm>();
  return HV_SUCCESS;
}

hv_return_t hv_vm_destroy() {
  HV_INJECT("hv_vm_destroy");
  std::shared_ptr<Vm> vm;
  {
    std::lock_guard lock(hypervisor::gVmMutex);
    if (!hypervisor::gVm) return HV_DENIED;
    // Refused while vCPUs exist, because they hold a reference to the VM and their owners use them
    // without a lock.
    if (hypervisor::gVm->hasVcpus()) return HV_BUSY;
    // Moved out so that the destructor, which waits for the watchdog thread, runs after gVmMutex
    // is released, and only once no other call still holds the VM.
    vm = std::move(hypervisor::gVm);
  }
  return HV_SUCCESS;
}

hv_return_t hv_vm_map(void* addr, hv_ipa_t ipa, size_t size, hv_memory_flags_t flags) {
  HV_INJECT("hv_vm_map");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->map(addr, ipa, size, flags);
}

hv_return_t hv_vm_unmap(hv_ipa_t ipa, size_t size) {
  HV_INJECT("hv_vm_unmap");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  return vm->unmap(ipa, size);
}

// ---- vCPUs ----

hv_return_t hv_vcpu_create(hv_vcpu_t* vcpu, hv_vcpu_exit_t** exit, hv_vcpu_config_t config) {
  // A configuration object is not supported and must be null.
  if (!vcpu || !exit || config) return HV_BAD_ARGUMENT;
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  const hv_return_t r = vm->createVcpu(vcpu, exit);
  // Makes the calling thread the owner; the register, run and destroy functions work for that
  // thread only.
  if (r == HV_SUCCESS) hypervisor::tOwned[*vcpu] = vm->vcpu(*vcpu).get();
  return r;
}

hv_return_t hv_vcpu_destroy(hv_vcpu_t vcpu) {
  HV_INJECT("hv_vcpu_destroy");
  Vcpu* v = nullptr;
  if (auto r = hypervisor::ownedVcpu(vcpu, v); r != HV_SUCCESS) return r;
  // Cleared before the vCPU goes away, so a later call with the same identifier cannot reach a
  // dangling pointer.
  hypervisor::tOwned[vcpu] = nullptr;
  return v->vm().destroyVcpu(vcpu);
}

hv_return_t hv_vcpu_run(hv_vcpu_t vcpu) {
  HV_INJECT("hv_vcpu_run");
  Vcpu* v = nullptr;
  if (auto r = hypervisor::ownedVcpu(vcpu, v); r != HV_SUCCESS) return r;
  return v->run();
}

hv_return_t hv_vcpus_exit(const hv_vcpu_t* vcpus, uint32_t vcpu_count) {
  HV_INJECT("hv_vcpus_exit");
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  if (!vcpus && vcpu_count) return HV_BAD_ARGUMENT;
  // All identifiers are checked before any vCPU is stopped, so a list with one bad entry has no
  // effect. The second loop looks each one up again because its owner may have destroyed it in the
  // meantime.
  for (uint32_t i = 0; i < vcpu_count; ++i)
    if (!vm->vcpu(vcpus[i])) return HV_BAD_ARGUMENT;
  for (uint32_t i = 0; i < vcpu_count; ++i)
    if (auto v = vm->vcpu(vcpus[i])) vm->requestExit(*v);
  return HV_SUCCESS;
}

// Declares v in the scope of the calling function, which is why it is not wrapped in a block and
// can be used once per function.
#define HV_OWNED_VCPU(id)                                                          \
  Vcpu* v = nullptr;                                                               \
  if (auto ownedResult = hypervisor::ownedVcpu(id, v); ownedResult != HV_SUCCESS) \
  return ownedResult

hv_return_t hv_vcpu_get_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_vcpu_get_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getReg(reg, value);
}

hv_return_t hv_vcpu_set_reg(hv_vcpu_t vcpu, hv_reg_t reg, uint64_t value) {
  HV_INJECT("hv_vcpu_set_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setReg(reg, value);
}

hv_return_t hv_vcpu_get_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t* value) {
  HV_INJECT("hv_vcpu_get_simd_fp_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getSimd(reg, value);
}

hv_return_t hv_vcpu_set_simd_fp_reg(hv_vcpu_t vcpu, hv_simd_fp_reg_t reg,
                                    hv_simd_fp_uchar16_t value) {
  HV_INJECT("hv_vcpu_set_simd_fp_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setSimd(reg, value);
}

hv_return_t hv_vcpu_get_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_vcpu_get_sys_reg", static_cast<uint64_t>(reg));
  if (!value) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  return v->getSysReg(reg, value);
}

hv_return_t hv_vcpu_set_sys_reg(hv_vcpu_t vcpu, hv_sys_reg_t reg, uint64_t value) {
  HV_INJECT("hv_vcpu_set_sys_reg", static_cast<uint64_t>(reg));
  HV_OWNED_VCPU(vcpu);
  return v->setSysReg(reg, value);
}

hv_return_t hv_vcpu_get_vtimer_mask(hv_vcpu_t vcpu, bool* masked) {
  HV_INJECT("hv_vcpu_get_vtimer_mask");
  if (!masked) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  *masked = v->vtimerMasked();
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_set_vtimer_mask(hv_vcpu_t vcpu, bool masked) {
  HV_INJECT("hv_vcpu_set_vtimer_mask");
  HV_OWNED_VCPU(vcpu);
  v->setVtimerMasked(masked);
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_get_vtimer_offset(hv_vcpu_t vcpu, uint64_t* offset) {
  HV_INJECT("hv_vcpu_get_vtimer_offset");
  if (!offset) return HV_BAD_ARGUMENT;
  HV_OWNED_VCPU(vcpu);
  *offset = v->vtimerOffset();
  return HV_SUCCESS;
}

hv_return_t hv_vcpu_set_vtimer_offset(hv_vcpu_t vcpu, uint64_t offset) {
  HV_INJECT("hv_vcpu_set_vtimer_offset");
  HV_OWNED_VCPU(vcpu);
  v->setVtimerOffset(offset);
  return HV_SUCCESS;
}

// ---- GIC ----

struct hv_gic_config_s {
  std::optional<hv_ipa_t> distributorBase;
  std::optional<hv_ipa_t> redistributorBase;
  std::optional<hv_ipa_t> msiBase;
  std::optional<std::pair<uint32_t, uint32_t>> msiRange;
};

hv_gic_config_t hv_gic_config_create() { return new hv_gic_config_s(); }

void hv_gic_config_release(hv_gic_config_t config) { delete config; }

hv_return_t hv_gic_config_set_distributor_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_distributor_base");
  if (!config || base % Gic::kDistributorSize) return HV_BAD_ARGUMENT;
  config->distributorBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_redistributor_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_redistributor_base");
  if (!config || base % Gic::kRedistributorSize) return HV_BAD_ARGUMENT;
  config->redistributorBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_msi_region_base(hv_gic_config_t config, hv_ipa_t base) {
  HV_INJECT("hv_gic_config_set_msi_region_base");
  if (!config || base % Gic::kMsiRegionSize) return HV_BAD_ARGUMENT;
  config->msiBase = base;
  return HV_SUCCESS;
}

hv_return_t hv_gic_config_set_msi_interrupt_range(hv_gic_config_t config, uint32_t intid_base,
                                                  uint32_t intid_count) {
  HV_INJECT("hv_gic_config_set_msi_interrupt_range");
  // The count is compared with the room left above the base instead of adding the two, which could
  // overflow 32 bits. The test before it guarantees that the subtraction does not go below zero.
  if (!config || intid_count == 0 || intid_base < Gic::kSpiBase ||
      intid_base >= Gic::kIntidLimit || intid_count > Gic::kIntidLimit - intid_base)
    return HV_BAD_ARGUMENT;
  config->msiRange = std::make_pair(intid_base, intid_count);
  return HV_SUCCESS;
}

hv_return_t hv_gic_create(hv_gic_config_t config) {
  HV_INJECT("hv_gic_create");
  // The distributor and redistributor bases are required. The MSI region is optional, but its
  // address and its interrupt range must be given together or not at all.
  if (!config || !config->distributorBase || !config->redistributorBase ||
      config->msiBase.has_value() != config->msiRange.has_value())
    return HV_BAD_ARGUMENT;
  auto vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  Gic::Config c;
  c.distributorBase = *config->distributorBase;
  c.redistributorBase = *config->redistributorBase;
  if (config->msiBase) {
    if (hypervisor::overlaps(*config->msiBase, Gic::kMsiRegionSize, c.distributorBase,
                             Gic::kDistributorSize) ||
        hypervisor::overlaps(*config->msiBase, Gic::kMsiRegionSize, c.redistributorBase,
                             Gic::kRedistributorRegionSize))
      return HV_BAD_ARGUMENT;
    c.msiBase = *config->msiBase;
    c.msiIntidBase = config->msiRange->first;
    c.msiIntidCount = config->msiRange->second;
  }
  return vm->createGic(c);
}

namespace {

// Common part of the size and alignment queries. They need no VM, so callers can lay out the
// address space before creating one.
hv_return_t reportSize(const char* call, size_t* out, size_t value) {
  HV_INJECT(call);
  if (!out) return HV_BAD_ARGUMENT;
  *out = value;
  return HV_SUCCESS;
}

}  // namespace

hv_return_t hv_gic_get_distributor_size(size_t* size) {
  return reportSize("hv_gic_get_distributor_size", size, Gic::kDistributorSize);
}
hv_return_t hv_gic_get_distributor_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_distributor_base_alignment", alignment, Gic::kDistributorSize);
}
hv_return_t hv_gic_get_redistributor_region_size(size_t* size) {
  return reportSize("hv_gic_get_redistributor_region_size", size,
                    Gic::kRedistributorRegionSize);
}
hv_return_t hv_gic_get_redistributor_size(size_t* size) {
  return reportSize("hv_gic_get_redistributor_size", size, Gic::kRedistributorSize);
}
hv_return_t hv_gic_get_redistributor_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_redistributor_base_alignment", alignment,
                    Gic::kRedistributorSize);
}
hv_return_t hv_gic_get_msi_region_size(size_t* size) {
  return reportSize("hv_gic_get_msi_region_size", size, Gic::kMsiRegionSize);
}
hv_return_t hv_gic_get_msi_region_base_alignment(size_t* alignment) {
  return reportSize("hv_gic_get_msi_region_base_alignment", alignment, Gic::kMsiRegionSize);
}

hv_return_t hv_gic_get_spi_interrupt_range(uint32_t* intid_base, uint32_t* intid_count) {
  HV_INJECT("hv_gic_get_spi_interrupt_range");
  if (!intid_base || !intid_count) return HV_BAD_ARGUMENT;
  *intid_base = Gic::kSpiBase;
  *intid_count = Gic::kIntidLimit - Gic::kSpiBase;
  return HV_SUCCESS;
}

namespace {

// The VM's GIC and, when `vcpu` is given, that vCPU's index.
hv_return_t gicFor(std::shared_ptr<Vm>& vm, Gic*& gic, std::optional<hv_vcpu_t> vcpu,
                   int* index) {
  // Handed back to the caller to keep the VM, and with it the plain GIC pointer, alive for the
  // rest of the call.
  vm = hypervisor::currentVm();
  if (!vm) return HV_DENIED;
  gic = vm->gic();
  if (!gic) return HV_UNSUPPORTED;
  // The index is written only when a vCPU was named, so callers without one may pass a null
  // pointer for it.
  if (vcpu) {
    auto v = vm->vcpu(*vcpu);
    if (!v) return HV_BAD_ARGUMENT;
    *index = v->index();
  }
  return HV_SUCCESS;
}

}  // namespace

// Frames follow one another in index order: vCPU 2 lies two frame sizes above the region's base.
// Any thread may ask, not just the owner.
hv_return_t hv_gic_get_redistributor_base(hv_vcpu_t vcpu, hv_ipa_t* base) {
  HV_INJECT("hv_gic_get_redistributor_base");
  if (!base) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  *base = gic->config().redistributorBase + static_cast<uint64_t>(index) * Gic::kRedistributorSize;
  return HV_SUCCESS;
}

hv_return_t hv_gic_get_distributor_reg(hv_gic_distributor_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_distributor_reg", reg);
  if (!value || reg % 4 || reg >= Gic::kDistributorSize) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  // Offsets 0x6000 to 0x7FFF hold the 64-bit interrupt routing registers, read as a whole: 0x6008
  // is accepted, while 0x6004, the upper half of one, is refused.
  const bool router = reg >= 0x6000 && reg < 0x8000;
  if (router && reg % 8) return HV_BAD_ARGUMENT;
  *value = gic->readDistributor(reg, router ? 8 : 4);
  return HV_SUCCESS;
}

hv_return_t hv_gic_get_redistributor_reg(hv_vcpu_t vcpu, hv_gic_redistributor_reg_t reg,
                                         uint64_t* value) {
  HV_INJECT("hv_gic_get_redistributor_reg", reg);
  if (!value || reg % 4 || reg >= Gic::kRedistributorSize) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  // The type register is 64 bits wide and is read in one piece; other registers here are read as
  // 32 bits.
  const unsigned size = reg == HV_GIC_REDISTRIBUTOR_REG_GICR_TYPER ? 8 : 4;
  *value = gic->readRedistributor(static_cast<uint64_t>(index) * Gic::kRedistributorSize + reg,
                                  size);
  return HV_SUCCESS;
}

hv_return_t hv_gic_get_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_icc_reg", reg);
  if (!value) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  return gic->getCpuRegister(index, reg, value);
}

hv_return_t hv_gic_set_icc_reg(hv_vcpu_t vcpu, hv_gic_icc_reg_t reg, uint64_t value) {
  HV_INJECT("hv_gic_set_icc_reg", reg);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  int index = 0;
  if (auto r = gicFor(vm, gic, vcpu, &index); r != HV_SUCCESS) return r;
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->setCpuRegister(index, reg, value, &changed);
  // Done whatever the result, and without effect when the mask is empty.
  vm->refresh(changed);
  return r;
}

hv_return_t hv_gic_get_msi_reg(hv_gic_msi_reg_t reg, uint64_t* value) {
  HV_INJECT("hv_gic_get_msi_reg", reg);
  if (!value) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  if (!gic->config().msiBase) return HV_UNSUPPORTED;
  switch (reg) {
    case HV_GIC_REG_GICM_TYPER: *value = gic->msiTyper(); return HV_SUCCESS;
    case HV_GIC_REG_GICM_SET_SPI_NSR: *value = 0; return HV_SUCCESS;  // write-only
    default: return HV_BAD_ARGUMENT;
  }
}

hv_return_t hv_gic_set_spi(uint32_t intid, bool level) {
  hvtest::GicEvent event{hvtest::GicEvent::Kind::spi, intid, level, 0, HV_SUCCESS};
  // Every return goes through this, so the log holds one event per call with the code the caller
  // received.
  auto result = [&](hv_return_t r) {
    event.result = r;
    hypervisor::logGicEvent(event);
    return r;
  };
  if (auto code = hypervisor::injected("hv_gic_set_spi", intid)) return result(*code);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return result(r);
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->setSpi(intid, level, &changed);
  // The GIC has returned by now; refresh() takes the VM's mutex, which must not be held during a
  // GIC call.
  vm->refresh(changed);
  return result(r);
}

hv_return_t hv_gic_send_msi(hv_ipa_t address, uint32_t intid) {
  hvtest::GicEvent event{hvtest::GicEvent::Kind::msi, intid, false, address, HV_SUCCESS};
  auto result = [&](hv_return_t r) {
    event.result = r;
    hypervisor::logGicEvent(event);
    return r;
  };
  if (auto code = hypervisor::injected("hv_gic_send_msi", intid)) return result(*code);
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return result(r);
  hypervisor::CpuMask changed = 0;
  const hv_return_t r = gic->sendMsi(address, intid, &changed);
  vm->refresh(changed);
  return result(r);
}

struct hv_gic_state_s {
  std::vector<uint8_t> bytes;
};

hv_gic_state_t hv_gic_state_create() {
  // The function has no error code to return, so any injected code shows up as a null state.
  if (hypervisor::injected("hv_gic_state_create")) return nullptr;
  auto vm = hypervisor::currentVm();
  if (!vm || !vm->gic()) return nullptr;
  // A snapshot: later changes in the GIC do not reach it. The caller frees it with
  // hv_gic_state_release().
  return new hv_gic_state_s{vm->gic()->saveState()};
}

void hv_gic_state_release(hv_gic_state_t state) { delete state; }

hv_return_t hv_gic_state_get_size(hv_gic_state_t state, size_t* size) {
  HV_INJECT("hv_gic_state_get_size");
  if (!state || !size) return HV_BAD_ARGUMENT;
  *size = state->bytes.size();
  return HV_SUCCESS;
}

hv_return_t hv_gic_state_get_data(hv_gic_state_t state, void* data) {
  HV_INJECT("hv_gic_state_get_data");
  if (!state || !data) return HV_BAD_ARGUMENT;
  // Copies the full state with no length to check against, so the buffer must hold at least the
  // size from hv_gic_state_get_size().
  std::memcpy(data, state->bytes.data(), state->bytes.size());
  return HV_SUCCESS;
}

hv_return_t hv_gic_set_state(const void* data, size_t size) {
  HV_INJECT("hv_gic_set_state");
  if (!data && size) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  hypervisor::CpuMask changed = 0;
  // A restore can change pending interrupts on several vCPUs at once, hence the mask and the
  // refresh that follows.
  if (!gic->restoreState({static_cast<const uint8_t*>(data), size}, &changed))
    return HV_BAD_ARGUMENT;
  vm->refresh(changed);
  return HV_SUCCESS;
}

// ---- test control ----

namespace hvtest {

// A count of 2 makes the next two matching calls fail and then expires; zero or less keeps failing
// until clearFailures().
void injectFailure(const std::string& call, hv_return_t code, std::optional<uint64_t> argument,
                   int count) {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gInjections.push_back({call, code, argument, count});
  hypervisor::gInjecting.store(true);
}

void clearFailures() {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gInjections.clear();
  hypervisor::gInjecting.store(false);
}

// Set this before the vCPU is created; instructionsExecuted() stays at 0 for one opened without
// it.
void setCountInstructions(bool on) { hypervisor::gCountInstructions.store(on); }

uint64_t instructionsExecuted(hv_vcpu_t vcpu) {
  auto vm = hypervisor::currentVm();
  if (!vm) return 0;
  auto v = vm->vcpu(vcpu);
  return v ? v->instructions() : 0;
}

// Returns a copy taken under the lock, so events may go on arriving while the test examines it.
std::vector<GicEvent> gicLog() {
  std::lock_guard lock(hypervisor::gTestLock);
  return hypervisor::gGicLog;
}

// Also switches recording on, so a test has to call it once before the events it wants to see.
void clearGicLog() {
  std::lock_guard lock(hypervisor::gTestLock);
  hypervisor::gGicLog.clear();
  hypervisor::gGicLogging.store(true);
}

}  // namespace hvtest
