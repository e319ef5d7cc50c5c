#pragma once
// One running process of a program per key (the control center: one per VM library). The first
// process listens on a local socket in the user's runtime folder, named after the key; a later
// start hands that process its launch arguments and ends, so the person gets the program they
// already have instead of a second one over the same files.
//
// Main thread only; the later starts' arguments arrive on the main thread's event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

struct SingleInstanceBacking;

class SingleInstance {
 public:
  // `folder`: where the socket and its lock live (the user's runtime folder); `program` and
  // `key` name them (the key is hashed, so any text will do).
  SingleInstance(const std::string& folder, const std::string& program, const std::string& key);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True: this process is the one and now listens for later starts (also when the socket could
  // not be made: the program then runs as before, alone or not). False: another process holds
  // the key and has been handed `arguments`; this one should end.
  bool claim(const std::vector<std::string>& arguments);
  // Each later start's arguments, once this process holds the key.
  std::function<void(const std::vector<std::string>&)> onLaterStart;
  const std::string& socketPath() const { return path_; }

 private:
  bool handOver(const std::vector<std::string>& arguments);
  void listen();
  std::string path_;
  std::unique_ptr<SingleInstanceBacking> backing_;
};

}  // namespace ui
