#pragma once
// Thin layer over the Linux calls the shared-folder server makes, all relative to directory
// descriptors. Failures become FSError in the host numbering of FSError.h, open flags are taken
// in the host numbering of the FUSE codec (hostOpenFlags) and translated here.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "vmm/sharedfs/FSError.h"

namespace davoz::hostfs {

// Open flags in the host numbering.
inline constexpr int32_t kORDONLY = 0x0, kOWRONLY = 0x1, kORDWR = 0x2, kOACCMODE = 0x3,
                         kONONBLOCK = 0x4, kOAPPEND = 0x8, kONOFOLLOW = 0x100, kOCREAT = 0x200,
                         kOTRUNC = 0x400, kOEXCL = 0x800, kONOCTTY = 0x20000,
                         kODIRECTORY = 0x100000, kOCLOEXEC = 0x1000000,
                         kONOFOLLOWANY = 0x20000000;

// A Linux errno value in the host numbering (unknown values become EIO).
int32_t hostErrno(int linuxErrno);
// Throws FSError for the current errno.
[[noreturn]] void throwErrno();

int linuxOpenFlags(int32_t hostFlags);
int32_t hostStatusFlags(int linuxFlags);

// openat; with kONOFOLLOWANY the path (relative, validated components) is resolved beneath
// dirfd without following any symbolic link (openat2 RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH).
int openAt(int dirfd, const std::string& path, int32_t hostFlags, mode_t mode = 0);
struct stat fstatAt(int dirfd, const std::string& name);  // never follows a link
struct stat fstatFD(int fd);
// The guest writes as an unprivileged user would: it never gets a set-user-ID or set-group-ID
// program onto the host. A directory keeps set-group-ID, which only passes its group on.
inline mode_t guestPermissions(uint32_t mode, bool directory) {
  return static_cast<mode_t>(mode & 07777 & ~(directory ? 04000u : 06000u));
}
// After a write, drops set-user-ID and set-group-ID from the file as the kernel does for an
// unprivileged writer; the server itself may be privileged enough to keep them otherwise.
void dropPrivilegeBitsAfterWrite(int fd);
// Before opening an existing entry: a symbolic link fails with ELOOP (as an open without
// following it would), a FIFO, socket or device node with EACCES, so that such a node is never
// opened at all (opening some devices has effects of its own). A missing entry passes, for the
// open to report.
void refuseSpecialAt(int dirfd, const std::string& name);
// Whether a name exists (lstat-like, no throw).
bool existsAt(int dirfd, const std::string& name);
void closeFD(int fd);
// The current absolute path of a descriptor, from /proc/self/fd.
std::optional<std::string> fdPath(int fd);
// renameat2 with host flags: 1 exclusive (RENAME_NOREPLACE), 2 swap (RENAME_EXCHANGE).
void renameAt(int olddir, const std::string& oldName, int newdir, const std::string& newName,
              unsigned flags);

// Owns a descriptor.
class FD {
 public:
  FD() = default;
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  FD(FD&& o) noexcept : fd_(o.release()) {}
  FD& operator=(FD&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~FD() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace davoz::hostfs
