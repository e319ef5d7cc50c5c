/*
 * Backs guest RAM with a shared memfd mapping and turns guest-physical ranges into bounds-checked
 * host pointers. The constructor either completes the mapping or throws, so the other methods can
 * rely on data_.
 */
#include "vmm/machine/GuestRAM.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "vmm/machine/HVError.h"

namespace davoz {

GuestRAM::GuestRAM(uint64_t base, int mib) : base_(base), size_(static_cast<int64_t>(mib) * (int64_t{1} << 20)) {
  if (size_ > 0) {
    fd_ = static_cast<int>(::memfd_create("davoz-guest-ram", MFD_CLOEXEC));
    if (fd_ >= 0 && ::ftruncate(fd_, size_) == 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (p != MAP_FAILED) data_ = static_cast<uint8_t*>(p);
    }
  }
  // The destructor does not run when a constructor throws, so the descriptor has to be closed
  // here.
  if (!data_) {
    if (fd_ >= 0) ::close(fd_);
    throw HVError::guest("bellek ayrılamadı (" + std::to_string(mib) + " MiB)");
  }
}

GuestRAM::~GuestRAM() {
  ::munmap(data_, static_cast<size_t>(size_));
  ::close(fd_);
}

std::optional<uint8_t*> GuestRAM::pointer(uint64_t gpa, int64_t length) const {
  if (length < 0 || gpa < base_) return std::nullopt;
  uint64_t off = gpa - base_;
  uint64_t size = static_cast<uint64_t>(size_);
  // Comparing with the space left avoids overflow in off + length: with size 0x1000 and off 0xF00,
  // length 0x100 fits and 0x101 does not.
  if (off > size || size - off < static_cast<uint64_t>(length)) return std::nullopt;
  return data_ + off;
}

void GuestRAM::load(std::span<const uint8_t> bytes, uint64_t gpa) const {
  uint64_t size = static_cast<uint64_t>(size_);
  if (gpa < base_ || gpa - base_ > size || size - (gpa - base_) < bytes.size()) {
    throw HVError::guest("yükleme RAM dışında");
  }
  if (!bytes.empty()) std::memcpy(data_ + (gpa - base_), bytes.data(), bytes.size());
}

}  // namespace davoz
