/*
 * Plays the part of the Windows kernel for driver code run in an ordinary process. The C functions
 * at the end carry the kernel's names; those that need shared state go through Kernel::current()
 * to its allocator, object table, timers, registry or logs, so a Kernel must exist before they are
 * called. Pool and contiguous memory come out of a range of guest RAM, which gives blocks real
 * guest-physical addresses. IRQL and current process are kept per host thread. Misuse found by the
 * checks is collected as assertion text for the test to read, while a bug check is recorded and
 * thrown.
 */
#include "guest/harness/Kernel.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace guestharness {

namespace {

Kernel* g_currentKernel = nullptr;
// A host thread starts at PASSIVE_LEVEL, and only the calls it makes itself change its level.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// The process this thread acts for. User-memory checks depend on it, and attaching to another
// process changes it.
thread_local uint32_t t_process = 4;

std::string hex(uint64_t v) {
  // Enough for the prefix, 16 digits and the terminator, which is 19 characters.
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

BugCheck::BugCheck(uint32_t c, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
    : std::runtime_error("bug check " + hex(c) + " (" + hex(p1) + ", " + hex(p2) + ", " + hex(p3) +
                         ", " + hex(p4) + ")"),
      code(c), p{p1, p2, p3, p4} {}

RegistryValue RegistryValue::dword(uint32_t v) {
  // Stored low byte first, as the registry keeps it: 0x12345678 becomes 78 56 34 12.
  return {REG_DWORD, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}

RegistryValue RegistryValue::string(const std::string& ascii) {
  RegistryValue r{REG_SZ, {}};
  // Widens ASCII to little-endian 16-bit characters and ends with a 16-bit zero. "AB" becomes 41
  // 00 42 00 00 00, so the data length counts the terminator.
  for (char c : ascii) {
    r.data.push_back(static_cast<uint8_t>(c));
    r.data.push_back(0);
  }
  r.data.push_back(0);
  r.data.push_back(0);
  return r;
}

Kernel::Kernel(davoz::GuestMemory& memory, uint64_t base, uint64_t size)
    : memory_(memory), base_(base), size_(size) {
  // The whole range must be reachable through one host pointer, because the allocator and the
  // address translation work by plain offsets from host_.
  auto p = memory.hostPointer(base, static_cast<int64_t>(size));
  if (!p) throw std::invalid_argument("kernel memory outside guest RAM");
  host_ = *p;
  // The free list maps offset to length and starts as one block covering everything.
  free_[0] = size;
  g_currentKernel = this;
  // The callback captures this object, so it holds only while the Kernel stays at its address.
  timers_.onClockMoved = [this] { objects_.clockMoved(); };
}

Kernel::~Kernel() {
  // Threads still call the kernel's services until they end.
  objects_.joinAll();
  std::lock_guard guard(windowLock_);
  // Unmaps the register windows that the driver left mapped.
  for (auto& [va, w] : windows_) ::munmap(reinterpret_cast<void*>(va), w.length);
  if (g_currentKernel == this) g_currentKernel = nullptr;
}

std::optional<RegistryValue> Kernel::absoluteValue(const std::string& path, const std::string& name) {
  std::lock_guard guard(registryLock_);
  // The key is path, backslash and name, the same form that RtlWriteRegistryValue stores.
  auto it = absoluteRegistry.find(path + "\\" + name);
  if (it == absoluteRegistry.end()) return std::nullopt;
  return it->second;
}

// Throws when no Kernel exists, so a kernel call made outside a test's setup fails at once and not
// through a null pointer.
Kernel& Kernel::current() {
  if (!g_currentKernel) throw std::logic_error("no kernel is current");
  return *g_currentKernel;
}

void* Kernel::allocate(size_t size, size_t align) {
  // Injected failures are used up one per call, before the free list is looked at.
  if (failAllocations_ > 0) {
    --failAllocations_;
    return nullptr;
  }
  // An empty request still gets a block of its own, so its pointer is unique and can be released.
  if (size == 0) size = 1;
  // Rounds up to 16 bytes, so 20 becomes 32. This keeps block boundaries on multiples of 16 for
  // later splits.
  size = (size + 15) & ~size_t{15};
  std::lock_guard guard(memLock_);
  // First fit in address order: the lowest free block that can hold the aligned request is used.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t start = (it->first + align - 1) / align * align;
    // Keep the guest-physical alignment, not just the host one.
    uint64_t gpa = base_ + start;
    // With base_ 0x1800, alignment 0x1000 and offset 0, the physical address is 0x800 past a
    // boundary, so start moves by 0x800 and the block begins at 0x2000.
    if (gpa % align) start += align - gpa % align;
    if (start + size > it->first + it->second) continue;
    // Both ends are copied out first because the erase below invalidates the iterator.
    uint64_t blockStart = it->first, blockEnd = it->first + it->second;
    free_.erase(it);
    // What is left on either side goes back to the free list. Taking 0x20 at 0x800 from a block 0
    // to 0x3000 leaves 0 to 0x800 and 0x820 to 0x3000.
    if (start > blockStart) free_[blockStart] = start - blockStart;
    if (start + size < blockEnd) free_[start + size] = blockEnd - (start + size);
    used_[start] = size;
    // Blocks are handed out zeroed, so nothing of an earlier owner shows through. ExAllocatePool2
    // relies on this, as its callers expect zeroed memory.
    std::memset(host_ + start, 0, size);
    return host_ + start;
  }
  return nullptr;
}

void Kernel::release(void* p) {
  if (!p) return;
  std::lock_guard guard(memLock_);
  uint64_t off = static_cast<uint8_t*>(p) - host_;
  auto it = used_.find(off);
  // Only the exact start of a live block matches, so a second free and a pointer into the middle
  // of a block are both caught here.
  if (it == used_.end()) {
    // The log lock is taken inside the memory lock, so no code may take them in the opposite
    // order.
    std::lock_guard d(diagLock_);
    assertions_.push_back("free of memory that was not allocated: " + hex(off));
    return;
  }
  uint64_t len = it->second;
  used_.erase(it);
  // Joins the free block that starts right where this one ends. Without the merging, free memory
  // would break into pieces and large contiguous requests would fail.
  auto next = free_.find(off + len);
  if (next != free_.end()) {
    len += next->second;
    free_.erase(next);
  }
  // The first free block at or after this offset; the one before it is the only one that can end
  // here.
  auto prev = free_.lower_bound(off);
  if (prev != free_.begin()) {
    --prev;
    // With free blocks 0 to 0x40 and 0x60 to 0x100, releasing 0x40 to 0x60 first grows to 0xc0
    // bytes and then joins the lower block, leaving a single one of 0x100.
    if (prev->first + prev->second == off) {
      prev->second += len;
      return;
    }
  }
  free_[off] = len;
}

std::optional<uint64_t> Kernel::physical(const void* p) const {
  auto b = static_cast<const uint8_t*>(p);
  // Tests the range only: an address in free memory also has a physical address.
  if (b < host_ || b >= host_ + size_) return std::nullopt;
  return base_ + static_cast<uint64_t>(b - host_);
}

void* Kernel::virtualOf(uint64_t gpa, size_t length) const {
  // The comparison with base_ comes first so that the subtraction cannot wrap below zero.
  if (gpa < base_ || gpa - base_ + length > size_) return nullptr;
  return host_ + (gpa - base_);
}

// The number of blocks not yet released, which lets a test look for leaks.
size_t Kernel::liveAllocations() const {
  std::lock_guard guard(memLock_);
  return used_.size();
}

void* Kernel::mapRegisters(uint64_t length, RegisterWindow window) {
  // The pages allow no access, so the mapping only reserves addresses. A driver that dereferences
  // a register directly faults, and has to use the READ_REGISTER and WRITE_REGISTER functions.
  void* va = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (va == MAP_FAILED) return nullptr;
  std::lock_guard guard(windowLock_);
  windows_[reinterpret_cast<uintptr_t>(va)] = {length, std::move(window)};
  return va;
}

void Kernel::unmapRegisters(void* va) {
  std::lock_guard guard(windowLock_);
  auto it = windows_.find(reinterpret_cast<uintptr_t>(va));
  // Addresses that are no register window are ignored.
  if (it == windows_.end()) return;
  ::munmap(va, it->second.length);
  windows_.erase(it);
}

size_t Kernel::liveRegisterMappings() const {
  std::lock_guard guard(windowLock_);
  return windows_.size();
}

// Returns false if the address is in no window; the register functions then access the memory
// directly.
bool Kernel::registerAccess(const volatile void* p, int size, uint64_t* value, bool write) {
  auto a = reinterpret_cast<uintptr_t>(p);
  RegisterWindow access;
  uint64_t offset = 0;
  {
    std::lock_guard guard(windowLock_);
    // Finds the first window that starts above the address, so the one before it is the only one
    // that can contain it.
    auto it = windows_.upper_bound(a);
    if (it == windows_.begin()) return false;
    --it;
    // The whole access has to fit: four bytes starting two bytes before the end are not accepted.
    if (a + size > it->first + it->second.length) return false;
    // The handlers are copied and run after the lock is released, so a handler may itself map,
    // unmap or access registers without deadlock.
    access = it->second.access;
    offset = a - it->first;
  }
  if (write)
    access.write(offset, size, *value);
  else
    *value = access.read(offset, size);
  return true;
}

void Kernel::print(uint32_t component, uint32_t level, std::string text) {
  std::lock_guard guard(diagLock_);
  lines_.push_back({component, level, std::move(text)});
}

void Kernel::clearLines() {
  std::lock_guard guard(diagLock_);
  lines_.clear();
  lines_.shrink_to_fit();
}

std::vector<DebugLine> Kernel::lines() const {
  std::lock_guard guard(diagLock_);
  return lines_;
}

bool Kernel::sawLine(const std::string& fragment) const {
  std::lock_guard guard(diagLock_);
  for (auto& l : lines_)
    if (l.text.find(fragment) != std::string::npos) return true;
  return false;
}

// Collects the text and returns, so the code that tripped the check goes on running.
void Kernel::assertion(std::string text) {
  std::lock_guard guard(diagLock_);
  assertions_.push_back(std::move(text));
}

std::vector<std::string> Kernel::assertions() const {
  std::lock_guard guard(diagLock_);
  return assertions_;
}

void Kernel::clearAssertions() {
  std::lock_guard guard(diagLock_);
  assertions_.clear();
  assertions_.shrink_to_fit();
}

void Kernel::recordBugCheck(const BugCheck& b) {
  std::lock_guard guard(diagLock_);
  bugChecks_.push_back(b);
}

std::vector<BugCheck> Kernel::bugChecks() const {
  std::lock_guard guard(diagLock_);
  return bugChecks_;
}

void Kernel::addUserRange(uint32_t process, void* p, size_t n) {
  std::lock_guard guard(userLock_);
  // A range added again at the same start replaces the old length.
  userRanges_[process][reinterpret_cast<uintptr_t>(p)] = n;
}

void Kernel::removeUserRange(uint32_t process, void* p) {
  std::lock_guard guard(userLock_);
  userRanges_[process].erase(reinterpret_cast<uintptr_t>(p));
}

bool Kernel::isUserWritable(uint32_t process, const void* p, size_t n) const {
  std::lock_guard guard(userLock_);
  auto proc = userRanges_.find(process);
  if (proc == userRanges_.end()) return false;
  auto a = reinterpret_cast<uintptr_t>(p);
  // The range that starts nearest at or below the address is the only candidate. A buffer that
  // spans two adjoining ranges is refused.
  auto it = proc->second.upper_bound(a);
  if (it == proc->second.begin()) return false;
  --it;
  // The first comparison rejects a length that would wrap past the end of the address space.
  return a + n >= a && a + n <= it->first + it->second;
}

// A process object is a number made to look like a pointer, with no memory behind it: process 4 is
// 0x1004. It must not be dereferenced.
PVOID Kernel::processObject(uint32_t process) {
  return reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x1000 + uint64_t{process}));
}

std::optional<uint32_t> Kernel::processOf(const void* object) {
  const auto p = reinterpret_cast<uintptr_t>(object);
  // The inverse of processObject: 0x1004 gives 4, and 0x1000 itself is no process. Real objects
  // are told apart only by lying above this range of values.
  if (p <= 0x1000 || p - 0x1000 > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(p - 0x1000);
}

void Kernel::referenceProcess(uint32_t process) {
  std::lock_guard guard(userLock_);
  ++processRefs_[process];
}

bool Kernel::dereferenceProcess(uint32_t process) {
  std::lock_guard guard(userLock_);
  auto it = processRefs_.find(process);
  // False means there was no reference to give back, which the caller turns into an assertion.
  if (it == processRefs_.end()) return false;
  // Entries go away at zero, so a further release is noticed.
  if (--it->second == 0) processRefs_.erase(it);
  return true;
}

int Kernel::processReferences() const {
  std::lock_guard guard(userLock_);
  int n = 0;
  for (auto& [process, refs] : processRefs_) n += refs;
  return n;
}

void Kernel::setCurrentProcess(uint32_t process) { t_process = process; }
uint32_t Kernel::currentProcess() { return t_process; }

void setCurrentIrql(KIRQL irql) { t_irql = irql; }

std::string formatWindows(const char* format, va_list args) {
  // "%I64" is the kernel's 64-bit length modifier; "%ws"/"%ls" are wide strings, which the
  // drivers here never pass, and "%Id" is pointer-sized.
  std::string f;
  for (const char* p = format; *p; ++p) {
    // Turns "%I64x" into "%llx", which the host's printf understands.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4' && !f.empty()) {
      f += "ll";
      p += 2;
    } else if (p[0] == 'I' && (p[1] == 'd' || p[1] == 'u' || p[1] == 'x') && !f.empty() &&
               f.back() == '%') {
      f += "z";
    } else {
      f += *p;
    }
  }
  va_list copy;
  // An argument list can be walked only once, so the measuring pass uses a copy and the original
  // is kept for the real one.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, f.c_str(), copy);
  va_end(copy);
  if (n <= 0) return {};
  // One more byte for the terminator that vsnprintf writes; the resize below takes it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), f.c_str(), args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace guestharness

using guestharness::Kernel;

namespace {

void spinAcquire(volatile ULONG_PTR* word) {
  ULONG_PTR expected = 0;
  while (!__atomic_compare_exchange_n(word, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange stores the value it found in expected. Without this reset the next try
    // would compare against 1 and take a lock that someone else holds.
    expected = 0;
    // Spinners and holder are ordinary host threads, so yielding lets the holder run and release.
    std::this_thread::yield();
  }
}

// The release order pairs with the acquire above, so the next owner sees what was written under
// the lock.
void spinRelease(volatile ULONG_PTR* word) { __atomic_store_n(word, 0, __ATOMIC_RELEASE); }

std::string narrow(const UNICODE_STRING* s) {
  std::string out;
  if (!s || !s->Buffer) return out;
  // Length is in bytes, hence the division, and no terminator is needed. Only the low byte of a
  // character is kept, so names are expected to be plain ASCII.
  for (USHORT i = 0; i < s->Length / 2; ++i) out += static_cast<char>(s->Buffer[i]);
  return out;
}

}  // namespace

extern "C" {

// Blocks of a page or more start on a page, as the kernel's pool gives them.
PVOID ExAllocatePool2(ULONG64, SIZE_T size, ULONG) {
  return Kernel::current().allocate(size, size >= PAGE_SIZE ? PAGE_SIZE : 16);
}
void ExFreePoolWithTag(PVOID p, ULONG) { Kernel::current().release(p); }

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T size, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE) {
  // Whole pages on a page boundary: 5000 bytes become 8192.
  void* p = Kernel::current().allocate((size + 4095) & ~SIZE_T{4095}, 4096);
  // The allocator knows no upper limit, so the block is taken first and given back if its last
  // byte lies above the highest address the caller can use.
  if (p && *Kernel::current().physical(p) + size - 1 > static_cast<uint64_t>(highest.QuadPart)) {
    Kernel::current().release(p);
    return nullptr;
  }
  return p;
}

PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest) {
  PHYSICAL_ADDRESS zero{};
  return MmAllocateContiguousMemorySpecifyCache(size, zero, highest, zero, MmCached);
}

void MmFreeContiguousMemory(PVOID p) { Kernel::current().release(p); }

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID p) {
  PHYSICAL_ADDRESS pa{};
  // An address outside the kernel's memory gives physical address 0 and no error.
  pa.QuadPart = static_cast<LONGLONG>(Kernel::current().physical(p).value_or(0));
  return pa;
}

BOOLEAN MmIsAddressValid(PVOID p) { return Kernel::current().physical(p).has_value(); }

PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T length, MEMORY_CACHING_TYPE) {
  Kernel& k = Kernel::current();
  // A test's hook gets the first say, typically to supply a register window; if it returns null,
  // the address is looked up in the kernel's own RAM.
  if (k.mapIo)
    if (void* p = k.mapIo(static_cast<uint64_t>(pa.QuadPart), length)) return p;
  return k.virtualOf(static_cast<uint64_t>(pa.QuadPart), length);
}

