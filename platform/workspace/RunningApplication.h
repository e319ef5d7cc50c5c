#pragma once
// The current user's running programs, from /proc.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace workspace {

struct RunningApplication {
  pid_t processIdentifier = 0;
  std::string executablePath;                   // with symbolic links resolved
  std::optional<std::string> bundlePath;        // for a program inside an application bundle
  std::optional<std::string> bundleIdentifier;  // the bundle's, when it has one
  std::string localizedName;  // the bundle's display name, else the executable's file name

  bool operator==(const RunningApplication&) const = default;

  // Every process of the current user whose executable can be read, by process id. Processes
  // that end while the list is made are left out.
  static std::vector<RunningApplication> all();
  // The process, when it runs and belongs to the current user.
  static std::optional<RunningApplication> withProcessIdentifier(pid_t pid);

  // Brings every window of the process to the front, with all of its windows: on the X display
  // that DISPLAY names, each top-level window the window manager lists whose _NET_WM_PID is this
  // process is activated as a pager asks it (the manager raises it, brings it back from the Dock
  // and gives the last one the focus). False when the process shows no window there, or there
  // is no display.
  bool activateWithAllWindows() const;
};

}  // namespace workspace
