// A stand-in runner for the tool's tests of the automation FIFO, built as "pivla" so that the
// tool finds it like the real one. It follows the runner's channel as the tool relies on it:
// HV_CONTROL names the FIFO (created when missing, read for and write), one command per line,
// answers in files beside the paths named. Every line it takes is logged on standard output
// ("[fake] <line>"), which the launch appends to the VM's log.
//
// Answers: "screenshot P" writes a PNG to P (or P.error with FAKE_SCREENSHOT_ERROR); "exec R"
// reads the request R, deletes it and writes the result beside it, with the guest's exit code
// taken from the first argument when the command is "exit"; "tools status P" writes the record
// (agent ready unless FAKE_AGENT=0); "suspend D" writes D/state.bin and exits 0, or with
// FAKE_SUSPEND_REFUSE answers on "<HV_CONTROL>.suspend-reply" and writes D.error; started with HV_RESUME naming such a folder it takes the saved state
// up and removes the folder, as the runner does once the state is loaded (unless
// HV_KEEP_SUSPEND is "1"). A "copy /y /b" command line through cmd copies for real, with the
// shares of HV_SHARES as "Z:\<share>\" and any other drive letter under FAKE_GUEST_DIR.
// SIGTERM ends it with 0 (see FAKE_GUEST_IGNORES_POWER for a guest that does not listen).
// "pause" and "resume" change its pause state, kept beside the FIFO as the runner keeps it
// (FAKE_PAUSE_REFUSE: a pause is not carried out; FAKE_NO_PAUSE_STATE: no state file, as from a
// runner that keeps none).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/runner-control/RunnerPauseState.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const std::string& line) {
  std::string text = "[fake] " + line + "\n";
  ssize_t ignored = ::write(1, text.data(), text.size());
  (void)ignored;
}

void writeAtomically(const std::string& path, const std::string& bytes) {
  std::string tmp = path + ".part";
  std::ofstream(tmp, std::ios::binary) << bytes;
  std::rename(tmp.c_str(), path.c_str());
}

// A 1x1 RGB PNG.
const unsigned char kPNG[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
                              0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41, 0x54, 0x08,
                              0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18, 0xdd, 0x8d,
                              0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

std::string rest(const std::string& line, size_t wordLength) {
  std::string r = line.size() > wordLength ? line.substr(wordLength) : "";
  size_t a = r.find_first_not_of(" \t");
  size_t b = r.find_last_not_of(" \t");
  return a == std::string::npos ? "" : r.substr(a, b - a + 1);
}

// A guest path on the host: Z:\<share>\rest in the share's folder, X:\rest under FAKE_GUEST_DIR/X.
std::string hostPath(std::string guest) {
  for (auto& c : guest)
    if (c == '\\') c = '/';
  if (guest.size() < 3 || guest[1] != ':') return "";
  std::string rest = guest.substr(3);
  if (guest[0] == 'Z') {
    size_t slash = rest.find('/');
    std::string share = rest.substr(0, slash);
    try {
      for (const auto& s : nlohmann::json::parse(env("HV_SHARES")))
        if (s.value("name", "") == share) return s.value("path", "") + "/" + rest.substr(slash + 1);
    } catch (const std::exception&) {
    }
    return "";
  }
  return env("FAKE_GUEST_DIR") + "/" + guest.substr(0, 1) + "/" + rest;
}

// "copy /y /b "A" "B"": 0 when copied, 1 otherwise.
std::optional<int> guestCopy(const std::string& command) {
  const std::string prefix = "copy /y /b \"";
  if (!command.starts_with(prefix)) return std::nullopt;
  size_t endA = command.find('"', prefix.size());
  if (endA == std::string::npos || command.compare(endA, 3, "\" \"") != 0) return 1;
  std::string a = command.substr(prefix.size(), endA - prefix.size());
  size_t startB = endA + 3;
  size_t endB = command.find('"', startB);
  if (endB == std::string::npos) return 1;
  std::string from = hostPath(a), to = hostPath(command.substr(startB, endB - startB));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? 1 : 0;
}

void exec(const std::string& requestPath) {
  std::ifstream in(requestPath);
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(in);
  } catch (const std::exception&) {
    return;
  }
  ::unlink(requestPath.c_str());
  std::string resultPath = requestPath;
  const std::string suffix = ".req.json";
  if (resultPath.ends_with(suffix)) resultPath.erase(resultPath.size() - suffix.size());
  resultPath += ".result.json";
  nlohmann::json result{{"type", "exec-result"}, {"id", request["id"]}, {"timedOut", false}, {"truncated", false}};
  std::string command = request.value("command", "");
  std::vector<std::string> args;
  if (request.contains("args")) args = request["args"].get<std::vector<std::string>>();
  if (env("FAKE_AGENT") == "0") {
    result["error"] = "agent-not-ready";
  } else if (auto copied = guestCopy(command); copied && request.value("shell", "") == "cmd") {
    result["exitCode"] = *copied;
    result["stdout"] = *copied == 0 ? "        1 file(s) copied.\r\n" : "";
  } else if (command == "exit" && !args.empty()) {
    result["exitCode"] = std::stoll(args[0]);
    result["stdout"] = "";
  } else {
    result["exitCode"] = 0;
    result["stdout"] = "ran: " + command + (request.contains("shell") ? " shell=" + request["shell"].get<std::string>() : "") + "\n";
  }
  writeAtomically(resultPath, result.dump());
}

}  // namespace

