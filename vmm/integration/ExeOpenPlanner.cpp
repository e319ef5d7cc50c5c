#include "vmm/integration/ExeOpenPlanner.h"

#include "vmm/integration/TextRules.h"

namespace davoz {

ExeOpenDecision ExeOpenPlanner::decide(const std::string& path, const ExeRouter& router,
                                       const std::vector<std::pair<ExeVMRecord, bool>>& records,
                                       const std::optional<std::string>& preferredVM, bool elevate, double now) {
  const std::string fileName = textrules::lastComponent(path);
  const auto kind = WindowsExecutable::kind(path);
  if (!kind) return {ExeOpenDecision::Reject{"\u201C" + fileName + "\u201D bir Windows programı değil"}};
  if (router.route(path, *kind) == ExeRoute::native) return {ExeOpenDecision::Native{path}};

  std::vector<ExeVMCandidate> candidates;
  for (const auto& [record, running] : records) candidates.push_back(record.candidate(running));
  const auto chosen = ExeVMChooser::choose(candidates, preferredVM);
  if (!chosen)
    return {ExeOpenDecision::Reject{
        "Windows VM'i bulunamadı — VM'i bir kez Tavrin Kontrol Merkezi'nden başlatın"}};
  size_t index = 0;
  while (index < candidates.size() && !(candidates[index] == *chosen)) ++index;
  const auto& [record, running] = records[index];

  const bool game = record.gameMode && !WindowsExecutable::isLikelyInstaller(fileName, *kind) &&
                    *kind != WindowsExecutable::Kind::script;
  ExeRunRequest request(record.name, record.bundlePath, path, "",
                        elevate ? ExeElevation::always : ExeElevation::automatic, game, now);
  return {ExeOpenDecision::VM{std::move(request), record, !running}};
}

}  // namespace davoz
