#include "vmm/virtio/NetRxRewrite.h"

namespace davoz::NetRxRewrite {

Hook hook;

}  // namespace davoz::NetRxRewrite
