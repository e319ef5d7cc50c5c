/*
 * Reads command lines from a named pipe and turns them into guest input, window actions and guest
 * requests. start() prepares the path and runs listen() on a thread of its own; the bytes read are
 * gathered into lines, and onLines() passes them to dispatch() one at a time. dispatch() tries the
 * input, window and guest words in that order, with "coh" lines split off first. Input runs on the
 * listening thread, sleeps included, so later lines wait for it, while window work is posted to
 * the main queue. Targets are looked up per line and may be null, which turns a command into a
 * no-op, a log line or an "unsupported" answer.
 */
#include "pivla/control/ControlFIFO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "pivla/control/AnswerFile.h"
#include "pivla/control/AgentControl.h"
#include "pivla/window/GameControl.h"
#include "pivla/control/GuestServices.h"
#include "pivla/control/IntegrationControl.h"
#include "pivla/window/SeamlessControl.h"
#include "pivla/window/ToolsControl.h"
#include "pivla/window/WindowControl.h"
#include "pivla/control/ControlLine.h"
#include "pivla/control/GuestPause.h"
#include "pivla/control/SuspendResume.h"
#include "platform/runloop/DispatchQueue.h"
#include "pivla/RunnerState.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/input/InputRoute.h"
#include "vmm/input/PointerMapping.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/WFITuning.h"
#include "vmm/runner/decisions/ControlFIFOPath.h"
#include "vmm/usb/XHCIController.h"
#include "vmm/virtio/VirtioInput.h"

namespace pivla {

using ControlLine::argumentText;
using ControlLine::doubleArgument;
using ControlLine::intArgument;

// The line comes from another process, so it goes through printable() before it reaches the log.
void ControlFIFO::logInvalid(const std::string& line) {
  base::logInfo(base::LogTag::control, "geçersiz satır yok sayıldı: " + ControlLine::printable(line));
}

namespace {

// Returns at once. A command handed over here counts as valid before its work has run, and its
// outcome can no longer change what dispatch() reports.
void onMain(std::function<void()> work) { runloop::DispatchQueue::main()->async(std::move(work)); }

// The real devices behind the input commands. Either device may be null: pointer and wheel input
// is then dropped without the USB controller, and keys go where the route sends them. The layout
// is a plain pointer and must outlive this object.
class DeviceInput final : public ControlInput {
 public:
  DeviceInput(std::shared_ptr<davoz::XHCIController> usb, std::shared_ptr<davoz::VirtioInput> keyboard,
              const davoz::PointerLayoutStore* layout)
      : usb_(std::move(usb)), keyboard_(std::move(keyboard)), layout_(layout) {}
  // To one keyboard, as the window's keys go: the virtio one while its guest driver is up, else
  // the USB one.
  void key(uint16_t code, bool down) override {
    // Built anew for each key, so a virtio driver that comes up between two keys is noticed. The
    // null test has to stand before driverReady().
    const davoz::InputRoute::Board board{keyboard_ != nullptr, keyboard_ && keyboard_->driverReady(),
                                         usb_ != nullptr};
    const auto to = route_.key(code, down, board);
    if (to == davoz::InputRoute::Device::usb) usb_->sendKey(code, down);
    if (to == davoz::InputRoute::Device::virtio) keyboard_->sendKey(code, down);
  }
  void pointer(int x, int y, uint8_t buttons) override {
    if (usb_) usb_->sendPointer(x, y, buttons);
  }
  void wheel(int delta) override {
    if (usb_) usb_->sendWheel(delta);
  }
  void sleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::pair<int, int> mapPointer(int x, int y) override {
    if (!layout_) return ControlInput::mapPointer(x, y);
    // Pipe coordinates run from 0 to 32767 and become fractions from 0 to 1 for the layout, so
    // 32767 maps to 1.0. The result is cut to whole numbers, not rounded.
    const auto p = layout_->map(x / 32767.0, y / 32767.0);
    return {static_cast<int>(p.x), static_cast<int>(p.y)};
  }

