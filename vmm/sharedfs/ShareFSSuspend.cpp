// Saving and restoring the node and handle tables across a suspend. Open files are saved by
// their current share-relative path and re-opened on restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "vmm/snapshot/SuspendError.h"
#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareFS.h"
#include "base/Unicode.h"

namespace davoz {

using namespace hostfs;

namespace {

std::string joined(const std::vector<std::string>& comps) {
  std::string out;
  for (size_t i = 0; i < comps.size(); ++i) out += (i ? "/" : "") + comps[i];
  return out;
}

std::vector<std::string> readComponents(StateReader& r) {
  uint32_t n = r.u32();
  std::vector<std::string> comps;
  for (uint32_t i = 0; i < n; ++i) comps.push_back(r.string());
  return comps;
}

void writeComponents(StateWriter& w, const std::vector<std::string>& comps) {
  w.u32(static_cast<uint32_t>(comps.size()));
  for (const auto& c : comps) w.string(c);
}

}  // namespace

std::optional<ShareFS::Components> ShareFS::resolveOpenFile(int fd, int64_t share) const {
  if (share < 0 || share >= static_cast<int64_t>(shares_.size())) return std::nullopt;
  auto path = fdPath(fd);
  // The image holds UTF-8 only: a path with other bytes is read with replacements, no longer
  // names the file and so does not resolve.
  if (path)
    path = base::unicode::decodeLossy(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(path->data()), path->size()));
  // A share of the whole disk has the path "/", which already ends in the separator.
  std::string prefix = shares_[static_cast<size_t>(share)]->path();
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!path || path->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  Components comps;
  std::string rest = path->substr(prefix.size()), cur;
  for (char ch : rest + "/") {
    if (ch == '/') {
      if (!cur.empty()) comps.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (comps.empty()) return std::nullopt;
  struct stat byFD{}, byPath{};
  if (::fstat(fd, &byFD) != 0 || byFD.st_nlink == 0) return std::nullopt;
  if (::lstat(path->c_str(), &byPath) != 0 || byPath.st_dev != byFD.st_dev ||
      byPath.st_ino != byFD.st_ino)
    return std::nullopt;
  return comps;
}

std::optional<std::string> ShareFS::snapshotBlocker() {
  for (const auto& [fh, f] : files_)
    if (!resolveOpenFile(f.fd, f.share))
      return "virtio-fs: açık dosya tanıtıcısı " + std::to_string(fh) +
             " paylaşım içinde bir yola çözülemiyor (silinmiş dosya?)";
  return std::nullopt;
}

void ShareFS::snapshotSave(StateWriter& out) {
  // Resolve every open file before writing anything.
  std::vector<std::pair<Components, int32_t>> opened;
  for (const auto& [fh, f] : files_) {
    auto comps = resolveOpenFile(f.fd, f.share);
    if (!comps) throw SuspendError::refused(snapshotBlocker().value_or("virtio-fs"));
    int fl = ::fcntl(f.fd, F_GETFL);
    opened.emplace_back(*comps, fl < 0 ? 0 : hostStatusFlags(fl));
  }
  StateWriter w;
  w.u32(static_cast<uint32_t>(shares_.size()));
  for (const auto& s : shares_) {
    w.string(s->name());
    w.string(s->path());
    w.boolean(s->readOnly());
  }
  w.u64(nextNode_);
  w.u64(nextFH_);
  w.u32(static_cast<uint32_t>(nodes_.size()));
  for (const auto& [id, n] : nodes_) {
    w.u64(id);
    w.integer(n.share);
    w.u64(n.nlookup);
    writeComponents(w, n.comps);
  }
  w.u32(static_cast<uint32_t>(files_.size()));
  size_t i = 0;
  for (const auto& [fh, f] : files_) {
    w.u64(fh);
    w.u32(static_cast<uint32_t>(f.share));
    w.boolean(f.writable);
    w.u32(static_cast<uint32_t>(opened[i].second));
    writeComponents(w, opened[i].first);
    ++i;
  }
  w.u32(static_cast<uint32_t>(dirs_.size()));
  for (const auto& [fh, d] : dirs_) {
    w.u64(fh);
    w.u64(d.node);
    w.u32(static_cast<uint32_t>(d.entries.size()));
    for (const auto& e : d.entries) {
      w.bytes(e.name);
      w.string(e.host);
      w.u32(e.type);
    }
  }
  out.data.insert(out.data.end(), w.data.begin(), w.data.end());
}

void ShareFS::snapshotRestore(StateReader& r) {
  struct Saved {
    std::string name, path;
    bool readOnly;
    std::optional<size_t> current;
  };
  std::vector<Saved> saved;
  uint32_t shareCount = r.u32();
  std::set<size_t> matched;
  for (uint32_t i = 0; i < shareCount; ++i) {
    Saved s;
    s.name = r.string();
    s.path = r.string();
    s.readOnly = r.boolean();
    for (size_t c = 0; c < shares_.size(); ++c) {
      if (shares_[c]->name() != s.name) continue;
      if (shares_[c]->path() != s.path || shares_[c]->readOnly() != s.readOnly ||
          !matched.insert(c).second)
        throw SuspendError::mismatch("virtio-fs paylaşımı değişti: " + s.name + " (" + s.path + ")");
      s.current = c;
      break;
    }
    saved.push_back(std::move(s));
  }
  // The saved share of an index, or corrupt.
  auto savedShare = [&](int64_t index) -> const Saved& {
    if (index < 0 || index >= static_cast<int64_t>(saved.size()))
      throw SuspendError::corrupt("virtio-fs düğüm paylaşımı");
    return saved[static_cast<size_t>(index)];
  };
  auto removed = [](const Saved& s) {
    return SuspendError::mismatch("virtio-fs paylaşımı kaldırıldı ama konukta açık tanıtıcı var: " +
                                  s.name + " (" + s.path + ")");
  };

  uint64_t nextNode = r.u64();
  uint64_t nextFH = r.u64();

  std::map<uint64_t, Node> nodes;
  std::unordered_map<std::string, uint64_t> byPath;
  std::map<uint64_t, int64_t> dropped;  // node id -> saved share index
  // The highest node id and handle number in the image: the counters must lie beyond them, or
  // the next lookup or open would hand out a number that is already taken (even node 1).
  uint64_t idsSeen = 1, handlesSeen = 0;
  uint32_t nodeCount = r.u32();
  for (uint32_t i = 0; i < nodeCount; ++i) {
    uint64_t id = r.u64();
    int64_t share = r.integer();
    uint64_t nlookup = r.u64();
    Components comps = readComponents(r);
    idsSeen = std::max(idsSeen, id);
    if (share == -1) {
      nodes[id] = Node{-1, std::move(comps), nlookup};
      continue;
    }
    const Saved& s = savedShare(share);
    if (!s.current) {
      dropped[id] = share;
      continue;
    }
    auto cur = static_cast<int64_t>(*s.current);
    byPath[pathKey(cur, comps)] = id;
    nodes[id] = Node{cur, std::move(comps), nlookup};
  }
  if (!nodes.count(1)) throw SuspendError::corrupt("virtio-fs kök düğümü yok");

  std::map<uint64_t, FileH> files;
  auto closeReopened = [&] {
    for (auto& [fh, f] : files) closeFD(f.fd);
  };
  try {
    uint32_t fileCount = r.u32();
    for (uint32_t i = 0; i < fileCount; ++i) {
      uint64_t fh = r.u64();
      handlesSeen = std::max(handlesSeen, fh);
      uint32_t share = r.u32();
      bool writable = r.boolean();
      auto flags = static_cast<int32_t>(r.u32());
      Components comps = readComponents(r);
      // The components come from the image: each must be a plain name, so that nothing
      // like "a/../../x" can reach outside the share.
      if (comps.empty() || !ShareRoot::validComponents(comps))
        throw SuspendError::corrupt("virtio-fs dosya tanıtıcısı");
      const Saved& s = savedShare(share);
      if (!s.current) throw removed(s);
      const auto& root = shares_[*s.current];
      // Only the access mode and append flag are ever saved; anything else in an image is
      // ignored, so a crafted image cannot ask for truncation or creation.
      flags &= kOACCMODE | kOAPPEND;
      if (root->readOnly() && (writable || (flags & kOACCMODE) != 0))
        throw SuspendError::corrupt("virtio-fs salt okunur paylaşımda yazılabilir tanıtıcı");
      int fd = -1;
      try {
        fd = root->withLeaf(comps, [&](int dir, const std::string& leaf) {
          refuseSpecialAt(dir, leaf);
          FD opened(openAt(dir, leaf, flags | kONOFOLLOW | kOCLOEXEC | kONONBLOCK | kONOCTTY));
          struct stat st = fstatFD(opened.get());
          if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw FSError(herr::kEACCES);
          return opened.release();
        });
      } catch (const FSError&) {
        throw SuspendError::mismatch("virtio-fs: açık dosya yeniden açılamadı: " + root->name() +
                                     "/" + joined(comps));
      }
      if (auto old = files.find(fh); old != files.end()) closeFD(old->second.fd);
      files[fh] = FileH{fd, static_cast<int64_t>(*s.current), writable};
    }

    std::map<uint64_t, DirH> dirs;
    uint32_t dirCount = r.u32();
    for (uint32_t i = 0; i < dirCount; ++i) {
      uint64_t fh = r.u64();
      handlesSeen = std::max(handlesSeen, fh);
      DirH d;
      d.node = r.u64();
      uint32_t n = r.u32();
      for (uint32_t e = 0; e < n; ++e) {
        DirEntry entry;
        entry.name = r.bytes();
        entry.host = r.string();
        entry.type = r.u32();
        d.entries.push_back(std::move(entry));
      }
      if (auto drop = dropped.find(d.node); drop != dropped.end())
        throw removed(saved[static_cast<size_t>(drop->second)]);
      dirs[fh] = std::move(d);
    }

    closeAll();
    nodes_ = std::move(nodes);
    byPath_ = std::move(byPath);
    nextNode_ = std::max(nextNode, idsSeen + 1);
    nextFH_ = std::max(nextFH, handlesSeen + 1);
    files_ = std::move(files);
    dirs_ = std::move(dirs);
  } catch (...) {
    closeReopened();
    throw;
  }
}

}  // namespace davoz
