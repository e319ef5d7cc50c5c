#include "pivla/integration/ExeRunHost.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/Log.h"
#include "base/AtomicFile.h"
#include "base/PathRules.h"
#include "helpers/exe/ExeHandlerBundle.h"
#include "networking/VMHelperLayout.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/integration/AgentLink.h"
#include "pivla/integration/AppShimSync.h"
#include "pivla/integration/IntegrationSupport.h"
#include "pivla/window/GuestWindowController.h"
#include "pivla/log/RunnerLog.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/integration/ExeVMRecord.h"
#include "vmm/integration/OwnedFiles.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace fs = std::filesystem;

namespace pivla {

std::shared_ptr<ExeRunHost> ExeRunHost::make(std::unique_ptr<Owner> owner, Options options) {
  return std::shared_ptr<ExeRunHost>(new ExeRunHost(std::move(owner), std::move(options)));
}

ExeRunHost::ExeRunHost(std::unique_ptr<Owner> owner, Options options) : owner_(std::move(owner)), options_(std::move(options)) {
  home_ = options_.home;
  if (home_.empty()) home_ = base::paths::homeFolder();
  dir_ = options_.settings.exeRequestDir;
  if (dir_.empty()) dir_ = davoz::ExeRunRequest::directory({}, home_);
}

ExeRunHost::~ExeRunHost() {
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
  if (watcher_) watcher_->cancel();
  if (retry_) retry_->invalidate();
}

std::shared_ptr<GuestWindowController> ExeRunHost::controller() const { return owner_->controller(); }

std::optional<ExeRunHost::VM> ExeRunHost::vm() const { return owner_->vm(); }

void ExeRunHost::toast(const std::string& text, const std::string& symbol, double seconds) {
  auto gwc = controller();
  if (gwc && gwc->toast) gwc->toast->show(text, symbol, {}, seconds, false);
}

void ExeRunHost::start() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  writeRecord();
  std::weak_ptr<ExeRunHost> weak = weak_from_this();
  runloop::DispatchQueue::global(base::QoS::utility)->async([weak] {
    if (auto s = weak.lock()) s->installHandler();
  });
  auto& center = options_.center ? *options_.center : notify::NotificationCenter::defaultCenter();
  // Delivered right where the bridge posts on the main queue: its message lives only then.
  observers_.push_back(center.addObserver(GuestAgentBridge::integrationMessage, nullptr, nullptr,
                                          [weak](const notify::Notification& n) {
                                            auto s = weak.lock();
                                            if (s && n.object)
                                              s->integrationMessage(*static_cast<const davoz::AgentMessage*>(n.object));
                                          }));
  observers_.push_back(center.addObserver(GuestAgentBridge::userSessionStarted, nullptr, nullptr,
                                          [weak](const notify::Notification&) {
                                            if (auto s = weak.lock()) s->sessionStarted();
                                          }));
  watcher_ = runloop::DispatchSource::makeFileSystemObjectSource(dir_, runloop::DispatchQueue::main());
  if (watcher_) {
    watcher_->setEventHandler([weak] {
      if (auto s = weak.lock()) s->scan();
    });
    watcher_->resume();
  }
  scan();
}

