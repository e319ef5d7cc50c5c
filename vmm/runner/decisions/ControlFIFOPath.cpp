/*
 * Judges whether a path holds a FIFO fit for listening, creates one when nothing is there, and
 * opens it. The answer that counts comes from openForListening, which isFIFO also uses. The
 * function problem tests the same conditions on the path alone, one at a time, to word a reason,
 * so it and acceptable must change together.
 */
#include "vmm/runner/decisions/ControlFIFOPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace davoz::ControlFIFOPath {
namespace {

bool acceptable(const struct stat& st) {
  return S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string problem(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? "yok" : std::string(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return "sembolik bağ";
  if (!S_ISFIFO(st.st_mode)) {
    if (S_ISREG(st.st_mode)) return "FIFO değil, normal dosya";
    if (S_ISDIR(st.st_mode)) return "FIFO değil, klasör";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "FIFO değil, aygıt";
    return "FIFO değil";
  }
  if (st.st_uid != ::geteuid()) return "başka bir kullanıcının";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("grup ya da başkaları yazabilir (izinler ") + mode + ")";
  }
  return "";
}

std::string refusal(const std::string& path) {
  const std::string why = problem(path);
  // The path is examined anew here, so the reason is left out if the trouble has gone meanwhile.
  return "[control] FIFO değil, dinlenmiyor: " + path + (why.empty() ? "" : " (" + why + ")");
}

void createIfMissing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) (void)::mkfifo(path.c_str(), 0600);
}

int openForListening(const std::string& path) {
  // Look before opening: opening something that is not a FIFO (a device) may itself act.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !acceptable(before)) return -1;
  // O_RDWR makes this process a writer too, so reads do not report end of file when the last
  // outside writer closes.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Device and inode must match the first look, so another file put at the path in between is
  // turned away.
  if (::fstat(fd, &st) != 0 || !acceptable(st) || st.st_dev != before.st_dev ||
      st.st_ino != before.st_ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool isFIFO(const std::string& path) {
  int fd = openForListening(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace davoz::ControlFIFOPath
