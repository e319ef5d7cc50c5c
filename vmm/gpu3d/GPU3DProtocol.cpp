#include "vmm/gpu3d/GPU3DProtocol.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace davoz {

const GPU3DFailure GPU3DFailure::unspec{VirtioGPU3DProto::errUnspec};
const GPU3DFailure GPU3DFailure::outOfMemory{VirtioGPU3DProto::errOutOfMemory};
const GPU3DFailure GPU3DFailure::invalidResource{VirtioGPU3DProto::errInvalidResource};
const GPU3DFailure GPU3DFailure::invalidContext{VirtioGPU3DProto::errInvalidContext};
const GPU3DFailure GPU3DFailure::invalidParameter{VirtioGPU3DProto::errInvalidParameter};

namespace {

const std::string* lookup(const std::map<std::string, std::string>& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// An unsigned decimal after trimming white space: an optional "+", or "-" before zeros only.
std::optional<uint64_t> parseUnsigned(const std::string& raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(raw[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(raw[end - 1]))) --end;
  std::string_view text(raw.data() + begin, end - begin);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<GPU3DConfig> GPU3DConfig::from(const std::map<std::string, std::string>& env,
                                             bool pciWindow64) {
  const std::string* on = lookup(env, "HV_GPU3D");
  if (!on || *on != "1") return std::nullopt;

  const std::string* bar64 = lookup(env, "HV_GPU3D_BAR64");
  uint64_t max = maxHostVisibleMiB, wanted = defaultHostVisibleMiB;
  const bool bar64Refused = !pciWindow64 || (bar64 && *bar64 == "0");
  if (bar64Refused) max = wanted = maxHostVisibleMiB32;

  const std::string* size = lookup(env, "HV_GPU3D_HOSTVIS_MB");
  if (!size) size = lookup(env, "HV_GPU3D_HOSTMEM_MB");
  if (size) {
    if (auto parsed = parseUnsigned(*size)) wanted = std::min(max, *parsed);
  }

  uint64_t mib = wanted;
  if (wanted > 1) {
    mib = 2;
    while (mib < wanted && mib < max) mib *= 2;
    mib = std::min(mib, max);
  }

  GPU3DConfig c;
  c.hostVisibleBytes = mib * 1048576;
  if (mib == 0 || bar64Refused) c.hostVisibleBAR64 = false;
  else if (mib > 256) c.hostVisibleBAR64 = true;
  else c.hostVisibleBAR64 = bar64 && *bar64 == "1";
  const std::string* renderer = lookup(env, "HV_GPU3D_RENDERER");
  c.renderer = renderer ? *renderer : "loopback";
  std::transform(c.renderer.begin(), c.renderer.end(), c.renderer.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (const std::string* lib = lookup(env, "HV_GPU3D_VIRGL_LIB")) c.virglLibrary = *lib;
  return c;
}

}  // namespace davoz
