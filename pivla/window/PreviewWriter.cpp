/*
 * Writes offered frames to a PNG file at a limited rate. An offer stores a closure under the lock
 * and then either queues a write at once or arranges one deferred write, which takes the newest
 * closure when it fires. Closures are called on the serial queue with the lock released, so a slow
 * picture doesn't block other offers. The result is scaled, encoded and moved into place by
 * rename.
 */
#include "pivla/window/PreviewWriter.h"
#include "pivla/window/GuestWindow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/Loop.h"
#include "vmm/machine/HVPerf.h"

namespace pivla {


namespace {

// write may take only part of the bytes, so the rest is tried again, as is a call interrupted by a
// signal. A return of 0 counts as failure, which prevents an endless loop.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(size_t(n));
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodePNG(const graphics::CGImage& image) {
  auto dest = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
  if (!dest) return std::nullopt;
  dest->addImage(graphics::CGImage::create(image.width(), image.height(), image.bytesPerRow(), image.layout(),
                                           image.pixels()));
  if (!dest->finalize()) return std::nullopt;
  return dest->data();
}

bool writeFileReplacing(const std::string& path, std::span<const uint8_t> bytes) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return false;
  // The temporary file sits in the target's directory because rename can't cross file systems. For
  // "/x/y.png" and process 123 it is "/x/.y.png.123.tmp".
  const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of this process id (or a planted link): removed, never followed.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), flags, 0600);
  }
  if (fd < 0) return false;
  const bool written = writeAll(fd, bytes);
  // Closed even when the write failed, so the descriptor isn't leaked. The result counts because
  // some file systems report write errors only at close.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

PreviewWriter::PreviewWriter(std::string path, int maxWidth, double interval, davoz::HVPerf::Counters* perf)
    : path_(std::move(path)),
      maxWidth_(maxWidth),
      interval_(interval),
      perf_(perf),
      queue_(runloop::DispatchQueue::makeSerial("pivla.preview", base::QoS::utility)) {}

std::unique_ptr<PreviewWriter> PreviewWriter::fromValue(const std::optional<std::string>& value, int maxWidth,
                                                        double interval, davoz::HVPerf::Counters* perf) {
  if (!value || value->empty()) return nullptr;
  return std::make_unique<PreviewWriter>(*value, maxWidth, interval, perf);
}

double PreviewWriter::now() const { return double(runloop::Loop::current()->now()) / 1e9; }

void PreviewWriter::setSuppressed(bool suppressed) {
  std::lock_guard<std::mutex> guard(lock_);
  suppressed_ = suppressed;
}

bool PreviewWriter::suppressed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return suppressed_;
}

// With an interval of 2 s, an offer at 0 is written at once, one at 0.5 arranges a deferred write
// 1.5 s later, and further offers until then only replace latest_. While suppressed, an offer is
// dropped and latest_ keeps the earlier frame.
void PreviewWriter::offer(FrameSource source) {
  const double t = now();
  std::unique_lock<std::mutex> guard(lock_);
  if (suppressed_) return;
  latest_ = source;
  dirty_ = true;
  if (!busy_ && t - lastWrite_ >= interval_) {
    busy_ = true;
    // Taken when the write is queued, so the interval runs from start to start and doesn't grow
    // with the encoding time.
    lastWrite_ = t;
    dirty_ = false;
    guard.unlock();
    queue_->async([this, source] {
      davoz::HVPerf::measure(perf_, &davoz::HVPerf::Counters::preview, [&] {
        if (auto image = source()) write(*image);
      });
      std::lock_guard<std::mutex> g(lock_);
      busy_ = false;
    });
    return;
  }
  if (!deferred_) {
    deferred_ = true;
    // The lower bound matters when a write outlasts the interval: 2.5 s into a write with a 2 s
    // interval the difference is -0.5, and the delay becomes 0.05.
    const double delay = std::max(interval_ - (t - lastWrite_), 0.05);
    queue_->asyncAfter(delay, [this] { fireDeferred(); });
  }
}

void PreviewWriter::fireDeferred() {
  FrameSource source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cleared before the early return, so a later offer can arrange another deferred write even if
    // this one has nothing to do.
    deferred_ = false;
    if (!dirty_ || suppressed_ || !latest_) return;
    dirty_ = false;
    lastWrite_ = now();
    source = latest_;
  }
  davoz::HVPerf::measure(perf_, &davoz::HVPerf::Counters::preview, [&] {
    if (auto image = source()) write(*image);
  });
}

void PreviewWriter::flush() {
  FrameSource source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    source = latest_;
  }
  if (!source) return;
  // The queue is serial, so this runs after the writes already queued and returns when the file is
  // done. Called on that same queue, it would wait for itself.
  queue_->sync([this, &source] {
    davoz::HVPerf::measure(perf_, &davoz::HVPerf::Counters::preview, [&] {
      if (auto image = source()) write(*image);
    });
  });
}

// For a limit of 480, 1920 × 1080 scales by 0.25 to 480 × 270. The inner max avoids dividing by
// zero for a width of 0, and the outer ones keep a very flat picture from rounding to a height of
// 0.
std::pair<int, int> PreviewWriter::targetSize(int width, int height, int maxWidth) {
  const double scale = std::min(1.0, double(maxWidth) / double(std::max(width, 1)));
  const int w = std::max(1, int(std::round(scale * width)));
  const int h = std::max(1, int(std::round(scale * height)));
  return {w, h};
}

void PreviewWriter::write(const graphics::CGImage& image) {
  auto [w, h] = targetSize(image.width(), image.height(), maxWidth_);
  std::shared_ptr<const graphics::CGImage> scaled;
  if (w == image.width() && h == image.height()) {
    scaled = graphics::CGImage::create(image.width(), image.height(), image.bytesPerRow(),
                                       graphics::PixelLayout::bgrx, image.pixels());
  } else {
    auto context = graphics::CGBitmapContext::create(w, h, graphics::PixelLayout::bgrx);
    if (!context) return;
    context->setInterpolationQuality(graphics::CGInterpolationQuality::medium);
    context->drawImage(image, CGRect(0, 0, w, h));
    scaled = context->makeImage();
  }
  if (!scaled) return;
  auto png = encodePNG(*scaled);
  if (!png) return;
  // The result is dropped: after a failure the previous file stays until a later write succeeds.
  writeFileReplacing(path_, *png);
}

}  // namespace pivla