PVOID MmMapIoSpaceEx(PHYSICAL_ADDRESS pa, SIZE_T length, ULONG) { return MmMapIoSpace(pa, length, MmNonCached); }

void MmUnmapIoSpace(PVOID va, SIZE_T) {
  Kernel& k = Kernel::current();
  // Only hook mappings need undoing, as a RAM mapping is just a pointer into the existing range.
  if (k.unmapIo) k.unmapIo(va);
}

NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, const WCHAR* path, const WCHAR* name, ULONG type, PVOID data,
                               ULONG length) {
  if (relativeTo != RTL_REGISTRY_ABSOLUTE || !path || !name) return STATUS_INVALID_PARAMETER;
  UNICODE_STRING p, n;
  RtlInitUnicodeString(&p, path);
  RtlInitUnicodeString(&n, name);
  Kernel& k = Kernel::current();
  std::lock_guard guard(k.registryLock());
  auto* b = static_cast<const uint8_t*>(data);
  // Creates the value or replaces it, with a copy of the data, so the caller's buffer may go away.
  // Kernel::absoluteValue reads it back.
  k.absoluteRegistry[narrow(&p) + "\\" + narrow(&n)] = {type, std::vector<uint8_t>(b, b + length)};
  return STATUS_SUCCESS;
}

