#pragma once
// What the guest reports about its tools installation, and the decision to install or update
// the tools through the guest agent.
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace davoz {

struct ToolsProbe {
  // The installer's state in the guest: failed with a message, nothing known (no state, empty or
  // not recognised), installing, waiting for a restart, or finished. Equal when the case and, for
  // `error`, the message are equal.
  struct Phase {
    enum class Kind { error, none, installing, reboot, done };

    Kind kind = Kind::none;
    std::string message;  // only for `error`

    static Phase error(std::string message) { return Phase{Kind::error, std::move(message)}; }
    static Phase none() { return Phase{Kind::none, {}}; }
    static Phase installing() { return Phase{Kind::installing, {}}; }
    static Phase reboot() { return Phase{Kind::reboot, {}}; }
    static Phase done() { return Phase{Kind::done, {}}; }

    bool operator==(const Phase&) const = default;
  };

  std::optional<std::string> installed;
  std::optional<std::string> state;
  std::optional<std::string> cdDrive;  // a letter and a colon, upper case
  std::optional<std::string> cdVersion;
  bool vdisplay = false;

  bool operator==(const ToolsProbe&) const = default;
  Phase phase() const { return phaseOf(state); }

  // One cmd line printing the sections "@ver", "@state", "@vd" and "@cd".
  static const std::string& command();
  // The state file alone.
  static const std::string& stateCommand();
  // Never fails; a drive line that is not a letter and a colon opens no drive entry, since the
  // drive is later put in front of a command.
  static ToolsProbe parse(const std::string& output);
  static Phase phaseOf(const std::optional<std::string>& state);
};

struct ToolsVersion {
  static bool isNewer(const std::string& a, const std::string& than);
};

struct ToolsWants {
  bool autoInstall = false;  // the "auto" of the settings
  bool vdisplay = false;
  bool gpu = false;
  bool gpuMissing = false;
  bool operator==(const ToolsWants&) const = default;
};

struct ToolsAction {
  struct Wait {
    ToolsProbe::Phase phase;
    bool operator==(const Wait&) const = default;
  };
  struct Install {
    std::string drive;
    bool gpu = false;
    std::string reason;
    bool operator==(const Install&) const = default;
  };
  struct NeedCD {
    std::string reason;
    bool operator==(const NeedCD&) const = default;
  };
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  std::variant<Wait, Install, NeedCD, Failed, None> value;
  bool operator==(const ToolsAction&) const = default;
};

struct ToolsUpdatePolicy {
  static constexpr int maxAutoAttempts = 2;
  static ToolsAction decide(const ToolsProbe& probe, const ToolsWants& wants, bool requested, int attempts);
  // "E:\kelto-setup.cmd auto" (+ " gpu"); nothing unless the drive is one ASCII letter and a
  // colon.
  static std::optional<std::string> installCommand(const std::string& drive, bool gpu);
  static std::optional<std::string> statusText(const ToolsProbe::Phase& phase);
  static bool isDriveText(const std::string& drive);
};

}  // namespace davoz
