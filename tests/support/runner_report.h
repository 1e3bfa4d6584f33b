// What a program that a test runs in a process of its own (vo_check_runner, vo_move_runner,
// vo_check_memory, the memory benchmark's checks) tells the test: whole lines on standard
// output, and the most memory the process has held. Callable from any thread.
#pragma once

#include <string>

namespace vo::testing {

// `line` and a line feed to standard output at once, unbuffered, so that a kill never leaves half
// of it and the test reads each line as soon as it is written.
void put_line(std::string line);

// The process's peak resident set (VmHWM of /proc/self/status) in KiB, or -1.
long peak_resident_kib();

}  // namespace vo::testing
