/*
 * Maps update announcements and their acknowledgements to JSON and back, with one table linking
 * each phase to its wire word and its display text. Free text is cut to maxDetail in both
 * directions. decode refuses only an unknown type, and otherwise fills gaps with defaults.
 */
#include "vmm/agent/UpdateGuardMessages.h"

#include "base/Graphemes.h"
#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;
using UGM = UpdateGuardMessage;

namespace {
struct PhaseRow {
  UpdatePhase phase;
  const char* raw;
  const char* title;
};
// toString and title index this table by enumerator value, so rows must stay in the order of
// UpdatePhase; parseUpdatePhase searches it by raw instead.
const PhaseRow kPhases[] = {
    {UpdatePhase::download, "download", "güncelleme indiriliyor"},
    {UpdatePhase::install, "install", "güncelleme kuruluyor"},
    {UpdatePhase::rebootPending, "reboot-pending", "güncelleme yeniden başlatma bekliyor"},
    {UpdatePhase::manual, "manual", "elle istendi"},
    {UpdatePhase::other, "other", "güncelleme etkinliği"},
};
}  // namespace

std::string toString(UpdatePhase p) { return kPhases[static_cast<int>(p)].raw; }
std::string title(UpdatePhase p) { return kPhases[static_cast<int>(p)].title; }

std::optional<UpdatePhase> parseUpdatePhase(const std::string& raw) {
  for (const auto& row : kPhases)
    if (raw == row.raw) return row.phase;
  return std::nullopt;
}

UpdatePhase updatePhaseFromWire(const std::string& raw) {
  // An unknown or empty phase still yields a message, with other as its phase.
  return parseUpdatePhase(raw).value_or(UpdatePhase::other);
}

std::string UpdateGuardMessage::type() const {
  return std::holds_alternative<Pending>(value) ? "update-pending" : "update-guard-ack";
}

void UpdateGuardCodec::encode(const UpdateGuardMessage& message, nlohmann::json& into) {
  // The early return leaves Ack as the only alternative, so the std::get below finds what it
  // expects.
  if (auto* p = std::get_if<UGM::Pending>(&message.value)) {
    into["phase"] = toString(p->phase);
    into["detail"] = base::graphemePrefix(p->detail, maxDetail);
    into["seq"] = p->seq;
    return;
  }
  const auto& a = std::get<UGM::Ack>(message.value);
  into["seq"] = a.seq;
  into["ok"] = a.ok;
  into["name"] = base::graphemePrefix(a.name, maxDetail);
  into["detail"] = base::graphemePrefix(a.detail, maxDetail);
}

std::optional<UpdateGuardMessage> UpdateGuardCodec::decode(const std::string& type,
                                                           const nlohmann::json& json) {
  // A boolean is not a number here: "seq": true reads as 0.
  int64_t seq = boundedInt(json, "seq", /*allowBool=*/false).value_or(0);
  // Shared by name and detail, so both get the same limit and read as empty when missing or not a
  // string.
  auto text = [&](const char* key) {
    return base::graphemePrefix(string(json, key).value_or(""), maxDetail);
  };
  if (type == "update-pending")
    return UGM{UGM::Pending{updatePhaseFromWire(string(json, "phase").value_or("")), text("detail"), seq}};
  // An acknowledgement without a readable "ok" counts as not successful.
  if (type == "update-guard-ack")
    return UGM{UGM::Ack{seq, looseBool(json, "ok").value_or(false), text("name"), text("detail")}};
  return std::nullopt;
}

}  // namespace davoz
