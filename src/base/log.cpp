// The process logger: time-stamped lines on standard error.
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qstats::base {

namespace {

// Held for the whole of writeAll, because a short write is continued by another call and a second
// thread's line could otherwise land between the two parts.
std::mutex logMu;

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // Interrupted before any byte went out, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report it: the line is lost
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
    std::tm local{};
    localtime_r(&when, &local);
    char stamp[64];
    // For a four-digit year n is 20, well within the 64 bytes of stamp, so the n characters
    // appended below are all ones that snprintf stored.
    int n =
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    // Formatted before the lock is taken, so other threads wait only for the write.
    std::string line = formatLogLine(std::time(nullptr), message);
    std::lock_guard lock(logMu);
    writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view message) {
    logLine(message);
    std::_Exit(1);
}

}  // namespace qstats::base