// Builds a read and a write function for one register width. The barrier comes first, so earlier
// memory writes are visible before the register access that may announce them to a device. An
// address outside the register windows is accessed as plain memory.
#define REGISTER_ACCESS(type, name, size)                                        \
  type READ_REGISTER_##name(volatile type* r) {                                  \
    uint64_t v = 0;                                                              \
    KeMemoryBarrier();                                                           \
    if (!Kernel::current().registerAccess(r, size, &v, false)) return *r;        \
    return static_cast<type>(v);                                                 \
  }                                                                              \
  void WRITE_REGISTER_##name(volatile type* r, type value) {                     \
    uint64_t v = value;                                                          \
    KeMemoryBarrier();                                                           \
    if (!Kernel::current().registerAccess(r, size, &v, true)) *r = value;        \
  }
REGISTER_ACCESS(UCHAR, UCHAR, 1)
REGISTER_ACCESS(USHORT, USHORT, 2)
REGISTER_ACCESS(ULONG, ULONG, 4)
#undef REGISTER_ACCESS

KIRQL KeGetCurrentIrql(void) { return guestharness::t_irql; }

void KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = 0; }

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
  KIRQL old = guestharness::t_irql;
  // The level is raised before spinning and is not lowered if it is already higher. The caller
  // keeps the old level for the release.
  if (old < DISPATCH_LEVEL) guestharness::t_irql = DISPATCH_LEVEL;
  spinAcquire(lock);
  return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old) {
  spinRelease(lock);
  // Restores the level the caller passes in, so nested locks must be released in reverse order
  // with the values their own acquires returned.
  guestharness::t_irql = old;
}

