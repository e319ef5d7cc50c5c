#pragma once
// The workspace: opening files and URLs with their default application or a given one,
// opening applications with arguments, revealing files in the file manager, finding
// applications and choosing the default one for a URL scheme, over the application registry.
//
// Applications are started from their argument vector, never through a shell: a registered
// bundle's executable directly, anything the registry has no handler for through "xdg-open".
// Tests hand in a launcher that records the argument vectors instead.
//
// Every call may come from any thread; completions are called before the call returns.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace/ApplicationRegistry.h"
#include "platform/workspace/RunningApplication.h"

namespace workspace {

struct OpenConfiguration {
  // Handed to the application before the documents.
  std::vector<std::string> arguments;
  // Whether the application should come to the front; this window system has no say in it.
  bool activates = true;
};

class Workspace {
 public:
  // Starts argv[0] (searched on PATH when it holds no '/') with the rest as its arguments and
  // gives its process id; throws std::system_error when it cannot be started.
  using Launcher = std::function<pid_t(const std::vector<std::string>& argv)>;
  // The application that was started, or the error's description.
  using OpenCompletion =
      std::function<void(std::optional<RunningApplication>, std::optional<std::string> error)>;

  // Over the shared registry, starting programs with spawnDetached.
  static std::shared_ptr<Workspace> shared();
  Workspace(std::shared_ptr<ApplicationRegistry> registry, Launcher launcher);

  // Starts the program with standard input from /dev/null and its other streams inherited; a
  // thread of its own collects it when it ends.
  static pid_t spawnDetached(const std::vector<std::string>& argv);

  // Opens a file (an absolute path or a "file://" URL) or a URL with its default application:
  // the registry's handler of the file's content type or of the URL's scheme, else "xdg-open".
  // True when a program was started.
  bool openURL(const std::string& url);
  // Opens the files or URLs with the application bundle at `applicationPath`.
  void openURLs(const std::vector<std::string>& urls, const std::string& applicationPath,
                const OpenConfiguration& configuration, const OpenCompletion& completion);
  // Starts the application bundle at `applicationPath` with the configuration's arguments.
  void openApplication(const std::string& applicationPath, const OpenConfiguration& configuration,
                       const OpenCompletion& completion);
  // A Services request: the bundle at `bundlePath` is started with the request in its launch
  // arguments (ServiceEntry.h), the files as file URLs. Refused (false, with a log line) when
  // the bundle does not declare `message`, the service takes no file URLs, there are no files,
  // a path is not absolute, or the program cannot be started. The declared file types are not
  // matched against the files: this system keeps no tree of content types.
  bool performService(const std::string& bundlePath, const std::string& message,
                      const std::vector<std::string>& paths);
  // Shows each file's folder in the file manager (once per folder, in the order given). The
  // file manager is opened on the folder; the file itself is not selected. Returns why nothing
  // could show it (in Turkish, for the person), nothing when the folders were handed over.
  std::optional<std::string> activateFileViewerSelectingURLs(const std::vector<std::string>& urls);
  // Why no program can show a folder on this system, nothing when one can. Asked before each
  // reveal; the shared workspace asks the desktop's MIME defaults (xdg-mime), others ask none.
  std::function<std::optional<std::string>()> folderViewerProblem;
  static std::optional<std::string> systemFolderViewerProblem();
  // Whether the person asked the desktop for less motion (its accessibility setting): animations
  // then land at once. Asked of `reduceMotionSource` each time; the shared workspace asks the
  // desktop (systemReduceMotion), others none (no).
  bool accessibilityDisplayShouldReduceMotion() const { return reduceMotionSource && reduceMotionSource(); }
  std::function<bool()> reduceMotionSource;
  // The desktop's interface setting "enable-animations" (GNOME's, through gsettings) is off;
  // without the tool or the setting, no.
  static bool systemReduceMotion();

  std::optional<std::string> urlForApplicationWithBundleIdentifier(const std::string& bundleID) const;
  // The bundle of the application that would open the file or URL; nothing when the registry
  // knows none (opening it would then fall to "xdg-open").
  std::optional<std::string> urlForApplicationToOpenURL(const std::string& url) const;
  // Makes the application at `applicationPath` (registered first when it is not yet) the default
  // for URLs of `scheme`; the completion gets nothing on success, else the error's description.
  void setDefaultApplication(const std::string& applicationPath, const std::string& scheme,
                             const std::function<void(std::optional<std::string>)>& completion);

  std::vector<RunningApplication> runningApplications() const {
    return runningSource_ ? runningSource_() : RunningApplication::all();
  }
  // Replaces the process table as the source of running applications (tests that must not see
  // other programs running on the machine).
  void setRunningApplicationsSource(std::function<std::vector<RunningApplication>()> source) {
    runningSource_ = std::move(source);
  }

  // The user's Desktop folder: XDG_DESKTOP_DIR of the user's "user-dirs.dirs", else "Desktop"
  // in the home folder; nothing without a home folder.
  static std::optional<std::string> desktopDirectory();

  const std::shared_ptr<ApplicationRegistry>& registry() const { return registry_; }

 private:
  std::optional<ApplicationRecord> handlerFor(const std::string& url) const;
  void launchApplication(const std::string& applicationPath, std::vector<std::string> rest,
                         const OpenCompletion& completion);

  std::shared_ptr<ApplicationRegistry> registry_;
  Launcher launcher_;
  std::function<std::vector<RunningApplication>()> runningSource_;
};

// The path of a file named by an absolute path or a "file://" URL (percent escapes decoded);
// nothing for anything else.
std::optional<std::string> filePathFromURL(const std::string& url);
// The "file://" URL of an absolute path, with every byte but unreserved ones and "/" escaped.
std::string fileURLFromPath(const std::string& path);

}  // namespace workspace
