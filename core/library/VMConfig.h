#pragma once
// The complete, persistent configuration of one VM, stored as "config.json" in its bundle; its
// setting enumerations; the JSON form with its per-key tolerance; the validation run before a
// configuration is stored; and the display-device presets the runner environment copies.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/library/CoherenceSettings.h"
#include "core/library/VMPowerDisplaySettings.h"

namespace kelto {

using Environment = std::map<std::string, std::string>;

enum class VMNetworkMode { none, shared, host };
enum class VMStartupView { last, window, fullScreen, coherence };
enum class VMWindowCloseAction { ask, shutdown, forceStop, keepRunning };
enum class VMGuestOS { windows, linux };
enum class VMDisplayAdapter { autoAdapter, basic };
enum class VMSharedProfileFolder { desktop, documents, downloads, pictures, music, movies };

// Stored value, construction from a stored value, Turkish display name and all cases in
// declaration order, for each setting enumeration.
#define KELTO_SETTING_ENUM(Type)                              \
  std::string toString(Type v);                               \
  std::optional<Type> parse##Type(std::string_view raw);      \
  std::string displayName(Type v);                            \
  const std::vector<Type>& all##Type##s();
KELTO_SETTING_ENUM(VMNetworkMode)
KELTO_SETTING_ENUM(VMStartupView)
KELTO_SETTING_ENUM(VMWindowCloseAction)
KELTO_SETTING_ENUM(VMGuestOS)
KELTO_SETTING_ENUM(VMDisplayAdapter)
KELTO_SETTING_ENUM(VMSharedProfileFolder)
#undef KELTO_SETTING_ENUM

namespace SharedProfileFolder {
inline constexpr const char* homeShareName = "Home";
inline constexpr const char* macShareName = "Mac";
std::string macName(VMSharedProfileFolder f);
// Lower-cases every text and keeps each folder, in declaration order, that one of them names.
std::vector<VMSharedProfileFolder> parse(const std::vector<std::string>& names);
}  // namespace SharedProfileFolder

struct VMSharedFolder {
  std::string name;
  std::string hostPath;
  bool readOnly = false;
  bool enabled = true;
  bool operator==(const VMSharedFolder&) const = default;
};

// A configuration file that cannot be read: the reader's own description of what was wrong.
class VMConfigReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VMConfig {
  static constexpr const char* defaultResolution = "1920x1080";
  static constexpr int64_t defaultAutoPauseMinutes = 5;
  static const std::vector<std::string>& resolutionChoices();
  static const std::vector<int64_t>& autoPauseMinuteChoices();
  static const std::vector<int64_t>& autoSnapshotHourChoices();
  static constexpr int64_t maxAutoSnapshotHours = 168;
  static constexpr int64_t maxAutoSnapshotKeep = 50;

  std::string name;
  int64_t cpus = 2;
  int64_t memoryMB = 4096;
  std::string diskPath = "disk.raw";
  std::string varsPath = "vars.fd";
  std::vector<std::string> isoPaths;
  VMNetworkMode network = VMNetworkMode::none;
  std::map<std::string, std::string> extraEnv;
  std::vector<VMSharedFolder> sharedFolders;
  bool shareHomeFolders = false;
  bool sharedProfile = false;
  std::vector<VMSharedProfileFolder> sharedProfileFolders = allVMSharedProfileFolders();
  bool sharedProfileFullHome = false;
  bool shareAllMacFiles = false;
  bool allMacFilesWritable = false;
  bool sharedClipboard = true;
  bool timeSync = true;
  bool autostart = false;
  VMWindowCloseAction onWindowClose = VMWindowCloseAction::ask;
  bool autoPause = false;
  int64_t autoPauseMinutes = defaultAutoPauseMinutes;
  int64_t autoSnapshotHours = 0;
  int64_t autoSnapshotKeep = 3;
  std::string resolution = defaultResolution;
  VMStartupView startupView = VMStartupView::last;
  bool bootSplash = true;
  bool disposable = false;
  bool updateGuard = true;
  int64_t updateGuardKeep = 2;
  CoherenceSettings coherence;
  bool audioOutput = true;
  bool audioInput = false;
  VMBatterySaver batterySaver = VMBatterySaver::off;
  std::optional<int64_t> batterySaverThreshold;
  VMDisplayQuality displayQuality = VMDisplayQuality::quality;
  bool reduceGuestEffects = false;
  bool gpu3D = false;
  VMGuestOS guestOS = VMGuestOS::windows;
  VMDisplayAdapter display = VMDisplayAdapter::autoAdapter;
  bool autoUpdateTools = true;
  std::string portForwards;
  std::string hostLoopback = "off";

  VMConfig() = default;
  VMConfig(std::string name, int64_t cpus, int64_t memoryMB, std::string diskPath, std::string varsPath,
           std::vector<std::string> isoPaths, VMNetworkMode network,
           std::map<std::string, std::string> extraEnv);

  // Throws VMConfigReadError (missing name, a wrong type in a strict key, an unknown network
  // mode, a shared folder without one of its keys).
  static VMConfig fromJSON(const nlohmann::json& object);
  // Parses the text too; a text that is not JSON throws VMConfigReadError as well.
  static VMConfig decode(std::string_view jsonText);
  nlohmann::json toJSON() const;
  // Pretty-printed, keys sorted, "/" written as "\/": the form of a saved "config.json".
  std::string encode() const;

  bool wantsVDisplay() const;
  static const Environment& gpu3DEnvironment();
  static const Environment& gpu3DLinuxEnvironment();
  static const Environment& vdisplayEnvironment();
  static const Environment& gpu3DEnvironment(VMGuestOS os);

  // Validation: the first thing wrong, as one Turkish sentence, or nothing.
  std::optional<std::string> validationError() const;
  static bool isValidResolution(std::string_view resolution);
  static std::optional<std::string> sharedFoldersError(const std::vector<VMSharedFolder>& folders);
  std::optional<std::string> sharedProfileError() const;
  static std::string suggestedShareName(const std::string& path, const std::vector<std::string>& existing);

  bool operator==(const VMConfig&) const = default;
};

}  // namespace kelto