std::optional<std::string> ExeRunHost::handlerBinary(const IntegrationSettings& settings,
                                                     const std::string& executable) {
  if (const auto& v = settings.exeHandlerBinary; v && isExecutableFile(*v)) return *v;
  std::error_code ec;
  auto real = fs::canonical(executable.empty() ? "/proc/self/exe" : executable, ec);
  if (ec) return std::nullopt;
  auto candidate = (settings.helpersFolder(real) / keltoexe::ExeHandlerBundle::executableName).string();
  if (isExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

void ExeRunHost::installHandler() {
  const auto& settings = options_.settings;
  if (!settings.exeHandler) return;
  auto binary = handlerBinary(settings, options_.executable);
  if (!binary) {
    base::logInfo(base::LogTag::exe, "kelto-exe ikilisi bulunamadı; Finder işleyicisi kurulmadı");
    return;
  }
  std::string folder = (fs::path(home_) / "Applications").string();
  if (settings.exeHandlerDir) folder = *settings.exeHandlerDir;
  keltoexe::ExeHandlerBundle bundle(options_.registry ? options_.registry : workspace::ApplicationRegistry::shared());
  keltoexe::HandlerBundle::Installed installed;
  try {
    installed = bundle.install(*binary, folder);
  } catch (const std::exception& e) {
    base::logInfo(base::LogTag::exe, std::string("Finder işleyicisi kurulamadı: ") + e.what());
    return;
  }
  const int32_t status = bundle.registerBundle(installed.bundle);
  if (installed.changed)
    base::logInfo(base::LogTag::exe, "Finder işleyicisi güncellendi: " + installed.bundle + " (LSRegisterURL " + std::to_string(status) + ")");
}

void ExeRunHost::writeRecord() {
  auto me = vm();
  if (!me) return;
  davoz::ExeVMRecord record;
  record.name = me->name;
  record.bundlePath = me->bundlePath;
  record.controlApp = AppShimSync::resolveControlApp(options_.settings, options_.executable);
  record.pid = int32_t(::getpid());
  record.updated = wallSeconds();
  record.gameMode = owner_->vmPreference();
  try {
    base::writeFileAtomically((fs::path(dir_) / davoz::ExeVMRecord::fileName(me->name)).string(),
                              record.toJSON().dump(), 0644, base::Flush::none);
  } catch (const std::exception&) {
    // The opener then does not see this runner; nothing else depends on the record.
  }
}

void ExeRunHost::scan() {
  auto me = vm();
  if (!me) return;
  bool deferred = false;
  // Sorted by name; only this user's plain files are read, never through a link.
  for (const auto& path : davoz::ExeRunRequest::pendingFiles(dir_)) {
    auto request = davoz::ExeRunRequest::readFile(path);
    if (!request) {
      ::unlink(path.c_str());
      continue;
    }
    const bool mine = (request->bundlePath && me->bundlePath) ? *request->bundlePath == *me->bundlePath
                                                              : request->vm == me->name;
    if (!mine) continue;
    if (request->isExpired(wallSeconds())) {
      base::logInfo(base::LogTag::exe, "süresi geçen istek atıldı: " + request->macPath);
      ::unlink(path.c_str());
      continue;
    }
    // The first request that has to wait holds back the files after it too, so they are taken
    // in name order once the guest can run them.
    if (!sessionSeen_ || !options_.agent.ready(4)) {
      deferred = true;
      break;
    }
    if (::unlink(path.c_str()) != 0) continue;
    dispatch(*request);
  }
  if (deferred) scheduleRetry();
}

void ExeRunHost::scheduleRetry() {
  if (retry_) return;
  std::weak_ptr<ExeRunHost> weak = weak_from_this();
  retry_ = runloop::Timer::make(retryDelay, false, [weak](runloop::Timer&) {
    if (auto s = weak.lock()) {
      s->retry_.reset();
      s->scan();
    }
  });
  runloop::RunLoop::main().add(retry_, runloop::RunLoopMode::common);
}

void ExeRunHost::sessionStarted() {
  sessionSeen_ = true;
  std::weak_ptr<ExeRunHost> weak = weak_from_this();
  runloop::DispatchQueue::main()->asyncAfter(sessionDelay, [weak] {
    if (auto s = weak.lock()) s->scan();
  });
}

void ExeRunHost::dispatch(const davoz::ExeRunRequest& request) {
  const int64_t s = ++seq_;
  const std::string name = request.displayName();
  const auto& shares = options_.settings.shares;
  auto result = davoz::ExeRunPlanner::message(request, s, shares);
  if (auto* failure = std::get_if<davoz::ExeRunPlanner::Failure>(&result)) {
    if (*failure == davoz::ExeRunPlanner::Failure::notShared) {
      base::logInfo(base::LogTag::exe, "paylaşılan klasör dışında: " + request.macPath);
      toast("“" + name + "” Windows ile paylaşılan bir klasörde değil (Ev klasörü paylaşımı açık mı?)",
            "exclamationmark.triangle", 5.0);
    } else {
      base::logInfo(base::LogTag::exe, "desteklenmeyen tür: " + request.macPath);
    }
    return;
  }
  const auto& message = std::get<davoz::GameRunMessage>(result);
  const auto& run = std::get<davoz::GameRunMessage::Run>(message.value);
  bool sent = false;
  if (options_.agent.ready(4))
    sent = options_.agent.send(davoz::AgentMessage{davoz::AgentMessage::GameRun{message}});
  base::logInfo(base::LogTag::exe, "run-exe #" + std::to_string(s) + " " + run.file + " yönetici=" + boolText(run.elevate) +
          " oyun=" + boolText(run.game) + " gönderildi=" + boolText(sent));
  if (!sent) {
    enqueue(request);
    return;
  }
  pending_[s] = Pending{name, run.file, run.game, false, davoz::WindowsGuestPath::normalized(request.macPath).has_value()};
  toast("Windows'ta açılıyor: " + name, "app.badge", 2.0);
  std::weak_ptr<ExeRunHost> weak = weak_from_this();
  runloop::DispatchQueue::main()->asyncAfter(answerDelay, [weak, s] {
    if (auto h = weak.lock()) h->checkAnswer(s);
  });
}

void ExeRunHost::enqueue(const davoz::ExeRunRequest& request) {
  try {
    base::writeFileAtomically(
        (fs::path(dir_) / (davoz::ownedfiles::uuidString() + "." + davoz::ExeRunRequest::fileExtension)).string(),
        request.toJSON().dump(), 0600);
  } catch (const std::exception&) {
    // The request is lost; the user sees the toast below and can start it again.
  }
  scheduleRetry();
  toast("Windows hazır olunca açılacak: " + request.displayName(), "app.badge", 3.0);
}

void ExeRunHost::checkAnswer(int64_t s) {
  auto it = pending_.find(s);
  if (it == pending_.end() || it->second.answered) return;
  const std::string file = it->second.file;
  pending_.erase(it);
  bool sent = false;
  if (options_.agent.ready(4))
    sent = options_.agent.send(davoz::AgentMessage{davoz::AgentMessage::Launch{"", file}});
  base::logInfo(base::LogTag::exe, "run-exe-status gelmedi (eski ajan?) → launch " + file + " gönderildi=" + boolText(sent));
}

void ExeRunHost::integrationMessage(const davoz::AgentMessage& message) {
  auto* run = message.get<davoz::AgentMessage::GameRun>();
  if (!run) return;
  if (auto* status = std::get_if<davoz::GameRunMessage::Status>(&run->message.value))
    handleStatus(status->seq, status->state, status->pid, status->code, status->detail);
}

void ExeRunHost::handleStatus(int64_t s, davoz::GameRunState state, std::optional<int64_t> pid,
                              std::optional<int64_t> code, const std::string& detail) {
  auto it = pending_.find(s);
  if (it == pending_.end()) return;
  base::logInfo(base::LogTag::exe, "run-exe-status #" + std::to_string(s) + " " + davoz::toString(state) +
          " pid=" + (pid ? std::to_string(*pid) : "-") + " kod=" + (code ? std::to_string(*code) : "-") + " " + GuestAgentBridge::guestText(detail));
  Pending entry = it->second;
  switch (state) {
    case davoz::GameRunState::started:
      it->second.answered = true;
      if (entry.game) {
        owner_->gameStarted(s);
      } else {
        toast(davoz::ExeRunPlanner::describe(state, code, entry.name, false), "app.badge", 2.0);
      }
      break;
    case davoz::GameRunState::exited:
      pending_.erase(it);
      owner_->gameEnded(s);
      if (code && *code != 0) toast(davoz::ExeRunPlanner::describe(state, code, entry.name, false), "app.badge", 3.0);
      break;
    default:
      pending_.erase(it);
      owner_->gameEnded(s);
      toast(davoz::ExeRunPlanner::describe(state, code, entry.name, entry.local), "exclamationmark.triangle", 4.0);
      break;
  }
}

}  // namespace pivla
