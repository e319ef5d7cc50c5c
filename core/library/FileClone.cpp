#include "core/library/FileClone.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/library/CloneSupport.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"

namespace kelto {

namespace {

std::string systemText(int err) { return std::generic_category().message(err); }

[[noreturn]] void cloneFailed(const std::string& from, const std::string& to, int err) {
  std::string text = "Dosya klonu başarısız: " + base::paths::lastComponent(from) + " → " + to + " (" +
                     systemText(err) + ")";
  // The file system cannot clone at all: say what it takes.
  if (err == EOPNOTSUPP) text += ". " + std::string(CloneSupport::unsupportedText);
  throw KeltoCoreError(text);
}

}  // namespace

void cloneFile(const std::string& from, const std::string& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) cloneFailed(from, to, errno);
  struct stat st {};
  int statRC = ::fstat(src, &st);
  if (statRC != 0 || !S_ISREG(st.st_mode)) {
    int err = statRC != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(src);
    cloneFailed(from, to, err);
  }
  mode_t mode = st.st_mode & 07777;
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (dst < 0) {
    int err = errno;
    ::close(src);
    cloneFailed(from, to, err);
  }
  int err = 0;
  if (::ioctl(dst, FICLONE, src) != 0) {
    err = errno;
  } else {
    // A clone is the same file under a new name: keep the permission bits despite the umask,
    // and the times.
    ::fchmod(dst, mode);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(dst, times);
  }
  ::close(src);
  if (::close(dst) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(to.c_str());
    cloneFailed(from, to, err);
  }
}

void renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw KeltoCoreError("Geri dönüş yazılamadı: " + to + " (" + systemText(errno) + ")");
}

void replaceWithClone(const std::string& of, const std::string& at) {
  std::string temporary = base::paths::append(base::paths::parent(at), "." + base::paths::lastComponent(at) + ".geri-donus");
  ::unlink(temporary.c_str());
  cloneFile(of, temporary);
  try {
    renameFile(temporary, at);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace kelto
