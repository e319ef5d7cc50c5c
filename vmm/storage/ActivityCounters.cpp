#include "vmm/storage/ActivityCounters.h"

namespace davoz {

ActivityCounter& HVActivity::disk() {
  static ActivityCounter* counter = new ActivityCounter;  // never destroyed: bumped until exit
  return *counter;
}

ActivityCounter& HVActivity::net() {
  static ActivityCounter* counter = new ActivityCounter;
  return *counter;
}

}  // namespace davoz
