#include "vmm/display/virtiogpu/VirtioGPUSettings.h"

#include <cctype>
#include <cstdlib>

#include "vmm/display/virtiogpu/VirtioGPU.h"

namespace davoz {

VirtioPCILayout VirtioGPUSettings::parseLayout(const std::string& text) {
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "compact" ? VirtioPCILayout::compact : VirtioPCILayout::qemu;
}

uint32_t VirtioGPUSettings::cursorQueueSize() const {
  return layout == VirtioPCILayout::compact ? VirtioGPU::maxQueue : qemuCursorQueue;
}

double VirtioGPUSettings::parseStatsInterval(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return 0;
  // Decimal only: strtod would also take "nan", "inf" and hexadecimal, and a NaN period would
  // write the statistics line on every flush.
  if (text.find_first_not_of("0123456789+-.eE") != std::string::npos) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() ? v : 0;
}

VirtioGPUSettings VirtioGPUSettings::forDisplayFunction() const {
  VirtioGPUSettings out = *this;
  if (isSplit3D()) out.gpu3d.enabled = false;
  return out;
}

void VirtioGPUSettings::useHostNativeSize(EDID::Size hostPixels) {
  if (edidNativeGiven) return;
  edidNativeGiven = true;
  // As if the host's size had been given as the setting's text.
  edidNative = EDID::parseNativeSize(std::to_string(hostPixels.first) + "x" + std::to_string(hostPixels.second));
}

}  // namespace davoz
