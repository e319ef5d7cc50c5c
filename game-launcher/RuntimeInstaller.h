#pragma once
// Puts catalog packages onto the disk and builds D3DMetal runtimes. An install fetches the
// archive (or takes a local one), proves it against the catalog's SHA-256, checks its member
// names, unpacks it into a private staging folder beside the destination, and only then swaps
// it into place with its provenance file. Progress goes to the log callback; failures are thrown.
#include <optional>
#include <string>

#include "game-launcher/GamePaths.h"
#include "game-launcher/LaunchPlanner.h"
#include "game-launcher/RuntimeCatalog.h"
#include "game-launcher/RuntimeLocator.h"

namespace gamelauncher {

struct RuntimeInstaller {
  static constexpr size_t kDigestPiece = 4 * 1024 * 1024;
  static constexpr const char* kProvenanceFile = "KELTO-PROVENANCE.txt";
  static constexpr const char* kD3DMetalMarker = "KELTO-D3DMETAL.txt";
  static constexpr const char* kQuarantineAttribute = "user.com.apple.quarantine";

  GamePaths paths;
  LogCallback log;

  RuntimeInstaller(GamePaths paths, LogCallback log) : paths(std::move(paths)), log(std::move(log)) {}

  void installRuntime(const std::string& id, const std::optional<Path>& localArchive, bool force) const;
  void installComponent(const std::string& id, const std::optional<Path>& localArchive,
                        bool force) const;
  void install(const DownloadSpec& spec, const Path& destination,
               const std::optional<Path>& localArchive, bool force) const;

  // 64 lower-case hexadecimal digits; read errors are thrown as std::system_error.
  static std::string sha256(const Path& file);
  static std::string d3dMetalRuntimeID(const std::string& base);
  Path makeD3DMetalRuntime(const Path& baseRoot, const std::string& baseID, const GPTKInstall& gptk,
                           bool force) const;

 private:
  void say(const std::string& line) const {
    if (log) log(line);
  }
};

}  // namespace gamelauncher
