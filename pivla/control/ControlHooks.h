#pragma once
// The runner's reach into the parts that live elsewhere (the guest agent bridge, guest execution,
// the window, seamless mode, game mode and guest integrations). The run's session owns one table
// and hands it to the control pipe, suspend and the resume check, and to each part that fills
// its entries: a plain closure that the owning component installs once it exists. An empty hook
// means the component is absent, and the caller then does what it does without it (usually
// nothing, or "no agent").
//
// Threads: the hooks are installed before the control pipe and the notification observers start
// and are not changed afterwards. Each hook says where it is called from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vmm/display/SuspendDisplayState.h"

namespace pivla {

struct ControlHooks {
  // --- Guest agent bridge (any thread; the bridge takes its own locks) ---
  // The agent connection is ready.
  std::function<bool()> agentReady;
  // The guest's protocol version, when known.
  std::function<std::optional<int>()> agentGuestVersion;
  // Sends the agent message "launch" with an empty target and this file; whether it was sent.
  std::function<bool(const std::string& file)> agentLaunch;
  // Asks the guest for a display mode; whether the request was sent.
  std::function<bool(int width, int height, std::optional<int> dpi)> requestDisplay;
  // Messages received so far on the agent session.
  std::function<uint64_t()> agentReceivedCount;
  // Sends a ping with this sequence number.
  std::function<void(int64_t sequence)> agentPing;
  // After a resume: re-attaches the session for this protocol version; whether the port was open.
  std::function<bool(int guestVersion)> agentResumeAfterSuspend;
  // Synchronises the guest clock through the agent.
  std::function<void()> agentSyncClock;

  // --- Guest execution and screenshots (listener thread; they move to their own queues) ---
  std::function<void(const std::string& path)> screenshot;
  std::function<void(const std::string& requestPath)> exec;

  // --- Guest tools (main queue) ---
  // Installs the tools and writes the record to the path when done.
  std::function<void(const std::string& path)> toolsInstall;
  // Probes the tools state and writes the record to the path.
  std::function<void(const std::string& path)> toolsStatus;
  // A manual pre-update snapshot request (the update guard counts the sequence).
  std::function<void()> updateGuardManual;

  // --- Test and control commands of the integrations (main queue; the whole token list) ---
  std::function<void(const std::vector<std::string>& tokens)> notif;
  std::function<void(const std::vector<std::string>& tokens)> tray;
  std::function<void(const std::vector<std::string>& tokens)> game;
  // Game mode is on (main queue).
  std::function<bool()> gameModeActive;

  // The host screen's native size in pixels, when known (the window platform; asked once at start).
  std::function<std::optional<std::pair<int, int>>()> hostMainScreenPixelSize;

  // --- Window (main queue; absent without a window) ---
  std::function<void(int width, int height)> windowContentSize;
  std::function<void(const std::string& mode)> viewMode;  // "actual" or "fit"
  std::function<void(bool captured)> setCaptured;
  std::function<void(const std::string& quality)> displayQuality;  // a DisplayQuality raw value
  std::function<void(bool reduce)> reduceEffects;
  std::function<void(const std::string& scale)> fullScreenScale;  // a parsed FullScreenScale text
  // The one-line cursor report; with a path the cursor image goes there too.
  std::function<std::string(const std::optional<std::string>& path)> cursorReport;
  std::function<void(const std::string& action)> application;  // "hide", "unhide", "front"
  // Clicks the tools overlay's hide button; the log line, or nothing when there is no button.
  std::function<std::optional<std::string>()> toolsOverlayClickHide;
  // Shows (or replaces) the resume warning banner with this text (main queue).
  std::function<void(const std::string& message)> resumeWarningBanner;
  // The window's state for a suspend image (main thread).
  std::function<std::optional<davoz::SuspendDisplayState>()> suspendDisplayState;

  // --- Seamless mode (main queue; the whole token list after "coh", already checked) ---
  std::function<void(const std::vector<std::string>& subcommand)> coherence;
};

}  // namespace pivla
