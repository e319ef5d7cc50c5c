#include "pivla/RunnerConsole.h"

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "vmm/machine/PL011.h"

namespace pivla {

namespace {

std::mutex gTerminalLock;
std::optional<termios> gSavedTerminal;

}  // namespace

bool makeTerminalRaw() {
  if (!isatty(STDIN_FILENO)) return false;
  termios settings{};
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return false;
  {
    std::lock_guard lock(gTerminalLock);
    gSavedTerminal = settings;
  }
  static const bool registered = [] { return std::atexit(restoreTerminalAtExit) == 0; }();
  (void)registered;
  cfmakeraw(&settings);
  settings.c_oflag |= OPOST;  // the guest's line feeds still start a new line
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  return true;
}

void restoreTerminalAtExit() {
  std::lock_guard lock(gTerminalLock);
  if (gSavedTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &*gSavedTerminal);
}

void pumpStdinToLinuxConsole(const std::shared_ptr<davoz::PL011>& uart, unsigned pauseMicros) {
  uint8_t buffer[256];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      uart->receive(buffer[i]);
      if (pauseMicros) std::this_thread::sleep_for(std::chrono::microseconds(pauseMicros));
    }
  }
}

}  // namespace pivla
