// The runner launch: start checks, the environment in its fixed order, the log header and the
// bookkeeping after a successful launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iostream>

#include "core/cli/CLIRunEnd.h"
#include "core/library/KeltoCoreError.h"
#include "base/PathRules.h"
#include "core/library/ResourceLocator.h"
#include "core/library/ShareSettings.h"
#include "core/library/SuspendState.h"
#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/ToolsISOAttach.h"
#include "core/runner-control/VMDockApp.h"
#include "core/runner-control/VMRunner.h"
#include "networking/NetdClient.h"
#include "networking/VMHelperLayout.h"
#include "platform/runloop/DispatchQueue.h"

namespace kelto {

namespace {

// Turns the VM's settings into one running process. start makes the checks and opens the
// disposable session, while launch does the rest and is also called for relaunches and cold boots,
// so it repeats none of those checks. launch builds one environment in numbered steps where a
// later step can overwrite an earlier one, which makes their order part of the behaviour. If it
// throws, the caller closes the session through finishDisposableSession.
bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string valueOr(const Environment& env, const std::string& key, const std::string& fallback = "") {
  auto it = env.find(key);
  return it == env.end() ? fallback : it->second;
}

std::string gpu3DLogLine(const GPU3DLaunchMode& mode) {
  switch (mode.kind) {
    case GPU3DLaunchMode::Kind::full:
      return mode.layout == GPU3DLayout::split ? "3D koruması: tam 3D (ayrık düzen)"
                                               : "3D koruması: tam 3D (birleşik düzen, DWM GPU'da)";
    case GPU3DLaunchMode::Kind::safe:
      return "3D koruması: güvenli kip (" + toString(mode.reason) +
             ") - 3D aygıtı bu açılışta yok; sürücüler doğrulanınca sonraki açılış tam 3D";
    case GPU3DLaunchMode::Kind::direct:
      return "3D: Linux konuğu - doğrudan (koruma yok)";
    case GPU3DLaunchMode::Kind::off:
      return "";
  }
  return "";
}

}  // namespace

std::string logTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

std::optional<int32_t> VMRunner::State::ownPid() const {
  if (kind == Kind::running || kind == Kind::paused || kind == Kind::shuttingDown) return pid;
  return std::nullopt;
}

// Compares only what the kind uses, so two stopped states are equal whatever their pid fields
// hold.
bool VMRunner::State::operator==(const State& o) const {
  if (kind != o.kind) return false;
  if (ownPid()) return pid == o.pid;
  if (kind == Kind::external) return pids == o.pids;
  return true;
}

VMRunner::VMRunner(VMBundle bundle, std::string pivlaURL, std::optional<std::string> firmwareURL)
    : bundle_(std::move(bundle)), pivlaURL_(std::move(pivlaURL)), firmwareURL_(std::move(firmwareURL)) {
  toolsISOProvider = [] { return ResourceLocator::current().toolsISO(); };
  startedAt_ = clock();
}

// The weak_from_this handles used for the end of the process and the relaunch timer work only
// under a shared_ptr, so the private constructor is reached through here.
std::shared_ptr<VMRunner> VMRunner::make(VMBundle bundle, std::string pivlaURL, std::optional<std::string> firmwareURL) {
  return std::shared_ptr<VMRunner>(new VMRunner(std::move(bundle), std::move(pivlaURL), std::move(firmwareURL)));
}

// Replaces the stored bundle while stopped, matching by url; true means the configuration really
// changed. Without a match the old bundle stays, and start finds out through bundleGone if its
// folder is gone.
bool VMRunner::adoptIfIdle(const std::vector<VMBundle>& library) {
  if (state_.kind != Kind::stopped) return false;
  for (const auto& b : library) {
    if (b.url != bundle_.url) continue;
    if (b.config == bundle_.config) return false;
    bundle_ = b;
    return true;
  }
  return false;
}

std::vector<std::string> VMRunner::pivlaArguments() const {
  std::vector<std::string> args{"uefi"};
  if (firmwareURL_) args.push_back(*firmwareURL_);
  return args;
}

std::optional<VMActivity> VMRunner::activity() const {
  if (suspendPending_ && state_.ownPid()) return VMActivity::suspending;
  return std::nullopt;
}

std::optional<std::string> VMRunner::bundleGone(const VMBundle& bundle) {
  struct stat st;
  if (::stat(bundle.url.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::stat(bundle.configURL().c_str(), &st) == 0)
    return std::nullopt;
  return bundle.config.name + " artık yok: VM klasörü silinmiş ya da taşınmış (" + bundle.url + ")";
}

void VMRunner::start() {
  // In any state but stopped, external included, the call does nothing and throws nothing.
  if (state_.kind != Kind::stopped) return;
  // A VM deleted behind this controller's back: a runner on it would write its firmware store
  // wherever the stale configuration points.
  if (auto gone = bundleGone(bundle_)) throw KeltoCoreError(*gone);
  if (!isExecutableFile(pivlaURL_)) throw KeltoCoreError("pivla bulunamadı: " + pivlaURL_);
  bool helperInstalled = vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath);
  if (auto message = bundle_.networkPreflightMessage(helperInstalled)) throw KeltoCoreError(*message);
  // Cleared once the checks have passed; a stop left over from the last run would keep this one
  // from being relaunched after a guest reset.
  stopRequested_ = false;
  restartRequested_ = false;
  if (bundle_.config.disposable)
    disposable_ = DisposableSession::begin(bundle_);
  else
    DisposableSession::recoverBeforeNormalStart(bundle_);
  try {
    launch();
  } catch (...) {
    finishDisposableSession();
    throw;
  }
}

void VMRunner::launch() {
  softPauseCapable_ = false;
  pausedSoftly_ = false;
  const VMConfig& config = bundle_.config;
  auto now = clock();

  // 1. The configuration's variables, ending with extraEnv.
  Environment env = bundle_.pivlaEnvironment(proc::currentEnvironment());

  // 2. The 3D guard.
  auto desktopCommit = GPU3DBundle::commitDesktopFailure(bundle_, now);
  // Read after commitDesktopFailure, so that a step back it records already counts for this
  // launch.
  auto guardState = GPU3DFiles::guardState(bundle_);
  gpu3DMode_ = GPU3DBundle::launchMode(bundle_);
  auto guest = GPU3DFiles::guestState(bundle_);
  GPU3DGuard::apply(gpu3DMode_, env, config.extraEnv, guardState, guest, config.wantsVDisplay());

  // 3. The disposable session's clones.
  if (disposable_) {
    // Replaces HV_DISK and HV_VARS from step 1 with the session's clones. A relaunch still holds
    // the session and gets the same ones.
    env["HV_DISK"] = disposable_->diskURL();
    env["HV_VARS"] = disposable_->varsURL();
    env[DisposableSession::envKey] = disposable_->dir;
  }

  // 4. One-shot variables.
  for (const auto& [k, v] : nextLaunchEnvironment) env[k] = v;
  // Cleared before the launch is tried: a failed launch uses them up as well, and a relaunch does
  // not get them.
  nextLaunchEnvironment.clear();

  // 5. The automation FIFO.
  if (controlChannel) AppControlChannel::prepare(env, *controlChannel, bundle_);

  // 6. Resume from a saved state.
  resumingFromSuspend_ = false;
  suspendPending_ = false;
  std::string suspendDir = SuspendState::directory(bundle_.url);
  std::optional<std::string> resumeFrom =
      resumesSuspendedState ? SuspendState::resumePath(SuspendState::hasSavedState(bundle_.url),
                                                       disposable_.has_value() || config.disposable, suspendDir)
                            : std::nullopt;
  if (resumeFrom) {
    env["HV_RESUME"] = *resumeFrom;
    resumingFromSuspend_ = true;
    auto topology = SuspendState::savedTopologyIn(*resumeFrom);
    auto gpu = env.find("HV_GPU");
    // Any other HV_GPU value stays as it is, whatever the saved state says.
    if (gpu == env.end() || gpu->second == "vdisplay") {
      // There are three answers: none leaves the variable alone, true sets vdisplay, false removes
      // it.
      if (auto vdisplay = SuspendState::vdisplayForResume(topology)) {
        if (*vdisplay)
          env["HV_GPU"] = "vdisplay";
        else
          env.erase("HV_GPU");
      }
    }
    bool transferIncluded = false;
    for (const auto& folder : config.sharedFolders)
      transferIncluded = transferIncluded || (folder.enabled && folder.name == SuspendState::transferShareName);
    auto fit = SuspendState::transferShareForResume(topology, SuspendState::virtioFSIndependentOfTransfer(config),
                                                    transferIncluded);
    if (fit != SuspendState::TransferShare::keep) {
      // The restored machine must have the shared-folder device exactly when the saved one had it.
      VMBundle copy = bundle_;
      // Works on a copy, so the added or removed share affects this run's environment and not the
      // stored configuration.
      auto& folders = copy.config.sharedFolders;
      if (fit == SuspendState::TransferShare::add) {
        CLIPaths beside(base::paths::parent(bundle_.url));
        std::string transfer = beside.transferDir(bundle_);
        std::error_code ignored;
        std::filesystem::create_directories(transfer, ignored);
        folders.push_back({SuspendState::transferShareName, transfer, false, true});
      } else {
        std::erase_if(folders, [](const VMSharedFolder& f) { return f.name == SuspendState::transferShareName; });
      }
      Environment shares = copy.pivlaEnvironment({});
      // With the last share removed the new environment may lack this key, and the loop below only
      // adds or overwrites; without the erase the old list would reach the runner.
      env.erase(ShareSettings::Key::shares);
      // Just the share variables are taken over; copying everything would undo values that the
      // steps above have set.
      for (const auto& [k, v] : shares)
        if (k.starts_with("HV_SHARE") || k == "HV_VIRTIOFS") env[k] = v;
    }
  }

  // 7. The guest-tools CD for this run.
  std::optional<std::string> toolsISO = toolsISOProvider ? toolsISOProvider() : std::nullopt;
  if (auto iso = ToolsAutoAttach::isoPath(config, env, toolsISO, resumingFromSuspend_)) env["HV_ISO2"] = *iso;

  // 8. The VM's own copy of the runner application.
  std::string executable = pivlaURL_;
  // Only the exact value "0" turns the copy off; an unset variable falls back to a text that
  // differs from it, and an empty one differs too.
  if (valueOr(env, VMDockApp::disableEnv, "<absent>") != "0") {
    VMDockApp dock(VMDockApp::defaultRoot(env));
    std::string chosen = dock.executable(pivlaURL_, config.name, bundle_.url);
    if (chosen != pivlaURL_) {
      executable = chosen;
      // The copy runs from another path, so the helper folder is worked out from pivlaURL_; a
      // value already set and not empty is kept.
      if (valueOr(env, vmnetd::VMHelperLayout::helpersDirEnv).empty())
        env[vmnetd::VMHelperLayout::helpersDirEnv] = vmnetd::VMHelperLayout::helpersDir(pivlaURL_, {}).string();
    }
  }

  // The log: header lines, then the runner's own output.
  std::string logPath = base::paths::append(bundle_.url, logFileName);
  // Appending keeps earlier runs, which is why the shutdown check works from an offset. A log that
  // cannot be opened does not prevent the launch.
  int logFD = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFD >= 0) {
    std::string header = "=== açılış " + logTimestamp(now) + " ===\n";
    if (resumingFromSuspend_) header += "askı kaydından devam: " + suspendDir + "\n";
    if (desktopCommit) {
      bool split = desktopCommit->next == GPU3DLaunchMode::full(GPU3DLayout::split);
      header += "3D koruması: önceki açılışta masaüstü (DWM) " + desktopCommit->failure.layout +
                " düzende art arda çöktü (siyah ekran) - bir basamak geri: " +
                (split ? "ayrık düzen" : "güvenli kip") + "\n";
    }
    std::string modeLine = gpu3DLogLine(gpu3DMode_);
    if (!modeLine.empty()) header += modeLine + "\n";
    // Written before the launch, so that the header precedes the runner's own output.
    ssize_t ignored = ::write(logFD, header.data(), header.size());
    (void)ignored;
  }

