/*
 * Declares the path of a message: parseRequest splits a guest buffer into header and body, a
 * Reader takes the body apart, the builders produce the payload, and reply wraps it for sending.
 * Request and Reader only view the bytes, so the buffer must outlive them, while the builders
 * return vectors of their own. Malformed input is reported by throwing ParseError; a failed
 * operation is instead sent as a number, converted by linuxErrno before it goes to reply.
 */
#pragma once
// FUSE kernel protocol 7.31 wire layer: request parsing, a bounds-checked little-endian reader,
// an appending writer, reply and record builders, and the error and open-flag translations.
// Stateless. All layouts are those of Linux's fuse.h, little-endian.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace davoz::FUSE {

// The version offered to the guest; initReply lowers the minor number if the guest's is smaller.
inline constexpr uint32_t kernelVersion = 7;
inline constexpr uint32_t kernelMinor = 31;
// Record sizes in bytes as they appear on the wire. The builders use them to reserve space, so a
// changed layout needs its size changed too.
inline constexpr size_t inHeaderSize = 40;
inline constexpr size_t outHeaderSize = 16;
inline constexpr size_t attrSize = 88;
inline constexpr size_t entryOutSize = 128;
inline constexpr size_t attrOutSize = 104;
// The init reply has two lengths: this one for guests with a minor version below 23 or another
// major version, the next one for the rest.
inline constexpr size_t initOutSizeCompat22 = 24;
inline constexpr size_t initOutSize = 64;
inline constexpr uint32_t initAsyncRead = 0x1;
inline constexpr uint32_t initBigWrites = 0x20;
inline constexpr uint32_t initMaxPages = 0x400000;
// Bits of the mask in a setattr request that tells which of its fields are to be applied.
inline constexpr uint32_t fattrMode = 1, fattrUID = 2, fattrGID = 4, fattrSize = 8;
inline constexpr uint32_t fattrAtime = 16, fattrMtime = 32, fattrFH = 64;
inline constexpr uint32_t fattrAtimeNow = 128, fattrMtimeNow = 256;
inline constexpr uint32_t linuxAccMode = 3;
// The guest's open flags in Linux numbering; hostOpenFlags turns them into host flags.
inline constexpr uint32_t linuxOCreat = 0x40, linuxOExcl = 0x80, linuxOTrunc = 0x200,
                          linuxOAppend = 0x400;
inline constexpr uint32_t renameNoReplace = 1, renameExchange = 2;

// The values are the opcodes on the wire, gaps included, so they must not be renumbered. A new
// case also needs a row in the name table in FUSE.cpp, or opFromRaw will not find it.
enum class Op : uint32_t {
  lookup = 1, forget = 2, getattr = 3, setattr = 4, readlink = 5, symlink = 6, mknod = 8,
  mkdir = 9, unlink = 10, rmdir = 11, rename = 12, link = 13, open = 14, read = 15, write = 16,
  statfs = 17, release = 18, fsync = 20, setxattr = 21, getxattr = 22, listxattr = 23,
  removexattr = 24, flush = 25, init = 26, opendir = 27, readdir = 28, releasedir = 29,
  fsyncdir = 30, getlk = 31, setlk = 32, setlkw = 33, access = 34, create = 35, interrupt = 36,
  bmap = 37, destroy = 38, ioctl = 39, poll = 40, batchForget = 42, fallocate = 43,
  readdirplus = 44, rename2 = 45, lseek = 46, copyFileRange = 47, syncfs = 50,
};
// The case for a raw opcode, or nothing.
std::optional<Op> opFromRaw(uint32_t raw);
// The case name as declared (e.g. "copyFileRange").
std::string toString(Op op);

// The fields in wire order. They take 36 bytes; the remaining 4 of the 40-byte header are not
// read.
struct InHeader {
  uint32_t len = 0;
  uint32_t opcode = 0;
  uint64_t unique = 0;
  uint64_t nodeid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t pid = 0;
  bool operator==(const InHeader&) const = default;
};

// short_ means that a read, skip or name ran past the end of the data; badLength means that the
// header's own length is impossible for the buffer.
struct ParseError : std::exception {
  enum Kind { short_, badLength } kind;
  explicit ParseError(Kind k) : kind(k) {}
  const char* what() const noexcept override {
    return kind == short_ ? "FUSE: short" : "FUSE: badLength";
  }
};

// The body is a view into the parsed buffer.
struct Request {
  InHeader header;
  std::span<const uint8_t> body;
};
Request parseRequest(std::span<const uint8_t> buffer);

// A cursor over bytes it does not own. Each read either succeeds and advances or throws
// ParseError.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  void skip(int64_t n);
  std::vector<uint8_t> cName();
  // Takes everything left, possibly nothing, as a view and moves to the end.
  std::span<const uint8_t> rest();
  // Cannot wrap below zero, because no method moves pos_ past the end of the data.
  size_t remaining() const { return data_.size() - pos_; }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  uint64_t le(size_t n);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Collects a record by appending; fields must therefore be written in wire order.
class Writer {
 public:
  void u16(uint16_t v);
  void u32(uint32_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v);
  // b must not point into this writer's own data, since the insert may move the storage.
  void bytes(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void pad8();
  // Room for n bytes in all, so that a record of known size is built without regrowing.
  void reserve(size_t n) { data_.reserve(n); }
  const std::vector<uint8_t>& data() const { return data_; }
  // Lets a builder move the finished bytes out instead of copying them.
  std::vector<uint8_t>& mutableData() { return data_; }
  size_t size() const { return data_.size(); }

 private:
  void le(uint64_t v, size_t n);
  std::vector<uint8_t> data_;
};

std::vector<uint8_t> reply(uint64_t unique, int32_t linuxErrno, std::span<const uint8_t> payload);

// File attributes as sent to the guest; times are split into seconds and nanoseconds. Fields left
// alone are sent as zero, except for one link and a block size of 4096.
struct Attr {
  uint64_t ino = 0, size = 0, blocks = 0, atime = 0, mtime = 0, ctime = 0;
  uint32_t atimensec = 0, mtimensec = 0, ctimensec = 0, mode = 0, nlink = 1, uid = 0, gid = 0,
           rdev = 0, blksize = 4096, flags = 0;
  void encode(Writer& w) const;
  bool operator==(const Attr&) const = default;
};

std::vector<uint8_t> entryOut(uint64_t nodeid, const Attr& attr, uint64_t validSec);
std::vector<uint8_t> attrOut(const Attr& attr, uint64_t validSec);
// The guest hands off back to continue a listing after this entry.
bool appendDirent(Writer& w, uint64_t ino, uint64_t off, uint32_t type,
                  std::span<const uint8_t> name, size_t limit);
// The fuse_init_out reply for the guest's fuse_init_in values and the server's maximum transfer.
std::vector<uint8_t> initReply(uint32_t major, uint32_t minor, uint32_t maxReadahead,
                               uint32_t flags, uint32_t maxIO);

int32_t linuxErrno(int32_t hostErrno);
int32_t hostOpenFlags(uint32_t linux);
bool openWrites(uint32_t linux);

}  // namespace davoz::FUSE
