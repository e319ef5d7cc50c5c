/*
 * Holds one pending input time for the process under a mutex. noteInput checks the switch, then
 * notePendingInput keeps or replaces the stamp; takePendingInput reads and clears it under one
 * lock, so a stamp is handed out once.
 */
#include "vmm/display/VDisplayStats.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Clock.h"

namespace davoz {

namespace {

constexpr uint64_t kStaleNs = 1'000'000'000;

std::mutex pendingLock;
uint64_t pendingInput = 0;  // guarded by pendingLock

}  // namespace

bool VDisplayStats::parseEnabled(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool VDisplayStats::enabled() {
  static const bool on = parseEnabled(std::getenv("HV_VDISPLAY_STATS"));
  return on;
}

void VDisplayStats::noteInput(std::optional<uint64_t> at) {
  if (!enabled()) return;
  notePendingInput(at ? *at : base::hostTicks());
}

void VDisplayStats::notePendingInput(uint64_t at) {
  std::lock_guard guard(pendingLock);
  // With 5 s pending, 5.4 s is ignored and 6.2 s replaces it.
  if (pendingInput == 0 || at > pendingInput + kStaleNs) pendingInput = at;
}

uint64_t VDisplayStats::takePendingInput() {
  std::lock_guard guard(pendingLock);
  uint64_t t = pendingInput;
  pendingInput = 0;
  return t;
}

}  // namespace davoz
