#pragma once
// One shared folder's confinement: the root directory is resolved and opened once; every access
// inside the share goes relative to that descriptor, never follows a symbolic link, and uses
// validated guest names. Not locked: fields are fixed after creation and the file server calls it
// from its single worker.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vmm/sharedfs/FSError.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

class ShareRoot {
 public:
  using Components = std::vector<std::string>;

  // Throws FSError when the root cannot be resolved or opened.
  explicit ShareRoot(const ShareSpec& spec);
  ~ShareRoot();
  ShareRoot(const ShareRoot&) = delete;
  ShareRoot& operator=(const ShareRoot&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }
  int rootFD() const { return rootFD_; }
  const std::optional<std::set<std::string>>& allowTop() const { return allowTop_; }

  // A new directory descriptor owned by the caller.
  int openDir(const Components& comps) const;
  struct stat lstat(const Components& comps) const;
  template <typename F>
  auto withLeaf(const Components& comps, F&& body) const {
    if (comps.empty()) return body(rootFD_, std::string("."));
    topCheck(comps);
    // Node-table markers (renamed-over or swapped entries) name no host entry.
    if (!validComponents({comps.back()})) throw FSError(herr::kENOENT);
    Components parent(comps.begin(), comps.end() - 1);
    LeafDir dir(openDir(parent));
    return body(dir.fd, comps.back());
  }

  static std::optional<std::string> validName(std::span<const uint8_t> raw);
  static bool validComponents(const Components& comps);
  struct HostName {
    std::string name;
    bool exists = false;
    // When the name was found by its spelling rather than by listing: its lstat record, so
    // that callers need not stat it again.
    bool statted = false;
    struct stat st {};
  };
  static HostName hostName(int dirfd, const std::string& guest);
  struct Entry {
    std::string name;
    uint8_t type = 0;
  };
  static std::vector<Entry> listDir(int dirfd);
  // The entries of a directory descriptor from its current position on, as listDir gives them;
  // for callers that opened the descriptor for this alone.
  static std::vector<Entry> readEntries(int fd);

  void checkChild(const Components& parent, const std::string& child, bool write) const;
  bool allowsTop(const std::string& name) const;
  // ENOENT when the first component is outside allowTop.
  void topCheck(const Components& comps) const;

 private:
  struct LeafDir {
    int fd;
    explicit LeafDir(int f) : fd(f) {}
    ~LeafDir();
  };
  std::string name_;
  std::string path_;
  bool readOnly_ = false;
  int rootFD_ = -1;
  std::optional<std::set<std::string>> allowTop_;
};

}  // namespace davoz
