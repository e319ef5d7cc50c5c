#include "core/cli/CLIExec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/cli/CLIError.h"
#include "core/library/JSONValues.h"
#include "base/PathRules.h"

namespace kelto {

const char* cliShellText(CLIExecRequest::Shell shell) {
  return shell == CLIExecRequest::Shell::cmd ? "cmd" : "powershell";
}

std::optional<CLIExecRequest::Shell> cliShellFromText(std::string_view text) {
  if (text == "cmd") return CLIExecRequest::Shell::cmd;
  if (text == "powershell") return CLIExecRequest::Shell::powershell;
  return std::nullopt;
}

int64_t CLIExecRequest::newID() {
  static thread_local std::random_device device;
  std::uniform_int_distribution<int64_t> dist(1, (int64_t{1} << 53) - 1);
  return dist(device);
}

int64_t CLIExecRequest::timeoutMsFromSeconds(double seconds) {
  if (std::isinf(seconds) && seconds > 0) return maxTimeoutMs;
  if (!(seconds > 0)) return 0;
  double ms = seconds * 1000;
  if (ms >= static_cast<double>(maxTimeoutMs)) return maxTimeoutMs;
  return static_cast<int64_t>(ms);
}

std::string CLIExecRequest::requestFileName(int64_t id) { return std::to_string(id) + ".req.json"; }

std::string CLIExecRequest::resultPath(const std::string& requestPath) {
  constexpr std::string_view suffix = ".req.json";
  if (requestPath.size() >= suffix.size() &&
      requestPath.compare(requestPath.size() - suffix.size(), suffix.size(), suffix) == 0)
    return requestPath.substr(0, requestPath.size() - suffix.size()) + ".result.json";
  return requestPath + ".result.json";
}

CLIJSON CLIExecRequest::json() const {
  CLIJSON::Object o{{"type", CLIJSON::string("exec")}, {"id", CLIJSON::num(id)}, {"command", CLIJSON::string(command)}};
  if (!args.empty()) {
    CLIJSON::Array a;
    for (const auto& s : args) a.push_back(CLIJSON::string(s));
    o.emplace_back("args", CLIJSON::array(std::move(a)));
  }
  if (shell) o.emplace_back("shell", CLIJSON::string(cliShellText(*shell)));
  if (cwd) o.emplace_back("cwd", CLIJSON::string(*cwd));
  o.emplace_back("timeoutMs", CLIJSON::num(timeoutMs));
  return CLIJSON::object(std::move(o));
}

void ensurePrivateDirectory(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), dir);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), dir);
  // Another user's folder, a link or a folder others may write into could swap our files.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0022) != 0)
    throw std::system_error(EPERM, std::generic_category(), dir);
}

void writeNewPrivateFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      close(fd);
      unlink(path.c_str());
      throw std::system_error(e, std::generic_category(), path);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    int e = errno;
    unlink(path.c_str());
    throw std::system_error(e, std::generic_category(), path);
  }
}

std::string CLIExecRequest::write(const std::string& dir) const {
  ensurePrivateDirectory(dir);
  std::string path = base::paths::append(dir, requestFileName(id));
  writeNewPrivateFile(path, json().render());
  return path;
}

CLIExecResult CLIExecResult::parse(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw CLIError(CLIExit::transport, "exec yanıtı okunamadı (geçersiz JSON)");
  auto type = j.contains("type") ? jsonvalue::string(j["type"]) : std::nullopt;
  if (type != "exec-result")
    throw CLIError(CLIExit::transport, "exec yanıtı beklenmeyen türde: " + type.value_or("?"));
  CLIExecResult r;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto* v = member("id")) r.id = jsonvalue::integer(*v).value_or(0);
  if (auto* v = member("exitCode")) r.exitCode = jsonvalue::integer(*v);
  if (auto* v = member("stdout")) r.stdoutText = jsonvalue::string(*v).value_or("");
  if (auto* v = member("stderr")) r.stderrText = jsonvalue::string(*v).value_or("");
  if (auto* v = member("timedOut")) r.timedOut = jsonvalue::boolean(*v).value_or(false);
  if (auto* v = member("truncated")) r.truncated = jsonvalue::boolean(*v).value_or(false);
  if (auto* v = member("error")) {
    auto e = jsonvalue::string(*v);
    if (e && !e->empty()) r.error = e;
  }
  return r;
}

int32_t CLIExecResult::exitStatus() const {
  if (error) return 255;
  if (timedOut) return 124;
  if (!exitCode) return 255;
  if (*exitCode >= 0 && *exitCode <= 253) return static_cast<int32_t>(*exitCode);
  return 254;
}

std::optional<std::string> CLIExecResult::errorMessage() const {
  if (!error) return std::nullopt;
  if (*error == "agent-not-ready")
    return "konuk ajanı bağlı değil (Windows açılıyor olabilir ya da Tavrin Araçları kurulu değil)";
  if (*error == "agent-disconnected")
    return "konuk ajanı bağlantısı koptu (Windows yeniden başlıyor ya da Tavrin Araçları güncelleniyor olabilir)";
  if (*error == "agent-timeout")
    return "konuk ajanı yanıt vermedi (ajan exec'i desteklemeyecek kadar eski olabilir — Tavrin Araçları'nı güncelleyin)";
  return "konukta çalıştırılamadı: " + *error;
}

CLIJSON CLIExecResult::json() const {
  return CLIJSON::object({
      {"id", CLIJSON::num(id)},
      {"exitCode", CLIJSON::opt(exitCode)},
      {"stdout", CLIJSON::string(stdoutText)},
      {"stderr", CLIJSON::string(stderrText)},
      {"timedOut", CLIJSON::boolean(timedOut)},
      {"truncated", CLIJSON::boolean(truncated)},
      {"error", CLIJSON::opt(error)},
  });
}

}  // namespace kelto
