/*
 * Answers FUSE requests from the guest on behalf of a set of host directories. The handle
 * overloads call serve, which parses the request, lets dispatch pick the handler and turns errors
 * into Linux errno values; handle then puts the reply header in front. Node 1 is a made-up root
 * whose children are the shares, and nodes_ (id to path) and byPath_ (path to id) must be changed
 * together. Handlers pass extra results to serve through members such as failure_, buffered_ and
 * payloadHasHeader_, which describe the request in progress, so serve calls on one object must not
 * overlap.
 */
#include "vmm/sharedfs/ShareFS.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/Clock.h"
#include "vmm/sharedfs/HostFS.h"
#include "base/Unicode.h"

namespace davoz {

using FUSE::Op;

ShareFS::ShareFS(const std::vector<ShareSpec>& specs, int maxIO, Sink log)
    : maxIO_(maxIO), log_(std::move(log)) {
  setUp(specs);
}

ShareFS::~ShareFS() { closeAll(); }

// Prepared owns dirfd, so the descriptor is closed on every way out of a handler, a thrown FSError
// included.
ShareFS::Prepared::~Prepared() { hostfs::closeFD(dirfd); }

// A share that cannot be opened is left out and the others still work. Share numbers are positions
// in shares_, not in specs: if the second of three fails, the third becomes share 1. rebuildNodes
// has to come last because it numbers what is in shares_.
void ShareFS::setUp(const std::vector<ShareSpec>& specs) {
  startTime_ = base::wallSeconds();
  for (const auto& spec : specs) {
    try {
      shares_.push_back(std::make_shared<ShareRoot>(spec));
    } catch (const FSError& e) {
      if (log_)
        log_("paylaşım atlandı: " + spec.name + " (" + spec.path + "): " +
             std::strerror(FUSE::linuxErrno(e.code)));
    } catch (...) {
    }
  }
  rebuildNodes();
}

// Returns the node table to its starting state: id 1 for the root with share -1, then one id per
// share from 2 up. Two shares get ids 2 and 3. Since nextNode_ starts over, ids handed out earlier
// no longer mean anything.
void ShareFS::rebuildNodes() {
  nodes_.clear();
  byPath_.clear();
  nodes_[1] = Node{-1, {}, 1};
  nextNode_ = 2;
  for (size_t i = 0; i < shares_.size(); ++i) {
    auto key = pathKey(static_cast<int64_t>(i), {});
    if (byPath_.count(key)) continue;
    uint64_t id = nextNode_++;
    nodes_[id] = Node{static_cast<int64_t>(i), {}, 0};
    byPath_[key] = id;
  }
}

void ShareFS::closeAll() {
  // The table holds plain descriptor numbers, so they have to be closed before the entries are
  // dropped or they would leak.
  for (auto& [fh, f] : files_) hostfs::closeFD(f.fd);
  files_.clear();
  dirs_.clear();
}

// nextFH_ is not set back here, so a file handle number from before the reset does not come to
// name a file opened after it.
void ShareFS::reset() {
  closeAll();
  rebuildNodes();
}

// For share path "/srv" and components a, b this gives "/srv/a/b". The root node and unknown ids
// have no host path and give nothing.
std::optional<std::string> ShareFS::hostPath(uint64_t node) const {
  auto it = nodes_.find(node);
  if (it == nodes_.end() || it->second.share < 0 ||
      it->second.share >= static_cast<int64_t>(shares_.size()))
    return std::nullopt;
  std::string p = shares_[static_cast<size_t>(it->second.share)]->path();
  for (const auto& c : it->second.comps) {
    if (p.empty() || p.back() != '/') p += '/';  // the root share "/" has its separator
    p += c;
  }
  return p;
}

// An unknown id is ENOENT. The root has share -1 and no host directory behind it, so work on it
// ends in EPERM; a caller that supports the root must handle id 1 before calling this.
ShareFS::Resolved ShareFS::resolve(uint64_t id) const {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) throw FSError(herr::kENOENT);
  const Node& n = it->second;
  if (n.share < 0 || n.share >= static_cast<int64_t>(shares_.size())) throw FSError(herr::kEPERM);
  return {n.share, n.comps, n.nlookup, shares_[static_cast<size_t>(n.share)]};
}

