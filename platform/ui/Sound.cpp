/*
 * Records each requested sound by name, then sounds it: the beep through Qt, a named sound as
 * generated samples streamed from a serial queue. The record is touched only by the caller's
 * thread, never by the queue, so it needs no lock.
 */
#include "platform/ui/Sound.h"

#include <QApplication>
#include <cmath>
#include <numbers>

#include "base/SerialQueue.h"
#include "platform/audio/PulseAudio.h"
#include "platform/ui/Backing.h"

namespace ui {

namespace {

std::vector<std::string>& record() {
  static std::vector<std::string> names;
  return names;
}

base::SerialQueue& soundQueue() {
  static base::SerialQueue queue("ui.sound", base::QoS::userInteractive);
  return queue;
}

// "Tink": a short bright strike, two partials of a small bell dying away within 0.15 s.
std::vector<float> tink() {
  // 0.15 s at 44100 samples a second makes 6615 samples.
  const int n = int(NSSound::sampleRate * 0.15);
  std::vector<float> out(size_t(n), 0.f);
  for (int i = 0; i < n; ++i) {
    const double t = double(i) / NSSound::sampleRate;
    const double attack = std::min(1.0, t / 0.002);  // no click at the start
    const double decay = std::exp(-t / 0.03);
    const double wave = 0.7 * std::sin(2 * std::numbers::pi * 2637 * t) + 0.3 * std::sin(2 * std::numbers::pi * 5274 * t);
    // The partials' weights add up to 1, so the 0.5 keeps samples within -0.5...0.5. By the end
    // the decay is exp(-5), about 0.007, so stopping there leaves no audible step.
    out[size_t(i)] = float(0.5 * attack * decay * wave);
  }
  return out;
}

void playOnServer(std::shared_ptr<const std::vector<float>> samples, std::string name) {
  soundQueue().async([samples, name] {
    // Without a sound server the request ends here silently.
    if (!audio::pulse::serverAnswers("", 300)) return;
    std::string error;
    auto stream = audio::pulse::Stream::open("", audio::pulse::Stream::Direction::playback, NSSound::sampleRate, 1,
                                             512, name, error);
    if (stream) stream->write(samples->data(), uint32_t(samples->size()));
  });
}

}  // namespace

void NSBeep() {
  record().push_back("beep");
  ensureQtApplication();
  QApplication::beep();
}

NSSound::NSSound(std::string name, std::vector<float> samples) : name_(std::move(name)), samples_(std::move(samples)) {}

std::shared_ptr<NSSound> NSSound::soundNamed(const std::string& name) {
  if (name == "Tink") return std::shared_ptr<NSSound>(new NSSound(name, tink()));
  return nullptr;
}

bool NSSound::play() {
  record().push_back(name_);
  // The queue gets its own copy of the samples, so the sound may be destroyed while it plays. The
  // result is true once queued, whether or not a server answers.
  playOnServer(std::make_shared<const std::vector<float>>(samples_), name_);
  return true;
}

std::vector<std::string> NSSound::played() { return record(); }
void NSSound::clearPlayed() { record().clear(); }

}  // namespace ui
