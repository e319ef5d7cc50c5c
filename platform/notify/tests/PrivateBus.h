/*
 * Writes a bus configuration into a scratch folder, runs dbus-daemon on it in the foreground and
 * blocks until the daemon has printed its address on a pipe. Failure is not thrown but shows as an
 * empty address, which callers must check.
 */
#pragma once
// A private dbus-daemon for one test, open to every user so that programs running under other
// uids can post on it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"

extern char** environ;

namespace notify::testing {

class PrivateBus {
 public:
  PrivateBus() : dir_("notify-bus") {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:path=" << (dir_ / "bus") << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\"/>"
           "<allow own=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string conf = "--config-file=" + (dir_ / "bus.conf");
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), conf.data(),
                               const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address=1"), nullptr};
    // The process id is unspecified after a failed spawn; resetting it keeps the destructor from
    // signalling an unrelated process.
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  // Waiting reaps the daemon before dir_, which holds its socket and configuration, is destroyed.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }
  const std::string& folder() const { return dir_.path(); }

 private:
  base::testing::ScratchDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace notify::testing
