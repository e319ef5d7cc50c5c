/*
 * Computes launch plans for one bottle and starts them as child processes. The planner's methods
 * are const and touch no files themselves: initPrefix and run go through wineCommand, while the
 * two wineserver plans are built directly and carry no log file. WineRunner::execute then has the
 * side effects, creating the log, spawning the process and either waiting for it or letting it go.
 * The translator probe is process-wide state guarded by a mutex.
 */
#include "game-launcher/LaunchPlanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>

#include "game-launcher/BackendResolver.h"
#include "platform/proc/Process.h"
#include "game-launcher/Text.h"
#include "game-launcher/WineEnvironmentBuilder.h"

namespace gamelauncher {

namespace fs = std::filesystem;

Environment LaunchPlanner::environment() const {
  return WineEnvironmentBuilder{config,
                                wineRoot,
                                paths.prefixDir(config.name),
                                paths.logsDir(config.name),
                                backend,
                                hostEnvironment}
      .build();
}

// "Setup v1.2" becomes "setup_v1_2". The limit counts characters rather than bytes, so a label in
// a non-Latin script can be longer than 40 bytes.
std::string cleanedLogLabel(const std::string& label) {
  std::string out;
  size_t count = 0;
  // Judged by character, so a letter keeps its combining marks.
  text::forEachCharacter(text::lowercased(label), [&](std::string_view character) {
    if (count >= 40) return;
    ++count;
    char32_t first = 0;
    bool seen = false;
    text::forEachScalar(character, [&](char32_t c, std::string_view) {
      if (!seen) first = c;
      seen = true;
    });
    if (text::isLetter(first) || text::isNumber(first) || character == "-")
      out += character;
    else
      out += '_';
  });
  return out;
}

// The stamp has a resolution of one second, so two launches with the same label in the same second
// get the same name. execute opens logs for appending, so the second launch adds to that file
// instead of erasing it.
Path LaunchPlanner::logFile(const std::string& label) const {
  auto secs = std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return paths.logsDir(config.name) / (std::string(stamp) + "-" + cleanedLogLabel(label) + ".log");
}

LaunchPlan LaunchPlanner::wineCommand(const std::vector<std::string>& arguments,
                                      const std::string& label, const std::optional<Path>& cwd,
                                      const std::map<std::string, std::string>& extraOverrides) const {
  Environment env = environment();
  // The variable is rebuilt from its sources because extras must be merged by DLL name. Later
  // assignments win: the back end's defaults, then the bottle's own overrides, then the extras of
  // this one command.
  if (!extraOverrides.empty()) {
    auto merged = BackendResolver::dllOverrides(backend);
    for (const auto& [k, v] : config.dllOverrides) merged[k] = v;
    for (const auto& [k, v] : extraOverrides) merged[k] = v;
    env["WINEDLLOVERRIDES"] = formatDLLOverrides(merged);
  }
  return LaunchPlan{wine(), arguments, std::move(env), cwd.value_or(paths.bottleDir(config.name)),
                    logFile(label)};
}

LaunchPlan LaunchPlanner::initPrefix() const {
  return wineCommand(WineCommands::initPrefix(), "wineboot", std::nullopt,
                     WineCommands::initPrefixOverrides());
}

// For /games/Foo.exe the log label is "Foo" and the working directory is /games, so a program that
// opens files by relative path finds those beside it.
LaunchPlan LaunchPlanner::run(const Path& target, const std::vector<std::string>& arguments) const {
  return wineCommand(WineCommands::run(target, arguments), target.stem().string(),
                     target.parent_path());
}

// wineserver picks the server to end by the Wine prefix in its environment, so this plan needs the
// same environment as the wine commands.
LaunchPlan LaunchPlanner::killAll() const {
  return LaunchPlan{wineserver(), {"-k"}, environment(), paths.bottleDir(config.name), std::nullopt};
}

LaunchPlan LaunchPlanner::waitForWineserver() const {
  return LaunchPlan{wineserver(), {"-w"}, environment(), paths.bottleDir(config.name), std::nullopt};
}

namespace {
std::mutex probeMutex;
// Returns a reference to the shared command, so callers must hold probeMutex for as long as they
// use it.
std::vector<std::string>& probeCommand() {
#if defined(__APPLE__) || defined(__aarch64__)
  static std::vector<std::string> cmd{"/usr/bin/arch", "-x86_64", "/usr/bin/true"};
#else
  // An x86-64 host runs Intel code natively: nothing needs translating.
  static std::vector<std::string> cmd{"/usr/bin/true"};
#endif
  return cmd;
}
}  // namespace

void WineRunner::setRosettaProbe(std::vector<std::string> command) {
  std::lock_guard lock(probeMutex);
  probeCommand() = std::move(command);
}

std::vector<std::string> WineRunner::rosettaProbe() {
  std::lock_guard lock(probeMutex);
  return probeCommand();
}

bool WineRunner::isRosettaInstalled() {
  // Works on a copy, so the mutex is not held while the child process runs.
  std::vector<std::string> cmd = rosettaProbe();
  // An empty command means "not installed"; the check also keeps cmd[0] and begin() + 1 below
  // valid.
  if (cmd.empty()) return false;
  proc::Spec spec;
  spec.executable = cmd[0];
  spec.arguments.assign(cmd.begin() + 1, cmd.end());
  spec.output = spec.error = proc::Stream::nullDevice();
  try {
    return proc::Child::spawn(spec).wait().succeeded();
  } catch (const std::system_error&) {
    // A probe that cannot be started, for instance because its program does not exist, counts as
    // "not installed" rather than as an error.
    return false;
  }
}

int WineRunner::execute(const LaunchPlan& plan, bool wait) const {
  proc::Spec spec;
  spec.executable = plan.executable.string();
  spec.arguments = plan.arguments;
  spec.environment = plan.environment;
  spec.workingDirectory = plan.workingDirectory.string();
  int logFD = -1;
  if (plan.logFile) {
    fs::create_directories(plan.logFile->parent_path());
    // Append mode keeps the child's output behind the header, and close-on-exec keeps this
    // descriptor from leaking into programs started by other threads.
    logFD = ::open(plan.logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFD < 0)
      throw std::system_error(errno, std::generic_category(), "open " + plan.logFile->string());
    std::string header = "# " + plan.shellLine() + "\n";
    // write may accept only part of the data: if 60 of 100 bytes go out, the next pass starts at
    // offset 60. The loop ends before the spawn, so the header precedes all output of the child.
    for (size_t off = 0; off < header.size();) {
      ssize_t w = ::write(logFD, header.data() + off, header.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // close can overwrite errno, so the cause is saved first.
        int saved = errno;
        ::close(logFD);
        throw std::system_error(saved, std::generic_category(), "write " + plan.logFile->string());
      }
      off += static_cast<size_t>(w);
    }
    spec.output = spec.error = proc::Stream::descriptor(logFD);
    if (log) log("log: " + plan.logFile->string());
  }
  proc::Child child;
  try {
    child = proc::Child::spawn(spec);
  } catch (...) {
    // Without this, each failed start would leak the log descriptor.
    if (logFD >= 0) ::close(logFD);
    throw;
  }
  if (logFD >= 0) ::close(logFD);  // the child holds its own copy
  if (wait) return child.wait().status;
  pid_t pid = child.pid();
  child.detach();  // its reaper ends when the game does
  return static_cast<int>(pid);
}

}  // namespace gamelauncher
