/*
 * Builds the table on first use and never frees it.
 */
#include "pivla/control/ControlHooks.h"

namespace pivla {

ControlHooks& hooks() {
  static auto* h = new ControlHooks();
  return *h;
}

}  // namespace pivla
