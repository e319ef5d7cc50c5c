/*
 * Builds an attachment only when the path is absolute and names a readable regular file that
 * starts with a PNG, JPEG or GIF signature; otherwise it throws with the reason.
 */
#include "platform/usernotify/UserNotification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace usernotify {

NotificationAttachment NotificationAttachment::make(const std::string& identifier,
                                                    const std::string& path) {
  if (path.empty() || path[0] != '/') throw std::runtime_error("Ek dosyası tam yol değil: " + path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("Ek dosyası okunamadı: " + path + " (" + std::strerror(errno) + ")");
  struct stat st;
  unsigned char magic[8] = {};
  // Tested on the open descriptor, so the file checked is the one read.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ssize_t n = regular ? ::read(fd, magic, sizeof magic) : -1;
  ::close(fd);
  if (!regular) throw std::runtime_error("Ek dosyası okunamadı: " + path);
  static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length is compared first, so zero padding in magic never counts: a two-byte file FF D8
  // fails n >= 3.
  bool image = (n == 8 && std::memcmp(magic, png, 8) == 0) ||
               (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) ||
               (n >= 6 && (std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0));
  if (!image) throw std::runtime_error("Desteklenmeyen ek türü: " + path);
  return {identifier, path};
}

}  // namespace usernotify
