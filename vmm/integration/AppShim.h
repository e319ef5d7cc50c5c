#pragma once
// Application shims: small host application bundles that stand for one Windows application of a
// VM (or for the VM's "Windows'ta Aç" opener). Their manifest, names, folders and identifiers;
// the Info.plist and the plan that keeps the bundles in step with the guest; and the launch
// requests the shim launcher leaves for the VM's runner.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vmm/integration/URLSchemeRoutingTable.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct AppShim {
  static inline const std::string rootFolderName = "kelto Windows Uygulamaları";
  static inline const std::string legacyFolderName = "kelto Uygulamaları";
  static inline const std::string bundleIDPrefix = "com.kelto.winapp.";
  static inline const std::string executableName = "kelto-winapp";
  static inline const std::string manifestName = "shim.json";
  static inline const std::string iconFileName = "AppIcon";
  static inline const std::string openerName = "Windows'ta Aç";
  static inline const std::string startVMNotification = "com.kelto.winapp.startVM";
  static inline const std::string startVMAckNotification = "com.kelto.winapp.startVM.ack";
  static inline const std::string startVMArgument = "--start-vm";
  static constexpr double requestMaxAge = 300;
  static constexpr size_t maxURLsPerRequest = 8;
  static constexpr size_t maxExtensions = 96;
  static constexpr size_t maxFilesPerRequest = 32;
  // The runner reads no larger launch request.
  static constexpr size_t maxRequestBytes = 65535;
  static const std::set<std::string>& blockedExtensions();

  enum class Kind { app, opener };
  enum class Mode { launch, open, send, url };

  struct Manifest {
    int64_t version = 1;
    Kind kind = Kind::app;
    std::string vm;
    std::optional<std::string> bundlePath;
    std::optional<std::string> controlApp;
    std::string name;
    std::string target;
    std::vector<std::string> exts;
    std::optional<std::string> iconHash;
    std::optional<std::vector<URLShimType>> urlTypes;

    Manifest() = default;
    // An empty URL-type list is stored as absent.
    Manifest(Kind kind, std::string vm, std::optional<std::string> bundlePath, std::optional<std::string> controlApp,
             std::string name, std::string target, std::vector<std::string> exts,
             std::optional<std::string> iconHash = std::nullopt,
             std::optional<std::vector<URLShimType>> urlTypes = std::nullopt);
    bool operator==(const Manifest&) const = default;

    nlohmann::json toJSON() const;
    static std::optional<Manifest> fromJSON(const nlohmann::json& j);
    static std::optional<Manifest> decode(std::string_view text);
  };

  // --- names, folders, identifiers
  // `setting` (HV_APP_SHIMS_DIR) when it is an absolute path, else "Applications/" and the root
  // folder's name under `home`.
  static std::string rootDirectory(const std::optional<std::string>& setting, const std::string& home);
  static std::string requestDirectory(const std::string& home);
  // HV_APP_SHIMS: "1" on, "0" off, anything else (or nothing) leaves it to the preference.
  static std::optional<bool> enabledSetting(const std::optional<std::string>& text);
  static std::string fileName(const std::string& name);
  static std::string vmFolderName(const std::string& vm);
  static std::string fnv(const std::string& text);
  static std::string bundleID(const std::string& vm, const std::string& target);
  static std::string openerBundleID(const std::string& vm);
  static std::string aliveFileName(const std::string& vm);
  static std::vector<std::optional<std::string>> assignNames(const std::vector<std::string>& names);
  static std::vector<std::string> normalizeExtensions(const std::vector<std::string>& exts);

  // --- bundles
  struct Existing {
    std::string fileName;
    std::optional<Manifest> manifest;
    bool hasExecutable = false;
    bool operator==(const Existing&) const = default;
  };
  struct SyncPlan {
    std::vector<std::pair<std::string, Manifest>> write;
    std::vector<std::string> remove;
    std::vector<std::string> unchanged;
    bool operator==(const SyncPlan&) const = default;
  };
  struct Crop {
    int x = 0, y = 0, size = 0;
    bool operator==(const Crop&) const = default;
  };
  using UTILookup = std::function<std::optional<std::string>(const std::string& ext)>;

  // The property-list dictionary as a JSON object (strings, Booleans, arrays, dictionaries).
  static nlohmann::json infoPlist(const Manifest& manifest, bool hasIcon, const UTILookup& uti);
  static SyncPlan plan(const std::vector<std::pair<std::string, Manifest>>& desired,
                       const std::vector<Existing>& existing, const std::string& vm);
  static std::optional<Crop> contentCrop(const std::vector<uint8_t>& alpha, int width, int height, uint8_t threshold);
  // The shim's icon file (`iconFileName` + ".icns"): the PNGs packed as an icon family, byte for
  // byte what the executable-inspection library's ICNS writer makes of them (the same slots in
  // the same order, the last PNG given for a size, empty PNGs and unknown sizes left out).
  struct SizedPNG {
    int64_t size = 0;  // pixels
    std::vector<uint8_t> png;
  };
  static std::vector<uint8_t> icns(const std::vector<SizedPNG>& pngs);

  // --- launch requests
  struct Request {
    std::string vm;
    std::string target;
    std::optional<std::vector<std::string>> files;
    std::optional<Mode> mode;
    std::optional<double> created;
    std::optional<std::vector<std::string>> urls;

    bool operator==(const Request&) const = default;
    Mode effectiveMode() const;
    nlohmann::json toJSON() const;
    static std::optional<Request> fromJSON(const nlohmann::json& j);
    static std::optional<Request> decode(std::string_view text);
    // "<pid>-<ms>.tmp" renamed to ".req" in the folder; gives the final path. Throws
    // std::system_error.
    std::string write(const std::string& folder, double now) const;
    // A request file of this user, read without following links, at most maxRequestBytes.
    static std::optional<Request> readFile(const std::string& path);
  };

  struct RequestCheck {
    struct Reject {
      std::string reason;
      bool operator==(const Reject&) const = default;
    };
    struct Accept {
      bool operator==(const Accept&) const = default;
    };
    struct OtherVM {
      bool operator==(const OtherVM&) const = default;
    };
    std::variant<Reject, Accept, OtherVM> value;
    bool operator==(const RequestCheck&) const = default;
  };

  struct FileRoute {
    struct Guest {
      std::string path;
      bool operator==(const Guest&) const = default;
    };
    struct Copy {
      bool operator==(const Copy&) const = default;
    };
    std::variant<Guest, Copy> value;
    bool operator==(const FileRoute&) const = default;
  };

  using Resolver = std::function<std::optional<std::string>(const std::string&)>;

  static RequestCheck check(const Request& request, const std::string& vm, double now, double created,
                            const std::set<std::string>& knownTargets);
  static FileRoute route(const std::string& file, Mode mode, const std::vector<ShareSpec>& shares,
                         const Resolver& resolve);
  static std::optional<std::string> sendDirectory(const std::vector<ShareSpec>& shares,
                                                  const std::function<bool(const std::string&)>& isDir);
  static std::string uniqueName(const std::string& name, const std::function<bool(const std::string&)>& exists);
  // Copies `source` into `folder` under uniqueName of its last component. The copy is created
  // exclusively and never through a link, so a link the guest planted in the share cannot
  // redirect it; a name taken meanwhile moves on to the next one. Gives the copy's path; throws
  // std::system_error.
  static std::string copyIntoShare(const std::string& source, const std::string& folder);
};

std::string toString(AppShim::Kind k);
std::optional<AppShim::Kind> parseShimKind(const std::string& raw);
std::string toString(AppShim::Mode m);
std::optional<AppShim::Mode> parseShimMode(const std::string& raw);

}  // namespace davoz
