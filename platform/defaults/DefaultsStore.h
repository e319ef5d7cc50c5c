#pragma once
// Where user-defaults domains live. A domain is a named JSON object of settings; a store keeps
// any number of them. FileStore keeps one JSON file per domain in a folder shared by every
// process of the user; MemoryStore keeps them in this process only (unit tests).
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace defaults {

// Always a JSON object.
using Dictionary = nlohmann::json;

class Store {
 public:
  virtual ~Store() = default;

  // The domain's settings; nothing when the domain was never written, was removed, or its
  // name is not a valid domain name.
  virtual std::optional<Dictionary> load(const std::string& domain) const = 0;

  // Hands `change` the domain's current settings (nothing when absent) as one step that no
  // other writer, in this process or another, can interleave with; afterwards the domain holds
  // what `change` left, or is removed when it left nothing. Invalid names change nothing.
  using Change = std::function<void(std::optional<Dictionary>&)>;
  virtual void update(const std::string& domain, const Change& change) = 0;

  // Names become file names: non-empty, at most 200 bytes, no '/', no NUL, not starting with
  // '.'.
  static bool isValidDomainName(std::string_view name);
};

class MemoryStore final : public Store {
 public:
  std::optional<Dictionary> load(const std::string& domain) const override;
  void update(const std::string& domain, const Change& change) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Dictionary> domains_;
};

// Domain "x" is the file "<folder>/x.json", mode 0600. Writers take an exclusive flock on
// "<folder>/.lock" around read-change-write and replace the file by renaming a complete
// temporary file over it, so a reader (which takes no lock) sees either the old or the new
// content. Reads go to the file every time: another process's write is seen by the next read.
// A file that is not a JSON object reads as an absent domain (reported once on standard error)
// and is replaced by the next write.
class FileStore final : public Store {
 public:
  explicit FileStore(std::string folder);

  // $KELTO_DEFAULTS_DIR when set and non-empty; else "kelto/defaults" under $XDG_CONFIG_HOME
  // when that is an absolute path; else "~/.config/kelto/defaults".
  static std::string defaultFolder();

  const std::string& folder() const { return folder_; }
  std::string pathForDomain(const std::string& domain) const;

  std::optional<Dictionary> load(const std::string& domain) const override;
  void update(const std::string& domain, const Change& change) override;
  // The same step for callers that must know it failed: a write that cannot reach the disk
  // throws std::system_error instead of being reported and lost.
  void updateOrThrow(const std::string& domain, const Change& change);

 private:
  std::optional<Dictionary> read(const std::string& path) const;

  std::string folder_;
  mutable std::mutex reportMutex_;
  mutable std::map<std::string, bool> reported_;
};

}  // namespace defaults
