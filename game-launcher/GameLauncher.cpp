/*
 * Runs a program in a bottle, from the stored settings to the child's exit status. run loads the
 * config, lets planner pick the runtime and the usable back end, has prepare bring the Wine prefix
 * in line with the settings, and then executes the plan. prepare is built to be repeated at every
 * launch: it redoes only what is missing, changed or failed last time. kill takes the same path
 * without prepare.
 */
#include "game-launcher/GameLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <iterator>
#include <nlohmann/json.hpp>

#include "game-launcher/GameLauncherError.h"
#include "game-launcher/RuntimeCatalog.h"
#include "game-launcher/RuntimeInstaller.h"
#include "platform/proc/Process.h"

namespace gamelauncher {

namespace fs = std::filesystem;

namespace PrefixIsolation {
const std::vector<std::string>& shellFolders() {
  static const std::vector<std::string> v{"Desktop", "Documents", "Downloads", "Music",
                                          "Pictures", "Videos", "Templates"};
  return v;
}

// Replaces the links in each Wine user's shell folders with real folders, so programs stop writing
// through them to wherever they pointed. Returns what was replaced as "user/Desktop", and an empty
// list when the prefix has no users folder.
std::vector<std::string> isolateUserFolders(const Path& prefix) {
  Path users = prefix / "drive_c/users";
  std::vector<std::string> entries;
  std::error_code ec;
  auto it = fs::directory_iterator(users, ec);
  if (ec) return {};
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path().filename().string());
  std::vector<std::string> replaced;
  for (const auto& entry : entries) {
    if (entry == "Public") continue;
    for (const auto& name : shellFolders()) {
      Path p = users / entry / name;
      // Must not follow the link: a plain status would report the target folder, and the link
      // would stay.
      auto st = fs::symlink_status(p, ec);
      if (fs::is_symlink(st)) {
        // Removes the link itself, never the folder it points to. The status is then read again so
        // that the lines below see the name as free and create a folder.
        fs::remove(p);
        replaced.push_back(entry + "/" + name);
        st = fs::symlink_status(p, ec);
      }
      // Something that is neither a link nor a folder is left in place.
      if (fs::exists(st) && !fs::is_directory(st)) continue;
      if (!fs::exists(st)) fs::create_directories(p);
      if (!fs::exists(fs::symlink_status(p / marker, ec))) {
        std::ofstream touch(p / marker);  // a failure here is harmless
      }
    }
  }
  return replaced;
}
}  // namespace PrefixIsolation

GameLauncher::GameLauncher(GamePaths p, LogCallback l)
    : paths(p), store(p), runner(l), log(std::move(l)) {}

std::optional<GPTKInstall> GameLauncher::gptk(const BottleConfig& config) const {
  if (!config.d3dMetalPath) return std::nullopt;
  return GPTKInstall::detect(*config.d3dMetalPath, fileExists);
}

// Turns the settings into a launch plan. A missing runtime throws, while a missing back end only
// logs warnings. The override counts for this call and is not stored.
std::pair<LaunchPlanner, BackendResolution> GameLauncher::planner(
    const BottleConfig& config, std::optional<GraphicsBackend> backendOverride) const {
  RuntimeLocator locator(paths, isExecutableFile);
  auto root = locator.locate(config.runtime);
  if (!root) throw GameLauncherError::runtimeNotFound(config.runtime);
  auto toolkit = gptk(config);
  GraphicsBackend requested = backendOverride.value_or(config.backend);
  auto resolution = BackendResolver::resolve(
      requested, store.isComponentInstalled(RuntimeCatalog::dxvkComponentID), toolkit);
  for (const auto& w : resolution.warnings) say("warning: " + w);
  Path wineRoot = *root;
  // resolve yields d3dmetal only when it was given a toolkit, so the second test just guards the
  // dereference. Wine then runs from the runtime made with the toolkit, not from the one located
  // above.
  if (resolution.effective == GraphicsBackend::d3dmetal && toolkit)
    wineRoot = RuntimeInstaller(paths, log).makeD3DMetalRuntime(*root, config.runtime, *toolkit, false);
  // Gets the effective back end, not the requested one, so prepare and the log line in run follow
  // a fallback.
  LaunchPlanner p{config, paths, wineRoot, resolution.effective, proc::currentEnvironment()};
  return {std::move(p), std::move(resolution)};
}

namespace {
// Returns the settings already applied to the prefix. A missing or damaged file, or a single value
// that is not a string, gives an empty map; the worst result is that the settings are applied once
// more.
std::map<std::string, std::string> readApplied(const Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<std::string, std::string> out;
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) return {};
      out[it.key()] = it.value().get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return out;
}

bool sameContents(const Path& a, const Path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  // Comparing sizes first avoids reading files that cannot match.
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  // Reads blocks of 65536 bytes: a file of 100000 compares 65536, then 34464. The short read ends
  // the loop and sets eof, which the last line demands of both files, so a read error counts as
  // different.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return fa.eof() && fb.eof();
}
}  // namespace