void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, BOOLEAN state) {
  Kernel::current().objects().initEvent(e, type, state != 0);
}

LONG KeSetEvent(KEVENT* e, LONG, BOOLEAN) { return Kernel::current().objects().setEvent(e); }

void KeClearEvent(KEVENT* e) { Kernel::current().objects().clearEvent(e); }

NTSTATUS KeWaitForSingleObject(PVOID object, int, int, BOOLEAN, const LONGLONG* timeout) {
  return Kernel::current().objects().wait(object, timeout);
}

NTSTATUS ZwWaitForSingleObject(HANDLE handle, BOOLEAN, const LONGLONG* timeout) {
  return Kernel::current().objects().waitHandle(handle, timeout);
}

NTSTATUS KeDelayExecutionThread(int, BOOLEAN, const LONGLONG* interval) {
  // Intervals count 100 ns units and are negative when relative: -10000 becomes 1000 microseconds.
  std::this_thread::sleep_for(std::chrono::microseconds((*interval < 0 ? -*interval : *interval) / 10));
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

void KeFlushQueuedDpcs(void) {
  // The hook, if set, runs before the DPCs of the timers are flushed.
  if (Kernel::current().flushDpcs) Kernel::current().flushDpcs();
  Kernel::current().timers().flush();
}

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
  Kernel::current().timers().initDpc(dpc, routine, context);
}
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID, PVOID) { return Kernel::current().timers().queueDpc(dpc); }
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE) { RtlZeroMemory(timer, sizeof *timer); }
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER due, KDPC* dpc) {
  return Kernel::current().timers().set(timer, due.QuadPart, dpc);
}
BOOLEAN KeCancelTimer(KTIMER* timer) { return Kernel::current().timers().cancel(timer); }
ULONG ExSetTimerResolution(ULONG desired, BOOLEAN set) { return Kernel::current().timers().setResolution(desired, set); }
void KeQuerySystemTime(LARGE_INTEGER* time) {
  time->QuadPart = static_cast<LONGLONG>(Kernel::current().timers().now());
}

