#pragma once
// The sound server as the system device: a probe that asks whether a PulseAudio server (or
// PipeWire's PulseAudio service) answers, blocking playback and record streams of float32
// interleaved frames, and a watcher that reports the server going away and coming back.
// Nothing here starts a server: connections never autospawn one.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

struct pa_simple;

namespace audio::pulse {

// `server` is a PulseAudio server string ("unix:/path"); empty asks libpulse's own lookup
// (PULSE_SERVER, the user's runtime folder).
bool serverAnswers(const std::string& server, int timeoutMs);

// One stream on the server's default sink or source.
class Stream {
 public:
  enum class Direction { playback, record };
  // Nothing (with `error` set) when the server refuses or does not answer.
  static std::unique_ptr<Stream> open(const std::string& server, Direction direction, double sampleRate,
                                      uint32_t channels, uint32_t blockFrames, const std::string& name,
                                      std::string& error);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Blocks until the server has room (playback) or data (record). False once the connection is
  // gone; the stream is useless after that.
  bool write(const float* interleaved, uint32_t frames);
  bool read(float* interleaved, uint32_t frames);

 private:
  Stream() = default;
  pa_simple* simple_ = nullptr;
  uint32_t channels_ = 0;
};

// A thread holding a connection to the server: calls `changed(available)` when the connection
// breaks and when it is made again. The first state is the probe's and is not reported.
class Watcher {
 public:
  Watcher(std::string server, bool availableAtStart, std::function<void(bool available)> changed);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  bool available() const { return available_.load(); }

 private:
  void run();
  std::string server_;
  std::function<void(bool)> changed_;
  std::atomic<bool> available_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace audio::pulse
