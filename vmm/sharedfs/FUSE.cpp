/*
 * Converts between FUSE wire bytes and typed values. On the way in, parseRequest checks the
 * lengths and hands out the body, which a Reader then consumes field by field. On the way out, the
 * record builders write fields in wire order through a Writer, and reply puts the header in front
 * of the finished payload. The last functions translate error numbers and open flags between the
 * guest's Linux numbering and the host numbering. Nothing is kept between calls.
 */
#include "vmm/sharedfs/FUSE.h"

#include <algorithm>

#include "vmm/sharedfs/FSError.h"
#include "vmm/sharedfs/HostFS.h"

namespace davoz::FUSE {

namespace {

// Does no bounds check: the caller must make sure that off + n lies inside b and that n is at most
// 8. Building the value byte by byte works at any alignment and on any host byte order.
uint64_t readLE(std::span<const uint8_t> b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[off + i]) << (8 * i);
  return v;
}

struct OpName {
  Op op;
  const char* name;
};
// Both lookups below search this table, so an operation missing here is unknown to them even if
// the enum has it.
constexpr OpName kOps[] = {
    {Op::lookup, "lookup"},         {Op::forget, "forget"},
    {Op::getattr, "getattr"},       {Op::setattr, "setattr"},
    {Op::readlink, "readlink"},     {Op::symlink, "symlink"},
    {Op::mknod, "mknod"},           {Op::mkdir, "mkdir"},
    {Op::unlink, "unlink"},         {Op::rmdir, "rmdir"},
    {Op::rename, "rename"},         {Op::link, "link"},
    {Op::open, "open"},             {Op::read, "read"},
    {Op::write, "write"},           {Op::statfs, "statfs"},
    {Op::release, "release"},       {Op::fsync, "fsync"},
    {Op::setxattr, "setxattr"},     {Op::getxattr, "getxattr"},
    {Op::listxattr, "listxattr"},   {Op::removexattr, "removexattr"},
    {Op::flush, "flush"},           {Op::init, "init"},
    {Op::opendir, "opendir"},       {Op::readdir, "readdir"},
    {Op::releasedir, "releasedir"}, {Op::fsyncdir, "fsyncdir"},
    {Op::getlk, "getlk"},           {Op::setlk, "setlk"},
    {Op::setlkw, "setlkw"},         {Op::access, "access"},
    {Op::create, "create"},         {Op::interrupt, "interrupt"},
    {Op::bmap, "bmap"},             {Op::destroy, "destroy"},
    {Op::ioctl, "ioctl"},           {Op::poll, "poll"},
    {Op::batchForget, "batchForget"}, {Op::fallocate, "fallocate"},
    {Op::readdirplus, "readdirplus"}, {Op::rename2, "rename2"},
    {Op::lseek, "lseek"},           {Op::copyFileRange, "copyFileRange"},
    {Op::syncfs, "syncfs"},
};
// Checks the number of rows only; a new enum case without a row still compiles.
static_assert(std::size(kOps) == 45);

}  // namespace

// Searches instead of casting, because the numbering has gaps: 7, for example, belongs to no case
// and gives nothing.
std::optional<Op> opFromRaw(uint32_t raw) {
  for (const auto& o : kOps)
    if (static_cast<uint32_t>(o.op) == raw) return o.op;
  return std::nullopt;
}

// Gives an empty string for a value that is not in the table.
std::string toString(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.name;
  return {};
}

// The length in the header decides where the body ends, not the buffer size: len 48 in a 64-byte
// buffer gives an 8-byte body and ignores the rest. A len below 40 would make the subtraction
// wrap, and one above the buffer size would read past it, so both throw badLength.
Request parseRequest(std::span<const uint8_t> b) {
  if (b.size() < inHeaderSize) throw ParseError(ParseError::short_);
  Request r;
  r.header.len = static_cast<uint32_t>(readLE(b, 0, 4));
  r.header.opcode = static_cast<uint32_t>(readLE(b, 4, 4));
  r.header.unique = readLE(b, 8, 8);
  r.header.nodeid = readLE(b, 16, 8);
  r.header.uid = static_cast<uint32_t>(readLE(b, 24, 4));
  r.header.gid = static_cast<uint32_t>(readLE(b, 28, 4));
  r.header.pid = static_cast<uint32_t>(readLE(b, 32, 4));
  if (r.header.len < inHeaderSize || r.header.len > b.size())
    throw ParseError(ParseError::badLength);
  r.body = b.subspan(inHeaderSize, r.header.len - inHeaderSize);
  return r;
}

