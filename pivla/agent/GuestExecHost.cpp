#include "pivla/agent/GuestExecHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "base/Log.h"
#include "pivla/agent/GuestAgentBridge.h"
#include "pivla/agent/PrivateFile.h"
#include "pivla/log/RunnerLog.h"
#include "platform/graphics/ImageIO.h"
#include "vmm/runner/decisions/RunnerDecisions.h"

namespace pivla {

namespace {

constexpr const char* kBadRequest = "bad-request: istek okunamadı";
constexpr const char* kNotReady = "agent-not-ready";
constexpr const char* kTimeout = "agent-timeout";
// A request is a short JSON object; anything larger than an agent frame is not one.
constexpr size_t kMaxRequestBytes = 16 << 20;

// The request file's bytes, refusing what is not a regular file or is too large.
std::optional<std::string> readRequest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxRequestBytes) {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, size_t(n));
      if (text.size() > kMaxRequestBytes) break;
    }
  }
  ::close(fd);
  return out;
}

void writeResultFile(const nlohmann::json& object, const std::string& path) {
  // nlohmann's objects keep their keys sorted; dump() is compact. Failures stay silent.
  (void)writePrivateFile(path, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void writeResult(const davoz::GuestExecResult& result, const std::string& path) {
  nlohmann::json object = nlohmann::json::object();
  object["type"] = "exec-result";
  davoz::GuestExecCodec::encode(davoz::GuestExecMessage{result}, object);
  writeResultFile(object, path);
}

void writeRequestFailure(const std::string& path, const std::string& message) {
  writeResultFile({{"type", "exec-result"},
                   {"id", 0},
                   {"stdout", ""},
                   {"stderr", ""},
                   {"timedOut", false},
                   {"truncated", false},
                   {"error", message}},
                  path);
}

}  // namespace

davoz::GuestExecResult execFailure(int64_t id, const std::string& error) {
  davoz::GuestExecResult r;
  r.id = id;
  r.error = error;
  return r;
}

GuestExecHost::GuestExecHost(SessionProvider sessions, std::shared_ptr<FrameSource> frames)
    : sessions_(std::move(sessions)), q_(runloop::DispatchQueue::makeSerial("kelto.agent.exec")),
      frames_(std::move(frames)) {}

std::shared_ptr<GuestExecHost> GuestExecHost::create(SessionProvider sessions, std::shared_ptr<FrameSource> frames) {
  return std::shared_ptr<GuestExecHost>(new GuestExecHost(std::move(sessions), std::move(frames)));
}

std::string GuestExecHost::resultPath(const std::string& requestPath) {
  static const std::string ending = ".req.json";
  if (requestPath.size() >= ending.size() &&
      requestPath.compare(requestPath.size() - ending.size(), ending.size(), ending) == 0)
    return requestPath.substr(0, requestPath.size() - ending.size()) + ".result.json";
  return requestPath + ".result.json";
}

int64_t GuestExecHost::watchdogMs(std::optional<int64_t> timeoutMs) {
  // The guest holds the request to the same limit the admission gives it; the grace covers the
  // answer's way back.
  return davoz::GuestExecAdmission::clampedTimeoutMs(timeoutMs) + watchdogGraceMs;
}

void GuestExecHost::handle(const std::string& requestPath) {
  std::weak_ptr<GuestExecHost> weak = shared_from_this();
  q_->async([weak, requestPath] {
    if (auto self = weak.lock()) self->processRequestFile(requestPath);
  });
}

void GuestExecHost::processRequestFile(const std::string& path) {
  const std::string result = resultPath(path);
  std::optional<davoz::GuestExecRequest> request;
  if (auto text = readRequest(path)) {
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_object() && json.contains("type") && json["type"] == "exec") {
      if (auto decoded = davoz::GuestExecCodec::decode("exec", json))
        if (auto* r = std::get_if<davoz::GuestExecRequest>(&decoded->value)) request = *r;
    }
  }
  if (!request) {
    writeRequestFailure(result, kBadRequest);
    return;
  }
  (void)::unlink(path.c_str());
  submit(*request, [result](const davoz::GuestExecResult& r) { writeResult(r, result); });
}

