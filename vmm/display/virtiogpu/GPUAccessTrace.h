#pragma once
// The virtio GPU's register access trace (HV_TRACE_VIRTIO=1): one numbered line per BAR or
// configuration-space access, naming the register touched, so a guest driver's bring-up can be
// followed. It stops at the first scan-out (after that the guest only streams commands) and at
// 50,000 lines, and a device reset arms it again.
//
// Threading: its own lock guards the counter and the armed flag; it is taken alone or inside the
// device lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/pci/PCIFunction.h"

namespace davoz {

class GPUAccessTrace {
 public:
  static constexpr int64_t maxLines = 50'000;

  // Off: every call does nothing.
  GPUAccessTrace(bool on, base::Clock& clock, std::shared_ptr<base::Logger> log = base::Logger::processShared());

  bool on() const { return on_; }
  void barRead(int bar, uint64_t offset, int size, uint64_t value, int regsBAR, bool hasMSIX);
  void barWrite(int bar, uint64_t offset, int size, uint64_t value, int regsBAR, bool hasMSIX);
  void configAccess(int reg, int size, uint64_t value, bool write,
                    const std::vector<std::shared_ptr<PCICapability>>& capabilities);
  // Stops or re-arms the trace; a change of state writes one line with the reason.
  void setArmed(bool armed, const std::string& reason);
  // Writes an untimed "[trace gpu] " line when the trace is on.
  void note(const std::string& text);

  // Register names as the trace writes them.
  static std::string barRegion(int bar, uint64_t offset, int regsBAR, bool hasMSIX);
  static std::string configRegister(int reg, const std::vector<std::shared_ptr<PCICapability>>& capabilities);

 private:
  void access(const std::string& text);

  const bool on_;
  base::Clock& clock_;
  const std::shared_ptr<base::Logger> log_;
  std::mutex lock_;
  int64_t seq_ = 0;
  bool armed_ = true;
};

}  // namespace davoz