  proc::Spec spec;
  spec.executable = executable;
  spec.arguments = pivlaArguments();
  spec.environment = env;
  if (logFD >= 0) spec.output = spec.error = proc::Stream::descriptor(logFD);
  // A strong pointer would let the handler keep this object alive as long as the process runs.
  std::weak_ptr<VMRunner> weak = weak_from_this();
  std::shared_ptr<proc::ChildProcess> process;
  // The handler is built before the pid is known. It runs through the main queue, and launch
  // occupies the main thread until the slot is filled, so it never sees the 0.
  auto pidSlot = std::make_shared<int32_t>(0);
  try {
    process = proc::ChildProcess::launch(spec, runloop::DispatchQueue::main(), [weak, pidSlot](const proc::Termination& end) {
      if (auto self = weak.lock()) self->handleTermination(*pidSlot, end);
    });
  } catch (const std::system_error& e) {
    if (logFD >= 0) ::close(logFD);
    throw KeltoCoreError("pivla başlatılamadı: " + e.code().message());
  }
  if (logFD >= 0) ::close(logFD);
  *pidSlot = process->pid();

  if (disposable_) disposable_->recordOwner(process->pid());
  if (controlChannel) {
    // The record of the previous run's end must go, or it could be read as the end of this one.
    CLIRunEnd::remove(*controlChannel, bundle_);
    CLIAppOwnerRecord record;
    record.appPid = ::getpid();
    record.pivlaPid = process->pid();
    record.started = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    AppControlChannel::writeRecord(record, *controlChannel, bundle_);
  }
  process_ = process;
  // The time from the top of launch, the same as in the log header, so the uptime includes the
  // preparation.
  startedAt_ = now;
  setState(State::running(process->pid()));
  changed();
}

// A std::exception from finish is printed and not passed on, so the callers can still settle the
// state.
void VMRunner::finishDisposableSession() {
  if (!disposable_) return;
  DisposableSession session = *disposable_;
  // Emptied before finish runs, so a failed close is not tried again and later calls do nothing.
  disposable_.reset();
  try {
    lastDisposableOutcome_ = session.finish();
  } catch (const std::exception& e) {
    lastDisposableOutcome_.reset();
    std::cerr << "kelto: Deneme modu oturumu kapatılamadı: " << e.what() << "\n";
  }
}

}  // namespace kelto
