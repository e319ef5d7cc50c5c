#pragma once
// The stand-in's "hardware": the output and input devices the engines play to and record from,
// scripted engine start failures, the microphone authorisation and its scripted answer, the
// manual configuration-change notification, and a hook around every real-time block.
//
// Output device: a clocked render thread pulls device-sized blocks from a started engine's
// source node and writes them to a WAV sink (float32). Input device: blocks of a WAV file (looped)
// or of a generator at the device's rate and channel count go to a started engine's sink node.
// With `clocked` false no thread runs and a test pumps blocks itself (pumpOutput/pumpInput).
//
// The system device: when a PulseAudio server answers as the process starts, it is chosen; while
// it is there, engines that start play to its default sink and record from its default source
// (the device threads then run at the server's pace, clocked or not). When it goes away a started
// engine falls back to the devices above and the configuration change is posted; when it comes
// back the change is posted again, so owners restart their engines on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "platform/audio/AudioFormat.h"
#include "platform/audio/PulseAudio.h"

namespace audio {

class AudioEngine;

// The notification an engine posts when its device configuration changes; the object is the
// engine.
inline constexpr const char* kEngineConfigurationChange = "AVAudioEngineConfigurationChange";

enum class AuthorizationStatus { notDetermined, restricted, denied, authorized };

struct OutputDevice {
  double sampleRate = 48000;
  uint32_t channels = 2;
  uint32_t blockFrames = 512;
  std::string wavPath;  // empty: blocks are rendered and dropped
};

struct InputDevice {
  double sampleRate = 48000;  // 0: no input device
  uint32_t channels = 1;      // 0: no input device
  uint32_t blockFrames = 512;
  std::string wavPath;  // looped when set
  // Sample of a channel at a frame index; used when no WAV file is set (silence when neither).
  std::function<float(uint64_t frame, uint32_t channel)> generator;
};

class AudioHardware {
 public:
  static AudioHardware& shared();
  ~AudioHardware();

  // Back to the defaults: host clock, clocked threads, no failures, not determined, no engines,
  // no system device.
  void reset();

  // Chooses the PulseAudio server at `server` ("unix:/path"; empty: libpulse's default lookup)
  // when it answers; false (and no system device) otherwise.
  bool chooseSystemDevice(const std::string& server = "");
  void dropSystemDevice();
  // Chosen at all (tests read it), and chosen and there now.
  bool systemDeviceChosen() const;
  bool systemDeviceAvailable() const;
  std::string systemServer() const;

  // The devices, clock, failures, answers, observer, pumps and counts below are the tests'
  // controls of the stand-in; the system itself only starts engines and reads the defaults.
  void setOutputDevice(OutputDevice device);
  void setInputDevice(InputDevice device);
  OutputDevice outputDevice() const;
  InputDevice inputDevice() const;
  // The clock that paces the device threads (the host clock by default).
  void setClock(base::Clock* clock);
  base::Clock& clock() const;
  // Whether started engines get device threads; false lets a test pump.
  void setClocked(bool clocked);
  bool clocked() const;

  // The next `count` engine starts fail with this description.
  void failNextStarts(int count, std::string description);
  // Consumes one scripted failure; its description, or none.
  std::optional<std::string> takeStartFailure();

  AuthorizationStatus authorizationStatus() const;
  void setAuthorizationStatus(AuthorizationStatus status);
  // The user's answer to the next request (granted or refused).
  void setScriptedAnswer(bool granted);
  bool scriptedAnswer() const;
  int accessRequests() const;
  void noteAccessRequest();
  // Runs the answer to an access request on the hardware's answer thread.
  void answerOnItsThread(std::function<void()> answer) { answers_.async(std::move(answer)); }

  // Posts the configuration-change notification for every started engine.
  void postConfigurationChange();

  // Called on the real-time thread just before (true) and after (false) every render or capture
  // block; tests count allocations between the two.
  void setRealtimeObserver(std::function<void(bool entering)> observer);
  void realtime(bool entering) const;

  // Pull `blocks` device blocks from every started engine (for tests with clocked false).
  void pumpOutput(int blocks);
  void pumpInput(int blocks);

  // Engines register while started.
  void add(AudioEngine* engine);
  void remove(AudioEngine* engine);
  int startedEngines() const;

 private:
  // Recursive: a pumped block calls realtime() while the pump holds the lock.
  mutable std::recursive_mutex mutex_;
  OutputDevice output_;
  InputDevice input_;
  base::Clock* clock_ = nullptr;
  bool clocked_ = true;
  int failures_ = 0;
  std::string failureText_;
  AuthorizationStatus auth_ = AuthorizationStatus::notDetermined;
  bool answer_ = true;
  int requests_ = 0;
  // Innermost: taken inside an engine's block lock.
  mutable std::mutex observerMutex_;
  std::function<void(bool)> observer_;
  std::vector<AudioEngine*> engines_;
  std::string systemServer_;
  std::unique_ptr<pulse::Watcher> watcher_;
  // Delivers the answers to access requests; last, so that it is joined before the rest goes.
  base::SerialQueue answers_{"audio.access"};
};

// Microphone authorisation for audio capture.
namespace CaptureDevice {
AuthorizationStatus authorizationStatus();
// Asks the user; the answer (the scripted one) arrives on another thread and becomes the status.
void requestAccess(std::function<void(bool granted)> completion);
}  // namespace CaptureDevice

}  // namespace audio