// Share 1 with components a, b gives "1", a NUL, then "a/b". The NUL keeps the number apart from
// the path: without it share 1 with "2x" and share 12 with "x" would get the same key.
std::string ShareFS::pathKey(int64_t share, const Components& comps) const {
  std::string key = std::to_string(share);
  key.push_back('\0');
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) key.push_back('/');
    key += comps[i];
  }
  return key;
}

// Returns the one id for a path, creating it if needed. Pass countLookup when the reply gives the
// guest a reference that it will later return through forget; a node made without it starts at
// zero.
uint64_t ShareFS::intern(int64_t share, const Components& comps, bool countLookup) {
  auto key = pathKey(share, comps);
  if (auto it = byPath_.find(key); it != byPath_.end()) {
    if (countLookup)
      if (auto n = nodes_.find(it->second); n != nodes_.end()) n->second.nlookup += 1;
    return it->second;
  }
  uint64_t id = nextNode_++;
  nodes_[id] = Node{share, comps, countLookup ? 1u : 0u};
  byPath_[key] = id;
  return id;
}

// Gives back count references. With nlookup 3, a count of 2 leaves 1, while 3 or more removes the
// node; comparing first keeps the unsigned counter from wrapping.
void ShareFS::forget(uint64_t id, uint64_t count) {
  if (id == 1) return;
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  Node& n = it->second;
  if (count < n.nlookup) {
    n.nlookup -= count;
    return;
  }
  // A node without components is a share itself. It stays in the table with a zero count, so the
  // share keeps its id.
  if (n.comps.empty()) {
    n.nlookup = 0;
    return;
  }
  auto key = pathKey(n.share, n.comps);
  // The key is removed only if it still leads to this id; if another node has taken over the path,
  // erasing it would cut that node off.
  if (auto k = byPath_.find(key); k != byPath_.end() && k->second == id) byPath_.erase(k);
  nodes_.erase(it);
}

// Takes over fd: from here on the table owns it, and closeAll closes it.
uint64_t ShareFS::addFile(int fd, int64_t share, bool writable) {
  uint64_t fh = nextFH_++;
  files_[fh] = FileH{fd, share, writable};
  return fh;
}

// The root exists nowhere on the host, so its attributes are made up: a directory nobody can
// write, dated at setup, with a link count of shares plus two, so three shares give 5.
FUSE::Attr ShareFS::rootAttributes(const Header& h) const {
  FUSE::Attr a;
  a.ino = 1;
  auto t = static_cast<uint64_t>(startTime_);
  a.atime = a.mtime = a.ctime = t;
  a.mode = 040555;
  a.nlink = static_cast<uint32_t>(shares_.size() + 2);
  a.uid = h.uid;
  a.gid = h.gid;
  a.blksize = 4096;
  return a;
}

// Turns a host stat into what the guest sees. The inode number is the node id, and the owner is
// whoever sent the request, so host inode numbers and accounts do not show.
FUSE::Attr ShareFS::attributes(const struct stat& st, uint64_t node, bool readOnly,
                               const Header& h) const {
  FUSE::Attr a;
  a.ino = node;
  a.size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  a.blocks = st.st_blocks < 0 ? 0 : static_cast<uint64_t>(st.st_blocks);
  a.atime = static_cast<uint64_t>(st.st_atim.tv_sec);
  a.mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
  a.ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
  a.atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  a.mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  a.ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  a.mode = static_cast<uint32_t>(st.st_mode);
  // Clears the three write bits (octal 222) and keeps the file type: 0100644 becomes 0100444.
  if (readOnly) a.mode &= 0xff6d;
  a.nlink = static_cast<uint32_t>(st.st_nlink);
  a.uid = h.uid;
  a.gid = h.gid;
  a.rdev = 0;
  a.blksize = static_cast<uint32_t>(std::max<blksize_t>(st.st_blksize, 512));
  a.flags = 0;
  return a;
}

