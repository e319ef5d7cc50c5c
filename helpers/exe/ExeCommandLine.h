#pragma once
// The command line of the Windows-program opener: six commands that give Windows programs their
// own icon in the file manager, take those icons off again, export a program's icon, and install
// the handler application and make it the default for Windows files. Any other first argument
// leaves the program to run as the opener application.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace keltoexe {

// The handler application bundle and its registration with the platform's application
// database, used by "--install-handler", "--set-default" and "--is-default".
class HandlerBundle {
 public:
  struct Installed {
    std::string bundle;
    bool changed = false;
  };
  virtual ~HandlerBundle() = default;
  virtual std::string bundleID() const = 0;
  virtual std::string defaultLocation() const = 0;
  // Throws std::exception whose what() is the description shown after "hata: ".
  virtual Installed install(const std::string& binary, const std::string& folder) = 0;
  virtual int32_t registerBundle(const std::string& bundle) = 0;
  // The content types for which that failed.
  virtual std::vector<std::string> makeDefaultHandler() = 0;
  virtual bool isDefaultHandler() = 0;
};

struct CommandEnvironment {
  std::ostream& out;
  std::ostream& err;
  std::shared_ptr<HandlerBundle> handler;
  // The running program's executable with symbolic links resolved; absent when unknown.
  std::function<std::optional<std::string>()> executablePath;
};

extern const char* const kUsage;

// The exit status, or absent for the verdict to run as the application.
std::optional<int> runCommandLine(const std::vector<std::string>& args, CommandEnvironment& env);

// Per-file work of the icon commands; both return the status text shown beside the path.
std::string applyIcon(const std::string& path, bool force);
std::string removeIcon(const std::string& path);

// Runs `action` with the owner write bit added for the duration when the file is the current
// user's and lacks it; false without running it when the bit cannot be added.
bool withOwnerWrite(const std::string& path, const std::function<bool()>& action);

}  // namespace keltoexe
