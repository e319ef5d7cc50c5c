#pragma once
// Payload types of the seamless-mode agent messages.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

enum class GuestWindowAction { focus, close, move, minimize, restore, maximize };
std::string toString(GuestWindowAction a);
std::optional<GuestWindowAction> parseGuestWindowAction(const std::string& raw);

struct GuestWindowCommand {
  int64_t id = 0;
  GuestWindowAction action = GuestWindowAction::focus;
  std::optional<int64_t> x, y, width, height;
  bool ack = false;
  bool operator==(const GuestWindowCommand&) const = default;
};

struct CoherenceExtMessage {
  struct Config {
    CoherenceGuestConfig config;
    bool operator==(const Config&) const = default;
  };
  struct Flash {
    int64_t id = 0;
    bool on = true;
    bool operator==(const Flash&) const = default;
  };
  struct Fail {
    std::string code;
    std::string detail;
    bool operator==(const Fail&) const = default;
  };
  struct NewWindow {
    int64_t id = 0;
    bool operator==(const NewWindow&) const = default;
  };
  std::variant<Config, Flash, Fail, NewWindow> value;
  bool operator==(const CoherenceExtMessage&) const = default;
  std::string type() const;
};

}  // namespace davoz
