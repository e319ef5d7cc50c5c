#include "vmm/integration/ExeVMRecord.h"

#include "base/FNV1a.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/integration/RunnerProcess.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

std::string ExeVMRecord::fileName(const std::string& vm) {
  return "vm-" + base::FNV1a::hex(base::FNV1a::hash(vm)) + ".json";
}

ExeVMCandidate ExeVMRecord::candidate(bool running) const { return {name, bundlePath, running, updated}; }

nlohmann::json ExeVMRecord::toJSON() const {
  nlohmann::json j = {{"name", name}, {"pid", pid}, {"updated", updated}, {"gameMode", gameMode}};
  if (bundlePath) j["bundlePath"] = *bundlePath;
  if (controlApp) j["controlApp"] = *controlApp;
  return j;
}

std::optional<ExeVMRecord> ExeVMRecord::fromJSON(const nlohmann::json& j) {
  using namespace jsonfields;
  if (!j.is_object()) return std::nullopt;
  ExeVMRecord r;
  auto name = requiredString(j, "name");
  auto pid = requiredInt(j, "pid", INT32_MIN, INT32_MAX);
  auto updated = requiredNumber(j, "updated");
  auto gameMode = requiredBool(j, "gameMode");
  auto bundle = optionalString(j, "bundlePath");
  auto control = optionalString(j, "controlApp");
  if (!name || !pid || !updated || !gameMode || !bundle || !control) return std::nullopt;
  r.name = *name;
  r.pid = static_cast<int32_t>(*pid);
  r.updated = *updated;
  r.gameMode = *gameMode;
  r.bundlePath = *bundle;
  r.controlApp = *control;
  return r;
}

std::optional<ExeVMRecord> ExeVMRecord::decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

std::vector<std::pair<ExeVMRecord, bool>> ExeVMRecord::readFolder(const std::string& folder,
                                                                  const Liveness& alive) {
  constexpr size_t kMaxRecordBytes = 65536;
  std::vector<std::pair<ExeVMRecord, bool>> out;
  for (const auto& entry : ownedfiles::list(folder)) {
    if (!textrules::startsWith(entry, "vm-") || textrules::pathExtension(entry) != "json") continue;
    auto data = ownedfiles::read(folder + "/" + entry, kMaxRecordBytes);
    if (!data) continue;
    auto record = decode(*data);
    if (!record) continue;
    const bool running = alive(record->pid);
    out.emplace_back(std::move(*record), running);
  }
  return out;
}

std::vector<std::pair<ExeVMRecord, bool>> ExeVMRecord::readFolder(const std::string& folder) {
  return readFolder(folder, [](int64_t pid) { return RunnerProcess::isAlive(pid); });
}

std::optional<ExeVMCandidate> ExeVMChooser::choose(const std::vector<ExeVMCandidate>& candidates,
                                                   const std::optional<std::string>& preferred) {
  if (preferred && !preferred->empty()) {
    for (const auto& c : candidates)
      if (c.name == *preferred || (c.bundlePath && *c.bundlePath == *preferred)) return c;
  }
  // Absent times count as the most distant past; only a strictly later time replaces the best.
  auto latest = [](const std::vector<const ExeVMCandidate*>& list) -> std::optional<ExeVMCandidate> {
    const ExeVMCandidate* best = nullptr;
    for (const auto* c : list) {
      if (!best) {
        best = c;
        continue;
      }
      if (c->lastUsed && (!best->lastUsed || *c->lastUsed > *best->lastUsed)) best = c;
    }
    if (!best) return std::nullopt;
    return *best;
  };
  std::vector<const ExeVMCandidate*> running, all;
  for (const auto& c : candidates) {
    all.push_back(&c);
    if (c.running) running.push_back(&c);
  }
  if (!running.empty()) return latest(running);
  return latest(all);
}

}  // namespace davoz
