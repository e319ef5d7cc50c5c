#pragma once
// Starting child processes: an exact environment (or this process's), a working folder, and each
// standard stream inherited, on the null device, on a given descriptor or on a pipe whose other
// end the parent keeps. The child starts with default signal handling and no blocked signals,
// whatever this process has installed. A started child is held through its pidfd, so signalling
// it can never reach a process that reused its pid.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace proc {

using Environment = std::map<std::string, std::string>;

// This process's environment as a map.
Environment currentEnvironment();

struct Stream {
  enum class Kind { inherit, nullDevice, fd, pipe };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::fd; the caller keeps it (the child gets a copy)

  static Stream inherit() { return {}; }
  static Stream nullDevice() { return {Kind::nullDevice, -1}; }
  static Stream descriptor(int fd) { return {Kind::fd, fd}; }
  static Stream pipe() { return {Kind::pipe, -1}; }
};

struct Spec {
  std::string executable;              // a path; no PATH search
  std::vector<std::string> arguments;  // without argv[0], which is the executable
  std::optional<Environment> environment;  // the whole environment; absent: this process's
  std::optional<std::string> workingDirectory;
  Stream input = Stream::nullDevice();
  Stream output = Stream::inherit();
  Stream error = Stream::inherit();
};

struct Termination {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  int status = 0;  // the exit code, or the number of the signal that ended the child

  // The exit code, or the negated signal number.
  int code() const { return reason == Reason::exit ? status : -status; }
  bool succeeded() const { return reason == Reason::exit && status == 0; }
  bool operator==(const Termination&) const = default;
};

Termination decodeWaitStatus(int waitStatus);

// One started child. Move-only; a child that is dropped without being waited for is reaped in the
// background, so it never stays a zombie.
class Child {
 public:
  // Throws std::system_error when it cannot start (missing program or working folder, exec
  // failure); the error names the executable.
  static Child spawn(const Spec& spec);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // The parent's ends of piped streams (-1 when that stream is not a pipe). The Child closes them
  // unless taken; a taken descriptor belongs to the caller. Tests talk to a child through
  // inputPipe.
  int inputPipe() const { return pipes_[0]; }
  int outputPipe() const { return pipes_[1]; }
  int errorPipe() const { return pipes_[2]; }
  int takeInputPipe() { return take(0); }
  int takeOutputPipe() { return take(1); }
  int takeErrorPipe() { return take(2); }
  void closeInputPipe();

  // Blocks until the child ends and reaps it. Only once.
  Termination wait();
  // Sends the signal through the pidfd; false once the child has been reaped or when refused.
  bool signal(int sig) const;
  // Gives the child up: it is reaped in the background when it ends.
  void detach();

 private:
  int take(int index);
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int pipes_[3] = {-1, -1, -1};
};

struct RunResult {
  Termination termination;
  std::string output;  // what a piped standard output wrote
  std::string error;   // what a piped standard error wrote
};

// Starts the child, reads every piped output stream together until all are closed (so neither
// pipe can fill up and stall the child), then reaps it. A piped input gets end-of-file at once.
// Throws std::system_error when the child cannot start.
RunResult runAndWait(const Spec& spec);

}  // namespace proc
