/*
 * Turns a level, a tag and a message into one finished line and hands it to a sink or to standard
 * error. Logger::write drops lines below the minimum, builds the text through Logger::line before
 * taking the lock, and delivers it while holding the lock. Tag texts come from a table indexed by
 * the enumeration value, with its size and order checked at compile time.
 */
#include "base/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <utility>

namespace base {

namespace {

// In enumeration order (checked below), so that a tag's text is one index away.
constexpr std::pair<LogTag, std::string_view> kTags[] = {
    {LogTag::none, ""},
    {LogTag::acpi, "acpi"},
    {LogTag::agent, "ajan"},
    {LogTag::apps, "uygulamalar"},
    {LogTag::appShims, "kısayollar"},
    {LogTag::audio, "ses"},
    {LogTag::autoPause, "otomatik duraklat"},
    {LogTag::autoResize, "autores"},
    {LogTag::band, "bant"},
    {LogTag::battery, "pil"},
    {LogTag::coherenceTest, "coh-test"},
    {LogTag::coherenceTrace, "coh-trace"},
    {LogTag::control, "control"},
    {LogTag::cursor, "imleç"},
    {LogTag::defaults, "defaults"},
    {LogTag::disk, "disk"},
    {LogTag::display, "görüntü"},
    {LogTag::dravo, "dravo"},
    {LogTag::exe, "exe"},
    {LogTag::fs, "fs"},
    {LogTag::fullScreen, "tam ekran"},
    {LogTag::game, "oyun"},
    {LogTag::gameController, "gamecontroller"},
    {LogTag::gpu, "gpu"},
    {LogTag::gpu3d, "gpu3d"},
    {LogTag::hda, "hda"},
    {LogTag::notification, "bildirim"},
    {LogTag::notify, "notify"},
    {LogTag::openOnHost, "mac'te aç"},
    {LogTag::pause, "duraklat"},
    {LogTag::pci, "pci"},
    {LogTag::pmu, "pmu"},
    {LogTag::power, "power"},
    {LogTag::runloop, "runloop"},
    {LogTag::seamless, "kesintisiz"},
    {LogTag::security, "güvenlik"},
    {LogTag::sendKeys, "gönder"},
    {LogTag::serialControl, "serial ctl"},
    {LogTag::splash, "splash"},
    {LogTag::suspend, "askı"},
    {LogTag::suspendImage, "suspend"},
    {LogTag::threeD, "3d"},
    {LogTag::tools, "araçlar"},
    {LogTag::toolsKeyboard, "araç-klavye"},
    {LogTag::traceFS, "trace fs"},
    {LogTag::traceGPU, "trace gpu"},
    {LogTag::traceSerial, "trace serial"},
    {LogTag::tray, "tepsi"},
    {LogTag::uefi, "uefi"},
    {LogTag::update, "güncelleme"},
    {LogTag::url, "url"},
    {LogTag::v5, "v5"},
    {LogTag::v5Test, "v5-test"},
    {LogTag::vdisplay, "vdisplay"},
    {LogTag::vdisplayCopy, "vdisplay-copy"},
    {LogTag::vdisplayFrame, "vdisplay-frame"},
    {LogTag::vdisplayStats, "vdisplay-stats"},
    {LogTag::virtioFS, "virtio-fs"},
    {LogTag::window, "pencere"},
    {LogTag::workspace, "workspace"},
};
// logTagCount is derived from the enumerator workspace, so a tag inserted before it without a row
// here stops the build; a tag placed after it needs that constant changed as well.
static_assert(std::size(kTags) == logTagCount);

// The size check alone would let two swapped rows through, and each of their tags would then print
// the other's text.
constexpr bool inOrder() {
  for (size_t i = 0; i < std::size(kTags); ++i) {
    if (static_cast<size_t>(kTags[i].first) != i) return false;
  }
  return true;
}
static_assert(inOrder(), "kTags must follow the order of LogTag");

// Whole line in one write; a short write to a pipe only continues the same line.
void writeStandardError(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Any other error gives up the rest of the line, so a lasting failure cannot keep this loop
    // running.
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string_view toString(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
  }
  // Reached only by a value outside the four levels.
  return "";
}

std::string_view toString(LogTag tag) {
  auto i = static_cast<size_t>(tag);
  return i < std::size(kTags) ? kTags[i].second : std::string_view();
}

Logger::Logger(Sink sink, LogLevel minimum) : sink_(std::move(sink)), minimum_(minimum) {}

std::string Logger::line(LogTag tag, std::string_view message) {
  std::string out;
  std::string_view text = toString(tag);
  // The 4 is room for "[", "] " and the newline.
  out.reserve(text.size() + message.size() + 4);
  // Decided by the tag, not by its text: disk with "full" gives "[disk] full" and a newline, while
  // a value outside the table has an empty text and still gets its brackets.
  if (tag != LogTag::none) {
    out += '[';
    out += text;
    out += "] ";
  }
  out += message;
  out += '\n';
  return out;
}

void Logger::write(LogLevel level, LogTag tag, std::string_view message) {
  if (!enabled(level)) return;
  const std::string text = line(tag, message);
  // The sink runs with this lock held and the mutex is not recursive, so a sink must not write to
  // the same Logger.
  std::lock_guard<std::mutex> guard(lock_);
  if (sink_) {
    sink_(text);
  } else {
    writeStandardError(text);
  }
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  // The measuring pass uses up args, so the pass that writes needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out;
  // An empty result and a formatting error both return an empty string.
  if (n > 0) {
    // vsnprintf also writes a terminator, which n does not count: "%d" with 42 gives n = 2, a
    // buffer of 3, then a trim back to 2.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

Logger& Logger::process() {
  // Never destroyed: threads still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

// The aliasing constructor pairs an empty owner with the logger's address, so dropping the last
// copy deletes nothing.
std::shared_ptr<Logger> Logger::processShared() {
  // Not owned: the process's logger outlives every holder.
  return std::shared_ptr<Logger>(std::shared_ptr<Logger>(), &process());
}

std::shared_ptr<Logger> Logger::toLines(std::function<void(const std::string&)> sink) {
  // The wrapper itself is never empty, so an empty `sink` does not fall back to standard error:
  // calling it throws std::bad_function_call.
  return std::make_shared<Logger>([sink = std::move(sink)](std::string_view line) {
    // Removes just the newline that Logger::line added; one that ended the message itself stays.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    sink(std::string(line));
  });
}

}  // namespace base
