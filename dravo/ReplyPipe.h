#pragma once
// A named pipe the tool makes and reads while it waits for a runner's answer that must not
// depend on the runner being able to write a file (a folder that refuses writes, a full disk):
// the bytes go through the kernel, not the disk. Held open for reading without blocking, so a
// runner's non-blocking open for writing finds a reader; removed again when done.
#include <optional>
#include <string>

namespace dravo {

class ReplyPipe {
 public:
  // Makes the pipe at `path` (mode 0600), replacing a pipe left there by an earlier wait;
  // anything else at the path is left alone and the pipe is then not open().
  explicit ReplyPipe(std::string path);
  ~ReplyPipe();
  ReplyPipe(const ReplyPipe&) = delete;
  ReplyPipe& operator=(const ReplyPipe&) = delete;

  bool open() const { return fd_ >= 0; }
  // The first whole line that has arrived, without its line feed and trailing spaces; nothing
  // while none has. Never blocks.
  std::optional<std::string> line();

 private:
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace dravo
