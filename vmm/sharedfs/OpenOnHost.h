#pragma once
// The policy deciding which guest files may be opened on the host with the default application,
// and the identity snapshot that must show the very same file, unchanged, just before opening.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace davoz {

// Content types: a small type system of identifiers with conformance, determined from the file's
// contents (libmagic) and its extension.
struct ContentTypes {
  static inline const std::string application = "com.apple.application";
  static inline const std::string applicationBundle = "com.apple.application-bundle";
  static inline const std::string executable = "public.executable";
  static inline const std::string unixExecutable = "public.unix-executable";
  static inline const std::string bundle = "com.apple.bundle";
  static inline const std::string script = "public.script";
  static inline const std::string shellScript = "public.shell-script";
  static inline const std::string pluginBundle = "com.apple.plugin";
  static inline const std::string systemPreferencesPane = "com.apple.systempreference.prefpane";
  static inline const std::string internetLocation = "com.apple.internet-location";
  static inline const std::string internetShortcut = "com.microsoft.internet-shortcut";
  static inline const std::string diskImage = "public.disk-image";

  static bool isKnown(const std::string& id);
  // Whether id is target or one of its declared subtypes.
  static bool conforms(const std::string& id, const std::string& target);
  // The type of the file at path, or nothing when it cannot be determined.
  static std::optional<std::string> of(const std::string& path, bool isDirectory);
};

struct OpenOnHostPolicy {
  struct Verdict {
    enum class Kind { allow, deny } kind = Kind::allow;
    std::string text;
    static Verdict allow() { return {}; }
    static Verdict deny(std::string t) { return {Kind::deny, std::move(t)}; }
    bool operator==(const Verdict&) const = default;
  };
  static const std::set<std::string>& blockedExtensions();
  static const std::vector<std::string>& deniedTypes();
  static Verdict check(const std::string& path, bool isDirectory, bool isExecutable);
  static Verdict check(const std::string& path, bool isDirectory, bool isExecutable,
                       const std::optional<std::string>& contentType);
};

struct OpenOnHostSnapshot {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t fileType = 0;
  bool executable = false;
  std::string realPath;
  std::optional<std::string> contentType;

  bool isSymlink() const;
  bool isDirectory() const;
  bool operator==(const OpenOnHostSnapshot&) const = default;

  static std::optional<OpenOnHostSnapshot> take(const std::string& path);
  OpenOnHostPolicy::Verdict verdict(const std::string& path) const;
  static bool confirm(const OpenOnHostSnapshot& before,
                      const std::optional<OpenOnHostSnapshot>& after, const std::string& path);
};

}  // namespace davoz