 private:
  std::shared_ptr<davoz::XHCIController> usb_;
  std::shared_ptr<davoz::VirtioInput> keyboard_;
  const davoz::PointerLayoutStore* layout_;
  davoz::InputRoute route_;  // the listener thread's
};

// "29+56+111": every piece an unsigned 16-bit decimal; empty pieces are dropped, an unreadable
// one makes the chord invalid.
std::optional<std::vector<uint16_t>> chord(const std::string& text) {
  std::vector<uint16_t> codes;
  size_t pieces = 0, start = 0;
  // With "<=" a text ending in "+" gets one more pass with an empty piece, which is dropped.
  // Setting start to end + 1 then moves it past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('+', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    ++pieces;
    // The sign is tested apart from the range because "-0" has the value zero, which the range
    // allows.
    if (auto v = intArgument(0, 0, 65535, {piece}); v && piece[0] != '-') codes.push_back(static_cast<uint16_t>(*v));
  }
  // "29++56" counts two pieces and two codes and passes. "29+x" counts two pieces but one code and
  // is refused whole, so a chord is never pressed in part. A text of nothing but "+" has no codes
  // and is refused too.
  if (codes.empty() || codes.size() < pieces) return std::nullopt;
  return codes;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char holds for bytes above 127
  // where char is signed; hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Paths of the answers and images the runner writes for `screenshot` and `tools`.
bool absolutePath(const std::string& text) { return !text.empty() && text[0] == '/'; }

// Far beyond any screen, yet every screen point and its whole-number form stay exact.
constexpr double kMaxGestureOffset = 1'000'000'000.0;

// Tests that the value can be cut to a 64-bit integer, not that it lacks a fraction: 12.7 passes,
// while 1e19, infinity and NaN fail.
bool wholeInteger(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v > -9.2e18 && *v < 9.2e18;
}

// Seamless mode words that take one number. A word listed here is accepted with whatever number
// follows it, so "snapfast 1" passes and "snapfast" alone does not.
const char* const kSwitches[] = {"predict",  "vdgate",   "speculate", "paced",     "underlay", "drawnocc",
                                 "taintfast", "bgspec",  "upperlay",  "taintclip", "dragmask", "dwmcap",
                                 "ulrefresh", "ulearly", "snapfast",  "hidguard",  "fggate",   "fgpt"};

// The status record of a runner without a tools updater.
void writeUnsupportedTools(const AgentControl* agent, const std::string& path) {
  // Without an agent the left side is false and ready() is not called, so the record says false in
  // both cases.
  nlohmann::json record = {{"agent", agent && agent->ready()},
                           {"action", "unsupported"},
                           {"message", "araç güncelleyici yok (başsız açılış ya da Windows dışı konuk)"}};
  AnswerFile::writeReplacing(path, record.dump());
}

}  // namespace

// The mapping for inputs that have no display layout. DeviceInput falls back to it as well when it
// was given none.
std::pair<int, int> ControlInput::mapPointer(int x, int y) {
  const auto p = davoz::PointerMapping::map(x / 32767.0, y / 32767.0, std::nullopt);
  return {static_cast<int>(p.x), static_cast<int>(p.y)};
}

std::shared_ptr<ControlInput> ControlInput::devices(std::shared_ptr<davoz::XHCIController> usb,
                                                    std::shared_ptr<davoz::VirtioInput> keyboard,
                                                    const davoz::PointerLayoutStore* layout) {
  return std::make_shared<DeviceInput>(std::move(usb), std::move(keyboard), layout);
}

// Checks the words after "coh" before anything is posted to the main queue, so a bad line is
// refused and logged on the listening thread. sub[0] is the command and its arguments start at
// index 1. Surplus words are ignored except for "screens", which must have exactly one argument.
bool validCoherenceCommand(const std::vector<std::string>& sub) {
  if (sub.empty()) return false;
  const std::string& w = sub[0];
  auto num = [&](size_t i) { return doubleArgument(i, sub); };
  auto integer = [&](size_t i) { return wholeInteger(num(i)); };
  auto within = [&](size_t i, double lo, double hi) {
    auto v = num(i);
    // NaN fails both comparisons, so it is refused without a test of its own.
    return v && *v >= lo && *v <= hi;
  };
  auto intWithin = [&](size_t i, double lo, double hi) {
    // The limits apply to the truncated value: with 1 to 1000, an argument of 1000.9 counts as
    // 1000 and passes, while 0.9 counts as 0 and fails. within() would refuse 1000.9.
    return integer(i) && std::trunc(*num(i)) >= lo && std::trunc(*num(i)) <= hi;
  };
  // Offsets and sizes in points become screen points and whole numbers in the gesture's log
  // lines: an infinite or astronomically large one would overflow those conversions.
  auto offset = [&](size_t i) {
    auto v = num(i);
    return v && std::isfinite(*v) && std::fabs(*v) <= kMaxGestureOffset;
  };
  if (w == "on" || w == "off" || w == "dump" || w == "dockmenu") return true;
  if (w == "trace" || w == "shadow" || w == "framesync") return num(1).has_value();
  for (const char* name : kSwitches) {
    if (w == name) return num(1).has_value();
  }
  if (w == "downhold") return within(1, 0, 1000);
  if (w == "macmove" || w == "drag") {
    // "drag 12 10 10 200 150 20 300" passes: 12 is the whole number, the next four are offsets, 20
    // is checked after truncation and 300 as it stands.
    return integer(1) && offset(2) && offset(3) && offset(4) && offset(5) && intWithin(6, 1, 1000) &&
           within(7, 1, 1000);
  }
  // x and y count only as a pair; a pair given must be usable.
  if (w == "click") return integer(1) && (!(num(2) && num(3)) || (offset(2) && offset(3)));
  if (w == "focus" || w == "max") return integer(1);
  if (w == "screens") {
    return sub.size() == 2 && (sub[1] == "split" || sub[1] == "split3" || sub[1] == "off" || sub[1] == "auto");
  }
  return false;
}

// Keeps its own copy of the targets, and targets_ points at that copy inside this object.
ControlFIFO::ControlFIFO(std::shared_ptr<ControlInput> input, ControlTargets targets)
    : input_(std::move(input)), own_(targets), targets_(&own_) {}

// Keeps the caller's pointer instead of a copy, so a target filled in later is seen by the next
// line. The targets must therefore outlive the listener. A null pointer falls back to the object's
// own set.
ControlFIFO::ControlFIFO(std::shared_ptr<ControlInput> input, const ControlTargets* targets)
    : input_(std::move(input)), targets_(targets ? targets : &own_) {}

// Returns null for an empty path or for a path that does not hold a named pipe. Otherwise the
// returned thread owns the listening, and its stop descriptor is what ends listen().
std::shared_ptr<OwnedThread> ControlFIFO::start(const std::string& path, std::shared_ptr<davoz::XHCIController> usb,
                                                std::shared_ptr<davoz::VirtioInput> keyboard,
                                                const ControlTargets* targets) {
  if (path.empty()) return nullptr;
  const std::string p = path;
  // Creation comes before the test, so a missing path can become a pipe and pass, while an
  // ordinary file already there is refused.
  davoz::ControlFIFOPath::createIfMissing(p);
  if (!davoz::ControlFIFOPath::isFIFO(p)) {
    base::logLine(davoz::ControlFIFOPath::refusal(p));
    return nullptr;
  }
  // The pointer layout is read once, here. The other targets are read again for each command.
  auto input = ControlInput::devices(std::move(usb), std::move(keyboard), targets ? targets->pointerLayout : nullptr);
  auto fifo = std::make_shared<ControlFIFO>(std::move(input), targets);
  // The thread's function holds a share of the FIFO object and its own copy of the path, so
  // neither depends on the caller staying around.
  return std::make_shared<OwnedThread>("control", [fifo, p](const OwnedThread::StopToken& stop) {
    fifo->listen(p, stop.fd());
  });
}

namespace {

// How long the listener stays idle before it looks whether the path still names its pipe.
constexpr int kPathCheckMs = 250;

int openPipe(const std::string& path) {
  // Read and write: the runner's own write end keeps the pipe from reporting end of file when
  // a controlling process closes its end. The path is checked on the opened descriptor.
  const int fd = davoz::ControlFIFOPath::openForListening(path);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  // From here on a read may block, which is why listen() polls before it reads. If the flags
  // cannot be fetched, the descriptor is used as it was opened.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// True when stopFD became readable within `ms` (a plain sleep without one).
bool stoppedWithin(int stopFD, int ms) {
  // With no stop descriptor there is nothing to wake the wait, so it lasts its full time.
  if (stopFD < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return false;
  }
  pollfd stop{stopFD, POLLIN, 0};
  // A timeout (0) and a failed poll (-1) both count as not stopped. The stop descriptor is not
  // read here, so a request that was missed is still there for the next poll.
  return ::poll(&stop, 1, ms) > 0;
}

}  // namespace

// Runs until stopFD becomes readable; without a stop descriptor it does not return once the pipe
// is open. A pipe that cannot be opened at the start ends it at once, whereas one that vanishes
// later is waited for.
void ControlFIFO::listen(const std::string& path, int stopFD) {
  int fd = openPipe(path);
  if (fd < 0) {
    base::logInfo(base::LogTag::control, "açılamadı: " + path);
    return;
  }
  base::logInfo(base::LogTag::control, "dinleniyor: " + path);
  ControlLine::LineBuffer buffer;  // a partial line waits across reads
  PathState state = PathState::held;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD, POLLIN, 0}};
    // Without a stop descriptor just the first entry is polled. The timeout is what brings an idle
    // listener round to the path check below.
    const int ready = ::poll(fds, stopFD >= 0 ? 2 : 1, kPathCheckMs);
    if (ready < 0 && errno == EINTR) continue;
    // Tested before the pipe, so bytes still waiting there stay unread once a stop is asked for.
    // Lines from an earlier read have already run by then, since onLines() returns first.
    if (stopFD >= 0 && ready > 0 && (fds[1].revents & POLLIN)) break;
    if (ready > 0 && fds[0].revents) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // One read can bring several lines, or the end of one and the start of the next. append()
        // hands back the finished lines and keeps the rest for the following read.
        auto out = buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
        onLines(out.lines, out.overlong);
        // Skips the path check while bytes keep coming, so what is left in a removed pipe is read
        // before the listener moves to its replacement.
        continue;
      }
      // Nothing read although the pipe said so: a pause before reading again, which the stop
      // request ends early.
      if (stoppedWithin(stopFD, 50)) break;
    } else if (ready < 0 && stoppedWithin(stopFD, 50)) {
      break;
    }
    // Idle: a controlling process that removed the pipe and made it again writes into the new
    // one, which the old descriptor never sees.
    if (const int next = followPath(path, fd, state); next >= 0) {
      ::close(fd);
      fd = next;
      buffer = ControlLine::LineBuffer();  // a partial line of the old pipe never ends
    }
  }
  ::close(fd);
}

