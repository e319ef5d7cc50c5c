#include "vmm/agent/GameRunMessages.h"

#include "base/Graphemes.h"
#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;

namespace {
const char* const kStateNames[] = {"started", "exited", "denied", "failed", "invalid", "other"};
}

std::string toString(GameRunState state) { return kStateNames[static_cast<int>(state)]; }

std::optional<GameRunState> parseGameRunState(const std::string& raw) {
  for (GameRunState s : allGameRunStates())
    if (raw == kStateNames[static_cast<int>(s)]) return s;
  return std::nullopt;
}

GameRunState gameRunStateFromWire(const std::string& raw) {
  return parseGameRunState(raw).value_or(GameRunState::other);
}

const std::vector<GameRunState>& allGameRunStates() {
  static const std::vector<GameRunState> all = {GameRunState::started, GameRunState::exited,
                                                GameRunState::denied,  GameRunState::failed,
                                                GameRunState::invalid, GameRunState::other};
  return all;
}

std::string GameRunMessage::type() const {
  return std::holds_alternative<Run>(value) ? "run-exe" : "run-exe-status";
}

void GameRunCodec::encode(const GameRunMessage& message, nlohmann::json& into) {
  if (auto* r = std::get_if<GameRunMessage::Run>(&message.value)) {
    into["seq"] = r->seq;
    into["file"] = base::graphemePrefix(r->file, maxPath);
    if (!r->args.empty()) into["cmdline"] = base::graphemePrefix(r->args, maxArgs);
    into["elevate"] = r->elevate;
    into["game"] = r->game;
    return;
  }
  const auto& s = std::get<GameRunMessage::Status>(message.value);
  into["seq"] = s.seq;
  into["state"] = toString(s.state);
  into["detail"] = base::graphemePrefix(s.detail, maxDetail);
  if (s.pid) into["pid"] = *s.pid;
  if (s.code) into["code"] = *s.code;
}

std::optional<GameRunMessage> GameRunCodec::decode(const std::string& type,
                                                   const nlohmann::json& json) {
  auto integer = [&](const char* key) { return boundedInt(json, key, /*allowBool=*/true); };
  if (type == "run-exe") {
    GameRunMessage::Run r;
    r.seq = integer("seq").value_or(0);
    r.file = base::graphemePrefix(string(json, "file").value_or(""), maxPath);
    r.args = base::graphemePrefix(string(json, "cmdline").value_or(""), maxArgs);
    r.elevate = looseBool(json, "elevate").value_or(false);
    r.game = looseBool(json, "game").value_or(false);
    return GameRunMessage{r};
  }
  if (type == "run-exe-status") {
    GameRunMessage::Status s;
    s.seq = integer("seq").value_or(0);
    s.state = gameRunStateFromWire(string(json, "state").value_or(""));
    s.detail = base::graphemePrefix(string(json, "detail").value_or(""), maxDetail);
    s.pid = integer("pid");
    s.code = integer("code");
    return GameRunMessage{s};
  }
  return std::nullopt;
}

}  // namespace davoz
