/*
 * Talks to a PulseAudio server in two ways. The probe and the watcher each drive an asynchronous
 * context on a private main loop in short slices, while streams go through the blocking simple API
 * on a connection of their own. The probe makes one attempt and drops it; the watcher repeats
 * attempts on its thread, holds the one that succeeds and reports changes through its callback. An
 * empty server string becomes null everywhere, which leaves the lookup to libpulse.
 */
#include "platform/audio/PulseAudio.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

#include <chrono>

#include "base/Thread.h"

namespace audio::pulse {

namespace {

const char* serverOrNull(const std::string& server) { return server.empty() ? nullptr : server.c_str(); }

// One connection attempt on a private main loop; the context stays for the caller.
struct Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  explicit Connection(const std::string& server) {
    loop = pa_mainloop_new();
    if (!loop) return;
    context = pa_context_new(pa_mainloop_get_api(loop), "kelto");
    if (!context) return;
    // A failed connect leaves context null, so state() reports PA_CONTEXT_FAILED and waiting loops
    // end at once instead of running to their deadline.
    if (pa_context_connect(context, serverOrNull(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      pa_context_unref(context);
      context = nullptr;
    }
  }
  ~Connection() {
    // The context goes before the loop, because it still uses the loop's API while it disconnects.
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context_state_t state() const { return context ? pa_context_get_state(context) : PA_CONTEXT_FAILED; }
  // Runs the loop for at most `ms` milliseconds, in slices so a stop request is seen.
  void iterate(int ms) {
    if (!loop) return;
    // The timeout is in microseconds, so 20 ms is passed as 20000. Prepare, poll and dispatch must
    // run in this order; the poll returns early when there is activity.
    if (pa_mainloop_prepare(loop, ms * 1000) < 0) return;
    if (pa_mainloop_poll(loop) < 0) return;
    pa_mainloop_dispatch(loop);
  }
};

bool settled(pa_context_state_t s) {
  return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

bool serverAnswers(const std::string& server, int timeoutMs) {
  Connection c(server);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!settled(c.state()) && std::chrono::steady_clock::now() < deadline) c.iterate(20);
  return c.state() == PA_CONTEXT_READY;
}

std::unique_ptr<Stream> Stream::open(const std::string& server, Direction direction, double sampleRate,
                                     uint32_t channels, uint32_t blockFrames, const std::string& name,
                                     std::string& error) {
  pa_sample_spec spec;
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = static_cast<uint32_t>(sampleRate);
  spec.channels = static_cast<uint8_t>(channels);
  if (!pa_sample_spec_valid(&spec)) {
    error = "unsupported format";
    return nullptr;
  }
  // Four bytes per float32 sample: 256 stereo frames make 2048 bytes, and the target queue of four
  // blocks is then 8192 bytes, about 21 ms at 48 kHz.
  const uint32_t blockBytes = blockFrames * channels * 4;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // A few blocks queued on the server: enough to ride out scheduling, little enough latency.
  attr.tlength = blockBytes * 4;
  // The value -1 leaves the choice to the server, here and for maxlength.
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = blockBytes;
  attr.fragsize = blockBytes;
  int err = 0;
  pa_simple* s = pa_simple_new(serverOrNull(server), "kelto",
                               direction == Direction::playback ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD, nullptr,
                               name.c_str(), &spec, nullptr, &attr, &err);
  if (!s) {
    error = pa_strerror(err);
    return nullptr;
  }
  std::unique_ptr<Stream> stream(new Stream);
  stream->simple_ = s;
  stream->channels_ = channels;
  return stream;
}

Stream::~Stream() {
  if (simple_) pa_simple_free(simple_);
}

bool Stream::write(const float* interleaved, uint32_t frames) {
  int err = 0;
  // frames is widened first so the byte count is computed in size_t.
  return pa_simple_write(simple_, interleaved, size_t{frames} * channels_ * 4, &err) == 0;
}

bool Stream::read(float* interleaved, uint32_t frames) {
  int err = 0;
  return pa_simple_read(simple_, interleaved, size_t{frames} * channels_ * 4, &err) == 0;
}

Watcher::Watcher(std::string server, bool availableAtStart, std::function<void(bool)> changed)
    : server_(std::move(server)), changed_(std::move(changed)), available_(availableAtStart) {
  thread_ = base::startThread("audio.pulse-watch", base::QoS::utility, [this] { run(); });
}

// The flag is polled between slices, so the join normally waits for a slice of about 50 ms, plus
// any callback in progress, which runs on this same thread.
Watcher::~Watcher() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
  constexpr int kSliceMs = 50;
  constexpr int kRetryMs = 200;
  while (!stopping_) {
    auto c = std::make_unique<Connection>(server_);
    while (!stopping_ && !settled(c->state())) c->iterate(kSliceMs);
    bool up = c->state() == PA_CONTEXT_READY;
    // The result of a fresh attempt is compared with the last known state, so repeated failures
    // report once. A broken connection is reported after the next attempt has failed.
    if (up != available_.exchange(up) && changed_) changed_(up);
    if (!up) {
      // The failed connection is released before the pause, which is cut into 50 ms steps so that
      // stopping need not wait the full 200 ms.
      c.reset();
      for (int waited = 0; waited < kRetryMs && !stopping_; waited += kSliceMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      continue;
    }
    // Connected: wait for the connection to break.
    while (!stopping_ && c->state() == PA_CONTEXT_READY) c->iterate(kSliceMs);
  }
}

}  // namespace audio::pulse
