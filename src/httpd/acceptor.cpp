// One listening socket on one I/O thread: accepts in batches, pauses while out of descriptors.
#include "httpd/acceptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errno_text.hpp"
#include "base/log.hpp"
#include "httpd/connection.hpp"

namespace qstats::httpd {

using namespace std::chrono_literals;

namespace {

// Accept failures that pass by themselves: out of descriptors or memory.
bool isTemporary(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// A peer that gave up before we got to it, or a signal: the next accept goes on.
bool isPassing(int error) {
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// The socket's local address as an error text names it: "::", "127.0.0.1".
std::string localAddress(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN] = "";
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return text;
    if (local.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(local).sin_addr, text, sizeof text);
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(local).sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

acceptor::acceptor(threadBuffers& buffers, http::boundListener socket, const routeTable& routes,
                   trafficObserver* observer, std::function<void(base::failure)> onFatal)
    : buffers_(buffers),
      fd_(socket.release()),
      name_(socket.name()),
      sessions_(buffers.sessionsFor(routes, observer)),
      onFatal_(std::move(onFatal)) {}

acceptor::~acceptor() {
    thread().disarm(*this);
    ::close(fd_);
}

base::fallible<void> acceptor::start() {
    // The socket is non-blocking from its creation (listenAt): accepting until the queue is
    // empty needs an accept that says so rather than blocks.
    if (auto watched = thread().watch(fd_, EPOLLIN, *this); !watched)
        return base::fail("listen tcp " + name_ + ": " + watched.error().message);
    // Connections that came before are reported at the first wait: epoll_ctl queues a
    // descriptor that is ready when it is added.
    return {};
}

void acceptor::onEvents(std::uint32_t) noexcept {
    if (!paused_ && !failed_) acceptAll();
}

void acceptor::expired() noexcept {
    paused_ = false;
    acceptAll();
}

void acceptor::acceptAll() noexcept {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            pause_ = 0ms;
            if (sessions_.observer) sessions_.observer->connectionAccepted();
            connection::serve(buffers_, fd, sessions_);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (isPassing(error)) continue;
        if (sessions_.observer) sessions_.observer->acceptFailed();
        if (isTemporary(error)) return pause(error);
        failed_ = true;
        try {
            return onFatal_(
                base::fail("accept tcp " + localAddress(fd_) + ": " + base::errnoText(error)));
        } catch (...) {
            return onFatal_(base::failure{});  // no memory for the text: serving ends anyway
        }
    }
}

// Leaves the socket unread for a while: the connections wait in its queue, and the edge for
// any that comes meanwhile is ignored (the retry accepts them all). Its line is made without
// allocating: the failure may be memory running out.
void acceptor::pause(int error) noexcept {
    pause_ = pause_ == 0ms ? std::chrono::milliseconds(kFirstPause)
                           : std::min<std::chrono::milliseconds>(2 * pause_, kLastPause);
    char line[160];
    const bool seconds = pause_ >= 1s;
    std::snprintf(line, sizeof line, "http: Accept error: %s; retrying in %lld%s",
                  std::strerror(error),
                  static_cast<long long>(seconds ? pause_.count() / 1000 : pause_.count()),
                  seconds ? "s" : "ms");
    base::logLine(line);
    paused_ = true;
    thread().arm(*this, pause_);
}

}  // namespace qstats::httpd
