#pragma once
// Which CD slot the guest-tools ISO goes into: permanently, when a runner asks the application
// for the tools CD, and for one run only, at every start of a Windows VM that updates its tools
// by itself. Pure decisions over the configuration and the launch environment.
#include <optional>
#include <string>
#include <vector>

#include "core/library/ResourceLocator.h"
#include "core/library/VMBundle.h"

namespace kelto {

struct ISOAttachment {
  VMConfig config;
  int slot = 0;
  bool changed = false;
  bool operator==(const ISOAttachment&) const = default;
};

// The configuration with `isoPath` in the first slot that holds a product CD, else the first
// free one of the two; later slots are dropped.
ISOAttachment attachingISO(const VMConfig& config, const std::string& isoPath);

struct ToolsISOAttachPlan {
  enum class Kind { fail, attach, ignore };
  Kind kind = Kind::ignore;
  std::string message;  // fail
  VMBundle bundle;      // attach
  ISOAttachment attachment;

  static ToolsISOAttachPlan plan(const std::string& bundlePath, const std::vector<VMBundle>& library,
                                 const std::optional<std::string>& toolsISO);
  bool operator==(const ToolsISOAttachPlan&) const = default;
};

namespace ToolsAutoAttach {
// True for "kelto-tools.iso", "tavrin-tools.iso" and "kelto-setup*.iso"/"tavrin-setup*.iso", in
// any letter case.
bool isToolsISO(const std::string& path);
// The tools ISO to put into the second slot for this run, or nothing.
std::optional<std::string> isoPath(const VMConfig& config, const Environment& env,
                                   const std::optional<std::string>& toolsISO, bool resuming);
}  // namespace ToolsAutoAttach

// Tilde expanded, "." and repeated separators dropped, ".." resolved, no trailing separator.
std::string standardizedPath(const std::string& path);

}  // namespace kelto
