#include "core/creation/HostResources.h"

#include <unistd.h>

#include <algorithm>

namespace kelto {

HostResources HostResources::current() {
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  return HostResources(cores > 0 ? cores : 0, hostPhysicalMemoryMB());
}

int64_t HostResources::maxCPUs() const { return std::max<int64_t>(1, std::min<int64_t>(cores, 8)); }

int64_t HostResources::maxMemoryMB() const { return memoryRange().maxMB; }

std::pair<int64_t, int64_t> HostResources::clamp(int64_t cpus, int64_t requestMB) const {
  int64_t c = std::min(std::max<int64_t>(cpus, 1), maxCPUs());
  int64_t m = requestMB <= 3071 ? 2048 : (requestMB / 1024) * 1024;
  m = std::min(m, maxMemoryMB());
  return {c, m};
}

namespace VMPresets {

const std::vector<VMPreset>& allCases() {
  static const std::vector<VMPreset> cases = {VMPreset::productivity, VMPreset::gaming, VMPreset::development,
                                              VMPreset::custom};
  return cases;
}

std::string_view rawValue(VMPreset preset) {
  switch (preset) {
    case VMPreset::productivity: return "productivity";
    case VMPreset::gaming: return "gaming";
    case VMPreset::development: return "development";
    case VMPreset::custom: return "custom";
  }
  return "";
}

std::optional<VMPreset> fromRawValue(std::string_view raw) {
  for (VMPreset p : allCases())
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

std::string_view displayName(VMPreset preset) {
  switch (preset) {
    case VMPreset::productivity: return "Verimlilik";
    case VMPreset::gaming: return "Oyun";
    case VMPreset::development: return "Yazılım geliştirme";
    case VMPreset::custom: return "Özel";
  }
  return "";
}

std::string_view detail(VMPreset preset) {
  switch (preset) {
    case VMPreset::productivity: return "Ofis, tarayıcı, e-posta";
    case VMPreset::gaming: return "Daha fazla CPU ve bellek";
    case VMPreset::development: return "Derleyiciler, IDE'ler, çok çekirdek";
    case VMPreset::custom: return "Değerleri kendiniz seçin";
  }
  return "";
}

std::string_view symbol(VMPreset preset) {
  switch (preset) {
    case VMPreset::productivity: return "briefcase";
    case VMPreset::gaming: return "gamecontroller";
    case VMPreset::development: return "chevron.left.forwardslash.chevron.right";
    case VMPreset::custom: return "slider.horizontal.3";
  }
  return "";
}

std::optional<VMResources> request(VMPreset preset) {
  switch (preset) {
    case VMPreset::productivity: return VMResources{2, 4096, 64};
    case VMPreset::gaming: return VMResources{4, 8192, 128};
    case VMPreset::development: return VMResources{6, 12288, 128};
    case VMPreset::custom: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<VMResources> resources(VMPreset preset, const HostResources& host) {
  auto r = request(preset);
  if (!r) return std::nullopt;
  int64_t cpus = std::min(host.maxCPUs(), r->cpus);
  int64_t memory = host.memoryMB < 4096 ? 2048 : std::min((host.memoryMB / 2048) * 1024, r->memoryMB);
  return VMResources{cpus, memory, r->diskGB};
}

}  // namespace VMPresets
}  // namespace kelto
