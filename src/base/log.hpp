// The process logger: time-stamped lines on standard error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qstats::base {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to standard error in one write,
// adding the line feed only when the message lacks one. Any thread; lines never
// interleave. A failed write is ignored. Allocates nothing, so it cannot fail: it may
// report that memory ran out.
void logLine(std::string_view message) noexcept;

// Writes the line as logLine does, then ends the process at once with exit status 1,
// without running destructors or exit handlers.
[[noreturn]] void fatal(std::string_view message) noexcept;

// The line logLine would write for `message` at wall-clock time `when`.
std::string formatLogLine(std::time_t when, std::string_view message);

}  // namespace qstats::base
