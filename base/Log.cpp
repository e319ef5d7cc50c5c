#include "base/Log.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace base {

namespace {

constexpr std::array<std::string_view, logTagCount> kTagTexts = {
    "",           "acpi",          "ajan",        "kısayollar",     "uygulamalar",
    "ses",        "ses-stats",     "otomatik duraklat", "autores",  "bant",
    "pil",        "coh-test",      "coh-trace",   "control",        "imleç",
    "disk",       "görüntü",       "dravo",       "exe",            "exits",
    "fs",         "tam ekran",     "oyun",        "gpu",            "gpu3d",
    "hda",        "mmio",          "bildirim",    "notify",         "mac'te aç",
    "duraklat",   "pci",           "perf",        "pmu",            "power",
    "güvenlik",   "gönder",        "serial ctl",  "sheet",          "splash",
    "askı",       "suspend",       "3d",          "araçlar",        "araç-klavye",
    "trace gpu",  "trace net",     "trace serial", "tepsi",         "uefi",
    "güncelleme", "url",           "v5",          "v5-test",        "vdisplay",
    "vdisplay-copy", "vdisplay-frame", "vdisplay-stats", "virtio-fs", "vm",
    "pencere",    "workspace",     "kesintisiz",
};

// Whole line in one write; a short write to a pipe only continues the same line.
void writeStandardError(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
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
  return "";
}

std::string_view toString(LogTag tag) {
  auto i = static_cast<size_t>(tag);
  return i < kTagTexts.size() ? kTagTexts[i] : std::string_view();
}

std::optional<LogTag> parseLogTag(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 1; i < kTagTexts.size(); ++i) {
    if (kTagTexts[i] == text) return static_cast<LogTag>(i);
  }
  return std::nullopt;
}

Logger::Logger(Sink sink, LogLevel minimum) : sink_(std::move(sink)), minimum_(minimum) {}

std::string Logger::line(LogTag tag, std::string_view message) {
  std::string out;
  std::string_view text = toString(tag);
  out.reserve(text.size() + message.size() + 4);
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
  std::lock_guard<std::mutex> guard(lock_);
  if (sink_) {
    sink_(text);
  } else {
    writeStandardError(text);
  }
}

Logger& Logger::process() {
  // Never destroyed: threads still log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace base
