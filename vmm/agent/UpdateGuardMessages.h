#pragma once
// The update guard: the guest announces a pending Windows update, the host acknowledges it
// once the pre-update snapshot was taken (or not).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

enum class UpdatePhase { download, install, rebootPending, manual, other };
std::string toString(UpdatePhase p);
std::optional<UpdatePhase> parseUpdatePhase(const std::string& raw);
UpdatePhase updatePhaseFromWire(const std::string& raw);
// The text the runner shows for a phase.
std::string title(UpdatePhase p);

struct UpdateGuardMessage {
  struct Pending {
    UpdatePhase phase = UpdatePhase::other;
    std::string detail;
    int64_t seq = 0;
    bool operator==(const Pending&) const = default;
  };
  struct Ack {
    int64_t seq = 0;
    bool ok = false;
    std::string name;
    std::string detail;
    bool operator==(const Ack&) const = default;
  };
  std::variant<Pending, Ack> value;
  bool operator==(const UpdateGuardMessage&) const = default;
  std::string type() const;
};

namespace UpdateGuardCodec {
inline constexpr size_t maxDetail = 512;
void encode(const UpdateGuardMessage& message, nlohmann::json& into);
std::optional<UpdateGuardMessage> decode(const std::string& type, const nlohmann::json& json);
}  // namespace UpdateGuardCodec

}  // namespace davoz