FUSE::Attr ShareFS::nodeAttributes(uint64_t id, const Header& h) const {
  // Must come before resolve, which throws EPERM for the root.
  if (id == 1) return rootAttributes(h);
  auto r = resolve(id);
  return attributes(r.root->lstat(r.comps), id, r.root->readOnly(), h);
}

namespace {

// Writes length, error and request id, 16 bytes in all, at a place the caller has reserved. The
// error must already be negative or zero, as FUSE expects.
void putHeader(uint8_t* at, uint32_t len, int32_t error, uint64_t unique) {
  FUSE::Writer w;
  w.reserve(FUSE::outHeaderSize);
  w.u32(len);
  w.i32(error);
  w.u64(unique);
  std::memcpy(at, w.data().data(), FUSE::outHeaderSize);
}

}  // namespace

// Memory from an aligned new must be released with the same alignment.
void ShareFS::ReplyBuffer::Free::operator()(uint8_t* p) const {
  ::operator delete(p, std::align_val_t(kPage));
}

// Returns room for the payload exactly one page into a page-aligned block, so the payload is
// page-aligned too and the page before it has room for the header. Capacity is rounded up to whole
// pages, at least one: kPage + 1 bytes get two pages. Growing replaces the block without copying,
// so ask for the full size before writing.
uint8_t* ShareFS::ReplyBuffer::payloadArea(size_t payload) {
  if (!storage_ || payload > capacity_) {
    const size_t capacity = std::max<size_t>((payload + kPage - 1) / kPage * kPage, kPage);
    storage_.reset(static_cast<uint8_t*>(::operator new(kPage + capacity, std::align_val_t(kPage))));
    capacity_ = capacity;
  }
  length_ = 0;
  return storage_.get() + kPage;
}

// Completes the reply once the payload is in place. An error reply is a header alone, with the
// errno negated: ENOENT goes out as -2 with length 16. Storage is created even for an empty reply
// because the header needs it.
void ShareFS::ReplyBuffer::seal(uint64_t unique, int32_t linuxErrno, size_t payload) {
  if (!storage_) payloadArea(0);
  if (linuxErrno != 0) payload = 0;
  length_ = FUSE::outHeaderSize + payload;
  putHeader(header(), static_cast<uint32_t>(length_), -linuxErrno, unique);
}

// A payload comes in one of three shapes: already written to the ReplyBuffer, a vector with space
// for the header at its front, or a bare vector.
size_t ShareFS::Outcome::payloadSize() const {
  if (buffered) return *buffered;
  return headerRoom ? payload.size() - FUSE::outHeaderSize : payload.size();
}

std::optional<std::vector<uint8_t>> ShareFS::handle(std::span<const uint8_t> buffer) {
  Outcome o = serve(buffer);
  if (!o.replies) return std::nullopt;
  if (o.linuxErrno != 0 || !o.headerRoom) return FUSE::reply(o.unique, o.linuxErrno, o.payload);
  // The handler left the first outHeaderSize bytes free, so the header is filled in without moving
  // the data.
  putHeader(o.payload.data(), static_cast<uint32_t>(o.payload.size()), 0, o.unique);
  return std::move(o.payload);
}

std::optional<std::span<const uint8_t>> ShareFS::handle(std::span<const uint8_t> buffer,
                                                        ReplyBuffer& reply) {
  // Set just for the duration of serve, so that a handler can write its payload straight into the
  // caller's buffer and report the size through buffered_.
  into_ = &reply;
  Outcome o = serve(buffer);
  into_ = nullptr;
  if (!o.replies) return std::nullopt;
  // Other payloads are copied over without their reserved header space: a 20-byte vector with
  // header room contributes 4 bytes. The returned span points into reply and lasts until that
  // buffer is used again.
  if (o.linuxErrno == 0 && !o.buffered) {
    const size_t skip = o.headerRoom ? FUSE::outHeaderSize : 0;
    uint8_t* at = reply.payloadArea(o.payload.size() - skip);
    std::copy(o.payload.begin() + static_cast<std::ptrdiff_t>(skip), o.payload.end(), at);
  }
  reply.seal(o.unique, o.linuxErrno, o.payloadSize());
  return reply.bytes();
}

