// Open files and data transfer, and the creation preamble shared with MKNOD and MKDIR.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vmm/sharedfs/HostFS.h"
#include "vmm/sharedfs/ShareFS.h"

namespace davoz {

using namespace hostfs;

namespace {

// Opens an existing leaf: never follows a link, never blocks on a FIFO, and hands out only
// regular files and directories.
int openLeaf(int dir, const std::string& leaf, int32_t flags) {
  // Checked by name first, because merely opening a device can have effects. The fstat after the
  // open repeats the test on the object actually opened, in case the name changed in between.
  refuseSpecialAt(dir, leaf);
  FD fd(openAt(dir, leaf, (flags & ~kOCREAT) | kOCLOEXEC | kONOCTTY | kONOFOLLOW | kONONBLOCK));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    throw FSError(herr::kEACCES);
  // Until this point the FD owns the descriptor and closes it on a throw; from here the caller
  // does.
  return fd.release();
}

// The reply body of OPEN, also appended to CREATE's: the handle, open flags left at zero, and a
// padding word.
std::vector<uint8_t> openOut(uint64_t fh) {
  FUSE::Writer w;
  w.u64(fh);
  w.u32(0);
  w.u32(0);
  return std::move(w.mutableData());
}

}  // namespace

// Does the checks and name resolution for a creation but creates nothing itself: the caller acts
// relative to dirfd with the host name found. With exclusive false an existing name is returned
// with exists set, and the caller must then deal with what is there.
std::unique_ptr<ShareFS::Prepared> ShareFS::prepareCreate(uint64_t parent,
                                                          std::span<const uint8_t> raw,
                                                          bool exclusive) {
  if (parent == 1) throw FSError(herr::kEROFS);
  auto p = resolve(parent);
  if (p.root->readOnly()) throw FSError(herr::kEROFS);
  auto name = ShareRoot::validName(raw);
  if (!name) throw FSError(herr::kEINVAL);
  auto out = std::make_unique<Prepared>();
  out->share = p.share;
  out->comps = p.comps;
  out->root = p.root;
  // Set before openDir, which may throw: Prepared's destructor then sees -1 and not 0, which is a
  // real descriptor number.
  out->dirfd = -1;
  out->exists = false;
  out->dirfd = p.root->openDir(p.comps);
  auto hn = ShareRoot::hostName(out->dirfd, *name);
  out->host = hn.name;
  out->exists = hn.exists;
  // Runs before the EEXIST answer, so a name checkChild refuses is refused whether or not it
  // exists.
  p.root->checkChild(p.comps, hn.name, true);
  if (hn.exists && exclusive) throw FSError(herr::kEEXIST);
  return out;
}

ShareFS::Payload ShareFS::doOpen(const Header& h, Reader& r) {
  uint32_t flags = r.u32();
  if (h.nodeid == 1) throw FSError(herr::kEISDIR);
  auto p = resolve(h.nodeid);
  if (FUSE::openWrites(flags) && p.root->readOnly()) throw FSError(herr::kEROFS);
  int fd = p.root->withLeaf(p.comps, [&](int dir, const std::string& leaf) {
    return openLeaf(dir, leaf, FUSE::hostOpenFlags(flags));
  });
  // The handle counts as writable for any access mode but read-only; doWrite and doFallocate rely
  // on this flag.
  return openOut(addFile(fd, p.share, (flags & FUSE::linuxAccMode) != 0));
}

ShareFS::Payload ShareFS::doCreate(const Header& h, Reader& r) {
  uint32_t flags = r.u32();
  uint32_t mode = r.u32();
  uint32_t umask = r.u32();
  r.skip(4);
  auto raw = r.cName();
  auto p = prepareCreate(h.nodeid, raw, (flags & FUSE::linuxOExcl) != 0);
  if (p->exists) refuseSpecialAt(p->dirfd, p->host);
  // O_NONBLOCK and the type check keep an existing FIFO or device under that name from
  // blocking the server or being opened for writing.
  FD fd(openAt(p->dirfd, p->host,
               FUSE::hostOpenFlags(flags) | kOCREAT | kONOFOLLOW | kOCLOEXEC | kONONBLOCK |
                   kONOCTTY,
               guestPermissions(mode & ~umask, false)));
  // The attributes of the file just opened, which is also what the type check must see.
  struct stat st = fstatFD(fd.get());
  if (!S_ISREG(st.st_mode)) throw FSError(herr::kEACCES);
  Components comps = p->comps;
  comps.push_back(p->host);
  uint64_t id = intern(p->share, comps, true);
  auto attr = attributes(st, id, false, h);
  // The descriptor is released only now, after intern and attributes, so a throw from either still
  // closes it.
  uint64_t fh = addFile(fd.release(), p->share, (flags & FUSE::linuxAccMode) != 0);
  auto out = FUSE::entryOut(id, attr, 1);
  auto o = openOut(fh);
  out.insert(out.end(), o.begin(), o.end());
  return out;
}

ShareFS::Payload ShareFS::doRead(const Header&, Reader& r) {
  uint64_t fh = r.u64();
  uint64_t offset = r.u64();
  uint32_t size = r.u32();
  auto f = files_.find(fh);
  if (f == files_.end()) throw FSError(herr::kEBADF);
  // pread takes a signed offset, so larger values would become negative.
  if (offset > static_cast<uint64_t>(INT64_MAX)) throw FSError(herr::kEINVAL);
  size_t n = std::min<size_t>(static_cast<size_t>(maxIO_), size);
  // Straight into the caller's reply buffer when there is one; otherwise into the reply vector
  // after room for its header.
  const size_t head = FUSE::outHeaderSize;
  Payload buf;
  uint8_t* to;
  if (into_) {
    to = into_->payloadArea(n);
  } else {
    buf.resize(head + n);
    to = buf.data() + head;
  }
  size_t done = 0;
  // pread may return less than asked, so the loop runs until n bytes or end of file. With n 8192
  // and 5000 bytes left, it reads 5000, then gets 0 and stops with done at 5000. An error fails
  // the whole request, even after some bytes were read.
  while (done < n) {
    ssize_t got = ::pread(f->second.fd, to + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  if (into_) {
    // The data is already in place, so only its length is passed on and the returned payload stays
    // empty.
    buffered_ = done;
    return {};
  }
  buf.resize(head + done);
  payloadHasHeader_ = true;
  return buf;
}

ShareFS::Payload ShareFS::doWrite(const Header&, Reader& r) {
  uint64_t fh = r.u64();
  uint64_t offset = r.u64();
  uint32_t size = r.u32();
  // The fixed part is 40 bytes: 20 read above and 20 skipped here. The file data must start right
  // after it.
  r.skip(20);
  auto data = r.rest();
  auto f = files_.find(fh);
  if (f == files_.end()) throw FSError(herr::kEBADF);
  if (shares_[static_cast<size_t>(f->second.share)]->readOnly()) throw FSError(herr::kEROFS);
  if (!f->second.writable) throw FSError(herr::kEBADF);
  // The declared size must be backed by real bytes, or pwrite would read past the request. Extra
  // bytes beyond size are ignored.
  if (data.size() < size) throw FSError(herr::kEINVAL);
  if (static_cast<uint64_t>(size) > static_cast<uint64_t>(maxIO_) + 4096)
    throw FSError(herr::kEINVAL);
  // The end of the write must fit a signed offset: at INT64_MAX - 10 a size of 10 passes and 11 is
  // refused. Written as a subtraction so that no sum can wrap.
  if (offset > static_cast<uint64_t>(INT64_MAX) - size) throw FSError(herr::kEFBIG);
  size_t done = 0;
  while (done < size) {
    // A short write continues where it stopped. When a later pass fails, the guest gets the error
    // although earlier bytes are already in the file.
    ssize_t put = ::pwrite(f->second.fd, data.data() + done, size - done,
                           static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    done += static_cast<size_t>(put);
  }
  // Skipped for a zero-length write, which changed nothing.
  if (done > 0) dropPrivilegeBitsAfterWrite(f->second.fd);
  FUSE::Writer w;
  w.u32(static_cast<uint32_t>(done));
  w.u32(0);
  return std::move(w.mutableData());
}

ShareFS::Payload ShareFS::doRelease(const Header&, Reader& r) {
  uint64_t fh = r.u64();
  if (auto f = files_.find(fh); f != files_.end()) {
    // The table holds a bare number, so the descriptor must be closed before its entry is erased.
    // Releasing an unknown handle succeeds quietly.
    closeFD(f->second.fd);
    files_.erase(f);
  }
  return {};
}

ShareFS::Payload ShareFS::doFsync(const Header&, Reader& r) {
  uint64_t fh = r.u64();
  auto f = files_.find(fh);
  if (f == files_.end()) throw FSError(herr::kEBADF);
  if (::fsync(f->second.fd) != 0) throwErrno();
  return {};
}

ShareFS::Payload ShareFS::doFallocate(const Header&, Reader& r) {
  uint64_t fh = r.u64();
  uint64_t offset = r.u64();
  uint64_t length = r.u64();
  uint32_t mode = r.u32();
  auto f = files_.find(fh);
  if (f == files_.end()) throw FSError(herr::kEBADF);
  if (shares_[static_cast<size_t>(f->second.share)]->readOnly()) throw FSError(herr::kEROFS);
  if (!f->second.writable) throw FSError(herr::kEBADF);
  // Only the plain mode is served, by extending the file's length; nothing is punched out or
  // zeroed.
  if (mode != 0) throw FSError(herr::kEOPNOTSUPP);
  auto st = fstatFD(f->second.fd);
  uint64_t end = offset + length;
  // An unsigned sum that wraps comes out smaller than offset, which the first test catches.
  if (end < offset || end > static_cast<uint64_t>(INT64_MAX)) throw FSError(herr::kEFBIG);
  // The file only ever grows here. At 100 bytes, offset 50 with length 100 extends it to 150,
  // while length 30 ends at 80 and changes nothing.
  if (static_cast<uint64_t>(st.st_size) < end)
    if (::ftruncate(f->second.fd, static_cast<off_t>(end)) != 0) throwErrno();
  return {};
}

}  // namespace davoz
