#include "base/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "base/PathRules.h"


namespace base::Trash {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// The trash specification stores paths URL-escaped (RFC 2396): everything but the unreserved
// characters and "/" becomes %XX of its UTF-8 bytes.
std::string escapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~*'()/").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string deletionDate(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Makes a folder when missing; an existing one must be a real folder (not a link to one).
void ensureFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return;
  if (errno != EEXIST) fail(errno, path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail(errno, path);
  if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, path);
}

void ensureFolders(const std::string& path, mode_t mode) {
  std::string parent = paths::parent(path);
  if (parent != path && parent != "/" && parent != ".") {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) ensureFolders(parent, 0700);
  }
  ensureFolder(path, mode);
}

dev_t deviceOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(errno, path);
  return st.st_dev;
}

// The folder where the volume holding `path` is mounted: the highest ancestor on its device.
std::string topDirectory(const std::string& path, dev_t device) {
  std::string top = path;
  while (top != "/") {
    std::string up = paths::parent(top);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  return top;
}

struct TrashDir {
  std::string root;
  std::string pathKey;  // what the info file's "Path=" holds
};

TrashDir volumeTrash(const std::string& absolute, dev_t device) {
  std::string top = topDirectory(paths::parent(absolute), device);
  std::string uid = std::to_string(::getuid());
  std::string relative = top == "/" ? absolute.substr(1) : absolute.substr(top.size() + 1);
  // An administrator's shared ".Trash" counts only when it is a real sticky folder.
  std::string shared = paths::append(top, ".Trash");
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    std::string mine = paths::append(shared, uid);
    ensureFolder(mine, 0700);
    return {mine, relative};
  }
  std::string mine = paths::append(top, ".Trash-" + uid);
  ensureFolder(mine, 0700);
  struct stat own {};
  if (::lstat(mine.c_str(), &own) != 0) fail(errno, mine);
  if (own.st_uid != ::getuid()) fail(EACCES, mine);
  return {mine, relative};
}

// Whether an item on `itemDevice` goes to the home trash (made here when missing): it does when
// it lies on the home trash's volume. An item on another volume goes to that volume's trash,
// which needs no home trash, so callers that delete when trashing fails do not lose it because
// the data home is unwritable.
bool goesToHomeTrash(const std::string& homeTrash, dev_t itemDevice) {
  try {
    ensureFolders(homeTrash, 0700);
  } catch (const std::system_error&) {
    std::string existing = paths::parent(homeTrash);
    struct stat home {};
    while (::stat(existing.c_str(), &home) != 0 && existing != "/") existing = paths::parent(existing);
    if (home.st_dev == itemDevice) throw;
    return false;
  }
  return deviceOf(homeTrash) == itemDevice;
}

}  // namespace

std::string dataHome(const std::map<std::string, std::string>& env) {
  auto it = env.find("XDG_DATA_HOME");
  if (it != env.end() && !it->second.empty() && it->second[0] == '/') return it->second;
  auto home = env.find("HOME");
  std::string h = home != env.end() && !home->second.empty() ? home->second : paths::homeFolder();
  return paths::append(h, ".local/share");
}

std::string dataHomeOfProcess() {
  std::map<std::string, std::string> env;
  for (const char* key : {"XDG_DATA_HOME", "HOME"})
    if (const char* v = std::getenv(key)) env[key] = v;
  return dataHome(env);
}

std::string trashItem(const std::string& path, const std::string& dataHomePath,
                      std::chrono::system_clock::time_point now) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) fail(errno, path);
    absolute = paths::append(cwd, absolute);
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  struct stat item {};
  if (::lstat(absolute.c_str(), &item) != 0) fail(errno, absolute);
  if (absolute == "/") fail(EINVAL, absolute);

  std::string homeTrash = paths::append(dataHomePath, "Trash");
  const dev_t itemDevice = deviceOf(paths::parent(absolute));
  const TrashDir trash = goesToHomeTrash(homeTrash, itemDevice)
                             ? TrashDir{homeTrash, absolute}
                             : volumeTrash(absolute, itemDevice);
  std::string files = paths::append(trash.root, "files");
  std::string info = paths::append(trash.root, "info");
  ensureFolder(files, 0700);
  ensureFolder(info, 0700);

  std::string base = paths::lastComponent(absolute);
  std::string content = "[Trash Info]\nPath=" + escapePath(trash.pathKey) + "\nDeletionDate=" + deletionDate(now) + "\n";
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    std::string infoPath = paths::append(info, name + ".trashinfo");
    // Creating the info file exclusively reserves the name against other programs trashing at
    // the same moment.
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(errno, infoPath);
    }
    ssize_t written = ::write(fd, content.data(), content.size());
    int writeErr = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(content.size())) {
      ::unlink(infoPath.c_str());
      fail(written < 0 ? writeErr : EIO, infoPath);
    }
    std::string target = paths::append(files, name);
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) {
      ::unlink(infoPath.c_str());
      continue;
    }
    if (::rename(absolute.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(infoPath.c_str());
      fail(err, absolute);
    }
    return target;
  }
}

}  // namespace base::Trash
