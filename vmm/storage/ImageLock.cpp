/*
 * Takes a record lock that decides who may use an image and a flock that only signals its use;
 * DiskImage calls hold after opening and keepFlock after warming.
 */
#include "vmm/storage/ImageLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "vmm/machine/HVError.h"

namespace davoz {

namespace ImageLock {

std::string refusal(const std::string& path) {
  return "disk imajı başka bir VM tarafından kullanılıyor: " + path;
}

void hold(int fd, const std::string& path, bool readOnly) {
  struct flock record {};
  record.l_type = readOnly ? F_RDLCK : F_WRLCK;
  record.l_whence = SEEK_SET;
  record.l_start = 0;
  record.l_len = 0;  // the whole file, however it grows
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &record);
  } while (rc != 0 && errno == EINTR);
  // Only a conflict refuses the image; any other error goes on to the flock.
  if (rc != 0 && (errno == EAGAIN || errno == EACCES)) throw HVError::guest(refusal(path));
  keepFlock(fd, readOnly);
}

void keepFlock(int fd, bool readOnly) {
  int rc;
  do {
    // The result is dropped, as the record lock has already decided.
    rc = ::flock(fd, (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
}

}  // namespace ImageLock

}  // namespace davoz
