/*
 * Holds the built-in package lists, looks entries up by id and converts a DownloadSpec to and from
 * JSON. Each list is a function-local static, built on the first call and then shared by
 * reference, while the lookups return copies. Runtimes and components are searched separately, so
 * an id is found only through the lookup for its own list.
 */
#include "game-launcher/RuntimeCatalog.h"

namespace gamelauncher {

// An empty digest fails the length test. The cast below is needed because isxdigit is undefined
// for negative char values.
bool DownloadSpec::hasDigest() const {
  if (sha256.size() != 64) return false;
  for (char c : sha256)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// at() throws on a missing key and get() on a wrong type, so no half-filled spec is returned.
// Unknown keys are ignored, and the form of the digest is not checked here; that is left to
// hasDigest.
DownloadSpec DownloadSpec::fromJSON(const nlohmann::json& j) {
  DownloadSpec s;
  s.id = j.at("id").get<std::string>();
  s.displayName = j.at("displayName").get<std::string>();
  s.url = j.at("url").get<std::string>();
  s.sha256 = j.at("sha256").get<std::string>();
  s.checksumPublished = j.at("checksumPublished").get<bool>();
  s.sizeBytes = j.at("sizeBytes").get<int64_t>();
  s.license = j.at("license").get<std::string>();
  s.sourceURL = j.at("sourceURL").get<std::string>();
  s.rootInArchive = j.at("rootInArchive").get<std::string>();
  return s;
}

// The keys must match those fromJSON reads, so that a spec survives the round trip unchanged.
nlohmann::json DownloadSpec::toJSON() const {
  return {{"id", id},
          {"displayName", displayName},
          {"url", url},
          {"sha256", sha256},
          {"checksumPublished", checksumPublished},
          {"sizeBytes", sizeBytes},
          {"license", license},
          {"sourceURL", sourceURL},
          {"rootInArchive", rootInArchive}};
}

namespace RuntimeCatalog {

// The publishers' digests of these archives could not be obtained when the catalog was written.
// An invented digest would either block the real archive or, worse, vouch for another one, so
// the entries carry none and the installer refuses them until real digests are filled in.
const std::vector<DownloadSpec>& runtimes() {
  // Values are matched to the struct's members by position. Swapping two neighbouring string
  // members there would still compile but put these texts in the wrong fields.
  static const std::vector<DownloadSpec> list{
      {"wine-staging-11.18",
       "Wine Staging 11.18 (Hallbeck macOS build, wow64, MoltenVK bundled)",
       "https://github.com/Hallbeck/macOS_Wine_builds/releases/download/11.18/"
       "wine-staging-11.18-osx64.tar.xz",
       "", true, 193105336,
       "LGPL-2.1-or-later (Wine); bundled MoltenVK Apache-2.0; other dylibs per their licenses",
       "https://gitlab.winehq.org/wine/wine-staging", "Wine Staging.app/Contents/Resources/wine"},
      {"wine-devel-11.18",
       "Wine Devel 11.18 (Hallbeck macOS build, wow64, MoltenVK bundled)",
       "https://github.com/Hallbeck/macOS_Wine_builds/releases/download/11.18/"
       "wine-devel-11.18-osx64.tar.xz",
       "", true, 190974384,
       "LGPL-2.1-or-later (Wine); bundled MoltenVK Apache-2.0; other dylibs per their licenses",
       "https://gitlab.winehq.org/wine/wine", "Wine Devel.app/Contents/Resources/wine"},
  };
  return list;
}

const std::vector<DownloadSpec>& components() {
  // The last value, rootInArchive, is the folder the installer moves to the destination; whatever
  // else the archive unpacks is deleted with the staging folder.
  static const std::vector<DownloadSpec> list{
      {"dxvk-macos-1.10.3", "DXVK-macOS 1.10.3 async (D3D10/11 \u2192 Vulkan/MoltenVK)",
       "https://github.com/Hallbeck/DXVK-macOS/releases/download/v1.10.3-20230507-repack/"
       "dxvk-macOS-async-v1.10.3-20230507-repack.tar.gz",
       "", false, 0, "zlib/libpng (DXVK)", "https://github.com/Hallbeck/DXVK-macOS",
       "dxvk-macOS-async-v1.10.3-20230507-repack"},
  };
  return list;
}

// An unknown id gives nullopt, which installRuntime turns into an unknownRuntime error.
std::optional<DownloadSpec> runtime(const std::string& id) {
  for (const auto& s : runtimes())
    if (s.id == id) return s;
  return std::nullopt;
}

std::optional<DownloadSpec> component(const std::string& id) {
  for (const auto& s : components())
    if (s.id == id) return s;
  return std::nullopt;
}

}  // namespace RuntimeCatalog
}  // namespace gamelauncher
