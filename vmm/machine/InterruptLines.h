#pragma once
// The machine's interrupt lines into the GIC: the shared peripheral interrupts the devices raise
// and lower, and the MSIs written to the GIC's MSI frame. Raising a line wakes the vCPUs from
// their interrupt wait through the machine's `wake`. The devices get their lines (spiLine) and
// their MSI target (msiTarget) when they are made; both hold the machine weakly through the owner
// given here, so a line outlives the machine harmlessly and keeps it alive while it runs.
//
// Locks: spiLock guards the held lines and the retrigger count, msiLock the MSI warning; wake
// runs under msiLock (it posts wake tokens) but never under spiLock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/hypervisor/Hypervisor.h"
#include "vmm/machine/IRQLine.h"
#include "vmm/machine/MSITarget.h"

namespace davoz {

class InterruptLines final : public IRQLine::Receiver, public MSITarget::Receiver {
 public:
  // `spiRetrigger`: lines held high are pulsed again (the kicker calls retriggerStuckSPIs);
  // `trace`: each MSI is logged.
  InterruptLines(bool spiRetrigger, bool trace, std::function<void()> wake);
  InterruptLines(const InterruptLines&) = delete;
  InterruptLines& operator=(const InterruptLines&) = delete;

  // Why the platform's GIC cannot take the MSI frame at gicMSI with interrupt IDs 256 to 319,
  // from its MSI region size and base alignment, distributor size and SPI interrupt range; or
  // nothing when it can.
  static std::optional<std::string> msiFrameRefusal(size_t regionSize, size_t alignment,
                                                    size_t distributorSize, uint32_t firstSPI,
                                                    uint32_t spiCount);
  // Sets the MSI frame into a GIC configuration; false (with a warning) when the platform
  // refuses it, and then the configuration may hold half a frame.
  static bool configureMSIFrame(hv_gic_config_t config);
  // Set once while the machine is made, before any vCPU runs.
  void setHasMSI(bool hasMSI) { hasMSI_ = hasMSI; }
  bool hasMSI() const { return hasMSI_; }

  // The machine that holds these lines, set once while it is made; lines handed out before, or
  // after it is gone, are unconnected.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // The level line of SPI `spi`; a level the platform refuses only loses that edge.
  IRQLine spiLine(uint32_t spi);
  MSITarget msiTarget();

  // Throws HVError when the platform refuses the level.
  void setSPI(uint32_t spi, bool level);
  void sendMSI(uint64_t address, uint32_t data) override;
  void setLine(uint32_t spi, bool level) override;
  void retriggerStuckSPIs();
  // Whether a line is held high now (the kicker then keeps its short period).
  bool anyLineHeld() const;
  int64_t spiRetriggers() const;  // tests read it

 private:
  const bool spiRetrigger_;
  const bool trace_;
  const std::function<void()> wake_;
  std::weak_ptr<void> owner_;
  bool hasMSI_ = false;
  std::mutex msiLock_;
  bool msiBadLogged_ = false;
  mutable std::mutex spiLock_;
  std::map<uint32_t, uint64_t> spiHighSince_;
  int64_t spiRetriggers_ = 0;
};

}  // namespace davoz
