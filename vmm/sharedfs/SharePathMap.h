#pragma once
// Translation between Windows paths on the guest's share drive and host paths, confined to the
// shares after every symbolic link is resolved. The resolver is the caller's (realPath in the
// system), so the mapping itself never touches the file system.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct SharePathMap {
  using Resolver = std::function<std::optional<std::string>(const std::string&)>;
  static constexpr char defaultDrive = 'Z';

  static std::optional<std::string> realPath(const std::string& path);
  static std::optional<std::string> hostPath(const std::string& guest,
                                             const std::vector<ShareSpec>& shares, char drive,
                                             const Resolver& resolve);
  static std::optional<std::string> guestPath(const std::string& host,
                                              const std::vector<ShareSpec>& shares, char drive,
                                              const Resolver& resolve);
  // With realPath as the resolver.
  static std::optional<std::string> guestPath(const std::string& host,
                                              const std::vector<ShareSpec>& shares,
                                              char drive = defaultDrive);
  // The Windows component rule.
  static bool isWindowsComponent(const std::string& c);
};

}  // namespace davoz
