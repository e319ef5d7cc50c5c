#pragma once
// Installs the monitor's switches as the runner would from the given HV_* entries, and puts the
// previous ones back at the end of the scope.
#include <initializer_list>
#include <map>
#include <string>

#include "vmm/machine/MonitorSettings.h"

namespace davoz::testsupport {

class ScopedMonitorSettings {
 public:
  explicit ScopedMonitorSettings(const std::map<std::string, std::string>& env)
      : previous_(MonitorSettings::current()) {
    MonitorSettings::install(MonitorSettings::fromEnvironment(env));
  }
  ScopedMonitorSettings(std::initializer_list<std::pair<const std::string, std::string>> env)
      : ScopedMonitorSettings(std::map<std::string, std::string>(env)) {}
  ~ScopedMonitorSettings() { MonitorSettings::install(previous_); }
  ScopedMonitorSettings(const ScopedMonitorSettings&) = delete;
  ScopedMonitorSettings& operator=(const ScopedMonitorSettings&) = delete;

 private:
  MonitorSettings previous_;
};

}  // namespace davoz::testsupport