// Bit 0 says that the rundown has begun and the bits above it count the holders, so one holder
// adds 2.
void ExInitializeRundownProtection(EX_RUNDOWN_REF* ref) { __atomic_store_n(&ref->Count, 0, __ATOMIC_SEQ_CST); }
BOOLEAN ExAcquireRundownProtection(EX_RUNDOWN_REF* ref) {
  ULONG_PTR c = __atomic_load_n(&ref->Count, __ATOMIC_SEQ_CST);
  while (true) {
    // Once the rundown has begun no new holder is let in, so the count can only fall.
    if (c & 1) return FALSE;
    // A failed exchange reloads c, so the next round tests the rundown bit again on the current
    // value.
    if (__atomic_compare_exchange_n(&ref->Count, &c, c + 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return TRUE;
  }
}
void ExReleaseRundownProtection(EX_RUNDOWN_REF* ref) {
  ULONG_PTR before = __atomic_fetch_sub(&ref->Count, 2, __ATOMIC_SEQ_CST);
  // Less than 2 before the subtraction means that nobody held the protection.
  if (before < 2) Kernel::current().assertion("rundown protection released more often than acquired");
}
void ExWaitForRundownProtectionRelease(EX_RUNDOWN_REF* ref) {
  // The bit is set before waiting. With two holders the count goes from 4 to 5, then 3 and 1 as
  // they leave, and the wait ends when the shifted count is 0. The bit stays set, so later
  // acquires fail until the reference is initialised again.
  __atomic_fetch_or(&ref->Count, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&ref->Count, __ATOMIC_SEQ_CST) >> 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void guestharness::Kernel::recordPriority(PrioritySet p) {
  std::lock_guard guard(priorityLock_);
  priorities_.push_back(p);
}

std::vector<Kernel::PrioritySet> guestharness::Kernel::prioritiesSet() const {
  std::lock_guard guard(priorityLock_);
  return priorities_;
}

// A system thread starts at the default priority of 8; other threads are callers of the driver.
PKTHREAD KeGetCurrentThread(void) { return Kernel::current().objects().currentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  Kernel& k = Kernel::current();
  KPRIORITY* current = k.objects().priorityOf(thread);
  if (!current) {
    k.assertion("KeSetPriorityThread for an object that is no thread");
    return 0;
  }
  // An invalid priority is reported but still stored and recorded.
  if (priority < 0 || priority > 31) k.assertion("KeSetPriorityThread priority out of range");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) k.assertion("KeSetPriorityThread above DISPATCH_LEVEL");
  KPRIORITY old = *current;
  *current = priority;
  k.recordPriority({priority, guestharness::KernelObjects::onSystemThread()});
  return old;
}

NTSTATUS PsCreateSystemThread(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES*, HANDLE, CLIENT_ID*,
                              PKSTART_ROUTINE routine, PVOID context) {
  return Kernel::current().objects().createThread(handle, access, routine, context);
}

NTSTATUS PsTerminateSystemThread(NTSTATUS status) { return Kernel::current().objects().terminateCurrentThread(status); }

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION*) {
  return Kernel::current().objects().reference(handle, access, type, mode, object);
}

void ObDereferenceObject(PVOID object) {
  // Process objects are encoded numbers and must be sorted out first; anything else goes to the
  // object table.
  if (auto process = Kernel::processOf(object)) {
    if (!Kernel::current().dereferenceProcess(*process))
      Kernel::current().assertion("ObDereferenceObject of a process without a reference");
    return;
  }
  Kernel::current().objects().dereference(object);
}

void ObReferenceObject(PVOID object) {
  // Threads are referenced through their handles; processes are the other objects drivers hold.
  if (auto process = Kernel::processOf(object)) {
    Kernel::current().referenceProcess(*process);
    return;
  }
  Kernel::current().assertion("ObReferenceObject of an object that is no process");
}

void ExInitializeFastMutex(FAST_MUTEX* m) { RtlZeroMemory(m, sizeof *m); }
void ExAcquireFastMutex(FAST_MUTEX* m) {
  spinAcquire(&m->Opaque[0]);
  // The first word is the lock and the second the owner's previous IRQL. It is saved only after
  // the lock is won, since until then the word belongs to another owner.
  m->Opaque[1] = guestharness::t_irql;
  guestharness::t_irql = APC_LEVEL;
}
void ExReleaseFastMutex(FAST_MUTEX* m) {
  // Read before the lock is released, because the next owner overwrites this word at once.
  guestharness::t_irql = static_cast<KIRQL>(m->Opaque[1]);
  spinRelease(&m->Opaque[0]);
}

LONGLONG KeQueryPerformanceCounter(LONGLONG* frequency) {
  // Ten million ticks a second means one tick is 100 ns, hence the division below: 1 ms is
  // 1,000,000 ns or 10,000 ticks.
  if (frequency) *frequency = 10'000'000;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count() / 100;
}

void ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock) {
  spinAcquire(lock);
  entry->Flink = head;
  entry->Blink = head->Blink;
  // The old last entry has to be linked before head->Blink is overwritten, or it could no longer
  // be reached. In an empty list head->Blink is the head itself, so the same steps work.
  head->Blink->Flink = entry;
  head->Blink = entry;
  spinRelease(lock);
}

void ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry, KSPIN_LOCK* lock) {
  spinAcquire(lock);
  entry->Blink = head;
  entry->Flink = head->Flink;
  // The mirror of the tail insert: the old first entry is linked back before head->Flink changes.
  head->Flink->Blink = entry;
  head->Flink = entry;
  spinRelease(lock);
}

LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock) {
  spinAcquire(lock);
  LIST_ENTRY* e = nullptr;
  // An empty list points to itself, and the caller then gets null.
  if (head->Flink != head) {
    e = head->Flink;
    head->Flink = e->Flink;
    e->Flink->Blink = head;
  }
  spinRelease(lock);
  return e;
}

PVOID SorvanHarnessCreateNamedEvent(const char* name, BOOLEAN userWaitOnly, HANDLE* handle) {
  Kernel& k = Kernel::current();
  // The event lives in the kernel's memory, so one that is not closed shows up in
  // liveAllocations(). Handle and object are the same address.
  auto* e = static_cast<KEVENT*>(k.allocate(sizeof(KEVENT), 16));
  if (!e) return nullptr;
  KeInitializeEvent(e, NotificationEvent, FALSE);
  {
    std::lock_guard guard(k.registryLock());
    // Notes under its name whether the event is for user-mode waits only, for tests to check.
    // Closing the event frees its memory but leaves this entry.
    k.namedEvents[name] = userWaitOnly != 0;
  }
  *handle = e;
  return e;
}

