#pragma once
// The running-VM record a runner leaves in the program-run folder, the candidate view of it, and
// the rule that picks one VM for a Windows program opened on the host.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace davoz {

struct ExeVMCandidate {
  std::string name;
  std::optional<std::string> bundlePath;
  bool running = false;
  std::optional<double> lastUsed;  // seconds since 1970
  bool operator==(const ExeVMCandidate&) const = default;
};

struct ExeVMRecord {
  std::string name;
  std::optional<std::string> bundlePath;
  std::optional<std::string> controlApp;
  int32_t pid = 0;
  double updated = 0;  // seconds since 1970
  bool gameMode = false;
  bool operator==(const ExeVMRecord&) const = default;

  // "vm-" + the FNV of the VM name + ".json".
  static std::string fileName(const std::string& vm);
  ExeVMCandidate candidate(bool running) const;

  nlohmann::json toJSON() const;
  // Nothing when a required key is missing or of the wrong type.
  static std::optional<ExeVMRecord> fromJSON(const nlohmann::json& j);
  static std::optional<ExeVMRecord> decode(std::string_view text);

  // The records of a folder with whether each VM runs now, in listing order. Only files named
  // "vm-*.json" that are regular files of this user count; unreadable ones are skipped.
  using Liveness = std::function<bool(int64_t pid)>;
  static std::vector<std::pair<ExeVMRecord, bool>> readFolder(const std::string& folder,
                                                               const Liveness& alive);
  static std::vector<std::pair<ExeVMRecord, bool>> readFolder(const std::string& folder);
};

struct ExeVMChooser {
  static std::optional<ExeVMCandidate> choose(const std::vector<ExeVMCandidate>& candidates,
                                              const std::optional<std::string>& preferred);
};

}  // namespace davoz