// The check comes before any change, so a read that throws leaves the position where it was.
uint64_t Reader::le(size_t n) {
  if (remaining() < n) throw ParseError(ParseError::short_);
  uint64_t v = readLE(data_, pos_, n);
  pos_ += n;
  return v;
}
uint16_t Reader::u16() { return static_cast<uint16_t>(le(2)); }
uint32_t Reader::u32() { return static_cast<uint32_t>(le(4)); }
uint64_t Reader::u64() { return le(8); }

// The sign is tested before the cast, since a negative n would turn into a huge unsigned value.
void Reader::skip(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > remaining()) throw ParseError(ParseError::short_);
  pos_ += static_cast<size_t>(n);
}

// Returns the bytes up to the next NUL without it and moves past it. A missing NUL throws and
// leaves the position alone. Names stay raw bytes because no encoding is checked.
std::vector<uint8_t> Reader::cName() {
  auto it = std::find(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.end(), uint8_t{0});
  if (it == data_.end()) throw ParseError(ParseError::short_);
  std::vector<uint8_t> name(data_.begin() + static_cast<ptrdiff_t>(pos_), it);
  pos_ = static_cast<size_t>(it - data_.begin()) + 1;
  return name;
}

std::span<const uint8_t> Reader::rest() {
  auto r = data_.subspan(pos_);
  pos_ = data_.size();
  return r;
}

// n must not exceed 8, the size of the local buffer.
void Writer::le(uint64_t v, size_t n) {
  uint8_t b[8];
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  data_.insert(data_.end(), b, b + n);
}
void Writer::u16(uint16_t v) { le(v, 2); }
void Writer::u32(uint32_t v) { le(v, 4); }
void Writer::u64(uint64_t v) { le(v, 8); }
// Pads the whole buffer, not the last record, to a multiple of 8. The two agree only if the record
// began on such a boundary.
void Writer::pad8() {
  while (data_.size() % 8 != 0) data_.push_back(0);
}

// An error reply is the bare 16-byte header and the payload is dropped: linuxErrno 2 is sent as
// length 16 and error -2. Callers pass the positive Linux number, which is negated here.
std::vector<uint8_t> reply(uint64_t unique, int32_t linuxErrno, std::span<const uint8_t> payload) {
  Writer w;
  w.reserve(outHeaderSize + (linuxErrno == 0 ? payload.size() : 0));
  if (linuxErrno == 0) {
    w.u32(static_cast<uint32_t>(outHeaderSize + payload.size()));
    w.i32(0);
    w.u64(unique);
    w.bytes(payload);
  } else {
    w.u32(static_cast<uint32_t>(outHeaderSize));
    w.i32(-linuxErrno);
    w.u64(unique);
  }
  // mutableData returns a reference, so without the move the bytes would be copied.
  return std::move(w.mutableData());
}

// The order of both lists is the wire layout: six 8-byte and ten 4-byte fields make the 88 bytes
// of attrSize.
void Attr::encode(Writer& w) const {
  for (uint64_t v : {ino, size, blocks, atime, mtime, ctime}) w.u64(v);
  for (uint32_t v : {atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, flags})
    w.u32(v);
}

// 40 bytes of node id, generation and lifetimes, then the 88 of the attributes, make entryOutSize.
// The generation is always 0, and name and attributes share one lifetime in whole seconds.
std::vector<uint8_t> entryOut(uint64_t nodeid, const Attr& attr, uint64_t validSec) {
  Writer w;
  w.reserve(entryOutSize);
  w.u64(nodeid);
  w.u64(0);
  w.u64(validSec);
  w.u64(validSec);
  w.u32(0);
  w.u32(0);
  attr.encode(w);
  return std::move(w.mutableData());
}

std::vector<uint8_t> attrOut(const Attr& attr, uint64_t validSec) {
  Writer w;
  w.reserve(attrOutSize);
  w.u64(validSec);
  w.u32(0);
  w.u32(0);
  attr.encode(w);
  return std::move(w.mutableData());
}