void SorvanHarnessCloseNamedEvent(PVOID event, HANDLE) { Kernel::current().release(event); }

NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT*, ULONG, ULONG, HANDLE* key) {
  Kernel& k = Kernel::current();
  if (k.failRegistryOpen) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::lock_guard guard(k.registryLock());
  // Counts open keys so that a test can find handles left open; ZwClose takes the count down
  // again.
  ++k.openKeys;
  *key = k.objects().openKey(&k.registry());
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  Kernel& k = Kernel::current();
  std::lock_guard guard(k.registryLock());
  // Asked before the close, since afterwards the handle no longer tells whether it was a key.
  const bool key = k.objects().keyStore(handle) != nullptr;
  NTSTATUS s = k.objects().close(handle);
  if (key && NT_SUCCESS(s)) --k.openKeys;
  return s;
}

NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* name, KEY_VALUE_INFORMATION_CLASS,
                         PVOID info, ULONG length, ULONG* resultLength) {
  Kernel& k = Kernel::current();
  std::lock_guard guard(k.registryLock());
  auto* keyStore = static_cast<std::map<std::string, guestharness::RegistryValue>*>(k.objects().keyStore(key));
  if (!keyStore) return STATUS_INVALID_HANDLE;
  auto& store = *keyStore;
  auto it = store.find(narrow(name));
  if (it == store.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The fixed header up to Data plus the value's bytes; a REG_DWORD needs the header and 4 more.
  ULONG need = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + it->second.data.size());
  // Reported even when the buffer is too small, so a caller can ask with length 0, allocate that
  // much and ask again.
  if (resultLength) *resultLength = need;
  if (length < need) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
  out->TitleIndex = 0;
  out->Type = it->second.type;
  out->DataLength = static_cast<ULONG>(it->second.data.size());
  std::memcpy(out->Data, it->second.data.data(), it->second.data.size());
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE key, const UNICODE_STRING* name, ULONG, ULONG type, const void* data,
                       ULONG size) {
  Kernel& k = Kernel::current();
  std::lock_guard guard(k.registryLock());
  auto* keyStore = static_cast<std::map<std::string, guestharness::RegistryValue>*>(k.objects().keyStore(key));
  if (!keyStore) return STATUS_INVALID_HANDLE;
  auto& store = *keyStore;
  auto* b = static_cast<const uint8_t*>(data);
  // Creates or replaces the value with a copy of the data. The store belongs to the kernel and not
  // to the handle, so it outlives the key.
  store[narrow(name)] = {type, std::vector<uint8_t>(b, b + size)};
  return STATUS_SUCCESS;
}

void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text) {
  size_t n = 0;
  while (text && text[n]) ++n;
  s->Buffer = const_cast<WCHAR*>(text);
  // Lengths are in bytes, and only the maximum counts the terminator: "ab" gives 4 and 6, null
  // text gives 0 and 0. The text is not copied and has to outlive the string.
  s->Length = static_cast<USHORT>(n * 2);
  s->MaximumLength = static_cast<USHORT>(text ? n * 2 + 2 : 0);
}

