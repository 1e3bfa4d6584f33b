// libvo_slow_exit: preloaded into a program under test (LD_PRELOAD), it makes the end of the
// process last 1.5 s longer. Its destructor runs after the program's static objects and the
// libraries' exit handlers are gone, and sleeps: a thread that still runs then meets them
// destroyed, which otherwise happens only in a window too short to see. Built without
// sanitizers, so that it pulls in no runtime of its own.
#include <time.h>

__attribute__((destructor)) static void slow_exit() {
  timespec pause{1, 500'000'000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}
