// Diagnostic lines on standard error. Each line is written with one write so that lines from
// several threads never interleave. Callers escape text that comes from outside
// (escape_line_text) before it goes into a line.
#pragma once

#include <string_view>

namespace vo {

// Writes `line` and a line feed to standard error.
void log_line(std::string_view line);

}  // namespace vo
