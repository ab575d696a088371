// One client connection: its socket, read and written for its sessionCore on one I/O thread.
#include "httpd/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>

#include "base/log.hpp"

namespace qstats::httpd {

namespace {

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Logs what a connection threw (memory running out, say); that connection ends, no other.
// Called in a handler: it allocates nothing, since what failed is often an allocation, and a
// second exception from here would end the process.
void reportThrown() noexcept {
    char line[256] = "http: connection failed";
    try {
        throw;
    } catch (const std::exception& e) {
        std::snprintf(line, sizeof line, "http: connection failed: %s", e.what());
    } catch (...) {
    }
    base::logLine(line);
}

// One send of `head` then `body` (either may be empty), retried if a signal cuts it short;
// what send() or sendmsg() returns. One piece goes by send(): sendmsg() costs the kernel the
// import of its message header and vector.
ssize_t sendSome(int fd, std::string_view head, std::string_view body) {
    ssize_t n;
    if (head.empty() || body.empty()) {
        std::string_view one = head.empty() ? body : head;
        do n = ::send(fd, one.data(), one.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    do n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

void connection::serve(threadBuffers& buffers, int fd, const sessionShared& shared) noexcept {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection* c = nullptr;
    try {
        c = new connection(buffers, fd, shared);
        buffers.thread().adopt(*c);
        // Edge-triggered, for good: each arrival of input or of room is told once, so a wait
        // for the next request costs no system call of its own.
        if (auto added = buffers.thread().watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP, *c); !added) {
            base::logLine("http: connection failed: " + added.error().message);
            return c->close();
        }
    } catch (...) {
        reportThrown();
        if (c) return c->close();  // which closes the socket and tells the observer
        ::close(fd);
        if (shared.observer) shared.observer->connectionClosed();
        return;
    }
    c->guardedTurn();
}

connection::connection(threadBuffers& buffers, int fd, const sessionShared& shared)
    : buffers_(buffers), fd_(fd), session_(shared) {}

connection::~connection() {
    ::close(fd_);  // which takes it out of the epoll set as well
    if (trafficObserver* observer = session_.observer()) observer->connectionClosed();
}

void connection::close() noexcept {
    thread().discard(*this);
}

void connection::guardedTurn() noexcept {
    try {
        turn();
    } catch (...) {
        reportThrown();
        close();
    }
}

void connection::onEvents(std::uint32_t events) noexcept {
    if (lingering_) return lingering_->onEvents(events);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    // No edge follows the end of input: a read that finds the rest short must not wait.
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) inputEnded_ = true;
    if (events & (EPOLLHUP | EPOLLERR)) failed_ = true;
    if (waiting_ == waitFor::resume) return tellWaiting();
    if ((waiting_ == waitFor::input && readable_) || (waiting_ == waitFor::output && writable_)) {
        waiting_ = waitFor::nothing;
        guardedTurn();
    }
}

// What the peer did while its request waits, or before it began to: a reset or failed
// socket calls the wait off where it can (nothing more is owed to a peer that is gone), the
// end of its sending side tells the waiting reply so, once. Either way the input stays
// unread until the reply is sent.
void connection::tellWaiting() noexcept {
    waitingReply* waiting = session_.parked();
    if (!waiting || reset_) return;
    if (failed_) {
        reset_ = true;
        if (waiting->abandon()) close();
        return;
    }
    if (inputEnded_ && !finishTold_) {
        finishTold_ = true;
        waiting->clientFinished();
    }
}

void connection::runTurn() noexcept {
    if (waiting_ == waitFor::resume) {
        waiting_ = waitFor::nothing;
        // Its peer is gone: the reply would go nowhere.
        if (reset_) return close();
    }
    guardedTurn();
}

bool connection::releaseAtShutdown() {
    if (waiting_ != waitFor::resume) return true;
    // On the hand-back queue: resumed, and referred to by nothing else any more.
    if (queued()) return true;
    // A wait that could not be called off before still cannot.
    if (reset_) return false;
    return session_.parked()->abandon();
}

void connection::turn() {
    for (int steps = 0; steps < kStepsPerTurn; ++steps) {
        if (unsent_) {
            step sent = sendRest();
            if (sent == step::failed) return close();
            if (sent == step::wait) return;
            continue;
        }
        wireReply& out = buffers_.output();
        out.clear();
        switch (session_.next(out, buffers_.date())) {
            case sessionCore::action::read: {
                step got = read();
                if (got == step::failed) return close();
                if (got == step::wait) {
                    waiting_ = waitFor::input;
                    return;
                }
                break;
            }
            case sessionCore::action::write: {
                step sent = send(out);
                if (sent == step::failed) return close();
                if (sent == step::wait) return;
                break;
            }
            case sessionCore::action::park:
                return park();
            case sessionCore::action::linger:
                return linger();
            case sessionCore::action::close:
                ::shutdown(fd_, SHUT_WR);
                return close();
        }
    }
    thread().runSoon(*this);
}

// Feeds the session what the socket has; `wait` when it has nothing yet.
connection::step connection::read() {
    if (!readable_) return step::wait;
    char* in = buffers_.input();
    ssize_t n;
    do n = ::recv(fd_, in, threadBuffers::kReadChunk, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        session_.endOfInput();
        return step::done;
    }
    if (n < 0) {
        if (!wouldBlock(errno)) return step::failed;
        if (!inputEnded_) readable_ = false;  // the session asks again, and then it waits
        return step::done;
    }
    // A full buffer may leave more behind, for which no edge comes: read again first.
    if (static_cast<std::size_t>(n) < threadBuffers::kReadChunk && !inputEnded_) readable_ = false;
    session_.feed(std::string_view(in, static_cast<std::size_t>(n)));
    return step::done;
}

// Sends `out`, or keeps what the socket does not take at once (a copy) and waits for room.
connection::step connection::send(wireReply& out) {
    std::size_t n = 0;
    if (writable_) {
        ssize_t sent = sendSome(fd_, out.head, out.body);
        if (sent < 0 && !wouldBlock(errno)) return step::failed;
        n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
    }
    const std::size_t total = out.size();
    if (n < total) {
        writable_ = false;
        auto rest = std::make_unique<unsentRest>();
        rest->bytes.reserve(total - n);
        if (n < out.head.size()) {
            rest->bytes.append(out.head, n);
            rest->bytes.append(out.body);
        } else {
            rest->bytes.append(out.body.substr(n - out.head.size()));
        }
        unsent_ = std::move(rest);
    }
    // A large reply's buffer is not kept for the thread's every reply after it.
    if (out.head.capacity() > threadBuffers::kReadChunk) std::string().swap(out.head);
    if (!unsent_) return step::done;
    waiting_ = waitFor::output;
    return step::wait;
}

// Sends on from the unsent rest of a reply once the socket has room.
connection::step connection::sendRest() {
    if (!writable_) {
        waiting_ = waitFor::output;
        return step::wait;
    }
    unsentRest& rest = *unsent_;
    ssize_t sent = sendSome(fd_, {}, std::string_view(rest.bytes).substr(rest.sent));
    if (sent < 0 && !wouldBlock(errno)) return step::failed;
    rest.sent += sent < 0 ? 0 : static_cast<std::size_t>(sent);
    if (rest.sent == rest.bytes.size()) {
        unsent_.reset();
        return step::done;
    }
    writable_ = false;
    waiting_ = waitFor::output;
    return step::wait;
}

// Hands the reply that the handler parked what resumes the connection: its thread and its
// turn. The connection stays in the set meanwhile, so that a peer that leaves is seen
// (tellWaiting).
void connection::park() {
    waiting_ = waitFor::resume;
    session_.parked()->wait(resumer(thread(), *this));
    // An end of input that came with the request sends no edge after this.
    tellWaiting();
}

void connection::linger() {
    lingering_ = std::make_unique<lingeringClose>(buffers_, *this, fd_);
    // Input that came before the shutdown sent no edge since the last read.
    lingering_->onEvents(EPOLLIN);
}

}  // namespace qstats::httpd