// Appends a whole record or nothing; false means that it would pass the limit, and the writer is
// unchanged. A 5-byte name takes 24 + 8 = 32 bytes and a 9-byte name 40.
bool appendDirent(Writer& w, uint64_t ino, uint64_t off, uint32_t type,
                  std::span<const uint8_t> name, size_t limit) {
  size_t rec = 24 + ((name.size() + 7) / 8) * 8;
  if (w.size() + rec > limit) return false;
  w.u64(ino);
  w.u64(off);
  w.u32(static_cast<uint32_t>(name.size()));
  w.u32(type);
  w.bytes(name);
  w.pad8();
  return true;
}

std::vector<uint8_t> initReply(uint32_t major, uint32_t minor, uint32_t maxReadahead,
                               uint32_t flags, uint32_t maxIO) {
  Writer w;
  // With a different major version only the server's own version is meaningful; the rest is zero.
  if (major != kernelVersion) {
    w.u32(kernelVersion);
    w.u32(kernelMinor);
    while (w.size() < initOutSizeCompat22) w.u32(0);
    return std::move(w.mutableData());
  }
  w.u32(kernelVersion);
  w.u32(std::min(minor, kernelMinor));
  w.u32(maxReadahead);
  // Answers with the intersection, so a feature is on only if the guest offered it and it is
  // listed here.
  w.u32(flags & (initAsyncRead | initBigWrites | initMaxPages));
  w.u16(16);
  w.u16(12);
  w.u32(maxIO);
  w.u32(1);
  // The transfer limit in 4096-byte pages, capped to fit 16 bits: a maxIO of 1048576 gives 256.
  w.u16(static_cast<uint16_t>(std::min<uint32_t>(maxIO / 4096, 65535)));
  w.u16(0);
  while (w.size() < initOutSize) w.u32(0);
  auto out = w.data();
  // Guests below minor 23 expect the shorter record, which ends right after the maximum write
  // size.
  if (minor < 23) out.resize(initOutSizeCompat22);
  return out;
}

// The first test passes numbers that mean the same in both numberings; the switch maps those that
// differ. Host 11 (kEDEADLK) must not pass unchanged, because 11 is EAGAIN on Linux. Like any
// number not listed, it becomes 5, EIO.
int32_t linuxErrno(int32_t h) {
  if ((h >= 1 && h <= 2) || (h >= 4 && h <= 7) || h == 9 || (h >= 12 && h <= 14) ||
      (h >= 16 && h <= 18) || (h >= 20 && h <= 24) || (h >= 26 && h <= 31) || h == 34)
    return h;
  switch (h) {
    case herr::kEAGAIN: return 11;
    case herr::kENOTSUP: return 95;
    case herr::kETIMEDOUT: return 110;
    case herr::kELOOP: return 40;
    case herr::kENAMETOOLONG: return 36;
    case herr::kENOTEMPTY: return 39;
    case herr::kEDQUOT: return 122;
    case herr::kENOSYS: return 38;
    case herr::kEOVERFLOW: return 75;
    case herr::kENOATTR: return 61;
    case herr::kEOPNOTSUPP: return 95;
    default: return 5;
  }
}

// Carries over the access mode, create, exclusive and truncate; other bits, append among them, are
// dropped. Access modes 0 and 3 add no bit.
int32_t hostOpenFlags(uint32_t l) {
  int32_t h = 0;
  switch (l & linuxAccMode) {
    case 1: h |= hostfs::kOWRONLY; break;
    case 2: h |= hostfs::kORDWR; break;
    default: break;
  }
  if (l & linuxOCreat) h |= hostfs::kOCREAT;
  if (l & linuxOExcl) h |= hostfs::kOEXCL;
  if (l & linuxOTrunc) h |= hostfs::kOTRUNC;
  return h;
}

// The mask is linuxAccMode, linuxOCreat and linuxOTrunc together (0x3 + 0x40 + 0x200), so a
// read-only open that creates or truncates also counts as writing.
bool openWrites(uint32_t l) { return (l & 0x243) != 0; }

}  // namespace davoz::FUSE
