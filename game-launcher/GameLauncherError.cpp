/*
 * Turns an error case and its values into the finished message once, at construction, so reading
 * the text later does no work that could fail. The factories in the class lead here through the
 * private constructor.
 */
#include "game-launcher/GameLauncherError.h"

namespace gamelauncher {

namespace {
// second is read only for checksumMismatch. The switch has no default, so a compiler can warn when
// a new case lacks its text.
std::string render(GameLauncherError::Case c, const std::string& p, const std::string& second) {
  using C = GameLauncherError::Case;
  switch (c) {
    case C::invalidBottleName: return "invalid bottle name: " + p;
    case C::bottleExists: return "bottle already exists: " + p;
    case C::bottleNotFound: return "bottle not found: " + p;
    case C::runtimeNotFound:
      return "Wine runtime not installed/found: " + p + " (try: kelto-game runtime install)";
    case C::unknownRuntime: return "unknown runtime id: " + p;
    case C::invalidSetting: return "invalid setting: " + p;
    case C::checksumMismatch: return "SHA-256 mismatch: expected " + p + ", got " + second;
    case C::downloadFailed: return "download failed: " + p;
    case C::extractFailed: return "extract failed: " + p;
    case C::componentMissing: return "component missing: " + p;
    case C::exeNotFound: return "executable not found: " + p;
    case C::rosettaMissing: return "Rosetta 2 is not installed (run: softwareupdate --install-rosetta)";
  }
  return {};
}
}  // namespace

// Rendering reads the members, because the parameters have already been moved from.
GameLauncherError::GameLauncherError(Case c, std::string payload, std::string second)
    : case_(c), payload_(std::move(payload)), second_(std::move(second)),
      text_(render(case_, payload_, second_)) {}

}  // namespace gamelauncher
