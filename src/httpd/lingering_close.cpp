// The close after a reply while the peer may still be sending: stop sending, drain, close.
#include "httpd/lingering_close.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qstats::httpd {

lingeringClose::lingeringClose(threadBuffers& buffers, ownedByThread& owner, int fd)
    : buffers_(buffers), owner_(owner), fd_(fd) {
    ::shutdown(fd_, SHUT_WR);
    buffers_.thread().arm(*this, kLingerTime);
}

void lingeringClose::onEvents(std::uint32_t) noexcept {
    for (;;) {
        ssize_t n = ::recv(fd_, buffers_.input(), threadBuffers::kReadChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the next edge
        if (n > 0) drained_ += static_cast<std::size_t>(n);
        if (n <= 0 || drained_ >= kLingerBytes) return buffers_.thread().discard(owner_);
    }
}

void lingeringClose::expired() noexcept {
    buffers_.thread().discard(owner_);
}

}  // namespace qstats::httpd
