/*
 * Wraps the Linux file calls used for shared folders, most of them relative to a directory
 * descriptor. Callers pass open flags in the host numbering, which openAt translates before the
 * call. A failing call usually ends in throwErrno, which turns errno into an FSError in the host
 * numbering. The exceptions are the probes and the clean-up helpers, which report failure through
 * their result or ignore it.
 */
#include "vmm/sharedfs/HostFS.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace davoz::hostfs {

// Maps by name because the two numberings differ: EAGAIN is 11 on Linux and becomes 35, which
// FUSE::linuxErrno turns back into 11 for the guest.
int32_t hostErrno(int e) {
  switch (e) {
    case EPERM: return herr::kEPERM;
    case ENOENT: return herr::kENOENT;
    case ESRCH: return herr::kESRCH;
    case EINTR: return herr::kEINTR;
    case EIO: return herr::kEIO;
    case ENXIO: return herr::kENXIO;
    case E2BIG: return herr::kE2BIG;
    case ENOEXEC: return herr::kENOEXEC;
    case EBADF: return herr::kEBADF;
    case ECHILD: return herr::kECHILD;
    case EDEADLK: return herr::kEDEADLK;
    case ENOMEM: return herr::kENOMEM;
    case EACCES: return herr::kEACCES;
    case EFAULT: return herr::kEFAULT;
    case ENOTBLK: return herr::kENOTBLK;
    case EBUSY: return herr::kEBUSY;
    case EEXIST: return herr::kEEXIST;
    case EXDEV: return herr::kEXDEV;
    case ENODEV: return herr::kENODEV;
    case ENOTDIR: return herr::kENOTDIR;
    case EISDIR: return herr::kEISDIR;
    case EINVAL: return herr::kEINVAL;
    case ENFILE: return herr::kENFILE;
    case EMFILE: return herr::kEMFILE;
    case ENOTTY: return herr::kENOTTY;
    case ETXTBSY: return herr::kETXTBSY;
    case EFBIG: return herr::kEFBIG;
    case ENOSPC: return herr::kENOSPC;
    case ESPIPE: return herr::kESPIPE;
    case EROFS: return herr::kEROFS;
    case EMLINK: return herr::kEMLINK;
    case EPIPE: return herr::kEPIPE;
    case EDOM: return herr::kEDOM;
    case ERANGE: return herr::kERANGE;
    case EAGAIN: return herr::kEAGAIN;
    case ETIMEDOUT: return herr::kETIMEDOUT;
    case ELOOP: return herr::kELOOP;
    case ENAMETOOLONG: return herr::kENAMETOOLONG;
    case ENOTEMPTY: return herr::kENOTEMPTY;
    case EDQUOT: return herr::kEDQUOT;
    case ESTALE: return herr::kESTALE;
    case ENOLCK: return herr::kENOLCK;
    case ENOSYS: return herr::kENOSYS;
    case EOVERFLOW: return herr::kEOVERFLOW;
    // Linux reports a missing extended attribute as ENODATA.
    case ENODATA: return herr::kENOATTR;
    case EOPNOTSUPP: return herr::kEOPNOTSUPP;  // Linux ENOTSUP is the same value
    // Errors without a counterpart are reported as a plain I/O error.
    default: return herr::kEIO;
  }
}

// Call it directly after the failed call, before anything else can overwrite errno.
void throwErrno() { throw FSError(hostErrno(errno)); }