// Returns a new descriptor when the path names another pipe, or -1 to stay with the held one. The
// caller closes the old descriptor. Device and inode together identify the pipe; because lstat
// reads the name itself, a symbolic link to the held pipe has its own inode and does not match.
int ControlFIFO::followPath(const std::string& path, int held, PathState& state) {
  struct stat now {}, mine {};
  const bool present = ::lstat(path.c_str(), &now) == 0;
  if (present && ::fstat(held, &mine) == 0 && now.st_dev == mine.st_dev && now.st_ino == mine.st_ino) {
    state = PathState::held;
    return -1;
  }
  if (present) {
    // Tried on each idle check while the path holds something else, so a path that was refused is
    // picked up once a usable pipe stands there.
    if (const int fd = openPipe(path); fd >= 0) {
      base::logInfo(base::LogTag::control, "FIFO yeniden oluşturulmuş, yeniden dinleniyor: " + path);
      state = PathState::held;
      return fd;
    }
  }
  const PathState next = present ? PathState::refused : PathState::gone;
  // Logs changes of state, not checks. A pipe gone for ten seconds is checked about forty times at
  // 250 ms but reported once, and reported again if it comes back and vanishes a second time.
  if (next != state) {
    if (present) {
      base::logLine(davoz::ControlFIFOPath::refusal(path));
    } else {
      base::logInfo(base::LogTag::control, "FIFO kaldırılmış; yeniden oluşturulunca dinlenecek: " + path);
    }
  }
  state = next;
  return -1;
}

