/*
 * Parses the arguments and becomes one of two long-running processes: a bare SNTP server that logs
 * its counters every minute, or a daemon that listens on a socket and starts a vmnet interface for
 * each request. Neither loop returns, so a signal is what ends them. The daemon binds, logs its
 * start line, sets up its signal sources and only then accepts, so shutdown is in place before the
 * first client is served. The sessions share one SNTP service through the factory's closure.
 */
#include "helpers/netd/NetdDaemon.h"

#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "helpers/netd/NetdBackends.h"
#include "helpers/netd/NetdLog.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/DispatchSource.h"
#include "platform/runloop/Loop.h"
#include "vmm/machine/HVError.h"

namespace keltonetd {

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitFailure = 1;
constexpr uint16_t kSocketMode = 0660;

// _exit is async-signal-safe and skips destructors and atexit handlers, which must not run inside
// a signal handler.
void onPlainSignal(int) { _exit(0); }

int runSNTPOnly(const NetdSettings& s) {
  const std::string& serve = *s.sntpServe;
  std::unique_ptr<vmnetd::SNTPServer> server;
  try {
    auto limiter = std::make_shared<vmnetd::SNTPRateLimiter>(16, 2, 256, 128, 1024);
    // The served address doubles as the bind address unless --sntp-bind gave another.
    server = std::make_unique<vmnetd::SNTPServer>(s.sntpBind.value_or(serve), s.sntpPort, serve, "255.255.255.0",
                                                  limiter, log);
  } catch (const vmnetd::SNTPError& e) {
    log("HATA: " + e.description());
    return kExitFailure;
  }
  // The port is read back from the server, so a requested port 0 is logged as the one the system
  // chose.
  log("sntp: yalnızca SNTP kipi, " + server->address() + ":" + std::to_string(server->port()) + " (alt ağ " + serve +
      "/255.255.255.0)");
  ::signal(SIGTERM, onPlainSignal);
  ::signal(SIGINT, onPlainSignal);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    log("sntp: yanıt " + std::to_string(server->answered()) + ", düşen " + std::to_string(server->dropped()));
  }
}

std::optional<uint32_t> lookUpGroup(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  // A missing group is no error to getgrnam_r: it returns 0 and leaves found null, so both are
  // tested.
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

[[noreturn]] void runDaemon(const NetdSettings& s) {
  if (geteuid() != 0)
    log("uyarı: root değil (euid " + std::to_string(geteuid()) +
        "); vmnet_start_interface büyük olasılıkla başarısız olur");
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<uint32_t> gid = lookUpGroup(s.group);
  if (!gid) log("uyarı: '" + s.group + "' grubu bulunamadı; soket grubu değiştirilmeyecek");

  auto sntp = std::make_shared<vmnetd::SNTPService>(log);
  auto server = std::make_shared<vmnetd::NetdServer>(s.socketPath, s.maxSessions, log,
                                                     makeBackendFactory(s.sntpForSessions, sntp));
  try {
    server->bind(gid, kSocketMode);
  } catch (const vmnetd::NetdError& e) {
    log("HATA: soket açılamadı: " + e.description());
    _exit(kExitFailure);
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", kSocketMode);
  log("dinleniyor: " + s.socketPath + " (grup " + s.group + ", " + mode + ", en çok " + std::to_string(s.maxSessions) +
      " VM)");

  // Kept for the life of the process.
  static std::vector<std::shared_ptr<runloop::DispatchSource>> signalSources;
  // The default action is switched off first, so a signal cannot kill the process before its
  // source is ready.
  for (int sig : {SIGTERM, SIGINT}) {
    ::signal(sig, SIG_IGN);
    auto source = runloop::DispatchSource::makeSignalSource(sig, runloop::DispatchQueue::global());
    if (!source) continue;
    source->setEventHandler([server, sig] {
      log("sinyal " + std::to_string(sig) + ": kapanıyor");
      // _exit runs no destructors, so the server has to be stopped explicitly before it.
      server->stop();
      // Sessions end with the process; nothing is torn down one by one.
      _exit(0);
    });
    source->resume();
    signalSources.push_back(source);
  }
  server->startAccepting();
  auto loop = runloop::Loop::current();
  for (;;) loop->runMode(runloop::RunLoopMode::defaultMode, std::nullopt);
}

}  // namespace

vmnetd::NetdServer::Factory makeBackendFactory(bool sntpForSessions, std::shared_ptr<vmnetd::SNTPService> sntp) {
  return [sntpForSessions, sntp](const vmnetd::NetdRequest& request) -> std::shared_ptr<vmnetd::NetdBackend> {
    // Only the mode is honoured: a requested MAC address is not applied to the interface.
    davoz::VmnetMode mode = request.mode == vmnetd::NetdMode::host ? davoz::VmnetMode::host : davoz::VmnetMode::shared;
    std::shared_ptr<davoz::VmnetBackend> inner;
    try {
      inner = davoz::VmnetBackend::create(mode);
    } catch (const davoz::HVError& e) {
      // Rethrown with its text as the networking layer's own error, so users of the factory need
      // not know HVError.
      throw vmnetd::NetdError(e.description());
    }
    if (!sntpForSessions) return std::make_shared<VmnetSessionBackend>(inner);
    return std::make_shared<SNTPBackend>(inner, sntp);
  };
}

int runNetd(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = parseCommandLine(args);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::help:
      std::printf("%s\n", kUsage);
      std::fflush(stdout);
      return 0;
    case ParsedCommandLine::Outcome::unknownArgument:
      log("bilinmeyen argüman: " + parsed.unknown);
      return kExitUsage;
    case ParsedCommandLine::Outcome::run:
      break;
  }
  // Help and an unknown argument have returned by now, so warnings collected before them are not
  // printed.
  for (const auto& line : parsed.warnings) log(line);
  // Comes before the session limit check: --sntp-serve together with --max-sessions 0 still runs
  // the SNTP server.
  if (parsed.settings.sntpServe) return runSNTPOnly(parsed.settings);
  // A limit below one would refuse every runner while looking like a working daemon.
  if (parsed.settings.maxSessions < 1) {
    log("geçersiz --max-sessions değeri: " + std::to_string(parsed.settings.maxSessions) + " (en az 1)");
    return kExitUsage;
  }
  runDaemon(parsed.settings);
}

}  // namespace keltonetd
