#include "core/runner-control/AppControlChannel.h"

#include <unistd.h>

#include <filesystem>

#include "base/AtomicFile.h"
#include "base/PathRules.h"
#include "core/runner-control/GPU3DRecords.h"

namespace kelto::AppControlChannel {

namespace {

std::string pidText(int32_t pid) { return std::to_string(pid); }

}  // namespace

std::string prepare(Environment& environment, const CLIPaths& paths, const VMBundle& bundle) {
  std::string fifo = paths.fifo(bundle);
  std::error_code ignored;
  std::filesystem::create_directories(base::paths::parent(fifo), ignored);
  auto it = environment.find("HV_CONTROL");
  if (it == environment.end() || it->second.empty()) environment["HV_CONTROL"] = fifo;
  return environment["HV_CONTROL"];
}

void writeRecord(const CLIAppOwnerRecord& record, const CLIPaths& paths, const VMBundle& bundle) {
  std::error_code ignored;
  std::filesystem::create_directories(paths.runDir(), ignored);
  try {
    base::writeFileAtomically(paths.appOwnerFile(bundle), record.line());
  } catch (const std::exception&) {
    // Readers treat a missing record as "not the application's"; nothing more to do.
  }
}

void removeRecord(int32_t pivlaPid, const CLIPaths& paths, const VMBundle& bundle) {
  std::string file = paths.appOwnerFile(bundle);
  auto text = GPU3DFiles::readFile(file);
  if (!text) return;
  auto record = CLIAppOwnerRecord::parse(*text);
  if (record && record->pivlaPid == pivlaPid) ::unlink(file.c_str());
}

std::optional<CLIAppOwnerRecord> readRecord(const CLIPaths& paths, const VMBundle& bundle) {
  auto text = GPU3DFiles::readFile(paths.appOwnerFile(bundle));
  if (!text) return std::nullopt;
  return CLIAppOwnerRecord::parse(*text);
}

Verification verify(const std::optional<CLIAppOwnerRecord>& record, const std::vector<int32_t>& diskPids,
                    const std::map<int32_t, ProcessFacts>& processes) {
  if (!record) return Verification::refused("Kontrol Merkezi sahip kaydı yok");
  auto app = processes.find(record->appPid);
  if (app == processes.end() || app->second.executableName != appExecutableName || app->second.zombie)
    return Verification::refused("kayıttaki uygulama (pid " + pidText(record->appPid) + ") çalışan bir kelto-app değil");
  if (diskPids.size() != 1 || diskPids[0] != record->pivlaPid) {
    if (diskPids.empty()) return Verification::refused("VM'in diskini açık tutan süreç yok");
    return Verification::refused("diski açık tutan süreç kayıttaki pivla (pid " + pidText(record->pivlaPid) + ") değil");
  }
  auto pivla = processes.find(record->pivlaPid);
  if (pivla == processes.end() || pivla->second.executableName != "pivla" || pivla->second.zombie)
    return Verification::refused("diski açık tutan süreç (pid " + pidText(record->pivlaPid) + ") pivla değil");
  if (pivla->second.ppid != record->appPid)
    return Verification::refused("pivla (pid " + pidText(record->pivlaPid) + ") kayıttaki uygulamanın alt süreci değil");
  return Verification::ok(record->appPid, record->pivlaPid);
}

Verification probe(const std::optional<CLIAppOwnerRecord>& record, const std::vector<int32_t>& diskPids) {
  if (!record) return Verification::refused("Kontrol Merkezi sahip kaydı yok");
  std::vector<int32_t> pids = diskPids;
  pids.push_back(record->appPid);
  pids.push_back(record->pivlaPid);
  std::map<int32_t, ProcessFacts> processes;
  for (int32_t pid : pids) {
    if (processes.count(pid)) continue;
    if (auto facts = ProcessQueries::processFacts(pid)) processes[pid] = *facts;
  }
  return verify(record, diskPids, processes);
}

}  // namespace kelto::AppControlChannel
