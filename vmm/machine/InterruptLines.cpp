#include "vmm/machine/InterruptLines.h"

#include "base/Clock.h"
#include "base/Log.h"
#include "vmm/machine/HVError.h"
#include "vmm/machine/VirtMap.h"

namespace davoz {

namespace {

constexpr uint64_t kRetriggerAfterNanos = 50'000'000;

}  // namespace

InterruptLines::InterruptLines(bool spiRetrigger, bool trace, std::function<void()> wake)
    : spiRetrigger_(spiRetrigger), trace_(trace), wake_(std::move(wake)) {}

IRQLine InterruptLines::spiLine(uint32_t spi) {
  // Aliasing the owner: holding a line's receiver holds the machine.
  auto owner = owner_.lock();
  if (!owner) return {};
  return IRQLine(std::shared_ptr<IRQLine::Receiver>(owner, this), spi);
}

MSITarget InterruptLines::msiTarget() {
  auto owner = owner_.lock();
  if (!owner) return {};
  return MSITarget(std::shared_ptr<MSITarget::Receiver>(owner, this));
}

void InterruptLines::setLine(uint32_t spi, bool level) {
  try {
    setSPI(spi, level);
  } catch (const HVError&) {
    // A refused interrupt line only loses this edge.
  }
}

void InterruptLines::setSPI(uint32_t spi, bool level) {
  {
    // The line and its record change together: a retrigger between the two would raise a line
    // that the device has just lowered, and nothing would lower it again.
    std::lock_guard<std::mutex> lock(spiLock_);
    hv_return_t r = hv_gic_set_spi(spi + 32, level);
    if (r != HV_SUCCESS) throw HVError::hv("hv_gic_set_spi", r);
    if (level) {
      spiHighSince_.emplace(spi, base::ticksToNanos(base::hostTicks()));  // keeps the first time
    } else {
      spiHighSince_.erase(spi);
    }
  }
  if (level) wake_();
}

void InterruptLines::retriggerStuckSPIs() {
  if (!spiRetrigger_) return;
  std::lock_guard<std::mutex> lock(spiLock_);
  // Read under the lock that setSPI records its times under: a line raised just before would
  // otherwise look older than now and be pulsed at once.
  uint64_t now = base::ticksToNanos(base::hostTicks());
  for (auto& [spi, since] : spiHighSince_) {
    if (now - since <= kRetriggerAfterNanos) continue;
    // A level the guest has missed (for instance while it was masked) gets a fresh edge.
    hv_gic_set_spi(spi + 32, false);
    hv_gic_set_spi(spi + 32, true);
    since = now;
    spiRetriggers_ += 1;
    base::logInfo(base::LogTag::none, base::format("spi retrigger %u", spi + 32));
  }
}

void InterruptLines::sendMSI(uint64_t address, uint32_t data) {
  if (!hasMSI_) return;
  std::lock_guard<std::mutex> lock(msiLock_);
  if (address == VirtMap::gicMSIDoorbell && (data & 0xFFFF'FFC0) == VirtMap::msiIntidBase) {
    hv_return_t r = hv_gic_send_msi(address, data);
    wake_();
    if (r != HV_SUCCESS && !msiBadLogged_) {
      msiBadLogged_ = true;
      base::logWarning(base::LogTag::none, base::format("UYARI: hv_gic_send_msi=0x%s",
                                                        hex(static_cast<uint32_t>(r)).c_str()));
    }
    if (trace_) base::logDebug(base::LogTag::none, base::format("msi intid=%u", data));
    return;
  }
  if (!msiBadLogged_) {
    msiBadLogged_ = true;
    base::logWarning(base::LogTag::none, base::format("UYARI: geçersiz MSI adres=0x%s veri=0x%s",
                                                      hex(address).c_str(), hex(data).c_str()));
  }
}

std::optional<std::string> InterruptLines::msiFrameRefusal(size_t regionSize, size_t align,
                                                           size_t distSize, uint32_t first,
                                                           uint32_t count) {
  if (align < 1 || VirtMap::gicMSI % align != 0) return "hizalama 0x" + hex(align);
  // The distributor must not reach the frame, nor the frame the redistributors.
  if (distSize > 0x20000 || regionSize > 0xE0000) return "bölge çakışıyor (boyut 0x" + hex(regionSize) + ")";
  if (first > VirtMap::msiIntidBase ||
      static_cast<uint64_t>(first) + count < VirtMap::msiIntidBase + VirtMap::msiIntidCount) {
    return "INTID aralığı SPI aralığı dışında (" + std::to_string(first) + "+" + std::to_string(count) + ")";
  }
  return std::nullopt;
}

bool InterruptLines::configureMSIFrame(hv_gic_config_t config) {
  auto warn = [](const std::string& reason) {
    base::logWarning(base::LogTag::none, base::format("UYARI: GIC MSI kapalı: %s", reason.c_str()));
    return false;
  };
  size_t regionSize = 0, align = 0, distSize = 0;
  uint32_t first = 0, count = 0;
  if (hv_gic_get_msi_region_size(&regionSize) != HV_SUCCESS ||
      hv_gic_get_msi_region_base_alignment(&align) != HV_SUCCESS ||
      hv_gic_get_distributor_size(&distSize) != HV_SUCCESS ||
      hv_gic_get_spi_interrupt_range(&first, &count) != HV_SUCCESS) {
    return warn("parametreler okunamadı");
  }
  if (auto refusal = msiFrameRefusal(regionSize, align, distSize, first, count)) return warn(*refusal);
  if (hv_gic_config_set_msi_region_base(config, VirtMap::gicMSI) != HV_SUCCESS ||
      hv_gic_config_set_msi_interrupt_range(config, VirtMap::msiIntidBase, VirtMap::msiIntidCount) !=
          HV_SUCCESS) {
    return warn("hv_gic_config_set_msi_* başarısız");
  }
  return true;
}

bool InterruptLines::anyLineHeld() const {
  std::lock_guard<std::mutex> lock(spiLock_);
  return !spiHighSince_.empty();
}

int64_t InterruptLines::spiRetriggers() const {
  std::lock_guard<std::mutex> lock(spiLock_);
  return spiRetriggers_;
}

}  // namespace davoz
