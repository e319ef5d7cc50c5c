// Latency of finding the processes that hold a disk image open, with a few hundred processes
// running: the /proc scan that VMRunner::externalUsers uses against "lsof -t -- path", run
// interleaved for several rounds. Prints both medians and the median ratio lsof/scan with its
// range, and checks in every round that both name the same pids.
// Usage: ExternalUsersBench [processes (default 300)] [rounds (default 15)]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/runner-control/ProcessQueries.h"

extern char** environ;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

pid_t spawnSleeper(const std::string& holding) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!holding.empty()) posix_spawn_file_actions_addopen(&fa, 3, holding.c_str(), O_RDONLY, 0);
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
  pid_t pid = -1;
  posix_spawnp(&pid, "sleep", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  int processes = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  char folder[] = "/tmp/kelto-users-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  std::string disk = std::string(folder) + "/disk.raw";
  { FILE* f = std::fopen(disk.c_str(), "w"); std::fclose(f); }

  std::vector<pid_t> children;
  for (int i = 0; i < processes; ++i) children.push_back(spawnSleeper(i % 100 == 7 ? disk : ""));
  ::usleep(200000);  // let every child reach its exec

  std::vector<double> lsofTimes, scanTimes, ratios;
  bool same = true;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now();
    auto byLsof = kelto::ProcessQueries::externalUsersByLsof(disk);
    double t1 = now();
    auto byScan = kelto::ProcessQueries::externalUsers(disk);
    double t2 = now();
    same = same && byLsof == byScan && !byScan.empty();
    lsofTimes.push_back(t1 - t0);
    scanTimes.push_back(t2 - t1);
    ratios.push_back((t1 - t0) / (t2 - t1));
  }
  std::printf("our processes %d (%d of them holding the disk), rounds %d\n", processes, (processes + 92) / 100, rounds);
  std::printf("lsof  median %.2f ms\nscan  median %.2f ms\n", median(lsofTimes) * 1e3, median(scanTimes) * 1e3);
  std::printf("lsof/scan median %.1fx, range %.1fx .. %.1fx\n", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("same pids in every round: %s\n", same ? "yes" : "NO");

  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::remove(disk.c_str());
  ::rmdir(folder);
  return same ? 0 : 1;
}
