/*
 * Keeps the hook in a function-local static, constructed on first call.
 */
#include "vmm/virtio/NetRxRewrite.h"

namespace davoz::NetRxRewrite {

Hook& hook() {
  static Hook installed;
  return installed;
}

}  // namespace davoz::NetRxRewrite
