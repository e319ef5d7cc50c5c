// Lookup, attributes, access, statistics, links and extended-attribute listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <climits>

#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareFS.h"
#include "base/Unicode.h"

namespace davoz {

using namespace hostfs;

// Serves name lookups and metadata requests by turning a guest node id into a share and path, then
// acting on the host relative to an open directory. Node 1 is the guest-visible root above the
// shares and has no host directory, so lookup, setattr, access and statfs branch on it before
// calling resolve. A successful lookup interns the path, and the id it returns is what later
// requests resolve. Errors leave as thrown FSError, except that lookup reports missing names
// through fail().
ShareFS::Payload ShareFS::doLookup(const Header& h, Reader& r) {
  auto raw = r.cName();
  std::string text(raw.begin(), raw.end());
  if (text == "." || text == "..") {
    auto it = nodes_.find(h.nodeid);
    if (it == nodes_.end()) throw FSError(herr::kENOENT);
    // Stepping up from a share's top leaves the share. From path a/b, ".." gives a, the next ".."
    // gives the share's top, and one more gives node 1, which is answered without interning
    // anything.
    if (h.nodeid == 1 || (text == ".." && it->second.share >= 0 && it->second.comps.empty()))
      return FUSE::entryOut(1, rootAttributes(h), 1);
    auto p = resolve(h.nodeid);
    Components target = p.comps;
    if (text == ".." && !target.empty()) target.pop_back();
    auto st = p.root->lstat(target);
    // The lstat comes first, so a path that has gone adds no node and no lookup count.
    uint64_t id = intern(p.share, target, true);
    return FUSE::entryOut(id, attributes(st, id, p.root->readOnly(), h), 1);
  }
  auto name = ShareRoot::validName(raw);
  if (!name) throw FSError(herr::kENOENT);
  if (h.nodeid == 1) {
    const std::string key = base::unicode::caselessKey(*name);
    // Shares match without regard to case and the first match wins. The index i becomes the share
    // number stored in the node.
    for (size_t i = 0; i < shares_.size(); ++i) {
      if (base::unicode::caselessKey(shares_[i]->name()) != key) continue;
      auto st = shares_[i]->lstat({});
      uint64_t id = intern(static_cast<int64_t>(i), {}, true);
      return FUSE::entryOut(id, attributes(st, id, shares_[i]->readOnly(), h), 1);
    }
    throw FSError(herr::kENOENT);
  }
  auto p = resolve(h.nodeid);
  FD dir(p.root->openDir(p.comps));
  // A top-level name that allowsTop refuses gets the same ENOENT as a name that does not exist, so
  // the guest cannot tell them apart.
  auto hn = ShareRoot::hostName(dir.get(), *name);
  // A missing name is the most common failure (search paths, creation): answered without the
  // cost of an exception.
  if (p.comps.empty() && !p.root->allowsTop(hn.name)) return fail(herr::kENOENT);
  if (!hn.exists) return fail(herr::kENOENT);
  auto st = hn.statted ? hn.st : fstatAt(dir.get(), hn.name);
  Components comps = p.comps;
  // The path takes the spelling hostName returned, not the guest's, so later opens through this
  // node use the host's name.
  comps.push_back(hn.name);
  uint64_t id = intern(p.share, comps, true);
  return FUSE::entryOut(id, attributes(st, id, p.root->readOnly(), h), 1);
}

ShareFS::Payload ShareFS::doGetattr(const Header& h, Reader& r) {
  uint32_t flags = r.u32();
  r.skip(4);
  uint64_t fh = r.u64();
  FUSE::Attr a;
  auto f = files_.find(fh);
  // With a known handle the attributes come from the open descriptor, which still works after the
  // file was renamed or removed. An unknown handle falls back to the node's path.
  if ((flags & 1) && f != files_.end()) {
    auto st = fstatFD(f->second.fd);
    a = attributes(st, h.nodeid, shares_[static_cast<size_t>(f->second.share)]->readOnly(), h);
  } else {
    a = nodeAttributes(h.nodeid, h);
  }
  return FUSE::attrOut(a, 1);
}

ShareFS::Payload ShareFS::doSetattr(const Header& h, Reader& r) {
  // The fields are read in wire order and the skips step over unused ones. Dropping or resizing
  // one read would shift each later value.
  uint32_t valid = r.u32();
  r.skip(4);
  uint64_t fh = r.u64();
  uint64_t size = r.u64();
  r.skip(8);
  uint64_t atime = r.u64();
  uint64_t mtime = r.u64();
  r.skip(8);
  uint32_t atimensec = r.u32();
  uint32_t mtimensec = r.u32();
  r.skip(4);
  uint32_t mode = r.u32();

  if (h.nodeid == 1) throw FSError(herr::kEROFS);
  auto p = resolve(h.nodeid);
  if (p.root->readOnly()) throw FSError(herr::kEROFS);
  int handleFD = -1;
  if (valid & FUSE::fattrFH)
    if (auto f = files_.find(fh); f != files_.end()) handleFD = f->second.fd;

  // The steps run mode, size, times. Truncation itself changes the modification time, so the times
  // must be set last for the guest's values to stick. A failing step throws and leaves the earlier
  // ones applied.
  struct stat st = p.root->withLeaf(p.comps, [&](int dir, const std::string& leaf) {
    // A leaf of "." names the directory dir itself, so there is no link to guard against and its
    // attributes can be read from the descriptor.
    const bool dot = leaf == ".";
    if (valid & FUSE::fattrMode) {
      struct stat target {};
      const bool directory = ::fstatat(dir, leaf.c_str(), &target, dot ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(target.st_mode);
      if (::fchmodat(dir, leaf.c_str(), guestPermissions(mode, directory), dot ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno();
    }
    if (valid & FUSE::fattrSize) {
      // off_t is signed, so a larger size would turn negative in the cast.
      if (size > static_cast<uint64_t>(INT64_MAX)) throw FSError(herr::kEFBIG);
      if (handleFD >= 0) {
        if (::ftruncate(handleFD, static_cast<off_t>(size)) != 0) throwErrno();
      } else {
        // Never block on a FIFO or open a device node for writing: only regular files.
        if (!dot) {
          auto st = fstatAt(dir, leaf);
          if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw FSError(herr::kEACCES);
        }
        FD fd(openAt(dir, leaf, kOWRONLY | kONOFOLLOW | kOCLOEXEC | kONONBLOCK | kONOCTTY));
        // Checked again on the descriptor, because the name may have come to mean another object
        // since the stat above.
        if (!S_ISREG(fstatFD(fd.get()).st_mode)) throw FSError(herr::kEACCES);
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) throwErrno();
      }
    }
    if (valid & (FUSE::fattrAtime | FUSE::fattrMtime | FUSE::fattrAtimeNow |
                 FUSE::fattrMtimeNow)) {
      timespec ts[2];
      auto pick = [](uint32_t v, uint32_t nowBit, uint32_t setBit, uint64_t sec, uint32_t nsec) {
        timespec t{};
        // The "now" bit is tested first, so it wins when both bits are set. With only fattrMtime
        // set, mtime 100 and mtimensec 5, the access time becomes UTIME_OMIT and stays as it is,
        // while the modification time becomes 100 s and 5 ns.
        if (v & nowBit) {
          t.tv_nsec = UTIME_NOW;
        } else if (v & setBit) {
          t.tv_sec = static_cast<time_t>(sec);
          t.tv_nsec = static_cast<long>(nsec);
        } else {
          t.tv_nsec = UTIME_OMIT;
        }
        return t;
      };
      ts[0] = pick(valid, FUSE::fattrAtimeNow, FUSE::fattrAtime, atime, atimensec);
      ts[1] = pick(valid, FUSE::fattrMtimeNow, FUSE::fattrMtime, mtime, mtimensec);
      if (::utimensat(dir, leaf.c_str(), ts, dot ? 0 : AT_SYMLINK_NOFOLLOW) != 0) throwErrno();
    }
    // The new attributes come from the parent already open, as the lstat of the node would.
    return dot ? fstatFD(dir) : fstatAt(dir, leaf);
  });
  return FUSE::attrOut(attributes(st, h.nodeid, false, h), 1);
}

ShareFS::Payload ShareFS::doAccess(const Header& h, Reader& r) {
  uint32_t mask = r.u32();
  const bool write = (mask & 2) != 0;
  if (h.nodeid == 1) {
    if (write) throw FSError(herr::kEROFS);
    return {};
  }
  auto p = resolve(h.nodeid);
  if (write && p.root->readOnly()) throw FSError(herr::kEROFS);
  // Only the failure matters here: the result is dropped, and a path that no longer exists makes
  // the request fail.
  p.root->lstat(p.comps);
  return {};
}

ShareFS::Payload ShareFS::doStatfs(const Header& h, Reader&) {
  struct statfs s{};
  int fd = -1;
  if (h.nodeid == 1) {
    // The root reports the first share's file system. Without shares fd stays -1, the zeroed
    // struct is used, and the reply has zero counts with a block size of 4096.
    if (!shares_.empty()) fd = shares_[0]->rootFD();
  } else {
    fd = resolve(h.nodeid).root->rootFD();
  }
  if (fd >= 0 && ::fstatfs(fd, &s) != 0) throwErrno();
  auto blocks = static_cast<uint64_t>(s.f_blocks);
  auto files = static_cast<uint64_t>(s.f_files);
  uint32_t bsize = s.f_bsize == 0 ? 4096u : static_cast<uint32_t>(s.f_bsize);
  FUSE::Writer w;
  w.u64(blocks);
  // Free counts are capped at the total, so 1200 free of 1000 blocks is reported as 1000.
  w.u64(std::min<uint64_t>(s.f_bfree, blocks));
  w.u64(std::min<uint64_t>(s.f_bavail, blocks));
  w.u64(files);
  w.u64(std::min<uint64_t>(s.f_ffree, files));
  w.u32(bsize);
  w.u32(255);
  w.u32(bsize);
  w.u32(0);
  for (int i = 0; i < 6; ++i) w.u32(0);
  return std::move(w.mutableData());
}

ShareFS::Payload ShareFS::doReadlink(const Header& h, Reader&) {
  auto p = resolve(h.nodeid);
  return p.root->withLeaf(p.comps, [](int dir, const std::string& leaf) {
    char buf[1024];
    ssize_t n = ::readlinkat(dir, leaf.c_str(), buf, sizeof buf);
    if (n < 0) throwErrno();
    // readlinkat adds no terminating zero, so the returned length alone marks the end of the
    // target.
    return Payload(buf, buf + n);
  });
}

ShareFS::Payload ShareFS::doListxattr(const Header&, Reader& r) {
  uint32_t size = r.u32();
  // Size 0 asks how much room the list needs, and eight zero bytes answer "none". Otherwise the
  // list itself is sent, which is empty.
  if (size != 0) return {};
  return Payload(8, 0);
}

}  // namespace davoz
