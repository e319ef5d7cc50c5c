#pragma once
// Installing the guest tools by keyboard: the key sequences that open the Windows Run dialog,
// type a one-line command as Alt+keypad codes, submit it elevated and confirm the UAC prompt;
// and the small decisions around it (when to start, the per-VM attempt record, which host input
// the guest must not see meanwhile, answers to the tools-CD request).
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

namespace ToolsKey {
inline constexpr uint16_t esc = 1, backspace = 14, enter = 28, leftCtrl = 29, leftShift = 42, leftAlt = 56,
                          numLock = 69, r = 19, home = 102, left = 105, end = 107, leftMeta = 125;
inline constexpr uint16_t keypad[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
}  // namespace ToolsKey

struct ToolsKeyboardInstall {
  struct Step {
    enum class Kind { key, sleep };
    Kind kind = Kind::key;
    uint16_t code = 0;
    bool down = false;
    int ms = 0;
    static Step key(uint16_t code, bool down) { return {Kind::key, code, down, 0}; }
    static Step sleep(int ms) { return {Kind::sleep, 0, false, ms}; }
    bool operator==(const Step&) const = default;
  };
  using Steps = std::vector<Step>;
  static constexpr size_t maxCommandLength = 200;

  static Steps tap(const std::vector<uint16_t>& keys, int gapMs);
  // One character as Alt + its decimal code on the keypad; printable ASCII only.
  static std::optional<Steps> altCode(const std::string& character);
  static std::optional<Steps> type(const std::string& text, std::optional<bool> numLockOn, int gapMs);
  static Steps openRun();
  static std::optional<Steps> typeCommand(const std::string& text, std::optional<bool> numLockOn);
  static Steps submitElevated();
  static Steps acceptUAC();
  static Steps cancelRun();
  static std::string command(bool gpu);
};

struct ToolsKeyboardInstallPolicy {
  double minUptime = 45;
  double userIdle = 10;
  int desktopStreak = 3;
  int maxAutoAttempts = 1;
  bool operator==(const ToolsKeyboardInstallPolicy&) const = default;

  struct Inputs {
    bool windowsGuest = true;
    bool agentConnected = false;
    bool toolsCDAttached = true;
    bool autoAllowed = true;
    bool userRequested = false;
    bool attemptedThisBoot = false;
    int autoAttempts = 0;
    double uptime = 0;
    double sinceUserInput = std::numeric_limits<double>::infinity();
    bool paused = false;
    bool shuttingDown = false;
    int desktopStreak = 0;
    bool numLockKnown = true;
    bool operator==(const Inputs&) const = default;
  };

  struct Decision {
    enum class Kind { wait, never, start };
    Kind kind = Kind::start;
    std::string reason;
    bool operator==(const Decision&) const = default;
  };

  Decision decide(const Inputs& in) const;
};

struct ToolsKeyboardInstallRecord {
  static inline const std::string fileName = "tools-keyboard.json";
  std::string isoKey;
  int64_t autoAttempts = 0;
  std::string lastResult;
  bool operator==(const ToolsKeyboardInstallRecord&) const = default;

  nlohmann::json toJSON() const;
  static std::optional<ToolsKeyboardInstallRecord> fromJSON(const nlohmann::json& j);
  // Named apart from the field it fills.
  static std::string isoKeyOf(uint64_t size, double mtime);
  static int64_t attempts(const std::optional<ToolsKeyboardInstallRecord>& record, const std::string& isoKey);
};

struct ToolsInputShield {
  struct Event {
    enum class Kind { key, flags, pointer, click };
    Kind kind = Kind::key;
    bool command = false;  // for `key`
    bool operator==(const Event&) const = default;
  };
  static bool active(bool running, bool installing, bool userHidden) { return (running || installing) && !userHidden; }
  static bool swallows(const Event& e, bool active);
  static bool aborts(bool running, bool active) { return running && !active; }
};

struct ToolsISOReplies {
  static constexpr double grace = 1.5;
  std::optional<std::string> failure;
  bool done = false;
  bool operator==(const ToolsISOReplies&) const = default;

  struct Action {
    enum class Kind { show, wait, ignore };
    Kind kind = Kind::ignore;
    bool ok = false;
    std::string message;
    double seconds = 0;
    bool operator==(const Action&) const = default;
  };
  Action received(bool ok, const std::string& message);
  std::optional<std::string> expired();
};

}  // namespace davoz
