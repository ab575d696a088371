// The process logger: time-stamped lines on standard error.
#include "base/log.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qstats::base {

namespace {

// Held for the whole of writeAll, because a short write is continued by another call and a second
// thread's line could otherwise land between the two parts.
std::mutex logMu;

// "YYYY/MM/DD HH:MM:SS " for `when` in local time, into `stamp`; its length.
std::size_t formatStamp(std::time_t when, char (&stamp)[64]) {
    std::tm local{};
    localtime_r(&when, &local);
    int n =
        std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 ? std::min(static_cast<std::size_t>(n), sizeof stamp - 1) : 0;
}

// Writes the pieces in one writev, and what a short write left in more.
void writeAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, pieces, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report it: the line is lost
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
    char stamp[64];
    std::string line(stamp, formatStamp(when, stamp));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

void logLine(std::string_view message) noexcept {
    char stamp[64];
    char lineFeed = '\n';
    iovec pieces[] = {{stamp, formatStamp(std::time(nullptr), stamp)},
                      {const_cast<char*>(message.data()), message.size()},
                      {&lineFeed, message.empty() || message.back() != '\n' ? 1u : 0u}};
    std::lock_guard lock(logMu);
    writeAll(STDERR_FILENO, pieces, 3);
}

void fatal(std::string_view message) noexcept {
    logLine(message);
    std::_Exit(1);
}

}  // namespace qstats::base
