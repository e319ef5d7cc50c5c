/*
 * Feeds bytes one at a time into a ConsoleOutput that writes to a pipe, then reads the other end
 * to see what has left the buffer and what is still held. The first test drives flushing by hand;
 * the second leaves it to a worker thread until that is stopped.
 */
#include "pivla/ConsoleOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

namespace pivla {
namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
    ::fcntl(r, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  // The read end is non-blocking, so the loop ends once the pipe is drained instead of hanging
  // while the write end is open.
  std::string available() const {
    std::string out;
    char buf[8192];
    for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Waits (generously: the machine may be busy) until `want` bytes arrived.
  std::string waitFor(size_t want) const {
    std::string out;
    // At most 600 polls of 100 ms, about a minute; on timeout the caller gets whatever arrived.
    for (int i = 0; i < 600 && out.size() < want; ++i) {
      pollfd p{r, POLLIN, 0};
      ::poll(&p, 1, 100);
      out += available();
    }
    return out;
  }
};

void put(ConsoleOutput& out, const std::string& text) {
  for (char c : text) out.put(static_cast<uint8_t>(c));
}

TEST(ConsoleOutput, WholeLinesAndFullBuffersGoOutAtOnceAPartialLineWaitsForTheFlush) {
  Pipe pipe;
  ConsoleOutput out(pipe.w);
  put(out, "Shell> ");
  EXPECT_EQ(pipe.available(), "");
  put(out, "ls\nfs0");
  EXPECT_EQ(pipe.available(), "Shell> ls\n");
  out.flush();
  EXPECT_EQ(pipe.available(), "fs0");
  // Holds no newline, so only reaching the limit can send it.
  const std::string run(ConsoleOutput::bufferLimit, 'x');
  put(out, run);
  EXPECT_EQ(pipe.available(), run);
}

TEST(ConsoleOutput, TheFlusherWritesAPartialLineWithoutAnotherByteAndStopsWritingTheRest) {
  Pipe pipe;
  ConsoleOutput out(pipe.w);
  // Declared after `out`, which the lambda captures by reference, so it is destroyed first.
  base::Worker flusher("console-out", [&out](const base::StopToken& stop) { out.runFlusher(stop); });
  put(out, "login: ");
  EXPECT_EQ(pipe.waitFor(7), "login: ");
  put(out, ".");
  EXPECT_EQ(pipe.waitFor(1), ".");
  flusher.stop();
  put(out, "after");
  out.flush();
  EXPECT_EQ(pipe.available(), "after");
}

}  // namespace
}  // namespace pivla
