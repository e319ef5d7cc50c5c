#pragma once
// The application's side of the command-line tool's state folder: before a launch it settles the
// runner's automation FIFO, after it an owner record names the application and its runner, and
// when the runner ends the record goes again. The record check tells whether a running VM really
// belongs to a live control-center application and its runner. Nothing here reports an error.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/cli/CLIStateFolder.h"
#include "core/runner-control/ProcessQueries.h"

namespace kelto::AppControlChannel {

inline constexpr const char* appExecutableName = "kelto-app";

// Sets "HV_CONTROL" to the VM's FIFO unless it already has a non-empty value, creating the
// FIFO's folder; returns the value in the environment.
std::string prepare(Environment& environment, const CLIPaths& paths, const VMBundle& bundle);
void writeRecord(const CLIAppOwnerRecord& record, const CLIPaths& paths, const VMBundle& bundle);
// Only a record that names this runner is removed.
void removeRecord(int32_t pivlaPid, const CLIPaths& paths, const VMBundle& bundle);
std::optional<CLIAppOwnerRecord> readRecord(const CLIPaths& paths, const VMBundle& bundle);

struct Verification {
  bool verified = false;
  int32_t app = 0;
  int32_t pivla = 0;
  std::string reason;  // refused

  static Verification ok(int32_t app, int32_t pivla) { return {true, app, pivla, ""}; }
  static Verification refused(std::string reason) { return {false, 0, 0, std::move(reason)}; }
  bool isVerified() const { return verified; }
  bool operator==(const Verification&) const = default;
};

Verification verify(const std::optional<CLIAppOwnerRecord>& record, const std::vector<int32_t>& diskPids,
                    const std::map<int32_t, ProcessFacts>& processes);
Verification probe(const std::optional<CLIAppOwnerRecord>& record, const std::vector<int32_t>& diskPids);

}  // namespace kelto::AppControlChannel
