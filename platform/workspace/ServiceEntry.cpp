#include "platform/workspace/ServiceEntry.h"

#include <algorithm>

namespace workspace {

namespace {
// The strings of a list; anything else in it is not a type.
std::vector<std::string> typeList(const nlohmann::json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) out.push_back(v.get<std::string>());
  return out;
}
}  // namespace

bool ServiceEntry::takesFileURLs() const {
  // The pasteboard type of file URLs (ui's NSPasteboardTypeFileURL).
  return !sendFileTypes.empty() ||
         std::find(sendTypes.begin(), sendTypes.end(), "public.file-url") != sendTypes.end();
}

std::optional<ServiceEntry> ServiceEntry::find(const nlohmann::json& info, const std::string& message) {
  if (message.empty() || !info.is_object()) return std::nullopt;
  auto services = info.find("NSServices");
  if (services == info.end() || !services->is_array()) return std::nullopt;
  for (const auto& e : *services) {
    if (!e.is_object()) continue;
    auto m = e.find("NSMessage");
    if (m == e.end() || !m->is_string() || m->get_ref<const std::string&>() != message) continue;
    return ServiceEntry{message, typeList(e, "NSSendTypes"), typeList(e, "NSSendFileTypes")};
  }
  return std::nullopt;
}

}  // namespace workspace