ShareFS::Outcome ShareFS::serve(std::span<const uint8_t> buffer) {
  Outcome o;
  FUSE::Request req;
  try {
    req = FUSE::parseRequest(buffer);
  } catch (const FUSE::ParseError&) {
    if (trace) trace("bozuk istek (" + std::to_string(buffer.size()) + " bayt)");
    // The request id occupies bytes 8 to 15, little-endian. With at least 16 bytes the guest can
    // be told EINVAL (22); with fewer there is no id to answer, so nothing is sent.
    if (buffer.size() > 15) {
      o.replies = true;
      for (int i = 0; i < 8; ++i) o.unique |= static_cast<uint64_t>(buffer[8 + i]) << (8 * i);
      o.linuxErrno = 22;
    }
    return o;
  }
  const Header& h = req.header;
  o.unique = h.unique;
  uint64_t start = trace ? base::hostTicks() : 0;
  auto op = FUSE::opFromRaw(h.opcode);
  if (!op) {
    // Logged once per opcode, so a guest that repeats the call does not flood the log.
    if (unknownOps_.insert(h.opcode).second && log_)
      log_("bilinmeyen FUSE işlemi " + std::to_string(h.opcode) + " -> ENOSYS");
    o.replies = true;
    o.linuxErrno = 38;
  } else {
    Reader r(req.body);
    bool noReply = false;
    // Cleared before dispatch so that nothing left by an earlier request shapes this reply.
    payloadHasHeader_ = false;
    buffered_.reset();
    failure_ = 0;
    try {
      Payload p = dispatch(h, r, *op, noReply);
      // A handler can report an error by returning with failure_ set or by throwing FSError. Both
      // use host numbering and are translated here; a returned payload is then dropped.
      if (failure_ != 0) {
        o.replies = true;
        o.linuxErrno = FUSE::linuxErrno(failure_);
      } else if (!noReply) {
        o.replies = true;
        o.payload = std::move(p);
        o.headerRoom = payloadHasHeader_;
        o.buffered = buffered_;
      }
    } catch (const FSError& e) {
      o.replies = true;
      o.linuxErrno = FUSE::linuxErrno(e.code);
    } catch (const std::exception&) {
      o.replies = true;
      o.linuxErrno = 22;
    }
    payloadHasHeader_ = false;
    buffered_.reset();
  }
  if (trace) {
    uint64_t end = base::hostTicks();
    std::string name = op ? FUSE::toString(*op) : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!op) name = "OP" + std::to_string(h.opcode);
    std::string line = "#" + std::to_string(h.unique) + " " + name +
                       " node=" + std::to_string(h.nodeid) + traceName(h, req.body);
    if (!o.replies) line += " -> (yanıt yok)";
    else if (o.linuxErrno == 0) line += " -> ok len=" + std::to_string(o.payloadSize());
    else line += " -> err=" + std::to_string(o.linuxErrno);
    char timing[96];
    // Ticks are treated as nanoseconds: start 2500000 and end 2540000 print t=2.500 (milliseconds)
    // and dt=40us.
    std::snprintf(timing, sizeof timing, " t=%.3f dt=%dus", static_cast<double>(start) / 1e6,
                  static_cast<int>((end - start) / 1000));
    trace(line + timing);
  }
  return o;
}

std::string ShareFS::traceName(const Header& h, std::span<const uint8_t> body) const {
  // Bytes of fixed arguments ahead of the name: none for lookup, two 32-bit values for mkdir, 16
  // bytes for mknod and create. The name runs to the first NUL, or to the end of the body if there
  // is none.
  size_t offset;
  switch (static_cast<Op>(h.opcode)) {
    case Op::lookup:
    case Op::unlink:
    case Op::rmdir: offset = 0; break;
    case Op::mkdir: offset = 8; break;
    case Op::mknod:
    case Op::create: offset = 16; break;
    default: return {};
  }
  if (body.size() <= offset) return {};
  auto from = body.subspan(offset);
  auto zero = std::find(from.begin(), from.end(), uint8_t{0});
  return " '" + base::unicode::decodeLossy(from.first(static_cast<size_t>(zero - from.begin()))) + "'";
}

