// Creation, removal and renaming; renames also move the affected nodes of the node table so
// the guest's node ids keep pointing at the moved files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareFS.h"
#include "base/Unicode.h"

namespace davoz {

using namespace hostfs;

namespace {

// Creates, removes and renames host entries relative to an open parent directory, after refusing
// the root and read-only shares. Creations intern the new path and return its node, while removal
// touches only the host. A rename changes the host first and then rewrites nodes_ and byPath_,
// which must agree on each path. Placeholder paths beginning with a zero byte stand in for nodes
// that have no host path at that moment.
bool hasPrefix(const std::vector<std::string>& comps, const std::vector<std::string>& prefix) {
  return comps.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), comps.begin());
}

// A host file name cannot contain a zero byte, so this path never collides with a real one.
std::string swapMarker() { return std::string(1, '\0') + "swap"; }

}  // namespace

ShareFS::Payload ShareFS::doMknod(const Header& h, Reader& r) {
  uint32_t mode = r.u32();
  // The mode carries the file type; devices, FIFOs and sockets are refused before anything is
  // looked up.
  if (!S_ISREG(mode)) throw FSError(herr::kEPERM);
  r.skip(4);
  uint32_t umask = r.u32();
  r.skip(4);
  auto raw = r.cName();
  auto p = prepareCreate(h.nodeid, raw, true);
  // prepareCreate found the name free, but a host process may have taken it since. kOEXCL makes
  // that an error, so an existing file is not passed off as new.
  FD fd(openAt(p->dirfd, p->host, kOWRONLY | kOCREAT | kOEXCL | kONOFOLLOW | kOCLOEXEC,
               guestPermissions(mode & ~umask, false)));
  fd.reset();
  auto st = fstatAt(p->dirfd, p->host);
  Components comps = p->comps;
  comps.push_back(p->host);
  uint64_t id = intern(p->share, comps, true);
  return FUSE::entryOut(id, attributes(st, id, p->root->readOnly(), h), 1);
}

ShareFS::Payload ShareFS::doMkdir(const Header& h, Reader& r) {
  uint32_t mode = r.u32();
  uint32_t umask = r.u32();
  auto raw = r.cName();
  auto p = prepareCreate(h.nodeid, raw, true);
  // Mode 0777 with umask 022 passes 0755 to guestPermissions. A name taken since the check makes
  // mkdirat itself fail.
  if (::mkdirat(p->dirfd, p->host.c_str(), guestPermissions(mode & ~umask, true)) != 0)
    throwErrno();
  auto st = fstatAt(p->dirfd, p->host);
  Components comps = p->comps;
  comps.push_back(p->host);
  uint64_t id = intern(p->share, comps, true);
  return FUSE::entryOut(id, attributes(st, id, p->root->readOnly(), h), 1);
}

ShareFS::Payload ShareFS::doRemove(const Header& h, Reader& r, bool dir) {
  auto raw = r.cName();
  if (h.nodeid == 1) throw FSError(herr::kEROFS);
  auto p = resolve(h.nodeid);
  if (p.root->readOnly()) throw FSError(herr::kEROFS);
  auto name = ShareRoot::validName(raw);
  if (!name) throw FSError(herr::kEINVAL);
  FD d(p.root->openDir(p.comps));
  auto hn = ShareRoot::hostName(d.get(), *name);
  p.root->checkChild(p.comps, hn.name, true);
  if (!hn.exists) throw FSError(herr::kENOENT);
  // Acts on the directory entry itself, so a symbolic link is removed and its target stays.
  if (::unlinkat(d.get(), hn.name.c_str(), dir ? AT_REMOVEDIR : 0) != 0) throwErrno();
  return {};
}

