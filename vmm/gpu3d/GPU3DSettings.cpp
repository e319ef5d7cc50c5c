#include "vmm/gpu3d/GPU3DSettings.h"

#include "base/Environment.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>

#include "vmm/gpu3d/GPU3DRendererFactory.h"

namespace davoz {

namespace {

}  // namespace

std::optional<uint64_t> GPU3DSettings::parseUnsigned(const std::string& raw) {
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

double GPU3DSettings::parseInterval(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double seconds = 0;
  in >> seconds;
  if (in.fail()) return 0;
  in >> std::ws;
  if (!in.eof()) return 0;
  return seconds > 0 ? seconds : 0;
}

GPU3DSettings GPU3DSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  GPU3DSettings s;
  const std::string* on = base::envFind(env, "HV_GPU3D");
  s.enabled = on && *on == "1";
  if (const std::string* bar64 = base::envFind(env, "HV_GPU3D_BAR64")) {
    if (*bar64 == "1") s.bar64 = true;
    if (*bar64 == "0") s.bar64 = false;
  }
  // The first name present decides, even when its value cannot be used.
  const std::string* size = base::envFind(env, "HV_GPU3D_HOSTVIS_MB");
  if (!size) size = base::envFind(env, "HV_GPU3D_HOSTMEM_MB");
  if (size) s.hostVisibleMiB = parseUnsigned(*size);
  if (const std::string* renderer = base::envFind(env, "HV_GPU3D_RENDERER")) s.renderer = *renderer;
  std::transform(s.renderer.begin(), s.renderer.end(), s.renderer.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (const std::string* lib = base::envFind(env, "HV_GPU3D_VIRGL_LIB")) s.virglLibrary = *lib;
  if (const std::string* flags = base::envFind(env, "HV_GPU3D_VIRGL_FLAGS")) {
    s.virglFlags = GPU3DRendererFactory::parseFlags(*flags);
  }
  if (const std::string* stats = base::envFind(env, "HV_GPU3D_STATS")) s.statsInterval = parseInterval(*stats);
  const std::string* rejects = base::envFind(env, "HV_GPU3D_LOG_REJECTS");
  s.logRejects = rejects && *rejects == "1";
  return s;
}

}  // namespace davoz
