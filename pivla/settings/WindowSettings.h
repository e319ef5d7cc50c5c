#pragma once
// What the VM window and its parts are made with, read once from the runner's settings. Every
// switch keeps its variable, its default and its reading; the window, its presenter, its
// controller, the status bar, the overlays and the boot splash take these values and never look
// at the environment. None of these settings is refused or noted: an unusable text means the
// default, as each reader below says.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Environment.h"
#include "pivla/settings/CoherenceSwitch.h"
#include "pivla/settings/WindowCloseAction.h"
#include "pivla/settings/WindowPolicySettings.h"
#include "vmm/display/policies/BootSplashRules.h"
#include "vmm/display/policies/DisplayQuality.h"
#include "vmm/display/policies/GPU3DGuardBannerPolicy.h"
#include "vmm/display/policies/ViewSettingsKey.h"
#include "networking/SendKeys.h"
#include "vmm/input/GuestCursorRules.h"
#include "vmm/integration/ToolsProbe.h"
#include "vmm/runner/BootSplash.h"
#include "vmm/seamless/CoherenceIntro.h"
#include "vmm/seamless/CoherenceOptions.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace pivla {

struct WindowSettings {
  // The frame road, the paravirtual display's presenter and the scan-out.
  struct Presenter {
    bool frameSurfaces = true;      // HV_FRAME_PRESENTER not "cgimage" (any case)
    double frameModeHold = 1.0;     // HV_FRAME_MODE_HOLD_MS, in seconds
    bool vdisplayAsync = true;      // HV_VDISPLAY_ASYNC not exactly "0"
    double vdisplayModeHold = 1.0;  // HV_VDISPLAY_MODE_HOLD_MS, in seconds
    bool vdisplayStats = false;     // the paravirtual display's statistics switch
    bool zeroCopy = true;           // HV_GPU_ZEROCOPY not "0"
    bool vsync = true;              // HV_GPU_VSYNC not "0"
    bool operator==(const Presenter&) const = default;
  };
  // The network as the status bar names it; the runner's network set-up may replace the
  // descriptor and drop vmnet before the window exists.
  struct Network {
    std::optional<std::string> mode;   // HV_NET_MODE
    bool descriptor = false;           // HV_NET_FD set
    std::optional<std::string> vmnet;  // HV_VMNET
    bool operator==(const Network&) const = default;
  };
  // The status bar's fixed facts.
  struct Devices {
    std::optional<std::string> diskPath;  // HV_DISK when not empty
    bool diskReadOnly = false;            // HV_DISK_RO "1"
    Network network;
    bool clipboard = true;                // HV_CLIPBOARD not "0"
    std::vector<davoz::ShareSpec> shares;  // HV_SHARES, as the shared-folder device reads it
  };
  // The run's display settings' starting values.
  struct Display {
    davoz::DisplayQuality quality;                 // HV_DISPLAY_QUALITY
    bool reduceEffects = false;                    // HV_REDUCE_EFFECTS
    std::optional<std::string> fullScreenScale;    // HV_FULLSCREEN_SCALE as given
    std::string viewKey = davoz::ViewSettingsKey::legacyDefault;  // the VM's view-settings key
  };
  // The boot splash.
  struct Splash {
    // HV_BOOT_SPLASH_CONSOLE for the guest; "off": none. The default is the rule of a guest of
    // unknown kind with the setting absent.
    std::optional<davoz::BootSplashConsoleRule> console = davoz::BootSplashConsoleRule{
        davoz::BootSplashConsoleRule::topLeft, davoz::BootSplashConsoleRule::defaultHold, 24,
        davoz::BootSplashConsoleRule::firmwareLogo};
    double timeout = 90;       // HV_BOOT_SPLASH_TIMEOUT, at least 1
    double displayGrace = 10;  // HV_BOOT_SPLASH_DISPLAY_GRACE, at least 0
  };
  // The 3D guard's decision as the runner passed it on.
  struct GPU3D {
    std::optional<std::string> guard;    // HV_GPU3D_GUARD
    std::optional<std::string> cause;    // HV_GPU3D_GUARD_CAUSE
    std::optional<std::string> blocked;  // HV_GPU3D_GUARD_BLOCKED
    // The safe-mode reason (also the "gpu3d-guard" demonstration's).
    std::optional<davoz::GPU3DGuardBannerPolicy::Reason> safeReason;
  };

