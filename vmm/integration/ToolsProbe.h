#pragma once
// What the guest reports about its tools installation.
#include <string>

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
};

}  // namespace davoz
