#pragma once
// The typing half of the keyboard tools installer: with the guest agent absent, opens the
// Windows Run dialog with Windows+R, checks on screen that it came up, types a one-line
// PowerShell command that runs the set-up script of the tools CD (as Alt+keypad codes, so the
// guest's keyboard layout does not matter), submits it elevated with Ctrl+Shift+Enter and accepts
// the elevation prompt from the keyboard. The user's own input stops it between steps
// (`abortFlag`).
//
// `run` runs on the installer's serial queue and sleeps that thread for its pauses. The guest is
// reached only through `Guest`, whose calls the runner makes synchronous hops to the main queue.
// The main thread only hands over the picture it shows; reducing it to a 320-pixel sample is
// done here, on the queue, so a check never costs the main thread more than taking a reference.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/graphics/CGImage.h"
#include "vmm/integration/ToolsKeyboardInstall.h"
#include "vmm/integration/ToolsScreenProbe.h"

namespace pivla {

class GuestView;

class ToolsKeyboardSequence {
 public:
  struct Outcome {
    bool submitted = false;
    bool uac = false;        // submitted: the elevation prompt was seen and accepted
    std::string reason;      // failed: why
    static Outcome failed(std::string reason) { return {false, false, std::move(reason)}; }
    static Outcome sent(bool uac) { return {true, uac, {}}; }
    bool operator==(const Outcome&) const = default;
  };

  // The guest as the sequence reaches it; the runner's calls hop synchronously to the main queue.
  class Guest {
   public:
    virtual ~Guest() = default;
    virtual void sendKey(uint16_t code, bool down) = 0;
    // NumLock of the USB keyboard: absent while the guest has not written its LEDs.
    virtual std::optional<bool> readNumLock() = 0;
    // The picture the guest view shows now, absent before the first frame.
    virtual std::shared_ptr<const graphics::CGImage> picture() = 0;
  };

  static constexpr int keyPauseMs = 8;
  static constexpr int runCheckMs = 400, runChecks = 10;
  static constexpr int numLockReadMs = 300;
  static constexpr int beforeSubmitMs = 300;
  static constexpr int uacCheckMs = 500, uacChecks = 20;
  static constexpr int uacAcceptMs = 700;

  // `guest` outlives the sequence; `sleep` makes its pauses (default: sleeping the thread).
  explicit ToolsKeyboardSequence(Guest& guest, std::function<void(int ms)> sleep = nullptr);

  Outcome run(std::optional<bool> numLock, bool gpu);

  // Set from the main thread; read between steps.
  std::atomic<bool> abortFlag{false};

  // A picture reduced to 320 pixels wide (height in proportion, at least 1), each sample pixel
  // the mean of the picture's pixels it covers, as red, green, blue and an ignored byte.
  // A picture far taller than wide (the guest chooses its mode) gives no sample rather than one
  // of gigabytes: at most `maxSampleHeight` rows, four times the width.
  static std::optional<davoz::ToolsScreenSample> sample(const graphics::CGImage& image);
  static constexpr int maxSampleHeight = 4 * davoz::ToolsScreenProbe::sampleWidth;

  // The guest view's picture for `Guest::picture` (main thread): the stashed frame while
  // presentation is suspended, else what the frame view shows.
  static std::shared_ptr<const graphics::CGImage> pictureOf(GuestView& view);

 private:
  std::optional<davoz::ToolsScreenSample> capture();
  // False when stopped by the abort flag (only with stopOnAbort).
  bool play(const davoz::ToolsKeyboardInstall::Steps& steps, bool stopOnAbort);
  void releaseModifiers();
  // Lets go of every key the sequence pressed and has not released yet.
  void releaseHeld();

  Guest& guest_;
  std::function<void(int ms)> sleep_;
  std::set<uint16_t> held_;  // keys this sequence pressed and has not released
};

}  // namespace pivla
