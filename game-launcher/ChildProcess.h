#pragma once
// Starting outside programs (tar, Wine, wineserver) with an exact environment, a working folder,
// standard input from the null device and their output sent to a given file.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gamelauncher {

struct ChildSpec {
  std::string executable;
  std::vector<std::string> arguments;  // without the program itself
  // The complete environment; absent inherits the launching process's.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::filesystem::path> workingDirectory;
  enum class Output { inherit, nullDevice, file } output = Output::inherit;
  int outputFD = -1;  // for Output::file: receives both standard output and standard error
  bool discardErrors = false;  // for Output::file: standard error goes to the null device instead
};

// Starts the child; throws std::system_error when it cannot be started (missing program,
// missing working folder, exec failure).
pid_t spawnChild(const ChildSpec& spec);
// Waits for the child and returns its termination status: the exit code, or the signal number
// when a signal ended it.
int waitForChild(pid_t pid);
// Reaps the child in the background once it ends, so a detached child leaves no zombie.
void reapWhenDone(pid_t pid);
// spawnChild then waitForChild.
int runChild(const ChildSpec& spec);

}  // namespace gamelauncher