// Uses a buffer that lives for this call, so an unfinished last line is dropped when the input
// ends.
void ControlFIFO::serve(int fd) {
  ControlLine::LineBuffer buffer;
  serve(fd, buffer);
}

// The caller owns the buffer, so a line cut off at the end of one call can be completed in the
// next. The descriptor stays open on return.
void ControlFIFO::serve(int fd, ControlLine::LineBuffer& buffer) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error other than EINTR end the loop alike, and the caller is not
    // told which it was.
    if (n <= 0) return;
    auto out = buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
    onLines(out.lines, out.overlong);
  }
}

// Overlong lines are known by number only, so they are reported ahead of the good lines of the
// same chunk, wherever they stood among them.
void ControlFIFO::onLines(const std::vector<std::string>& lines, int overlong) {
  for (int i = 0; i < overlong; ++i) {
    logInvalid("(" + std::to_string(ControlLine::LineBuffer::defaultMaxLine) + " bayttan uzun satır)");
  }
  for (const auto& line : lines) dispatch(line);
}

void ControlFIFO::dispatch(const std::string& line) {
  const auto t = ControlLine::tokens(line);
  // A blank line is skipped without a log entry.
  if (t.empty()) return;
  const std::string& word = t[0];
  // Has its own argument check and logs its own invalid lines, so it stays out of the known/valid
  // bookkeeping below.
  if (word == "coh") {
    dispatchCoherence(line, t);
    return;
  }
  bool known = false;
  bool valid = dispatchInput(word, t);
  // The dispatch functions return false both for a foreign word and for bad arguments, and this
  // list tells them apart: "key 30 9" fails but is known, so it is logged as invalid, while "foo
  // 1" falls through all three groups and is logged as unknown. A new command must be added to its
  // group's list too, or its bad lines would be reported as unknown.
  known = valid || word == "key" || word == "tap" || word == "sleep" || word == "mouse" ||
          word == "rawmouse" || word == "wheel" || word == "click" || word == "rawclick";
  if (!known) {
    valid = dispatchWindow(word, line, t);
    known = valid || word == "winsize" || word == "viewmode" || word == "capture" || word == "resolution" ||
            word == "quality" || word == "effects" || word == "fsscale" || word == "cursor" ||
            word == "app" || word == "toolsui";
  }
  if (!known) {
    valid = dispatchGuest(word, line, t);
    known = valid || word == "launch" || word == "screenshot" || word == "exec" || word == "tools" ||
            word == "suspend" || word == "pause" || word == "resume" || word == "tune" ||
            word == "updguard" || word == "notif" || word == "tray" || word == "game";
  }
  if (!known) {
    base::logInfo(base::LogTag::control, "bilinmeyen komut yok sayıldı: " + ControlLine::printable(line));
  } else if (!valid) {
    logInvalid(line);
  }
}

