#pragma once
// "run-exe" / "run-exe-status": start a Windows program in the guest and report on it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

enum class GameRunState { started, exited, denied, failed, invalid, other };

std::string toString(GameRunState state);
// Exact raw value, or nothing.
std::optional<GameRunState> parseGameRunState(const std::string& raw);
// Exact raw value, or `other` for anything else.
GameRunState gameRunStateFromWire(const std::string& raw);
const std::vector<GameRunState>& allGameRunStates();

struct GameRunMessage {
  struct Run {
    int64_t seq = 0;
    std::string file;
    std::string args;
    bool elevate = false;
    bool game = false;
    bool operator==(const Run&) const = default;
  };
  struct Status {
    int64_t seq = 0;
    GameRunState state = GameRunState::other;
    std::optional<int64_t> pid;
    std::optional<int64_t> code;
    std::string detail;
    bool operator==(const Status&) const = default;
  };
  std::variant<Run, Status> value;
  bool operator==(const GameRunMessage&) const = default;
  std::string type() const;
};

namespace GameRunCodec {
inline constexpr size_t maxPath = 1024;
inline constexpr size_t maxArgs = 2048;
inline constexpr size_t maxDetail = 512;
void encode(const GameRunMessage& message, nlohmann::json& into);
std::optional<GameRunMessage> decode(const std::string& type, const nlohmann::json& json);
}  // namespace GameRunCodec

}  // namespace davoz