void RtlInitAnsiString(ANSI_STRING* s, const CHAR* text) {
  size_t n = text ? std::strlen(text) : 0;
  s->Buffer = const_cast<CHAR*>(text);
  s->Length = static_cast<USHORT>(n);
  s->MaximumLength = static_cast<USHORT>(text ? n + 1 : 0);
}

NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* out, const ANSI_STRING* in, BOOLEAN allocate) {
  if (!allocate) return STATUS_NOT_IMPLEMENTED;
  // Room for the terminator as well: three characters need 8 bytes, with a Length of 6. The caller
  // gives the buffer back through RtlFreeUnicodeString.
  size_t bytes = (size_t{in->Length} + 1) * 2;
  auto* w = static_cast<WCHAR*>(Kernel::current().allocate(bytes, 16));
  if (!w) return STATUS_NO_MEMORY;
  // The cast to unsigned stops sign extension, so byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  for (USHORT i = 0; i < in->Length; ++i) w[i] = static_cast<uint8_t>(in->Buffer[i]);
  w[in->Length] = 0;
  out->Buffer = w;
  out->Length = static_cast<USHORT>(in->Length * 2);
  out->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(UNICODE_STRING* s) {
  Kernel::current().release(s->Buffer);
  // Cleared so that freeing the same string again passes null, which release ignores.
  s->Buffer = nullptr;
  s->Length = s->MaximumLength = 0;
}

ULONG vDbgPrintEx(ULONG component, ULONG level, const char* format, va_list args) {
  Kernel::current().print(component, level, guestharness::formatWindows(format, args));
  return 0;
}

void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  guestharness::BugCheck b(code, p1, p2, p3, p4);
  // Recorded before the throw, so a test can see the bug check even if something on the way
  // catches the exception. The throw keeps the caller from running on, as the real call does not
  // return either.
  Kernel::current().recordBugCheck(b);
  throw b;
}

void RtlAssert(const char* what, const char* file, ULONG line, const char* message) {
  Kernel::current().assertion(std::string(what) + " at " + file + ":" + std::to_string(line) +
                              (message ? std::string(" ") + message : ""));
}

NTSTATUS SorvanHarnessCopyToUser(void* dst, const void* src, SIZE_T n) {
  if (n == 0) return STATUS_SUCCESS;
  // Checked against the process this thread acts for at the moment, so attaching to another
  // process changes which addresses are accepted. Zero bytes succeed with any pointer.
  if (!Kernel::current().isUserWritable(Kernel::currentProcess(), dst, n)) return STATUS_ACCESS_VIOLATION;
  std::memcpy(dst, src, n);
  return STATUS_SUCCESS;
}

NTSTATUS SorvanHarnessCopyFromUser(void* dst, const void* src, SIZE_T n) {
  if (n == 0) return STATUS_SUCCESS;
  // A fake process's user ranges are read-write: what it may write it may be read from.
  if (!Kernel::current().isUserWritable(Kernel::currentProcess(), src, n)) return STATUS_ACCESS_VIOLATION;
  std::memcpy(dst, src, n);
  return STATUS_SUCCESS;
}

PVOID PsGetCurrentProcess(void) { return Kernel::processObject(Kernel::currentProcess()); }
void KeStackAttachProcess(PVOID process, PRKAPC_STATE state) {
  const auto target = Kernel::processOf(process);
  if (!state || !target) {
    Kernel::current().assertion("KeStackAttachProcess: not a process object");
    return;
  }
  // The state keeps the process to return to, and a mark that it holds one.
  state->Reserved[0] = Kernel::currentProcess();
  // The detach looks for this mark to tell a filled state from an unused one. Nested attaches need
  // a state each and are undone in reverse order.
  state->Reserved[1] = 0x41545443;
  Kernel::setCurrentProcess(*target);
}

void KeUnstackDetachProcess(PRKAPC_STATE state) {
  if (!state || state->Reserved[1] != 0x41545443) {
    Kernel::current().assertion("KeUnstackDetachProcess: no attach to undo");
    return;
  }
  // Removing the mark means that a second detach with the same state is reported and does not
  // switch the process again.
  state->Reserved[1] = 0;
  Kernel::setCurrentProcess(static_cast<uint32_t>(state->Reserved[0]));
}

HANDLE PsGetCurrentProcessId(void) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(Kernel::currentProcess())); }

BOOLEAN SorvanHarnessDebuggerAttached(void) { return Kernel::current().debuggerAttached; }
// Only counted, so a breakpoint in the driver does not stop the test.
void DbgBreakPoint(void) { ++Kernel::current().breakpoints; }

}  // extern "C"
