/*
 * Composes the exception's text once, in the constructor, so that what() can hand out the stored
 * string without building anything.
 */
#include "vmm/machine/HVError.h"

#include <cstdio>

namespace davoz {

std::string hex(uint64_t value) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
  return buf;
}

HVError::HVError(Kind kind, std::string name, int32_t code)
    : kind_(kind), name_(std::move(name)), code_(code) {
  if (kind_ == Kind::hv) {
    // The cast to 32 bits stops sign extension: code -1 prints as ffffffff, not as sixteen digits.
    description_ = name_ + " başarısız (hv_return_t=0x" + hex(static_cast<uint32_t>(code_)) + ")";
  } else {
    description_ = name_;
  }
}

HVError HVError::hv(std::string name, int32_t code) { return HVError(Kind::hv, std::move(name), code); }

HVError HVError::guest(std::string text) { return HVError(Kind::guest, std::move(text), 0); }

}  // namespace davoz
