#pragma once
// A fake /sys/class/power_supply entry under a scratch root, for the host-power tests.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace pivla::testsupport {

inline void writeSupply(const std::string& root, const std::string& name,
                        const std::map<std::string, std::string>& attrs) {
  const std::string dir = root + "/class/power_supply/" + name;
  std::filesystem::create_directories(dir);
  for (const auto& [attr, value] : attrs) std::ofstream(dir + "/" + attr) << value << "\n";
}

}  // namespace pivla::testsupport
