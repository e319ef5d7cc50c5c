#include "dravo/ReplyPipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dravo {

namespace {

// A line is a few hundred bytes; a writer that never ends one cannot grow the buffer without end.
constexpr size_t maxLineBytes = 64 * 1024;

}  // namespace

ReplyPipe::ReplyPipe(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) return;
    ::unlink(path_.c_str());
  }
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) ::unlink(path_.c_str());
}

ReplyPipe::~ReplyPipe() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> ReplyPipe::line() {
  if (fd_ < 0) return std::nullopt;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing now (EAGAIN), or no writer at the moment
    buffer_.append(chunk, static_cast<size_t>(n));
    if (buffer_.size() > maxLineBytes) buffer_.resize(maxLineBytes);
  }
  const size_t end = buffer_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string text = buffer_.substr(0, end);
  buffer_.erase(0, end + 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace dravo