ShareFS::Payload ShareFS::doRename(const Header& h, Reader& r, bool two) {
  uint64_t newdir = r.u64();
  uint32_t flags = 0;
  // RENAME2 carries flags and padding before the two names; plain RENAME has neither and runs with
  // flags 0.
  if (two) {
    flags = r.u32();
    r.skip(4);
  }
  auto oldRaw = r.cName();
  auto newRaw = r.cName();

  if (h.nodeid == 1) throw FSError(herr::kEROFS);
  auto op = resolve(h.nodeid);
  if (op.root->readOnly()) throw FSError(herr::kEROFS);
  if (newdir == 1) throw FSError(herr::kEROFS);
  auto np = resolve(newdir);
  if (np.root->readOnly()) throw FSError(herr::kEROFS);
  // EXDEV is the usual answer across file systems, on which tools such as mv fall back to copying.
  if (op.share != np.share) throw FSError(herr::kEXDEV);
  auto oldName = ShareRoot::validName(oldRaw);
  auto newName = ShareRoot::validName(newRaw);
  if (!oldName || !newName) throw FSError(herr::kEINVAL);

  FD oldDir(op.root->openDir(op.comps));
  FD newDir(np.root->openDir(np.comps));
  auto oldHost = ShareRoot::hostName(oldDir.get(), *oldName);
  op.root->checkChild(op.comps, oldHost.name, true);
  if (!oldHost.exists) throw FSError(herr::kENOENT);
  auto newHost = ShareRoot::hostName(newDir.get(), *newName);
  np.root->checkChild(np.comps, newHost.name, true);

  // An existing target keeps its host spelling. When "readme" becomes "README" in one directory,
  // though, the name found may be the file itself, and reusing its spelling would rename it to
  // itself, so the guest's spelling is taken.
  std::string target = newHost.name;
  if (newHost.exists && op.comps == np.comps &&
      base::unicode::lower(oldHost.name) == base::unicode::lower(newHost.name))
    target = *newName;  // a change of letter case only

  if (flags & ~(FUSE::renameNoReplace | FUSE::renameExchange)) throw FSError(herr::kEINVAL);
  unsigned hostFlags = 0;
  if (flags & FUSE::renameNoReplace) hostFlags |= 1;
  if (flags & FUSE::renameExchange) hostFlags |= 2;
  // Throws on failure, before any node has been changed.
  renameAt(oldDir.get(), oldHost.name, newDir.get(), target, hostFlags);

  Components from = op.comps;
  from.push_back(oldHost.name);
  Components to = np.comps;
  to.push_back(target);
  if (flags & FUSE::renameExchange) {
    // Swapping needs a third place. If a moved straight onto b, the nodes of both trees would
    // share one prefix and could not be told apart, so a goes to the marker, b to a, and the
    // marker to b.
    const Components marker{swapMarker()};
    renameSubtree(op.share, from, marker);
    renameSubtree(op.share, to, from);
    renameSubtree(op.share, marker, to);
  } else if (from != to) {
    auto newKey = byPath_.find(pathKey(op.share, to));
    auto oldKey = byPath_.find(pathKey(op.share, from));
    // The node of the overwritten file gets a path no host file can have, so its id does not start
    // to mean the moved file. This must precede renameSubtree, or two nodes would claim the same
    // key. Equal ids mean nothing was replaced.
    if (newKey != byPath_.end() && (oldKey == byPath_.end() || newKey->second != oldKey->second)) {
      uint64_t replaced = newKey->second;
      byPath_.erase(newKey);
      if (auto n = nodes_.find(replaced); n != nodes_.end())
        n->second.comps = {std::string(1, '\0') + "deleted" + std::to_string(replaced)};
    }
    renameSubtree(op.share, from, to);
  }
  return {};
}

// Swaps the prefix on the node and everything below it: moving a to x/y turns a/b/c into x/y/b/c.
// It scans the whole table, and nodes outside the subtree keep their paths.
void ShareFS::renameSubtree(int64_t share, const Components& from, const Components& to) {
  for (auto& [id, n] : nodes_) {
    if (n.share != share || !hasPrefix(n.comps, from)) continue;
    // The key is erased only while it points at this node, so another node's entry under the same
    // key survives.
    if (auto k = byPath_.find(pathKey(share, n.comps)); k != byPath_.end() && k->second == id)
      byPath_.erase(k);
    Components moved = to;
    moved.insert(moved.end(), n.comps.begin() + static_cast<ptrdiff_t>(from.size()), n.comps.end());
    n.comps = std::move(moved);
  }
  // The new keys are added once all paths are final.
  for (auto& [id, n] : nodes_)
    if (n.share == share && hasPrefix(n.comps, to)) byPath_[pathKey(share, n.comps)] = id;
}

}  // namespace davoz
