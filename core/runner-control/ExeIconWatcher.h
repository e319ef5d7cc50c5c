#pragma once
// Gives Windows programs on the Mac their own icons: watches the user's Desktop and Downloads and
// runs the program opener with "--apply-icons" once at start and after each burst of changes
// (debounced), and with "--remove-icons" when the feature is turned off.
//
// Threading: start(), stop() and stopAndRemoveIcons() are called from the owner's thread; every
// event, schedule and opener run happens on the watcher's serial queue "kelto.exeicon". stop()
// never waits for that queue: an opener run in progress would otherwise hold the owner's thread
// for as long as the opener takes. The watch sources and the pending run are touched only on the
// queue; a generation number makes every run scheduled before a stop() do nothing.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runloop/DispatchQueue.h"

namespace runloop {
class DispatchSource;
}

namespace kelto {

class ExeIconWatcher : public std::enable_shared_from_this<ExeIconWatcher> {
 public:
  static std::shared_ptr<ExeIconWatcher> make(std::string helper, std::vector<std::string> folders);
  static std::vector<std::string> defaultFolders(const std::string& home);
  // "--set-default --quiet"; true on exit status 0. Blocks.
  static bool makeDefaultHandler(const std::string& helper);

  void start();
  void stop();
  void stopAndRemoveIcons();
  bool isRunning() const { return started_.load(); }

  const std::vector<std::string>& folders() const { return folders_; }
  const std::string& helper() const { return helper_; }
  // Tests shorten the wait between a change and its run.
  void setDebounce(double seconds) { debounce_.store(seconds); }
  double debounce() const { return debounce_.load(); }
  // Told the arguments before every opener run, on the watcher's queue. Set before start().
  std::function<void(const std::vector<std::string>&)> onRun;

 private:
  ExeIconWatcher(std::string helper, std::vector<std::string> folders);
  // All on the queue.
  void scheduleRun(uint64_t generation);
  void run(uint64_t generation);
  int runOpener(const std::vector<std::string>& arguments);
  std::vector<std::string> arguments(const char* verb) const;

  const std::string helper_;
  const std::vector<std::string> folders_;
  std::shared_ptr<runloop::DispatchQueue> queue_;
  std::atomic<double> debounce_{2.0};
  std::atomic<bool> started_{false};
  std::atomic<uint64_t> generation_{0};
  // Queue only.
  std::vector<std::shared_ptr<runloop::DispatchSource>> sources_;
  std::shared_ptr<runloop::WorkItem> pending_;
  bool running_ = false;
  bool rerun_ = false;
};

}  // namespace kelto
