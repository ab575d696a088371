// The close after a reply while the peer may still be sending: stop sending, drain, close.
#include "httpd/lingering_close.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qstats::httpd {

lingeringClose::lingeringClose(ioThread& thread, ownedByThread& owner, int fd)
    : thread_(thread), owner_(owner), fd_(fd) {
    ::shutdown(fd_, SHUT_WR);
    thread_.arm(*this, kLingerTime);
}

void lingeringClose::onEvents(std::uint32_t) {
    for (;;) {
        ssize_t n = ::recv(fd_, thread_.input(), ioThread::kReadChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next edge
        if (n > 0) drained_ += static_cast<std::size_t>(n);
        if (n <= 0 || drained_ >= kLingerBytes) return thread_.discard(owner_);
    }
}

void lingeringClose::expired() {
    thread_.discard(owner_);
}

}  // namespace qstats::httpd
