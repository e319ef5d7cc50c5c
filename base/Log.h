#pragma once
// The one logger of every program: plain lines on standard error (the runner's end up in the VM
// bundle's log file), most of them behind a bracketed tag from one fixed list ("[askı] ...").
// Tools, tests and users match these lines, so the tag texts and the line format never change:
// a tagged line is "[" tag "] " message, an untagged one the message alone, each followed by a
// newline and written in one write, so that lines of concurrent writers never interleave.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class LogLevel : uint8_t { debug, info, warning, error };
std::string_view toString(LogLevel level);

// Each tag names the part of the system a line comes from. The texts mix languages because they
// are the ones the lines have always carried: the runner's features speak Turkish, device and
// platform diagnostics mostly English.
enum class LogTag : uint8_t {
  none,            // no tag: the message is the whole line
  acpi,            // "acpi"
  agent,           // "ajan"
  apps,            // "uygulamalar"
  appShims,        // "kısayollar"
  audio,           // "ses"
  autoPause,       // "otomatik duraklat"
  autoResize,      // "autores"
  band,            // "bant"
  battery,         // "pil"
  coherenceTest,   // "coh-test"
  coherenceTrace,  // "coh-trace"
  control,         // "control"
  cursor,          // "imleç"
  defaults,        // "defaults": the defaults stand-in
  disk,            // "disk"
  display,         // "görüntü"
  dravo,           // "dravo"
  exe,             // "exe"
  fs,              // "fs"
  fullScreen,      // "tam ekran"
  game,            // "oyun"
  gameController,  // "gamecontroller": the game controller stand-in
  gpu,             // "gpu"
  gpu3d,           // "gpu3d"
  hda,             // "hda"
  notification,    // "bildirim"
  notify,          // "notify": the notification centre stand-in
  openOnHost,      // "mac'te aç"
  pause,           // "duraklat"
  pci,             // "pci"
  pmu,             // "pmu"
  power,           // "power": the power stand-in
  runloop,         // "runloop": the run loop stand-in
  seamless,        // "kesintisiz"
  security,        // "güvenlik"
  sendKeys,        // "gönder"
  serialControl,   // "serial ctl"
  splash,          // "splash"
  suspend,         // "askı": the runner's suspend and resume steps
  suspendImage,    // "suspend": the machine's suspend image
  threeD,          // "3d"
  tools,           // "araçlar"
  toolsKeyboard,   // "araç-klavye"
  traceFS,         // "trace fs"
  traceGPU,        // "trace gpu"
  traceSerial,     // "trace serial"
  tray,            // "tepsi"
  uefi,            // "uefi"
  update,          // "güncelleme"
  url,             // "url"
  v5,              // "v5"
  v5Test,          // "v5-test"
  vdisplay,        // "vdisplay"
  vdisplayCopy,    // "vdisplay-copy"
  vdisplayFrame,   // "vdisplay-frame"
  vdisplayStats,   // "vdisplay-stats"
  virtioFS,        // "virtio-fs"
  window,          // "pencere"
  workspace,       // "workspace": the workspace stand-in
};
inline constexpr int logTagCount = static_cast<int>(LogTag::workspace) + 1;
std::string_view toString(LogTag tag);

class Logger {
 public:
  // Receives each whole line, newline included.
  using Sink = std::function<void(std::string_view line)>;
  // Lines at `minimum` and above go to `sink`; without one, to standard error.
  explicit Logger(Sink sink = {}, LogLevel minimum = LogLevel::debug);

  LogLevel minimum() const { return minimum_; }
  bool enabled(LogLevel level) const { return level >= minimum(); }

  // One line; a message of several lines stays together.
  void write(LogLevel level, LogTag tag, std::string_view message);
  void debug(LogTag tag, std::string_view message) { write(LogLevel::debug, tag, message); }
  void info(LogTag tag, std::string_view message) { write(LogLevel::info, tag, message); }
  void warning(LogTag tag, std::string_view message) { write(LogLevel::warning, tag, message); }
  void error(LogTag tag, std::string_view message) { write(LogLevel::error, tag, message); }
  // "[tag] message\n", or "message\n" without a tag.
  static std::string line(LogTag tag, std::string_view message);

  // The process's logger: standard error, every level.
  static Logger& process();
  // The same, held the way an object holds a logger it was given.
  static std::shared_ptr<Logger> processShared();
  // A logger that hands each line to `sink` without its newline, the form in which a caller or a
  // test that collects lines takes them.
  static std::shared_ptr<Logger> toLines(std::function<void(const std::string&)> sink);

 private:
  Sink sink_;
  const LogLevel minimum_;
  std::mutex lock_;  // one line at a time into the sink
};

// printf-style text for a log message.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shorthands on the process logger.
inline void logDebug(LogTag tag, std::string_view message) {
  Logger::process().write(LogLevel::debug, tag, message);
}
inline void logInfo(LogTag tag, std::string_view message) {
  Logger::process().write(LogLevel::info, tag, message);
}
inline void logWarning(LogTag tag, std::string_view message) {
  Logger::process().write(LogLevel::warning, tag, message);
}
inline void logError(LogTag tag, std::string_view message) {
  Logger::process().write(LogLevel::error, tag, message);
}
// A line whose text (tag included, if any) is already formed.
inline void logLine(std::string_view line) { logInfo(LogTag::none, line); }

}  // namespace base