// Flags not listed here are dropped. kONOFOLLOWANY has no open flag to map to, so openAt handles
// it itself.
int linuxOpenFlags(int32_t h) {
  int f = 0;
  switch (h & kOACCMODE) {
    case kOWRONLY: f |= O_WRONLY; break;
    case kORDWR: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (h & kONONBLOCK) f |= O_NONBLOCK;
  if (h & kOAPPEND) f |= O_APPEND;
  if (h & kONOFOLLOW) f |= O_NOFOLLOW;
  if (h & kOCREAT) f |= O_CREAT;
  if (h & kOTRUNC) f |= O_TRUNC;
  if (h & kOEXCL) f |= O_EXCL;
  if (h & kONOCTTY) f |= O_NOCTTY;
  if (h & kODIRECTORY) f |= O_DIRECTORY;
  if (h & kOCLOEXEC) f |= O_CLOEXEC;
  return f;
}

// The way back, for the access mode and append only; other status bits are left out.
int32_t hostStatusFlags(int l) {
  int32_t h = 0;
  switch (l & O_ACCMODE) {
    case O_WRONLY: h |= kOWRONLY; break;
    case O_RDWR: h |= kORDWR; break;
    default: break;
  }
  if (l & O_APPEND) h |= kOAPPEND;
  return h;
}

// Returns an open descriptor that the caller must close, or throws; it never returns a negative
// number.
int openAt(int dirfd, const std::string& path, int32_t hostFlags, mode_t mode) {
  int flags = linuxOpenFlags(hostFlags);
  int fd;
  if (hostFlags & kONOFOLLOWANY) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 rejects a mode without O_CREAT, whereas openat simply ignores it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // O_NOFOLLOW guards only the last path component. These rules refuse a symbolic link anywhere
    // in the path, and also an absolute path or a ".." that leads out of dirfd.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    // openat2 can give EAGAIN when a rename elsewhere disturbs the lookup of "..", so that is
    // retried as well as an interrupted call.
    do {
      fd = static_cast<int>(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  } else {
    do {
      fd = ::openat(dirfd, path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) throwErrno();
  return fd;
}

// Describes a symbolic link itself, not its target.
struct stat fstatAt(int dirfd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno();
  return st;
}

struct stat fstatFD(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) throwErrno();
  return st;
}

// Lets only regular files and directories through. Opening a FIFO can block and opening a device
// can have side effects, so those give kEACCES, and a symbolic link gives kELOOP. If the lookup
// fails the function returns quietly, so a name that does not exist yet passes.
void refuseSpecialAt(int dirfd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, name == "." ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISLNK(st.st_mode)) throw FSError(herr::kELOOP);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw FSError(herr::kEACCES);
}

// A dangling symbolic link counts as existing, because the link is not followed. Any lookup error
// counts as absent.
bool existsAt(int dirfd, const std::string& name) {
  struct stat st{};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void closeFD(int fd) {
  if (fd >= 0) ::close(fd);
}

std::optional<std::string> fdPath(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long result without notice, so a completely filled buffer is treated as a
  // failure. It adds no NUL either, which is why the string is built from n.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Bits 1 and 2 have the values of FUSE's renameNoReplace and renameExchange. The kernel does the
// check for an existing target as part of the rename, so no other process can slip in between.
void renameAt(int olddir, const std::string& oldName, int newdir, const std::string& newName,
              unsigned flags) {
  unsigned lf = 0;
  if (flags & 1) lf |= RENAME_NOREPLACE;
  if (flags & 2) lf |= RENAME_EXCHANGE;
  if (::renameat2(olddir, oldName.c_str(), newdir, newName.c_str(), lf) != 0) throwErrno();
}

// Takes ownership of fd and closes the descriptor held before; a negative fd just leaves the
// object empty. Do not pass the descriptor it already holds, as that would be closed and then
// kept.
void FD::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Clears set-user-ID and set-group-ID from a regular file once its content has changed. The kernel
// leaves them in place when the writer holds CAP_FSETID. This is best effort: failures are not
// reported.
void dropPrivilegeBitsAfterWrite(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Set-group-ID without group execute marks mandatory locking, not a privilege (as the kernel).
  const bool setGroup = (st.st_mode & S_ISGID) && (st.st_mode & S_IXGRP);
  // Mode 06755 becomes 0755, while 06644 becomes 02644 because the group cannot execute it.
  // Without a bit to clear, fchmod is not called and the file's change time is not touched again.
  if ((st.st_mode & S_ISUID) || setGroup)
    ::fchmod(fd, st.st_mode & 07777 & ~(S_ISUID | (setGroup ? S_ISGID : 0)));
}

}  // namespace davoz::hostfs
