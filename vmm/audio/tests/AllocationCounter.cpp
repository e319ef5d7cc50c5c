/*
 * Routes the global allocation operators through malloc and free, and adds to one process-wide
 * total whenever the calling thread is armed.
 */
#include "vmm/audio/tests/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "vmm/testsupport/ThreadSanitizer.h"

namespace {
// Per thread, so allocations on other threads do not count against the armed one.
thread_local bool armed = false;
std::atomic<int64_t> allocations{0};

#if !KELTO_THREAD_SANITIZER
void* allocate(std::size_t size) {
  if (armed) allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here; one byte avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
#endif
}  // namespace

namespace davoz::testing {
bool allocationCounterAvailable() { return !KELTO_THREAD_SANITIZER; }
void armAllocationCounter(bool on) { armed = on; }
int64_t armedAllocations() { return allocations.load(); }
void resetArmedAllocations() { allocations = 0; }
}  // namespace davoz::testing

#if !KELTO_THREAD_SANITIZER
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The deletes are replaced too, since this memory comes from malloc and must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
