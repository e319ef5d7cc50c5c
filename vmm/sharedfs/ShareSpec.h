#pragma once
// Share specifications: the ordered, validated, duplicate-free list of shared folders computed
// from the runner's environment, and the shared-profile settings that contribute "Home" and
// "Mac" to it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace davoz {

using Environment = std::map<std::string, std::string>;

struct ShareSpec {
  std::string name;
  std::string path;
  bool readOnly = false;
  std::optional<std::vector<std::string>> allowTop;

  ShareSpec() = default;
  ShareSpec(std::string n, std::string p, bool ro,
            std::optional<std::vector<std::string>> top = std::nullopt)
      : name(std::move(n)), path(std::move(p)), readOnly(ro), allowTop(std::move(top)) {}
  bool operator==(const ShareSpec&) const = default;

  // The path travels escaped (base/EscapedBytes.h): a host path need not be UTF-8.
  nlohmann::json toJSON() const;
  // Throws nlohmann::json exceptions for a missing or mistyped field, std::invalid_argument for
  // a path whose escapes are malformed.
  static ShareSpec fromJSON(const nlohmann::json& j);
  static std::vector<ShareSpec> fromEnvironment(const Environment& env, const std::string& homeDir);
  // 1 to 255 bytes of UTF-8, no zero byte, no "/", not "." or "..".
  static bool isValidName(const std::string& name);
};

enum class SharedProfileFolder { desktop, documents, downloads, pictures, music, movies };

struct SharedProfileFolders {
  static const std::vector<SharedProfileFolder>& allCases();
  static std::string rawValue(SharedProfileFolder f);
  static std::string macName(SharedProfileFolder f);
  static std::optional<SharedProfileFolder> parse(const std::string& raw);
  static std::vector<SharedProfileFolder> parseList(const std::optional<std::string>& text);
};

struct SharedProfileConfig {
  std::vector<SharedProfileFolder> folders;
  bool fullHome = false;
  std::string homeDir;
  std::optional<bool> macReadOnly;

  static inline const std::string homeShareName = "Home";
  static inline const std::string macShareName = "Mac";

  bool operator==(const SharedProfileConfig&) const = default;
  static SharedProfileConfig fromEnvironment(const Environment& env, const std::string& homeDir);
  bool homeShared() const { return fullHome || !folders.empty(); }
  std::vector<ShareSpec> shareSpecs() const;
};

// A leading "~" becomes the user's home folder ($HOME, else the password database).
std::string expandTilde(const std::string& path);

}  // namespace davoz
