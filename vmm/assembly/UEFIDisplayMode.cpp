#include "vmm/assembly/UEFIDisplayMode.h"

#include "base/Environment.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace davoz::UEFIDisplayModes {

std::optional<UEFIDisplayMode> fromRawValue(std::string_view raw) {
  for (auto mode : {UEFIDisplayMode::ramfb, UEFIDisplayMode::virtio, UEFIDisplayMode::both,
                    UEFIDisplayMode::vdisplay}) {
    if (raw == rawValue(mode)) return mode;
  }
  return std::nullopt;
}

const char* rawValue(UEFIDisplayMode mode) {
  switch (mode) {
    case UEFIDisplayMode::ramfb: return "ramfb";
    case UEFIDisplayMode::virtio: return "virtio";
    case UEFIDisplayMode::both: return "both";
    case UEFIDisplayMode::vdisplay: return "vdisplay";
  }
  return "ramfb";
}

UEFIDisplayMode from(const Env& env) {
  auto it = env.find("HV_GPU");
  if (it == env.end()) return UEFIDisplayMode::ramfb;
  return fromRawValue(it->second).value_or(UEFIDisplayMode::ramfb);
}

Size size(const Env& env) {
  auto it = env.find("HV_GPU_SIZE");
  if (it == env.end()) return {};
  std::string text = it->second;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> pieces;
  size_t from = 0;
  while (from <= text.size()) {
    size_t x = std::min(text.find('x', from), text.size());
    if (x > from) pieces.push_back(text.substr(from, x - from));
    from = x + 1;
  }
  if (pieces.size() != 2) return {};
  int v[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& s = pieces[i];
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v[i]);
    if (ec != std::errc() || end != s.data() + s.size() || v[i] < 1 || v[i] > 16384) return {};
  }
  return {v[0], v[1]};
}

}  // namespace davoz::UEFIDisplayModes

namespace davoz {

UEFIDisplaySettings UEFIDisplaySettings::fromEnvironment(const UEFIDisplayModes::Env& env) {
  UEFIDisplaySettings s;
  s.mode = UEFIDisplayModes::from(env);
  s.size = UEFIDisplayModes::size(env);
  s.gpuClassCode = base::envIs(env, "HV_GPU_CLASS", "0380") ? 0x038000 : 0x030000;
  s.requireEDID = !base::envIs(env, "HV_GPU_REQUIRE_EDID", "0");
  return s;
}

}  // namespace davoz