// Each dispatch* returns true when it recognised a valid command and ran or handed it on; false
// for a word it does not own or for invalid arguments (the caller tells the two apart).
bool ControlFIFO::dispatchInput(const std::string& word, const std::vector<std::string>& t) {
  // input_ is used without a null test, so the object has to be built with a real one.
  ControlInput& in = *input_;
  if (word == "key") {
    auto code = intArgument(1, 0, 65535, t);
    auto state = intArgument(2, 0, 1, t);
    if (!code || !state) return false;
    in.key(static_cast<uint16_t>(*code), *state == 1);
    // Holds the listener for a moment, so that consecutive "key" lines do not reach the guest back
    // to back.
    in.sleepMs(15);
    return true;
  }
  if (word == "tap") {
    if (t.size() < 2) return false;
    auto codes = chord(t[1]);
    if (!codes) return false;
    // Pressed in the order given and released in reverse: "tap 29+56+111" presses 29, 56, 111 and
    // releases 111, 56, 29. With 20 ms after each step that takes about 120 ms.
    for (uint16_t c : *codes) {
      in.key(c, true);
      in.sleepMs(20);
    }
    for (auto it = codes->rbegin(); it != codes->rend(); ++it) {
      in.key(*it, false);
      in.sleepMs(20);
    }
    return true;
  }
  if (word == "sleep") {
    // The limit of one minute also bounds how long this line can keep a stop request waiting,
    // since listen() looks for one between reads.
    auto ms = intArgument(1, 0, 60000, t);
    if (!ms) return false;
    in.sleepMs(*ms);
    return true;
  }
  if (word == "mouse" || word == "rawmouse") {
    auto x = intArgument(1, 0, 32767, t);
    auto y = intArgument(2, 0, 32767, t);
    // Buttons left out mean none pressed. A fourth word that is there must be valid, so "mouse 100
    // 100 8" is refused instead of being read as no buttons.
    std::optional<int64_t> buttons = 0;
    if (t.size() >= 4) buttons = intArgument(3, 0, 7, t);
    if (!x || !y || !buttons) return false;
    // "mouse" goes through the display mapping, "rawmouse" sends the numbers as they stand.
    auto p = word == "mouse" ? in.mapPointer(static_cast<int>(*x), static_cast<int>(*y))
                             : std::pair<int, int>(static_cast<int>(*x), static_cast<int>(*y));
    in.pointer(p.first, p.second, static_cast<uint8_t>(*buttons));
    return true;
  }
  if (word == "wheel") {
    auto d = intArgument(1, -127, 127, t);
    if (!d) return false;
    in.wheel(static_cast<int>(*d));
    return true;
  }
  if (word == "click" || word == "rawclick") {
    auto x = intArgument(1, 0, 32767, t);
    auto y = intArgument(2, 0, 32767, t);
    if (!x || !y) return false;
    auto p = word == "click" ? in.mapPointer(static_cast<int>(*x), static_cast<int>(*y))
                             : std::pair<int, int>(static_cast<int>(*x), static_cast<int>(*y));
    // Moves there with no button first, then presses and releases at the same point. The waits
    // keep the three reports apart, and the listener is held for about 110 ms in total.
    in.pointer(p.first, p.second, 0);
    in.sleepMs(50);
    in.pointer(p.first, p.second, 1);
    in.sleepMs(60);
    in.pointer(p.first, p.second, 0);
    return true;
  }
  return false;
}

