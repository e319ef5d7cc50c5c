/*
 * Defines the single namespace-scope hook object that the whole process shares.
 */
#include "vmm/pci/NetRxRewrite.h"

namespace davoz::NetRxRewrite {

Hook hook;

}  // namespace davoz::NetRxRewrite
