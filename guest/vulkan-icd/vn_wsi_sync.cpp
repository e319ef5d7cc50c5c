// The Windows body of Venus's wait on a sync-file descriptor: the descriptor wraps an NT handle
// of a waitable object.
#include <cerrno>

#include "guest/vulkan-icd/vn_device.h"

namespace {

constexpr int kEtime = 137;  // the C runtime's ETIME

void wait_descriptor(int fd) {
  HANDLE handle = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE || !handle) {
    errno = EINVAL;
    return;
  }
  DWORD r = WaitForSingleObject(handle, INFINITE);
  if (r == WAIT_TIMEOUT)
    errno = kEtime;
  else if (r != WAIT_OBJECT_0)
    errno = EINVAL;
}

}  // namespace

void vn_wsi_sync_wait(VkDevice device, int fd) {
  if (device->renderer->info.has_implicit_fencing) return;
  // The thread presenting asynchronously for a queue holds that queue's present mutex and its
  // swapchains' locks; another present thread may need them to signal what we wait for.
  vn_queue_async_present* present = nullptr;
  const uint32_t self = GetCurrentThreadId();
  for (uint32_t i = 0; i < device->queue_count && !present; ++i)
    if (device->queues[i] && device->queues[i]->thread_id == self) present = device->queues[i];
  if (!present) {
    wait_descriptor(fd);
    return;
  }
  for (uint32_t i = present->swapchain_lock_count; i-- > 0;) present->swapchain_locks[i]->unlock();
  present->present_mutex->unlock();
  wait_descriptor(fd);
  for (uint32_t i = 0; i < present->swapchain_lock_count; ++i) present->swapchain_locks[i]->lock();
  present->present_mutex->lock();
}