// Arguments are checked here on the listening thread, and the posted work carries its own copies
// of them. With no window, most of these commands do nothing and still count as valid.
// "resolution" is the exception: it runs here at once and needs no window.
bool ControlFIFO::dispatchWindow(const std::string& word, const std::string& line,
                                 const std::vector<std::string>& t) {
  if (word == "winsize") {
    auto w = intArgument(1, 200, 16384, t);
    auto hgt = intArgument(2, 150, 16384, t);
    if (!w || !hgt) return false;
    onMain([w = *w, hgt = *hgt, window = targets_->window] {
      if (window) window->setContentSize(static_cast<int>(w), static_cast<int>(hgt));
    });
    return true;
  }
  if (word == "viewmode") {
    if (t.size() < 2 || (t[1] != "actual" && t[1] != "fit")) return false;
    onMain([mode = t[1], window = targets_->window] {
      if (window) window->setViewMode(mode);
    });
    return true;
  }
  if (word == "capture") {
    if (t.size() < 2 || (t[1] != "on" && t[1] != "off")) return false;
    onMain([on = t[1] == "on", window = targets_->window] {
      if (window) window->setCaptured(on);
    });
    return true;
  }
  if (word == "resolution") {
    auto w = intArgument(1, 320, 16384, t);
    auto hgt = intArgument(2, 200, 16384, t);
    std::optional<int64_t> dpi;
    if (t.size() >= 4) {
      dpi = intArgument(3, 100, 400, t);
      // "resolution 1920 1080" passes without a dpi, but "resolution 1920 1080 90" is refused
      // outright, as 90 lies below the minimum of 100.
      if (!dpi) return false;
    }
    if (!w || !hgt) return false;
    const int width = static_cast<int>(*w), height = static_cast<int>(*hgt);
    std::optional<int> scale;
    if (dpi) scale = static_cast<int>(*dpi);
    const bool sent = targets_->agent && targets_->agent->requestDisplay(width, height, scale);
    // Done whether or not the agent took the request, so the display devices learn the size even
    // when no agent is there. The run, its board and the two devices can each be missing.
    if (const auto board = targets_->run ? targets_->run->board() : nullptr) {
      if (auto gpu = board->gpu()) gpu->setPreferredSize(width, height);
      if (auto vd = board->vdisplay()) vd->setPreferredSize(width, height, scale);
    }
    base::logInfo(base::LogTag::control, "resolution " + std::to_string(width) + "x" + std::to_string(height) +
                                             " dpi=" + (dpi ? std::to_string(*dpi) : std::string("-")) +
                                             " ajan=" + (sent ? "true" : "false"));
    return true;
  }
  if (word == "quality") {
    if (t.size() < 2) return false;
    // Letter case does not matter here, and the window gets the parsed value's own raw form
    // instead of the text that was typed.
    auto q = davoz::DisplayQuality::fromRawValue(lower(t[1]));
    if (!q) return false;
    onMain([raw = q->rawValue(), window = targets_->window] {
      if (window) window->setDisplayQuality(raw);
    });
    return true;
  }
  if (word == "effects") {
    if (t.size() < 2 || (t[1] != "0" && t[1] != "1")) return false;
    onMain([on = t[1] == "1", window = targets_->window] {
      if (window) window->setReduceEffects(on);
    });
    return true;
  }
  if (word == "fsscale") {
    if (t.size() < 2) return false;
    auto scale = davoz::FullScreenScale::parse(t[1]);
    if (!scale) return false;
    onMain([raw = scale->rawValue(), window = targets_->window] {
      if (window) window->setFullScreenScale(raw);
    });
    return true;
  }
  if (word == "cursor") {
    // Taken from the line and not from the tokens, so a path with spaces stays in one piece. Text
    // that does not start with "/" counts as no path, and the report is still made.
    const std::string text = argumentText(line);
    std::optional<std::string> path;
    if (!text.empty() && text[0] == '/') path = text;
    onMain([path, window = targets_->window] {
      if (window) base::logLine(window->cursorReport(path));
    });
    return true;
  }
  if (word == "app") {
    if (t.size() < 2 || (t[1] != "hide" && t[1] != "unhide" && t[1] != "front")) return false;
    onMain([action = t[1], window = targets_->window] {
      if (window) window->application(action);
    });
    return true;
  }
  if (word == "toolsui") {
    if (t.size() < 2 || t[1] != "clickhide") return false;
    onMain([window = targets_->window] {
      std::optional<std::string> done;
      // No window and no result from the click end in the same log line.
      if (window) done = window->clickToolsOverlayHide();
      if (done) {
        base::logLine(*done);
      } else {
        base::logInfo(base::LogTag::control, "toolsui clickhide: katman/düğme yok");
      }
    });
    return true;
  }
  return false;
}

