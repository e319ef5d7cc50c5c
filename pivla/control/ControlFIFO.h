#pragma once
// The control pipe: a named pipe (HV_CONTROL) into which a controlling process writes one
// command per line: keys and pointer, window and display changes, guest-agent requests, pause,
// suspend, vCPU wait tuning and seamless-mode test commands. Results go to standard error and,
// for a few commands, to answer files. The runner never writes into the pipe.
//
// Threads: one listener thread, owned by what start() returns, reads the pipe and runs input, timing, `resolution`,
// `launch` and `tune` itself, in line order; window, pause and application commands go to the
// main queue as one block each; exec, screenshot and suspend go to their owners' queues.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/RunnerState.h"
#include "pivla/control/ControlLine.h"
#include "pivla/control/ControlTargets.h"

namespace davoz {
class PointerLayoutStore;
class XHCIController;
class VirtioInput;
}  // namespace davoz

namespace pivla {

// Where the input commands land. The listener is its only caller.
class ControlInput {
 public:
  virtual ~ControlInput() = default;
  // To one keyboard: the virtio one while its guest driver is up, else the USB one (the one
  // present when there is only one).
  virtual void key(uint16_t code, bool down) = 0;
  // To the USB tablet when present.
  virtual void pointer(int x, int y, uint8_t buttons) = 0;
  virtual void wheel(int delta) = 0;
  // Holds back the following lines.
  virtual void sleepMs(int64_t ms) = 0;
  // Maps a position of the absolute range through the guest monitor layout; here, with no
  // layout, as the range without one maps it.
  virtual std::pair<int, int> mapPointer(int x, int y);

  // Over the machine's devices, with real sleeps, mapping positions through `layout` (the run's
  // store, which outlives the input; none: unmapped).
  static std::shared_ptr<ControlInput> devices(std::shared_ptr<davoz::XHCIController> usb,
                                               std::shared_ptr<davoz::VirtioInput> keyboard,
                                               const davoz::PointerLayoutStore* layout = nullptr);
};

class ControlFIFO {
 public:
  // With its own copy of the targets.
  ControlFIFO(std::shared_ptr<ControlInput> input, ControlTargets targets);
  // Reading `targets` when each command runs (the run's session's, which outlives the pipe and
  // gets its parts as they come up); none: every part absent.
  ControlFIFO(std::shared_ptr<ControlInput> input, const ControlTargets* targets);
  ControlFIFO(const ControlFIFO&) = delete;
  ControlFIFO& operator=(const ControlFIFO&) = delete;

  // `path` is the pipe the runner's settings name (HV_CONTROL), empty for none: creates the
  // FIFO (0600) when nothing is there and starts the listener on it, or logs why not (and returns
  // nothing). Pointer positions map through `targets`' pointer layout. Once per process. Releasing or stopping what it returns ends the listener and
  // joins it.
  [[nodiscard]] static std::shared_ptr<OwnedThread> start(const std::string& path,
                                                          std::shared_ptr<davoz::XHCIController> usb,
                                                          std::shared_ptr<davoz::VirtioInput> keyboard,
                                                          const ControlTargets* targets);
  // The listener body: reads the pipe until stopFD (when given) becomes readable; returns at
  // once when the pipe cannot be opened. When the path comes to name another pipe (removed and
  // made again while the runner runs), that one is opened and read instead, with one log line;
  // a path that is gone or refused is logged once and looked at again while idle. The pipe is
  // closed on return.
  void listen(const std::string& path, int stopFD = -1);
  // Reads lines from an open descriptor until end of file or an error (tests, benchmark).
  void serve(int fd);
  // Interprets one line.
  void dispatch(const std::string& line);

  static void logInvalid(const std::string& line);

 private:
  bool dispatchInput(const std::string& word, const std::vector<std::string>& t);
  bool dispatchWindow(const std::string& word, const std::string& line, const std::vector<std::string>& t);
  bool dispatchGuest(const std::string& word, const std::string& line, const std::vector<std::string>& t);
  void dispatchCoherence(const std::string& line, const std::vector<std::string>& t);
  void onLines(const std::vector<std::string>& lines, int overlong);
  void serve(int fd, ControlLine::LineBuffer& buffer);
  // What stands at the listener's path, as last logged.
  enum class PathState { held, gone, refused };
  // An opened pipe when `path` names a pipe other than `held` that may be listened on; -1
  // otherwise, logging a change of `state` once.
  static int followPath(const std::string& path, int held, PathState& state);

  std::shared_ptr<ControlInput> input_;
  ControlTargets own_;
  const ControlTargets* targets_;
};

// The seamless-mode sub-command (the tokens after "coh") is well formed.
bool validCoherenceCommand(const std::vector<std::string>& sub);

}  // namespace pivla
