#pragma once
// A request to start a Windows program in one VM's guest: the request file and its folder, the
// Windows path rules, the "run-exe" message built from a request and the texts of the answers.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vmm/agent/GameRunMessages.h"
#include "vmm/integration/WindowsExecutable.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct WindowsGuestPath {
  // The text after the last "\" or "/"; the whole text when there is none or nothing follows.
  static std::string fileName(const std::string& path);
  static bool isWindowsPath(const std::string& path) { return normalized(path).has_value(); }
  // A drive, UNC or environment-variable path with backslashes; nothing for anything else.
  static std::optional<std::string> normalized(const std::string& path);
};

struct ExeRunRequest {
  static inline const std::string fileExtension = "exereq";
  static constexpr double maxAge = 300.0;
  // A request file holds a few hundred bytes; anything much larger is not one.
  static constexpr size_t maxFileBytes = 65536;

  int64_t version = 1;
  std::string vm;
  std::optional<std::string> bundlePath;
  std::string macPath;
  std::string cmdline;
  ExeElevation elevation = ExeElevation::automatic;
  bool game = false;
  double created = 0;  // seconds since 1970

  ExeRunRequest() = default;
  ExeRunRequest(std::string vm, std::optional<std::string> bundlePath, std::string macPath, std::string cmdline,
                ExeElevation elevation, bool game, double created)
      : vm(std::move(vm)), bundlePath(std::move(bundlePath)), macPath(std::move(macPath)),
        cmdline(std::move(cmdline)), elevation(elevation), game(game), created(created) {}
  bool operator==(const ExeRunRequest&) const = default;

  // `setting` (HV_EXE_REQUEST_DIR) when set and not empty, else "Library/Application
  // Support/kelto/exe-run" under the home folder.
  static std::string directory(const std::optional<std::string>& setting, const std::string& home);

  bool isExpired(double now) const;
  std::optional<WindowsExecutable::Kind> kind() const;
  bool isGuestPath() const { return WindowsGuestPath::isWindowsPath(macPath); }
  std::string displayName() const;

  nlohmann::json toJSON() const;
  static std::optional<ExeRunRequest> fromJSON(const nlohmann::json& j);
  static std::optional<ExeRunRequest> decode(std::string_view text);

  // Writes "<pid>-<UUID>.tmp" into the folder (created when missing) and renames it to
  // ".exereq"; gives the final path. Throws std::system_error.
  std::string write(const std::string& folder) const;
  // A request file of this user, read without following links; nothing when it is not one or
  // does not decode.
  static std::optional<ExeRunRequest> readFile(const std::string& path);
  // The ".exereq" files of the folder in ascending order of name.
  static std::vector<std::string> pendingFiles(const std::string& folder);
};

struct ExeRunPlanner {
  enum class Failure { unsupportedType, notShared };
  using Result = std::variant<GameRunMessage, Failure>;

  // The guest path of the program: a Windows path as it stands, else the share path of the Mac
  // file after every link is resolved (a link in a share that leads outside it is not shared).
  static Result message(const ExeRunRequest& request, int64_t seq, const std::vector<ShareSpec>& shares);
  static std::string describe(GameRunState state, std::optional<int64_t> code, const std::string& name,
                              bool guestLocal);
};

}  // namespace davoz