bool ControlFIFO::dispatchGuest(const std::string& word, const std::string& line,
                                const std::vector<std::string>& t) {
  AgentControl* agent = targets_->agent;
  if (word == "launch") {
    const std::string text = argumentText(line);
    if (text.empty()) return false;
    const auto version = agent ? agent->guestVersion() : std::nullopt;
    // Launching needs protocol 4 or later, and an unknown version counts as too old. The line is
    // valid even when nothing was sent; the log entry below is what tells the difference.
    const bool ready = agent && agent->ready() && version && *version >= 4;
    const bool sent = ready && agent->launch(text);
    base::logInfo(base::LogTag::control,
                  "launch " + ControlLine::printable(text) + " gönderildi=" + (sent ? "true" : "false"));
    return true;
  }
  if (word == "screenshot") {
    const std::string text = argumentText(line);
    if (!absolutePath(text)) return false;
    if (targets_->guest) {
      targets_->guest->screenshot(text);
    } else {
      // Without the window there is no picture to take.
      onMain([text] {
        const std::string why = "VM penceresi yok (başsız çalışıyor olabilir: dravo start --headless ekran görüntüsü vermez)";
        // The reason is written next to the requested picture: for "/tmp/a.png" it lands in
        // "/tmp/a.png.error".
        AnswerFile::writeDirect(text + ".error", why);
        base::logInfo(base::LogTag::control, "screenshot başarısız: " + why);
      });
    }
    return true;
  }
  if (word == "exec") {
    const std::string text = argumentText(line);
    if (text.empty()) return false;
    if (targets_->guest) targets_->guest->exec(text);
    return true;
  }
  if (word == "tools") {
    if (t.size() < 3 || (t[1] != "install" && t[1] != "status")) return false;
    std::string rest = argumentText(line);
    // Cuts the subcommand off the argument text: "status /tmp/my file.json" leaves " /tmp/my
    // file.json", and skipping the blanks gives the path with its inner space kept.
    rest = rest.substr(t[1].size());
    const size_t first = rest.find_first_not_of(" \t");
    const std::string path = first == std::string::npos ? std::string() : rest.substr(first);
    if (!absolutePath(path)) return false;
    onMain([install = t[1] == "install", path, tools = targets_->tools, agent] {
      // Without an updater an answer is still written, so a process waiting for the file gets one.
      if (!tools) {
        writeUnsupportedTools(agent, path);
      } else if (install) {
        tools->install(path);
      } else {
        tools->status(path);
      }
    });
    return true;
  }
  if (word == "suspend") {
    const std::string text = argumentText(line);
    if (text.empty()) return false;
    if (targets_->suspend) targets_->suspend->requestSuspend(text, nullptr);
    return true;
  }
  if (word == "pause" || word == "resume") {
    onMain([pause = word == "pause", owner = targets_->pause] {
      // The reason matters to automatic pausing: AutoPauseController resumes pauses marked auto_
      // and leaves one marked user alone.
      if (owner) owner->setPaused(pause, GuestPause::Reason::user);
    });
    return true;
  }
  if (word == "tune") {
    if (t.size() != 3 || (t[1] != "wfi_poll_us" && t[1] != "wfi_spin_us")) return false;
    auto micros = ControlLine::unsignedArgument(2, t);
    if (!micros) return false;
    // The running machine's own tuning; without a machine there is nothing to tune, and the
    // line says so rather than passing unanswered.
    const auto machine = targets_->run ? targets_->run->machine() : nullptr;
    if (!machine) {
      base::logInfo(base::LogTag::control, "tune " + t[1] + "=" + t[2] + " → makine yok, uygulanmadı");
      return true;
    }
    davoz::WFITuning& tuning = machine->wfiTuning();
    if (t[1] == "wfi_poll_us") {
      tuning.setPollMicros(*micros);
    } else {
      tuning.setSpinMicros(*micros);
    }
    // The values are read back from the tuning, not echoed from the line, so the log shows both
    // settings as they now stand, in whole microseconds.
    base::logInfo(base::LogTag::control, "tune " + t[1] + "=" + t[2] +
                                             " → poll=" + std::to_string(tuning.pollSliceNanos() / 1000) +
                                             "us spin=" + std::to_string(tuning.spinNanos() / 1000) + "us");
    return true;
  }
  if (word == "updguard") {
    onMain([guest = targets_->guest] {
      if (guest) guest->requestUpdateSnapshot();
    });
    return true;
  }
  if (word == "notif" || word == "tray" || word == "game") {
    // "notif" and "tray" share one handler and "game" has another. The full token list is passed
    // on, command word included. Arguments are not checked here, so such a line counts as valid
    // whatever follows the word.
    onMain([word, t, integration = targets_->integration, game = targets_->game] {
      if (word == "game") {
        if (game) game->command(t);
      } else if (integration) {
        integration->command(t);
      }
    });
    return true;
  }
  return false;
}

void ControlFIFO::dispatchCoherence(const std::string& line, const std::vector<std::string>& t) {
  // dispatch() calls this with "coh" as the first token, so begin() + 1 is within range. "coh"
  // alone leaves an empty list, which the check below refuses.
  std::vector<std::string> sub(t.begin() + 1, t.end());
  if (!validCoherenceCommand(sub)) {
    logInvalid(line);
    return;
  }
  // Just switching on depends on the agent. "off" and the rest go straight through, so seamless
  // mode can still be left after the agent is gone.
  if (sub[0] == "on") {
    // Seamless mode needs the agent's protocol 4; checked where the switch happens, once there
    // is a controller to switch.
    onMain([sub, seamless = targets_->seamless, agent = targets_->agent] {
      if (!seamless || !seamless->hasController()) return;
      const auto version = agent ? agent->guestVersion() : std::nullopt;
      if (!(agent && agent->ready() && version && *version >= 4)) {
        base::logInfo(base::LogTag::coherenceTest, "kullanılamıyor (ajan protokol 4 yok)");
        return;
      }
      seamless->command(sub);
    });
    return;
  }
  onMain([sub, seamless = targets_->seamless] {
    if (seamless) seamless->command(sub);
  });
}

}  // namespace pivla
