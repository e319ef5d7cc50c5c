#include "vmm/agent/GuestExecMessages.h"

#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;

std::string GuestExecMessage::type() const {
  return std::holds_alternative<GuestExecRequest>(value) ? "exec" : "exec-result";
}


void GuestExecCodec::encode(const GuestExecMessage& message, nlohmann::json& into) {
  if (auto* r = std::get_if<GuestExecRequest>(&message.value)) {
    into["id"] = r->id;
    into["command"] = r->command;
    if (!r->args.empty()) into["args"] = r->args;
    if (r->shell) into["shell"] = *r->shell;
    if (r->cwd) into["cwd"] = *r->cwd;
    if (r->timeoutMs) into["timeoutMs"] = *r->timeoutMs;
    return;
  }
  const auto& r = std::get<GuestExecResult>(message.value);
  into["id"] = r.id;
  if (r.exitCode) into["exitCode"] = *r.exitCode;
  into["stdout"] = r.stdoutText;
  into["stderr"] = r.stderrText;
  into["timedOut"] = r.timedOut;
  into["truncated"] = r.truncated;
  if (r.error) into["error"] = *r.error;
}

std::optional<GuestExecMessage> GuestExecCodec::decode(const std::string& type,
                                                       const nlohmann::json& json) {
  if (type == "exec") {
    auto id = wholeInt(json, "id");
    auto command = string(json, "command");
    if (!id || !command) return std::nullopt;
    GuestExecRequest r;
    r.id = *id;
    r.command = *command;
    if (const Json* a = member(json, "args"); a && a->is_array())
      for (const auto& e : *a)
        if (e.is_string()) r.args.push_back(e.get<std::string>());
    r.shell = string(json, "shell");
    r.cwd = string(json, "cwd");
    r.timeoutMs = wholeInt(json, "timeoutMs");
    return GuestExecMessage{r};
  }
  if (type == "exec-result") {
    auto id = wholeInt(json, "id");
    if (!id) return std::nullopt;
    GuestExecResult r;
    r.id = *id;
    r.exitCode = wholeInt(json, "exitCode");
    r.stdoutText = string(json, "stdout").value_or("");
    r.stderrText = string(json, "stderr").value_or("");
    r.timedOut = zeroOneBool(json, "timedOut").value_or(false);
    r.truncated = zeroOneBool(json, "truncated").value_or(false);
    r.error = string(json, "error");
    return GuestExecMessage{r};
  }
  return std::nullopt;
}

}  // namespace davoz
