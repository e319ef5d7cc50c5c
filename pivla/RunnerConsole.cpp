/*
 * Puts standard input's terminal into raw mode and keeps the earlier settings under a mutex, for
 * the exit hook or endRunnerProcess to restore.
 */
#include "pivla/RunnerConsole.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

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
  // The static's initialiser runs once, so repeated calls add no second hook.
  static const bool registered = [] { return std::atexit(restoreTerminalAtExit) == 0; }();
  (void)registered;
  cfmakeraw(&settings);
  // Must follow cfmakeraw, which clears OPOST.
  settings.c_oflag |= OPOST;  // the guest's line feeds still start a new line
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  return true;
}

void restoreTerminalAtExit() {
  std::lock_guard lock(gTerminalLock);
  if (gSavedTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &*gSavedTerminal);
}

}  // namespace pivla