  // Seamless mode: its start at launch, its introduction and its controller (the start view, the
  // guest, the disk, the demonstration, the view-settings key and the no-activate switch are the
  // window's own facts).
  struct Seamless {
    bool agentChannel = true;             // HV_AGENT not exactly "0"
    // HV_ISO when not empty: with a disk that has no partition table yet, a set-up is running.
    std::optional<std::string> setupISO;
    double agentTimeout = 120;            // HV_COHERENCE_AGENT_TIMEOUT, read by autoStartSeconds
    double logonGrace = 60;               // HV_COHERENCE_LOGON_GRACE, read by autoStartSeconds
    bool intro = true;                    // HV_COHERENCE_INTRO not exactly "0"
    double introSettle = davoz::CoherenceIntro::defaultSettle;  // HV_COHERENCE_INTRO_SETTLE
    davoz::CoherenceOptions options;      // the user's options (HV_COHERENCE_TASKBAR, ...)
    std::string screens;                  // HV_COHERENCE_SCREENS in lower case
    // The controller's switches as they start, each read by its row of coherenceSwitchRules().
    CoherenceSwitchValues switches = switchesFromEnvironment({});

    static CoherenceSwitchValues switchesFromEnvironment(const base::Environment& env);

    // The whole value as a decimal number of seconds, at least 5; `fallback` when absent or not
    // a number (surrounding spaces make it not a number).
    static double autoStartSeconds(const std::optional<std::string>& text, double fallback);
    // The whole value as a decimal number, the default when absent or not a number, a negative
    // value 0.
    static double introSettleSeconds(const std::optional<std::string>& text);
  };

  Presenter presenter;
  davoz::HostCursorStyle cursorStyle = davoz::HostCursorStyle::mac;  // HV_CURSOR_STYLE
  bool cursorAnimationForced = false;  // HV_CURSOR_ANIM_FORCE "1"
  bool noActivate = false;             // HV_NO_ACTIVATE "1"

  // The window's own facts.
  bool window = false;                          // HV_WINDOW exactly "1"
  std::optional<std::string> name;              // HV_NAME as given (also empty)
  std::vector<std::string> isoPaths;            // HV_ISO then HV_ISO2, when set
  std::optional<std::string> bundlePath;        // HV_BUNDLE when not empty
  WindowCloseAction onClose = WindowCloseAction::ask;  // HV_ON_CLOSE
  std::optional<std::string> startView;         // HV_START_VIEW
  bool autoResolution = true;                   // HV_AUTORES not "0"
  std::optional<std::string> disposable;        // HV_DISPOSABLE when not empty
  bool napAllowed = false;                      // HV_APPNAP

  // The guest and what the window expects of it.
  davoz::GuestOSHint guest;     // HV_GUEST_OS
  bool agentExpected = true;    // not a Linux guest and HV_AGENT not "0"

  Devices devices;
  Display display;
  Splash splash;
  GPU3D gpu3D;
  Seamless seamless;

  // HV_UI_DEMO as given (also empty), the demonstration the window shows.
  std::optional<std::string> demo;
  std::optional<std::string> appearance;  // HV_UI_APPEARANCE (demonstration)
  std::optional<std::string> demoMenu;    // HV_UI_DEMO_MENU (demonstration)
  // HV_STARTING_HUD in seconds; the whole text must be a number.
  double startingTimeout = 25;
  // HV_PREVIEW and HV_SNAPSHOT, the preview writers' files.
  std::optional<std::string> preview;
  std::optional<std::string> snapshot;
  // Whether one of DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM is set and not empty: the main
  // screen then has a size to ask for.
  bool hostDisplay = false;

  // Read here for the parts around the window, which take these values and not the environment.
  // Whether this start shows the boot splash (decided against the disk when the window starts).
  davoz::BootSplashPolicy::Setting splashShown;
  // The user's send-key list: KELTO_SENDKEYS_FILE ("~" is the home folder), else the one in the
  // user's Application Support folder.
  std::string sendKeysFile = vmnetd::SendKeyList::defaultURL({});
  // What the VM was started with (HV_CPUS, HV_MEM; a whole number with an optional sign, else
  // 2 and 4096): game mode's preset compares against it.
  struct Resources {
    int64_t cpus = 2;
    int64_t memoryMiB = 4096;
    bool operator==(const Resources&) const = default;
  };
  Resources resources;
  // The guest tools: what the run wants of them, HV_TOOLS_GRACE as given (the banner's wait) and
  // whether the keyboard installer may start by itself (HV_TOOLS_KEYBOARD not "0").
  struct Tools {
    davoz::ToolsWants wants = settings::readToolsWants({});
    std::optional<std::string> grace;
    bool keyboard = true;
    bool operator==(const Tools&) const = default;
  };
  Tools tools;
  // HV_AUTOPAUSE as given: when the guest pauses by itself.
  std::optional<std::string> autoPause;

  // `home` is the user's home folder, against which shared folders are resolved.
  static WindowSettings fromEnvironment(const base::Environment& env, const std::string& home);
};

}  // namespace pivla
