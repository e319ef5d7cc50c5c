#pragma once
// The per-user application registry: which application bundles the user has, the document
// types and URL schemes each one claims, the file-name extensions of the types they declare,
// and the default handler of each type and scheme.
//
// Everything lives in one JSON file shared by every process of the user (the defaults store's
// file under its flock), so a registration or a new default handler made by one process is seen
// by the next lookup in any other. Every call reads or changes the file; nothing is cached.
//
// Bundle identifiers, content types and URL schemes are compared without regard to letter
// case. Applications whose bundle folder has gone are skipped by every lookup.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/DefaultsStore.h"

namespace workspace {

struct ApplicationRecord {
  std::string path;      // the bundle folder
  std::string bundleID;  // as the bundle spells it
  std::string name;
  std::optional<std::string> executable;
  std::vector<std::string> contentTypes;  // claimed document types, lower case
  std::vector<std::string> urlSchemes;    // claimed URL schemes, lower case
  // Types the bundle declares (imported or exported), lower case, with their extensions.
  std::map<std::string, std::vector<std::string>> declaredTypes;

  bool operator==(const ApplicationRecord&) const = default;
};

class ApplicationRegistry {
 public:
  // Status values of the registration and default-handler calls.
  static constexpr int32_t kOK = 0;
  static constexpr int32_t kApplicationNotFound = -10814;
  static constexpr int32_t kRegistryUnavailable = -10822;

  // The registry in `folder` ("registry.json" there, created on the first change).
  explicit ApplicationRegistry(std::string folder);

  // $KELTO_APP_REGISTRY_DIR when set and non-empty; else "kelto/applications" under
  // $XDG_DATA_HOME when that is an absolute path; else "~/.local/share/kelto/applications".
  static std::string defaultFolder();
  // The registry in defaultFolder(), made on first use.
  static std::shared_ptr<ApplicationRegistry> shared();

  const std::string& folder() const { return folder_; }

  // With `update`, reads the bundle at `bundlePath` and records (or refreshes) it; without,
  // forgets it. kApplicationNotFound when updating a path that is not an application bundle
  // with an identifier; kRegistryUnavailable when the file cannot be written.
  int32_t registerURL(const std::string& bundlePath, bool update);

  std::vector<ApplicationRecord> applications() const;
  std::optional<ApplicationRecord> applicationAt(const std::string& bundlePath) const;
  // Of several bundles with the identifier, the one whose path sorts first.
  std::optional<ApplicationRecord> applicationForBundleIdentifier(const std::string& bundleID) const;

  // One handler per type serves every role. kApplicationNotFound when no registered
  // application has the identifier.
  int32_t setDefaultHandlerForContentType(const std::string& contentType,
                                          const std::string& bundleID);
  // The identifier of the chosen handler while that application is registered; otherwise of
  // the first registered application (by path) that claims the type; nothing when none does.
  std::optional<std::string> defaultHandlerForContentType(const std::string& contentType) const;

  int32_t setDefaultHandlerForURLScheme(const std::string& scheme, const std::string& bundleID);
  std::optional<std::string> defaultHandlerForURLScheme(const std::string& scheme) const;

  // The content type of a file-name extension: from the registered applications' declarations,
  // then the few types the system itself declares. Nothing for an unknown extension.
  std::optional<std::string> contentTypeForExtension(const std::string& ext) const;

 private:
  defaults::Dictionary load() const;
  int32_t setDefault(const char* table, const std::string& key, const std::string& bundleID);
  using Claims = std::vector<std::string> ApplicationRecord::*;
  std::optional<std::string> defaultHandler(const char* table, Claims claims,
                                            const std::string& key) const;

  std::string folder_;
  std::unique_ptr<defaults::FileStore> store_;
};

}  // namespace workspace
