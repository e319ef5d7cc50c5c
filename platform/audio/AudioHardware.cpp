/*
 * Holds the process-wide device settings, the scripted failures and answers, and the list of
 * started engines. An engine reads its settings from here in start, registers with add and leaves
 * with remove; the pumps and postConfigurationChange work through that list. The recursive mutex_
 * guards this state, while the real-time observer has a lock of its own because it is called from
 * inside an engine's block. Work that waits for the watcher's thread or calls observers of the
 * notification is done without mutex_.
 */
#include "platform/audio/AudioHardware.h"

#include <algorithm>
#include <thread>

#include "platform/audio/AudioEngine.h"
#include "platform/notify/NotificationCenter.h"

namespace audio {

using Guard = std::lock_guard<std::recursive_mutex>;

// The first caller initialises both statics, so chooseSystemDevice must not call shared() on the
// same thread: that would re-enter the initialisation.
AudioHardware& AudioHardware::shared() {
  static AudioHardware hardware;
  // The system device is chosen once, as the process starts, when a server answers.
  [[maybe_unused]] static const bool chosen = hardware.chooseSystemDevice();
  return hardware;
}

AudioHardware::~AudioHardware() { dropSystemDevice(); }

bool AudioHardware::chooseSystemDevice(const std::string& server) {
  // The earlier choice goes first, so it is lost even when the new server does not answer.
  dropSystemDevice();
  if (!pulse::serverAnswers(server, 2000)) return false;
  // Created without holding the lock, which its callback needs on the way to the list of engines.
  auto watcher = std::make_unique<pulse::Watcher>(server, true, [this](bool) { postConfigurationChange(); });
  Guard g(mutex_);
  systemServer_ = server;
  watcher_ = std::move(watcher);
  return true;
}

void AudioHardware::dropSystemDevice() {
  std::unique_ptr<pulse::Watcher> watcher;
  {
    Guard g(mutex_);
    watcher = std::move(watcher_);
    systemServer_.clear();
  }
  // Joined outside the lock: the watcher's thread may be posting a change, which takes it.
  watcher.reset();
}

bool AudioHardware::systemDeviceChosen() const {
  Guard g(mutex_);
  return watcher_ != nullptr;
}

bool AudioHardware::systemDeviceAvailable() const {
  Guard g(mutex_);
  return watcher_ && watcher_->available();
}

std::string AudioHardware::systemServer() const {
  Guard g(mutex_);
  return systemServer_;
}

void AudioHardware::reset() {
  // Must precede the lock: mutex_ is recursive, so a lock held here would still be held while the
  // watcher is joined, and its thread could wait for it forever.
  dropSystemDevice();
  Guard g(mutex_);
  output_ = {};
  input_ = {};
  clock_ = nullptr;
  clocked_ = true;
  failures_ = 0;
  failureText_.clear();
  auth_ = AuthorizationStatus::notDetermined;
  answer_ = true;
  requests_ = 0;
  std::lock_guard<std::mutex> o(observerMutex_);
  observer_ = nullptr;
}

void AudioHardware::setOutputDevice(OutputDevice device) {
  Guard g(mutex_);
  output_ = std::move(device);
}

void AudioHardware::setInputDevice(InputDevice device) {
  Guard g(mutex_);
  input_ = std::move(device);
}

OutputDevice AudioHardware::outputDevice() const {
  Guard g(mutex_);
  return output_;
}

InputDevice AudioHardware::inputDevice() const {
  Guard g(mutex_);
  return input_;
}

void AudioHardware::setClock(base::Clock* clock) {
  Guard g(mutex_);
  // Kept but not owned. A device thread holds the clock's reference until it ends, so the clock
  // must outlive the engines started with it.
  clock_ = clock;
}

base::Clock& AudioHardware::clock() const {
  Guard g(mutex_);
  return clock_ ? *clock_ : base::HostClock::shared();
}

void AudioHardware::setClocked(bool clocked) {
  Guard g(mutex_);
  clocked_ = clocked;
}

bool AudioHardware::clocked() const {
  Guard g(mutex_);
  return clocked_;
}

void AudioHardware::failNextStarts(int count, std::string description) {
  Guard g(mutex_);
  failures_ = count;
  failureText_ = std::move(description);
}

std::optional<std::string> AudioHardware::takeStartFailure() {
  Guard g(mutex_);
  // After failNextStarts(2, text) two starts take the text and fail, and the third finds 0 left
  // and goes on.
  if (failures_ <= 0) return std::nullopt;
  --failures_;
  return failureText_;
}

AuthorizationStatus AudioHardware::authorizationStatus() const {
  Guard g(mutex_);
  return auth_;
}

void AudioHardware::setAuthorizationStatus(AuthorizationStatus status) {
  Guard g(mutex_);
  auth_ = status;
}

void AudioHardware::setScriptedAnswer(bool granted) {
  Guard g(mutex_);
  answer_ = granted;
}

bool AudioHardware::scriptedAnswer() const {
  Guard g(mutex_);
  return answer_;
}

int AudioHardware::accessRequests() const {
  Guard g(mutex_);
  return requests_;
}

void AudioHardware::noteAccessRequest() {
  Guard g(mutex_);
  ++requests_;
}

void AudioHardware::postConfigurationChange() {
  std::vector<AudioEngine*> engines;
  {
    Guard g(mutex_);
    // A copy, because an observer that stops its engine on this thread changes engines_ through
    // remove, which the recursive lock would not hold back.
    engines = engines_;
  }
  // Posted outside the lock: observers may stop and replace the engine synchronously.
  for (AudioEngine* e : engines) {
    notify::NotificationCenter::defaultCenter().post(kEngineConfigurationChange, e);
  }
}

void AudioHardware::setRealtimeObserver(std::function<void(bool)> observer) {
  std::lock_guard<std::mutex> g(observerMutex_);
  observer_ = std::move(observer);
}

void AudioHardware::realtime(bool entering) const {
  // Called without copying the observer, so the hook itself allocates nothing.
  std::lock_guard<std::mutex> g(observerMutex_);
  // Runs under observerMutex_, which is not recursive, so an observer must not call
  // setRealtimeObserver.
  if (observer_) observer_(entering);
}

void AudioHardware::pumpOutput(int blocks) {
  Guard g(mutex_);
  for (int i = 0; i < blocks; ++i) {
    // Engines take turns block by block: 3 blocks with two engines give 6 calls, alternating
    // between them. The lock is held throughout, so no other thread can change the list meanwhile.
    for (AudioEngine* e : engines_) e->renderOne();
  }
}

void AudioHardware::pumpInput(int blocks) {
  Guard g(mutex_);
  for (int i = 0; i < blocks; ++i) {
    // An engine started without an input returns at once and keeps its place in the list.
    for (AudioEngine* e : engines_) e->captureOne();
  }
}

void AudioHardware::add(AudioEngine* engine) {
  Guard g(mutex_);
  engines_.push_back(engine);
}

void AudioHardware::remove(AudioEngine* engine) {
  Guard g(mutex_);
  // An engine that is not listed is ignored.
  engines_.erase(std::remove(engines_.begin(), engines_.end(), engine), engines_.end());
}

int AudioHardware::startedEngines() const {
  Guard g(mutex_);
  return static_cast<int>(engines_.size());
}

namespace CaptureDevice {

AuthorizationStatus authorizationStatus() { return AudioHardware::shared().authorizationStatus(); }

void requestAccess(std::function<void(bool granted)> completion) {
  AudioHardware& hw = AudioHardware::shared();
  hw.noteAccessRequest();
  bool granted = hw.scriptedAnswer();
  // Set before the answer is queued, so the completion already finds the new status; the caller
  // sees it as soon as this function returns.
  hw.setAuthorizationStatus(granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
  // The answer comes on another thread, as the user's reply does.
  hw.answerOnItsThread([completion = std::move(completion), granted] { completion(granted); });
}

}  // namespace CaptureDevice

}  // namespace audio
