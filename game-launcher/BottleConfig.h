#pragma once
// A bottle's settings, stored as bottle.json in the bottle folder, and the two small enumerations
// of the graphics back end and the thread synchronisation mode.
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace gamelauncher {

using Timestamp = std::chrono::system_clock::time_point;

enum class GraphicsBackend { wined3d, dxvk, d3dmetal };
enum class WineSyncMode { msync, esync, none };

std::string toString(GraphicsBackend b);
std::string toString(WineSyncMode m);
std::optional<GraphicsBackend> parseGraphicsBackend(std::string_view raw);
std::optional<WineSyncMode> parseWineSyncMode(std::string_view raw);
std::string displayName(GraphicsBackend b);
const std::vector<GraphicsBackend>& allGraphicsBackends();
const std::vector<WineSyncMode>& allWineSyncModes();

// "2024-05-01T12:00:00Z": UTC, whole seconds.
std::string iso8601(Timestamp t);
// Accepts "Z" or a numeric offset; no fractional seconds. Absent when malformed.
std::optional<Timestamp> parseISO8601(std::string_view text);

// A bottle.json that is not JSON, lacks "name" or holds a value of the wrong type.
class BottleDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BottleConfig {
  static constexpr int currentSchema = 1;

  int schema = currentSchema;
  std::string name;
  std::string runtime = "wine-staging-11.18";
  GraphicsBackend backend = GraphicsBackend::dxvk;
  WineSyncMode sync = WineSyncMode::msync;
  bool retinaMode = false;
  std::string windowsVersion = "win10";
  bool showHUD = false;
  std::optional<std::string> wineDebug;
  std::optional<std::string> d3dMetalPath;
  std::map<std::string, std::string> dllOverrides;
  std::map<std::string, std::string> extraEnvironment;
  Timestamp created{};

  BottleConfig() = default;
  BottleConfig(std::string name, std::string runtime = "wine-staging-11.18",
               GraphicsBackend backend = GraphicsBackend::dxvk,
               WineSyncMode sync = WineSyncMode::msync, bool retinaMode = false,
               std::string windowsVersion = "win10", bool showHUD = false,
               std::optional<std::string> wineDebug = std::nullopt,
               std::optional<std::string> d3dMetalPath = std::nullopt,
               std::map<std::string, std::string> dllOverrides = {},
               std::map<std::string, std::string> extraEnvironment = {},
               Timestamp created = Timestamp{});

  // bottle.json reading; throws BottleDecodingError.
  static BottleConfig decode(std::string_view json);
  // bottle.json writing: indented, keys sorted at every level, "/" written as "\/".
  std::string encode() const;

  // Sets one setting from text; throws GameLauncherError::invalidSetting and then leaves the
  // record unchanged.
  void apply(const std::string& key, const std::string& value);

  bool operator==(const BottleConfig&) const = default;
};

}  // namespace gamelauncher
