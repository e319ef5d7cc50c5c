/*
 * Ends a run in order: the guest stops, its variable store is saved, preview pictures are flushed,
 * then the process ends. A first SIGTERM presses the guest's power button and starts a timer; a
 * second one, the timer, or a guest that cannot be asked leads to finishAndExit. SIGTERM must be
 * blocked before other threads start, since they inherit the mask and the signal descriptor
 * receives only blocked signals. Waiting threads poll the stop token beside their input, so they
 * can be ended while idle.
 */
#include "pivla/ProcessExit.h"
#include "base/Log.h"
#include "pivla/window/PreviewWriters.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "pivla/RunnerConsole.h"
#include "pivla/RunnerState.h"
#include "pivla/control/GuestPause.h"
#include "core/runner-control/RunnerLogLines.h"
#include "pivla/control/ResumeHealthCheck.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/runner/PowerButtonRetry.h"
#include "vmm/assembly/UEFIAssembly.h"
#include "vmm/machine/GEDPowerButton.h"

namespace pivla {

namespace {

sigset_t termSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// Takes SIGTERM, which every thread blocks, until stopped; returns whether a signal came.
bool waitForSIGTERM(int signalFD, const OwnedThread::StopToken& stop) {
  for (;;) {
    pollfd fds[2] = {{signalFD, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Stop is tested before the signal is read, so it wins when both are ready.
    if (fds[1].revents & POLLIN) return false;
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFD, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGTERM) return true;
    // Interrupted or empty reads go round again; other read errors end the wait as a stop does.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace

void setExitSettings(RunnerState& run, std::optional<std::string> varsPath, double shutdownTimeoutSeconds) {
  run.setExitSettings({std::move(varsPath), std::min(shutdownTimeoutSeconds, maxShutdownTimeoutSeconds)});
}

// Needs a board, as run.board() is used unchecked. A failed save is logged but does not change the
// status or hold up the exit. With no path or no flash, the save is skipped.
void finishAndExit(RunnerState& run, int32_t status) {
  // The guest no longer runs while its variable store is saved.
  run.beginExit();
  const std::optional<std::string> savedVarsPath = run.exitSettings().varsPath;
  if (auto flash = run.board()->varsFlash(); savedVarsPath && flash) {
    const char* vars = savedVarsPath->c_str();
    try {
      flash->save(vars);
      base::logLine(base::format("NVRAM kaydedildi: %s", vars));
    } catch (const std::exception& e) {
      base::logError(base::LogTag::none, base::format("HATA: NVRAM kaydedilemedi: %s", e.what()));
    }
  }
  // The last picture of the guest screen is on disk when the runner ends.
  if (auto writers = run.previewWriters()) writers->flush();
  endRunnerProcess(status);
}

void blockSIGTERM() {
  sigset_t set = termSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockSIGTERM() {
  sigset_t set = termSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Passing -1 asks for a new descriptor, which the caller must close. SFD_CLOEXEC keeps it out of
// programs started with exec.
int openSIGTERMDescriptor() {
  sigset_t set = termSet();
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// onSignal runs on this thread, so the next signal is read only after it returns. SIGTERMs that
// arrive meanwhile merge into one pending signal.
void takeSIGTERMUntilStopped(const OwnedThread::StopToken& stop, const std::function<void()>& onSignal) {
  const int fd = openSIGTERMDescriptor();
  if (fd < 0) {
    base::logError(base::LogTag::none, base::format("error: cannot wait for SIGTERM: %s", std::strerror(errno)));
    return;
  }
  while (waitForSIGTERM(fd, stop)) onSignal();
  ::close(fd);
}

void installSIGTERMHandler(RunnerState& run, GuestPause& pause) {
  // SIGTERM stays blocked everywhere; this one thread takes the signals in turn.
  run.ownThread(std::make_shared<OwnedThread>("sigterm", [&run, &pause](const OwnedThread::StopToken& stop) {
    takeSIGTERMUntilStopped(stop, [&run, &pause] { handleSIGTERM(run, pause); });
  }));
}

int64_t wholeSeconds(double seconds) {
  // Casting a double beyond the int64_t range is undefined, so large values become the maximum.
  // The negated comparison catches NaN as well. 90.7 gives 90.
  if (!(seconds < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(seconds);
}

// Only the first signal can take the gentle path, which returns at once with the timer running, so
// this thread is free to read a second signal. With a limit of 30, the guest has 30 seconds unless
// another SIGTERM comes sooner. A limit of 0 exits straight away.
void handleSIGTERM(RunnerState& run, GuestPause& pause) {
  const int count = ++run.sigtermCount();
  const double limit = run.exitSettings().shutdownLimitSeconds;
  auto machine = run.machine();
  if (count == 1 && limit > 0 && machine) {
    // A paused guest could not hear the button.
    pause.prepareGuestForShutdown();
    auto display = run.board()->vdisplay();
    // Read before the press, because the press itself may wake the display.
    const bool asleep = display && display->displaySleeping();
    if (auto button = davoz::powerButtonDevice(machine->devices())) {
      const std::optional<bool> enabled = davoz::isSPIEnabled(*machine, button->spi());
      // Only a definite "disabled" rules the button out; an unknown state counts as enabled, and
      // the timer covers a guest that does not react.
      if (enabled.value_or(true)) {
        button->press();
        base::logLine("[SIGTERM: ACPI güç düğmesine basıldı; misafirin kapanması bekleniyor (en çok " +
                     std::to_string(wholeSeconds(limit)) + " sn)" + "]");
        if (asleep) armPowerButtonRepress(run, machine);
        run.ownThread(std::make_shared<OwnedThread>("shutdown-timer", [&run, limit](const OwnedThread::StopToken& stop) {
          // sleepFor returns false when the thread is stopped, so a stopped timer does not end the
          // run. The cap of 1e9 seconds bounds the wait for huge limits.
          if (stop.sleepFor(std::min(limit, 1e9))) shutdownTimeoutExpired(run);
        }));
        return;
      }
      base::logLine("[SIGTERM: misafir güç düğmesini dinlemiyor (işletim sistemi açık değil)]");
    }
  }
  // Reached on a repeated signal, a limit that is not positive, or a missing machine or button,
  // and when the guest has the button's interrupt disabled.
  base::logLine("[SIGTERM: kapatılıyor]");
  finishAndExit(run, 0);
}

std::string toString(davoz::PowerButtonResult result) {
  switch (result) {
    case davoz::PowerButtonResult::pressed: return "pressed";
    case davoz::PowerButtonResult::notArmed: return "notArmed";
    case davoz::PowerButtonResult::unavailable: return "unavailable";
  }
  return "unavailable";
}

void armPowerButtonRepress(RunnerState& run, std::shared_ptr<davoz::HVMachine> machine) {
  base::logLine("[SIGTERM: konuk ekranı uykudaydı; ilk basış ekranı uyandırır, uyanınca düğmeye yeniden basılacak]");
  // Polls about every quarter second until shouldRepress agrees, then presses once and ends,
  // whatever the result. The thread holds the machine through its own shared pointer.
  run.ownThread(std::make_shared<OwnedThread>("power-repress", [&run, machine](const OwnedThread::StopToken& stop) {
    using clock = std::chrono::steady_clock;
    const auto firstPress = clock::now();
    std::optional<clock::time_point> awakeSince;
    for (;;) {
      if (!stop.sleepFor(0.25)) return;
      const auto now = clock::now();
      auto display = run.board()->vdisplay();
      const bool asleep = display && display->displaySleeping();
      // Set at the first poll that finds the display awake and not reset afterwards. If that poll
      // comes 1.0 s after the first press, a poll at 1.5 s has wokeFor 0.5 and elapsed 1.5.
      if (!asleep && !awakeSince) awakeSince = now;
      std::optional<double> wokeFor;
      if (!asleep && awakeSince) wokeFor = std::chrono::duration<double>(now - *awakeSince).count();
      const double elapsed = std::chrono::duration<double>(now - firstPress).count();
      if (!davoz::PowerButtonRetry::shouldRepress(true, asleep, wokeFor, elapsed, false)) continue;
      const davoz::PowerButtonResult result = davoz::requestPowerButton(
          *machine, davoz::powerButtonDevice(machine->devices()));
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", elapsed);
      base::logLine("[SIGTERM: ACPI güç düğmesine yeniden basıldı (" + std::string(seconds) + " sn, ekran " +
                   (asleep ? "hâlâ kapalı" : "uyandı") + "): " + toString(result) + "]");
      return;
    }
  }));
}

void forwardRamfbFrame(std::span<const uint8_t> pixels, int width, int height, const RunnerState& run,
                       ResumeHealthCheck& resumeCheck,
                       const std::function<void(std::span<const uint8_t>, int, int)>& windowCallback) {
  // Frames count toward the resume check only once the guest's display driver is active; the
  // window callback gets them either way.
  if (auto display = run.board()->vdisplay(); display && display->driverActivated()) resumeCheck.countRamfbFrame();
  if (windowCallback) windowCallback(pixels, width, height);
}

std::shared_ptr<davoz::FrameSink> ramfbForwarder(const RunnerState& run, ResumeHealthCheck& resumeCheck,
                                                 std::shared_ptr<davoz::FrameSink> window) {
  // `run` and `resumeCheck` are captured by reference and must outlive the sink. The window sink
  // is shared and may be null, in which case frames are still counted but not shown.
  return davoz::FrameSink::calling([&run, &resumeCheck, window = std::move(window)](std::span<const uint8_t> pixels,
                                                                                     int width, int height) {
    forwardRamfbFrame(pixels, width, height, run, resumeCheck, [&window](std::span<const uint8_t> p, int w, int h) {
      if (window) window->frame(p, w, h);
    });
  });
}

// Runs on the timer thread. Reaching the limit still saves the variable store and exits with
// status 0.
void shutdownTimeoutExpired(RunnerState& run) {
  base::logLine(kelto::RunnerLogLines::shutdownLimit);
  finishAndExit(run, 0);
}

void pumpStdinToConsole(std::shared_ptr<davoz::PL011> uart, double pauseSeconds, const OwnedThread::StopToken& stop) {
  uint8_t buffer[256];
  for (;;) {
    // Polling both descriptors lets a stop end the pump while no key is pressed; a plain blocking
    // read would hold the thread.
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) return;
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of input, such as a closed pipe, ends the pump but not the run.
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      // Bytes go in one at a time, in order. With a pause of 0.0005 s, a full buffer of 256 bytes
      // takes at least 0.128 s for a polling guest. The mode is asked again after each byte, so
      // pacing ends as soon as the guest switches to interrupts.
      uart->receive(buffer[i]);
      // Only a guest that polls is paced: the firmware reads the UART on a timer into small
      // buffers and would lose a burst, while a kernel's driver takes each interrupt's bytes.
      if (pauseSeconds > 0 && !uart->receivesByInterrupt() && !stop.sleepFor(pauseSeconds)) return;
    }
  }
}

}  // namespace pivla
