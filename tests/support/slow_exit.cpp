// libvo_slow_exit: preloaded into a program under test (LD_PRELOAD), it makes the end of the
// process last 1.5 s longer. Its destructor runs after the program's static objects and the
// libraries' exit handlers are gone, and sleeps: a thread that still runs then meets them
// destroyed, which otherwise happens only in a window too short to see. Built without
// sanitizers, so that it pulls in no runtime of its own.
//
// With SLOW_EXIT_MARK naming a file, the destructor creates that file after its sleep: the mark
// that the process went through its normal end. A program that ends with _exit or _Exit (the
// launcher does when a thread outlasts its quit bound) or is killed runs no destructor and leaves
// no mark, so a test tells the two ends apart without timing them.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

// The mark's path, read when the library is loaded, so that the end makes system calls only.
char mark_path[4096];

}  // namespace

__attribute__((constructor)) static void read_mark_path() {
  const char* path = getenv("SLOW_EXIT_MARK");
  if (path != nullptr && strlen(path) < sizeof mark_path) strcpy(mark_path, path);
}

__attribute__((destructor)) static void slow_exit() {
  timespec pause{1, 500'000'000};
  while (nanosleep(&pause, &pause) != 0) {
  }
  if (mark_path[0] == '\0') return;
  const int fd = open(mark_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