// FAKE_GUEST_IGNORES_POWER=1: a guest that does not answer the power button, as the runner
// reports it: the first SIGTERM starts the shutdown limit (HV_SHUTDOWN_TIMEOUT, default 60 s),
// whose end stops the VM with status 0 a moment later (the variable store is saved meanwhile,
// or FAKE_VARS_SAVE_ERROR is logged as its failure);
// a second SIGTERM ends it at once.
int shutdownLimit = 60;
const char* varsSaveError = nullptr;

void sayError(const char* text) {
  ssize_t ignored = ::write(2, text, std::strlen(text));
  (void)ignored;
}

void onTermWhileGuestIgnoresPower(int) {
  static volatile sig_atomic_t count = 0;
  count = count + 1;
  if (count > 1) {
    sayError("[SIGTERM: kapatılıyor]\n");
    _exit(0);
  }
  sayError("[SIGTERM: ACPI güç düğmesine basıldı; misafirin kapanması bekleniyor]\n");
  alarm(1);  // ticks through the limit, see onLimitTick
}

void onLimitTick(int) {
  static volatile sig_atomic_t elapsed = 0;
  elapsed = elapsed + 1;
  if (elapsed < shutdownLimit) {
    alarm(1);
    return;
  }
  sayError("[kapanış zaman aşımı: misafir kapanmadı, VM durduruluyor]\n");
  usleep(700 * 1000);
  if (varsSaveError) {
    sayError("HATA: NVRAM kaydedilemedi: ");
    sayError(varsSaveError);
    sayError("\n");
  }
  _exit(0);
}

int main() {
  if (env("FAKE_GUEST_IGNORES_POWER") == "1") {
    if (const char* limit = getenv("HV_SHUTDOWN_TIMEOUT")) shutdownLimit = atoi(limit);
    varsSaveError = getenv("FAKE_VARS_SAVE_ERROR");
    signal(SIGALRM, onLimitTick);
    signal(SIGTERM, onTermWhileGuestIgnoresPower);
  } else {
    signal(SIGTERM, [](int) { _exit(0); });
  }
  say("başladı pid=" + std::to_string(::getpid()) + " HV_RESUME=" + env("HV_RESUME") + " HV_WINDOW=" + env("HV_WINDOW"));
  // Hold the disk open, as the real runner does.
  int disk = ::open(env("HV_DISK").c_str(), O_RDWR | O_CLOEXEC);
  (void)disk;
  if (const std::string saved = env("HV_RESUME");
      !saved.empty() && env("HV_KEEP_SUSPEND") != "1" && std::filesystem::exists(saved + "/state.bin")) {
    std::error_code ignored;
    std::filesystem::remove_all(saved, ignored);
    say("kayıt tüketildi: " + saved);
  }
  const std::string fifo = env("HV_CONTROL");
  if (fifo.empty()) {
    for (;;) ::pause();
  }
  auto publishPause = [&](bool paused) {
    if (env("FAKE_NO_PAUSE_STATE").empty())
      writeAtomically(kelto::RunnerPauseState::path(fifo), kelto::RunnerPauseState{::getpid(), paused}.text());
  };
  publishPause(false);
  struct stat st;
  if (::stat(fifo.c_str(), &st) != 0) ::mkfifo(fifo.c_str(), 0600);
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    say("açılamadı: " + fifo);
    for (;;) ::pause();
  }
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      ::usleep(50000);
      continue;
    }
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      say(line);
      if (line == "pause") {
        if (env("FAKE_PAUSE_REFUSE").empty()) publishPause(true);
      } else if (line == "resume") {
        publishPause(false);
      } else if (line.starts_with("screenshot ")) {
        std::string path = rest(line, 10);
        if (!env("FAKE_SCREENSHOT_ERROR").empty())
          writeAtomically(path + ".error", env("FAKE_SCREENSHOT_ERROR"));
        else
          writeAtomically(path, std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG));
      } else if (line.starts_with("exec ")) {
        exec(rest(line, 4));
      } else if (line.starts_with("tools ")) {
        std::string args = rest(line, 5);
        std::string path = rest(args, args.find(' '));
        nlohmann::json record{{"agent", env("FAKE_AGENT") != "0"}, {"action", "none"}, {"message", "güncel"}};
        writeAtomically(path, record.dump());
      } else if (line.starts_with("suspend ")) {
        std::string dir = rest(line, 7);
        if (!env("FAKE_SUSPEND_REFUSE").empty()) {
          // As the runner: the reason on the reply pipe when a reader waits there, then the
          // ".error" file (left empty with FAKE_SUSPEND_ERROR_EMPTY, as a full disk leaves it).
          int reply = ::open((fifo + ".suspend-reply").c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
          if (reply >= 0) {
            const std::string text = env("FAKE_SUSPEND_REFUSE") + "\n";
            ssize_t ignored = ::write(reply, text.data(), text.size());
            (void)ignored;
            ::close(reply);
          }
          writeAtomically(dir + ".error", env("FAKE_SUSPEND_ERROR_EMPTY") == "1" ? "" : env("FAKE_SUSPEND_REFUSE"));
        } else {
          std::filesystem::create_directories(dir);
          std::ofstream(dir + "/state.bin") << "fake-state";
          _exit(0);
        }
      }
    }
  }
}
