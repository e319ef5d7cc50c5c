/*
 * Decides where a tools CD image goes in a VM's configuration and whether one is added for a
 * single start. plan looks the VM up by its normalised path and leaves the choice of slot to
 * attachingISO; isToolsISO lets both that choice and isoPath recognise a tools CD by its file
 * name. Results are returned as values and the configuration passed in stays unchanged.
 */
#include "core/runner-control/ToolsISOAttach.h"

#include <filesystem>

#include "core/library/LibraryText.h"
#include "base/PathRules.h"

namespace kelto {

// Works on the text alone, so links are not followed and the path need not exist: "/a/./b/../c/"
// becomes "/a/c". A lone "/" keeps its slash.
std::string standardizedPath(const std::string& path) {
  if (path.empty()) return path;
  std::string out = std::filesystem::path(base::paths::expandTilde(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

ISOAttachment attachingISO(const VMConfig& config, const std::string& isoPath) {
  std::string wanted = standardizedPath(isoPath);
  // An image already in one of the two slots leaves the configuration as it was, later slots
  // included, and changed stays false.
  for (size_t i = 0; i < 2 && i < config.isoPaths.size(); ++i)
    if (!config.isoPaths[i].empty() && standardizedPath(config.isoPaths[i]) == wanted)
      return {config, int(i), false};
  std::vector<std::string> slots(config.isoPaths.begin(),
                                 config.isoPaths.begin() + std::min<size_t>(2, config.isoPaths.size()));
  slots.resize(2);
  int slot;
  // A tools CD is replaced before an empty slot is used, so two never pile up: an empty first slot
  // with a tools CD in the second gives slot 1. With other images in both, the second is replaced.
  if (ToolsAutoAttach::isToolsISO(slots[0]))
    slot = 0;
  else if (ToolsAutoAttach::isToolsISO(slots[1]))
    slot = 1;
  else
    slot = slots[0].empty() ? 0 : 1;
  slots[size_t(slot)] = isoPath;
  while (!slots.empty() && slots.back().empty()) slots.pop_back();
  VMConfig out = config;
  out.isoPaths = slots;
  return {out, slot, true};
}

ToolsISOAttachPlan ToolsISOAttachPlan::plan(const std::string& bundlePath, const std::vector<VMBundle>& library,
                                            const std::optional<std::string>& toolsISO) {
  std::string wanted = standardizedPath(bundlePath);
  for (const auto& bundle : library) {
    if (standardizedPath(bundle.url) != wanted) continue;
    ToolsISOAttachPlan p;
    // A missing image is reported only for a VM found in the library; an unknown path falls
    // through to ignore.
    if (!toolsISO) {
      p.kind = Kind::fail;
      p.message = "Tavrin Araçları CD'si bu sürümle birlikte kurulmamış.";
      return p;
    }
    p.kind = Kind::attach;
    p.bundle = bundle;
    p.attachment = attachingISO(bundle.config, *toolsISO);
    return p;
  }
  return {};
}

namespace ToolsAutoAttach {

bool isToolsISO(const std::string& path) {
  std::string name = text::lowercased(base::paths::lastComponent(path));
  if (name == "kelto-tools.iso" || name == "tavrin-tools.iso") return true;
  bool setupPrefix = name.starts_with("kelto-setup") || name.starts_with("tavrin-setup");
  return setupPrefix && name.ends_with(".iso");
}

std::optional<std::string> isoPath(const VMConfig& config, const Environment& env,
                                   const std::optional<std::string>& toolsISO, bool resuming) {
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  if (config.guestOS != VMGuestOS::windows || !config.autoUpdateTools || resuming) return std::nullopt;
  if (value("HV_AGENT") == std::optional<std::string>("0")) return std::nullopt;
  if (!toolsISO) return std::nullopt;
  // An HV_ISO2 that is set but empty counts as a free second slot.
  auto iso2 = value("HV_ISO2");
  if (iso2 && !iso2->empty()) return std::nullopt;
  auto iso = value("HV_ISO");
  if (iso && isToolsISO(*iso)) return std::nullopt;
  return *toolsISO;
}

}  // namespace ToolsAutoAttach

}  // namespace kelto
