#pragma once
// What the seamless start needs of the runner around it: the seamless-mode controller (its
// state, start and stop), the runner window's controller (the VM window, its view and its
// overlay coordinator), the agent session and a few system settings. The runner fills it from
// its real objects when it installs the seamless start; tests fill it with recording doubles.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pivla/seamless/start/HiddenWindowKeeper.h"
#include "platform/geometry/CGGeometry.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/seamless/CoherenceStartup.h"

namespace ui {
class NSObject;
class NSView;
class NSWindow;
}  // namespace ui

namespace pivla::seamless {

using ExitReason = davoz::CoherenceStartup::ExitReason;

// In-process notifications the seamless start observes.
inline constexpr const char* kAgentConnected = "pivla.agentConnected";
inline constexpr const char* kUserSessionStarted = "pivla.userSessionStarted";
inline constexpr const char* kAgentDisconnected = "pivla.agentDisconnected";
inline constexpr const char* kCoherenceChanged = "pivla.coherenceChanged";
inline constexpr const char* kGuestShuttingDown = "pivla.guestShuttingDown";

// A banner as the overlay coordinator shows it: a warning with a symbol, a text, a tooltip and
// its buttons in order.
struct BannerSpec {
  enum class Style { push, secondary, link, close };
  struct Button {
    std::string title;
    Style style = Style::push;
    std::function<void()> action;
  };
  std::string symbol;
  std::string text;
  std::string tooltip;
  bool warning = true;
  std::vector<Button> buttons;
};

struct SeamlessStartHost {
  // The seamless-mode controller.
  struct Controller {
    std::function<bool()> active;
    std::function<bool()> starting;
    std::function<std::optional<ExitReason>()> lastExitReason;
    std::function<void()> start;
    std::function<void(ExitReason reason, bool notifyGuest)> stop;
    // The controller asks this before it shows the VM window after an agent loss.
    std::function<void(std::weak_ptr<const HiddenWindowKeeper>)> setKeepWindowHiddenOnAgentLoss;
    // Takes the failure banner the controller shows (if any) away through the coordinator.
    std::function<void()> removeFailureBanner;
    // The controller keeps the saved presentation options while a guest application fills the
    // screen.
    std::function<bool()> holdsSavedPresentation;
  } controller;

  // The runner window's controller.
  struct Window {
    std::function<std::shared_ptr<ui::NSWindow>()> vmWindow;
    std::function<std::string()> vmName;
    // The object that answers the VM window's menu actions.
    std::function<std::shared_ptr<ui::NSObject>()> menuTarget;
    // Makes the guest view the VM window's first responder.
    std::function<void()> focusGuestView;
    std::function<void(bool resetRestore)> applyViewMode;
    // Schedules an automatic guest resolution with the reason of a user display setting.
    std::function<void()> scheduleUserDisplayResolution;
    std::function<void()> startToolsInstall;
  } window;

  // The VM window's overlay coordinator; `exists` false when none is installed.
  struct Overlay {
    std::function<bool()> exists;
    std::function<std::shared_ptr<ui::NSView>(const BannerSpec&)> makeBanner;
    std::function<void(const std::shared_ptr<ui::NSView>&)> addBanner;
    std::function<void(const std::shared_ptr<ui::NSView>&)> removeBanner;
  } overlay;

  // The shared agent bridge and its session.
  struct Agent {
    bool bridge = false;
    std::function<bool()> ready;
    std::function<std::optional<int64_t>()> guestVersion;
  } agent;

  // The runner's display quality (changes at run time).
  std::function<davoz::DisplayQuality()> displayQuality;
  // Whether a disk image already holds a partition table (a Windows set-up is over).
  std::function<bool(const std::string& path)> diskPartitioned;
  // The no-activate switch (HV_NO_ACTIVATE exactly "1").
  bool noActivate = false;
  // The system's reduce-motion setting.
  std::function<bool()> reduceMotion;
};

}  // namespace pivla::seamless
