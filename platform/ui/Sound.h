#pragma once
// The system's alert sounds: the beep and the named system sounds. On this host the beep is the
// X bell (through the toolkit; nothing sounds without a display), and a named sound is a short
// tone made in code and played on the sound server's default sink when one answers (the
// audio layer's PulseAudio stream, on a queue of its own so the main thread never waits for
// it). Every sound asked for is recorded in order, so tests can see each one.
//
// Main thread only; the playing happens on the queue "ui.sound".
#include <memory>
#include <string>
#include <vector>

namespace ui {

void NSBeep();

class NSSound {
 public:
  // The named system sound, or none for a name the system has no sound of.
  static std::shared_ptr<NSSound> soundNamed(const std::string& name);
  const std::string& name() const { return name_; }
  // Starts playing and returns at once; true when it was started.
  bool play();
  // The sound's mono samples at sampleRate, in -1...1 (what play() sends; tests read them).
  static constexpr double sampleRate = 44100;
  const std::vector<float>& samples() const { return samples_; }

  // What was sounded since the start (or the last clear): "beep" for NSBeep, else the
  // sound's name. Tests read and clear it.
  static std::vector<std::string> played();
  static void clearPlayed();

 private:
  NSSound(std::string name, std::vector<float> samples);
  std::string name_;
  std::vector<float> samples_;
};

}  // namespace ui
