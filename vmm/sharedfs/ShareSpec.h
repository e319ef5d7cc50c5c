#pragma once
// Shares: the shares a guest is given, the rules of a share list's text and of
// the list the device serves (ordered, valid, duplicate-free), and the shared profile that
// contributes "Home" and "Mac" to it. The programs' settings read the variables and call these.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace davoz {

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
  // The shares of a list's text, a JSON array of shares in order. Text that is not JSON, not an
  // array, or with one entry that does not decode gives no shares at all.
  static std::vector<ShareSpec> parseList(const std::string& text);
  // The three folders the home-folders switch shares: Desktop, Documents, Downloads in `homeDir`.
  static std::vector<ShareSpec> homeFolders(const std::string& homeDir);
  // `all` in order without the shares a guest cannot be given: no name or no path, an invalid
  // name, or a name an earlier share already has in any case (normal forms are not folded).
  static std::vector<ShareSpec> validated(std::vector<ShareSpec> all);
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
  // The Mac-files switch's text in any case: "ro" or "1" read-only, "rw" writable; any other
  // text shares no "Mac".
  static std::optional<bool> parseMacAccess(const std::string& text);
  bool homeShared() const { return fullHome || !folders.empty(); }
  std::vector<ShareSpec> shareSpecs() const;
};

// A leading "~" becomes the user's home folder ($HOME, else the password database).
std::string expandTilde(const std::string& path);

}  // namespace davoz
