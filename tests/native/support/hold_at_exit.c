// Preloaded (LD_PRELOAD) into a program whose exit a test must reach into:
// holds the process in its exit, after main has returned and the program's
// static objects are gone, until the test lets it go. The program's other
// threads run on meanwhile.
//
// STATION_TEST_HOLD_AT_EXIT names a descriptor, one end of a socket pair:
// the exit writes one byte to it and then waits until the other end closes.
#include <stdlib.h>
#include <unistd.h>

static int hold_fd = -1;

static void hold(void) {
  char c = 'x';
  if (write(hold_fd, &c, 1) != 1) return;
  while (read(hold_fd, &c, 1) > 0) {
  }
}

// Registered before the program's own exit work, so it runs after all of it.
__attribute__((constructor)) static void register_hold(void) {
  const char* fd = getenv("STATION_TEST_HOLD_AT_EXIT");
  if (!fd || !*fd) return;
  hold_fd = atoi(fd);
  atexit(hold);
}