// Routes one parsed request. Forget, batch forget and interrupt set noReply because the client
// expects no answer to them.
ShareFS::Payload ShareFS::dispatch(const Header& h, Reader& r, Op op, bool& noReply) {
  auto unsupported = [&]() -> Payload {
    if (unknownOps_.insert(h.opcode).second && log_)
      log_("desteklenmeyen FUSE işlemi " + FUSE::toString(op) + " -> ENOSYS");
    throw FSError(herr::kENOSYS);
  };
  switch (op) {
    case Op::forget: {
      uint64_t count = r.u64();
      forget(h.nodeid, count);
      noReply = true;
      return {};
    }
    case Op::batchForget: {
      uint32_t count = r.u32();
      // Padding after the count; the pairs of node id and reference count follow it.
      r.skip(4);
      for (uint32_t i = 0; i < count; ++i) {
        uint64_t id = r.u64();
        uint64_t n = r.u64();
        forget(id, n);
      }
      noReply = true;
      return {};
    }
    case Op::interrupt: noReply = true; return {};
    case Op::lookup: return doLookup(h, r);
    case Op::getattr: return doGetattr(h, r);
    case Op::setattr: return doSetattr(h, r);
    case Op::access: return doAccess(h, r);
    case Op::statfs: return doStatfs(h, r);
    case Op::readlink: return doReadlink(h, r);
    case Op::setxattr:
    case Op::removexattr: return fail(herr::kEOPNOTSUPP);
    case Op::getxattr: return fail(herr::kENOATTR);
    case Op::listxattr: return doListxattr(h, r);
    case Op::opendir: return doOpendir(h, r);
    case Op::readdir: return doReaddir(h, r, false);
    case Op::readdirplus: return doReaddir(h, r, true);
    case Op::releasedir: return doReleasedir(h, r);
    case Op::open: return doOpen(h, r);
    case Op::create: return doCreate(h, r);
    case Op::read: return doRead(h, r);
    case Op::write: return doWrite(h, r);
    case Op::release: return doRelease(h, r);
    case Op::fsync: return doFsync(h, r);
    case Op::fallocate: return doFallocate(h, r);
    case Op::mknod: return doMknod(h, r);
    case Op::mkdir: return doMkdir(h, r);
    case Op::unlink: return doRemove(h, r, false);
    case Op::rmdir: return doRemove(h, r, true);
    case Op::rename: return doRename(h, r, false);
    case Op::rename2: return doRename(h, r, true);
    case Op::symlink:
    case Op::link: return fail(herr::kEPERM);
    case Op::flush:
    case Op::fsyncdir:
    case Op::syncfs: return {};
    case Op::init: return doInit(h, r);
    // The session is over: open handles are closed and node ids return to their starting state.
    case Op::destroy: reset(); return {};
    case Op::getlk:
    case Op::setlk:
    case Op::setlkw:
    case Op::bmap:
    case Op::ioctl:
    case Op::poll:
    case Op::lseek:
    case Op::copyFileRange: return unsupported();
  }
  // The switch has no default, so a compiler that checks enum switches can point out an Op without
  // a case; this line still answers ENOSYS for such a value.
  return unsupported();
}

ShareFS::Payload ShareFS::doInit(const Header&, Reader& r) {
  // Declarators in one declaration are evaluated left to right, so the fields are read in wire
  // order. As arguments of a single call the order would not be fixed.
  uint32_t major = r.u32(), minor = r.u32(), readahead = r.u32(), flags = r.u32();
  if (major == FUSE::kernelVersion && log_) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", flags);
    log_("FUSE init: istemci 7." + std::to_string(minor) + " bayraklar=0x" + hex +
         ", max_write=" + std::to_string(maxIO_));
  }
  return FUSE::initReply(major, minor, readahead, flags, static_cast<uint32_t>(maxIO_));
}

}  // namespace davoz
