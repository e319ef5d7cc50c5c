// Directory listing: OPENDIR snapshots the entries, READDIR and READDIRPLUS page through them.
#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareFS.h"
#include "base/Unicode.h"

namespace davoz {

using namespace hostfs;

namespace {
// Keeps each open directory as a fixed list in dirs_, so a position in it stays valid between
// requests even when the host directory changes. Each entry pairs the NFC name shown to the guest
// with the host's own spelling, which READDIRPLUS needs to stat it. Attributes are fetched only
// while paging, so they can be newer than the list.
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

ShareFS::Payload ShareFS::doOpendir(const Header& h, Reader&) {
  DirH d;
  d.node = h.nodeid;
  // The two dot entries must stay at positions 0 and 1, and share i at position i + 2:
  // direntryAttributes tells entries apart by position.
  d.entries.push_back({bytesOf("."), ".", 4});
  d.entries.push_back({bytesOf(".."), "..", 4});
  if (h.nodeid == 1) {
    for (const auto& s : shares_) d.entries.push_back({bytesOf(base::unicode::nfc(s->name())), "", 4});
  } else {
    auto p = resolve(h.nodeid);
    FD dir(p.root->openDir(p.comps));
    // The descriptor is fresh and used for nothing else: no need for listDir's own.
    for (const auto& e : ShareRoot::readEntries(dir.get())) {
      // The same test doLookup applies, so a name it refuses is not listed either.
      if (p.comps.empty() && !p.root->allowsTop(e.name)) continue;
      d.entries.push_back({bytesOf(base::unicode::nfc(e.name)), e.name, e.type});
    }
  }
  uint64_t fh = nextFH_++;
  dirs_[fh] = std::move(d);
  FUSE::Writer w;
  w.u64(fh);
  w.u32(0);
  w.u32(0);
  return std::move(w.mutableData());
}

FUSE::Attr ShareFS::direntryAttributes(const DirH& d, size_t pos, const Header& h,
                                       uint64_t& nodeid, uint64_t& valid) {
  // Node id 0 tells the guest that no node comes with this entry, so it owes no forget for it. The
  // dot entries keep it.
  nodeid = 0;
  valid = 0;
  auto own = [&]() -> FUSE::Attr {
    if (d.node == 1) return rootAttributes(h);
    try {
      return nodeAttributes(d.node, h);
    } catch (const FSError&) {
      return FUSE::Attr();
    }
  };
  if (pos == 0) return own();
  auto dn = nodes_.find(d.node);
  if (pos == 1) {
    if (d.node == 1 || (dn != nodes_.end() && dn->second.comps.empty())) return rootAttributes(h);
    if (dn != nodes_.end()) {
      // The pop is valid because an empty path returned above. The parent is only searched for,
      // not interned; if the guest holds no node for it, the directory's own attributes stand in.
      Components parent = dn->second.comps;
      parent.pop_back();
      if (auto k = byPath_.find(pathKey(dn->second.share, parent)); k != byPath_.end()) {
        try {
          return nodeAttributes(k->second, h);
        } catch (const FSError&) {
        }
      }
    }
    return own();
  }
  try {
    if (d.node == 1) {
      size_t i = pos - 2;
      if (i >= shares_.size()) return FUSE::Attr();
      auto st = shares_[i]->lstat({});
      nodeid = intern(static_cast<int64_t>(i), {}, true);
      valid = 1;
      return attributes(st, nodeid, shares_[i]->readOnly(), h);
    }
    if (dn == nodes_.end() || dn->second.share < 0 ||
        dn->second.share >= static_cast<int64_t>(shares_.size()))
      return FUSE::Attr();
    const Node node = dn->second;
    const auto& root = shares_[static_cast<size_t>(node.share)];
    Components comps = node.comps;
    comps.push_back(d.entries[pos].host);
    auto st = root->lstat(comps);
    // Counts as a lookup, just as doLookup would, since the guest receives a usable node id.
    nodeid = intern(node.share, comps, true);
    valid = 1;
    return attributes(st, nodeid, root->readOnly(), h);
  } catch (const FSError&) {
    // The ids may already be set when attributes throws. An entry that vanished since OPENDIR is
    // still listed, but without a node.
    nodeid = 0;
    valid = 0;
    return FUSE::Attr();
  }
}

ShareFS::Payload ShareFS::doReaddir(const Header& h, Reader& r, bool plus) {
  uint64_t fh = r.u64();
  uint64_t offset = r.u64();
  uint32_t size = r.u32();
  auto it = dirs_.find(fh);
  if (it == dirs_.end()) throw FSError(herr::kEBADF);
  const size_t limit = std::min<size_t>(static_cast<size_t>(maxIO_), size);
  FUSE::Writer w;
  const DirH& d = it->second;
  // Each record carries p + 1 as its offset, and the guest sends back the last one it took to
  // continue. An offset at or past the end gives an empty reply, which ends the listing.
  for (uint64_t p = offset; p < d.entries.size(); ++p) {
    const DirEntry& e = d.entries[p];
    // For node 3 and position 2 this is 3145728 + 3 = 3145731.
    const uint64_t ino = (d.node << 20) + p + 1;
    if (plus) {
      // A record is 24 bytes plus the name padded to 8: a 5-byte name takes 32, a 9-byte name 40.
      // The fit is tested before direntryAttributes, which counts a lookup the guest would never
      // learn of if the entry were then left out.
      size_t rec = 24 + ((e.name.size() + 7) / 8) * 8;
      if (w.size() + FUSE::entryOutSize + rec > limit) break;
      uint64_t nodeid, valid;
      auto attr = direntryAttributes(d, p, h, nodeid, valid);
      w.bytes(FUSE::entryOut(nodeid, attr, valid));
      FUSE::appendDirent(w, ino, p + 1, e.type, e.name, limit);
    } else if (!FUSE::appendDirent(w, ino, p + 1, e.type, e.name, limit)) {
      break;
    }
  }
  return std::move(w.mutableData());
}

ShareFS::Payload ShareFS::doReleasedir(const Header&, Reader& r) {
  dirs_.erase(r.u64());
  return {};
}

}  // namespace davoz