void GuestExecHost::submit(const davoz::GuestExecRequest& request, Completion completion) {
  auto session = sessions_ ? sessions_() : nullptr;
  if (!session || !session->isReady()) {
    completion(execFailure(request.id, kNotReady));
    return;
  }
  std::set<int64_t> ids;
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, entry] : pending_) ids.insert(id);
  }
  if (auto why = davoz::GuestExecAdmission::rejection(request.id, ids)) {
    completion(execFailure(request.id, *why));
    return;
  }
  auto timer = runloop::DispatchSource::makeTimerSource(q_);
  std::weak_ptr<GuestExecHost> weak = shared_from_this();
  const int64_t id = request.id;
  timer->setEventHandler([weak, id] {
    if (auto self = weak.lock()) self->expire(id);
  });
  timer->schedule(double(watchdogMs(request.timeoutMs)) / 1000.0, std::nullopt, 0);
  {
    std::lock_guard lock(lock_);
    pending_[id] = Entry{std::move(completion), timer};
  }
  timer->resume();
  const bool sent = session->send(davoz::AgentMessage{davoz::AgentMessage::GuestExec{davoz::GuestExecMessage{request}}});
  base::logInfo(base::LogTag::control, "exec #" + std::to_string(id) + " " + request.shell.value_or("-") +
          " gönderildi=" + (sent ? "true" : "false"));
  if (!sent) complete(id, execFailure(id, kNotReady));
}

void GuestExecHost::complete(int64_t id, const davoz::GuestExecResult& result) {
  Entry entry;
  {
    std::lock_guard lock(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    entry = std::move(it->second);
    pending_.erase(it);
  }
  if (entry.timer) entry.timer->cancel();
  if (entry.completion) entry.completion(result);
}

void GuestExecHost::expire(int64_t id) {
  complete(id, execFailure(id, kTimeout));
}

void GuestExecHost::runInternal(const std::string& command, const std::optional<std::string>& shell,
                                std::optional<int64_t> timeoutMs, Completion completion) {
  auto self = shared_from_this();
  q_->async([self, command, shell, timeoutMs, completion = std::move(completion)]() mutable {
    davoz::GuestExecRequest request;
    request.id = ++self->nextInternalID_;
    request.command = command;
    request.shell = shell;
    request.timeoutMs = timeoutMs;
    self->submit(request, std::move(completion));
  });
}

void GuestExecHost::runCommand(const std::string& command, const std::string& shell, int64_t timeoutMs,
                               Completion completion) {
  runInternal(command, shell, timeoutMs, std::move(completion));
}

void GuestExecHost::deliverResult(const davoz::GuestExecResult& result) {
  std::weak_ptr<GuestExecHost> weak = shared_from_this();
  q_->async([weak, result] {
    if (auto self = weak.lock()) self->complete(result.id, result);
  });
}

void GuestExecHost::failAllPending(const std::string& error) {
  std::weak_ptr<GuestExecHost> weak = shared_from_this();
  q_->async([weak, error] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<int64_t> ids;
    {
      std::lock_guard lock(self->lock_);
      for (const auto& [id, entry] : self->pending_) ids.push_back(id);
    }
    for (int64_t id : ids) self->complete(id, execFailure(id, error));
  });
}

void GuestExecHost::screenshot(const std::string& path) {
  std::weak_ptr<GuestExecHost> weak = shared_from_this();
  runloop::DispatchQueue::main()->async([weak, path] {
    if (auto self = weak.lock()) self->writeScreenshot(path);
  });
}

void GuestExecHost::writeScreenshot(const std::string& path) {
  const auto picture = frames_ ? frames_->latestFrame() : std::nullopt;
  if (!picture) return reportScreenshotFailure(noWindowText, path);
  const auto& image = *picture;
  if (!image) return reportScreenshotFailure(noFrameText, path);
  auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
  if (!png) return reportScreenshotFailure("PNG yazılamadı: " + path, path);
  png->addImage(image);
  if (!png->finalize()) return reportScreenshotFailure("PNG yazılamadı: " + path, path);
  switch (writePrivateFile(path, png->data(), ".part.png")) {
    case PrivateWrite::written: break;
    case PrivateWrite::notWritten: return reportScreenshotFailure("PNG yazılamadı: " + path, path);
    case PrivateWrite::notRenamed:
      return reportScreenshotFailure("yeniden adlandırılamadı: " + path, path);
  }
  base::logInfo(base::LogTag::control, "screenshot " + std::to_string(image->width()) + "x" +
          std::to_string(image->height()) + " → " + path);
}

void GuestExecHost::reportScreenshotFailure(const std::string& message, const std::string& path) {
  (void)writePrivateFile(path + ".error", message);
  base::logInfo(base::LogTag::control, "screenshot başarısız: " + message);
}

void GuestExecHost::drain() {
  q_->sync([] {});
}

}  // namespace pivla
