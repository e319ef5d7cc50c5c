#include "core/cli/CLIVMStatus.h"

#include "core/cli/CLIText.h"
#include "core/library/LibraryText.h"
#include "core/library/VMMemoryRange.h"

namespace kelto {

const char* cliVMStateText(CLIVMState state) {
  switch (state) {
    case CLIVMState::stopped: return "stopped";
    case CLIVMState::running: return "running";
    case CLIVMState::paused: return "paused";
    case CLIVMState::starting: return "starting";
  }
  return "stopped";
}

std::optional<CLIVMState> cliVMStateFromText(std::string_view text) {
  for (auto s : {CLIVMState::stopped, CLIVMState::running, CLIVMState::paused, CLIVMState::starting})
    if (text == cliVMStateText(s)) return s;
  return std::nullopt;
}

CLIVMState resolveCLIVMState(const std::vector<int32_t>& pivlaPids, const std::set<int32_t>& stoppedPids,
                             std::optional<bool> softPaused, bool supervisorAlive) {
  if (pivlaPids.empty()) return supervisorAlive ? CLIVMState::starting : CLIVMState::stopped;
  for (int32_t pid : pivlaPids)
    if (!stoppedPids.count(pid)) return softPaused.value_or(false) ? CLIVMState::paused : CLIVMState::running;
  return CLIVMState::paused;
}

std::string CLIVMStatus::stateLabel() const {
  if (state == CLIVMState::stopped && suspended) return "suspended";
  return cliVMStateText(state);
}

CLIJSON CLIVMStatus::json(bool detailed) const {
  CLIJSON::Object o{
      {"name", CLIJSON::string(name)},
      {"state", CLIJSON::string(cliVMStateText(state))},
      {"suspended", CLIJSON::boolean(suspended)},
      {"pid", CLIJSON::opt(pid)},
      {"owner", CLIJSON::opt(owner)},
      {"uptimeSeconds", CLIJSON::opt(uptimeSeconds)},
      {"cpus", CLIJSON::num(cpus)},
      {"memoryMB", CLIJSON::num(memoryMB)},
      {"path", CLIJSON::string(path)},
  };
  if (detailed) {
    o.emplace_back("diskPath", CLIJSON::string(diskPath));
    o.emplace_back("startupView", CLIJSON::string(startupView));
    o.emplace_back("automation", CLIJSON::boolean(automation));
    o.emplace_back("agent", agent ? CLIJSON::object({{"ready", CLIJSON::boolean(agent->ready)},
                                                     {"version", CLIJSON::opt(agent->version)}})
                                  : CLIJSON::null());
    o.emplace_back("snapshots", CLIJSON::num(snapshotCount));
    o.emplace_back("currentSnapshot", CLIJSON::opt(currentSnapshot));
  }
  return CLIJSON::object(std::move(o));
}

std::string formatDuration(int64_t s) {
  auto n = [](int64_t v) { return std::to_string(v); };
  if (s >= 86400) return n(s / 86400) + "g " + n(s % 86400 / 3600) + "sa";
  if (s >= 3600) return n(s / 3600) + "sa " + n(s % 3600 / 60) + "dk";
  if (s >= 60) return n(s / 60) + "dk " + n(s % 60) + "sn";
  return n(s) + "sn";
}

namespace {

std::string memoryText(int64_t mb) {
  if (mb >= 1024 && mb % 1024 == 0) return std::to_string(mb / 1024) + " GB";
  return std::to_string(mb) + " MB";
}

// The configured size, and what the runner runs the VM with when it cannot take that size.
std::string memoryLine(int64_t mb, std::optional<int64_t> used) {
  std::string line = std::to_string(mb) + " MB";
  if (used && *used != mb) line += " (pivla bu boyutu kullanamaz; VM " + std::to_string(*used) + " MB ile açılır)";
  return line;
}

}  // namespace

std::string CLITable::render(const std::vector<std::string>& header,
                             const std::vector<std::vector<std::string>>& rows) {
  size_t columns = header.size();
  std::vector<std::vector<std::string>> all{header};
  for (const auto& r : rows) {
    std::vector<std::string> cells(r.begin(), r.begin() + static_cast<ptrdiff_t>(std::min(r.size(), columns)));
    cells.resize(columns);
    all.push_back(std::move(cells));
  }
  std::vector<size_t> widths(columns, 0);
  for (const auto& line : all)
    for (size_t c = 0; c < columns; ++c) widths[c] = std::max(widths[c], text::graphemeCount(line[c]));
  std::string out;
  for (const auto& line : all) {
    std::string built;
    for (size_t c = 0; c < columns; ++c) {
      if (c) built += "  ";
      built += line[c];
      if (c + 1 < columns) built.append(widths[c] - text::graphemeCount(line[c]), ' ');
    }
    out += clitext::trimSpacesAndTabs(built) + "\n";
  }
  return out;
}

std::string CLIVMStatus::table(const std::vector<CLIVMStatus>& statuses) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : statuses)
    rows.push_back({s.name, s.stateLabel(), s.pid ? std::to_string(*s.pid) : "-", std::to_string(s.cpus),
                    memoryText(s.memoryMB), s.uptimeSeconds ? formatDuration(*s.uptimeSeconds) : "-"});
  return CLITable::render({"AD", "DURUM", "PID", "CPU", "BELLEK", "SÜRE"}, rows);
}

std::string CLIVMStatus::detailText() const {
  std::string starter = "-";
  if (owner) starter = *owner == "cli" ? "dravo" : *owner == "app" ? "Kontrol Merkezi (kelto-app)" : "dış süreç";
  std::vector<std::pair<std::string, std::string>> lines{
      {"Ad", name},
      {"Durum", stateLabel()},
      {"PID", pid ? std::to_string(*pid) : "-"},
      {"Başlatan", starter},
      {"Çalışma süresi", uptimeSeconds ? formatDuration(*uptimeSeconds) : "-"},
      {"CPU / bellek", std::to_string(cpus) + " vCPU, " + memoryLine(memoryMB, memoryUsedMB)},
      {"Paket", path},
      {"Disk", diskPath},
      {"Açılış görünümü", startupView},
      {"Otomasyon kanalı", automation ? "açık" : "kapalı"},
  };
  if (crash) lines.insert(lines.begin() + 2, {"Son kapanış", *crash});
  if (agent)
    lines.emplace_back("Konuk ajanı", agent->ready ? "hazır (protokol v" +
                                                         (agent->version ? std::to_string(*agent->version) : "?") + ")"
                                                   : "bağlı değil");
  std::string snapshots = std::to_string(snapshotCount);
  if (currentSnapshot) snapshots += " (şu anki: " + *currentSnapshot + ")";
  lines.emplace_back("Anlık görüntüler", snapshots);
  size_t longest = 0;
  for (const auto& [label, _] : lines) longest = std::max(longest, text::graphemeCount(label));
  std::string out;
  for (const auto& [label, value] : lines)
    out += label + ":" + std::string(longest - text::graphemeCount(label) + 1, ' ') + value + "\n";
  return out;
}

}  // namespace kelto