// The order matters: the prefix must exist before its user folders can be isolated, its settings
// changed or DLLs copied into it.
void GameLauncher::prepare(const BottleConfig& config, const LaunchPlanner& planner) const {
  if (!WineRunner::isRosettaInstalled()) throw GameLauncherError::rosettaMissing();

  Path prefix = paths.prefixDir(config.name);
  if (!store.isPrefixInitialized(config.name)) {
    say("initialising Wine prefix " + prefix.string() + " (first run takes ~30-60 s)\u2026");
    fs::create_directories(prefix);
    int status = runner.execute(planner.initPrefix(), true);
    if (status != 0) say("warning: wineboot exited " + std::to_string(status));
    // wineboot returns before the wineserver has saved the new registry, and system.reg is what
    // marks the prefix as initialised: without the wait the next launch initialises it again.
    runner.execute(planner.waitForWineserver(), true);
  }

  // Comes after the initialisation, which fills drive_c, and runs at every launch, so links that
  // turn up later are replaced too.
  auto isolated = PrefixIsolation::isolateUserFolders(prefix);
  if (!isolated.empty()) {
    std::string joined;
    for (size_t i = 0; i < isolated.size(); ++i) joined += (i ? ", " : "") + isolated[i];
    say("isolated user folders from macOS home: " + joined);
  }

  // Both settings are kept as text so that they compare directly with applied.json.
  std::map<std::string, std::string> desired{{"winver", config.windowsVersion},
                                             {"retina", config.retinaMode ? "y" : "n"}};
  Path appliedFile = paths.bottleDir(config.name) / "applied.json";
  auto applied = readApplied(appliedFile);
  // In the order the settings run, which is the order their warnings are logged in.
  std::vector<std::pair<std::string, int>> statuses;
  // A key with no entry counts as different, which covers a new prefix as well as a setting that
  // failed last time.
  auto differs = [&](const std::string& key) {
    auto it = applied.find(key);
    return it == applied.end() || it->second != desired[key];
  };
  if (differs("winver")) {
    statuses.emplace_back("winver", runner.execute(planner.wineCommand(
        WineCommands::setWindowsVersion(config.windowsVersion), "winver"), true));
  }
  if (differs("retina")) {
    int first = 0;
    for (const auto& cmd : WineCommands::setRetinaMode(config.retinaMode)) {
      int s = runner.execute(planner.wineCommand(cmd, "retina"), true);
      // All commands run even after a failure, and the first non-zero status is kept: 0, 3, 5
      // reports 3.
      if (first == 0 && s != 0) first = s;
    }
    statuses.emplace_back("retina", first);
  }
  for (const auto& [key, status] : statuses)
    if (status != 0)
      say("warning: " + key + " setting exited " + std::to_string(status) + "; will retry next run");
  // A failed setting is erased, not left at its old value. If changing win10 to win11 fails and
  // the user goes back to win10, an old "win10" entry would match and the half-changed prefix
  // would never be repaired.
  for (const auto& [key, status] : statuses) {
    if (status == 0)
      applied[key] = desired[key];
    else
      applied.erase(key);
  }
  nlohmann::json j = applied;
  std::ofstream out(appliedFile, std::ios::binary | std::ios::trunc);
  out << j.dump();
  // Closing flushes the buffer, so a full disk shows up in the test below and not unnoticed in the
  // destructor.
  out.close();
  if (!out)
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "write " + appliedFile.string());

  // This is the back end after fallback, so nothing is copied when DXVK was requested but is not
  // installed.
  if (planner.backend == GraphicsBackend::dxvk) {
    Path component = paths.componentDir(RuntimeCatalog::dxvkComponentID);
    for (const auto& [from, to] : DXVKInstallPlan::copies(component, prefix)) {
      std::error_code ec;
      if (!fs::exists(from, ec)) continue;
      // Identical files are left alone, so a repeated launch copies nothing, while an updated
      // component replaces the old DLLs.
      if (fs::exists(to, ec) && sameContents(from, to)) continue;
      fs::create_directories(to.parent_path());
      // copy_file refuses an existing target, so the old DLL has to go first.
      fs::remove(to, ec);
      fs::copy_file(from, to);
    }
    Path conf = component / "dxvk.conf";
    Path bottleConf = paths.bottleDir(config.name) / "dxvk.conf";
    std::error_code ec;
    // Copied only when the bottle has no entry of that name, even a dangling link, so a user's own
    // edits survive. A failed copy is ignored.
    if (fs::exists(conf, ec) && !fs::exists(fs::symlink_status(bottleConf, ec)))
      fs::copy_file(conf, bottleConf, ec);
  }
}

int GameLauncher::run(const std::string& bottle, const std::string& program,
                      const std::vector<std::string>& arguments,
                      std::optional<GraphicsBackend> backend, bool wait) const {
  BottleConfig config = store.load(bottle);
  std::error_code ec;
  // A name without a slash that is not in the current folder goes to Wine as a command: "notepad"
  // is bare, but "game.exe" becomes a path if that file is here.
  const bool bare = program.find('/') == std::string::npos &&
                    !fs::exists(fs::current_path(ec) / program, ec);
  Path target;
  if (!bare) {
    // As written: "sub/../game.exe" names no file when there is no "sub".
    target = fs::absolute(Path(expandTilde(program, processHome())), ec);
    // Checked before planner and prepare, so a mistyped path fails at once and not after a slow
    // first initialisation.
    if (!fs::exists(target, ec)) throw GameLauncherError::exeNotFound(target.string());
  }
  auto [plan, resolution] = planner(config, backend);
  prepare(config, plan);
  say("backend: " + displayName(plan.backend));
  // For a bare name the program becomes the first word of the Wine command, followed by the user's
  // arguments.
  LaunchPlan launch = bare ? plan.wineCommand([&] {
    std::vector<std::string> a{program};
    a.insert(a.end(), arguments.begin(), arguments.end());
    return a;
  }(), program)
                           : plan.run(target, arguments);
  return runner.execute(launch, wait);
}

// Resolves the runtime as a launch does, so it throws when the bottle or the runtime is missing.
// The prefix is not prepared, and the command's exit status is dropped.
void GameLauncher::kill(const std::string& bottle) const {
  BottleConfig config = store.load(bottle);
  auto [plan, resolution] = planner(config, std::nullopt);
  runner.execute(plan.killAll(), true);
}

}  // namespace gamelauncher
