#pragma once
// Standard error of the code under test, captured through a pipe for as long as the object
// lives (or until text() is first called).
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace pivla::testsupport {

class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrCapture() { text(); }
  // Reads what has been written so far until `needle` is among it, for at most `tries` waits of
  // 10 ms; whether it came.
  bool waitFor(const std::string& needle, int tries = 2000) {
    for (int i = 0; saved_ >= 0 && i < tries; ++i) {
      if (text_.find(needle) != std::string::npos) return true;
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) {
        char buf[4096];
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n > 0) text_.append(buf, static_cast<size_t>(n));
      }
    }
    return text_.find(needle) != std::string::npos;
  }
  std::string text() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      ::close(fds_[1]);
      saved_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
      ::close(fds_[0]);
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

}  // namespace pivla::testsupport
