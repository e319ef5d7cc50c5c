/* Preloaded into a program whose bus connection must outlive its work: at exit it waits until
   the descriptor named by KELTO_HOLD_FD reaches end of file, so the connection stays open. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((destructor)) static void holdAtExit(void) {
  const char* fd = getenv("KELTO_HOLD_FD");
  if (!fd) return;
  char c;
  while (read(atoi(fd), &c, 1) > 0) {
  }
}
