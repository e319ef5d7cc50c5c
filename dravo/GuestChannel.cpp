#include "dravo/GuestChannel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/cli/CLIControlLines.h"
#include "core/cli/CLIExec.h"
#include "core/runner-control/ExternalKeltoCore.h"

namespace dravo {

namespace {

bool channelPathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string randomToken() {
  static std::mt19937_64 generator{std::random_device{}()};
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(generator()));
  return buffer;
}

}  // namespace

bool waitFor(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

VMFacts factsFor(const Context& ctx, const kelto::VMBundle& bundle) {
  return gatherFacts(bundle, ctx.paths(), scanRunners());
}

std::string notRunningMessage(const kelto::VMBundle& bundle) { return bundle.config.name + " çalışmıyor"; }

RunningVM runningVM(const Context& ctx, const std::string& query) {
  RunningVM vm{ctx.resolveVM(query), {}};
  vm.facts = factsFor(ctx, vm.bundle);
  if (vm.facts.runners.empty()) throw ctx.error(kelto::CLIExit::badState, notRunningMessage(vm.bundle));
  return vm;
}

void sendLines(const Context& ctx, const VMFacts& facts, const std::vector<std::string>& lines, kelto::CLIExit code) {
  // One line is one command: a line break inside an argument would smuggle in another.
  for (const auto& line : lines)
    if (line.find_first_of("\n\r") != std::string::npos)
      throw ctx.error(kelto::CLIExit::usage, "satır sonu içeren yol ya da değer kullanılamaz: " + line.substr(0, line.find_first_of("\n\r")) + "…");
  if (!facts.fifoReady)
    throw ctx.error(code, "otomasyon kanalı kapalı (" + facts.fifo + "); VM'i dravo start ile başlatın");
  try {
    kelto::ExternalKeltoCore::writeFIFO(facts.fifo, lines);
  } catch (const kelto::ExternalKeltoCore::Failure& e) {
    throw ctx.error(code, e.description());
  }
}

std::string answerPath(const Context& ctx, const std::string& stem, const std::string& extension) {
  const std::string dir = ctx.paths().tmpDir();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(ctx.paths().base()), ec);
  kelto::ensurePrivateDirectory(dir);
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string path = std::filesystem::absolute(folder + "/" + stem + "-" + randomToken() + extension).string();
  return path;
}

Answer awaitAnswer(const std::string& path, const std::string& errorPath, double seconds, int32_t runnerPid,
                   ReplyPipe* reply) {
  Answer answer;
  bool runnerGone = false;
  bool done = waitFor(
      [&] {
        if (channelPathExists(path)) {
          answer.kind = Answer::Kind::file;
          return true;
        }
        if (auto line = reply ? reply->line() : std::nullopt) {
          answer.kind = Answer::Kind::error;
          answer.text = *line;
          return true;
        }
        if (!errorPath.empty() && channelPathExists(errorPath)) {
          answer.kind = Answer::Kind::error;
          // The runner answers on the pipe before it writes the file, which a full disk leaves
          // empty.
          if (auto line = reply ? reply->line() : std::nullopt) {
            answer.text = *line;
            return true;
          }
          answer.text = readSmallFile(errorPath).value_or("");
          while (!answer.text.empty() && (answer.text.back() == '\n' || answer.text.back() == ' '))
            answer.text.pop_back();
          return true;
        }
        if (runnerPid > 0 && !alive(runnerPid)) {
          runnerGone = true;
          return true;
        }
        return false;
      },
      seconds);
  if (!done) answer.kind = Answer::Kind::timedOut;
  if (runnerGone && answer.kind != Answer::Kind::file && answer.kind != Answer::Kind::error)
    answer.kind = Answer::Kind::runnerEnded;
  return answer;
}

std::optional<kelto::CLIAgentInfo> queryAgent(const Context& ctx, const VMFacts& facts, double seconds) {
  if (!facts.fifoReady || facts.runners.empty()) return std::nullopt;
  std::string path;
  try {
    path = answerPath(ctx, "tools", ".json");
    kelto::ExternalKeltoCore::writeFIFO(facts.fifo, {kelto::CLIControlLines::tools(false, path)});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  Answer answer = awaitAnswer(path, "", seconds, facts.runners.front().pid);
  if (answer.kind != Answer::Kind::file) return std::nullopt;
  auto text = readSmallFile(path);
  ::unlink(path.c_str());
  if (!text) return std::nullopt;
  try {
    auto record = nlohmann::json::parse(*text);
    kelto::CLIAgentInfo info;
    info.ready = record.value("agent", false);
    if (record.contains("protocol") && record["protocol"].is_number_integer())
      info.version = record["protocol"].get<int64_t>();
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace dravo
