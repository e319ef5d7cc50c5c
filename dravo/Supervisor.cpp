// The hidden "__supervise": the process that "dravo start" leaves behind. It applies the start
// view, records itself in the state folder, runs the VM's runner as its own child through the
// runner controller (which relaunches after a guest reset and resumes a saved state), and ends
// when the run is over. SIGTERM stops the VM; SIGUSR1 restarts it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "core/cli/CLIRunEnd.h"
#include "core/library/KeltoCoreError.h"
#include "base/Log.h"
#include "core/runner-control/VMRunner.h"
#include "dravo/Commands.h"
#include "core/runner-control/ExternalKeltoCore.h"
#include "dravo/RunnerFacts.h"
#include "dravo/SupervisorSignals.h"
#include "platform/runloop/DispatchQueue.h"
#include "platform/runloop/Loop.h"

namespace dravo {

namespace {

// Removes the record only while it is still this process's: a later run may own it by now.
void removeOwnRecord(const std::string& path) {
  if (auto text = readSmallFile(path))
    if (auto record = kelto::CLISupervisorRecord::parse(*text); record && record->pid == ::getpid())
      ::unlink(path.c_str());
}

}  // namespace

int superviseCommand(Context& ctx) {
  // Out of the terminal's session, so closing the terminal does not end the VM.
  ::setsid();
  kelto::VMBundle bundle;
  try {
    bundle = kelto::VMBundle::load(ctx.args()[0]);
  } catch (const std::exception& e) {
    throw ctx.error(kelto::CLIExit::notFound, "VM paketi okunamadı: " + ctx.args()[0] + ": " + e.what());
  }
  const auto& paths = ctx.paths();
  const kelto::CLIStartView view = kelto::cliStartViewFromFlags(ctx.invocation().flags);
  const std::string fifo = paths.fifo(bundle);
  const std::string transfer = paths.transferDir(bundle);
  std::error_code ec;
  std::filesystem::create_directories(paths.runDir(), ec);
  std::filesystem::create_directories(transfer, ec);
  if (fifo == paths.defaultFIFO(bundle)) {
    // A pipe left by an earlier run is reused by the runner; anything else in its place is not.
    if (std::filesystem::exists(fifo) && !std::filesystem::is_fifo(fifo)) std::filesystem::remove(fifo, ec);
  }

  kelto::VMBundle started(bundle.url, kelto::applyCLIStartView(view, bundle.config, fifo, transfer));
  const std::string recordPath = paths.supervisorFile(bundle);
  kelto::CLISupervisorRecord record;
  record.pid = ::getpid();
  record.started =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  record.view = kelto::cliStartViewText(view);
  if (!writeFileAtomically(recordPath, record.line()))
    throw ctx.error(kelto::CLIExit::failure, "gözetmen kaydı yazılamadı: " + recordPath);

  // Signals are taken by one thread and handed to the main queue, where the controller lives.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto loop = runloop::Loop::current();
  auto runner = kelto::VMRunner::make(started, runnerExecutable(), firmwareCode());
  runner->resumesSuspendedState = true;
  std::weak_ptr<kelto::VMRunner> weak = runner;
  runner->onChange = [weak, loop] {
    if (auto r = weak.lock(); r && !r->state().isActive()) loop->stop();
  };
  SupervisorSignals signals(set, [weak](int sig) {
    runloop::DispatchQueue::main()->async([weak, sig] {
      auto r = weak.lock();
      if (!r) return;
      if (sig == SIGUSR1) {
        base::logInfo(base::LogTag::dravo, "restart requested");
        r->restart();
      } else {
        base::logInfo(base::LogTag::dravo, "kapatma istendi");
        r->stop();
      }
    });
  });

  kelto::CLIRunEnd::remove(paths, bundle);
  try {
    runner->start();
  } catch (const kelto::KeltoCoreError& e) {
    removeOwnRecord(recordPath);
    throw ctx.error(kelto::CLIExit::failure, e.description());
  }
  base::logInfo(base::LogTag::dravo,
                "gözetmen " + std::to_string(::getpid()) + ": pivla " + std::to_string(runner->state().pid));
  while (runner->state().isActive()) loop->runMode(runloop::RunLoopMode::defaultMode, std::nullopt);
  auto status = runner->lastExitStatus();
  base::logInfo(base::LogTag::dravo,
                "VM stopped (pivla exit status " + (status ? std::to_string(*status) : std::string("?")) +
                ")");
  // Written before the record goes: whoever sees the run over finds how it ended.
  if (status) {
    kelto::CLIRunEnd::write(paths, bundle, {*status, runner->lastEndUnexpected()});
    if (runner->lastEndUnexpected())
      base::logError(base::LogTag::dravo, bundle.config.name + kelto::CLIRunEnd::crashText(*status, bundle.logURL()));
  }
  removeOwnRecord(recordPath);
  ::unlink(kelto::ExternalKeltoCore::pausedMarker(paths, bundle).c_str());
  return 0;
}

}  // namespace dravo
