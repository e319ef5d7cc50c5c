/*
 * Keeps two process-wide slots, a maker of reference updaters and a Dock cleaner, behind one
 * mutex. Registering replaces a slot's content; users copy it under the lock and call the copy
 * afterwards.
 */
#include "core/library/VMNameReferences.h"

#include <mutex>

namespace kelto {

namespace {

std::mutex& registryLock() {
  // A function-local static is built on first use, so registration works even during static
  // initialisation.
  static std::mutex lock;
  return lock;
}

VMNameReferences::Maker& standardMaker() {
  static VMNameReferences::Maker maker;
  return maker;
}

VMDockAppCleaner& dockCleaner() {
  static VMDockAppCleaner cleaner;
  return cleaner;
}

}  // namespace

std::shared_ptr<VMNameReferences> VMNameReferences::standard(const std::map<std::string, std::string>& env,
                                                             const std::string& home) {
  Maker maker;
  {
    // The lock ends before the maker runs; a maker that registers something would otherwise
    // deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> guard(registryLock());
    maker = standardMaker();
  }
  return maker ? maker(env, home) : nullptr;
}

void VMNameReferences::registerStandard(Maker maker) {
  std::lock_guard<std::mutex> guard(registryLock());
  standardMaker() = std::move(maker);
}

namespace VMDockAppCleaners {

VMDockAppCleaner defaultCleaner() {
  // Looked up at each call, so a store made before runner control registers still uses it.
  return [](const std::string& vmPath) {
    VMDockAppCleaner cleaner;
    {
      std::lock_guard<std::mutex> guard(registryLock());
      cleaner = dockCleaner();
    }
    if (cleaner) cleaner(vmPath);
  };
}

void registerDefaultCleaner(VMDockAppCleaner cleaner) {
  std::lock_guard<std::mutex> guard(registryLock());
  dockCleaner() = std::move(cleaner);
}

}  // namespace VMDockAppCleaners

}  // namespace kelto
