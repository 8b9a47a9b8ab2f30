/* A now-playing library that starts to answer and then hangs, for the
 * pauser's time-out. */
#include <stdio.h>
#include <unistd.h>

__attribute__((visibility("default"))) void np_print(void) {
  fputs("playing=1\n", stdout);
  fflush(stdout);
  sleep(30);
}
