#include "vmm/integration/OwnedFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace davoz::ownedfiles {

namespace {
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

std::optional<std::string> read(const std::string& path, size_t maxBytes) {
  // O_NONBLOCK keeps a planted FIFO from hanging the reader; fstat then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

void createFolders(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return;
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + partial);
  }
  if (!std::filesystem::is_directory(path, ec)) {
    errno = ENOTDIR;
    fail("mkdir " + path);
  }
}

std::string writeThenRename(const std::string& folder, const std::string& base, std::string_view data,
                            const std::string& tmpExtension, const std::string& finalExtension,
                            bool noReplace) {
  createFolders(folder);
  const std::string tmp = folder + "/" + base + tmpExtension;
  const std::string final = folder + "/" + base + finalExtension;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("open " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      fail("write " + tmp);
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) fail("close " + tmp);
  if (noReplace) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      if (e == EEXIST) ::unlink(tmp.c_str());
      errno = e;
      fail("rename " + tmp);
    }
  } else if (::rename(tmp.c_str(), final.c_str()) != 0) {
    fail("rename " + tmp);
  }
  return final;
}

std::vector<std::string> list(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

std::string uuidString() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint8_t b[16];
  uint64_t x = rng(), y = rng();
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(x >> (8 * i)), b[8 + i] = uint8_t(y >> (8 * i));
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace davoz::ownedfiles
