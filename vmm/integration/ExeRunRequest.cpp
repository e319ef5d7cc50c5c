#include "vmm/integration/ExeRunRequest.h"

#include <unistd.h>

#include <cmath>

#include "base/Graphemes.h"
#include "vmm/integration/JSONFields.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/integration/TextRules.h"
#include "vmm/sharedfs/SharePathMap.h"

namespace davoz {

std::string WindowsGuestPath::fileName(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos || sep + 1 == path.size()) return path;
  return path.substr(sep + 1);
}

std::optional<std::string> WindowsGuestPath::normalized(const std::string& input) {
  // The space separators (no-break and ideographic spaces too) and tabs; a line break stays.
  std::string p = textrules::trimHorizontal(input);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.empty() || base::graphemeCount(p) > 1024) return std::nullopt;
  if (p.find('\0') != std::string::npos || p.find('"') != std::string::npos) return std::nullopt;
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && p[2] == '\\') {
    if (p[0] >= 'a') p[0] = char(p[0] - 'a' + 'A');
    return p;
  }
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    std::vector<std::string> pieces;
    size_t start = 2;
    for (;;) {
      size_t bs = p.find('\\', start);
      pieces.push_back(p.substr(start, bs == std::string::npos ? std::string::npos : bs - start));
      if (bs == std::string::npos) break;
      start = bs + 1;
    }
    if (pieces.size() >= 3 && !pieces[0].empty() && !pieces[1].empty() && pieces[0] != "?" && pieces[0] != ".")
      return p;
    return std::nullopt;
  }
  if (p[0] == '%') {
    size_t close = p.find('%', 1);
    if (close == std::string::npos || close == 1) return std::nullopt;
    for (size_t i = 1; i < close; ++i) {
      char c = p[i];
      bool ok = isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '(' || c == ')';
      if (!ok) return std::nullopt;
    }
    if (close + 1 == p.size() || p[close + 1] == '\\') return p;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string ExeRunRequest::directory(const std::optional<std::string>& setting, const std::string& home) {
  if (setting && !setting->empty()) return *setting;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return (h == "/" ? "" : h) + "/Library/Application Support/kelto/exe-run";
}

bool ExeRunRequest::isExpired(double now) const { return std::fabs(now - created) > maxAge; }

std::optional<WindowsExecutable::Kind> ExeRunRequest::kind() const {
  return WindowsExecutable::kind(isGuestPath() ? WindowsGuestPath::fileName(macPath) : macPath);
}

std::string ExeRunRequest::displayName() const {
  return isGuestPath() ? WindowsGuestPath::fileName(macPath) : textrules::lastComponent(macPath);
}

nlohmann::json ExeRunRequest::toJSON() const {
  nlohmann::json j = {{"version", version}, {"vm", vm},   {"macPath", macPath},  {"cmdline", cmdline},
                      {"elevation", toString(elevation)}, {"game", game}, {"created", created}};
  if (bundlePath) j["bundlePath"] = *bundlePath;
  return j;
}

std::optional<ExeRunRequest> ExeRunRequest::fromJSON(const nlohmann::json& j) {
  using namespace jsonfields;
  auto version = requiredInt(j, "version", INT64_MIN, INT64_MAX);
  auto vm = requiredString(j, "vm");
  auto bundle = optionalString(j, "bundlePath");
  auto macPath = requiredString(j, "macPath");
  auto cmdline = requiredString(j, "cmdline");
  auto elevationText = requiredString(j, "elevation");
  auto game = requiredBool(j, "game");
  auto created = requiredNumber(j, "created");
  if (!version || !vm || !bundle || !macPath || !cmdline || !elevationText || !game || !created)
    return std::nullopt;
  auto elevation = parseElevation(*elevationText);
  if (!elevation) return std::nullopt;
  ExeRunRequest r(*vm, *bundle, *macPath, *cmdline, *elevation, *game, *created);
  r.version = *version;
  return r;
}

std::optional<ExeRunRequest> ExeRunRequest::decode(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return fromJSON(j);
}

std::string ExeRunRequest::write(const std::string& folder) const {
  const std::string base = std::to_string(::getpid()) + "-" + ownedfiles::uuidString();
  return ownedfiles::writeThenRename(folder, base, toJSON().dump(), ".tmp", "." + fileExtension);
}

std::optional<ExeRunRequest> ExeRunRequest::readFile(const std::string& path) {
  auto data = ownedfiles::read(path, maxFileBytes);
  if (!data) return std::nullopt;
  return decode(*data);
}

std::vector<std::string> ExeRunRequest::pendingFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& n : ownedfiles::list(folder))
    if (textrules::pathExtension(n) == fileExtension) names.push_back(n);
  std::sort(names.begin(), names.end());
  for (auto& n : names) n = folder + "/" + n;
  return names;
}

ExeRunPlanner::Result ExeRunPlanner::message(const ExeRunRequest& request, int64_t seq,
                                             const std::vector<ShareSpec>& shares) {
  const auto normalized = WindowsGuestPath::normalized(request.macPath);
  const std::string name = normalized ? WindowsGuestPath::fileName(request.macPath) : request.macPath;
  const auto kind = WindowsExecutable::kind(name);
  if (!kind) return Failure::unsupportedType;
  std::optional<std::string> file = normalized;
  if (!file) file = SharePathMap::guestPath(request.macPath, shares, 'Z', SharePathMap::realPath);
  if (!file) return Failure::notShared;
  GameRunMessage::Run run;
  run.seq = seq;
  run.file = *file;
  run.args = request.cmdline;
  run.elevate = elevate(request.elevation, *kind);
  run.game = request.game;
  return GameRunMessage{run};
}

std::string ExeRunPlanner::describe(GameRunState state, std::optional<int64_t> code, const std::string& name,
                                    bool guestLocal) {
  std::string t = "\u201C" + name;
  switch (state) {
    case GameRunState::started:
      return t + "\u201D Windows'ta başlatıldı";
    case GameRunState::exited:
      t += "\u201D kapandı";
      if (code && *code != 0) t += " (çıkış kodu " + std::to_string(*code) + ")";
      return t;
    case GameRunState::denied:
      return t + "\u201D için yönetici onayı verilmedi";
    case GameRunState::failed:
      t += "\u201D başlatılamadı";
      if (code) t += " (Windows hatası " + std::to_string(*code) + ")";
      return t;
    case GameRunState::invalid:
      return t + "\u201D Windows'ta bulunamadı" + (guestLocal ? " (yol doğru mu?)" : " (paylaşılan klasör bağlı mı?)");
    case GameRunState::other:
      break;
  }
  return t + "\u201D: other";
}

}  // namespace davoz
