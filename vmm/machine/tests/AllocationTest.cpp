// The exit loop must not allocate: counts the allocations made on the thread that runs vCPU 0,
// outside the platform's hv_vcpu_run (the test binary is linked with --wrap for that function's
// symbol, so the machine's calls come through the wrapper below). What the platform does inside
// a run is its own business; everything the machine does around it is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/tests/GuestProgram.h"
#include "vmm/testsupport/ThreadSanitizer.h"

namespace {
thread_local bool counting = false;
std::atomic<uint64_t> allocations{0};
}  // namespace

// Every global allocation function is replaced, so that all of them pair malloc with free.
// ThreadSanitizer's runtime defines them all itself, so there nothing is replaced or counted.
#if !KELTO_THREAD_SANITIZER
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
void* allocate(size_t n, size_t align = 0) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  if (align > alignof(std::max_align_t)) return std::aligned_alloc(align, (n + align - 1) / align * align);
  return std::malloc(n);
}
void* allocateOrThrow(size_t n, size_t align = 0) {
  if (void* p = allocate(n, align)) return p;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(size_t n) { return allocateOrThrow(n); }
void* operator new[](size_t n) { return allocateOrThrow(n); }
void* operator new(size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

// hv_vcpu_run(hv_vcpu_t) is a C++ function: its symbol is _Z11hv_vcpu_runm.
extern "C" hv_return_t __real__Z11hv_vcpu_runm(hv_vcpu_t vcpu);
extern "C" hv_return_t __wrap__Z11hv_vcpu_runm(hv_vcpu_t vcpu) {
  bool was = counting;
  counting = false;
  hv_return_t r = __real__Z11hv_vcpu_runm(vcpu);
  counting = was;
  return r;
}

namespace davoz {
namespace {

class NullDevice : public MMIODevice {
 public:
  uint64_t base() const override { return 0x0A00'0000; }
  uint64_t size() const override { return 0x1000; }
  uint64_t read(uint64_t, int) override { return 0; }
  void write(uint64_t, int, uint64_t) override {}
};

uint64_t allocationsDuringRun(HVMachine& m, uint64_t reads) {
  uint64_t before = allocations.load();
  counting = true;
  auto stop = m.run(testing::kRAM, reads, INT64_MAX, false);
  counting = false;
  EXPECT_EQ(stop, HVMachine::Stop::hvc(0));
  return allocations.load() - before;
}

TEST(AllocationTest, MMIOExitsDoNotAllocate) {
  if (KELTO_THREAD_SANITIZER)
    GTEST_SKIP() << "ThreadSanitizer's runtime keeps the global allocation functions, so none is counted";
  auto m = HVMachine::create(testing::kRAM, 16, false, 1);
  m->attach(std::make_shared<NullDevice>());
  m->load(testing::guestProgram("read_loop"), testing::kRAM);
  allocationsDuringRun(*m, 10);  // builds the route table
  uint64_t few = allocationsDuringRun(*m, 10);
  uint64_t many = allocationsDuringRun(*m, 50'000);
  // Starting and ending a run may allocate; the exits in between must not.
  EXPECT_EQ(many, few);
}

}  // namespace
}  // namespace davoz
