#pragma once
// Writes application bundles for the tests: an Info.plist from a JSON value and an executable.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/workspace/PropertyListXML.h"

namespace workspace::testing {

// "<folder>/<name>.app" with Contents/Info.plist and, when the information names one, an
// executable shell script in Contents/MacOS.
inline std::string writeBundle(const std::string& folder, const std::string& name,
                               const nlohmann::json& info) {
  std::string app = folder + "/" + name + ".app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  std::filesystem::create_directories(app + "/Contents/Resources");
  std::ofstream(app + "/Contents/Info.plist") << propertyListXML(info);
  if (info.contains("CFBundleExecutable")) {
    std::string exe = app + "/Contents/MacOS/" + info["CFBundleExecutable"].get<std::string>();
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    ::chmod(exe.c_str(), 0755);
  }
  return app;
}

}  // namespace workspace::testing
