/*
 * Every access takes the lock, and get hands out its own shared pointer, so a splash in use
 * survives the slot being emptied on another thread.
 */
#include "pivla/window/BootSplashSlot.h"

namespace pivla {

std::shared_ptr<BootSplashController> BootSplashSlot::get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return splash_;
}

void BootSplashSlot::set(std::shared_ptr<BootSplashController> splash) {
  std::lock_guard<std::mutex> guard(lock_);
  splash_ = std::move(splash);
}

void BootSplashSlot::clearIf(const std::shared_ptr<BootSplashController>& splash) {
  std::lock_guard<std::mutex> guard(lock_);
  if (splash_ == splash) splash_.reset();
}

}  // namespace pivla
