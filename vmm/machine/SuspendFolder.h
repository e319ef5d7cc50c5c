#pragma once
// The private folder a suspend image is written into beside its target and renamed into place at
// the end, so that the target appears whole or not at all, with every file of it on disk: each
// file is flushed, then the folder, then the rename, then the parent that holds the new name.
//
// The folder ".<target>.tmp-XXXXXX" is held with an exclusive flock for its writer's life; the
// kernel drops it when the writer dies, so a later suspend or start can tell a stale folder (a
// runner killed mid-suspend, with a copy of guest RAM in it) from one being written now.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace davoz {

class SuspendFolder {
 public:
  // The calls that make the folder durable; tests record them to check their order.
  struct Disk {
    std::function<int(int fd, const std::string& what)> fsync;
    std::function<int(const std::string& from, const std::string& to)> rename;
    static Disk system();
  };

  // Creates the folder (mode 0700) and its missing parents, after removing stale ones of the
  // same target. Throws std::filesystem::filesystem_error.
  explicit SuspendFolder(const std::filesystem::path& target, Disk disk = Disk::system());
  // Removes the folder unless it was committed.
  ~SuspendFolder();
  SuspendFolder(const SuspendFolder&) = delete;
  SuspendFolder& operator=(const SuspendFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a new file (mode 0600) in the folder, flushed to disk; throws SuspendError::io with
  // "<label> yazılamadı: <error>".
  void writeFile(const std::string& name, std::span<const uint8_t> bytes, const std::string& label);
  // Renames a file inside the folder; throws SuspendError::io "<label> taşınamadı: <error>".
  void renameInside(const std::string& from, const std::string& to, const std::string& label);
  // Flushes the folder, renames it to the target and flushes the parent; throws
  // SuspendError::io with "<label> taşınamadı: <error>".
  void commit(const std::string& label);

  // Removes the temporary folders of `target` that no live writer holds; returns how many.
  static int removeStale(const std::filesystem::path& target);
  // ".<name>.tmp-" followed by six characters: the folders this type makes for `target`.
  static bool isTemporaryName(const std::filesystem::path& target, const std::string& name);

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  Disk disk_;
  int lockFD_ = -1;  // the folder itself, held with flock while it is ours
};

}  // namespace davoz
